// The one look at a name of the install folder: what stands there, seen without following a link.
#pragma once
#include <sys/stat.h>

#include <string>
#include <unordered_map>

#include "patcher/InstallRoot.h"
#include "patcher/PlacementFiles.h"

namespace qavra::updater {

// What stands at a name of the install folder, as the disk answers when every folder above the
// name is looked at first, outermost first, and no link is followed anywhere.
struct Standing {
    enum Kind {
        NONE,  // nothing there (a folder above may be missing too)
        FILE,  // a file, a link or anything else that is not a folder
        FOLDER,
        BELOW,    // an entry above is not a folder (a file or a link): `above` names it
        UNKNOWN,  // the disk did not say: `error`
    };
    Kind kind = NONE;
    bool link = false;  // FILE: the name is a symbolic link; BELOW: the entry above is one
    std::string above;  // BELOW: the relative name of the entry above that is not a folder
    int error = 0;      // UNKNOWN
    dev_t device = 0;   // FILE, FOLDER: which entry of the file system it is
    ino_t inode = 0;
    nlink_t names = 0;  // FILE, FOLDER: how many names it has
};

// The one look of every name a placement or its recovery changes. So nothing is ever reached
// through a link: a name below one is seen as such, and a link that stands at the name is what is
// there (replaced or removed itself, never what it names). Owned by the thread that places or
// recovers.
class InstallWalk {
public:
    // Paths are made by the install folder's join. `remember`: each entry is looked at once, for a
    // walk while nothing changes (a placement's plan); otherwise every look goes to the disk.
    InstallWalk(const InstallRoot& install, PlacementFiles& files, bool remember);
    Standing At(const std::string& relative);

private:
    Standing entry(const std::string& relative);

    const InstallRoot& install_;
    PlacementFiles& files_;
    bool remember_;
    std::unordered_map<std::string, Standing> seen_;
};

// The log line of a name left alone because `above`, an entry above it, is a link.
std::string LeftBelowLinkLine(const InstallRoot& install, const std::string& relative, const std::string& above);

}  // namespace qavra::updater
