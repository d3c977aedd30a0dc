#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace qavra::updater {

// What the downloader's front (Downloader.h) and its engine (DownloaderImpl.h) both name about a
// file to fetch.

// Called with the local path of a finished file.
using DownloadDoneCallback = std::function<void(const char*)>;
// Called with a file name and its result code (0 for success).
using DownloadProgressCallback = void (*)(std::string, int);
// A file's modification time when none is given: the file keeps the time it is written at.
inline constexpr int64_t NO_FILE_TIME = 0;

}  // namespace qavra::updater
