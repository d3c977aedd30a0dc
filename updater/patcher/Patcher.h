// The game updater's patcher and its process-wide settings.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "downloader/Downloader.h"
#include "downloader/FailCode.h"
#include "downloader/InstallName.h"
#include "patcher/InstalledRelease.h"
#include "patcher/PatcherFailure.h"
#include "patcher/Placement.h"
#include "patcher/UpdateFiles.h"

namespace qavra::updater {

enum PatcherUpdateState : int32_t {
    UPDATE_IDLE = 0,
    UPDATE_KICK_MANIFEST = 1,
    UPDATE_WAIT_MANIFEST = 2,
    UPDATE_KICK_FILES = 3,
    UPDATE_WAIT_FILES = 4,
    UPDATE_PLACE_FILES = 5,
};

// Process-wide patcher configuration. Set on the main thread before the first Init.
struct PatcherSettings {
    // The update root every Init gives the downloader: the download server's host is
    // configuration, the path is fixed.
    std::string updateRoot = std::string("https://cdn.qavra.com") + update_files::UPDATE_ROOT_PATH;
};
PatcherSettings& GetPatcherSettings();

// Tests only; set before the patch phase starts.
void SetPlacementHookForTesting(PlacementHook hook);

// The game updater's patcher: version check, update state machine, placement, manifest
// comparison and verification. Owned by whichever thread steps it (the main thread for Init and
// the check, then one update worker at a time); the progress queries may be called from any
// thread while a download step runs, and answer possibly slightly old values.
class Patcher {
public:
    Patcher();
    ~Patcher();
    Patcher(const Patcher&) = delete;
    Patcher& operator=(const Patcher&) = delete;

    // ---- initialisation and version check ----
    void Init(const char* downloadFolder, const char* installFolder);
    bool SoftwareUpdateProcessCheck();
    bool InternetConnected();
    bool IsLauncherUpdateAvailable() const;
    void GetVerCur(char* out);
    void GetVerNew(char* out) const;
    std::string FetchAttribute(const char* path, const char* name, const char* defaultValue);
    static bool LoadFile(const char* path, void* buffer);
    static bool SaveFile(const char* path, const void* data, unsigned long length);
    static bool DelFile(const char* path);
    std::string GetLocalDownloadPath() const { return localDownloadPath; }
    const char* GetLocalUpdatePath();
    static bool VerAInequalityB(const std::string& a, const std::string& b);
    static bool VerAGreaterB(const std::string& a, const std::string& b);
    void SoftwareUpdateProcessReset();

    // ---- update state machine and placement ----
    bool SoftwareUpdateProcessPrep();
    bool SoftwareUpdateProcessDownload();
    // The download worker's pause between steps: at most maxMilliseconds, less when a transfer
    // has something to do.
    void SoftwareUpdateProcessDownloadPause(int maxMilliseconds);
    int32_t SoftwareUpdateProcessPatch();
    int32_t Update();
    static uint64_t GetFileLength(const std::string& path);
    // Removes the tree without following symbolic links out of it.
    void DeleteFolderHierarcy(std::string folder);
    void DeleteAllFilesInFolder(std::string folder, bool unused);

    // ---- manifest comparison and verification ----
    void MakeSoftwareUpdateList();
    bool VerifyLocalSoftwareFiles(bool fromDownloads);
    bool VerifyLocalFile(const char* path, const char* extra, const char* lengthText, unsigned checksum);
    static int64_t FILETIME_FromTimeStr(const char* text);
    bool VerifySelfWithEmbededChecksum(const char* path, const char* attributeName);

    // ---- field queries ----
    bool GetFailed() const { return fail.failed; }
    int32_t GetFailed_Code() const { return fail.failCode.code; }
    int32_t GetFailed_SubCode() const { return fail.failCode.subcode; }
    int32_t GetFailed_OsError() const { return fail.failCode.osError; }
    uint32_t GetFailed_Win32Error() const { return fail.failCode.win32Error; }
    int32_t GetFailed_Operation() const { return static_cast<int32_t>(fail.failCode.operation); }
    int32_t GetFailed_Line() const { return fail.failLine; }
    const char* GetFailed_File() const { return fail.failFile.c_str(); }
    bool AvailabilityWasChecked() const { return availabilityChecked; }
    bool SoftwareUpdateProcessAvailable() const { return updateAvailable; }
    bool SoftwareUpdateProcessIsMandatoryUpdate() const { return mandatoryUpdate; }
    bool SoftwareUpdateProcessIsPatching() const { return updateState != UPDATE_IDLE; }
    const char* GetLauncherUpdateURL() const { return launcherURL.c_str(); }
    const char* GetLocalDownloadPathChar() const { return localDownloadPath.c_str(); }
    void SetLocalDownloadPathChar(const char* folder) { localDownloadPath = folder ? folder : ""; }
    void SetSoftwareUpdateProcessLocalPath(const char* folder) { localUpdatePath = folder ? folder : ""; }
    void SetSoftwareUpdateProcessServerDownloadURL(const char* url);
    void SetSoftwareUpdateProcessServerDownloadVerCur(const char* name);

