#pragma once
// The player's preferences file, the installed game version, the name file and the run's temporary folder.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "downloader/InstallName.h"

namespace qavra::updater {
class FileLock;
}  // namespace qavra::updater

namespace qavra::launcher {

class UserDefaults;

// Element name of the login-page override in prefs.xml.
inline constexpr const char* QAVRA_WEB_LAUNCHER_URL_OVERRIDE_KEY = "WEB_LAUNCHER_URL_OVERRIDE";
inline constexpr const char* kPrefsFileName = "prefs.xml";
inline constexpr const char* kVerCurFilenameFile = updater::INSTALL_NAME_FILE.data();
inline constexpr const char* kDefaultGameVerCur = "QavraMac_ver_cur.xml";
inline constexpr const char* kDevGameVerCur = "QavraDev_ver_cur.xml";
inline constexpr const char* kAutoUpdateDefaultKey = "bAutoUpdate";

// What prefs.xml sets. Each element with one of the four names, anywhere in the document,
// sets its value; values are trimmed and an empty element counts as absent; the last one wins.
struct PrefsValues {
    std::optional<std::string> dlVerCurOverride;                 // DL_VER_CUR
    std::optional<std::string> serverUrl;                        // SERVER_URL
    std::optional<std::string> language;                         // LANGUAGE
    std::optional<std::string> webLauncherURLOverrideFromPrefs;  // WEB_LAUNCHER_URL_OVERRIDE
};

// The documents folder's prefs.xml.
std::filesystem::path GetPrefsFilePath();
// Logs "Launcher: Prefs file found.\n" or "Launcher: Prefs file not found.\n".
bool DoesPrefsFileExist(const std::filesystem::path& prefsFile);
// A missing or unparsable file reads as nothing set.
PrefsValues ReadPrefsFile(const std::filesystem::path& prefsFile);
// Logs the file's lines (or that it is missing) to the launcher log.
void WritePrefsToLogFolder(const std::filesystem::path& prefsFile);

// The installed game version file as the launcher reads it: the first element named "Qavra"
// with a "version" attribute gives the shown version (its "sversion"), the first with a
// "manifest" attribute gives the manifest name. Both absent for a missing or broken file.
struct InstalledVersionInfo {
    std::optional<std::string> qavraGameVersion;
    std::optional<std::string> qavraManifest;
};
InstalledVersionInfo ReadInstalledVersionFile(const std::filesystem::path& versionFile);

// The name file's text with every NUL removed; nothing when it is missing; a read error is
// logged ("Error reading file: <reason>") and gives nothing.
std::optional<std::string> GetCurrentVerCurFromFilenameTxt(const std::string& installFolder);
// First match: name file, prefs DL_VER_CUR, remote configuration, QavraMac_ver_cur.xml when
// present in the install folder, QavraDev_ver_cur.xml when present, QavraMac_ver_cur.xml.
std::string GetCurrentVerCurFilename(const std::string& installFolder,
                                     const std::optional<std::string>& dlVerCurOverride,
                                     const std::optional<std::string>& dlVerCurExperimentation);
// Writes the name and one NUL (not atomic; errors ignored, as the patcher rewrites it anyway).
void WriteFilenameForVerCur(const std::string& name, const std::filesystem::path& path);

// bAutoUpdate: absent means off.
bool ReadAutoUpdateDefault(UserDefaults& defaults);
// Flips and stores the default; returns the new value.
bool ToggleAutoUpdate(UserDefaults& defaults);
// The menu item's key for the current state: "menumac.autoupdateoff" while on, "menumac.autoupdateon" while off.
const char* AutoUpdateMenuKey(bool autoUpdateOn);

// The run's temporary folder: mkdtemp (0700) under GetCacheFolder(), "Downloads/" inside. The run
// holds it (a lock on a file in it) as long as the object lives, so a later start can tell the
// folders of killed runs from those of launchers still running. Owned by the main thread; created
// before any worker exists.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    // The folder with a trailing "/", created on first use; nothing when it cannot be created
    // (logged as "Error creating temp folder: <reason>").
    std::optional<std::string> GetTempFolder();
    // GetTempFolder() + "Downloads/" (created); nothing without a temporary folder.
    std::optional<std::string> GetUserDownloadFolder();
    // Removes the folder and everything in it without following links; logs failures.
    void CleanupTempFolder();
    // Removes the run folders beside this one that no running launcher holds: what killed runs
    // left. A folder without its run's lock file is left alone.
    void RemoveAbandonedRunFolders();

private:
    std::optional<std::string> tempFolder_;
    std::unique_ptr<updater::FileLock> held_;
};

// Creates the install folder and its "data" subfolder when missing; logs what could not be made.
void SetupInstallFolder(const std::string& installFolder);

}  // namespace qavra::launcher
