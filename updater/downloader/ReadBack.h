#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qavra::updater {

// Reads back what running transfers have written while they still run: a helper thread reads
// each followed target from its start up to what has been flushed to it and folds those bytes
// into the file's CRC-32, so that when a large transfer ends only its last bytes are left to read
// and the pass that checks it is not held up reading the whole file. Owned by the thread that
// runs the passes; the helper thread touches only the records handed to it, under the lock.
class ReadBack {
public:
    struct File;

    ReadBack() = default;
    ~ReadBack();
    ReadBack(const ReadBack&) = delete;
    ReadBack& operator=(const ReadBack&) = delete;

    // Starts following the file at path; null when it cannot be opened for reading (the
    // checksum is then read at the end, as for a file never followed).
    static std::shared_ptr<File> follow(const std::string& path);
    // The first `bytes` bytes of the file have been flushed to it.
    void flushed(const std::shared_ptr<File>& file, uint64_t bytes);
    // The CRC-32 of the whole file at path as it is now (0xFFFFFFFF when it cannot be read),
    // after its writer closed it. Bytes read back earlier count only while the file is still the
    // one followed and no shorter than what was read of it; otherwise the file is read anew.
    // *size is the file's length as read to its end, or CCRC32::kSizeUnknown when it was not.
    uint32_t finish(const std::shared_ptr<File>& file, const char* path, unsigned long chunkSize, uint64_t* size);
    // The transfer ended without a checksum to take: the helper leaves the file alone.
    static void abandon(const std::shared_ptr<File>& file);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::shared_ptr<File>> queue_;  // guarded by mutex_
    bool stop_ = false;                        // guarded by mutex_
    bool broken_ = false;                      // no helper could be started; guarded by mutex_
    std::thread helper_;
};

}  // namespace qavra::updater
