// Making the patcher's short-lived files in the install folder, and clearing away those a kill left.
#include "patcher/UpdaterTemporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "downloader/FileHelpers.h"
#include "log/Log.h"
#include "patcher/PlacementLock.h"
#include "patcher/UpdateFiles.h"

namespace qavra::updater {

namespace {

// What mkostemp puts in place of "XXXXXX".
bool randomPart(std::string_view text) {
    if (text.size() != 6) return false;
    for (char c : text) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) return false;
    }
    return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int CreateTemporary(std::string& path) {
    const std::string pattern = path;
    // A sweep can open and lock the new file in the instant before its writer does, and then
    // removes it: the writer sees its name gone, and makes another. The bound only stops a
    // sweep that never ends.
    for (int tries = 0; tries < 1000; ++tries) {
        path = pattern;
        const int fd = mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0) return -1;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) return fd;  // no locks on this file system: unguarded, as before
            close(fd);
            continue;
        }
        struct stat held {
        }, named{};
        if (fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && sameFile(held, named)) return fd;
        close(fd);
    }
    errno = EAGAIN;
    return -1;
}

bool ReplaceLauncherVersionFile(const std::string& installFolder, std::string_view bytes) {
    const std::string folder = installFolder.empty() ? std::string(".") : installFolder;
    const std::string target = folder + (folder.back() == '/' ? "" : "/") + std::string(LAUNCHER_VERSION_NAME);
    std::string temp = folder + (folder.back() == '/' ? "" : "/") + std::string(LAUNCHER_VERSION_TEMPORARY_PREFIX) +
                       "XXXXXX";
    const int fd = CreateTemporary(temp);
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0644) == 0;
    while (ok && !bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) bytes.remove_prefix(static_cast<size_t>(n));
    }
    // Without the flush a power cut after the rename could leave an empty file under the name.
    ok = ok && fsync(fd) == 0 && rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
    close(fd);  // after the rename: until then the sweep leaves it to its writer
    if (ok) {
        const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
    }
    return ok;
}

bool IsUpdaterTemporary(std::string_view name) {
    for (std::string_view prefix : {CASE_PROBE_PREFIX, LAUNCHER_VERSION_TEMPORARY_PREFIX}) {
        if (name.substr(0, prefix.size()) == prefix) return randomPart(name.substr(prefix.size()));
    }
    for (std::string_view target : {update_files::UPDATE_MARKER_FILE, update_files::VERSION_FILE_NAME_FILE}) {
        const size_t prefix = target.size() + SAVED_TEMPORARY_INFIX.size();
        if (name.size() > prefix && name.substr(0, target.size()) == target &&
            name.substr(target.size(), SAVED_TEMPORARY_INFIX.size()) == SAVED_TEMPORARY_INFIX)
            return randomPart(name.substr(prefix));
    }
    return false;
}

void RemoveTemporariesLeft(const std::string& installFolder) {
    PlacementLock::RemoveLeft(installFolder);
    const std::string folder = installFolder.empty() ? std::string(".") : installFolder;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    const int at = dirfd(dir);
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (!IsUpdaterTemporary(name)) continue;
        const int fd = openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // A writer holds its temporary locked until the name is gone; one nobody holds was left.
        struct stat held {
        }, named{};
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(held, named) &&
            unlinkat(at, name.c_str(), 0) == 0) {
            const std::string path = folder + (folder.back() == '/' ? "" : "/") + name;
            LogText(FormatLogText("Patcher: Removed \"%s\", left by an interrupted write.\n", path.c_str()));
        }
        close(fd);
    }
    closedir(dir);
}

}  // namespace qavra::updater
