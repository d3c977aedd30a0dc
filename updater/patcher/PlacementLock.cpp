#include "PlacementLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace {

int openFolder(const std::string& root) {
    return open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

PlacementLock::~PlacementLock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
}

bool PlacementLock::Acquire(const std::string& installRoot) {
    fd_ = openFolder(installRoot);
    if (fd_ < 0 && errno == ENOENT) {
        std::error_code ec;
        std::filesystem::create_directories(installRoot, ec);
        fd_ = openFolder(installRoot);
    }
    if (fd_ < 0) return false;
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool PlacementLock::TryAcquire(const std::string& installRoot) {
    fd_ = openFolder(installRoot);
    return fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
}
