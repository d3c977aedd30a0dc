#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Outside input naming a file below a base folder (a manifest path, the manifest's folder, a
// version file's manifest name, a version-file name from preferences or remote configuration).
// Backslashes become slashes; an absolute path, an empty, "." or ".." segment and a NUL are
// refused. Returns the normalised relative path, or nothing when refused.
std::optional<std::string> SafeRelativePath(std::string_view text);
// base / relative when the relative path is safe and the result stays inside base.
std::optional<std::filesystem::path> JoinInside(const std::filesystem::path& base, std::string_view relative);

// The install folder's own folder of the placement (its journal and what it keeps aside). No
// name from outside may lead into it, in any letter case: its entries are the updater's alone.
inline constexpr std::string_view PLACEMENT_FOLDER = "Qavra_placement_undo";
// SafeRelativePath, refused too when the first segment names the placement folder.
std::optional<std::string> SafeInstallPath(std::string_view text);
// base / relative for a name in the install folder: JoinInside over SafeInstallPath.
std::optional<std::filesystem::path> JoinInstall(const std::filesystem::path& base, std::string_view relative);

// A file name as it goes into a request address: each '/'-separated segment percent-encoded
// (every byte but letters, digits and "-._~"), the slashes between them kept. Backslashes are
// taken as separators first. Names of those characters alone come out unchanged.
std::string EscapeUrlPath(std::string_view path);
