// A running transfer's steps: its opening, the writing of what libcurl receives (with the
// read-back while the bytes are cached), the stall rules, and its finish.
#include "downloader/CurrentFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "curl/CurlSetup.h"
#include "downloader/CRC32.h"
#include "downloader/DownloadLogHints.h"
#include "downloader/DownloaderSettings.h"
#include "downloader/TargetFile.h"
#include "downloader/TransferLog.h"
#include "log/Log.h"

namespace qavra::updater {

namespace {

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

}  // namespace

CurrentFile::CurrentFile(FileRequest fileRequest)
    : request(std::move(fileRequest)),
      local(request.LocalFile()),
      lastWrite(nowSeconds()),
      easyHandle(CreateCurlEasyHandle()),
      windowStart_(std::chrono::steady_clock::now()) {}

CurrentFile::~CurrentFile() {
    LeaveMulti();
    if (file) std::fclose(file);
    ReadBack::abandon(readBack_);
    if (easyHandle) curl_easy_cleanup(easyHandle);
}

CurrentFile::Opened CurrentFile::Open(const Options& options, int& lastCurlCode) {
    // What an earlier attempt left under the name may be placed in the install folder by a
    // second name: the download is a file of its own, never written into that one. Where the
    // name cannot be removed, the exclusive open fails and so does the transfer.
    if (::unlink(local.c_str()) != 0 && errno != ENOENT) {
        const int error = errno;
        LogText(FormatLogText("Downloader: ERROR: \"%s\" cannot be removed (%s); nothing is written through it.\n",
                              local.c_str(), std::strerror(error)));
    }
    if (!LoadFile(&file, local.c_str(), "wbx")) return Opened::ACCESS_REFUSED;
    if (!file) writeFailed = true;
    if (file) {
        const size_t size =
            static_cast<size_t>(request.length != 0 ? std::min(request.length, kWriteBuffer) : kWriteBuffer);
        writeBuffer_.reset(new (std::nothrow) char[size]);
        if (writeBuffer_) std::setvbuf(file, writeBuffer_.get(), _IOFBF, size);
    }
    if (!OpenTransferLog()) return Opened::ACCESS_REFUSED;

    const bool allowHttp = request.serverURL.rfind("http://", 0) == 0;
    AddCurlSecurity(easyHandle, allowHttp);
    curl_easy_setopt(easyHandle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easyHandle, CURLOPT_NOSIGNAL, 1L);
    // Every file may share an HTTP/2 connection where the server offers it, so all transfers to a
    // server speak one protocol: with large files on HTTP/1.1 beside small ones on HTTP/2, libcurl
    // sent a small file's request down a large file's busy HTTP/1.1 connection, failing the one and
    // stalling the other. Past its stream limit a connection leaves further transfers to another.
    curl_easy_setopt(easyHandle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(easyHandle, CURLOPT_PIPEWAIT, 1L);
    FILE* const trace = TransferLogStream();
    CURLcode results[] = {
        curl_easy_setopt(easyHandle, CURLOPT_URL, options.address.c_str()),
        curl_easy_setopt(easyHandle, CURLOPT_FAILONERROR, 1L),
        curl_easy_setopt(easyHandle, CURLOPT_WRITEFUNCTION, options.write),
        curl_easy_setopt(easyHandle, CURLOPT_ERRORBUFFER, options.errorBuffer),
        curl_easy_setopt(easyHandle, CURLOPT_VERBOSE, 1L),
        trace ? curl_easy_setopt(easyHandle, CURLOPT_STDERR, trace) : CURLE_OK,
        curl_easy_setopt(easyHandle, CURLOPT_WRITEDATA, file),
        // A declared length past what the file may hold is refused before its first byte.
        curl_easy_setopt(easyHandle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.Limit())),
    };
    for (CURLcode r : results) {
        lastCurlCode = r;
        if (r != CURLE_OK) return Opened::OPTION_FAILED;
    }
    return Opened::OPENED;
}

CURLMcode CurrentFile::JoinMulti(CURLM* multi) {
    const CURLMcode code = curl_multi_add_handle(multi, easyHandle);
    if (code == CURLM_OK) multi_ = multi;
    return code;
}

CURLMcode CurrentFile::LeaveMulti() {
    if (!multi_) return CURLM_OK;
    const CURLMcode code = curl_multi_remove_handle(multi_, easyHandle);
    multi_ = nullptr;
    return code;
}

CurrentFile::Wrote CurrentFile::Write(const void* bytes, size_t n, ReadBack& readBack, size_t* wrote) {
    *wrote = 0;
    // Nothing past what the file may hold is written: a server that keeps sending is cut off at
    // once instead of being read to its end.
    if (written + n > request.Limit()) {
        overLength = true;
        return Wrote::OVER_LENGTH;
    }
    *wrote = std::fwrite(bytes, 1, n, file);
    if (*wrote != n) {
        writeFailed = true;
        return Wrote::WRITE_FAILED;
    }
    lastWrite = nowSeconds();
    written += n;
    postReadBack(readBack);
    return Wrote::TAKEN;
}

void CurrentFile::postReadBack(ReadBack& readBack) {
    // The checksum is taken on the file as written, so only flushed bytes are read back.
    if (request.checksum == NO_FILE_CHECKSUM || readBackRefused_ || written - readBackPosted_ < kReadBackStep ||
        std::fflush(file) != 0)
        return;
    if (!readBack_) readBack_ = ReadBack::follow(local);
    readBackRefused_ = !readBack_;
    readBack.flushed(readBack_, written);
    readBackPosted_ = written;
}

bool CurrentFile::Stalled(int64_t now, std::chrono::steady_clock::time_point steadyNow) {
    // Every transfer is asked, also one without a target, so none can hang the passes.
    return now - lastWrite > GetDownloaderSettings().stallLimitSeconds || tooSlow(steadyNow);
}

// The low-speed rule: whether the transfer got too little over its last window; starts a new
// window when it did not.
bool CurrentFile::tooSlow(std::chrono::steady_clock::time_point now) {
    const DownloaderSettings& settings = GetDownloaderSettings();
    if (settings.lowSpeedWindow.count() <= 0 || now - windowStart_ < settings.lowSpeedWindow) return false;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - windowStart_).count();
    const uint64_t wanted = settings.lowSpeedBytesPerSecond * static_cast<uint64_t>(elapsed) / 1000;
    const uint64_t got = written - windowWritten_;
    if (got < wanted) {
        LogText(
            FormatLogText("Downloader: \"%s\" received %llu bytes in %lld ms, below %llu bytes per second: stalled.\n",
                          request.name.c_str(), static_cast<unsigned long long>(got), static_cast<long long>(elapsed),
                          static_cast<unsigned long long>(settings.lowSpeedBytesPerSecond)));
        return true;
    }
    windowStart_ = now;
    windowWritten_ = written;
    return false;
}

