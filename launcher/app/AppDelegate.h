#pragma once
// The launcher's application delegate and the platform objects it is handed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/HLocalization.h"
#include "app/Prefs.h"
#include "app/RemoteConfig.h"
#include "app/SystemInfo.h"
#include "app/UpdateFlow.h"
#include "app/WebLogin.h"
#include "platform/Browser.h"
#include "platform/LauncherView.h"
#include "platform/MainThread.h"
#include "platform/MessageBox.h"
#include "platform/PowerInhibitor.h"
#include "platform/ProcessSpawner.h"
#include "platform/Settings.h"
#include "platform/UserDefaultsStore.h"

namespace qavra::launcher {

// What the delegate needs from the platform. The GTK front end passes real objects, the tests
// the scripted ones; nothing here shows a window by itself.
struct AppPlatform {
    MainThread& mainThread;
    LauncherView& view;
    MessagePresenter& messages;
    Browser& browser;
    PowerInhibitor& power;
    ProcessSpawner& spawner;
    UserDefaults& defaults;
    LauncherSettings settings;
    // Ends the process with the given status; does not return in the real launcher. Tests record
    // the call instead (the delegate returns right after CleanShutdown either way).
    std::function<void(int status)> exitProcess;
    // The shutdown wait's sleep; tests count instead of sleeping.
    std::function<void(std::chrono::seconds)> sleep;
    // The connectivity question at start-up; empty means the patcher's (patcher_InternetConnected).
    std::function<bool()> internetConnected;
};

// The launcher's application delegate: start-up, shutdown, window, menus, message boxes and the
// UI language; the state the login, update and launch flows share lives here by its names.
// Owned by the main thread; only bBackgroundTerminate and bBackgroundThreadActive are touched by
// the update workers.
class AppDelegate {
public:
    explicit AppDelegate(AppPlatform platform);
    virtual ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // --- Platform callbacks ---------------------------------------------------------------
    void applicationDidFinishLaunching();
    // Closing the window quits the launcher.
    static bool applicationShouldTerminateAfterLastWindowClosed() { return true; }
    void applicationWillTerminate();
    // Every way the launcher ends itself: runs the shutdown and ends the process with status 0.
    // Callers return right after it.
    void CleanShutdown();

    // --- Folders and default files --------------------------------------------------------
    void VerifyExistingVerCur();
    void WriteLauncherVerCur(const std::string& installFolder);
    void WriteCert(const std::string& installFolder);
    void WriteDefaultManifest(const std::string& installFolder);
    void CheckForQavraVersionNumber();
    // Reads prefs.xml into the preference variables and applies its language.
    void CheckForVerCurOverride();
    bool PreventMacFromSleeping();
    void AllowMacToSleep();

    // --- Window, menus, message boxes, language -------------------------------------------
    void ShowMessageBoxOK(const std::string& text);
    void ShowMessageBoxYesNo(const std::string& text);
    void ShowMessageBoxError(const std::string& text);
    void ShowMessageBoxSupportArticle(const std::string& text, const std::string& url);
    void ShowLowMemoryMessageBox(const std::string& text);
    void SetFont();
    void IncreaseWindowSize();
    void DecreaseWindowSize();
    void OpenLogsFolder();
    void OpenFolder(const std::string& path);
    void SetLanguage(const std::string& code);
    void UpdateUILanguage();
    void WriteLanguageToPrefs();
    void SetLaunchLabelText(const std::string& key);
    // Menu actions.
    void AutoUpdateSelected();
    void QuitSelected() { CleanShutdown(); }

    // Hands the bridge's folder-access prompts and a quit that works from any thread to the
    // downloader. Main thread, before the patcher starts.
    void InstallFolderAccessBridge();
    // The downloader's quit: on the main thread CleanShutdown; on an update worker the shutdown
    // is posted to the main thread and the worker, no longer counted, parks until the process ends.
    void QuitFromAnyThread();
    // A main-thread callback threw: the error event and the error box, which quits.
    void MainThreadTaskFailed(const std::string& what);

    // --- Hooks of the login, update and launch flows ----------------------------------------
    // Start-up and the boxes call these; the flows replace the bodies. The defaults keep the
    // launcher usable without them: no login address, no update check, no game.
    // Login information request; false when it failed (the flow has ended the launcher then).
    virtual bool SetLoginURL();
    virtual void SetWebAddress(const std::string& url);
    virtual void SetVerCurOverride();
    virtual void DoUpdateCheck();
    virtual void DoHardDriveSpaceCheck();
    virtual bool DoesQavraAppExecutableExist();
    virtual void LaunchQavra();
    virtual void DisplayDeferUpdateButton(bool show);
    virtual void UpdateDeferButtonText();
    // The play-now button: start now when a token is held, else ask the logged-in page for it.
    virtual void DeferredUpdateButtonClicked();
    // Stops watching the started game (shutdown step 2).
    virtual void CancelGameWatch();

