// The update check and the three update phases: prepare, download, patch; retries, the failure
// dialogs by code, the free-space check and the play-now button.
#include <sys/statvfs.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/AppDelegate.h"
#include "app/LauncherCrashReporting.h"
#include "app/LauncherSpawn.h"
#include "app/Prefs.h"
#include "app/ProcessScan.h"
#include "app/UpdatePatcher.h"
#include "log/Log.h"
#include "patcher/UpdateFiles.h"
#include "platform/Folders.h"

namespace update_files = qavra::updater::update_files;

namespace qavra::launcher {

namespace {

// Appears only in the log text of DoErrorMessage. The limit itself is the literal 2 tested there
// and in ProcessUpdateFailure, so a change here has to go with both of those.
constexpr int kMaxRetries = 3;

std::optional<FileSystemSpace> statvfsSpace(const std::string& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    FileSystemSpace space;
    // f_bavail counts the blocks an ordinary user may take, leaving out those reserved for root,
    // and f_frsize is the unit it is counted in. Multiplying as doubles keeps large volumes clear
    // of integer overflow.
    space.freeBytes = static_cast<double>(info.f_bavail) * static_cast<double>(info.f_frsize);
    space.totalBytes = static_cast<double>(info.f_blocks) * static_cast<double>(info.f_frsize);
    return space;
}

}  // namespace

// Wires each seam to the real system. The update flow and the game start reach the patcher, clock,
// process list and disk through these members, so replacing one redirects the flow without
// touching its code.
UpdateFlowSeams::UpdateFlowSeams()
    : patcher(&FlatUpdatePatcher()),
      fileSystemSpace(statvfsSpace),
      clockMs([] { return AppDelegate::timeGetTime(); }),
      processRunning([](const std::vector<std::string>& names) { return !FindUserProcessesByName(names).empty(); }),
      killProcesses([](const std::vector<std::string>& names) { KillUserProcessesByName(names); }),
      cpuArch([] { return LauncherDetectCpuArchName(); }),
      pollPause([] { std::this_thread::sleep_for(std::chrono::microseconds(100)); }) {}

// An empty result means no warning is due and lets DoHardDriveSpaceCheck go on to the download;
// otherwise the value is the figure for the warning text.
std::optional<long long> LowSpaceMegabytes(std::uint64_t bytesRemaining, double freeBytes) {
    const double remaining = static_cast<double>(bytesRemaining);
    if (!(remaining > 2.0 * freeBytes)) return std::nullopt;
    // Whole hundreds of decimal megabytes, rounded down but never below one: 1,250,000,000 bytes
    // gives 12 and so 1200, while 30,000,000 bytes gives 0, is raised to 1 and shows 100.
    long long hundreds = static_cast<long long>(bytesRemaining / 100000000ULL);
    if (hundreds < 1) hundreds = 1;
    return hundreds * 100;
}

// ---------------------------------------------------------------------------------------------
// Update check

void AppDelegate::setUpdateTimer(std::chrono::milliseconds interval, bool repeating, std::function<void()> fn) {
    // The hourly check and the one-second retry share this one handle, so whichever is set last
    // replaces the other and two checks are never queued through it.
    if (updateTimer) platform_.mainThread.cancelTimer(updateTimer);
    updateTimer = platform_.mainThread.startTimer(interval, repeating, std::move(fn));
}

// Decides on the calling thread whether an update exists: connectivity, version override, the
// patcher's own check, then a newer launcher. A found update goes on in
// StartBackgroundThread_PreUpdate; without one the game is started or the hourly timer set. A
// failed connectivity or process check shows a dialog and shuts down, with no retry.
void AppDelegate::DoUpdateCheck() {
    // Whatever this check ends in (nothing to do, an update, a failure), the first check has
    // decided once it returns.
    struct FirstCheckDecided {
        bool& pending;
        // Runs on every return path, but only at scope exit, so the flag still reads true for
        // whatever this check calls, LaunchQavra included.
        ~FirstCheckDecided() { pending = false; }
    } decided{bFirstUpdateCheckPending};
    Log("Launcher: Starting Update Check\n");
    // A check during an update would initialise the patcher under a running worker. The retry
    // paths therefore clear bIsCurrentlyUpdating before they call this method.
    if (IsQavraAppRunning() || bIsCurrentlyUpdating) return;
    UpdatePatcher& patcher = *updateSeams.patcher;

    SetLaunchLabelText("status.checking");
    Log("Launcher: Resetting Patcher\n");
    // Retries pass through here again, so the patcher is initialised with both folders before this
    // check asks it anything.
    patcher.Init(downloadFolder_, installFolder_);

    if (!patcher.InternetConnected()) {
        SentryMessage("ErrorLog: HLM01 Download", std::string("ErrorLog: HLM01 Download"));
        ShowMessageBoxSupportArticle(text("errormac.download"), platform_.settings.connectivityArticleUrl);
        CleanShutdown();
        return;
    }

    // Must come before the process check, so that the override name is in place when polling
    // starts.
    SetVerCurOverride();
    Log("Launcher: Calling Update Process Check\n");
    if (!DoPatcherUpdateProcessCheck()) {
        SentryMessage("ErrorLog: HLM01 Update", std::string("ErrorLog: HLM01 Update"));
        ShowMessageBoxSupportArticle(text("errormac.update"), platform_.settings.connectivityArticleUrl);
        CleanShutdown();
        return;
    }

    Log("Launcher: Calling Update Launcher Check\n");
    // The return value is dropped on purpose of control flow: the terminated() test below stops
    // the check once a launcher update has led to CleanShutdown.
    DoLauncherUpdateCheck();
    if (terminated()) return;

    Log("Launcher: Calling Update Process Available\n");
    if (patcher.ProcessAvail()) {
        Log("Launcher: Update Found\n");
        bIsCurrentlyUpdating = true;
        IncreaseWindowSize();
        bIsMandatoryUpdate = patcher.IsMandatoryUpdate();
        bAllowDeferredUpdate = !bIsMandatoryUpdate;
        // The button rule reads bIsCurrentlyUpdating, bIsMandatoryUpdate and bAllowDeferredUpdate,
        // so all three are set before this call. A mandatory update leaves the button hidden.
        TryDisplayingDeferUpdateButton();
        Log("Launcher: Starting Pre Update\n");
        StartBackgroundThread_PreUpdate();
        return;
    }

    Log("Launcher: Update Not Found.\n");
    if (bLaunchAfterUpdate) {
        // Cleared before the launch, so the request is used up once and a later check doesn't
        // start the game again by itself.
        bLaunchAfterUpdate = false;
        SetLaunchLabelText("status.uptodate");
        LaunchQavra();
    } else {
        // The timer repeats each hour whatever bAutoUpdate says; ShouldAutoUpdate reads that flag
        // at each firing, so switching it takes effect without a new timer.
        setUpdateTimer(std::chrono::seconds(3600), true, [this] { ShouldAutoUpdate(); });
        SetLaunchLabelText("");
    }
}

// Picks the version name for the patcher. The preference wins, and the experiment is consulted
// only when no preference is set; with neither, the patcher is left as it is.
void AppDelegate::SetVerCurOverride() {
    std::string name;
    if (dlVerCurOverride) {
        name = *dlVerCurOverride;
        LogText(FormatLogText("Launcher: Using Pref VerCur %s\n", name.c_str()));
    } else {
        CheckExperimentation();
        if (!dlVerCurExperimentation) {
            Log("Launcher: No VerCur Override Found.\n");
            return;
        }
        name = *dlVerCurExperimentation;
        LogText(FormatLogText("Launcher: Using Exp VerCur %s\n", name.c_str()));
    }
    // The patcher refuses a name that would leave the update root.
    updateSeams.patcher->SetServerDownloadVerCur(name);
}

// Despite its name this asks nothing of the caller: it runs the check itself when bAutoUpdate is
// set.
void AppDelegate::ShouldAutoUpdate() {
    if (bAutoUpdate) DoUpdateCheck();
}

// Polls ProcessCheck until it is done or the patcher has failed, blocking the calling thread
// meanwhile. False means failure; an availability check that already ran gives true without
// another poll.
bool AppDelegate::DoPatcherUpdateProcessCheck() {
    UpdatePatcher& patcher = *updateSeams.patcher;
    while (!patcher.AvailabilityWasChecked()) {
        const bool done = patcher.ProcessCheck();
        if (done || patcher.Failed()) return !patcher.Failed();
        updateSeams.pollPause();
    }
    return true;
}

// True only when a launcher update address was opened in the browser and shutdown was begun. An
// available update with an empty address counts as none, and the normal check goes on.
bool AppDelegate::DoLauncherUpdateCheck() {
    UpdatePatcher& patcher = *updateSeams.patcher;
    if (!patcher.IsLauncherUpdateAvailable()) return false;
    const std::string url = patcher.LauncherUpdateURL();
    if (url.empty()) return false;
    platform_.browser.openUrl(url);
    platform_.sleep(std::chrono::seconds(1));
    CleanShutdown();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Prepare phase

void AppDelegate::StartBackgroundThread_PreUpdate() {
    // Sleep is allowed again in BackgroundAlert_PostUpdate and in the branch of DoErrorMessage for
    // a running game. A new way of ending an update while the launcher stays open needs the same
    // call.
    PreventMacFromSleeping();
    SetLaunchLabelText("status.preparing");
    // Raised before the thread exists, so a shutdown that looks at the count sees the worker even
    // if it has not been scheduled yet.
    bBackgroundThreadActive.fetch_add(1);
    Log("Launcher: PreUpdate Create\n");
    UpdatePatcher* patcher = updateSeams.patcher;
    const std::string marker = installFolder_ + update_files::UPDATE_MARKER_FILE;
    std::thread([this, patcher, marker] {
        Log("Launcher: PreUpdate Start\n");
        // Written before any preparation and deleted only in BackgroundAlert_PostUpdate, so the
        // marker stays in the install folder while an update is unfinished, also after a failure
        // or a quit.
        patcher->SaveFile(marker, update_files::UPDATE_MARKER_TEXT);
        // Ends on completion, failure or a shutdown request. The same result is posted in all
        // three cases, and the handler tells them apart with terminated() and Failed().
        while (!bBackgroundTerminate.load()) {
            if (patcher->ProcessPrep() || patcher->Failed()) break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        Log("Launcher: PreUpdate End\n");
        // Posted before the count drops, so shutdown never outlives a pending result.
        platform_.mainThread.post([this] { BackgroundAlert_PreUpdate(); });
        bBackgroundThreadActive.fetch_sub(1);
    }).detach();
}

// Runs on the main thread once the worker has left its loop, so the patcher is idle when its
// result is read and the next phase can take it over.
void AppDelegate::BackgroundAlert_PreUpdate() {
    if (terminated()) return;
    if (updateSeams.patcher->Failed())
        DoErrorMessage();
    else
        DoHardDriveSpaceCheck();
}

// ---------------------------------------------------------------------------------------------
// Free-space check

void AppDelegate::DoHardDriveSpaceCheck() {
    const auto space = updateSeams.fileSystemSpace(installFolder_);
    if (!space) return;
    const std::uint64_t remaining = updateSeams.patcher->BytesRemaining();
    // Sent before the comparison, so later crash reports carry the disk figures whether or not a
    // warning follows.
    SetSentryDeviceStorage(space->totalBytes, space->freeBytes);
    if (const auto megabytes = LowSpaceMegabytes(remaining, space->freeBytes)) {
        // The player sees the figure rounded to hundreds of megabytes, while the log line and the
        // breadcrumb below carry exact byte counts.
        const std::string shown = FormatLocalizedText(text("warnmac.drivespace"), {*megabytes});
        const std::string line = FormatLogText("Launcher: ErrorLog: Drive Space %lld needed %lld free",
                                            static_cast<long long>(remaining), static_cast<long long>(space->freeBytes));
        AddSentryBreadCrumb(line);
        Log((line + "\n").c_str());
        ShowLowMemoryMessageBox(shown);
        return;
    }
    StartBackgroundThread_DownloadUpdate();
}

// ---------------------------------------------------------------------------------------------
// Download phase

void AppDelegate::StartBackgroundThread_DownloadUpdate() {
    SetLaunchLabelText("status.downloading");
    platform_.view.setProgress(0.0);
    // While this pair reads downloading and not patching, qavraDidTerminate neither starts the
    // patch nor shuts the launcher down when the game exits.
    bStillDownloading = true;
    bApplyingPatch = false;
    // The timing is reset here rather than on the worker: the main thread reads it, and this is
    // before the worker's first post all the same.
    bitrateSnapshots.clear();
    // Starting from zero makes UpdateDownloadTimeEstimate skip its work until the first bytes have
    // arrived.
    nLastBytesCompleted = 0;
    downloadTimeElapsed = 0;
    downloadTimeStart = updateSeams.clockMs();
    bBackgroundThreadActive.fetch_add(1);
    Log("Launcher: DownloadUpdate Create\n");
    UpdatePatcher* patcher = updateSeams.patcher;
    std::thread([this, patcher] {
        Log("Launcher: DownloadUpdate Start\n");
        while (!bBackgroundTerminate.load()) {
            if (patcher->ProcessDownload() || patcher->Failed()) break;
            patcher->DownloadPause();
            // View calls belong to the main thread, so the worker only posts them. A posted task
            // can run after shutdown has begun, hence the terminated() test inside each one.
            platform_.mainThread.post([this] {
                if (terminated()) return;
                UpdateProgressBar();
            });
            platform_.mainThread.post([this] {
                if (terminated()) return;
                UpdateDownloadTimeEstimate();
            });
        }
        Log("Launcher: DownloadUpdate End\n");
        platform_.mainThread.post([this] { BackgroundAlert_DownloadUpdate(); });
        bBackgroundThreadActive.fetch_sub(1);
    }).detach();
}

void AppDelegate::BackgroundAlert_DownloadUpdate() {
    if (terminated()) return;
    SetTimeEstimateLabel("");
    platform_.view.setBitrateText("");
    // Hidden directly and not through the button rule: bApplyingPatch is still false here, so the
    // rule could yet allow the button just before patching.
    DisplayDeferUpdateButton(false);
    if (updateSeams.patcher->Failed()) {
        // The download is over either way; a game exit must not wait for it.
        bStillDownloading = false;
        DoErrorMessage();
    } else {
        StartBackgroundThread_PostUpdate();
    }
}

// ---------------------------------------------------------------------------------------------
// Patch phase

void AppDelegate::StartBackgroundThread_PostUpdate() {
    // Both flags are set before the test for a running game. If the game runs, this state is what
    // qavraDidTerminate recognises as a waiting patch, and it then calls this method again.
    bStillDownloading = false;
    bApplyingPatch = true;
    if (IsQavraAppRunning()) {
        SetLaunchLabelText("status.waitingtopatch");
        Log("Launcher: Waiting to Patch.\n");
        return;
    }
    // One placement at a time on the one patcher.
    if (bPatchWorkerRunning) return;
    // Set here and cleared in the two result handlers, which are posted to the main thread. A
    // further call in between returns above without starting a second worker.
    bPatchWorkerRunning = true;
    SetLaunchLabelText("status.patching");
    bBackgroundThreadActive.fetch_add(1);
    Log("Launcher: PostUpdate Create\n");
    UpdatePatcher* patcher = updateSeams.patcher;
    std::thread([this, patcher] {
        Log("Launcher: PostUpdate Start\n");
        // Unlike the earlier phases, this one has no loop that looks at bBackgroundTerminate: once
        // begun, the patch runs to its end and the worker count stays raised until then.
        patcher->ProcessPatch();
        bool failed = patcher->Failed();
        if (!failed) {
            // Verification reports through the same Failed() state, so a bad file after an
            // otherwise good patch takes the failure path too. After a failed patch it is skipped,
            // which keeps the first error.
            patcher->VerifyLocalSoftwareFiles();
            failed = patcher->Failed();
        }
        if (failed)
            platform_.mainThread.post([this] { ProcessUpdateFailure(); });
        else
            platform_.mainThread.post([this] { BackgroundAlert_PostUpdate(); });
        Log("Launcher: PostUpdate End\n");
        bBackgroundThreadActive.fetch_sub(1);
    }).detach();
}

void AppDelegate::BackgroundAlert_PostUpdate() {
    // Cleared even when the launcher is shutting down, since the worker has finished either way.
    bPatchWorkerRunning = false;
    if (terminated()) return;
    Log("Launcher: Update Complete.\n");
    DecreaseWindowSize();
    // Gives the next update its full number of retries; nothing else in the update flow resets
    // this counter.
    nRetryDownload = 0;
    AllowMacToSleep();
    updateSeams.patcher->DelFile(installFolder_ + update_files::UPDATE_MARKER_FILE);
    // These flags are cleared before the launch below, because CanStartQavraApp refuses while a
    // patch is being applied or a mandatory update is under way.
    bIsCurrentlyUpdating = false;
    bApplyingPatch = false;
    bAllowDeferredUpdate = false;
    CheckForQavraVersionNumber();
    SetLaunchLabelText("status.uptodate");
    // A requested launch takes precedence over closing. bCloseAfterPatch is set by
    // MinimizeLauncherAfterLaunch when the game was started during the update.
    if (bLaunchAfterUpdate) {
        LaunchQavra();
    } else if (bCloseAfterPatch) {
        CleanShutdown();
    } else {
        setUpdateTimer(std::chrono::seconds(3600), true, [this] { ShouldAutoUpdate(); });
    }
}

// Retries a failed patch at once by running the whole check again. The counter is shared with
// DoErrorMessage, so download and patch failures use up one budget; at 3 this hands over to
// DoErrorMessage, which then gets past its own retry branch to the final dialog.
void AppDelegate::ProcessUpdateFailure() {
    bPatchWorkerRunning = false;
    if (terminated()) return;
    bApplyingPatch = false;
    if (nRetryDownload > 2) {
        DoErrorMessage();
        return;
    }
    ++nRetryDownload;
    // Without this, DoUpdateCheck would take the update as still running and return at once.
    bIsCurrentlyUpdating = false;
    DoUpdateCheck();
}

// ---------------------------------------------------------------------------------------------
// Retry or final dialog

void AppDelegate::DoErrorMessage() {
    UpdatePatcher& patcher = *updateSeams.patcher;
    const int code = patcher.FailedCode();
    const int subCode = patcher.FailedSubCode();
    const int line = patcher.FailedLine();
    const std::string file = patcher.FailedFile();

    // With the game this launcher started still running, a retry would find it and stop there,
    // leaving the window minimised and the update flags set for good: end this update now and
    // leave it to the next start.
    if (gLaunchedGameExitSource || bLaunchInProgress) {
        LogText(FormatLogText("Launcher: Update Failed with code %d:%d in file %s on line %d while the game runs; "
                       "the update is left for the next start.\n",
                       code, subCode, file.c_str(), line));
        // With the update and download flags down, qavraDidTerminate closes the launcher when the
        // game exits instead of waiting for an update that has ended.
        bIsCurrentlyUpdating = false;
        bAllowDeferredUpdate = false;
        bApplyingPatch = false;
        bStillDownloading = false;
        AllowMacToSleep();
        DecreaseWindowSize();
        SetLaunchLabelText("");
        // Already minimised after the start: nothing is left to do here. Otherwise the pending
        // 10-second step (or the game's exit) ends the launcher.
        if (bCloseAfterPatch) CleanShutdown();
        return;
    }

    // Entering with 0, 1 or 2 logs attempt 1, 2 or 3 of 3 and tries again after a second; entering
    // with 3 falls through to the dialog.
    if (nRetryDownload <= 2) {
        ++nRetryDownload;
        LogText(FormatLogText("Launcher: Update Failed with code %d:%d in file %s on line %d. Retry attempt %d of %d\n", code,
                       subCode, file.c_str(), line, nRetryDownload, kMaxRetries));
        bIsCurrentlyUpdating = false;
        setUpdateTimer(std::chrono::milliseconds(1000), false, [this] {
            // The one-shot timer has fired, so its handle is dropped before the check can set
            // another and try to cancel this one.
            updateTimer = 0;
            DoUpdateCheck();
        });
        return;
    }

    SentryMessage(FormatLogText("ErrorLog: Code %d", code),
                  FormatLogText("ErrorLog: Code %d:%d File %s Line %d", code, subCode, file.c_str(), line));
    // The order is fixed by the localized texts: code, file, line.
    const std::vector<LocalizedArg> args{static_cast<long long>(code), file, static_cast<long long>(line)};
    switch (code) {
    case 114:
    case 116:
        // Removed before the message asks for a relaunch, so the next start does not find the old
        // file.
        DeleteLocalVerCurFile();
        ShowMessageBoxError(FormatLocalizedText(text("errormac.relaunch"), args));
        break;
    case 103: ShowMessageBoxError(text("errormac.connection")); break;
    case 112: ShowMessageBoxError(FormatLocalizedText(text("errormac.network"), args)); break;
    case 115: ShowMessageBoxError(FormatLocalizedText(text("errormac.requiredfile"), args)); break;
    default:
        if (DoesQavraAppExecutableExist())
            ShowMessageBoxYesNo(FormatLocalizedText(text("errormac.errorlaunch"), args));
        else
            ShowMessageBoxError(FormatLocalizedText(text("errormac.errorsupport"), args));
        break;
    }
    CleanShutdown();
}

// Best effort: a missing folder, a name JoinInside turns down or a failed removal is passed over
// silently, since the error dialog follows anyway. The name is built from the same overrides that
// SetVerCurOverride uses.
void AppDelegate::DeleteLocalVerCurFile() {
    const std::string install = installFolder_.empty() ? GetApplicationFolder() : installFolder_;
    std::error_code ec;
    if (!std::filesystem::is_directory(install, ec)) return;
    const std::string name = GetCurrentVerCurFilename(install, dlVerCurOverride, dlVerCurExperimentation);
    const auto path = update_files::JoinInside(install, name);
    if (path && std::filesystem::is_regular_file(*path, ec)) std::filesystem::remove(*path, ec);
}

// ---------------------------------------------------------------------------------------------
// Play-now button

bool AppDelegate::ShouldDisplayDeferUpdateButton() {
    // The plain flag comes first, so the process lookup is skipped when deferring is not allowed;
    // the file lookup comes last. This matters because the rule is evaluated again during the
    // download.
    return bAllowDeferredUpdate && !IsQavraAppRunning() && bLoggedIn && !bApplyingPatch &&
           !(bIsCurrentlyUpdating && bIsMandatoryUpdate) && DoesLaunchableQavraAppExecutableExist();
}

void AppDelegate::TryDisplayingDeferUpdateButton() { DisplayDeferUpdateButton(ShouldDisplayDeferUpdateButton()); }

}  // namespace qavra::launcher
