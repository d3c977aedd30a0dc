#pragma once
// The downloader's engine: owns the queues, the multi handle every transfer runs on, the
// read-back helper and the failure record, and runs the transfer passes. The front (Downloader.h)
// meets it only at the public part below: queue and forget requests, read the queues, set the
// addresses, step the passes.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "downloader/FailCode.h"
#include "downloader/FileQueues.h"
#include "downloader/FileRequest.h"
#include "downloader/ReadBack.h"

namespace qavra::updater {

struct Verdict;

// The addresses the front sets; the engine reads them when it queues, starts and probes.
struct DownloaderPaths {
    std::string serverURLPath = "REQUIRED";
    std::string serverVerCurFilename = "REQUIRED";
    std::string localVerCurFilename = "REQUIRED";
    std::string serverRelPath;
    std::string localPath = "REQUIRED";
};

// Owned like Downloader, by the thread that steps the update; only the published figures of its
// queues may be read from another thread.
class DownloaderImpl {
public:
    // Streams one HTTP/2 connection carries at once; more transfers open another connection.
    static constexpr long kStreamsPerConnection = 16;

    DownloaderImpl();
    ~DownloaderImpl();
    DownloaderImpl(const DownloaderImpl&) = delete;
    DownloaderImpl& operator=(const DownloaderImpl&) = delete;

    // A request from the front: it takes the addresses set now and goes to the queues, which
    // queue it or join it to its name's entry (see FileQueues::Queue).
    void Queue(FileRequest request, bool renewFailed);
    void CancelDownload(const char* text);
    void ForgetCompleted(const std::string& name);
    void ForgetCompletedWorkout(const std::string& fileName);
    void ForgetAllCompleted();
    const FileQueues& Queues() const { return m_queues; }
    DownloaderPaths& Paths() { return m_paths; }
    const DownloaderPaths& Paths() const { return m_paths; }
    bool Failed() const { return m_failed; }
    DL_FailCode FailedCode() const { return m_failCode; }

    // One transfer pass: files still pending or running, 0 when done or failed.
    int Update();
    void Wait(int maxMilliseconds);
    bool InternetConnected();
    bool EnsurePath(const std::string& path);

    // libcurl's write callback of every transfer: `file` is the transfer's target.
    static size_t CurlWriteData(void* buffer, size_t size, size_t count, FILE* file);
    // The last diagnostic of the write callback.
    static void SetDebugMessage(const char* text);
    static const char* GetDebugMessage();

private:
    friend struct DownloaderTestAccess;
    // Transfers found finished in one pass, in the order they were found.
    using Finished = std::vector<std::unique_ptr<CurrentFile>>;

    void SetFailed(int32_t code, int subcode, int osError, uint32_t win32Error, uint32_t operation);
    void ClearFailedCode();

    // The pass's steps (TransferPass.cpp).
    void perform();
    void collectDone(Finished& finished);
    void takeDone(CURL* handle, CURLcode result, Finished& finished);
    void collectStalled(Finished& finished);
    bool settleFinished(Finished& finished);
    void retry(std::unique_ptr<CurrentFile> t, const Verdict& verdict);
    void complete(std::unique_ptr<CurrentFile> t, const Verdict& verdict);
    // `ran`: the transfers running when the pass began.
    void adaptParallelism(size_t ran);
    bool startTransfers();
    bool start(size_t index);
    bool refuseName(FileRequest request);
    void putBack(size_t index, std::unique_ptr<CurrentFile> t);
    bool failStart(size_t index, std::unique_ptr<CurrentFile> t, int32_t code);

    bool m_connected = true;
    bool m_failed = false;
    DL_FailCode m_failCode;
    int m_lastConnectCode = 0;
    CURL* m_probeHandle = nullptr;
    CURLM* m_multiHandle = nullptr;
    int m_runningHandles = 0;
    int m_lastCurlCode = 0;
    int m_lastMultiCode = 0;
    DownloaderPaths m_paths;
    unsigned maxConcurrent;
    float m_bestRate = 0;
    uint64_t m_lastSampleBytes = 0;
    int64_t m_lastSampleTime = 0;
    FileQueues m_queues;
    ReadBack m_readBack;

    // The engine of the process's downloader (Downloader::mInstance), set and cleared with it: the
    // write callback reaches the running transfers through it.
    static DownloaderImpl* m_instance;
    static char m_curlErrorStr[256];
    static char m_debugMessage[2048];
    // The write callback's note of its last chunk, put into m_debugMessage only when the message
    // is read: formatting it for every chunk of every transfer cost more than the copy to disk.
    struct ChunkNote {
        int32_t first;
        int size;
        int count;
        long file;
    };
    static ChunkNote m_chunkNote;
    static bool m_chunkNotePending;
};

}  // namespace qavra::updater
