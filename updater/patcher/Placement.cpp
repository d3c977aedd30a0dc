// One placement start to end: lock, settle, plan, check, journal, perform, flush and commit.
#include "patcher/Placement.h"

#include <cerrno>
#include <vector>

#include "patcher/EarlyWriteBack.h"
#include "patcher/PlacementCheck.h"
#include "patcher/PlacementLock.h"
#include "patcher/PlacementPerform.h"
#include "patcher/PlacementPlan.h"
#include "patcher/PlacementSettle.h"

namespace qavra::updater {

namespace {

// The new game files the early write-back writes as they are placed: the large ones.
std::vector<std::string> writtenEarly(PlacementPlan& plan, const std::vector<uint64_t>& lengths,
                                      const InstallRoot& install) {
    std::vector<std::string> paths;
    for (PlacementStep& step : plan.steps) {
        auto* change = std::get_if<PlacementChange>(&step);
        if (change && change->kind == PlacementChange::PLACE_COPY && change->serves == PlacementChange::GAME_FILE &&
            lengths[change->file] >= EarlyWriteBack::MIN_LENGTH) {
            change->writtenEarly = true;
            paths.push_back(install.InstallPath(change->relative));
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
    if (request_.stagingRoot.empty()) return PlacementFailure::At(PlacementFailure::DOWNLOAD_PATH, ENOENT);
    PlacementLock lock;
    errno = 0;
    if (!lock.Acquire(request_.installRoot)) {
        return PlacementFailure::At(PlacementFailure::LOCKED_OUT, errno ? errno : EIO, request_.stagingRoot,
                                    request_.installRoot);
    }
    PlacementFailure failure;
    if ((failure = SettleBeforePlacing(journal_, request_)).Failed()) return failure;
    // A launcher that waited to patch may have compared hours ago; another one placed since.
    if (request_.installedAsCompared && !request_.installedAsCompared())
        return PlacementFailure::At(PlacementFailure::INSTALL_MOVED, 0, {}, request_.installRoot);

    const PlacementScope scope{request_, files_, journal_};
    PlacementPlan plan;
    std::vector<uint64_t> lengths;
    if ((failure = PlacementPlanner(scope).Plan(plan)).Failed()) return failure;
    if ((failure = CheckRoom(scope, plan.steps, lengths)).Failed()) return failure;
    if (int e = journal_.Begin(plan.records); e != 0)
        return putBack(PlacementFailure::WRITE_JOURNAL, e, journal_.FolderPath());
    if (request_.hook) request_.hook(PlacementStage::PLACEMENT_CHECKED, {});
    // Last: ended before anything it may use.
    EarlyWriteBack earlyWriteBack;
    if (!request_.files.empty())
        earlyWriteBack.Start(files_, writtenEarly(plan, lengths, scope.Install()), scope.Install().Root());
    PlacementPerformer performer(scope, earlyWriteBack);
    for (const PlacementStep& step : plan.steps) {
        if ((failure = performer.Perform(step)).Failed()) {
            earlyWriteBack.Stop();
            journal_.Settle();
            return failure;
        }
    }
    // Everything placed is on the disk before the commit that announces it. A write that failed
    // ahead fails the placement here: the flush after it may not hear of it again.
    int e = earlyWriteBack.Wait();
    if (e == 0) e = files_.FlushAll(scope.Install().Root());
    if (e != 0) return putBack(PlacementFailure::FLUSH, e, scope.Install().Root());
    if ((e = journal_.Commit()) != 0) return putBack(PlacementFailure::WRITE_JOURNAL, e, journal_.FolderPath());
    if (request_.hook) {
        request_.hook(PlacementStage::VERSION_FILE_PLACED, request_.serverVersionFile);
        request_.hook(PlacementStage::NAME_FILE_WRITTEN, request_.serverVersionFile);
    }
    // Committed: settling now only clears away what was kept for the old release.
    journal_.Settle();
    return {};
}

PlacementFailure Placement::putBack(PlacementFailure::Site site, int error, std::string to) {
    auto failure = PlacementFailure::At(site, error, {}, std::move(to));
    journal_.Settle();
    return failure;
}

}  // namespace qavra::updater
