// The room check: what the plan's changes need of their folders and of the free space.
#include "patcher/PlacementCheck.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <unordered_map>

#include "log/Log.h"

namespace qavra::updater {

namespace {

uint64_t roundedUp(uint64_t bytes, uint64_t block) {
    return block == 0 ? bytes : (bytes + block - 1) / block * block;
}

}  // namespace

PlacementFailure CheckRoom(const PlacementScope& scope, const std::vector<PlacementStep>& steps,
                           std::vector<uint64_t>& lengths) {
    const PlacementRequest& request = scope.request;
    PlacementFiles& files = scope.files;
    const InstallRoot& install = scope.Install();
    const std::string& root = install.Root();
    std::unordered_map<std::string, int> folderError;  // by key of the relative folder ("" the root): errno or 0
    auto changeable = [&](const std::string& folder) {
        auto known = folderError.find(scope.Key(folder));
        if (known != folderError.end()) return known->second;
        const int error = files.Changeable(folder.empty() ? root : install.InstallPath(folder));
        folderError.emplace(scope.Key(folder), error);
        return error;
    };
    for (const PlacementStep& planned : steps) {
        const auto* change = std::get_if<PlacementChange>(&planned);
        if (!change) continue;
        const PlacementChange& step = *change;
        // What the old release leaves behind when it cannot go does not stop the placement; the old
        // manifest's tries tell for themselves.
        if (step.serves == PlacementChange::DROPPED_FILE || step.serves == PlacementChange::OLD_VERSION_FILE ||
            step.serves == PlacementChange::OLD_MANIFEST)
            continue;
        const size_t slash = step.relative.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : step.relative.substr(0, slash);
        // A folder the plan makes is the placement's own: nothing to look at there.
        if (step.kind == PlacementChange::MAKE_FOLDER) folderError.emplace(scope.Key(step.relative), 0);
        if (int error = changeable(folder)) return FailureOf(scope, step, step.SiteOfTarget(), error);
        if (step.kind == PlacementChange::MOVE_ASIDE && files.Locked(install.InstallPath(step.relative)))
            return FailureOf(scope, step, step.SiteOfTarget(), EPERM);
    }

    uint64_t freeBytes = 0, block = 0;
    const bool spaceKnown = files.Space(root, freeBytes, block);
    // On the install folder's file system each download is placed itself, by a second name, which
    // takes no room; elsewhere it is copied. A second name refused after all is copied then, and a
    // copy that finds no room fails and puts the release back as any failed step does.
    struct stat installFolder {};
    struct stat stagingFolder {};
    const bool copied = files.Status(root, installFolder) != 0 ||
                        files.Status(request.stagingRoot, stagingFolder) != 0 ||
                        installFolder.st_dev != stagingFolder.st_dev;
    uint64_t needed = 0;
    lengths.clear();
    for (const auto& file : request.files) {
        uint64_t length = file.length;
        if (length == 0 || file.fromPreviousSession) {
            struct stat staged {};
            length =
                files.Status(scope.StagedPath(file.relative), staged) == 0 ? static_cast<uint64_t>(staged.st_size) : 0;
        }
        lengths.push_back(length);
        if (copied) needed += roundedUp(length, block);
    }
    for (const std::string* bookkeeping : {&request.serverManifest, &request.serverVersionFile}) {
        struct stat staged {};
        if (copied && files.Status(scope.StagedPath(*bookkeeping), staged) == 0)
            needed += roundedUp(static_cast<uint64_t>(staged.st_size), block);
    }
    // The journal, the name file and the folder that keeps the old files.
    needed += 4 * roundedUp(1, block) + request.files.size() * 64;
    if (spaceKnown && needed > freeBytes) {
        LogText(FormatLogText("Patcher: The new files need %llu bytes; %llu are free in \"%s\".\n",
                              static_cast<unsigned long long>(needed), static_cast<unsigned long long>(freeBytes),
                              root.c_str()));
        return PlacementFailure::At(PlacementFailure::COPY_FILE, ENOSPC, request.stagingRoot, request.installRoot);
    }
    return {};
}

}  // namespace qavra::updater