    // ==== Update check, download progress and game launch ======================================
    // (AppDelegateUpdate.cpp, DownloadProgress.cpp, GameLaunch.cpp)
    // Remote configuration: refreshes dlVerCurExperimentation and the executable names and
    // commands from remoteConfig; nothing happens while remoteConfig is empty.
    virtual void CheckExperimentation();
    // The experimentation service; the GTK front end sets the real one.
    RemoteConfigSource* remoteConfig = nullptr;
    // Where the host description sent with the feature requests is read; tests point it at a tree.
    SystemInfoSources hostSources;
    // Writes each graphics entry to the system log.
    void displayGraphicsInfo();
    void ShouldAutoUpdate();
    bool DoPatcherUpdateProcessCheck();
    bool DoLauncherUpdateCheck();
    void StartBackgroundThread_PreUpdate();
    void BackgroundAlert_PreUpdate();
    void StartBackgroundThread_DownloadUpdate();
    void BackgroundAlert_DownloadUpdate();
    void StartBackgroundThread_PostUpdate();
    void BackgroundAlert_PostUpdate();
    void ProcessUpdateFailure();
    void DoErrorMessage();
    void DeleteLocalVerCurFile();
    bool ShouldDisplayDeferUpdateButton();
    // Virtual so the login's tests can stand in for the update and launch flows.
    virtual void TryDisplayingDeferUpdateButton();
    void UpdateProgressBar();
    void UpdateDownloadTimeEstimate();
    void SetTimeEstimateLabel(const std::string& text);
    bool CanStartQavraApp();
    void SetQavraAppToExecutable();
    void KillGarminANTAgent();
    void KillMoveslink();
    virtual bool IsQavraAppRunning();
    void BringRunningQavraToFront() {}
    bool IsRunningOnAppleSilicon();
    std::string GetQavraAppFilename() const;
    std::string GetQavraAppSiliconFilename() const;
    bool DoesQavraAppSiliconExecutableExist();
    bool DoesLaunchableQavraAppExecutableExist();
    void qavraDidTerminate();
    void MinimizeLauncherAfterLaunch();
    void ShowLaunchError();
    // What the update and launch flows take from outside besides the platform; tests replace it.
    UpdateFlowSeams updateSeams;
    // The wait status of the game's exit, for tests and the summary; 0 while none ran.
    int lastGameExitStatus = 0;
    // The placement worker runs; a second start waits for its result.
    bool bPatchWorkerRunning = false;
    // Puts a new pending update check in updateTimer, stopping the one held before.
    void setUpdateTimer(std::chrono::milliseconds interval, bool repeating, std::function<void()> fn);
    // ==== end of update check, download progress and game launch ===============================

    // Timer functions shared with the progress display: milliseconds on a steady clock.
    static std::uint32_t timeGetTime();

    // --- Shared state ----------------------------------------------------------------------
    // Properties.
    bool bLaunchAfterUpdate = false;
    bool bAutoUpdate = false;
    TimerId updateTimer = 0;
    TimerId launchTimer = 0;
    std::uint32_t downloadTimeElapsed = 0;
    std::uint32_t downloadTimeStart = 0;

