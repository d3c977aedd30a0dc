// The game start: executable choice, command line, start, exit watch, the 10-second minimise and
// quit, and the launch error.
#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>

#include "app/AppDelegate.h"
#include "app/LauncherConstants.h"
#include "app/LauncherCrashReporting.h"
#include "app/LauncherSpawn.h"
#include "log/Log.h"
#include "patcher/UpdateFiles.h"
#include "platform/Folders.h"

namespace update_files = qavra::updater::update_files;

namespace qavra::launcher {

namespace {

// An empty path counts as missing, which is how a name refused by executablePath ends up. The
// error_code overload keeps a file system error from throwing.
bool isRegularFile(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

std::string fileName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Kernel release numbers; the start logs them where the other platform logged its OS version.
void osVersion(long& major, long& minor, long& patch) {
    // Parts that can't be read stay 0; a release of 23.4.0 gives 23, 4 and 0.
    major = minor = patch = 0;
    struct utsname name {};
    if (uname(&name) == 0) std::sscanf(name.release, "%ld.%ld.%ld", &major, &minor, &patch);
}

}  // namespace

// Without a token the list stays empty and the commands are dropped too. Commands are split at
// every single blank, with no quoting: "a  b" with two blanks yields "a", an empty argument and
// "b".
std::vector<std::string> BuildGameArguments(const std::string& launcherVersion, const std::string& token,
                                            const std::string& commands) {
    std::vector<std::string> args;
    if (token.empty()) return args;
    args.push_back("--launcher_version=" + launcherVersion);
    args.push_back("--token=" + token);
    if (commands.empty()) return args;
    std::size_t start = 0;
    for (;;) {
        const auto blank = commands.find(' ', start);
        args.push_back(commands.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos) break;
        start = blank + 1;
    }
    return args;
}

// Must count just as BuildGameArguments splits, empty pieces included: "a  b" has two blanks and
// so three pieces. The launch log sets this number beside the argument count, which is two higher
// when a token is present.
std::size_t CommandPieceCount(const std::string& commands) {
    if (commands.empty()) return 0;
    std::size_t pieces = 1;
    for (char c : commands)
        if (c == ' ') ++pieces;
    return pieces;
}

// The configured name is used only in the form SafeRelativePath returns; an empty or refused one
// gives way to the built-in name.
std::string CheckedExecutableName(const std::string& configured, const std::string& fallback) {
    if (configured.empty()) return fallback;
    const auto safe = update_files::SafeRelativePath(configured);
    return safe ? *safe : fallback;
}

// The order of the tests decides. On Apple Silicon with only the Intel build present, the result
// is INTEL with Rosetta and NO_ROSETTA without; with no build at all it is NO_EXECUTABLE, whatever
// the Rosetta state. DEV is chosen only when the Intel build is missing.
ExecutableChoice ChooseExecutable(bool appleSilicon, bool siliconExists, bool intelExists, bool devExists,
                                  bool rosettaPresent) {
    if (appleSilicon && siliconExists) return ExecutableChoice::SILICON;
    if (!intelExists && !devExists) return ExecutableChoice::NO_EXECUTABLE;
    if (appleSilicon && !rosettaPresent) return ExecutableChoice::NO_ROSETTA;
    return intelExists ? ExecutableChoice::INTEL : ExecutableChoice::DEV;
}

// ---------------------------------------------------------------------------------------------

std::string AppDelegate::GetQavraAppFilename() const { return CheckedExecutableName(configExeName, kQavraAppName); }

std::string AppDelegate::GetQavraAppSiliconFilename() const {
    return CheckedExecutableName(configExeNameSilicon, kQavraAppSiliconName);
}

namespace {
// Returns an empty string when JoinInside yields no path; callers treat that as a file that does
// not exist.
std::string executablePath(const std::string& install, const std::string& name) {
    const auto path = update_files::JoinInside(install, name);
    return path ? path->string() : std::string();
}
}  // namespace

// The development build counts as well, and an unset install folder falls back to the application
// folder, as in the other lookups here.
bool AppDelegate::DoesQavraAppExecutableExist() {
    const std::string install = installFolder_.empty() ? GetApplicationFolder() : installFolder_;
    return isRegularFile(executablePath(install, GetQavraAppFilename())) ||
           isRegularFile(executablePath(install, kQavraAppDevName));
}

bool AppDelegate::DoesQavraAppSiliconExecutableExist() {
    const std::string install = installFolder_.empty() ? GetApplicationFolder() : installFolder_;
    return isRegularFile(executablePath(install, GetQavraAppSiliconFilename()));
}

// Narrower than LaunchQavra on Apple Silicon: only the native build counts here, while the launch
// can also take the Intel or development build through Rosetta.
bool AppDelegate::DoesLaunchableQavraAppExecutableExist() {
    return IsRunningOnAppleSilicon() ? DoesQavraAppSiliconExecutableExist() : DoesQavraAppExecutableExist();
}

bool AppDelegate::IsRunningOnAppleSilicon() { return updateSeams.cpuArch() == "arm64"; }

bool AppDelegate::IsQavraAppRunning() {
    // The watch on a game this launcher started is exact, so it overrules any stored scan result.
    if (gLaunchedGameExitSource) return true;
    // The answer is asked at every progress refresh; scanning the processes each time would cost
    // the main thread milliseconds dozens of times a second. A second-old answer is fresh enough.
    const std::uint32_t now = updateSeams.clockMs();
    if (gameRunningAnswer_ && now - gameRunningAnsweredAt_ < kGameRunningAnswerMs) return *gameRunningAnswer_;
    // Scans for all three names, so a game that was not started by this launcher is found too.
    gameRunningAnswer_ =
        updateSeams.processRunning({GetQavraAppFilename(), kQavraAppDevName, GetQavraAppSiliconFilename()});
    gameRunningAnsweredAt_ = now;
    return *gameRunningAnswer_;
}

// An optional update that is still preparing or downloading does not block the start; a patch
// phase, even a waiting one, and a mandatory update do.
bool AppDelegate::CanStartQavraApp() {
    return !IsQavraAppRunning() && bCanLaunchQavra && !bApplyingPatch && !(bIsCurrentlyUpdating && bIsMandatoryUpdate);
}

void AppDelegate::SetQavraAppToExecutable() {
    const std::string install = installFolder_.empty() ? GetApplicationFolder() : installFolder_;
    for (const std::string& name : {GetQavraAppFilename(), GetQavraAppSiliconFilename(), std::string(kQavraAppDevName)}) {
        const std::string path = executablePath(install, name);
        struct stat st {};
        // lstat looks at the entry itself, so a symbolic link is skipped; chmod would follow it
        // and change the target's mode.
        if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Executable for everyone, writable by the owner only: nobody else may swap the game.
        const bool executable = (st.st_mode & 0111) == 0111;
        const bool writableByOthers = (st.st_mode & 022) != 0;
        // Both 0644 and 0775 become 0755, the first for lacking execute bits, the second for being
        // writable by the group; 0755 is left untouched.
        if (!executable || writableByOthers) ::chmod(path.c_str(), 0755);
    }
}

// Stops whatever applications the settings list, not one fixed program; an empty list makes no
// call.
void AppDelegate::KillGarminANTAgent() {
    if (!platform_.settings.appsToStopBeforeLaunch.empty())
        updateSeams.killProcesses(platform_.settings.appsToStopBeforeLaunch);
}

void AppDelegate::KillMoveslink() { updateSeams.killProcesses({"Moveslink2"}); }

// Starts the game, or brings the player to the login page when it can't start. bLaunchInProgress
// goes up once the start is accepted and stays up while the game runs; qavraDidTerminate or a
// failure path takes it down. A good start leads to MinimizeLauncherAfterLaunch after ten seconds,
// a failed one to ShowLaunchError.
void AppDelegate::LaunchQavra() {
    if (bLaunchInProgress) {
        Log("Launcher: LaunchQavra called while launch already in progress, ignoring.\n");
        return;
    }
    SetQavraAppToExecutable();
    KillGarminANTAgent();

    if (!CanStartQavraApp()) {
        BringRunningQavraToFront();
        // During an update the page is left alone, since the refusal may come from the update and
        // not from a missing login.
        if (bIsCurrentlyUpdating) return;
        const std::string shown = platform_.view.currentUrl();
        // A sign-in or registration form in another language, or shown again after a refusal,
        // already is the login: loading it anew would throw away what the player typed there.
        if (!IsQavraAppRunning() && !shown.empty() && strcasecmp(shown.c_str(), QAVRA_LOGIN_URL.c_str()) != 0 &&
            !IsLoginFormAddress(shown, loginRealmAddress))
            SetWebAddress(QAVRA_LOGIN_URL);
        return;
    }

    // Set before the spawn, so a second request meanwhile is ignored above. Clearing
    // bAllowDeferredUpdate first is what makes the button call below hide the play-now button.
    bLaunchInProgress = true;
    bAllowDeferredUpdate = false;
    bCanLaunchQavra = false;
    bDeferUpdateRequested = false;
    bLaunchAfterUpdate = false;
    TryDisplayingDeferUpdateButton();
    SetLaunchLabelText("status.launching");

    std::vector<std::string> args;
    // Without a token the game still starts, only with no arguments. The log and breadcrumb get
    // the token's length, never its text.
    if (!accessToken.empty()) {
        args = BuildGameArguments(kLauncherVersion, accessToken, configCommands);
        const std::string line = FormatLogText("Setting launch arguments argCount=%lu commandCount=%lu tokenLen=%lu",
                                            static_cast<unsigned long>(args.size()),
                                            static_cast<unsigned long>(CommandPieceCount(configCommands)),
                                            static_cast<unsigned long>(accessToken.size()));
        Log(("Launcher: " + line + "\n").c_str());
        AddSentryBreadCrumb(line);
    }

    const std::string install = installFolder_.empty() ? GetApplicationFolder() : installFolder_;
    const bool silicon = IsRunningOnAppleSilicon();
    const std::string siliconPath = executablePath(install, GetQavraAppSiliconFilename());
    const std::string intelPath = executablePath(install, GetQavraAppFilename());
    const std::string devPath = executablePath(install, kQavraAppDevName);
    std::string path;
    switch (ChooseExecutable(silicon, isRegularFile(siliconPath), isRegularFile(intelPath), isRegularFile(devPath),
                             isRegularFile(kRosettaMarker))) {
    case ExecutableChoice::SILICON: path = siliconPath; break;
    case ExecutableChoice::INTEL: path = intelPath; break;
    case ExecutableChoice::DEV: path = devPath; break;
    case ExecutableChoice::NO_ROSETTA:
        Log("Launcher: ErrorLog: Apple Silicon detected but QavraAppSilicon not found and Rosetta is not installed. "
            "Cannot launch x86_64 binary.\n");
        SentryMessage("ErrorLog: Rosetta Not Installed",
                      std::string("ErrorLog: Apple Silicon without Rosetta, no QavraAppSilicon available"));
        // Has to be cleared on every failed start, or later calls would be ignored as already in
        // progress.
        bLaunchInProgress = false;
        ShowLaunchError();
        return;
    case ExecutableChoice::NO_EXECUTABLE: {
        const std::string line =
            FormatLogText("Launcher: ErrorLog: No executable found. Silicon=%d, installDir=%s", silicon ? 1 : 0, install.c_str());
        Log((line + "\n").c_str());
        SentryMessage("ErrorLog: No Executable Found", line);
        bLaunchInProgress = false;
        ShowLaunchError();
        return;
    }
    }

    // The responsibility-disclaiming spawn does not exist here; the ordinary start is the path.
    long major = 0, minor = 0, patch = 0;
    osVersion(major, minor, patch);
    const std::string how =
        FormatLogText("Launcher: TCC disclaim not required on macOS %ld.%ld.%ld; launching via NSTask", major, minor, patch);
    Log((how + "\n").c_str());
    AddSentryBreadCrumb(how);

    const SpawnResult started = platform_.spawner.spawn(path, args, [this](int waitStatus) {
        lastGameExitStatus = waitStatus;
        // Emptied before qavraDidTerminate, because the patch phase it may start asks
        // IsQavraAppRunning and would wait again if the watch still looked alive.
        gLaunchedGameExitSource.reset();  // this watch has fired
        qavraDidTerminate();
    });
    // Falls through to the error report below. With no error code or text from the spawner, the
    // line there reads "Launch returned NO with no error".
    if (started.started && started.endedAtOnce) {
        // Nothing runs to be watched: this is a failed start, not a game that ended.
        if (started.watch) platform_.spawner.cancelWatch(started.watch);
        LogText(FormatLogText("Launcher: Qavra pid=%d exe=%s ended before its start was checked\n", started.pid,
                           fileName(path).c_str()));
    } else if (started.started) {
        if (started.watch) {
            gLaunchedGameExitSource = started.watch;
        } else {
            // The game runs but its exit will not be reported, so IsQavraAppRunning has only the
            // process scan to go by.
            Log("Launcher: ErrorLog: failed to create dispatch source for spawned game pid; termination cleanup will "
                "not run.\n");
        }
        LogText(FormatLogText("Launcher: launched Qavra pid=%d exe=%s\n", started.pid, fileName(path).c_str()));
        if (launchTimer) platform_.mainThread.cancelTimer(launchTimer);
        launchTimer = platform_.mainThread.startTimer(std::chrono::seconds(10), false, [this] { MinimizeLauncherAfterLaunch(); });
        return;
    }

    const std::string line = !started.started && (started.errorCode || !started.errorText.empty())
                                 ? FormatLogText("Launcher: ErrorLog: Launch Error %ld: %s",
                                              static_cast<long>(started.errorCode), started.errorText.c_str())
                                 : std::string("Launcher: ErrorLog: Launch returned NO with no error");
    AddSentryBreadCrumb(line);
    Log((line + "\n").c_str());
    SentryMessage("ErrorLog: Unable To Launch",
                  FormatLogText("ErrorLog: Unable To Launch: exe=%s, error=%s", fileName(path).c_str(), line.c_str()));
    bLaunchInProgress = false;
    if (launchTimer) platform_.mainThread.cancelTimer(launchTimer);
    // Takes the same timer slot as the minimise step, so a pending one is cancelled and the two
    // cannot both fire.
    launchTimer = platform_.mainThread.startTimer(std::chrono::seconds(10), false, [this] { ShowLaunchError(); });
}

void AppDelegate::qavraDidTerminate() {
    CancelGameWatch();
    // A stored "running" answer could still be fresh enough to count, and
    // StartBackgroundThread_PostUpdate would then go back to waiting for a game that has ended.
    gameRunningAnswer_.reset();
    bLaunchInProgress = false;
    if (terminated()) return;
    Log("Launcher: Qavra exited.\n");
    // Only a patch phase that waits for the game may start here: during the prepare or download
    // phase the patcher is busy on a worker.
    if (bIsCurrentlyUpdating && bApplyingPatch && !bStillDownloading) {
        StartBackgroundThread_PostUpdate();
        return;
    }
    // With no update under way the launcher's work ends with the game. Otherwise it stays open,
    // and a worker that is still preparing or downloading carries on to its own result.
    if (!bIsCurrentlyUpdating && !bStillDownloading) CleanShutdown();
}

void AppDelegate::MinimizeLauncherAfterLaunch() {
    platform_.view.minimize();
    launchTimer = 0;
    // Set even when an update is running: the launcher then stays minimised until
    // BackgroundAlert_PostUpdate or DoErrorMessage reads this flag and closes it.
    bCloseAfterPatch = true;
    if (!bIsCurrentlyUpdating) CleanShutdown();
}

void AppDelegate::ShowLaunchError() {
    platform_.view.minimize();
    // LaunchQavra also calls this directly, when a timer from an earlier attempt may still be
    // pending.
    if (launchTimer) platform_.mainThread.cancelTimer(launchTimer);
    launchTimer = 0;
    ShowMessageBoxError(text("errormac.launch"));
}

}  // namespace qavra::launcher
