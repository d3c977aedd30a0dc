// Each planned step taken: the file operations of a change, its tries, and what its failure means.
#include "patcher/PlacementPerform.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "downloader/FileHelpers.h"
#include "log/Log.h"

namespace qavra::updater {

namespace {

constexpr int BOOKKEEPING_TRIES = 11;
constexpr int BOOKKEEPING_PAUSE_MS = 100;

}  // namespace

PlacementPerformer::PlacementPerformer(const PlacementScope& scope, EarlyWriteBack& earlyWriteBack)
    : scope_(scope), earlyWriteBack_(earlyWriteBack) {}

PlacementFailure PlacementPerformer::Perform(const PlacementStep& step) {
    if (const auto* change = std::get_if<PlacementChange>(&step)) return this->change(*change);
    if (const auto* note = std::get_if<PlacementNote>(&step)) {
        LogText(note->line);
    } else if (const auto* stop = std::get_if<PlacementStop>(&step)) {
        if (scope_.request.hook) scope_.request.hook(stop->stage, stop->what);
    } else {
        earlyWriteBack_.AllPlaced();
    }
    return {};
}

bool PlacementPerformer::sameEntry(const std::string& a, const std::string& b) {
    struct stat x {};
    struct stat y {};
    return scope_.files.Status(a, x) == 0 && scope_.files.Status(b, y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

int PlacementPerformer::once(const PlacementChange& step, const std::string& target, int attempt) {
    PlacementFiles& files = scope_.files;
    const PlacementJournal& journal = scope_.journal;
    switch (step.kind) {
        case PlacementChange::MOVE_ASIDE:
            // Never what this placement has put under the other name.
            if (!step.sameAs.empty() && sameEntry(target, scope_.Install().InstallPath(step.sameAs))) return EEXIST;
            return files.RenameNew(target, journal.KeptPath(step.number));
        case PlacementChange::MAKE_FOLDER:
            return files.MakeFolder(target);
        default: {
            // Every new file comes from the download folder under its own name. The download
            // itself is placed, by a second name, where both folders share a file system: nothing
            // is copied, and deleting the download folder frees nothing. It stands whole at once,
            // as a copy renamed into place does.
            if (step.kind == PlacementChange::PLACE_COPY && !linksRefused_) {
                const int e = files.LinkNew(scope_.StagedPath(step.relative), target);
                if (e == 0 || e == EEXIST) return e;
                // Anything else is for the copy to answer; a file system that takes no second name
                // from this folder takes none for the next file either.
                if (e == EXDEV || e == EPERM || e == ENOTSUP || e == ENOSYS) linksRefused_ = true;
            }
            const std::string temp = journal.TemporaryPath(step.number);
            if (attempt > 0) files.RemoveFile(temp);  // what an earlier try left
            int e = step.kind == PlacementChange::PLACE_COPY ? files.CopyNew(scope_.StagedPath(step.relative), temp)
                                                             : files.WriteNew(temp, step.bytes);
            return e != 0 ? e : files.RenameNew(temp, target);
        }
    }
}

PlacementFailure PlacementPerformer::change(const PlacementChange& step) {
    const std::string target = scope_.Install().InstallPath(step.relative);
    int e = 0;
    if (step.retried) {
        for (int i = 0; i < BOOKKEEPING_TRIES; ++i) {
            OS_Sleep(BOOKKEEPING_PAUSE_MS);
            if ((e = once(step, target, i)) == 0) break;
        }
    } else {
        e = once(step, target, 0);
    }
    if (e == 0) {
        if (step.serves == PlacementChange::GAME_FILE && step.kind == PlacementChange::PLACE_COPY) {
            if (step.writtenEarly) earlyWriteBack_.Placed();
            if (scope_.request.hook) scope_.request.hook(PlacementStage::FILE_PLACED, step.relative);
        }
        return {};
    }

    switch (step.serves) {
        case PlacementChange::DROPPED_FILE:
            LogText(UndeletedWarning());
            return {};
        case PlacementChange::OLD_VERSION_FILE:
            return {};
        default:
            if (step.kind == PlacementChange::MAKE_FOLDER) {
                LogText(
                    FormatLogText("Downloader::EnsurePath: Failed to create directory \"%s\". Error code: %d (%s). \n",
                                  target.c_str(), e, std::strerror(e)));
                return FailureOf(scope_, step, PlacementFailure::ENSURE_DESTINATION, e);
            }
            return FailureOf(scope_, step, step.SiteOfTarget(), e);
    }
}

}  // namespace qavra::updater
