// Settling the journal an interrupted placement left.
#include "patcher/PlacementSettle.h"

#include <sys/stat.h>

#include <cerrno>

#include "patcher/PlacementFiles.h"
#include "patcher/PlacementLock.h"

namespace qavra::updater {

PlacementJournal::Settled SettleLeftover(const std::string& installRoot) {
    PlacementFiles& files = CurrentPlacementFiles();
    PlacementJournal journal(installRoot, files);
    struct stat st {};
    if (files.Status(journal.FolderPath(), st) == ENOENT) return PlacementJournal::Settled::NOTHING;
    PlacementLock lock;
    // A placement running now holds the lock; its journal is not a leftover.
    if (!lock.TryAcquire(installRoot)) return PlacementJournal::Settled::NOTHING;
    return journal.Settle();
}

PlacementFailure SettleBeforePlacing(PlacementJournal& journal, const PlacementRequest& request) {
    // Normally settled at start-up already; another process may have left one since, and then the
    // release this update was compared against is not the one that stands now: the next check
    // compares again.
    switch (journal.Settle()) {
        case PlacementJournal::Settled::PUT_BACK:
        case PlacementJournal::Settled::FINISHED:
        case PlacementJournal::Settled::REFUSED:
        case PlacementJournal::Settled::GAVE_UP:
            return PlacementFailure::At(PlacementFailure::JOURNAL, 0, {}, journal.FolderPath());
        case PlacementJournal::Settled::BLOCKED:
            return PlacementFailure::At(PlacementFailure::LOCKED_OUT, EEXIST, request.stagingRoot, request.installRoot);
        default:
            return {};
    }
}

}  // namespace qavra::updater
