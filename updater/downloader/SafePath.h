#pragma once
// The checks a name from outside passes before it touches the disk or a request: relative paths
// that stay inside their folder, the updater's own names no release may take, and address escaping.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qavra::updater {

// Outside input naming a file below a base folder (a manifest path, the manifest's folder, a
// version file's manifest name, a version-file name from preferences or remote configuration).
// Backslashes become slashes; an absolute path, an empty, "." or ".." segment and a NUL are
// refused. Returns the normalised relative path, or nothing when refused.
std::optional<std::string> SafeRelativePath(std::string_view text);
// base / relative when the relative path is safe and the result stays inside base.
std::optional<std::filesystem::path> JoinInside(const std::filesystem::path& base, std::string_view relative);
// The same as text, for a base already in normal form (path::lexically_normal): a caller joining
// many names to one base normalises it once.
std::optional<std::string> JoinInsideText(const std::string& normalBase, std::string_view relative);

// The updater's own names at the top of the install folder. No name from outside (a manifest
// path, a manifest's or a version file's name) may take one, in any letter case: they are the
// updater's alone.
// The placement's folder: its journal and what it keeps aside.
inline constexpr std::string_view PLACEMENT_FOLDER = "Qavra_placement_undo";
// The lock that placements and recoveries take turns through: there while held, or after its
// holder was killed until the next start.
inline constexpr std::string_view PLACEMENT_LOCK_FILE = "Qavra_placement.lock";
// The version-file-name file, which every placement writes, and the update marker.
inline constexpr std::string_view INSTALL_NAME_FILE = "Qavra_ver_cur_filename.txt";
inline constexpr std::string_view INSTALL_MARKER_FILE = "UPDATING.txt";
// Those two are saved through a temporary of their name, this and six letters after it.
inline constexpr std::string_view SAVED_TEMPORARY_INFIX = ".tmp-";
// The probe of the install folder's letter case: this and six letters.
inline constexpr std::string_view CASE_PROBE_PREFIX = "Qavra_Case_Probe_";

// A name from outside in the install folder: SafeRelativePath, refused too when the first segment
// is one of the updater's own names, or the path is or lies below the certificate bundle the
// downloads are verified against (CERT_BUNDLE_NAME), or folds into one of those as a file system
// that ignores letter case may fold it.
std::optional<std::string> SafeInstallPath(std::string_view text);
// Two names from outside in the install folder take one entry, or one lies below the other, as a
// file system that ignores letter case may fold them.
bool InstallNamesCollide(std::string_view a, std::string_view b);
// The same in two steps, for a caller comparing many names with a few: a name folded as
// InstallNamesCollide compares it (nothing when it is not a safe relative path), and whether two
// names so folded collide.
std::optional<std::string> FoldedInstallName(std::string_view text);
bool FoldedInstallNamesCollide(std::string_view a, std::string_view b);
// base / relative for a name from outside in the install folder: JoinInside over SafeInstallPath.
std::optional<std::filesystem::path> JoinInstall(const std::filesystem::path& base, std::string_view relative);
// What a placement changes in the install folder: a name from outside, or the version-file-name
// file (exactly so written). Never anything in the placement's folder.
std::optional<std::string> SafePlacementPath(std::string_view text);
std::optional<std::filesystem::path> JoinPlacement(const std::filesystem::path& base, std::string_view relative);

// A file name as it goes into a request address: each '/'-separated segment percent-encoded
// (every byte but letters, digits and "-._~"), the slashes between them kept. Backslashes are
// taken as separators first. Names of those characters alone come out unchanged.
std::string EscapeUrlPath(std::string_view path);

}  // namespace qavra::updater
