// The verdict on a finished transfer: the HTTP failure, the stall, the length and checksum tests,
// and the count of failed attempts.
#include "downloader/Verdict.h"

#include <curl/curl.h>

#include "downloader/DownloadLogHints.h"
#include "downloader/FailCode.h"
#include "downloader/FileHelpers.h"
#include "log/Log.h"

namespace qavra::updater {

namespace {

void logTimedOut(const CurrentFile& t, long status) {
    LogText(
        FormatLogText("\nDownloader: ERROR: \"%s\" timed out! (HTTP %ld). This could indicate a slow or unstable "
                      "network connection.\n\n",
                      t.request.name.c_str(), status));
}

// The tests of a file that came in whole: its length (when one is given or a write failed) and
// its checksum. A file failing its checksum is deleted.
void test(CurrentFile& t, long status, bool& lengthFailed, bool& checksumFailed) {
    const FileRequest& r = t.request;
    const char* hint = GetValidationLogHint(status);
    if ((r.length != 0 || t.writeFailed) && (t.written != r.length || t.writeFailed || t.overLength)) {
        LogText(FormatLogText(
            "\nDownloader: ERROR: \"%s\" completed download successfully, but failed the file length "
            "test (manifest=%llu, written=%llu, HTTP %ld).%s\n\n",
            r.name.c_str(), static_cast<unsigned long long>(r.length), static_cast<unsigned long long>(t.written),
            status, hint));
        lengthFailed = true;
    }
    if (t.localChecksum != r.checksum) {
        LogText(FormatLogText(
            "\nDownloader: ERROR: \"%s\" completed download successfully, but failed the file checksum "
            "test (manifest=%d, local=%d, HTTP %ld).%s\n\n",
            r.name.c_str(), static_cast<int>(r.checksum), static_cast<int>(t.localChecksum), status, hint));
        Delete_File(t.local.c_str());
        checksumFailed = true;
    }
}

}  // namespace

Verdict Judge(CurrentFile& t, long status, int removeCode, int maxRetries) {
    Verdict verdict;
    bool lengthFailed = false, checksumFailed = false;
    if (t.curlError && status >= 400) {
        if (t.timedOut) logTimedOut(t, status);
        if (t.request.retries >= maxRetries) {
            verdict.kind = Verdict::COMPLETE;
            verdict.httpTerminal = true;
            verdict.code = CURLE_HTTP_RETURNED_ERROR;
            verdict.subcode = static_cast<int32_t>(status);
            return verdict;
        }
        verdict.afterHttpFailure = true;
    } else if (t.timedOut) {
        logTimedOut(t, status);
    } else {
        test(t, status, lengthFailed, checksumFailed);
        if (!lengthFailed && !checksumFailed && removeCode == CURLM_OK) {
            verdict.kind = Verdict::COMPLETE;
            verdict.success = !t.curlError;
            // A failed file is never reported with 0 (success) or 100 (no failure): its record keeps
            // the code, since the pass's failure record is cleared at the next done message or start.
            if (!verdict.success) verdict.code = t.failCode ? t.failCode : DL_FAIL_DOWNLOAD;
            return verdict;
        }
    }

    const int k = t.request.retries;
    t.request.retries = k + 1;
    LogText(FormatLogText("\nDownloader: %s: \"%s\" failed to download with code: %d!\n\n",
                          k >= maxRetries ? "ERROR" : "WARNING", t.request.name.c_str(), removeCode));
    if (t.request.retries > maxRetries) {
        verdict.kind = Verdict::ABANDON;
        verdict.code = t.timedOut       ? DL_FAIL_TIMED_OUT
                       : lengthFailed   ? DL_FAIL_LENGTH
                       : checksumFailed ? DL_FAIL_CRC
                                        : DL_FAIL_DOWNLOAD;
        return verdict;
    }
    verdict.kind = Verdict::RETRY;
    return verdict;
}

}  // namespace qavra::updater
