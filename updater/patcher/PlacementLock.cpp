// The install folder's placement lock.
#include "patcher/PlacementLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "downloader/InstallName.h"

namespace qavra::updater {

PlacementLock::~PlacementLock() {
    if (folder_ >= 0) close(folder_);  // lets the flock go
    lock_.Release(true);
}

bool PlacementLock::lockFolder(const std::string& installRoot, bool wait) {
    // An empty root means the current folder: open refuses an empty path with ENOENT, and the
    // flock would then be skipped as if unsupported.
    folder_ = open(installRoot.empty() ? "." : installRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) return true;
    for (;;) {
        if (flock(folder_, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return true;
        // A signal ended the wait early, so the flock is asked for again.
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return true;
        // Held elsewhere and not waiting: both locks are given up, so a failed try keeps neither.
        // errno is saved because the calls below may change it before TryAcquire's caller reads
        // it.
        const int e = errno;
        close(folder_);
        folder_ = -1;
        lock_.Release(true);
        errno = e;
        return false;
    }
}

std::string PlacementLock::FilePath(const std::string& installRoot) {
    return (std::filesystem::path(installRoot.empty() ? "." : installRoot) / PLACEMENT_LOCK_FILE).string();
}

bool PlacementLock::Acquire(const std::string& installRoot) {
    bool held = lock_.Acquire(FilePath(installRoot), FileLock::Mode::WAIT);
    if (!held && errno == ENOENT) {
        // ec goes unread, since the second Acquire decides whether the folder is usable.
        std::error_code ec;
        std::filesystem::create_directories(installRoot, ec);
        held = lock_.Acquire(FilePath(installRoot), FileLock::Mode::WAIT);
    }
    return held && lockFolder(installRoot, true);
}

bool PlacementLock::TryAcquire(const std::string& installRoot) {
    // The lock file comes first, as in Acquire; without it the folder's flock is not tried.
    return lock_.Acquire(FilePath(installRoot), FileLock::Mode::TRY) && lockFolder(installRoot, false);
}

void PlacementLock::RemoveLeft(const std::string& installRoot) {
    FileLock::RemoveUnheld(FilePath(installRoot));
}

}  // namespace qavra::updater
