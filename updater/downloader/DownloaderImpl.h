#pragma once
// The downloader's engine: the records of pending, running and completed files, and the engine
// that owns them and runs the transfer passes.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "downloader/DownloadTypes.h"
#include "downloader/FailCode.h"
#include "downloader/ReadBack.h"

namespace qavra::updater {

class Downloader;

struct PendingFile {
    std::string name;
    uint64_t length = 0;
    uint64_t unsizedLimit = 0;  // without a length: what it may grow to (0: maxUnsizedBytes)
    int64_t modTime = NO_FILE_TIME;
    std::string serverURL;
    std::string localPath;
    uint32_t checksum = 0xFFFFFFFFu;
    std::vector<DownloadDoneCallback> callbacks;
    std::vector<DownloadProgressCallback> progressCallbacks;
    int retries = 0;
    std::chrono::steady_clock::time_point notBefore{};
};

struct CurrentFile {
    CurrentFile();
    ~CurrentFile();  // cleans up the handle; closes a target left open, as its stream uses writeBuffer
    CurrentFile(const CurrentFile&) = delete;
    CurrentFile& operator=(const CurrentFile&) = delete;

    std::string name;
    uint64_t length = 0;
    uint64_t unsizedLimit = 0;  // as PendingFile
    uint64_t written = 0;
    int64_t modTime = NO_FILE_TIME;
    int64_t lastWrite = 0;
    std::string serverURL;
    std::string localPath;
    uint32_t localChecksum = 0xFFFFFFFFu;
    uint32_t manifestChecksum = 0xFFFFFFFFu;
    std::vector<DownloadDoneCallback> callbacks;
    std::vector<DownloadProgressCallback> progressCallbacks;
    FILE* file = nullptr;
    // The target stream's buffer; outlives the stream.
    std::unique_ptr<char[]> writeBuffer;
    int retries = 0;
    bool curlError = false;
    bool timedOut = false;
    // The target could not be opened or written; the write callback refused it.
    bool writeFailed = false;
    // The server sent more than the file may hold; the write callback refused it.
    bool overLength = false;
    // The low-speed rule's current window: where it began and how much had been written then.
    std::chrono::steady_clock::time_point windowStart{};
    uint64_t windowWritten = 0;
    // This file's own result for its callbacks (a libcurl code), 0 while none.
    int32_t failCode = 0;
    CURL* easyHandle = nullptr;
    // The bytes read back while the transfer ran, and how far the helper was told to read.
    std::shared_ptr<ReadBack::File> readBack;
    uint64_t readBackPosted = 0;
    bool readBackRefused = false;
};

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

// The downloader's state and engine; owned like Downloader. Lists are touched only by the
// owning thread; what other threads read is published in atomics after every change.
class DownloaderImpl {
public:
    // Streams one HTTP/2 connection carries at once; more transfers open another connection.
    static constexpr long kStreamsPerConnection = 16;

    explicit DownloaderImpl(Downloader* owner);
    ~DownloaderImpl();

    bool IsInProgress(const std::string& name, const DownloadDoneCallback& onDone, DownloadProgressCallback progress);
    int GetPendingFileByName(const std::string& name) const;
    CurrentFile* GetCurrentFileByName(const std::string& name) const;
    int GetCompletedFileByName(const std::string& name) const;
    CurrentFile* GetCurrentByFile(FILE* file, size_t* index = nullptr) const;
    CurrentFile* GetCurrentByHandle(void* easyHandle, size_t* index = nullptr) const;
    void SetFailed(int32_t code, int subcode, int osError, uint32_t win32Error, uint32_t operation);
    void ClearFailedCode();

    int Update();
    void Wait(int maxMilliseconds);
    bool InternetConnected();
    bool EnsurePath(const std::string& path);
    static size_t CurlWriteData(void* buffer, size_t size, size_t count, FILE* file);

