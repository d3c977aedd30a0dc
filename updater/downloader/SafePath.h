#pragma once
// The checks a name from outside passes before it touches the disk or a request: relative paths
// that stay inside their folder, and address escaping. Names in the install folder: InstallName.h.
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

// A file name as it goes into a request address: each '/'-separated segment percent-encoded
// (every byte but letters, digits and "-._~"), the slashes between them kept. Backslashes are
// taken as separators first. Names of those characters alone come out unchanged.
std::string EscapeUrlPath(std::string_view path);

}  // namespace qavra::updater
