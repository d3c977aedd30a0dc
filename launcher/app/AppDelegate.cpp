// The delegate's start-up, shutdown, menus, message boxes and UI language.
#include "app/AppDelegate.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/LauncherConstants.h"
#include "app/LauncherCrashReporting.h"
#include "bridge/ObjCBridge.h"
#include "curl/CurlSetup.h"
#include "downloader/DownloaderSettings.h"
#include "log/Log.h"
#include "patcher/Patcher.h"
#include "patcher/PatcherFlat.h"
#include "patcher/PlacementJournal.h"
#include "patcher/PlacementLock.h"
#include "patcher/UpdateFiles.h"
#include "patcher/UpdaterTemporaries.h"
#include "platform/AtomicFile.h"
#include "platform/Folders.h"

using qavra::updater::CurrentPlacementFiles;
using qavra::updater::FolderAccessBridge;
using qavra::updater::GetDownloaderSettings;
using qavra::updater::GetPatcherSettings;
using qavra::updater::PlacementJournal;
using qavra::updater::PlacementLock;
using qavra::updater::SetFolderAccessBridge;
namespace update_files = qavra::updater::update_files;

namespace qavra::launcher {

namespace {

constexpr std::size_t kLogBuffSize = 5000;

bool fileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

void removeIfExists(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

std::optional<std::string> readResource(const std::filesystem::path& resource) {
    if (resource.empty()) return std::nullopt;
    std::ifstream in(resource, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Copies a resource so that a crash mid-copy never leaves a cut file behind.
bool copyResource(const std::filesystem::path& resource, const std::string& target) {
    const std::optional<std::string> bytes = readResource(resource);
    return bytes && WriteFileAtomically(target, *bytes);
}

// The launcher's own certificate bundle, <resources>/data/cacert.pem, which no release writes.
std::filesystem::path launcherCertBundle() {
    const std::filesystem::path resources = GetResourcesFolder();
    return resources.empty() ? resources : resources / qavra::updater::CERT_BUNDLE_NAME;
}

// A placement killed part way leaves the old release's version files moved aside or replaced,
// which the checks below would take for a broken install and replace with the 0.0.0 defaults:
// whatever the journal puts back must stand first. While another launcher places an update, the
// folder is in the middle of changing and is left to it: false then.
bool settleInterruptedPlacement(const std::string& install, PlacementLock& lock) {
    errno = 0;
    if (!lock.TryAcquire(install)) {
        if (errno != EWOULDBLOCK) return true;  // nobody places where no lock can be taken
        Log("Launcher: A game update is being placed by another launcher; its version files are left to it.\n");
        return false;
    }
    PlacementJournal(install, CurrentPlacementFiles()).Settle();
    return true;
}

}  // namespace

AppDelegate::AppDelegate(AppPlatform platform)
    : platform_(std::move(platform)), mainThreadId_(std::this_thread::get_id()) {
    QAVRA_DEFAULT_SERVER_URL = platform_.settings.defaultServerUrl;
    if (!platform_.sleep) platform_.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
    if (!platform_.internetConnected) platform_.internetConnected = [] { return patcher_InternetConnected(); };
    platform_.mainThread.setTaskFailureHandler([this](const std::string& what) { MainThreadTaskFailed(what); });
}

AppDelegate::~AppDelegate() {
    platform_.mainThread.setTaskFailureHandler({});
    // A delegate that ends without a shutdown must leave no timer pointing at it, nor the crash reporter it
    // started writing into its folders (closing twice is harmless).
    if (updateTimer) platform_.mainThread.cancelTimer(updateTimer);
    if (launchTimer) platform_.mainThread.cancelTimer(launchTimer);
    if (sentryStarted_) CloseSentry();
}

void AppDelegate::logf(const char* format, ...) {
    char logBuff[kLogBuffSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(logBuff, sizeof logBuff, format, args);
    va_end(args);
    Log(logBuff);
}

std::uint32_t AppDelegate::timeGetTime() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// ---------------------------------------------------------------------------------------------
// Start-up

void AppDelegate::applicationDidFinishLaunching() {
    Log("Launcher: Starting Sentry.\n");
    StartSentry(platform_.settings);
    sentryStarted_ = true;

    // The steady clock needs no timebase; the line stays so the log reads as it always has.
    Log("Launcher: Initializing Mac Timer.\n");
    logf("Launcher: Version %s (%d)\n", kLauncherVersion, kLauncherBuild);

    m_Localization.SetLanguage("en");
    retitleVersionItems();
    // No process-activity object exists here; the update holds the power inhibition instead.

    platform_.view.setVersionLabelText(kLauncherVersion);

    bAutoUpdate = ReadAutoUpdateDefault(platform_.defaults);
    retitleAutoUpdateToggle();
    platform_.view.setMenuItemEnabled(MenuItem::AutoUpdateToggle, false);
    platform_.view.setMenuItemVisible(MenuItem::AutoUpdateToggle, false);

    SetFont();
    DisplayDeferUpdateButton(false);
    SetLaunchLabelText("");

    platform_.view.setProgress(100.0);
    bLaunchAfterUpdate = true;

    downloadFolder_ = tempFolder.GetUserDownloadFolder().value_or("");
    tempFolder.RemoveAbandonedRunFolders();
    installFolder_ = GetApplicationFolder();

    VerifyExistingVerCur();
    CheckForQavraVersionNumber();

    // The probe hosts are settings; the patcher's downloader reads them at its first check.
    auto& downloader = GetDownloaderSettings();
    if (!platform_.settings.probePublicHost.empty()) downloader.publicProbeHost = platform_.settings.probePublicHost;
    if (!platform_.settings.probeFallbackHost.empty())
        downloader.fallbackProbeHost = platform_.settings.probeFallbackHost;
    // ---- update flow: the download server's update root is a setting ----
    if (!platform_.settings.updateRootUrl.empty()) GetPatcherSettings().updateRoot = platform_.settings.updateRootUrl;
    ObjCBridge::Install(&platform_.mainThread, &platform_.messages);
    InstallFolderAccessBridge();
    // The downloads trust the launcher's own bundle, never the install folder's, which a release may write.
    qavra::SetCertBasePath(GetResourcesFolder().string());
    std::string download = downloadFolder_;
    std::string install = installFolder_;
    patcher_Init(download.data(), install.data());

    Log("Launcher: Checking for VerCur Override\n");
    CheckForVerCurOverride();

    if (platform_.internetConnected()) {
        Log("Launcher: Established Internet Connection\n");
        if (!SetLoginURL() || terminated_) return;
        SetWebAddress(QAVRA_LOGIN_URL);
        Log("Launcher: Setting for VerCur Override\n");
        SetVerCurOverride();
        SetLaunchLabelText("status.checking");
        bFirstUpdateCheckPending = true;
        updateTimer = platform_.mainThread.startTimer(std::chrono::milliseconds(1000), false, [this] {
            updateTimer = 0;
            DoUpdateCheck();
        });
        return;
    }

    bCanLaunchQavra = true;
    if (DoesQavraAppExecutableExist()) {
        SentryMessage("ErrorLog: HLM01 Startup", std::string("ErrorLog: HLM01 Startup Backup"));
        ShowMessageBoxYesNo(text("errormac.code01launch"));
    } else {
        SentryMessage("ErrorLog: HLM01 Startup", std::string("ErrorLog: HLM01 Startup No Backup"));
        ShowMessageBoxSupportArticle(text("errormac.code01"), platform_.settings.connectivityArticleUrl);
    }
}

void AppDelegate::retitleVersionItems() {
    platform_.view.setMenuItemTitle(MenuItem::LauncherVersion,
                                    FormatLocalizedText(text("menumac.launcherversion"),
                                                        {std::string(kLauncherVersion), (long long)kLauncherBuild}));
}

void AppDelegate::retitleAutoUpdateToggle() {
    platform_.view.setMenuItemTitle(MenuItem::AutoUpdateToggle, text(AutoUpdateMenuKey(bAutoUpdate)));
}

void AppDelegate::AutoUpdateSelected() {
    bAutoUpdate = ToggleAutoUpdate(platform_.defaults);
    retitleAutoUpdateToggle();
}

// ---------------------------------------------------------------------------------------------
// Install folder and default files

void AppDelegate::VerifyExistingVerCur() {
    const std::string install = installFolder_.empty() ? GetApplicationFolder() : installFolder_;
    // The lock lives in the folder, so a first start makes the folder itself first.
    std::error_code ec;
    std::filesystem::create_directories(install, ec);

    // Held until the launcher's files are written and the version files looked at and repaired:
    // nothing in the folder changes under another launcher's placement.
    PlacementLock lock;
    if (settleInterruptedPlacement(install, lock)) {
        SetupInstallFolder(install);
        WriteLauncherVerCur(install);
        WriteCert(install);
        const std::string verCur = GetCurrentVerCurFilename(install, dlVerCurOverride, dlVerCurExperimentation);
        const std::string verCurPath = install + verCur;
        if (!fileExists(verCurPath)) {
            WriteDefaultManifest(install);
        } else {
            qavraManifest.reset();
            const InstalledVersionInfo info = ReadInstalledVersionFile(verCurPath);
            qavraManifest = info.qavraManifest;
            if (!qavraManifest || !fileExists(install + *qavraManifest)) {
                WriteDefaultManifest(install);
            } else {
                const auto recorded = GetCurrentVerCurFromFilenameTxt(install);
                if (!recorded || *recorded != verCur) WriteFilenameForVerCur(verCur, install + kVerCurFilenameFile);
            }
        }
    }
    CheckForQavraVersionNumber();
}

void AppDelegate::WriteLauncherVerCur(const std::string& installFolder) {
    const std::string target = installFolder + update_files::LAUNCHER_VERSION_FILE;
    // Replaced in one rename, never removed first: a check another launcher runs meanwhile always
    // finds a whole file. Its temporary is one the start-up sweep knows, should a kill leave it.
    if (const std::optional<std::string> bytes = readResource(GetResourcePath("LauncherMac_ver_cur", "xml")))
        qavra::updater::ReplaceLauncherVersionFile(installFolder, *bytes);
    if (!fileExists(target)) logf("Launcher: Unable to create launcher ver cur '%s'\n", target.c_str());
}

void AppDelegate::WriteCert(const std::string& installFolder) {
    // The game's copy of the launcher's bundle; a release may renew it.
    const std::string target = installFolder + qavra::updater::CERT_BUNDLE_NAME;
    if (fileExists(target)) return;
    copyResource(launcherCertBundle(), target);
    if (!fileExists(target)) logf("Launcher: Unable to create game cert '%s'\n", target.c_str());
}

void AppDelegate::WriteDefaultManifest(const std::string& installFolder) {
    const std::string manifest = installFolder + update_files::DEFAULT_MANIFEST;
    const std::string verCur = installFolder + kDefaultGameVerCur;
    const std::string nameFile = installFolder + kVerCurFilenameFile;
    removeIfExists(verCur);
    removeIfExists(manifest);
    removeIfExists(nameFile);
    copyResource(GetResourcePath("QavraMac_0.0.0_manifest", "xml"), manifest);
    if (!fileExists(manifest)) logf("Launcher: Unable to create default game manifest '%s'\n", manifest.c_str());
    copyResource(GetResourcePath("QavraMac_ver_cur", "xml"), verCur);
    if (!fileExists(verCur)) logf("Launcher: Unable to create default game ver cur '%s'\n", verCur.c_str());
    WriteFilenameForVerCur(kDefaultGameVerCur, nameFile);
    if (!fileExists(nameFile))
        logf("Launcher: Unable to create default game ver cur filename '%s'\n", nameFile.c_str());
}

void AppDelegate::CheckForQavraVersionNumber() {
    const std::string install = installFolder_.empty() ? GetApplicationFolder() : installFolder_;
    qavraGameVersion.reset();
    const InstalledVersionInfo info = ReadInstalledVersionFile(
        install + GetCurrentVerCurFilename(install, dlVerCurOverride, dlVerCurExperimentation));
    qavraGameVersion = info.qavraGameVersion;
    if (qavraGameVersion)
        platform_.view.setMenuItemTitle(MenuItem::GameVersion,
                                        FormatLocalizedText(text("menumac.gameversion"), {*qavraGameVersion}));
    else
        platform_.view.setMenuItemTitle(MenuItem::GameVersion, text("menumac.gameversionnotfound"));
}

void AppDelegate::CheckForVerCurOverride() {
    const PrefsValues prefs = ReadPrefsFile(GetPrefsFilePath());
    if (prefs.dlVerCurOverride) dlVerCurOverride = prefs.dlVerCurOverride;
    if (prefs.serverUrl) QAVRA_SERVER_URL = *prefs.serverUrl;
    if (prefs.webLauncherURLOverrideFromPrefs) webLauncherURLOverrideFromPrefs = prefs.webLauncherURLOverrideFromPrefs;
    if (prefs.language) {
        lastLanguageFromPrefs = prefs.language;
        SetLanguage(*prefs.language);
    }
}

bool AppDelegate::PreventMacFromSleeping() {
    return platform_.power.inhibit("Updating Qavra");
}

void AppDelegate::AllowMacToSleep() {
    platform_.power.release();
}

// ---------------------------------------------------------------------------------------------
// Shutdown

void AppDelegate::applicationWillTerminate() {
    bBackgroundTerminate.store(true);
    // A worker waiting for a prompt's answer would otherwise wait for this very thread.
    ObjCBridge::BeginShutdown();
    CancelGameWatch();
    int waited = 0;
    while (bBackgroundThreadActive.load() != 0) {
        if (waited == kMaxTerminateWaitSeconds) {
            SentryMessage("ErrorLog: Max Wait for Terminate", std::string("ErrorLog: Max Wait for Terminate"));
            workersAbandoned_ = true;
            break;
        }
        platform_.sleep(std::chrono::seconds(1));
        ++waited;
    }
    // A worker that is still running may be writing below the temporary folder; leave it.
    if (!workersAbandoned_) tempFolder.CleanupTempFolder();
    CloseSentry();
}

void AppDelegate::CleanShutdown() {
    if (terminated_) return;
    terminated_ = true;
    if (updateTimer) platform_.mainThread.cancelTimer(updateTimer);
    if (launchTimer) platform_.mainThread.cancelTimer(launchTimer);
    updateTimer = launchTimer = 0;
    applicationWillTerminate();
    if (platform_.exitProcess) platform_.exitProcess(0);
}

void AppDelegate::InstallFolderAccessBridge() {
    FolderAccessBridge bridge;
    bridge.promptUserForFolderAccess = [] { return ObjCBridge::PromptUserForFolderAccess(); };
    bridge.promptApplicationWillQuit = [] { ObjCBridge::PromptApplicationWillQuit(); };
    bridge.quit = [this] { QuitFromAnyThread(); };
    SetFolderAccessBridge(std::move(bridge));
}

void AppDelegate::QuitFromAnyThread() {
    if (std::this_thread::get_id() == mainThreadId_) {
        CleanShutdown();
        return;
    }
    // The downloader does not expect the call to return, and the shutdown must not wait for us.
    bBackgroundThreadActive.fetch_sub(1);
    platform_.mainThread.post([this] { CleanShutdown(); });
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void AppDelegate::MainThreadTaskFailed(const std::string& what) {
    if (terminated_) return;
    // Whatever the callback was to do next (the start-up, a phase's result) will not happen: say
    // so and end rather than leave a window that waits for nothing.
    SentryMessage("ErrorLog: Main Thread Exception", "ErrorLog: Main Thread Exception: " + what);
    ShowMessageBoxError(text("errormac.launch"));
}

// ---------------------------------------------------------------------------------------------
// Message boxes

int AppDelegate::runBox(MessageBoxRequest request) {
    request.title = kMessageBoxTitle;
    return platform_.mainThread.runModal([&] { return platform_.messages.show(request); });
}

void AppDelegate::ShowMessageBoxOK(const std::string& body) {
    // The platform's default button names itself in the process locale, not the launcher's.
    const std::string ok = text("menu.buttonok");
    runBox({"ok", "", body, ok.empty() ? std::vector<std::string>{} : std::vector<std::string>{ok}});
}

void AppDelegate::ShowMessageBoxYesNo(const std::string& body) {
    const int answer = runBox({"yesno", "", body, {text("menu.buttonyes"), text("menu.buttonno")}});
    if (answer == kAlertFirstButtonReturn) {
        bIsCurrentlyUpdating = false;
        bAllowDeferredUpdate = false;
        bCanLaunchQavra = true;
        LaunchQavra();
    } else {
        CleanShutdown();
    }
}

void AppDelegate::ShowMessageBoxError(const std::string& body) {
    const int answer = runBox({"error", "", body, {text("menu.buttonyes"), text("menu.buttonno")}});
    if (answer == kAlertFirstButtonReturn) platform_.browser.openUrl(platform_.settings.supportSiteUrl);
    CleanShutdown();
}

void AppDelegate::ShowMessageBoxSupportArticle(const std::string& body, const std::string& url) {
    const std::string shown = FormatLocalizedText("%@ %@", {body, text("error.supportpage")});
    const int answer = runBox({"supportarticle", "", shown, {text("menu.buttonyes"), text("menu.buttonno")}});
    if (answer == kAlertFirstButtonReturn) platform_.browser.openUrl(url);
}

void AppDelegate::ShowLowMemoryMessageBox(const std::string& body) {
    const int answer = runBox({"lowmemory", "", body, {text("menu.buttonok"), text("menu.buttoncancel")}});
    if (answer == kAlertFirstButtonReturn)
        platform_.mainThread.post([this] { DoHardDriveSpaceCheck(); });
    else
        CleanShutdown();
}

// ---------------------------------------------------------------------------------------------
// Window, folders, language

void AppDelegate::SetFont() {
    platform_.view.applyFonts();
    DisplayDeferUpdateButton(false);
}

void AppDelegate::IncreaseWindowSize() {
    if (bChangedWindowSizeForUpdate) return;
    bChangedWindowSizeForUpdate = true;
    platform_.view.setWindowHeight(kWindowHeightEnlarged);
}

void AppDelegate::DecreaseWindowSize() {
    if (!bChangedWindowSizeForUpdate) return;
    bChangedWindowSizeForUpdate = false;
    platform_.view.setWindowHeight(kWindowHeightNormal);
}

void AppDelegate::OpenLogsFolder() {
    OpenFolder(GetUserDocQavraFolder() + "Logs");
}

void AppDelegate::OpenFolder(const std::string& path) {
    platform_.view.openFolder(path);
}

void AppDelegate::SetLanguage(const std::string& code) {
    if (SwitchLauncherLanguage(m_Localization, code)) UpdateUILanguage();
}

void AppDelegate::UpdateUILanguage() {
    SetLaunchLabelText(lastLaunchTag);
    if (qavraGameVersion)
        platform_.view.setMenuItemTitle(MenuItem::GameVersion,
                                        FormatLocalizedText(text("menumac.gameversion"), {*qavraGameVersion}));
    else
        platform_.view.setMenuItemTitle(MenuItem::GameVersion, text("menumac.gameversionnotfound"));
    UpdateDeferButtonText();
    retitleVersionItems();
    bAutoUpdate = ReadAutoUpdateDefault(platform_.defaults);
    retitleAutoUpdateToggle();
    static constexpr std::pair<MenuItem, const char*> kItems[] = {
        {MenuItem::AboutQavra, "menumac.about"},
        {MenuItem::OpenLogs, "menumac.openlogs"},
        {MenuItem::HideQavra, "menumac.hideqavra"},
        {MenuItem::HideOthers, "menumac.hideothers"},
        {MenuItem::ShowAll, "menumac.showall"},
        {MenuItem::QuitQavra, "menumac.quit"},
        {MenuItem::ShowToolbar, "menumac.showtoolbar"},
        {MenuItem::CustomizeToolbar, "menumac.customizetoolbar"},
        {MenuItem::Minimize, "menumac.minimize"},
        {MenuItem::Zoom, "menumac.zoom"},
        {MenuItem::BringAllToFront, "menumac.alltofront"},
        {MenuItem::QavraHelp, "menumac.qavrahelp"},
    };
    for (const auto& [item, key] : kItems) platform_.view.setMenuItemTitle(item, text(key));
    // The About item's box closes with the language's OK; its title is the item's own.
    platform_.view.setAboutBoxButtonTitle(text("menu.buttonok"));
}

void AppDelegate::WriteLanguageToPrefs() {
    m_Localization.WriteLanguageToPrefs(GetPrefsFilePath());
}

void AppDelegate::SetLaunchLabelText(const std::string& key) {
    lastLaunchTag = key;
    platform_.view.setLaunchLabelText(key.empty() ? std::string() : text(key));
}

// ---------------------------------------------------------------------------------------------
// Hooks with their stand-in bodies

void AppDelegate::SetWebAddress(const std::string& url) {
    if (!url.empty()) platform_.view.loadUrl(url);
}

// SetVerCurOverride, DoUpdateCheck, DoHardDriveSpaceCheck: AppDelegateUpdate.cpp; DoesQavraAppExecutableExist,
// LaunchQavra: GameLaunch.cpp.

void AppDelegate::DisplayDeferUpdateButton(bool show) {
    platform_.view.setDeferButtonVisible(show);
    if (show)
        UpdateDeferButtonText();
    else
        platform_.view.setDeferButtonTitle(" ", kDeferButtonFontSize);
}

void AppDelegate::UpdateDeferButtonText() {
    const std::string localized = text("status.optionalupdate");
    const std::string english = m_Localization.GetTextEnglish("status.optionalupdate");
    // The caption keeps the English caption's width: a longer translation gets a smaller font.
    float size = kDeferButtonFontSize;
    if (localized != english) {
        const float englishWidth = static_cast<float>(platform_.view.measureDeferButtonText(english));
        const float localizedWidth = static_cast<float>(platform_.view.measureDeferButtonText(localized));
        if (englishWidth > 0 && localizedWidth > 0) size = kDeferButtonFontSize * (englishWidth / localizedWidth);
    }
    platform_.view.setDeferButtonTitle(localized, size);
}

void AppDelegate::DeferredUpdateButtonClicked() {
    if (bCanLaunchQavra) {
        LaunchQavra();
        return;
    }
    bDeferUpdateRequested = true;
    static const std::string kLoggedInSuffix = "/launcher/";
    if (lastNavigatedURL && lastNavigatedURL->size() >= kLoggedInSuffix.size() &&
        lastNavigatedURL->compare(lastNavigatedURL->size() - kLoggedInSuffix.size(), kLoggedInSuffix.size(),
                                  kLoggedInSuffix) == 0)
        SetWebAddress(*lastNavigatedURL + "ride");
}

void AppDelegate::CancelGameWatch() {
    if (gLaunchedGameExitSource) platform_.spawner.cancelWatch(*gLaunchedGameExitSource);
    gLaunchedGameExitSource.reset();
}

}  // namespace qavra::launcher
