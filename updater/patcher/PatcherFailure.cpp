// The patcher's failure record and the numbered error lines the log shows for it.
#include "patcher/PatcherFailure.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "downloader/FileHelpers.h"
#include "log/Log.h"

namespace qavra::updater {

void PatcherFailure::Init() {
    failed = false;
    failCode = DL_FailCode::Cleared();
    failLine = 0;
    failFile.assign(1, '?');  // GCC 12 warns falsely on assigning the literal
}

// This replaces the whole record, so no detail of an earlier failure survives, but failLine and
// failFile keep their old values until PATCHER_FAIL_SITE runs.
void PatcherFailure::SetFail(int32_t code, int subcode) {
    failed = true;
    failCode = DL_FailCode{code, subcode, -1, 0, DL_OP_NONE};
}

void PatcherFailure::SetFail(const DL_FailCode& record) {
    failed = true;
    failCode = record;
}

void PatcherFailure::SetFailFromErrno() {
    // Call this before anything else that can change errno. On Linux a missing file (ENOENT, 2) is
    // stored as code -2 and printed as "#H-2".
    SetFail(-errno, 0);
}

void PatcherFailure::CopyFailedFilename(const char* sourcePath) {
    const char* slash = std::strrchr(sourcePath, '/');
    // "updater/patcher/Patcher.cpp" gives "Patcher.cpp", and a path without a slash is kept whole.
    std::string_view name = slash ? slash + 1 : sourcePath;
    failFile = std::string(name);
}

namespace {

int formatPrefixed(char* buffer, size_t size, const PatcherFailure& state, const char* siteFormat, va_list args) {
    int prefix =
        std::snprintf(buffer, size, "Patcher: ERROR #H%d (subcode %d), FILE \"%s\", LINE %d: ", state.failCode.code,
                      state.failCode.subcode, state.failFile.c_str(), state.failLine);
    if (prefix < 0) return prefix;
    // snprintf returns the length it wanted, not what it wrote, so the offset is clamped to the
    // terminator. With size 10 and a prefix of 60, used is 9 and vsnprintf gets one byte, enough
    // for the terminator only.
    size_t used = static_cast<size_t>(prefix) < size ? static_cast<size_t>(prefix) : (size ? size - 1 : 0);
    int rest = std::vsnprintf(buffer + used, size - used, siteFormat, args);
    // The sum is the uncut length, so a result of size or more tells the caller that the text was
    // truncated.
    return rest < 0 ? rest : prefix + rest;
}

}  // namespace

int FormatPatcherError(char* buffer, size_t size, const PatcherFailure& state, const char* siteFormat, ...) {
    va_list args;
    va_start(args, siteFormat);
    int result = formatPrefixed(buffer, size, state, siteFormat, args);
    va_end(args);
    return result;
}

void LogPatcherError(const PatcherFailure& state, const char* siteFormat, ...) {
    static constexpr size_t kLineBuffer = 5000;
    char line[kLineBuffer];
    va_list args;
    va_start(args, siteFormat);
    formatPrefixed(line, sizeof line, state, siteFormat, args);
    va_end(args);
    Log(line);
}

int FormatManifestChecksumError(char* buffer, size_t size, const char* manifestName, int line) {
    return H_sprintf(buffer, size,
                     "Patcher: ERROR #H%d, FILE \"%s\", LINE %d: Loading local or server manifest XML file! (server "
                     "manifest successfully downloaded)\n",
                     DL_FAIL_CRC, manifestName, line);
}

}  // namespace qavra::updater
