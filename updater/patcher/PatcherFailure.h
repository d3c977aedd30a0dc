#pragma once
#include <cstddef>
#include <string>

#include "downloader/FailCode.h"

namespace qavra::updater {

// The patcher's failure state: the record plus the source site that set it. Written by the
// thread that runs the current patcher step; read by the launcher after that step returns.
struct PatcherFailure {
    bool failed = false;
    DL_FailCode failCode;
    int failLine = 0;
    std::string failFile;  // empty before the first initialisation

    // After every initialisation: a clean record and "?" as the file.
    void Init();
    void SetFail(int32_t code, int subcode);
    void SetFail(const DL_FailCode& record);
    // The system-error form: minus the current errno.
    void SetFailFromErrno();
    // The file-name part of the recording source file (after its last "/").
    void CopyFailedFilename(const char* sourcePath);
};

// Records the site; use right after one of the SetFail forms.
#define PATCHER_FAIL_SITE(state)              \
    do {                                      \
        (state).CopyFailedFilename(__FILE__); \
        (state).failLine = __LINE__;          \
    } while (0)

// The numbered error line: "Patcher: ERROR #H%d (subcode %d), FILE \"%s\", LINE %d: " then the
// site's text, whose final "%s" receives the code's hint (the caller passes it). Cut at size - 1.
int FormatPatcherError(char* buffer, size_t size, const PatcherFailure& state, const char* siteFormat, ...)
    __attribute__((format(printf, 4, 5)));

// Formats into the patcher's 5,000-byte line buffer and writes the entry to the launcher log.
void LogPatcherError(const PatcherFailure& state, const char* siteFormat, ...) __attribute__((format(printf, 2, 3)));

// The one line of its own form: a server manifest whose checksum does not match.
int FormatManifestChecksumError(char* buffer, size_t size, const char* manifestName, int line);

// The site texts of the numbered lines, each ending in the hint's "%s\n".
namespace patcher_errors {
inline constexpr const char* SERVER_VERSION_FILE = "Downloading server XML version file!%s\n";
inline constexpr const char* SERVER_MANIFEST_DOWNLOAD = "Downloading server manifest file!%s\n";
inline constexpr const char* SERVER_MANIFEST_LOAD = "Loading a successfully downloaded manifest XML file!%s\n";
inline constexpr const char* BOTH_MANIFESTS =
    "Loading local and server manifest XML file! (server manifest successfully downloaded). XML Error codes %d and "
    "%d.%s\n";
inline constexpr const char* LOCAL_MANIFEST =
    "Loading local manifest XML file! (server manifest successfully downloaded). XML Error code %d.%s\n";
inline constexpr const char* SERVER_MANIFEST =
    "Loading server manifest XML file! (server manifest successfully downloaded). XML Error code %d.%s\n";
inline constexpr const char* FILE_DOWNLOADS = "Failed to download needed server files for update! (Last: \"%s\")%s\n";
inline constexpr const char* DOWNLOAD_PATH = "Failed to properly determine local download path!%s\n";
inline constexpr const char* ENSURE_DESTINATION =
    "Failed to ensure the destination path for a newly downloaded file! (\"%s\"->\"%s\")%s\n";
inline constexpr const char* COPY_NEW_FILES =
    "Failed to copy new and replacement files into place! (\"%s\"->\"%s\")%s\n";
inline constexpr const char* COPY_PREVIOUS_SESSION_FILES =
    "Failed to Copy new/replacement files downloaded from previous session into place! (\"%s\"->\"%s\")%s\n";
inline constexpr const char* DELETE_OLD_MANIFEST = "Failed to delete old manifest \"%s\"!%s\n";
inline constexpr const char* COPY_MANIFEST = "Failed to copy new Manifest file into place!%s\n";
inline constexpr const char* COPY_VERSION_FILE = "Failed to copy new Game Version file into place!%s\n";
inline constexpr const char* INSTALL_MOVED =
    "The release installed in \"%s\" is not the one this update was compared with!%s\n";
inline constexpr const char* PLACEMENT_JOURNAL = "Found the journal of an interrupted placement in \"%s\"!%s\n";
inline constexpr const char* WRITE_PLACEMENT_JOURNAL = "Failed to write the placement journal in \"%s\"!%s\n";
inline constexpr const char* FLUSH_PLACED_FILES = "Failed to write the placed files to the disk in \"%s\"!%s\n";
}  // namespace patcher_errors

}  // namespace qavra::updater
