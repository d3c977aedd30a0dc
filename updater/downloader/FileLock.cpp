// The exclusive file lock through open-file-description locks.
#include "downloader/FileLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qavra::updater {

namespace {

bool lockDescription(int fd, bool wait) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EACCES || errno == EAGAIN) errno = EWOULDBLOCK;
        return false;
    }
}

// Whether the path still names the open file: a holder that let go may have removed it.
bool stillNamed(int fd, const std::string& path) {
    struct stat held {
    }, named{};
    return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

FileLock::~FileLock() {
    Release(false);
}

bool FileLock::Acquire(const std::string& path, Mode mode) {
    Release(false);
    const int create = mode == Mode::TRY_EXISTING ? 0 : O_CREAT;
    // Each turn that finds the file gone after taking it is one holder letting go in between;
    // the bound only stops a race that never ends.
    for (int turns = 0; turns < 1000; ++turns) {
        const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | create, 0600);
        if (fd < 0) return false;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            const int error = S_ISREG(st.st_mode) ? errno : EINVAL;
            close(fd);
            errno = error;
            return false;
        }
        if (!lockDescription(fd, mode == Mode::WAIT)) {
            const int error = errno;
            close(fd);
            errno = error;
            return false;
        }
        if (stillNamed(fd, path)) {
            fd_ = fd;
            path_ = path;
            return true;
        }
        close(fd);
        if (mode == Mode::TRY_EXISTING) {
            errno = ENOENT;
            return false;
        }
    }
    errno = EAGAIN;
    return false;
}

void FileLock::Release(bool removeFile) {
    if (fd_ < 0) return;
    if (removeFile && stillNamed(fd_, path_)) unlink(path_.c_str());
    close(fd_);  // lets the lock go
    fd_ = -1;
    path_.clear();
}

void FileLock::RemoveUnheld(const std::string& path) {
    FileLock left;
    if (left.Acquire(path, Mode::TRY_EXISTING)) left.Release(true);
}

}  // namespace qavra::updater