    // Queue changes keep the name index and the published figures right.
    void pushPending(PendingFile file);
    void erasePending(size_t index);
    void pushCurrent(std::unique_ptr<CurrentFile> file);
    std::unique_ptr<CurrentFile> takeCurrent(std::list<std::unique_ptr<CurrentFile>>::iterator it);
    void pushCompleted(CompletedFile file);
    void eraseCompleted(size_t index);
    void addRemaining(uint64_t length);
    void moveToCompleted(uint64_t length);
    void moveToRemaining(uint64_t length);
    void publish();

private:
    // The front reads and sets what its getters and setters name; the test access reads the lists.
    friend class Downloader;
    friend struct DownloaderTestAccess;

    Downloader* m_owner;
    bool m_connected = true;
    bool m_failed = false;
    DL_FailCode m_failCode;
    int m_lastConnectCode = 0;
    CURL* m_probeHandle = nullptr;
    CURLM* m_multiHandle = nullptr;
    int m_runningHandles = 0;
    int m_lastCurlCode = 0;
    int m_lastMultiCode = 0;
    std::string m_serverURLPath = "REQUIRED";
    std::string m_serverVerCurFilename = "REQUIRED";
    std::string m_localVerCurFilename = "REQUIRED";
    std::string m_serverRelPath;
    std::string m_localPath = "REQUIRED";
    unsigned maxConcurrent;
    float m_bestRate = 0;
    uint64_t m_lastSampleBytes = 0;
    int64_t m_lastSampleTime = 0;
    std::deque<PendingFile> m_filesPending;
    std::list<std::unique_ptr<CurrentFile>> m_filesCurrent;
    std::deque<CompletedFile> m_filesCompleted;
    uint64_t m_bytesRemaining = 0;
    uint64_t m_bytesCompleted = 0;
    ReadBack m_readBack;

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

    // What other threads may read while the owner changes the lists.
    struct Published {
        std::atomic<uint64_t> bytesRemaining{0};
        std::atomic<uint64_t> bytesCompleted{0};
        std::atomic<uint64_t> curLength{0};
        std::atomic<uint64_t> curWritten{0};
        std::atomic<int> pending{0};
        std::atomic<int> current{0};
        std::atomic<int> completed{0};
        mutable std::mutex nameMutex;
        std::string curName;  // guarded by nameMutex
    } m_published;

    // How many entries of each queue carry a name, so a new name is found absent in O(1).
    std::unordered_map<std::string, int> m_pendingNames, m_currentNames;
    // The completed records of each name by arrival; the first one is the name's record. A
    // lookup then costs one search of the queue, which stays ordered by arrival.
    std::unordered_map<std::string, std::vector<uint64_t>> m_completedSeqs;
    uint64_t m_nextCompletedSeq = 0;
    static bool has(const std::unordered_map<std::string, int>& index, const std::string& name);
    static void count(std::unordered_map<std::string, int>& index, const std::string& name, int delta);

    // Engine steps (the transfer pass).
    void handleDone(CURLMsg* msg, std::vector<std::unique_ptr<CurrentFile>>& finished);
    bool startTransfers();
    // `ran`: the transfers running when the pass began.
    void adaptParallelism(size_t ran);
    // The low-speed rule: whether the transfer got too little over its last window; starts a
    // new window when it did not.
    static bool tooSlow(CurrentFile& t, std::chrono::steady_clock::time_point now);
    // Opens path into *out, asking the user for folder access when it is refused. False when the user
    // did not grant it (the caller quits); otherwise true, and *out is null when the open failed for
    // another reason (errno tells which).
    bool LoadFile(FILE** out, const char* path, const char* mode);
};

const char* GetCurlErrorLogHint(CURLcode code);
const char* GetHttpResponseLogHint(long status);
const char* GetValidationLogHint(long status);

// The transfer log's path: HOME + "/Documents/Qavra/Logs/Curl_Log.txt"; empty when it is longer
// than the 247 characters a fixed path may have (it is refused, never cut).
std::string CurlLogPath();

}  // namespace qavra::updater
