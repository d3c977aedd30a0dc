// The engine's transfer pass: starts queued files, writes what libcurl receives, checks each
// finished file, retries or completes it, and adapts how many run at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>

#include "curl/CurlSetup.h"
#include "downloader/CRC32.h"
#include "downloader/Downloader.h"
#include "downloader/DownloaderImpl.h"
#include "downloader/DownloaderSettings.h"
#include "downloader/FileHelpers.h"
#include "downloader/SafePath.h"
#include "log/Log.h"

namespace qavra::updater {

namespace {

uint64_t unsizedLimit(const CurrentFile& file) {
    return file.unsizedLimit != 0 ? file.unsizedLimit : GetDownloaderSettings().maxUnsizedBytes;
}

// The transfer log: opened at the first transfer start of the process and kept open. Only the
// thread that runs the passes touches it.
FILE* logfile = nullptr;
// The transfer log's path was refused; said once per process like the log is opened once.
bool curlLogRefused = false;

FileOpener& opener() {
    static FileOpener open = [](const char* path, const char* mode) { return std::fopen(path, mode); };
    return open;
}

// How much a transfer writes between two hand-overs to the read-back helper: the bytes are read
// back while they are likely still in the cache, and files smaller than this are read at the end.
constexpr uint64_t kReadBackStep = 512 * 1024;

// A target's stream buffer. libcurl hands over TLS records of up to 16 KiB that rarely start on a
// block boundary: through the stream's own 4 KiB buffer each cost two writes and a copy, and a write
// to the file system costs far more per call than per byte (512 MiB written in 16 KiB pieces took
// 0.34 s of CPU through 4 KiB and 0.21 s through 256 KiB on tmpfs, 0.41 s and 0.10 s on ext4).
constexpr uint64_t kWriteBuffer = 256 * 1024;

int64_t nowSeconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

int64_t nowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Linux refuses with EACCES as often as EPERM; both mean the user must grant access.
bool accessRefused(int error) {
    return error == EPERM || error == EACCES;
}

long httpStatus(CURL* handle) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Closes the target and reports whether every byte reached the file.
bool closeTarget(CurrentFile& t) {
    if (!t.file) return false;
    bool ok = std::fflush(t.file) == 0;
    ok = (std::fclose(t.file) == 0) && ok;
    t.file = nullptr;
    return ok;
}

}  // namespace

void SetFileOpenerForTesting(FileOpener open) {
    opener() = std::move(open);
}

void ResetCurlLogForTesting() {
    if (logfile) std::fclose(logfile);
    logfile = nullptr;
    curlLogRefused = false;
}

std::string CurlLogPath() {
    const char* home = std::getenv("HOME");
    std::string path = std::string(home ? home : "") + "/Documents/Qavra/Logs/Curl_Log.txt";
    // Cut, the path would name another file; the transfer log is then not kept at all.
    if (path.size() > 247) return {};
    return path;
}

const char* GetCurlErrorLogHint(CURLcode code) {
    switch (static_cast<int>(code)) {
        case 6:
            return " This could indicate a DNS resolution failure, possibly a network or DNS configuration issue.";
        case 7:
            return " This could indicate a connection failure, possibly due to a firewall, VPN, or network "
                   "connectivity issue.";
        case 28:
            return " This could indicate a connection timeout, possibly due to slow or unstable network conditions.";
        case 35:
        case 60:
            return " This could indicate an SSL/TLS issue, possibly a firewall, antivirus, or proxy intercepting "
                   "secure connections.";
        case 55:
        case 56:
            return " This could indicate a network-level send/receive failure, possibly due to a VPN, proxy, or "
                   "unstable connection.";
        default:
            return "";
    }
}

const char* GetHttpResponseLogHint(long status) {
    if (status >= 300 && status <= 399)
        return " This could indicate a captive portal, proxy redirect, or ISP login page intercepting the download.";
    if (status == 403)
        return " This could indicate a firewall, content filter, or antivirus software blocking the download.";
    if (status == 404)
        return " This could indicate the file is not available on the CDN, possibly a server-side content deployment "
               "issue.";
    if (status >= 500) return " This could indicate a CDN or server error, possibly temporary.";
    if (status == 0)
        return " This could indicate no HTTP response was received, possibly a network connectivity issue.";
    return "";
}

const char* GetValidationLogHint(long status) {
    if (status == 200)
        return " The server returned HTTP 200 but the content does not match. This could indicate a transparent proxy "
               "modifying content, CDN serving stale/corrupted data, or a disk issue.";
    if (status == 0) return " No HTTP response code was received. This could indicate a connection-level failure.";
    return " The server returned a non-200 HTTP code, which suggests the downloaded content is not the expected file. "
           "This could be caused by a captive portal (hotel/airport WiFi), corporate proxy, content filter, or "
           "antivirus web protection intercepting the download.";
}

bool Downloader::SetLastModDate(FILE*, int64_t modTime, const char* path) {
    if (modTime == m_noFileTime) return true;
    std::string p = ForwardSlashes(path);
    // The access time stays as it is without being read first; a missing file is left alone.
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(modTime), 0}};
    utimensat(AT_FDCWD, p.c_str(), times, 0);
    return true;
}

