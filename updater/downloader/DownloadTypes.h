#pragma once
// What every room of the downloader names about a file to fetch: its callbacks and the values that
// stand for "not given".
#include <cstdint>
#include <functional>
#include <string>

namespace qavra::updater {

// Called with the local path of a finished file.
using DownloadDoneCallback = std::function<void(const char*)>;
// Called with a file name and its result code (0 for success).
using DownloadProgressCallback = void (*)(std::string, int);
// A file's modification time when none is given: the file keeps the time it is written at.
inline constexpr int64_t NO_FILE_TIME = 0;
// A file's checksum when none is given (-1): the file is not tested against one.
inline constexpr uint32_t NO_FILE_CHECKSUM = 0xFFFFFFFFu;

}  // namespace qavra::updater
