// The process-wide transfer log: its path, its one opening and its flush before each start.
#include "downloader/TransferLog.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "downloader/DownloaderSettings.h"
#include "downloader/TargetFile.h"
#include "log/Log.h"

namespace qavra::updater {

namespace {

FILE* logfile = nullptr;
// The transfer log's path was refused; said once per process like the log is opened once.
bool curlLogRefused = false;

}  // namespace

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

bool OpenTransferLog() {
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
            if (!LoadFile(&logfile, logPath.c_str(), "w+")) return false;
        }
    }
    if (logfile) std::fflush(logfile);
    return true;
}

FILE* TransferLogStream() {
    return logfile;
}

}  // namespace qavra::updater
