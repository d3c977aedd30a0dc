#pragma once
#include <string>

namespace qavra::updater {

// An exclusive lock held through a file of its own by one open file description: it excludes every
// other description, in this process or another, and a network file system carries it to its
// server, so holders on two hosts exclude each other too. It goes with the description: a killed
// holder never holds it. Owned by one thread.
class FileLock {
public:
    enum class Mode {
        WAIT,          // until nobody else holds it; the file is made when missing
        TRY,           // only when nobody holds it; the file is made when missing
        TRY_EXISTING,  // only when nobody holds it, and never made: false with ENOENT when missing
    };

    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // False with errno set: EWOULDBLOCK when another description holds it.
    bool Acquire(const std::string& path, Mode mode);
    // Lets it go; with `removeFile` the file goes first, while still held, so a holder that comes
    // after makes a new one and nobody is left waiting on a file without a name.
    void Release(bool removeFile);
    bool Held() const { return fd_ >= 0; }

    // Removes the lock file at `path` when nobody holds it: what a killed holder left.
    static void RemoveUnheld(const std::string& path);

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace qavra::updater
