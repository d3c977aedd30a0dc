// The planner's rules for each kind of name, and the view of the install folder they decide on.
#include "patcher/PlacementPlan.h"

#include <cerrno>
#include <map>
#include <unordered_map>

#include "downloader/FailCode.h"
#include "downloader/SafePath.h"
#include "log/Log.h"
#include "patcher/InstallWalk.h"
#include "patcher/UpdateFiles.h"

namespace qavra::updater {

std::string UndeletedWarning() {
    return FormatLogText("Patcher: WARNING #%d, failed to delete unneeded files!\n", static_cast<int>(DL_FAIL_NONE));
}

PlacementFailure::Site PlacementChange::SiteOfTarget() const {
    switch (serves) {
        case MANIFEST:
            return PlacementFailure::COPY_MANIFEST;
        case VERSION_FILE:
        case NAME_FILE:
            return PlacementFailure::COPY_VERSION_FILE;
        case OLD_MANIFEST:
            return PlacementFailure::DELETE_OLD_MANIFEST;
        default:
            return PlacementFailure::COPY_FILE;
    }
}

PlacementFailure FailureOf(const PlacementScope& scope, const PlacementChange& change, PlacementFailure::Site site,
                           int error) {
    const PlacementRequest& request = scope.request;
    std::string relative;  // the new file the change serves
    switch (change.serves) {
        case PlacementChange::GAME_FILE: {
            const PlacementRequest::File& file = request.files[change.file];
            auto failure = PlacementFailure::At(site, error, scope.StagedPath(file.relative),
                                                scope.Install().InstallPath(file.relative));
            failure.previousSession = file.fromPreviousSession;
            return failure;
        }
        case PlacementChange::MANIFEST:
            relative = request.serverManifest;
            break;
        case PlacementChange::VERSION_FILE:
            relative = request.serverVersionFile;
            break;
        case PlacementChange::NAME_FILE:
            return PlacementFailure::At(site, error, {}, scope.Install().InstallPath(change.relative));
        default:
            return PlacementFailure::At(site, error, {}, change.relative);
    }
    return PlacementFailure::At(site, error, scope.StagedPath(relative), scope.Install().InstallPath(relative));
}

struct PlacementPlanner::Seen {
    enum Kind { NONE, FILE, FOLDER, NEW_FOLDER, BELOW, UNKNOWN };
    Kind kind = NONE;
    bool planned = false;  // decided by a change of the plan, not by the disk
    Standing disk;         // what the disk holds, when not planned
    std::string sameAs;    // the disk's file is one moved aside from this name; it has other names too
};

// What stands in the install folder once the changes planned so far are made: what the plan
// decided, else what the walk finds on the disk.
struct PlacementPlanner::View {
    const PlacementScope& scope;
    InstallWalk walk;
    std::unordered_map<std::string, Seen::Kind> planned;  // by name key
    // What the plan moves aside, as the file system tells entries apart, with the name it goes
    // from: a name that the keys do not fold together (letter case beyond ASCII) may still be the
    // same entry.
    std::map<std::pair<dev_t, ino_t>, std::string> movedAside;

    explicit View(const PlacementScope& s) : scope(s), walk(s.Install(), s.files, true) {}

