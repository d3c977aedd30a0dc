// The way out of a placement that cannot be settled: the install folder marked as holding no known release.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "patcher/InstallRoot.h"
#include "patcher/PlacementFiles.h"

namespace qavra::updater {

// Its new files wait in the journal's folder under this prefix until they replace what stands.
inline constexpr std::string_view UNKNOWN_RELEASE_PREFIX = "unknown-";

// The way out of a placement that cannot be settled: the install folder is marked as holding no
// known release (version 0.0.0) with a manifest that lists what really stands there, by content
// (length and CRC-32), so the next update fetches and places exactly what differs from the
// server's release and drops the rest. Everything is read and written through the placement's
// file operations and paths, never through a link. Used by the thread that settles the journal,
// under its lock.
class UnknownRelease {
public:
    UnknownRelease(const InstallRoot& install, PlacementFiles& files);

    // `paths`: what a journal that can be trusted names, besides what the installed manifest
    // lists (none when it cannot be trusted). True when the version file, the manifest and the
    // name file were all replaced.
    bool Mark(std::set<std::string> paths);

private:
    // The bytes of a file of the install folder, not through a link.
    std::optional<std::string> read(const std::string& relative, uint64_t limit);
    // Every folder above the path is a folder, not a link; a path below a link is logged as left alone.
    bool reachable(const std::string& relative);

    const InstallRoot& install_;
    PlacementFiles& files_;
};

}  // namespace qavra::updater
