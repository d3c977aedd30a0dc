#pragma once
#include <string>

// Placements and recoveries of one install folder, also from other processes, take turns through
// this lock. It goes with the process: a killed placement never holds it. Owned by the thread
// that places or recovers.
class PlacementLock {
public:
    PlacementLock() = default;
    ~PlacementLock();
    PlacementLock(const PlacementLock&) = delete;
    PlacementLock& operator=(const PlacementLock&) = delete;

    // Waits for the lock; makes the folder when it is not there yet (a first install). False with
    // errno set.
    bool Acquire(const std::string& installRoot);
    // Takes the lock only when nobody holds it. False when held elsewhere or on failure.
    bool TryAcquire(const std::string& installRoot);

private:
    int fd_ = -1;
};
