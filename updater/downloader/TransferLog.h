#pragma once
// The transfer log: libcurl's verbose trace of every transfer, in one file opened at the first
// transfer start of the process and kept open. Only the thread that runs the passes touches it.
#include <cstdio>
#include <string>

namespace qavra::updater {

// The transfer log's path: HOME + "/Documents/Qavra/Logs/Curl_Log.txt"; empty when it is longer
// than the 247 characters a fixed path may have (it is refused, never cut).
std::string CurlLogPath();
// Opens the transfer log unless it is open, and flushes it, so the trace of earlier transfers is
// on the disk before the next starts. False when the user refused the folder (the caller quits).
bool OpenTransferLog();
// The open transfer log, or null: libcurl then writes its trace to standard error.
FILE* TransferLogStream();

}  // namespace qavra::updater