    Seen at(const std::string& relative) {
        if (auto it = planned.find(scope.Key(relative)); it != planned.end()) return {it->second, true, {}, {}};
        // Below what was moved aside, replaced by a file or made new, nothing stands any more.
        for (const auto& above : FoldersAbove(relative)) {
            if (planned.count(scope.Key(above))) return {Seen::NONE, true, {}, {}};
            const Standing folder = walk.At(above);
            if (folder.kind != Standing::FOLDER) break;
            if (movedAside.count({folder.device, folder.inode})) return {Seen::NONE, true, {}, {}};
        }
        Seen seen;
        seen.disk = walk.At(relative);
        switch (seen.disk.kind) {
            case Standing::NONE:
                seen.kind = Seen::NONE;
                break;
            case Standing::FILE:
                seen.kind = Seen::FILE;
                break;
            case Standing::FOLDER:
                seen.kind = Seen::FOLDER;
                break;
            case Standing::BELOW:
                seen.kind = Seen::BELOW;
                break;
            case Standing::UNKNOWN:
                seen.kind = Seen::UNKNOWN;
                break;
        }
        if (seen.kind == Seen::FILE || seen.kind == Seen::FOLDER) {
            if (auto it = movedAside.find({seen.disk.device, seen.disk.inode}); it != movedAside.end()) {
                // The one entry of that name: gone. One of several names: the change looks again.
                if (seen.disk.names <= 1) return {Seen::NONE, true, {}, {}};
                seen.sameAs = it->second;
            }
        }
        return seen;
    }
    void set(const std::string& relative, Seen::Kind kind) { planned[scope.Key(relative)] = kind; }
    void setAside(const std::string& relative, const Seen& was) {
        set(relative, Seen::NONE);
        if (!was.planned) movedAside.emplace(std::make_pair(was.disk.device, was.disk.inode), relative);
    }
};

namespace {

PlacementChange changeOf(PlacementChange::Kind kind, PlacementChange::Serves serves, const std::string& relative,
                         size_t file = 0, bool retried = false) {
    PlacementChange change;
    change.kind = kind;
    change.serves = serves;
    change.relative = relative;
    change.file = file;
    change.retried = retried;
    return change;
}

}  // namespace

PlacementPlanner::PlacementPlanner(const PlacementScope& scope) : scope_(scope) {
    for (const auto& path : scope_.request.dropped) droppedKeys_.insert(scope_.Key(path));
}

PlacementFailure PlacementPlanner::Plan(PlacementPlan& plan) {
    plan_ = &plan;
    View view(scope_);
    next_ = scope_.journal.FirstFreeNumber();
    const PlacementRequest& request = scope_.request;

    say("Patcher: Copying new and replacement files into place...\n");
    bool previousAnnounced = false;
    for (size_t i = 0; i < request.files.size(); ++i) {
        if (request.files[i].fromPreviousSession && !previousAnnounced) {
            say("Patcher: Copying new/replacement files downloaded from previous session into place...\n");
            previousAnnounced = true;
        }
        if (auto failure = gameFile(view, i); failure.Failed()) return failure;
    }
    // All of them go to the disk while the bookkeeping below waits out its pauses.
    if (!request.files.empty()) plan.steps.emplace_back(std::in_place_type<PlacementAllPlaced>);

    say("Patcher: Deleting unneeded files...\n");
    for (const auto& path : request.dropped) droppedFile(view, path);
    stop(PlacementStage::EXTRANEOUS_DELETED, {});

    // The bookkeeping files, in the order the launcher has always seen them replaced.
    if (auto failure = manifest(view); failure.Failed()) return failure;
    if (auto failure = versionFile(view); failure.Failed()) return failure;
    return nameFile(view);
}

PlacementFailure PlacementPlanner::gameFile(View& view, size_t index) {
    // A test may stop once it is in (PlacementStage::FILE_PLACED).
    return place(view, changeOf(PlacementChange::PLACE_COPY, PlacementChange::GAME_FILE,
                                scope_.request.files[index].relative, index));
}

void PlacementPlanner::droppedFile(View& view, const std::string& relative) {
    const Seen standing = view.at(relative);
    // Moved aside with a folder above it, or replaced by a new file of the same name (as the file
    // system tells names apart): gone.
    if (standing.planned) return;
    // Kept aside rather than deleted, so a later failure can put it back.
    if (standing.kind == Seen::FILE) {
        change(view, changeOf(PlacementChange::MOVE_ASIDE, PlacementChange::DROPPED_FILE, relative), standing);
        return;
    }
    // What a link above it leads to is not the release's.
    if (standing.kind == Seen::BELOW && standing.disk.link) belowLink(relative, standing.disk.above);
    say(UndeletedWarning());
}

PlacementFailure PlacementPlanner::manifest(View& view) {
    const PlacementRequest& request = scope_.request;
    say("Patcher: Deleting old local manifest file...\n");
    if (!request.localManifest.empty()) putAside(view, PlacementChange::OLD_MANIFEST, request.localManifest);
    say("Patcher: Copying new Manifest file into place (\"" + scope_.StagedPath(request.serverManifest) + "\"->\"" +
        scope_.Install().InstallPath(request.serverManifest) + "\")\n");
    if (auto failure = place(
            view, changeOf(PlacementChange::PLACE_COPY, PlacementChange::MANIFEST, request.serverManifest, 0, true));
        failure.Failed())
        return failure;
    stop(PlacementStage::MANIFEST_PLACED, request.serverManifest);
    return {};
}

PlacementFailure PlacementPlanner::versionFile(View& view) {
    const PlacementRequest& request = scope_.request;
    say("Patcher: Copying new Game Version file into place (\"" + scope_.StagedPath(request.serverVersionFile) +
        "\"->\"" + scope_.Install().InstallPath(request.serverVersionFile) + "\")\n");
    // The old version file under its old name: placement goes on even if it stays.
    if (!request.localVersionFile.empty() && request.localVersionFile != request.serverVersionFile)
        putAside(view, PlacementChange::OLD_VERSION_FILE, request.localVersionFile);
    // Under the same name, it goes aside too: replaced in place, it could not come back.
    return place(
        view, changeOf(PlacementChange::PLACE_COPY, PlacementChange::VERSION_FILE, request.serverVersionFile, 0, true));
}

PlacementFailure PlacementPlanner::nameFile(View& view) {
    PlacementChange name =
        changeOf(PlacementChange::PLACE_BYTES, PlacementChange::NAME_FILE, update_files::VERSION_FILE_NAME_FILE);
    name.bytes = scope_.request.serverVersionFile + '\0';
    return place(view, std::move(name));
}

PlacementFailure PlacementPlanner::place(View& view, PlacementChange served) {
    const std::string relative = served.relative;
    for (const auto& above : FoldersAbove(relative)) {
        const Seen standing = view.at(above);
        if (standing.kind == Seen::FOLDER || standing.kind == Seen::NEW_FOLDER) continue;
        if (standing.kind == Seen::FILE) {
            if (standing.planned || !droppedKeys_.count(scope_.Key(above)))
                return FailureOf(scope_, served, PlacementFailure::ENSURE_DESTINATION, 0);
            change(view, changeOf(PlacementChange::MOVE_ASIDE, served.serves, above, served.file), standing);
        } else if (standing.kind != Seen::NONE) {
            return FailureOf(scope_, served, PlacementFailure::ENSURE_DESTINATION, standing.disk.error);
        }
        change(view, changeOf(PlacementChange::MAKE_FOLDER, served.serves, above, served.file));
    }
    const Seen standing = view.at(relative);
    switch (standing.kind) {
        case Seen::NONE:
            break;
        case Seen::FILE:
            change(view, changeOf(PlacementChange::MOVE_ASIDE, served.serves, relative, served.file), standing);
            break;
        case Seen::FOLDER:
            if (!onlyDropped(view, relative)) return FailureOf(scope_, served, served.SiteOfTarget(), EISDIR);
            change(view, changeOf(PlacementChange::MOVE_ASIDE, served.serves, relative, served.file), standing);
            break;
        case Seen::UNKNOWN:
            return FailureOf(scope_, served, served.SiteOfTarget(), standing.disk.error);
        default:
            return FailureOf(scope_, served, served.SiteOfTarget(), EISDIR);
    }
    change(view, std::move(served));
    return {};
}

void PlacementPlanner::putAside(View& view, PlacementChange::Serves serves, const std::string& relative) {
    const Seen standing = view.at(relative);
    if (standing.planned) return;
    if (standing.kind == Seen::FILE) {
        change(view, changeOf(PlacementChange::MOVE_ASIDE, serves, relative, 0, true), standing);
    } else if (standing.kind == Seen::BELOW && standing.disk.link) {
        belowLink(relative, standing.disk.above);
    }
}

void PlacementPlanner::change(View& view, PlacementChange step) {
    change(view, std::move(step), Seen{});
}

void PlacementPlanner::change(View& view, PlacementChange step, const Seen& standing) {
    switch (step.kind) {
        case PlacementChange::MOVE_ASIDE:
            step.number = next_++;
            step.sameAs = standing.sameAs;
            plan_->records.push_back({JournalRecord::MOVED_ASIDE, step.number, step.relative});
            view.setAside(step.relative, standing);
            break;
        case PlacementChange::MAKE_FOLDER:
            plan_->records.push_back({JournalRecord::FOLDER_CREATED, 0, step.relative});
            view.set(step.relative, Seen::NEW_FOLDER);
            break;
        default:
            step.number = next_++;
            plan_->records.push_back({JournalRecord::CREATED, step.number, step.relative});
            view.set(step.relative, Seen::FILE);
            break;
    }
    plan_->steps.emplace_back(std::in_place_type<PlacementChange>, std::move(step));
}

void PlacementPlanner::say(std::string line) {
    plan_->steps.emplace_back(std::in_place_type<PlacementNote>, PlacementNote{std::move(line)});
}

void PlacementPlanner::stop(PlacementStage stage, std::string what) {
    plan_->steps.emplace_back(std::in_place_type<PlacementStop>, PlacementStop{stage, std::move(what)});
}

void PlacementPlanner::belowLink(const std::string& relative, const std::string& above) {
    say(LeftBelowLinkLine(scope_.Install(), relative, above));
}

bool PlacementPlanner::onlyDropped(View& view, const std::string& relative) {
    // A folder is the old release's when files of it are in there and nothing else is.
    std::vector<std::string> names;
    if (scope_.files.List(scope_.Install().InstallPath(relative), names) != 0) return false;
    bool ours = false;
    for (const auto& name : names) {
        const std::string inner = relative + "/" + name;
        const Standing standing = view.walk.At(inner);
        if (standing.kind == Standing::FOLDER) {
            if (onlyDropped(view, inner)) {
                // Its files may all be in there, a folder further down.
                ours = true;
            } else {
                // An empty folder of the old release's is its own too.
                std::vector<std::string> innerNames;
                if (scope_.files.List(scope_.Install().InstallPath(inner), innerNames) != 0 || !innerNames.empty())
                    return false;
            }
            continue;
        }
        if (standing.kind != Standing::FILE || !droppedKeys_.count(scope_.Key(inner))) return false;
        ours = true;
    }
    return ours;
}

}  // namespace qavra::updater