    // ---- progress (any thread during a download step) ----
    int32_t GetSoftwareUpdateFilesTotal() const;
    int32_t GetSoftwareUpdateFilesCompleted() const;
    int32_t GetSoftwareUpdateFilesRemaining() const;
    int64_t GetSoftwareUpdateBytesTotal() const;
    int64_t GetSoftwareUpdateBytesCompleted() const;
    uint64_t GetSoftwareUpdateBytesRemaining() const;
    const char* GetSoftwareUpdateCurFileName();
    int64_t GetSoftwareUpdateCurFileLengthTotal() const;
    int64_t GetSoftwareUpdateCurFileLengthCompleted() const;

    // ---- read-only views (tests, diagnostics) ----
    int32_t UpdateState() const { return updateState; }
    const std::vector<InstallName>& PresentFiles() const { return presentFiles; }
    const std::vector<InstallName>& MissingFiles() const { return missingFiles; }
    const std::vector<uint64_t>& MissingLength() const { return missingLength; }
    const std::vector<uint32_t>& MissingChecksum() const { return missingChecksum; }
    const std::vector<InstallName>& ExtraneousFiles() const { return extraneousFiles; }
    const std::vector<InstallName>& FoundInDownloads() const { return foundInDownloads; }
    const std::vector<std::string>& FailedFiles() const { return failedFiles; }
    const std::string& VerCur() const { return verCur; }
    const std::string& VerNew() const { return verNew; }
    Downloader* GetDownloader() { return downloader.get(); }
    // The comparison over manifests already loaded (tests and the benchmark load their own).
    void SetManifestsForTesting(update_files::Manifest local, update_files::Manifest server);
    // The installed manifest's name, which otherwise only a check or a placement sets.
    void SetLocalManifestForTesting(const std::string& name) { localManifest = name; }

private:
    std::string installPath(const std::string& relative) const;
    std::string downloadPath(const std::string& relative) const;
    // The download folder in normal form, for joining names to it.
    std::string normalDownloadFolder() const;
    void ensurePrivateStaging();
    // The whole placement, entered once: the failure is recorded here, at the patcher's own site.
    void placeRelease();
    void recordPlacementFailure(const PlacementFailure& failure);
    void readVersionFileNameInto();
    // The installed game version file's name as the version-file-name file gives it now.
    std::string installedVersionFileName() const;
    void evaluateCheck();
    // The installed release is still the one the comparison read.
    bool installedAsCompared() const;

    std::unique_ptr<Downloader> downloader;
    update_files::Manifest serverManifestDoc;
    update_files::Manifest localManifestDoc;
    std::vector<InstallName> presentFiles;
    std::vector<InstallName> missingFiles;
    std::vector<InstallName> extraneousFiles;
    std::vector<int64_t> missingModified;
    std::vector<uint64_t> missingLength;
    std::vector<uint32_t> missingChecksum;
    std::vector<InstallName> foundInDownloads;
    std::vector<std::string> failedFiles;
    std::string verCur, verNew, mandatoryVersion, launcherVerCur, launcherVerNew, launcherURL;
    std::string manifestChecksum = "-1", verCurChecksum = "-1";
    std::string localManifest, serverManifest;
    // What the check read of the installed release (the manifest's entries are in localManifestDoc).
    InstalledRelease compared;
    std::string localUpdatePath;
    std::string resolvedUpdatePath;
    bool updateAvailable = false;
    bool mandatoryUpdate = false;
    bool availabilityChecked = false;
    bool versionFilesRequested = false;
    int32_t updateState = UPDATE_IDLE;
    bool namesIgnoreCase = false;
    PatcherFailure fail;
    std::string localDownloadPath;
    std::string curFileName;
};

}  // namespace qavra::updater
