#include "Placement.h"

#include <cerrno>
#include <vector>

#include "EarlyWriteBack.h"
#include "PlacementCheck.h"
#include "PlacementLock.h"
#include "PlacementPerform.h"
#include "PlacementPlan.h"
#include "PlacementSettle.h"

namespace {

// The new game files the early write-back writes as they are placed: the large ones.
std::vector<std::string> writtenEarly(PlacementPlan& plan, const std::vector<uint64_t>& lengths,
                                      const PlacementJournal& journal) {
    std::vector<std::string> paths;
    for (PlacementStep& step : plan.steps) {
        auto* change = std::get_if<PlacementChange>(&step);
        if (change && change->kind == PlacementChange::PLACE_COPY && change->serves == PlacementChange::GAME_FILE &&
            lengths[change->file] >= EarlyWriteBack::MIN_LENGTH) {
            change->writtenEarly = true;
            paths.push_back(journal.InstallPath(change->relative));
        }
    }
    return paths;
}

}  // namespace

Placement::Placement(PlacementRequest request)
    : request_(std::move(request)), files_(CurrentPlacementFiles()), journal_(request_.installRoot, files_) {}

PlacementJournal::Settled Placement::RecoverInterrupted(const std::string& installRoot) {
    return SettleLeftover(installRoot);
}

PlacementFailure Placement::Run() {
    PlacementFailure failure;
    if (request_.stagingRoot.empty()) {
        failure.site = PlacementFailure::DOWNLOAD_PATH;
        failure.error = ENOENT;
        return failure;
    }
    PlacementLock lock;
    errno = 0;
    if (!lock.Acquire(request_.installRoot)) {
        failure.site = PlacementFailure::LOCKED_OUT;
        failure.error = errno ? errno : EIO;
        failure.from = request_.stagingRoot;
        failure.to = request_.installRoot;
        return failure;
    }
    if ((failure = SettleBeforePlacing(journal_, request_)).site != PlacementFailure::NONE) return failure;
    // A launcher that waited to patch may have compared hours ago; another one placed since.
    if (request_.installedAsCompared && !request_.installedAsCompared()) {
        failure.site = PlacementFailure::INSTALL_MOVED;
        failure.to = request_.installRoot;
        return failure;
    }

    const PlacementScope scope{request_, files_, journal_};
    PlacementPlan plan;
    std::vector<uint64_t> lengths;
    if ((failure = PlacementPlanner(scope).Plan(plan)).site != PlacementFailure::NONE) return failure;
    if ((failure = CheckRoom(scope, plan.steps, lengths)).site != PlacementFailure::NONE) return failure;
    if (int e = journal_.Begin(plan.records); e != 0) {
        failure.site = PlacementFailure::WRITE_JOURNAL;
        failure.error = e;
        failure.to = journal_.FolderPath();
        journal_.Settle();
        return failure;
    }
    if (request_.hook) request_.hook(PlacementStage::PLACEMENT_CHECKED, {});
    // Last: ended before anything it may use.
    EarlyWriteBack earlyWriteBack;
    if (!request_.files.empty()) earlyWriteBack.Start(files_, writtenEarly(plan, lengths, journal_), scope.FlushRoot());
    PlacementPerformer performer(scope, earlyWriteBack);
    for (const PlacementStep& step : plan.steps) {
        if ((failure = performer.Perform(step)).site != PlacementFailure::NONE) {
            earlyWriteBack.Stop();
            journal_.Settle();
            return failure;
        }
    }
    // Everything placed is on the disk before the commit that announces it. A write that failed
    // ahead fails the placement here: the flush after it may not hear of it again.
    int e = earlyWriteBack.Wait();
    if (e == 0) e = files_.FlushAll(scope.FlushRoot());
    if (e != 0) {
        failure.site = PlacementFailure::FLUSH;
        failure.error = e;
        failure.to = scope.FlushRoot();
        journal_.Settle();
        return failure;
    }
    if ((e = journal_.Commit()) != 0) {
        failure.site = PlacementFailure::WRITE_JOURNAL;
        failure.error = e;
        failure.to = journal_.FolderPath();
        journal_.Settle();
        return failure;
    }
    if (request_.hook) {
        request_.hook(PlacementStage::VERSION_FILE_PLACED, request_.serverVersionFile);
        request_.hook(PlacementStage::NAME_FILE_WRITTEN, request_.serverVersionFile);
    }
    // Committed: settling now only clears away what was kept for the old release.
    journal_.Settle();
    return failure;
}
