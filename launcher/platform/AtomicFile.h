#pragma once
#include <filesystem>
#include <string_view>

namespace qavra::launcher {

// Replaces the file at `path` with `content` so that a crash at any moment leaves either the
// old or the new file, never a cut one: temporary file in the same folder, fsync, rename,
// fsync of the folder. Returns false (and leaves the old file) on any failure.
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view content, unsigned mode = 0644);

}  // namespace qavra::launcher