void CurrentFile::EndedInError(CURLcode code) {
    closeTarget();
    curlError = true;
    failCode = code;
}

void CurrentFile::Finish(ReadBack& readBack) {
    const long status = HttpStatus();
    if (status != 200) {
        LogText(FormatLogText("\nDownloader: WARNING: \"%s\" received HTTP response code %ld (expected 200).%s\n\n",
                              request.name.c_str(), status, GetHttpResponseLogHint(status)));
    }
    // Every byte must be on disk before the file counts as written.
    const bool closedClean = closeTarget();
    SetFileModificationTime(local.c_str(), request.modTime);
    // Reading the file for its checksum tells its size on disk as well; only a file without a
    // checksum, or one not read to its end, is asked for it.
    uint64_t onDisk = CCRC32::kSizeUnknown;
    if (request.checksum == NO_FILE_CHECKSUM) {
        localChecksum = NO_FILE_CHECKSUM;
        LogText(FormatLogText("Downloader: \"%s\" downloaded successfully (manifest checksum not provided, i.e. -1).\n",
                              request.name.c_str()));
    } else {
        localChecksum = readBack.finish(readBack_, local.c_str(), static_cast<unsigned long>(request.length), &onDisk);
        LogText(FormatLogText("Downloader: \"%s\" downloaded successfully (local checksum=%d, manifest checksum=%d).\n",
                              request.name.c_str(), static_cast<int>(localChecksum),
                              static_cast<int>(request.checksum)));
    }
    struct stat st;
    if (onDisk == CCRC32::kSizeUnknown && stat(local.c_str(), &st) == 0) onDisk = static_cast<uint64_t>(st.st_size);
    if (!closedClean || onDisk != written) writeFailed = true;
}

long CurrentFile::HttpStatus() const {
    long status = 0;
    curl_easy_getinfo(easyHandle, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Closes the target and reports whether every byte reached the file.
bool CurrentFile::closeTarget() {
    if (!file) return false;
    bool ok = std::fflush(file) == 0;
    ok = (std::fclose(file) == 0) && ok;
    file = nullptr;
    return ok;
}

}  // namespace qavra::updater