bool DownloaderImpl::EnsurePath(const std::string& path) {
    if (path.empty()) return true;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (parent.empty()) return true;
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
        LogText(FormatLogText("Downloader::EnsurePath: Failed to create directory \"%s\". Error code: %d (%s). \n",
                              parent.generic_string().c_str(), ec.value(), ec.message().c_str()));
        SetFailed(DL_FAIL_DOWNLOAD_DIR, 6, ec.value(), 0, DL_OP_MAKE_DIRECTORY);
        return false;
    }
    return true;
}

bool DownloaderImpl::LoadFile(FILE** out, const char* path, const char* mode) {
    if (!out || !path || !mode) return false;
    errno = 0;
    *out = opener()(path, mode);
    if (!*out && accessRefused(errno)) {
        FolderAccessBridge& bridge = GetFolderAccessBridge();
        bool agreed = bridge.promptUserForFolderAccess && bridge.promptUserForFolderAccess();
        if (agreed) {
            errno = 0;
            *out = opener()(path, mode);
        }
        if (!*out && (!agreed || accessRefused(errno))) {
            if (bridge.promptApplicationWillQuit) bridge.promptApplicationWillQuit();
            return false;
        }
    }
    return true;
}

size_t DownloaderImpl::CurlWriteData(void* buffer, size_t size, size_t count, FILE* file) {
    if (!buffer || !file) {
        // A target that could not be opened: the transfer fails at its first bytes.
        Downloader::SetDebugMessage("Downloader::CurlWriteData(): buffer/file is null\n");
        return 0;
    }
    const size_t n = size * count;
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    int32_t first = 0;
    std::memcpy(&first, bytes, std::min<size_t>(n, sizeof first));
    m_chunkNote = ChunkNote{first, static_cast<int>(size), static_cast<int>(count), reinterpret_cast<long>(file)};
    m_chunkNotePending = true;

    if (n > 5 && std::memcmp(bytes, "<html>", 6) == 0) {
        std::string_view head(reinterpret_cast<const char*>(bytes), std::min<size_t>(n, 50));
        if (head.find("404 Not Found") != std::string_view::npos) {
            Downloader::SetDebugMessage(
                "Downloader::CurlWriteData(): ERROR: \"404 Not Found\" sent to file write callback!\n");
            return 0;
        }
    }

    CurrentFile* owner = Downloader::mInstance ? Downloader::mInstance->m_impl->GetCurrentByFile(file) : nullptr;
    if (owner) {
        // Nothing past what the file may hold is written: a server that keeps sending is cut off
        // at once instead of being read to its end.
        const uint64_t limit = owner->length != 0 ? owner->length : unsizedLimit(*owner);
        if (owner->written + n > limit) {
            owner->overLength = true;
            Downloader::SetDebugMessage(
                "Downloader::CurlWriteData(): ERROR: the server sent more than the file may hold!\n");
            return 0;
        }
    }
    size_t written = std::fwrite(buffer, 1, n, file);
    if (written == n) {
        if (owner) {
            DownloaderImpl& impl = *Downloader::mInstance->m_impl;
            owner->lastWrite = nowSeconds();
            owner->written += n;
            impl.m_published.curWritten.fetch_add(n, std::memory_order_relaxed);
            // The checksum is taken on the file as written, so only flushed bytes are read back.
            if (owner->manifestChecksum != 0xFFFFFFFFu && !owner->readBackRefused &&
                owner->written - owner->readBackPosted >= kReadBackStep && std::fflush(file) == 0) {
                if (!owner->readBack)
                    owner->readBack = ReadBack::follow(ForwardSlashes(owner->localPath + owner->name));
                owner->readBackRefused = !owner->readBack;
                impl.m_readBack.flushed(owner->readBack, owner->written);
                owner->readBackPosted = owner->written;
            }
        }
        return n;
    }
    if (owner) owner->writeFailed = true;
    char debug[1024];
    std::snprintf(debug, sizeof debug,
                  "Downloader::CurlWriteData(): ERROR: \"fwrite\" returned incorrect written bytes! passed=%d, "
                  "written=%d\n",
                  static_cast<int>(n), static_cast<int>(written));
    Downloader::SetDebugMessage(debug);
    return 0;
}

