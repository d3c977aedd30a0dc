#pragma once
#include <string>

#include "downloader/FileLock.h"

namespace qavra::updater {

// Placements and recoveries of one install folder, also from other processes and other hosts that
// share the folder, take turns through this lock: a lock file in the folder (one of the updater's
// own names, there only while held or after a holder was killed). It goes with the holder: a
// killed placement never holds it. The previous launcher version took turns through a flock on the
// folder itself, which Linux keeps apart from the lock file's: that one is held too, so while the
// launcher is being upgraded the two generations never place at once. Owned by the thread that
// places or recovers.
class PlacementLock {
public:
    PlacementLock() = default;
    ~PlacementLock();
    PlacementLock(const PlacementLock&) = delete;
    PlacementLock& operator=(const PlacementLock&) = delete;

    // Waits for the lock; makes the folder when it is not there yet (a first install). False with
    // errno set.
    bool Acquire(const std::string& installRoot);
    // Takes the lock only when nobody holds it. False when held elsewhere (errno EWOULDBLOCK) or
    // on failure.
    bool TryAcquire(const std::string& installRoot);

    // The lock file of an install folder.
    static std::string FilePath(const std::string& installRoot);
    // Removes what a killed holder left, when nobody holds it now.
    static void RemoveLeft(const std::string& installRoot);

private:
    // The folder's flock, after the lock file's. A file system without flock has no previous
    // holder to wait for: true then too.
    bool lockFolder(const std::string& installRoot, bool wait);
    FileLock lock_;
    int folder_ = -1;
};

}  // namespace qavra::updater
