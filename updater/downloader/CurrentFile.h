#pragma once
// One running transfer: the request it fetches, the target file it writes, its own easy handle and
// the read-back of what it wrote, with its steps (open, write, finish) and what the pass reads of
// it. Owned through the engine's list of running transfers and then the pass's list of finished
// ones; touched only by the thread that runs the passes. Whatever way it ends, its destructor alone
// releases what it holds: the handle leaves the multi handle, the target is closed, the read-back
// is let go and the handle cleaned up.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "downloader/FileRequest.h"
#include "downloader/ReadBack.h"

namespace qavra::updater {

// libcurl's write callback of every transfer: the engine's.
using TransferWriteFunction = size_t (*)(void* buffer, size_t size, size_t count, FILE* file);

class CurrentFile {
public:
    // What a transfer's options point at: the address, where libcurl writes and its error text.
    struct Options {
        std::string address;
        TransferWriteFunction write = nullptr;
        char* errorBuffer = nullptr;
    };
    enum class Opened {
        OPENED,
        ACCESS_REFUSED,  // the user left the launcher without access to its folder: the caller quits
        OPTION_FAILED,   // an option could not be set (its code in the last curl code)
    };
    enum class Wrote { TAKEN, OVER_LENGTH, WRITE_FAILED };

    explicit CurrentFile(FileRequest request);
    ~CurrentFile();
    CurrentFile(const CurrentFile&) = delete;
    CurrentFile& operator=(const CurrentFile&) = delete;

    // Open: what an earlier attempt left under the name is removed, the target is a file of its
    // own, the transfer log is open and the options are set. `lastCurlCode` gets each option's
    // result.
    Opened Open(const Options& options, int& lastCurlCode);
    // The handle runs on (or leaves) the engine's multi handle.
    CURLMcode JoinMulti(CURLM* multi);
    CURLMcode LeaveMulti();

    // Write: one chunk from libcurl to the target. `wrote` is what the file took of a refused one.
    Wrote Write(const void* bytes, size_t n, ReadBack& readBack, size_t* wrote);
    // Whether the transfer has stalled: nothing written for too long, or too little lately.
    bool Stalled(int64_t nowSeconds, std::chrono::steady_clock::time_point now);
    // Finish, after libcurl ended the transfer with an error: only the target is closed.
    void EndedInError(CURLcode code);
    // Finish, after a whole response: every byte on the disk, the file's time, and its checksum as
    // the file was written.
    void Finish(ReadBack& readBack);

    long HttpStatus() const;

    FileRequest request;
    // The target's path (the request's local file), found once.
    const std::string local;
    uint64_t written = 0;
    int64_t lastWrite = 0;
    uint32_t localChecksum = NO_FILE_CHECKSUM;
    bool curlError = false;
    bool timedOut = false;
    // The target could not be opened or written; the write callback refused it.
    bool writeFailed = false;
    // The server sent more than the file may hold; the write callback refused it.
    bool overLength = false;
    // This file's own result for its callbacks (a libcurl code), 0 while none.
    int32_t failCode = 0;
    CURL* const easyHandle;
    // The target stream, open from Open to the finish.
    FILE* file = nullptr;

private:
    bool closeTarget();
    bool tooSlow(std::chrono::steady_clock::time_point now);
    void postReadBack(ReadBack& readBack);

    // The target stream's buffer; outlives the stream.
    std::unique_ptr<char[]> writeBuffer_;
    CURLM* multi_ = nullptr;
    // The low-speed rule's current window: where it began and how much had been written then.
    std::chrono::steady_clock::time_point windowStart_;
    uint64_t windowWritten_ = 0;
    // The bytes read back while the transfer ran, and how far the helper was told to read.
    std::shared_ptr<ReadBack::File> readBack_;
    uint64_t readBackPosted_ = 0;
    bool readBackRefused_ = false;
};

}  // namespace qavra::updater
