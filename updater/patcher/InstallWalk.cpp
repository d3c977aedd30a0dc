// The one look at a name of the install folder, never through a link, and its log line for a name below one.
#include "patcher/InstallWalk.h"

#include <cerrno>

namespace qavra::updater {

InstallWalk::InstallWalk(const InstallRoot& install, PlacementFiles& files, bool remember)
    : install_(install), files_(files), remember_(remember) {}

// Looks from the top down: for "a/b/c" first "a", then "a/b", and the whole name only when both
// are real folders, so no look passes through a link.
Standing InstallWalk::At(const std::string& relative) {
    for (size_t at = relative.find('/'); at != std::string::npos; at = relative.find('/', at + 1)) {
        const std::string above = relative.substr(0, at);
        Standing standing = entry(above);
        if (standing.kind == Standing::FOLDER) continue;
        // Missing or unknown: so is everything below it.
        if (standing.kind != Standing::FILE) return standing;
        // A link or a plain file stands where a folder is needed; link tells which, and above
        // names the topmost one.
        Standing below;
        below.kind = Standing::BELOW;
        below.link = standing.link;
        below.above = above;
        return below;
    }
    return entry(relative);
}

Standing InstallWalk::entry(const std::string& relative) {
    // A remembered answer is not looked up again, so it goes stale if the disk changes afterwards.
    if (remember_) {
        if (auto known = seen_.find(relative); known != seen_.end()) return known->second;
    }
    Standing standing;
    const std::string path = install_.InstallPath(relative);
    struct stat st {};
    // A refused name becomes EINVAL and so UNKNOWN, never NONE: it must not pass for a missing
    // file.
    const int e = path.empty() ? EINVAL : files_.Status(path, st);
    if (e == ENOENT) {
        standing.kind = Standing::NONE;
    } else if (e != 0) {
        standing.kind = Standing::UNKNOWN;
        standing.error = e;
    } else {
        // A link to a folder is no S_ISDIR here, so it counts as FILE with link set, which stops
        // the descent in At.
        standing.kind = S_ISDIR(st.st_mode) ? Standing::FOLDER : Standing::FILE;
        standing.link = S_ISLNK(st.st_mode);
        standing.device = st.st_dev;
        standing.inode = st.st_ino;
        standing.names = st.st_nlink;
    }
    if (remember_) seen_.emplace(relative, standing);
    return standing;
}

std::string LeftBelowLinkLine(const InstallRoot& install, const std::string& relative, const std::string& above) {
    return "Patcher: WARNING: leaving \"" + install.InstallPath(relative) +
           "\" alone: it lies below the symbolic link \"" + install.InstallPath(above) + "\".\n";
}

}  // namespace qavra::updater
