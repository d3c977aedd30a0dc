// The log hints that follow a failure code in the launcher log.
#include "downloader/FailCode.h"

namespace qavra::updater {

// Maps a failure code to a fixed sentence for the end of a log line. Own codes are matched first
// by the switch; what it leaves over is split by sign, since system errors are stored as negative
// numbers. Each hint starts with a space so that it can follow the message directly. The texts are
// string literals, so the caller may keep the pointer and must not free it.
const char* GetFailCodeLogHint(int32_t code) {
    switch (code) {
        case DL_FAIL_TIMED_OUT:
            return " This could indicate a slow or unstable network connection, or the update server may be "
                   "unreachable.";
        case DL_FAIL_DOWNLOAD:
            return " An internal download handle error occurred, possibly due to network instability.";
        case DL_FAIL_FILE_SYSTEM:
            return " A file system operation failed (copy, delete, or path creation). This could indicate a "
                   "permissions issue, disk space problem, or file in use by another process.";
        case DL_FAIL_MOD_DATE:
            return " Failed to set the file modification date after download. This could indicate a file "
                   "permissions or disk issue.";
        case DL_FAIL_XML:
            return " Failed to load an XML file. The file may be corrupted or incomplete.";
        // A wrong size and a wrong checksum have separate codes: this one concerns the byte count
        // alone, while DL_FAIL_CRC below concerns the content.
        case DL_FAIL_LENGTH:
            return " The downloaded file size did not match the expected size. This could indicate network "
                   "interference (proxy, captive portal, content filter) or a CDN issue. Check Downloader logs "
                   "above for HTTP response code details.";
        case DL_FAIL_CRC:
            return " The downloaded file content did not match the expected checksum. This could indicate network "
                   "interference or corrupted download. Check Downloader logs above for HTTP response code "
                   "details.";
        case DL_FAIL_LOCAL_MANIFEST:
            return " The local manifest file could not be loaded. It may be corrupted. Try restarting the launcher.";
        case DL_FAIL_SERVER_MANIFEST:
            return " The server manifest file could not be loaded after download. This could indicate network "
                   "interference corrupting the download.";
        case DL_FAIL_BOTH_MANIFESTS:
            return " Both local and server manifest files failed to load. This could indicate a corrupted "
                   "installation or network issue.";
        case DL_FAIL_DOWNLOAD_DIR:
            return " The download directory could not be created or accessed. This could indicate a permissions "
                   "issue, disk space problem, or the path may be blocked by antivirus software.";
        case DL_FAIL_PLACEMENT_JOURNAL:
            return " An interrupted update left changes in the install folder; what could not be put back or trusted "
                   "was kept for inspection, and the next update compares the installed files again.";
        case DL_FAIL_INSTALL_MOVED:
            return " Another launcher updated the game since this update compared the installed files; nothing was "
                   "placed, and the next attempt compares them again.";
        // Own codes without a hint, such as DL_FAIL_CURL_OPTION (104), leave the switch here
        // together with libcurl results and system errors.
        default:
            break;
    }
    // System errors share this one hint: -13, for example, matches no case, reaches this test and
    // returns the text below.
    if (code < 0) {
        return " Negative OS error code. Check Windows/macOS system error codes to diagnose the issue.";
    }
    // Reached by codes of zero or more without a case, such as a libcurl 28 or DL_FAIL_NONE. The
    // empty text lets the caller append the result without a null test.
    return "";
}

}  // namespace qavra::updater
