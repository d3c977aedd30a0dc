#pragma once
// The updater's small file and text helpers, which the downloader and the patcher call instead of the
// system: bounded formatting, copies, removals, renames, folder making and path texts.
#include <cstdint>
#include <string>
#include <string_view>

namespace qavra::updater {

// Small stateless file and text helpers of the updater; callable from any thread.
//
// How a step below the failure record (FailCode.h) fails: it returns false and leaves the system's
// reason in errno, as the calls it wraps do. The step that gives up turns that into the record.

// vsnprintf into a bounded buffer: always terminated, cut at size - 1 characters; returns
// the length the full text would have needed.
int H_sprintf(char* buffer, unsigned long size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// A file descriptor closed on every way out, without disturbing the errno being reported.
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
};

// Writes all of bytes, going on after an interruption. False with errno set on failure.
bool WriteAll(int fd, std::string_view bytes);

// The calling thread's last system error number.
uint32_t OS_GetLastError();

// Copies data, mode and times into a temporary file beside the target, syncs it (unless flush
// is false: the caller then flushes many copies at once with FlushFileSystemOf) and renames it
// over the target, so a failed copy leaves the old target whole.
bool copy_file_mac(const char* from, const char* to, bool flush = true);

// A new file at `to` (refused when anything stands there, a link included) with the data, mode
// and times of the regular file `from`; not flushed. 0 on success, -1 with errno set on failure,
// when nothing is left at `to`.
int CopyToNewFile(const char* from, const char* to);

// copy_file_mac; a bare target name is taken relative to the working folder.
bool Copy_File(const char* from, const char* to, bool flush = true);

// Writes every changed file and folder of the file system that holds path (a folder) to the
// disk. False with errno set when that fails or the folder cannot be opened.
bool FlushFileSystemOf(const char* path);

bool Delete_File(const char* path);

// Rename semantics: an existing target is replaced.
bool Rename_File(const char* from, const char* to);

// The path with every backslash made a slash: update files may write either.
std::string ForwardSlashes(std::string path);

namespace HStringUtil {
// Splits at the last slash or backslash: the folder before it ("" when there is none) and the file after it.
void SplitFilename(const std::string& path, std::string& folder, std::string& file);
}  // namespace HStringUtil

int CompareStrings_CaseInsensitive(const char* a, const char* b);

int OS_Sleep(int milliseconds);

// Creates every folder of the path (mode 0700); errors such as existing folders are ignored. A
// path longer than 255 characters is refused with a log line: no folder is made.
void Updater_MakeDirectoryPath(const char* path);

}  // namespace qavra::updater
