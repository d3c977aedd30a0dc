#pragma once
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/InstallName.h"
#include "downloader/SafePath.h"

namespace qavra::updater {

// The update files: version files, manifests, the version-file-name file and the update marker.
// Plain functions over files; callable from any thread that owns the files it names.
namespace update_files {

inline constexpr const char* DEFAULT_GAME_VERSION_FILE = "QavraMac_ver_cur.xml";
inline constexpr const char* LAUNCHER_VERSION_FILE = LAUNCHER_VERSION_NAME.data();
inline constexpr const char* DEFAULT_MANIFEST = "QavraMac_0.0.0_manifest.xml";
inline constexpr const char* VERSION_FILE_NAME_FILE = INSTALL_NAME_FILE.data();
inline constexpr const char* UPDATE_MARKER_FILE = INSTALL_MARKER_FILE.data();
inline constexpr const char* UPDATE_MARKER_TEXT = "UPDATING QAVRA SOFTWARE";
// The launcher's first-start game version file and manifest (its resources hold the same bytes):
// an install of no known release, which the next update fills with every file of the server's.
inline constexpr const char* DEFAULT_GAME_VERSION_TEXT =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Qavra version=\"0.0.0\" manifest=\"QavraMac_0.0.0_manifest.xml\"/>\n";
inline constexpr const char* DEFAULT_MANIFEST_TEXT =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Manifest><Files></Files></Manifest>\n";
// The update root's path on the download server; the host is a setting.
inline constexpr const char* UPDATE_ROOT_PATH = "/gameassets/Qavra_Updates_Root/";
// The version-file-name file is never longer than this (name and its NUL).
inline constexpr size_t VERSION_FILE_NAME_LIMIT = 1024;

// A version is three integers; texts are never compared.
struct Version {
    int major = 0;
    int minor = 0;
    int patch = 0;
    auto operator<=>(const Version&) const = default;
};
// Nothing when a number does not fit 32 bits (the text is malformed).
std::optional<Version> ParseVersion(const std::string& text);
// -1, 0 or +1 as a sorts before, with or after b; nothing when either is malformed.
std::optional<int> CompareVersions(const std::string& a, const std::string& b);

// The path checks of outside input (SafePath.h, InstallName.h), under this namespace too.
using updater::JoinInside;
using updater::JoinInstall;
using updater::SafeInstallPath;
using updater::SafeRelativePath;

// Checksums are unsigned 32-bit; "-1" (all bits set) means none. Accepts the signed and the
// unsigned decimal form of the same value; anything else is refused.
inline constexpr uint32_t NO_CHECKSUM = 0xFFFFFFFFu;
std::optional<uint32_t> ParseChecksum(std::string_view text);
// Lengths are 64-bit, never negative.
std::optional<uint64_t> ParseLength(std::string_view text);
// "%d-%d-%d %d:%d:%d" placed unchanged into the broken-down time (no 1900 or 1 subtracted),
// converted as local time with the system's daylight-saving rule.
std::optional<int64_t> ParseModified(std::string_view text);

// The version-file-name file: the name and one NUL. Reading is size-checked and stops at the
// first NUL; a missing, unreadable or over-long file reads as nothing.
std::optional<std::string> ReadVersionFileName(const std::filesystem::path& file);
std::optional<std::string> ParseVersionFileName(std::string_view bytes);
bool WriteVersionFileName(const std::filesystem::path& file, const std::string& name);
// "UPDATING QAVRA SOFTWARE" and one NUL (24 bytes).
bool WriteUpdateMarker(const std::filesystem::path& file);

enum class ReadResult {
    OK,
    LOAD_FAILED,    // not XML at all: the caller treats it as empty texts
    MISSING_FIELD,  // a required element, attribute or text is missing (failure 110)
    UNSAFE_NAME,    // a name that would leave its folder or lead into the placement's own folder (also
                    // failure 110, never used on disk)
};

struct GameVersionFile {
    std::string version;
    std::string manifest;
    std::string manifestChecksum = "-1";
    std::string verCurChecksum = "-1";
    std::string mandatoryVersion;
    int xmlError = 0;
};
// The first element of the document, whatever its name.
ReadResult ReadGameVersionFile(const std::filesystem::path& file, GameVersionFile& out);
ReadResult ParseGameVersionFile(std::string_view bytes, GameVersionFile& out);

struct LauncherVersionFile {
    std::string version;
    std::string url;
    int xmlError = 0;
};
// The server copy needs URL; the installed copy only version.
ReadResult ReadLauncherVersionFile(const std::filesystem::path& file, bool needUrl, LauncherVersionFile& out);

struct ManifestEntry {
    explicit ManifestEntry(InstallName name) : path(std::move(name)) {}
    InstallName path;  // normalised, "/" separators
    uint64_t length = 0;
    int64_t modified = 0;
    uint32_t checksum = NO_CHECKSUM;
    std::string checksumText;  // as written, for the text comparison of installed and server entries
    bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
    std::string folder;  // server manifests only
    std::vector<ManifestEntry> entries;
    int xmlError = 0;
};
// The root's first child node is the list (a comment there is taken as an empty list). A server
// manifest needs a safe `folder` and every entry needs path, length, modified and checksum; an
// installed manifest needs only path (its checksum is read when present).
ReadResult ReadManifest(const std::filesystem::path& file, bool server, Manifest& out);
// The same, of bytes read already.
ReadResult ParseManifest(std::string_view bytes, bool server, Manifest& out);

}  // namespace update_files

}  // namespace qavra::updater
