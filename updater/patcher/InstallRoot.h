#pragma once
#include <string>
#include <string_view>

namespace qavra::updater {

// The install folder and the one join every path in it goes through: the placement, its journal,
// the walk and the way out of a placement that cannot be settled all make their paths here.
class InstallRoot {
public:
    // An empty root is the working folder.
    explicit InstallRoot(std::string root);

    // The path of a name in the install folder; empty when the name is not a safe placement path.
    std::string InstallPath(std::string_view relative) const;
    // The placement's own folder in it (see InstallName.h).
    std::string FolderPath() const;
    const std::string& Root() const { return root_; }

private:
    std::string root_;
};

}  // namespace qavra::updater
