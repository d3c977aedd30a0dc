// What the patcher asks of one placement, and why a placement failed.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qavra::updater {

// Points of placement at which a test may stop the process to check that an interrupted
// update is completed by the next run.
enum class PlacementStage {
    PLACEMENT_CHECKED,    // the checks before placement passed and the journal is on the disk; nothing has moved yet
    FILE_PLACED,          // one new or changed file is in place (argument: its manifest path)
    EXTRANEOUS_DELETED,   // every file the new manifest no longer lists is gone
    MANIFEST_PLACED,      // the new manifest is in the install folder
    VERSION_FILE_PLACED,  // the new game version file is in the install folder, and committed
    NAME_FILE_WRITTEN,    // the version-file-name file names the new version file, and is committed
};
using PlacementHook = std::function<void(PlacementStage, const std::string&)>;

// What the patcher asks one placement to do. Every name is a safe install path (InstallName.h).
struct PlacementRequest {
    std::string installRoot;  // the install folder, as the launcher gives it
    std::string stagingRoot;  // the download folder, where every new file is
    struct File {
        std::string relative;
        bool fromPreviousSession = false;  // found in the download folder, not downloaded now
        uint64_t length = 0;               // as the manifest says; 0: measured from the staged copy
    };
    std::vector<File> files;           // in the order they are placed
    std::vector<std::string> dropped;  // the old release's files the new one does not list
    std::string serverManifest, localManifest;
    std::string serverVersionFile, localVersionFile;
    bool namesIgnoreCase = false;  // the install folder's file system ignores letter case
    // Whether the installed release is still the one the plan was made against; asked under the
    // lock, before anything moves. Unset: not asked.
    std::function<bool()> installedAsCompared;
    PlacementHook hook;
};

// The one answer of every step of a placement that can fail: NONE, or the site that failed with
// the system error of the failed step and the paths its report names. The patcher records it at
// its own site (every code the launcher sees stays the patcher's). Below it, the file operations
// answer the system's errno.
struct PlacementFailure {
    enum Site {
        NONE,
        DOWNLOAD_PATH,        // no download folder
        LOCKED_OUT,           // the install folder could not be locked, or its folder is in the way
        INSTALL_MOVED,        // another placement changed the installed release since the comparison (to: the folder)
        JOURNAL,              // an interrupted placement's journal could not be settled or trusted
        ENSURE_DESTINATION,   // a folder for a new file cannot be made (107)
        COPY_FILE,            // a new file cannot be put in place (from, to)
        COPY_MANIFEST,        // the new manifest cannot be put in place
        DELETE_OLD_MANIFEST,  // the old manifest cannot be put away (to: its name)
        COPY_VERSION_FILE,    // the new version file or the name file cannot be put in place
        WRITE_JOURNAL,        // the journal or its commit cannot be written to the disk (to: its folder)
        FLUSH,                // what was placed cannot be written to the disk before the commit (to: the folder)
    };
    Site site = NONE;
    int error = 0;  // the system error of the failed step
    bool previousSession = false;
    std::string from, to;

    bool Failed() const { return site != NONE; }
    static PlacementFailure At(Site site, int error, std::string from = {}, std::string to = {}) {
        return {site, error, false, std::move(from), std::move(to)};
    }
};

}  // namespace qavra::updater