void DownloaderImpl::handleDone(CURLMsg* msg, std::vector<std::unique_ptr<CurrentFile>>& finished) {
    size_t index = 0;
    if (!GetCurrentByHandle(msg->easy_handle, &index)) return;
    auto it = std::next(m_filesCurrent.begin(), static_cast<std::ptrdiff_t>(index));
    std::unique_ptr<CurrentFile> t = takeCurrent(it);
    moveToCompleted(t->length);
    const std::string local = ForwardSlashes(t->localPath + t->name);

    CURLcode e = msg->data.result;
    if (e != CURLE_OK) {
        long status = httpStatus(t->easyHandle);
        if (t->file) {
            std::fclose(t->file);
            t->file = nullptr;
        }
        t->curlError = true;
        t->failCode = e;
        SetFailed(e, e == CURLE_HTTP_RETURNED_ERROR ? static_cast<int>(status) : 0, -1, 0, DL_OP_NONE);
        LogText(FormatLogText("\nDownloader: ERROR: \"%s\" failed with 'CURLcode'=%d, HTTP response code=%ld!%s\n\n",
                              t->name.c_str(), static_cast<int>(e), status, GetCurlErrorLogHint(e)));
        if (e == CURLE_HTTP_RETURNED_ERROR) {
            ClearFailedCode();
        } else {
            for (auto progress : t->progressCallbacks)
                if (progress) progress(t->name, e);
        }
    } else {
        long status = httpStatus(t->easyHandle);
        if (status != 200) {
            LogText(FormatLogText("\nDownloader: WARNING: \"%s\" received HTTP response code %ld (expected 200).%s\n\n",
                                  t->name.c_str(), status, GetHttpResponseLogHint(status)));
        }
        // Every byte must be on disk before the file counts as written.
        const bool closedClean = closeTarget(*t);
        Downloader::SetLastModDate(nullptr, t->modTime, local.c_str());
        // Reading the file for its checksum tells its size on disk as well; only a file without a
        // checksum, or one not read to its end, is asked for it.
        uint64_t onDisk = CCRC32::kSizeUnknown;
        if (t->manifestChecksum == 0xFFFFFFFFu) {
            t->localChecksum = 0xFFFFFFFFu;
            LogText(
                FormatLogText("Downloader: \"%s\" downloaded successfully (manifest checksum not provided, i.e. -1).\n",
                              t->name.c_str()));
        } else {
            t->localChecksum =
                m_readBack.finish(t->readBack, local.c_str(), static_cast<unsigned long>(t->length), &onDisk);
            LogText(FormatLogText(
                "Downloader: \"%s\" downloaded successfully (local checksum=%d, manifest checksum=%d).\n",
                t->name.c_str(), static_cast<int>(t->localChecksum), static_cast<int>(t->manifestChecksum)));
        }
        struct stat st;
        if (onDisk == CCRC32::kSizeUnknown && stat(local.c_str(), &st) == 0) onDisk = static_cast<uint64_t>(st.st_size);
        if (!closedClean || onDisk != t->written) t->writeFailed = true;
    }
    finished.push_back(std::move(t));
}

