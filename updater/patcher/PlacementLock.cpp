// The install folder's placement lock.
#include "patcher/PlacementLock.h"

#include <cerrno>
#include <filesystem>

#include "downloader/SafePath.h"

namespace qavra::updater {

PlacementLock::~PlacementLock() {
    lock_.Release(true);
}

std::string PlacementLock::FilePath(const std::string& installRoot) {
    return (std::filesystem::path(installRoot.empty() ? "." : installRoot) / PLACEMENT_LOCK_FILE).string();
}

bool PlacementLock::Acquire(const std::string& installRoot) {
    if (lock_.Acquire(FilePath(installRoot), FileLock::Mode::WAIT)) return true;
    if (errno != ENOENT) return false;
    std::error_code ec;
    std::filesystem::create_directories(installRoot, ec);
    return lock_.Acquire(FilePath(installRoot), FileLock::Mode::WAIT);
}

bool PlacementLock::TryAcquire(const std::string& installRoot) {
    return lock_.Acquire(FilePath(installRoot), FileLock::Mode::TRY);
}

void PlacementLock::RemoveLeft(const std::string& installRoot) {
    FileLock::RemoveUnheld(FilePath(installRoot));
}

}  // namespace qavra::updater
