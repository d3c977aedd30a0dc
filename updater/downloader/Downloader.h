#pragma once
// The downloader's front: what the patcher, the launcher's progress display and the tests call.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "downloader/DownloadTypes.h"
#include "downloader/FailCode.h"
#include "downloader/FileHelpers.h"
#include "downloader/InstallName.h"

namespace qavra::updater {

class DownloaderImpl;
struct FileRequest;

// Fetches named files from the download server into a local folder over the libcurl multi
// interface. Owned by the thread that steps the update (the main thread for the version check,
// then one update worker at a time); the progress getters (bytes, file counts, current file)
// may be called from any thread and answer published, possibly slightly old, values.
//
// Where it takes a name from outside, it checks it once, when the name is queued: a name that would
// leave the download folder fails when it would start. A checked install name is taken as it is.
class Downloader {
public:
    Downloader();
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    static Downloader* mInstance;
    static constexpr int64_t m_noFileTime = NO_FILE_TIME;
    static const std::vector<int64_t> m_emptyFileTime;
    static const std::vector<uint64_t> m_emptyLength;
    static const std::vector<uint32_t> m_emptyChecksum;

    // unsizedLimit: for a file queued without a length, the most it may hold (0: the settings'
    // maxUnsizedBytes).
    void Download(const std::string& name, uint64_t length, int64_t modTime, uint32_t checksum,
                  DownloadProgressCallback progress, uint64_t unsizedLimit = 0);
    void Download(const InstallName& name, uint64_t length, int64_t modTime, uint32_t checksum,
                  DownloadProgressCallback progress, uint64_t unsizedLimit = 0);
    void Download(const std::vector<std::string>& names, const std::vector<uint64_t>& lengths = m_emptyLength,
                  const std::vector<int64_t>& modTimes = m_emptyFileTime,
                  const std::vector<uint32_t>& checksums = m_emptyChecksum);
    void Download(const std::vector<InstallName>& names, const std::vector<uint64_t>& lengths = m_emptyLength,
                  const std::vector<int64_t>& modTimes = m_emptyFileTime,
                  const std::vector<uint32_t>& checksums = m_emptyChecksum);
    void Download(const char* name, DownloadDoneCallback onDone);
    void CancelDownload(const char* text);

    // One transfer pass: files still pending or running, 0 when done or failed (see Failed()).
    int Update();
    // The pause between passes: returns when a transfer's socket is ready or after at most
    // maxMilliseconds, whichever comes first. Called by the thread that runs the passes.
    void Wait(int maxMilliseconds);
    bool InternetConnected();
    bool EnsurePath(const std::string& path);
    // Gives the file at path the modification time (seconds); m_noFileTime does nothing.
    static bool SetLastModDate(FILE* file, int64_t modTime, const char* path);

    bool Completed(const std::string& name) const;
    int FindCompleted(const std::string& name) const;
    bool CompletedSuccessfully(const std::string& name) const;
    // The completed file's own failure, {code, subcode, -1, 0, 0}; the cleared record when it
    // succeeded or has not completed.
    DL_FailCode CompletedFailure(const std::string& name) const;
    bool FullyCompleted() const;
    bool FullyCompletedSuccessfully() const;
    void ForgetCompleted(const std::string& name);
    void ForgetCompletedWorkout(const std::string& fileName);
    void ForgetAllCompleted();

    int GetFilesTotal() const;
    int GetFilesCompleted() const;
    int GetFilesRemaining() const;
    uint64_t GetBytesTotal() const;
    uint64_t GetBytesCompleted() const;
    uint64_t GetBytesRemaining() const;
    uint64_t GetFileCurLengthTotal() const;
    uint64_t GetFileCurLengthCompleted() const;
    std::string GetFileCurName() const;
    std::string GetFileDownloading() const;

    void SetServerURLPath(char* text);
    void SetServerURLPath(const char* text);
    void SetServerVerCurFilename(char* text);
    void SetServerVerCurFilename(const char* text);
    void SetServerRelPath(char* text);
    void SetServerRelPath(const char* text);
    void SetLocalPath(char* text);
    void SetLocalPath(const char* text);
    void SetLocalVerCurFilename(const char* text);
    const char* GetServerURLPath() const;
    const char* GetServerVerCurFilename() const;
    const char* GetLocalVerCurFilename() const;
    std::string GetUserDownloadsPath() const;

    bool Failed() const;
    DL_FailCode FailedCode() const;
    std::string PrintState() const;

    static void SetDebugMessage(const char* text);
    static const char* GetDebugMessage();
    // Calendar time in whole seconds since the epoch.
    static int64_t GetTimeMS();

private:
    friend struct DownloaderTestAccess;

    void queue(FileRequest request, uint64_t length, int64_t modTime, uint32_t checksum,
               DownloadProgressCallback progress, uint64_t unsizedLimit);

    std::unique_ptr<DownloaderImpl> m_impl;
};

}  // namespace qavra::updater
