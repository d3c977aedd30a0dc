// The disk's file operations of a placement, one system call each.
#include "patcher/PlacementFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "downloader/CRC32.h"
#include "downloader/FileHelpers.h"

namespace qavra::updater {

namespace {

// Call it straight after the operation it judges, since it reads errno. A failure that left errno
// at 0 becomes EIO, because a 0 here would tell the caller that the step succeeded.
int errnoOr(bool done) {
    if (done) return 0;
    return errno != 0 ? errno : EIO;
}

// Keeps no fields, so the placing thread and its flush helper can share the one instance.
class Disk final : public PlacementFiles {
public:
    int Status(const std::string& path, struct stat& st) override { return errnoOr(lstat(path.c_str(), &st) == 0); }

    // The limit is tested before each append, so `out` never grows past it: with a limit of
    // 100000, reads of 65536 and 34464 bytes pass, and one byte more gives EFBIG. After a failure
    // `out` may still hold the part already read.
    int ReadAll(const std::string& path, uint64_t limit, std::string& out) override {
        out.clear();
        Fd f;
        f.fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (f.fd < 0) return errnoOr(false);
        char buffer[65536];
        for (;;) {
            ssize_t n = read(f.fd, buffer, sizeof buffer);
            // A signal interrupted the read before any data came; nothing is lost by asking again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errnoOr(false);
            if (n == 0) return 0;
            if (out.size() + static_cast<size_t>(n) > limit) return EFBIG;
            out.append(buffer, static_cast<size_t>(n));
        }
    }

    int List(const std::string& folder, std::vector<std::string>& names) override {
        names.clear();
        DIR* dir = opendir(folder.c_str());
        if (!dir) return errnoOr(false);
        // readdir answers null both at the end and on an error, and only errno tells them apart,
        // so it must start at 0.
        errno = 0;
        while (const dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        // Taken before closedir, which may change errno.
        const int error = errno;
        closedir(dir);
        return error;
    }

    int Changeable(const std::string& folder) override {
        if (access(folder.c_str(), W_OK | X_OK) != 0) return errnoOr(false);
        return Locked(folder) ? EPERM : 0;
    }

    // An entry that cannot be looked at counts as not locked; the operation that follows reports
    // its own error.
    bool Locked(const std::string& path) override {
        struct statx st {};
        if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) != 0) return false;
        const uint64_t locked = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
        // The mask says which attributes this file system reports; where it reports neither, the
        // entry counts as not locked.
        return (st.stx_attributes_mask & locked) && (st.stx_attributes & locked);
    }

    // lstat comes first so that a link or folder is refused with EINVAL before it is read. `crc`
    // and `length` are set only on success, and the length is the one seen before the reading.
    int Checksum(const std::string& path, uint32_t& crc, uint64_t& length) override {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return errnoOr(false);
        if (!S_ISREG(st.st_mode)) return EINVAL;
        unsigned int value = 0;
        errno = 0;
        if (!gCRC.FileCRC(path.c_str(), &value)) return errnoOr(false);
        crc = value;
        length = static_cast<uint64_t>(st.st_size);
        return 0;
    }

    bool Space(const std::string& path, uint64_t& freeBytes, uint64_t& block) override {
        struct statvfs space {};
        // A file system that gives no size has 0 blocks; answering unknown keeps CheckRoom from
        // taking that for a full disk.
        if (statvfs(path.c_str(), &space) != 0 || space.f_blocks == 0) return false;
        // f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 1000
        // blocks of 4096 are 4096000 bytes.
        freeBytes = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
        block = space.f_frsize;
        return true;
    }

    int MakeFolder(const std::string& path) override { return errnoOr(mkdir(path.c_str(), 0777) == 0); }
    int Rename(const std::string& from, const std::string& to) override {
        return errnoOr(rename(from.c_str(), to.c_str()) == 0);
    }
    int RenameNew(const std::string& from, const std::string& to) override {
        // The kernel checks and renames in one step, so nothing can appear at `to` in between.
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS) return errnoOr(false);
        // A file system without the flag: look, then rename (under the placement lock nobody else
        // places there).
        struct stat st;
        if (lstat(to.c_str(), &st) == 0) return EEXIST;
        return Rename(from, to);
    }
    int RemoveFile(const std::string& path) override { return errnoOr(unlink(path.c_str()) == 0); }
    int RemoveFolder(const std::string& path) override { return errnoOr(rmdir(path.c_str()) == 0); }
    int CopyNew(const std::string& from, const std::string& to) override {
        errno = 0;
        return errnoOr(CopyToNewFile(from.c_str(), to.c_str()) == 0);
    }
    int LinkNew(const std::string& from, const std::string& to) override {
        struct stat st;
        if (lstat(from.c_str(), &st) != 0) return errnoOr(false);
        // link would give a symbolic link itself a second name, so anything but a regular file is
        // refused.
        if (!S_ISREG(st.st_mode)) return EINVAL;
        return errnoOr(link(from.c_str(), to.c_str()) == 0);
    }
    int WriteNew(const std::string& path, std::string_view bytes) override {
        Fd f;
        // O_EXCL guarantees that the file is this call's own, so the unlink after a failed write
        // cannot remove another's.
        f.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (f.fd < 0) return errnoOr(false);
        fchmod(f.fd, 0644);  // whatever the umask says: the game reads what it is given
        if (!WriteAll(f.fd, bytes)) {
            // Kept before unlink can overwrite errno.
            int error = errnoOr(false);
            unlink(path.c_str());
            return error;
        }
        return 0;
    }

    // Without `create` a missing file is an error, so a commit cannot start a journal of its own.
    // A failed write may leave part of a record, which DecodeJournal drops for lack of its closing
    // zero byte.
    int AppendDurably(const std::string& path, std::string_view bytes, bool create) override {
        Fd f;
        const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0);
        f.fd = open(path.c_str(), flags, 0600);
        if (f.fd < 0) return errnoOr(false);
        if (!WriteAll(f.fd, bytes)) return errnoOr(false);
        return errnoOr(fdatasync(f.fd) == 0);
    }
    int FlushFolder(const std::string& folder) override {
        Fd f;
        f.fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (f.fd < 0) return errnoOr(false);
        return errnoOr(fsync(f.fd) == 0);
    }
    int FlushAll(const std::string& path) override {
        errno = 0;
        return errnoOr(FlushFileSystemOf(path.c_str()));
    }
    void StartWriting(const std::string& path) override {
        Fd f;
        f.fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        // What fails to be written is reported by the flush that must follow.
        if (f.fd >= 0) sync_file_range(f.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    int FlushAllAhead(const std::string& path) override { return FlushAll(path); }
};

// Null means the disk's own. A Placement binds its reference when constructed, so a later change
// does not reach it.
std::atomic<PlacementFiles*> testFiles{nullptr};

}  // namespace

PlacementFiles& DiskPlacementFiles() {
    static Disk disk;
    return disk;
}

void SetPlacementFilesForTesting(PlacementFiles* files) {
    testFiles = files;
}

PlacementFiles& CurrentPlacementFiles() {
    // Read once, so the pointer tested is the pointer used.
    PlacementFiles* files = testFiles;
    return files ? *files : DiskPlacementFiles();
}

}  // namespace qavra::updater