bool DownloaderImpl::startTransfers() {
    while (m_filesCurrent.size() < maxConcurrent && !m_filesPending.empty()) {
        const auto now = std::chrono::steady_clock::now();
        size_t index = 0;
        while (index < m_filesPending.size() && m_filesPending[index].notBefore > now) ++index;
        if (index == m_filesPending.size()) break;
        ClearFailedCode();

        if (!SafeRelativePath(m_filesPending[index].name)) {
            // A name that would leave the download folder is a manifest defect: nothing is
            // written, the file fails and the pass ends.
            PendingFile refused = m_filesPending[index];
            erasePending(index);
            moveToCompleted(refused.length);
            pushCompleted(CompletedFile{refused.name, refused.localPath, false, 1, DL_FAIL_XML, 0});
            LogText(FormatLogText(
                "\nDownloader: ERROR: refusing to download \"%s\": the name leaves the download folder!\n\n",
                refused.name.c_str()));
            SetFailed(DL_FAIL_XML, 0, -1, 0, DL_OP_NONE);
            publish();
            for (auto progress : refused.progressCallbacks)
                if (progress) progress(refused.name, DL_FAIL_XML);
            return false;
        }

        const PendingFile& entry = m_filesPending[index];
        auto t = std::make_unique<CurrentFile>();
        t->name = entry.name;
        t->length = entry.length;
        t->unsizedLimit = entry.unsizedLimit;
        t->modTime = entry.modTime;
        t->manifestChecksum = entry.checksum;
        t->progressCallbacks = entry.progressCallbacks;
        t->callbacks = entry.callbacks;
        t->serverURL = entry.serverURL;
        t->localPath = entry.localPath;
        t->retries = entry.retries;
        t->lastWrite = nowSeconds();
        t->windowStart = std::chrono::steady_clock::now();

        // Names come from the manifest: each segment is escaped, so a space, '#', '?' or '%' names
        // the file rather than cutting or re-reading the address.
        std::string url = ForwardSlashes(t->serverURL);
        if (!m_serverRelPath.empty()) url += EscapeUrlPath(m_serverRelPath) + "/";
        url += EscapeUrlPath(t->name);
        const std::string local = ForwardSlashes(t->localPath + t->name);

        const bool allowHttp = t->serverURL.rfind("http://", 0) == 0;
        AddCurlSecurity(t->easyHandle, allowHttp);
        curl_easy_setopt(t->easyHandle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(t->easyHandle, CURLOPT_NOSIGNAL, 1L);
        // Every file may share an HTTP/2 connection where the server offers it, so all transfers to a
        // server speak one protocol: with large files on HTTP/1.1 beside small ones on HTTP/2, libcurl
        // sent a small file's request down a large file's busy HTTP/1.1 connection, failing the one and
        // stalling the other. Past its stream limit a connection leaves further transfers to another.
        curl_easy_setopt(t->easyHandle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
        curl_easy_setopt(t->easyHandle, CURLOPT_PIPEWAIT, 1L);

        if (!EnsurePath(local)) {
            SetFailed(DL_FAIL_FILE_SYSTEM, 0, -1, 0, DL_OP_NONE);
            return false;
        }
        LogText(FormatLogText("Downloader::Update() local path = %s\n", local.c_str()));

        auto quit = [this] {
            FolderAccessBridge& bridge = GetFolderAccessBridge();
            if (bridge.quit) {
                bridge.quit();
            } else {
                std::exit(0);
            }
            // Only a test's bridge returns here: the pass ends as a file-system failure.
            SetFailed(DL_FAIL_FILE_SYSTEM, 0, -1, 0, DL_OP_NONE);
            return false;
        };
        // What an earlier attempt left under the name may be placed in the install folder by a
        // second name: the download is a file of its own, never written into that one. Where the
        // name cannot be removed, the exclusive open fails and so does the transfer.
        if (::unlink(local.c_str()) != 0 && errno != ENOENT) {
            const int error = errno;
            LogText(FormatLogText("Downloader: ERROR: \"%s\" cannot be removed (%s); nothing is written through it.\n",
                                  local.c_str(), std::strerror(error)));
        }
        if (!LoadFile(&t->file, local.c_str(), "wbx")) return quit();
        if (!t->file) t->writeFailed = true;
        if (t->file) {
            const size_t size = static_cast<size_t>(t->length != 0 ? std::min(t->length, kWriteBuffer) : kWriteBuffer);
            t->writeBuffer.reset(new (std::nothrow) char[size]);
            if (t->writeBuffer) std::setvbuf(t->file, t->writeBuffer.get(), _IOFBF, size);
        }

        if (!logfile) {
            std::filesystem::path logPath = CurlLogPath();
            if (logPath.empty()) {
                // Without its log libcurl writes the trace to standard error, as after a failed open.
                if (!curlLogRefused) {
                    LogText(FormatLogText(
                        "Downloader: ERROR: the transfer log's path is longer than 247 characters; no transfer "
                        "log is written.\n"));
                    curlLogRefused = true;
                }
            } else {
                std::error_code ec;
                std::filesystem::create_directories(logPath.parent_path(), ec);
                if (!LoadFile(&logfile, logPath.c_str(), "w+")) {
                    if (t->file) std::fclose(t->file);
                    t->file = nullptr;
                    return quit();
                }
            }
        }
        if (logfile) std::fflush(logfile);

        CURLcode results[] = {
            curl_easy_setopt(t->easyHandle, CURLOPT_URL, url.c_str()),
            curl_easy_setopt(t->easyHandle, CURLOPT_FAILONERROR, 1L),
            curl_easy_setopt(t->easyHandle, CURLOPT_WRITEFUNCTION, &DownloaderImpl::CurlWriteData),
            curl_easy_setopt(t->easyHandle, CURLOPT_ERRORBUFFER, m_curlErrorStr),
            curl_easy_setopt(t->easyHandle, CURLOPT_VERBOSE, 1L),
            logfile ? curl_easy_setopt(t->easyHandle, CURLOPT_STDERR, logfile) : CURLE_OK,
            curl_easy_setopt(t->easyHandle, CURLOPT_WRITEDATA, t->file),
            // A declared length past what the file may hold is refused before its first byte.
            curl_easy_setopt(t->easyHandle, CURLOPT_MAXFILESIZE_LARGE,
                             static_cast<curl_off_t>(t->length != 0 ? t->length : unsizedLimit(*t))),
        };
        for (CURLcode r : results) {
            m_lastCurlCode = r;
            if (r != CURLE_OK) {
                SetFailed(DL_FAIL_CURL_OPTION, 0, -1, 0, DL_OP_NONE);
                if (t->file) std::fclose(t->file);
                t->file = nullptr;
                return false;
            }
        }
        m_lastMultiCode = curl_multi_add_handle(m_multiHandle, t->easyHandle);
        if (m_lastMultiCode != CURLM_OK) {
            SetFailed(DL_FAIL_MULTI_ADD, 0, -1, 0, DL_OP_NONE);
            if (t->file) std::fclose(t->file);
            t->file = nullptr;
            return false;
        }
        pushCurrent(std::move(t));
        erasePending(index);
    }
    return true;
}

void DownloaderImpl::adaptParallelism(size_t ran) {
    const DownloaderSettings& settings = GetDownloaderSettings();
    // Full load is every transfer the limit allows running when the pass began: those that ended in
    // it ran too. Counted after they left, a pass that ends any would never be sampled, and small
    // files, which end in nearly every pass, would keep the limit where it started.
    if (maxConcurrent >= settings.maxConcurrent || ran != maxConcurrent) return;
    int64_t now = nowMilliseconds();
    uint64_t bytes = m_bytesCompleted;
    for (const auto& current : m_filesCurrent) bytes += current->written;
    if (m_lastSampleTime == 0) {
        m_lastSampleTime = now;
        m_lastSampleBytes = bytes;
        return;
    }
    if (now - m_lastSampleTime < settings.sampleMilliseconds) return;
    // A transfer that restarted (a retry, a stall) took its bytes out of the count: what fell is no
    // rate, and taken as one it would wrap round to a best that no later sample could beat.
    if (bytes < m_lastSampleBytes) {
        m_lastSampleTime = now;
        m_lastSampleBytes = bytes;
        return;
    }
    float rate = static_cast<float>(bytes - m_lastSampleBytes) / static_cast<float>(now - m_lastSampleTime);
    if (rate > m_bestRate) {
        m_bestRate = rate;
        ++maxConcurrent;
    }
    m_lastSampleTime = now;
    m_lastSampleBytes = bytes;
}

bool DownloaderImpl::tooSlow(CurrentFile& t, std::chrono::steady_clock::time_point now) {
    const DownloaderSettings& settings = GetDownloaderSettings();
    if (settings.lowSpeedWindow.count() <= 0 || now - t.windowStart < settings.lowSpeedWindow) return false;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.windowStart).count();
    const uint64_t wanted = settings.lowSpeedBytesPerSecond * static_cast<uint64_t>(elapsed) / 1000;
    const uint64_t got = t.written - t.windowWritten;
    if (got < wanted) {
        LogText(
            FormatLogText("Downloader: \"%s\" received %llu bytes in %lld ms, below %llu bytes per second: stalled.\n",
                          t.name.c_str(), static_cast<unsigned long long>(got), static_cast<long long>(elapsed),
                          static_cast<unsigned long long>(settings.lowSpeedBytesPerSecond)));
        return true;
    }
    t.windowStart = now;
    t.windowWritten = t.written;
    return false;
}

void DownloaderImpl::Wait(int maxMilliseconds) {
    if (maxMilliseconds <= 0) return;
    // With no transfer running libcurl has nothing to watch and sleeps the whole time, as the
    // pause did before; otherwise a finished response ends the pause at once.
    if (curl_multi_poll(m_multiHandle, nullptr, 0, maxMilliseconds, nullptr) != CURLM_OK)
        std::this_thread::sleep_for(std::chrono::milliseconds(maxMilliseconds));
}

int DownloaderImpl::Update() {
    const DownloaderSettings& settings = GetDownloaderSettings();
    if (!m_connected) {
        SetFailed(DL_FAIL_NOT_CONNECTED, 0, -1, 0, DL_OP_NONE);
        return 0;
    }
    do {
        m_lastMultiCode = curl_multi_perform(m_multiHandle, &m_runningHandles);
    } while (m_lastMultiCode == CURLM_CALL_MULTI_PERFORM);

    const size_t ran = m_filesCurrent.size();
    std::vector<std::unique_ptr<CurrentFile>> finished;
    int waiting = 0;
    do {
        ClearFailedCode();
        CURLMsg* msg = curl_multi_info_read(m_multiHandle, &waiting);
        if (!msg) break;
        if (msg->msg == CURLMSG_DONE) handleDone(msg, finished);
    } while (waiting > 0);

    const int64_t now = nowSeconds();
    const auto steadyNow = std::chrono::steady_clock::now();
    for (auto it = m_filesCurrent.begin(); it != m_filesCurrent.end();) {
        // Every transfer is scanned, also one without a target, so none can hang the passes.
        if (now - (*it)->lastWrite > settings.stallLimitSeconds || tooSlow(**it, steadyNow)) {
            (*it)->timedOut = true;
            auto next = std::next(it);
            finished.push_back(takeCurrent(it));
            it = next;
        } else {
            ++it;
        }
    }
    publish();

    bool httpTerminal = false;
    long httpTerminalStatus = 0;
    for (size_t i = 0; i < finished.size(); ++i) {
        std::unique_ptr<CurrentFile>& t = finished[i];
        const std::string local = ForwardSlashes(t->localPath + t->name);
        m_lastMultiCode = curl_multi_remove_handle(m_multiHandle, t->easyHandle);
        const long status = httpStatus(t->easyHandle);
        bool delay = false, lengthFailed = false, checksumFailed = false;
        bool complete = false, success = false, thisHttpTerminal = false;

        if (t->curlError && status >= 400) {
            if (t->timedOut) {
                LogText(FormatLogText(
                    "\nDownloader: ERROR: \"%s\" timed out! (HTTP %ld). This could indicate a slow or unstable "
                    "network connection.\n\n",
                    t->name.c_str(), status));
            }
            if (t->retries >= settings.maxRetries) {
                if (!httpTerminal) {
                    httpTerminal = true;
                    httpTerminalStatus = status;
                }
                thisHttpTerminal = true;
                complete = true;
            } else {
                delay = true;
            }
        } else if (t->timedOut) {
            LogText(FormatLogText(
                "\nDownloader: ERROR: \"%s\" timed out! (HTTP %ld). This could indicate a slow or unstable network "
                "connection.\n\n",
                t->name.c_str(), status));
        } else {
            const char* hint = GetValidationLogHint(status);
            if (t->length != 0 || t->writeFailed) {
                if (t->written != t->length || t->writeFailed || t->overLength) {
                    LogText(FormatLogText(
                        "\nDownloader: ERROR: \"%s\" completed download successfully, but failed the file length "
                        "test (manifest=%llu, written=%llu, HTTP %ld).%s\n\n",
                        t->name.c_str(), static_cast<unsigned long long>(t->length),
                        static_cast<unsigned long long>(t->written), status, hint));
                    lengthFailed = true;
                }
            }
            if (t->localChecksum != t->manifestChecksum) {
                LogText(FormatLogText(
                    "\nDownloader: ERROR: \"%s\" completed download successfully, but failed the file checksum "
                    "test (manifest=%d, local=%d, HTTP %ld).%s\n\n",
                    t->name.c_str(), static_cast<int>(t->manifestChecksum), static_cast<int>(t->localChecksum), status,
                    hint));
                Delete_File(local.c_str());
                checksumFailed = true;
            }
            if (!lengthFailed && !checksumFailed && m_lastMultiCode == CURLM_OK) {
                complete = true;
                success = !t->curlError;
            }
        }

        if (!complete) {
            const int k = t->retries;
            t->retries = k + 1;
            LogText(FormatLogText("\nDownloader: %s: \"%s\" failed to download with code: %d!\n\n",
                                  k >= settings.maxRetries ? "ERROR" : "WARNING", t->name.c_str(), m_lastMultiCode));
            if (t->retries > settings.maxRetries) {
                int32_t code = t->timedOut      ? DL_FAIL_TIMED_OUT
                               : lengthFailed   ? DL_FAIL_LENGTH
                               : checksumFailed ? DL_FAIL_CRC
                                                : DL_FAIL_DOWNLOAD;
                SetFailed(code, 0, -1, 0, DL_OP_NONE);
                for (size_t j = i + 1; j < finished.size(); ++j) {
                    curl_multi_remove_handle(m_multiHandle, finished[j]->easyHandle);
                    if (finished[j]->file) std::fclose(finished[j]->file);
                    finished[j]->file = nullptr;
                }
                if (t->file) std::fclose(t->file);
                t->file = nullptr;
                finished.clear();
                publish();
                return 0;
            }
            LogText(FormatLogText("Downloader: Attempting to try again downloading \"%s\" \n", t->name.c_str()));
            if (!delay) std::this_thread::sleep_for(settings.retryWait);
            PendingFile retry;
            retry.name = t->name;
            retry.length = t->length;
            retry.unsizedLimit = t->unsizedLimit;
            retry.modTime = t->modTime;
            retry.checksum = t->manifestChecksum;
            retry.progressCallbacks = t->progressCallbacks;
            retry.callbacks = t->callbacks;
            retry.serverURL = t->serverURL;
            retry.localPath = t->localPath;
            retry.retries = t->retries;
            if (delay) retry.notBefore = std::chrono::steady_clock::now() + settings.retryWait;
            // A done message moved the length to completed; a stall never did.
            if (!t->timedOut) moveToRemaining(t->length);
            pushPending(std::move(retry));
            if (t->file) std::fclose(t->file);
            t->file = nullptr;
            t.reset();
            publish();
            continue;
        }

        if (t->file) std::fclose(t->file);
        t->file = nullptr;
        // A failed file is never reported with 0 (success) or 100 (no failure); its record keeps
        // the code, since the pass's failure record is cleared at the next done message or start.
        int code = 0, subcode = 0;
        if (!success) {
            code = thisHttpTerminal ? CURLE_HTTP_RETURNED_ERROR : (t->failCode ? t->failCode : DL_FAIL_DOWNLOAD);
            if (thisHttpTerminal) subcode = static_cast<int>(status);
        }
        pushCompleted(CompletedFile{t->name, t->localPath, success, 1, code, subcode});
        LogText(FormatLogText("Downloader::Update m_filesCompleted.push_back path=%s success=%d", local.c_str(),
                              success ? 1 : 0));
        publish();
        for (auto progress : t->progressCallbacks)
            if (progress) progress(t->name, code);
        // Completion callbacks run once, when the file is final, success or not.
        for (auto& callback : t->callbacks)
            if (callback) callback(local.c_str());
        t.reset();
    }

    if (httpTerminal) {
        SetFailed(CURLE_HTTP_RETURNED_ERROR, static_cast<int>(httpTerminalStatus), -1, 0, DL_OP_NONE);
        publish();
        return 0;
    }
    adaptParallelism(ran);
    const size_t runningBefore = m_filesCurrent.size();
    bool started = startTransfers();
    publish();
    if (!started) return 0;
    // New transfers send their requests now rather than one polling interval later.
    if (m_filesCurrent.size() != runningBefore) {
        do {
            m_lastMultiCode = curl_multi_perform(m_multiHandle, &m_runningHandles);
        } while (m_lastMultiCode == CURLM_CALL_MULTI_PERFORM);
    }
    return static_cast<int>(m_filesPending.size() + m_filesCurrent.size());
}

}  // namespace qavra::updater