    // Process-wide variables.
    std::string QAVRA_SERVER_URL;
    std::string QAVRA_DEFAULT_SERVER_URL;
    std::string QAVRA_LOGIN_URL;
    std::string QAVRA_ACCESS_CODE_URL;
    // The identity service's realm address from the login information; its sign-in and
    // registration forms are the login's own pages (IsLoginFormAddress).
    std::string loginRealmAddress;
    std::string accessToken;
    bool bLoggedIn = false;
    bool bCanLaunchQavra = false;
    bool bIsCurrentlyUpdating = false;
    bool bIsMandatoryUpdate = false;
    bool bAllowDeferredUpdate = false;
    bool bDeferUpdateRequested = false;
    bool bStillDownloading = false;
    bool bApplyingPatch = false;
    bool bCloseAfterPatch = false;
    bool bLaunchInProgress = false;
    // The start-up's first update check is scheduled and has not decided yet; a token that
    // arrives meanwhile only arms the start (bLaunchAfterUpdate), the check's outcome starts it.
    bool bFirstUpdateCheckPending = false;
    // Read by the update workers in their loops.
    std::atomic<bool> bBackgroundTerminate{false};
    // Update workers alive; each worker increments it when it starts and decrements it last.
    std::atomic<std::int32_t> bBackgroundThreadActive{0};
    bool bChangedWindowSizeForUpdate = false;
    std::int32_t nRetryDownload = 0;
    std::vector<double> bitrateSnapshots;
    std::int64_t nLastBytesCompleted = 0;
    std::string lastLaunchTag;
    std::optional<std::string> qavraGameVersion;
    std::optional<std::string> qavraManifest;
    std::optional<std::string> dlVerCurOverride;
    std::optional<std::string> lastLanguageFromPrefs;
    std::optional<std::string> webLauncherURLOverrideFromPrefs;
    std::optional<std::string> dlVerCurExperimentation;
    std::string configExeName, configExeNameSilicon, configCommands;
    bool bHasInitExperimentation = false;
    std::optional<std::string> lastNavigatedURL;
    std::optional<std::string> lastProcessedAccessCodeFingerprint;
    bool bProcessingAccessCode = false;
    bool bShowWelcomeScreen = false;
    bool bShouldOpenNewBrowserWindow = false;
    std::optional<std::string> resolvedWebLauncherURLOverride;
    bool bWebLauncherOverrideEnabled = false;
    bool bAwaitingInitialWebLauncherOverrideNavigation = false;
    // The started game: its process id and the watch on its exit.
    std::optional<int> task;
    std::optional<ExitWatchId> gLaunchedGameExitSource;
    TempFolder tempFolder;
    HLocalization m_Localization;

    // ===== Web login: operations, web-view callbacks and state (AppDelegateLogin.cpp) =====
    void OpenNewBrowserWindow(const std::string& url);
    // Nothing when `error` is null; "(nil)" stands for an absent code text.
    void LogNSError(const LoginError* error, const char* code, const std::string& context);
    static std::optional<std::string> AccessCodeFingerprint(const std::string& code);
    // The duplicate guard around one code exchange.
    bool BeginProcessingAccessCode(const std::string& code);
    void FinishProcessingAccessCode(bool success);
    // The web view's navigation callbacks, called by the web view as it navigates (main thread).
    // The view is about to navigate to `url` (its request's address, a server redirect's
    // included): `decisionHandler(true)` lets it go on, `decisionHandler(false)` ignores it. The
    // handler is called exactly once, before this returns and before anything the navigation
    // leads to, such as the code exchange and the next page's load.
    void webViewDecidePolicyForNavigationAction(const std::string& url,
                                                const std::function<void(bool allow)>& decisionHandler);
    // A page asked for a new window; no new web view is ever made.
    void webViewCreateWebViewForNavigationAction(const std::string& url);
    void webViewDidReceiveServerRedirectForProvisionalNavigation(const std::string& currentAddress);
    void webViewDidCommitNavigation() {}
    void webViewDidFinishNavigation(const std::string& currentAddress);
    void webViewDidFailProvisionalNavigation(const LoginError& error);
    void webViewDidFailNavigation(const LoginError&) {}
    // The two blocking requests; made on first use from the settings, tests may set their own.
    LoginHttpClient& loginHttpClient();
    std::unique_ptr<LoginHttpClient> loginHttp;
    // (Its state variables stand with the other shared variables above.)
    // ===== End of web login =====

    // Set when shutdown gave up waiting for workers: the process must end without running static
    // destructors under their feet.
    bool workersAbandoned() const { return workersAbandoned_; }
    bool terminated() const { return terminated_; }

protected:
    AppPlatform platform_;
    std::string downloadFolder_;
    std::string installFolder_;

private:
    void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void retitleAutoUpdateToggle();
    void retitleVersionItems();
    std::string text(const std::string& key) const { return m_Localization.GetText(key); }
    // An error's description for a box: in the launcher's language where the files have one.
    std::string errorDescription(const LoginError& error) const;
    // Shows a box through the modal gate; returns the platform's answer.
    int runBox(MessageBoxRequest request);

    // The last answer of the process scan for the game and when it was given (download clock).
    std::optional<bool> gameRunningAnswer_;
    std::uint32_t gameRunningAnsweredAt_ = 0;
    static constexpr std::uint32_t kGameRunningAnswerMs = 1000;

    std::thread::id mainThreadId_;
    bool terminated_ = false;
    bool workersAbandoned_ = false;
    bool sentryStarted_ = false;  // by this delegate; closed when it ends
};

// The play-now button's font size for the English caption.
inline constexpr float kDeferButtonFontSize = 16.0f;
// The product name every message box carries as its title.
inline constexpr const char* kMessageBoxTitle = "Qavra";
// Seconds the shutdown waits for update workers before it reports them and goes on.
inline constexpr int kMaxTerminateWaitSeconds = 301;

}  // namespace qavra::launcher
