// The read-back helper thread and the records it follows.
#include "downloader/ReadBack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <vector>

#include "downloader/CRC32.h"

namespace qavra::updater {

namespace {
// Small enough that what was just read is still in the cache when its checksum is taken.
constexpr size_t kChunk = 256 * 1024;
}  // namespace

// What the owner and the helper share about one followed file. crc covers exactly the bytes before
// checked, so whoever holds both can carry on from there. The shared pointers keep the descriptor
// open until the last holder lets go.
struct ReadBack::File {
    explicit File(int descriptor) : fd(descriptor) {}
    ~File() { close(fd); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    const int fd;
    // The transfer ended or was dropped: nothing more is read.
    std::atomic<bool> abandoned{false};
    // Guarded by the owner's mutex.
    uint64_t flushed = 0;
    uint64_t checked = 0;
    // The running value before the final inversion, which finish applies.
    uint32_t crc = 0xFFFFFFFFu;
    bool queued = false;
    bool busy = false;
    bool failed = false;
};

// stop_ is set under the lock so that the helper cannot miss it between testing and waiting. The
// join then lasts at most for the chunk in hand.
ReadBack::~ReadBack() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (helper_.joinable()) helper_.join();
}

std::shared_ptr<ReadBack::File> ReadBack::follow(const std::string& path) {
    int fd;
    do fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    auto* file = new (std::nothrow) File(fd);
    if (!file) {
        close(fd);
        return nullptr;
    }
    return std::shared_ptr<File>(file);
}

// Needs no lock: the flag is atomic and publishes no other data. The helper tests it before each
// chunk.
void ReadBack::abandon(const std::shared_ptr<File>& file) {
    if (file) file->abandoned.store(true, std::memory_order_relaxed);
}

void ReadBack::flushed(const std::shared_ptr<File>& file, uint64_t bytes) {
    if (!file) return;
    std::lock_guard lock(mutex_);
    // The helper is started by the first flush, so an object that follows nothing costs no thread.
    if (!helper_.joinable() && !broken_) {
        try {
            helper_ = std::thread(&ReadBack::run, this);
        } catch (const std::system_error&) {
            // Without a helper every file is read at its end, as it would be unfollowed.
            broken_ = true;
        }
    }
    if (broken_) return;
    file->flushed = bytes;
    // A file being read needs no new entry: the helper looks at flushed again, under the lock,
    // after each chunk.
    if (!file->queued && !file->busy) {
        file->queued = true;
        queue_.push_back(file);
        wake_.notify_one();
    }
}

void ReadBack::run() {
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kChunk]);
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        std::shared_ptr<File> file = std::move(queue_.front());
        queue_.pop_front();
        file->queued = false;
        if (!buffer) file->failed = true;
        // With 600 KiB flushed and nothing checked, this reads 256, 256 and then 88 KiB.
        while (!stop_ && !file->failed && file->checked < file->flushed &&
               !file->abandoned.load(std::memory_order_relaxed)) {
            const uint64_t from = file->checked;
            const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, file->flushed - from));
            uint32_t crc = file->crc;
            file->busy = true;
            // Reading and summing run unlocked so that flushed() is not held up; busy marks the
            // record as in use meanwhile.
            lock.unlock();
            ssize_t got = pread(file->fd, buffer.get(), want, static_cast<off_t>(from));
            if (got > 0) gCRC.PartialCRC(&crc, buffer.get(), static_cast<unsigned long>(got));
            lock.lock();
            file->busy = false;
            // A short file or an error leaves the whole file to be read at its end.
            if (got <= 0) {
                file->failed = true;
            } else {
                file->crc = crc;
                file->checked += static_cast<uint64_t>(got);
            }
        }
        idle_.notify_all();
    }
}

uint32_t ReadBack::finish(const std::shared_ptr<File>& file, const char* path, unsigned long chunkSize,
                          uint64_t* size) {
    *size = CCRC32::kSizeUnknown;
    auto whole = [&] {
        unsigned int crc = 0;
        return gCRC.FileCRC(path, &crc, chunkSize, size) ? crc : 0xFFFFFFFFu;
    };
    if (!file) return whole();
    uint64_t checked;
    uint32_t crc;
    bool usable;
    {
        std::unique_lock lock(mutex_);
        // Set before the wait, so the helper stops after its current chunk instead of working
        // through the backlog.
        file->abandoned.store(true, std::memory_order_relaxed);
        idle_.wait(lock, [&] { return !file->busy; });
        checked = file->checked;
        crc = file->crc;
        usable = !file->failed;
    }
    struct stat byFd, byPath;
    // If the path now names another inode, or the file has shrunk below checked, crc stands for
    // bytes that are no longer there.
    usable = usable && fstat(file->fd, &byFd) == 0 && stat(path, &byPath) == 0 && byFd.st_dev == byPath.st_dev &&
             byFd.st_ino == byPath.st_ino && static_cast<uint64_t>(byFd.st_size) >= checked;
    if (!usable) return whole();
    std::vector<unsigned char> buffer;
    try {
        buffer.resize(kChunk);
    } catch (const std::bad_alloc&) {
        return whole();
    }
    // Reads on from checked to the end: of 1,000,000 bytes with 786,432 checked, 213,568 are left.
    for (;;) {
        ssize_t got = pread(file->fd, buffer.data(), buffer.size(), static_cast<off_t>(checked));
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return whole();
        }
        gCRC.PartialCRC(&crc, buffer.data(), static_cast<unsigned long>(got));
        checked += static_cast<uint64_t>(got);
    }
    *size = checked;
    // An empty file leaves crc at 0xFFFFFFFF, so its result is 0.
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace qavra::updater
