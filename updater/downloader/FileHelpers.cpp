// File and text helpers of the updater: copies that never leave a half-written target, removals,
// renames, folder making and flushing.
#include "downloader/FileHelpers.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "log/Log.h"

namespace qavra::updater {

int H_sprintf(char* buffer, unsigned long size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = vsnprintf(buffer, size, format, args);
    va_end(args);
    return result;
}

uint32_t OS_GetLastError() {
    return static_cast<uint32_t>(errno);
}

Fd::~Fd() {
    if (fd >= 0) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

namespace {

bool copyByReading(int in, int out) {
    static constexpr size_t kBufferSize = 1 << 20;
    std::string buffer(kBufferSize, '\0');
    for (;;) {
        ssize_t n = read(in, buffer.data(), kBufferSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (!WriteAll(out, std::string_view(buffer.data(), static_cast<size_t>(n)))) return false;
    }
}

// The kernel copies (or shares the blocks, where the file system can) without the data passing
// through this process. Between file systems it cannot, and some report no data at all: then
// the bytes are read and written here.
bool copyData(int in, int out, off_t size) {
    bool copied = false;
    for (;;) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
        if (n > 0) {
            copied = true;
            continue;
        }
        if (n == 0 && (copied || size == 0)) return true;
        if (n < 0 && errno == EINTR) continue;
        if (copied || (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP))
            return false;
        return copyByReading(in, out);
    }
}

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Data, mode, owner where permitted, and times of the open regular file `in` (status st) into out.
bool copyContents(int in, const struct stat& st, int out) {
    if (!copyData(in, out, st.st_size)) return false;
    if (fchmod(out, st.st_mode & 07777) != 0) return false;
    // Ownership can only be carried by a privileged process; a failure there is not a failed copy.
    if (fchown(out, st.st_uid, st.st_gid) != 0) errno = 0;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    return futimens(out, times) == 0;
}

// The source opened for a copy: a regular file, or -1 with errno set.
int openSource(const char* from, struct stat& st) {
    int fd = open(from, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int saved = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (saved == 0) return fd;
    close(fd);
    errno = saved;
    return -1;
}

}  // namespace

bool copy_file_mac(const char* from, const char* to, bool flush) {
    struct stat st {};
    Fd in;
    in.fd = openSource(from, st);
    if (in.fd < 0) return false;

    std::string temp = folderOf(to) + "/.copy-XXXXXX";
    Fd out;
    out.fd = mkostemp(temp.data(), O_CLOEXEC);
    if (out.fd < 0) return false;

    auto fail = [&temp] {
        int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        return false;
    };

    if (!copyContents(in.fd, st, out.fd)) return fail();
    if (flush && fsync(out.fd) != 0) return fail();
    int closing = out.fd;
    out.fd = -1;
    if (close(closing) != 0) return fail();
    if (rename(temp.c_str(), to) != 0) return fail();
    return true;
}

int CopyToNewFile(const char* from, const char* to) {
    struct stat st {};
    Fd in;
    in.fd = openSource(from, st);
    if (in.fd < 0) return -1;
    Fd out;
    out.fd = open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out.fd < 0) return -1;
    bool done = copyContents(in.fd, st, out.fd);
    int closing = out.fd;
    out.fd = -1;
    done = close(closing) == 0 && done;
    if (!done) {
        int saved = errno;
        unlink(to);
        errno = saved;
        return -1;
    }
    return 0;
}

bool Copy_File(const char* from, const char* to, bool flush) {
    std::string target = to;
    if (target.find('/') == std::string::npos) {
        char cwd[1024];
        if (!getcwd(cwd, sizeof cwd)) return false;
        target = std::string(cwd) + "/" + target;
    }
    return copy_file_mac(from, target.c_str(), flush);
}

bool Delete_File(const char* path) {
    return unlink(path) == 0;
}

bool Rename_File(const char* from, const char* to) {
    return rename(from, to) == 0;
}

int CompareStrings_CaseInsensitive(const char* a, const char* b) {
    return strcasecmp(a, b);
}

int OS_Sleep(int milliseconds) {
    return usleep(static_cast<useconds_t>(milliseconds) * 1000);
}

bool FlushFileSystemOf(const char* path) {
    Fd folder;
    folder.fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd < 0) return false;
    return syncfs(folder.fd) == 0;
}

void Updater_MakeDirectoryPath(const char* path) {
    char buffer[256];
    // Cut to the buffer the path would name other folders: none is made.
    if (std::strlen(path) >= sizeof buffer) {
        std::string line = std::string("Updater_MakeDirectoryPath: refusing \"") + path +
                           "\": the path is longer than 255 characters.\n";
        Log(line.c_str());
        return;
    }
    std::snprintf(buffer, sizeof buffer, "%s", path);
    size_t len = std::strlen(buffer);
    if (len == 0) return;
    if (buffer[len - 1] == '/') buffer[--len] = '\0';
    for (size_t i = 1; i < len; ++i) {
        if (buffer[i] == '/') {
            buffer[i] = '\0';
            mkdir(buffer, 0700);
            buffer[i] = '/';
        }
    }
    if (len > 0) mkdir(buffer, 0700);
}

std::string ForwardSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

namespace HStringUtil {
void SplitFilename(const std::string& path, std::string& folder, std::string& file) {
    size_t k = path.find_last_of("/\\");
    if (k == std::string::npos) {
        folder.clear();
        file = path;
    } else {
        folder = path.substr(0, k);
        file = path.substr(k + 1);
    }
}
}  // namespace HStringUtil

}  // namespace qavra::updater
