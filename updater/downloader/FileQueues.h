#pragma once
// The downloader's three queues (pending requests, running transfers, completed records), the one
// index that finds where a name stands, the byte counts, and the figures published to other
// threads. Owned by the engine; the lists are touched only by the thread that runs the passes,
// which publishes after every change what the progress getters of any thread read.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "downloader/CurrentFile.h"
#include "downloader/FileRequest.h"

namespace qavra::updater {

struct CompletedFile {
    std::string name;
    std::string localPath;
    bool success = false;
    int refCount = 0;
    // This file's own result, kept after the pass's failure record has moved on: 0 for a
    // success, else its libcurl code (22 with the HTTP status as subcode) or an own code.
    int32_t code = 0;
    int32_t subcode = 0;
    // Order of arrival, kept by the queue: finds a record's place without a scan.
    uint64_t seq = 0;
};

// What other threads may read while the owner changes the lists: figures as of the last publish.
class PublishedProgress {
public:
    uint64_t BytesRemaining() const { return bytesRemaining_.load(std::memory_order_relaxed); }
    uint64_t BytesCompleted() const { return bytesCompleted_.load(std::memory_order_relaxed); }
    uint64_t CurrentLength() const { return curLength_.load(std::memory_order_relaxed); }
    uint64_t CurrentWritten() const { return curWritten_.load(std::memory_order_relaxed); }
    int Pending() const { return pending_.load(std::memory_order_relaxed); }
    int Current() const { return current_.load(std::memory_order_relaxed); }
    int Completed() const { return completed_.load(std::memory_order_relaxed); }
    std::string CurrentName() const {
        std::lock_guard lock(nameMutex_);
        return curName_;
    }

private:
    friend class FileQueues;
    std::atomic<uint64_t> bytesRemaining_{0};
    std::atomic<uint64_t> bytesCompleted_{0};
    std::atomic<uint64_t> curLength_{0};
    std::atomic<uint64_t> curWritten_{0};
    std::atomic<int> pending_{0};
    std::atomic<int> current_{0};
    std::atomic<int> completed_{0};
    mutable std::mutex nameMutex_;
    std::string curName_;  // guarded by nameMutex_
};

class FileQueues {
public:
    using Running = std::list<std::unique_ptr<CurrentFile>>;

    // Queues a request, or joins it to the entry its name already has (pending, running or
    // completed): the name is looked up once. renewFailed: a failed completed record of the name
    // loses this request's reference first, and is gone when nobody else held it, so the file is
    // fetched again.
    void Queue(FileRequest request, bool renewFailed);
    // The first pending request that may start at `now`; the size of the queue when none may.
    size_t FirstDue(std::chrono::steady_clock::time_point now) const;
    // A pending request taken out to start, and put back where it was when the start failed.
    FileRequest TakePending(size_t index);
    void PutBackPending(size_t index, FileRequest request);
    // A retry goes to the back.
    void PushPending(FileRequest request);
    void PushCurrent(std::unique_ptr<CurrentFile> file);
    std::unique_ptr<CurrentFile> TakeCurrent(Running::iterator it);
    // Every running transfer is let go (the engine ends).
    void DropRunning();
    void PushCompleted(CompletedFile file);
    void EraseCompleted(size_t index);

    int GetPendingFileByName(const std::string& name) const;
    int GetCompletedFileByName(const std::string& name) const;
    // The name's completed record (its first), or null.
    const CompletedFile* FirstCompleted(const std::string& name) const;
    CurrentFile* GetCurrentByFile(FILE* file) const;
    Running::iterator GetCurrentByHandle(void* easyHandle);
    // Whether each name's first completed record is a success.
    bool AllCompletedSucceeded() const;

    void CancelDownload(const char* text);
    void ForgetCompleted(const std::string& name);
    void ForgetCompletedWorkout(const std::string& fileName);
    void ForgetAllCompleted();

    void addRemaining(uint64_t length);
    void moveToCompleted(uint64_t length);
    void moveToRemaining(uint64_t length);
    // Bytes a running transfer wrote, published at once.
    void NoteWritten(uint64_t n) { m_published.curWritten_.fetch_add(n, std::memory_order_relaxed); }
    // The bytes of the completed files and those the running ones wrote so far.
    uint64_t BytesDone() const;
    void publish();
    const PublishedProgress& Progress() const { return m_published; }

    const std::deque<FileRequest>& pending() const { return m_filesPending; }
    Running& current() { return m_filesCurrent; }
    const Running& current() const { return m_filesCurrent; }
    std::string PrintState() const;

private:
    friend struct DownloaderTestAccess;

    // Where a name stands: how many pending, running and completed entries carry it, and the
    // arrival of its first completed record, the name's record. Kept small: a release queues every
    // one of its files at once.
    struct Standing {
        int32_t pending = 0;
        int32_t current = 0;
        int32_t completed = 0;
        uint64_t firstCompleted = 0;
        bool empty() const { return pending == 0 && current == 0 && completed == 0; }
    };
    const Standing* standing(const std::string& name) const;
    void count(const std::string& name, int32_t Standing::*queue, int delta);
    int pendingIndex(const Standing& standing, const std::string& name) const;
    CurrentFile* currentOf(const Standing& standing, const std::string& name) const;
    int completedIndex(const Standing& standing) const;
    // One request's reference on a completed record is dropped; the record goes with its last.
    void dropReference(size_t index, Standing& standing);
    // The record leaves the completed queue.
    void eraseRecord(size_t index, Standing& standing);

    std::deque<FileRequest> m_filesPending;
    Running m_filesCurrent;
    std::deque<CompletedFile> m_filesCompleted;
    uint64_t m_bytesRemaining = 0;
    uint64_t m_bytesCompleted = 0;
    PublishedProgress m_published;
    std::unordered_map<std::string, Standing> m_names;
    uint64_t m_nextCompletedSeq = 0;
};

}  // namespace qavra::updater
