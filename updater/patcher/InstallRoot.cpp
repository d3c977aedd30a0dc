// The install folder's one join.
#include "patcher/InstallRoot.h"

#include <filesystem>

#include "downloader/InstallName.h"

namespace qavra::updater {

namespace fs = std::filesystem;

InstallRoot::InstallRoot(std::string root) : root_(root.empty() ? std::string(".") : std::move(root)) {}

// A name JoinPlacement refuses comes back as an empty string, not an error, so a caller tests for
// it before touching the disk, as InstallWalk::entry does.
std::string InstallRoot::InstallPath(std::string_view relative) const {
    auto path = JoinPlacement(root_, relative);
    return path ? path->string() : std::string();
}

std::string InstallRoot::FolderPath() const {
    // Normalising works on the text alone: with root "." the leading "./" drops out.
    return (fs::path(root_) / PLACEMENT_FOLDER).lexically_normal().string();
}

}  // namespace qavra::updater
