#pragma once
#include <cstddef>
#include <ctime>
#include <string>

// The one writer of the launcher log (Documents/Qavra/Logs/Launcher_log.txt), shared by the
// launcher, the patcher and the downloader. Callers pass the whole entry: prefix, text and
// line end. Callable from any thread; never fails towards the caller.
void Log(const char* text);

// The same for an entry held in a string.
inline void LogText(const std::string& entry) { Log(entry.c_str()); }
// An entry's text from a printf format, cut at 5,000 bytes like every launcher entry.
std::string FormatLogText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The patcher's name for the same operation.
void Launcher_Log(const char* text);

// Tests only: makes the next entry behave like the first of a new run (it rotates).
void Log_StartNewRunForTesting();

// The entry line: "[%d:%02d:%02d %d-%02d-%02d] %s" from the local calendar fields and the text.
void FormatLogLine(char* line, size_t size, const struct tm& local, const char* text);
