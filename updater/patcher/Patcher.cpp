// The patcher's steps: the version check, the downloads, the placement request and the verification, and the failure
// each records.
#include "patcher/Patcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "downloader/CRC32.h"
#include "downloader/DownloaderSettings.h"
#include "downloader/FileHelpers.h"
#include "downloader/InstallName.h"
#include "downloader/SafePath.h"
#include "log/Log.h"
#include "patcher/InstalledRelease.h"
#include "patcher/Placement.h"
#include "patcher/ReleaseComparison.h"
#include "patcher/UpdaterTemporaries.h"

namespace qavra::updater {

namespace fs = std::filesystem;
using namespace update_files;

namespace {

constexpr const char* PATCHER_VERSION = "1.3.1";

// Built on first use and shared by all Patcher objects of the process. placeRelease copies it into
// its request, so a hook set later affects the next placement, not one already under way.
PlacementHook& placementHook() {
    static PlacementHook hook;
    return hook;
}

// A name used in the install folder: it stays inside and never leads into the placement's folder.
bool isSafeName(const std::string& name) {
    // An empty name is refused here, so a caller that allows one, as placeRelease does for the
    // local manifest, has to test for that before it asks.
    return !name.empty() && SafeInstallPath(name).has_value();
}

}  // namespace

// One object for the process, handed out by reference. Init copies updateRoot from it into the
// downloader, so a change made afterwards takes effect at the next Init.
PatcherSettings& GetPatcherSettings() {
    static PatcherSettings settings;
    return settings;
}

void SetPlacementHookForTesting(PlacementHook hook) {
    placementHook() = std::move(hook);
}

Patcher::Patcher() = default;
Patcher::~Patcher() = default;

// ---- initialisation and version check ----------------------------------------------------------

void Patcher::Init(const char* downloadFolder, const char* installFolder) {
    // The old downloader is destroyed before the new one is built. Assigning the new one directly
    // would build it first, and the two would exist side by side for a moment.
    downloader.reset();
    downloader = std::make_unique<Downloader>();
    serverManifestDoc = Manifest{};
    localManifestDoc = Manifest{};
    presentFiles.clear();
    missingFiles.clear();
    missingLength.clear();
    missingModified.clear();
    missingChecksum.clear();
    extraneousFiles.clear();
    foundInDownloads.clear();
    failedFiles.clear();
    verCur.clear();
    compared = {};
    verNew.clear();
    mandatoryVersion.clear();
    launcherVerCur.clear();
    launcherVerNew.clear();
    launcherURL.clear();
    updateAvailable = mandatoryUpdate = availabilityChecked = versionFilesRequested = false;
    updateState = UPDATE_IDLE;
    fail.Init();
    serverManifest.clear();
    localUpdatePath.clear();

    downloader->SetServerURLPath(GetPatcherSettings().updateRoot.c_str());
    downloader->SetServerVerCurFilename(DEFAULT_GAME_VERSION_FILE);
    // localDownloadPath was not cleared above, so a null downloadFolder keeps the folder of the
    // previous Init. localUpdatePath was cleared, so a null installFolder leaves it empty and
    // leads to the early return below.
    if (downloadFolder) localDownloadPath = downloadFolder;
    if (installFolder) localUpdatePath = installFolder;
    downloader->SetLocalPath(localDownloadPath.c_str());
    ensurePrivateStaging();

    // Without an install folder (a reset) there is no version-file-name file to read, and none
    // is written into the working folder.
    if (localUpdatePath.empty()) {
        downloader->SetLocalVerCurFilename(DEFAULT_GAME_VERSION_FILE);
        return;
    }
    // A placement killed before its commit left the old release partly replaced: it is put back
    // before anything reads the install folder (after the commit, what it kept is cleared away).
    if (Placement::RecoverInterrupted(localUpdatePath) == PlacementJournal::Settled::REFUSED) {
        // Init goes on after recording this. SoftwareUpdateProcessCheck finds the failure before
        // it has requested anything and ends the check at once, and Update does nothing while a
        // failure stands.
        fail.SetFail(DL_FAIL_PLACEMENT_JOURNAL, 0);
        PATCHER_FAIL_SITE(fail);
        LogPatcherError(fail, patcher_errors::PLACEMENT_JOURNAL, localUpdatePath.c_str(),
                        GetFailCodeLogHint(DL_FAIL_PLACEMENT_JOURNAL));
    }
    RemoveTemporariesLeft(localUpdatePath);
    const std::string nameFile = localUpdatePath + VERSION_FILE_NAME_FILE;
    if (!ReadVersionFileName(nameFile)) {
        LogText(FormatLogText("Patcher: %s not found. Creating new one.\n", VERSION_FILE_NAME_FILE));
        // The length counts the terminating zero byte, so the file holds the name as a complete C
        // string.
        SaveFile(nameFile.c_str(), DEFAULT_GAME_VERSION_FILE, std::strlen(DEFAULT_GAME_VERSION_FILE) + 1);
    }
    // The name is read back from the disk, not assumed from the write above. If SaveFile failed,
    // installedVersionFileName falls back to the default, so the downloader gets a usable name
    // either way.
    readVersionFileNameInto();
}

void Patcher::readVersionFileNameInto() {
    downloader->SetLocalVerCurFilename(installedVersionFileName().c_str());
}

std::string Patcher::installedVersionFileName() const {
    // A name that would leave the install folder is never used; the default stands in for it.
    auto name = ReadVersionFileName(localUpdatePath + VERSION_FILE_NAME_FILE);
    // An unreadable name file and an unsafe name end the same way, with the default. The file on
    // the disk is not corrected here.
    if (!name || !isSafeName(*name)) name = DEFAULT_GAME_VERSION_FILE;
    return *name;
}

bool Patcher::installedAsCompared() const {
    // Read as the check read it, so the same bytes always compare equal.
    if (ReadInstalledRelease(localUpdatePath, installedVersionFileName()).release != compared) return false;
    // The first test has shown that the version file still holds the compared manifest name, so
    // this opens the manifest the installed release names now. Its entries must equal those read
    // in UPDATE_WAIT_MANIFEST; a manifest that no longer reads as OK counts as a changed release.
    Manifest installed;
    return ReadManifest(installPath(compared.manifestName), false, installed) == ReadResult::OK &&
           installed.entries == localManifestDoc.entries;
}

// Called by Init and again before the version files and the manifest are requested, because
// DeleteFolderHierarcy may have removed the folder in between. Errors are not reported from here;
// a folder that could not be made shows up when something is written into it.
void Patcher::ensurePrivateStaging() {
    if (localDownloadPath.empty()) return;
    fs::path folder = fs::path(localDownloadPath).lexically_normal();
    // "/tmp/stage/" normalises to a path with an empty last part, and its parent is "/tmp/stage".
    // The final slash has to go because lstat on a name that ends in one would follow a link
    // instead of showing it.
    if (folder.has_filename() == false) folder = folder.parent_path();
    std::error_code ec;
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    // Missing parents were made with default permissions; only the last folder is private. It is
    // created with 0700 from the start, so there is no moment when others can open it. EEXIST is
    // no error: the existing folder is examined next.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
    struct stat st;
    // Only a real folder of ours is tightened; a link is left for the copy checks to refuse.
    if (lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 0777) != 0700) {
        chmod(folder.c_str(), 0700);
    }
}

bool Patcher::InternetConnected() {
    return downloader && downloader->InternetConnected();
}

// Must come after Init, which builds a new downloader and gives it updateRoot again. Before the
// first Init, or with a null url, the call has no effect.
void Patcher::SetSoftwareUpdateProcessServerDownloadURL(const char* url) {
    if (downloader && url) downloader->SetServerURLPath(url);
}

// The name is taken unchecked here; SoftwareUpdateProcessCheck tests it with isSafeName before the
// first request. Init puts the default back, so this too has to follow Init.
void Patcher::SetSoftwareUpdateProcessServerDownloadVerCur(const char* name) {
    if (downloader && name) downloader->SetServerVerCurFilename(name);
}

// A malformed version is neither different from nor greater than anything; the check refuses
// it before it compares.
bool Patcher::VerAInequalityB(const std::string& a, const std::string& b) {
    auto order = CompareVersions(a, b);
    return order && *order != 0;
}
bool Patcher::VerAGreaterB(const std::string& a, const std::string& b) {
    auto order = CompareVersions(a, b);
    return order && *order > 0;
}

// The launcher is updated only to a greater version, while evaluateCheck offers a game release on
// any difference. With 1.5.0 installed and 1.4.0 on the server, the game counts as updatable and
// the launcher does not.
bool Patcher::IsLauncherUpdateAvailable() const {
    return VerAGreaterB(launcherVerNew, launcherVerCur);
}

// Three outcomes need telling apart. A file that does not load gives an empty text and records
// nothing; a loaded file without a root records DL_FAIL_XML; a missing attribute gives the
// default, or records DL_FAIL_XML when the default is null. Passing a default is therefore how a
// caller marks an attribute as optional.
std::string Patcher::FetchAttribute(const char* path, const char* name, const char* defaultValue) {
    const RootAttributes read = ReadRootAttributes(path, {name});
    if (!read.loaded) return {};
    if (!read.rooted) {
        fail.SetFail(DL_FAIL_XML, 0);
        PATCHER_FAIL_SITE(fail);
        return {};
    }
    if (read.values[0]) return *read.values[0];
    if (defaultValue) return defaultValue;
    fail.SetFail(DL_FAIL_XML, 0);
    PATCHER_FAIL_SITE(fail);
    return {};
}

void Patcher::GetVerCur(char* out) {
    if (downloader) {
        // Read from the disk at each call, so this getter can also record a failure in fail when
        // the version file loads but lacks the attribute. Without a downloader the last known
        // verCur is handed out.
        verCur = FetchAttribute((localUpdatePath + downloader->GetLocalVerCurFilename()).c_str(), "version", nullptr);
    }
    // The caller must provide verCur.size() + 1 bytes, since the terminating zero is copied too:
    // "1.12.3" takes 7.
    std::memcpy(out, verCur.c_str(), verCur.size() + 1);
}

void Patcher::GetVerNew(char* out) const {
    // The same rule as in GetVerCur: the buffer must hold the text and its terminating zero. The
    // value is the one the last check read; nothing is fetched here.
    std::memcpy(out, verNew.c_str(), verNew.size() + 1);
}

// Polled by the caller. The first call starts both downloads, later ones move them on, and true
// means that the check has ended, not that it went well: the outcome is in fail, updateAvailable
// and mandatoryUpdate.
bool Patcher::SoftwareUpdateProcessCheck() {
    if (!downloader) {
        Log("Downloader object is null.\n");
        return false;
    }
    // A finished check keeps its result, so polling once more neither fetches nor evaluates again.
    if (availabilityChecked) return true;
    // Initialisation refused an interrupted placement's journal: this check failed before it began.
    if (fail.failed && !versionFilesRequested) {
        availabilityChecked = true;
        return true;
    }
    const std::string serverName = downloader->GetServerVerCurFilename();
    if (!versionFilesRequested) {
        // Set before anything can return, so the log lines, the name test and the two requests
        // happen in one call only; the polls that follow go straight to the downloader.
        versionFilesRequested = true;
        LogText(FormatLogText("Patcher: Patcher Version Number: \"%s\".\n", PATCHER_VERSION));
        LogText(FormatLogText("Patcher: Local download path set to \"%s\".\n", localDownloadPath.c_str()));
        LogText(FormatLogText("Patcher: Server URL path set to \"%s\".\n", downloader->GetServerURLPath()));
        LogText(FormatLogText("Patcher: Local update path set to \"%s\".\n", localUpdatePath.c_str()));
        // The name comes from preferences or remote configuration: it must stay a plain name
        // below the download and install folders.
        if (!isSafeName(serverName)) {
            LogText(FormatLogText("Patcher: Refusing server version file name \"%s\".\n", serverName.c_str()));
            fail.SetFail(DL_FAIL_XML, 0);
            PATCHER_FAIL_SITE(fail);
            availabilityChecked = true;
            return true;
        }
        ensurePrivateStaging();
        LogText(FormatLogText("Patcher: Kicking download of \"%s\"...\n", serverName.c_str()));
        // Nothing is known about these two files in advance, so they are requested with length 0,
        // no file time and no checksum. The cap is what limits how much is accepted for them.
        const uint64_t cap = GetDownloaderSettings().maxVersionFileBytes;
        downloader->Download(serverName, 0, Downloader::m_noFileTime, NO_CHECKSUM, nullptr, cap);
        LogText(FormatLogText("Patcher: Kicking download of \"%s\"...\n", LAUNCHER_VERSION_FILE));
        downloader->Download(LAUNCHER_VERSION_FILE, 0, Downloader::m_noFileTime, NO_CHECKSUM, nullptr, cap);
    }
    if (downloader->Update() > 0) return false;
    if (downloader->Failed()) {
        fail.SetFail(downloader->FailedCode());
        PATCHER_FAIL_SITE(fail);
        return false;
    }
    // Both files must have a completed record before either is judged; evaluateCheck reads
    // attributes from both.
    if (!downloader->Completed(serverName) || !downloader->Completed(LAUNCHER_VERSION_FILE)) return false;
    availabilityChecked = true;
    if (downloader->CompletedSuccessfully(serverName) && downloader->CompletedSuccessfully(LAUNCHER_VERSION_FILE)) {
        evaluateCheck();
    } else {
        // The failed file's own record: the downloader's describes only the pass that just ran.
        const bool serverFailed = !downloader->CompletedSuccessfully(serverName);
        fail.SetFail(downloader->CompletedFailure(serverFailed ? serverName : LAUNCHER_VERSION_FILE));
        PATCHER_FAIL_SITE(fail);
        LogPatcherError(fail, patcher_errors::SERVER_VERSION_FILE, GetFailCodeLogHint(fail.failCode.code));
        // No server version was read, so verNew takes the value of verCur and a comparison of the
        // two shows no difference.
        verNew = verCur;
        updateAvailable = false;
    }
    // The records are dropped last because CompletedSuccessfully and CompletedFailure above still
    // have to read them.
    downloader->ForgetCompleted(serverName);
    downloader->ForgetCompleted(LAUNCHER_VERSION_FILE);
    return true;
}

// Runs once both server files are in. A missing attribute is recorded in fail but the reading goes
// on, so the log shows all the values; unreadable server files and malformed versions end it
// early. Whatever updateAvailable says, Update does not move while a failure is recorded.
void Patcher::evaluateCheck() {
    const std::string serverName = downloader->GetServerVerCurFilename();
    // Folder and name are joined as plain text here, so both folder paths must end in a slash:
    // "/games/app/" followed by the name.
    const std::string localFile = localUpdatePath + downloader->GetLocalVerCurFilename();
    const std::string serverFile = ForwardSlashes(localDownloadPath + serverName);
    const std::string localLauncher = localUpdatePath + LAUNCHER_VERSION_FILE;
    const std::string serverLauncher = ForwardSlashes(localDownloadPath + LAUNCHER_VERSION_FILE);
    Log("Patcher: Completed downloading server XML version files (Game & Launcher).\n");
    LogText(FormatLogText("Patcher: Fetching version attribute from file: \"%s\"\n", localFile.c_str()));

    // A server version file that does not parse is a damaged download, never version "".
    for (const std::string* file : {&serverFile, &serverLauncher}) {
        tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
        // This loop is needed because FetchAttribute answers an unloadable file with an empty text
        // and records no failure. Without it, a damaged download would go on to be compared as if
        // it had been read.
        if (doc.LoadFile(file->c_str()) != tinyxml2::XML_SUCCESS || !doc.FirstChildElement()) {
            LogText(FormatLogText("Patcher: Server version file \"%s\" could not be read.\n", file->c_str()));
            fail.SetFail(DL_FAIL_XML, 0);
            PATCHER_FAIL_SITE(fail);
            updateAvailable = false;
            return;
        }
    }

    // One reading of the installed release: what placement compares again under its lock.
    const InstalledReleaseReading installed = ReadInstalledRelease(localUpdatePath, downloader->GetLocalVerCurFilename());
    verCur = installed.release.version;
    if (installed.versionMissing) {
        fail.SetFail(DL_FAIL_XML, 0);
        PATCHER_FAIL_SITE(fail);
    }
    LogText(FormatLogText("Patcher: Local version is \"%s\".\n", verCur.c_str()));
    verNew = FetchAttribute(serverFile.c_str(), "version", nullptr);
    LogText(FormatLogText("Patcher: Server version is \"%s\".\n", verNew.c_str()));
    localManifest = installed.release.manifestName;
    if (installed.manifestMissing) {
        fail.SetFail(DL_FAIL_XML, 0);
        PATCHER_FAIL_SITE(fail);
    }
    LogText(FormatLogText("Patcher: Local manifest is \"%s\".\n", localManifest.c_str()));
    serverManifest = FetchAttribute(serverFile.c_str(), "manifest", nullptr);
    LogText(FormatLogText("Patcher: Server manifest is \"%s\".\n", serverManifest.c_str()));
    // "-1" stands for no checksum given. UPDATE_WAIT_MANIFEST looks for exactly this text and then
    // skips the comparison, so the default and that test have to stay the same.
    manifestChecksum = FetchAttribute(serverFile.c_str(), "manifest_checksum", "-1");
    LogText(FormatLogText("Patcher: Server manifest file checksum is \"%s\".\n", manifestChecksum.c_str()));
    verCurChecksum = FetchAttribute(serverFile.c_str(), "ver_cur_checksum", "-1");
    LogText(FormatLogText("Patcher: Server ver_cur checksum is \"%s\".\n", verCurChecksum.c_str()));
    launcherVerCur = FetchAttribute(localLauncher.c_str(), "version", nullptr);
    LogText(FormatLogText("Patcher: Local Launcher version is \"%s\".\n", launcherVerCur.c_str()));
    launcherVerNew = FetchAttribute(serverLauncher.c_str(), "version", nullptr);
    LogText(FormatLogText("Patcher: Server Launcher version is \"%s\".\n", launcherVerNew.c_str()));
    launcherURL = FetchAttribute(serverLauncher.c_str(), "URL", nullptr);
    LogText(FormatLogText("Patcher: Launcher URL for updating self is \"%s\".\n", launcherURL.c_str()));
    mandatoryVersion = FetchAttribute(serverFile.c_str(), "mandatory_version", "");
    // Taken before the loop below may clear localManifest. installedAsCompared later sets it
    // against a fresh reading of the same file, so it has to keep the texts as the disk gave them.
    compared = installed.release;

    // Manifest names become paths in both folders.
    for (std::string* name : {&localManifest, &serverManifest}) {
        // Empty names are passed over because a missing attribute has already been recorded, and
        // an installed version file that does not load gives an empty name without a failure. A
        // refused name is cleared and the loop goes on, so both names are tested and logged.
        if (!name->empty() && !isSafeName(*name)) {
            LogText(FormatLogText("Patcher: Refusing manifest name \"%s\".\n", name->c_str()));
            name->clear();
            fail.SetFail(DL_FAIL_XML, 0);
            PATCHER_FAIL_SITE(fail);
        }
    }
    // Fetched into one folder and placed into another, each needs a name of its own.
    if (!serverManifest.empty() && InstallNamesCollide(serverManifest, serverName)) {
        LogText(FormatLogText("Patcher: Refusing manifest name \"%s\": the version file \"%s\" takes it.\n",
                              serverManifest.c_str(), serverName.c_str()));
        serverManifest.clear();
        fail.SetFail(DL_FAIL_XML, 0);
        PATCHER_FAIL_SITE(fail);
    }

    // A number too large for its 32 bits would compare as another version: refused like a
    // damaged version file.
    for (const std::string* version : {&verNew, &verCur, &mandatoryVersion, &launcherVerNew, &launcherVerCur}) {
        if (!ParseVersion(*version)) {
            LogText(FormatLogText("Patcher: Refusing malformed version \"%s\".\n", version->c_str()));
            fail.SetFail(DL_FAIL_XML, 0);
            PATCHER_FAIL_SITE(fail);
            updateAvailable = false;
            return;
        }
    }

    updateAvailable = VerAInequalityB(verNew, verCur);
    if (updateAvailable) {
        // Decided only once an update is available. With 1.2.0 installed and a mandatory_version
        // of 1.3.0 the update is mandatory; with 1.3.0 or later installed it is optional.
        mandatoryUpdate = !mandatoryVersion.empty() && VerAGreaterB(mandatoryVersion, verCur);
        LogText(FormatLogText("Patcher: Update available (%s != %s) %s \n", verCur.c_str(), verNew.c_str(),
                              verCur == verNew ? "true" : "false"));
        return;
    }
    // Equal versions can still mean an update, when the server's version file goes by another name
    // than the one recorded in the install folder. The recorded text is compared as written,
    // without the fallback to the default that installedVersionFileName applies.
    auto installedName = ReadVersionFileName(localUpdatePath + VERSION_FILE_NAME_FILE);
    if (!installedName) LogText(FormatLogText("Patcher: Load File Failed Filename: %s\n", VERSION_FILE_NAME_FILE));
    const std::string text = installedName.value_or("");
    updateAvailable = serverName != text;
    if (updateAvailable) {
        LogText(FormatLogText("Patcher: Update available due to file namechange (%s != %s) %s \n", serverName.c_str(),
                              text.c_str(), verCur == verNew ? "true" : "false"));
    } else {
        Log("Patcher: No update available, deleting temp files...\n");
        // The server's version files lie in this folder too, so it may go only now that their
        // attributes have been read.
        DeleteFolderHierarcy(localDownloadPath);
    }
}

bool Patcher::LoadFile(const char* path, void* buffer) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return false;
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    // The buffer must have room for the whole file, for example as measured by GetFileLength. The
    // size is taken before the file is opened: if it has shrunk since, the short read gives false;
    // if it has grown, the rest is not read. No terminating zero is added.
    size_t size = static_cast<size_t>(st.st_size);
    size_t got = size ? std::fread(buffer, 1, size, f) : 0;
    std::fclose(f);
    return got == size;
}

bool Patcher::SaveFile(const char* path, const void* data, unsigned long length) {
    // Written beside the target and renamed over it: a reader sees the old or the new file. The
    // temporary stays open (and locked) until it is renamed, so only one a kill left is swept.
    std::string temp = std::string(path) + std::string(SAVED_TEMPORARY_INFIX) + "XXXXXX";
    // The template stands in the target's own folder, which keeps the final rename inside one file
    // system; rename cannot move a file to another one.
    int fd = CreateTemporary(temp);
    if (fd < 0) {
        LogText(FormatLogText("Patcher: %s file handle could not be created.\n", path));
        return false;
    }
    // The rename carries the temporary's permissions over to the target, so the mode wanted there
    // is set here: readable by all, writable by the owner.
    fchmod(fd, 0644);
    const char* bytes = static_cast<const char*>(data);
    unsigned long left = length;
    while (left > 0) {
        // write may take fewer bytes than offered. If it takes 4096 of 5000, the pointer moves on
        // by 4096 and the next round offers the remaining 904. An interrupted call is repeated
        // with nothing moved.
        ssize_t n = write(fd, bytes, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is copied first, because the logging and clean-up calls that follow may change
            // it.
            int e = errno;
            LogText(FormatLogText("Patcher: %s could not be saved. Error code %d.\n", path, e));
            close(fd);
            unlink(temp.c_str());
            return false;
        }
        bytes += n;
        left -= static_cast<unsigned long>(n);
    }
    // The bytes must be on the disk before the rename. Otherwise a crash shortly after it could
    // leave the target's name on a file whose content was not yet written, with the old file
    // already gone.
    if (fsync(fd) != 0) {
        int e = errno;
        LogText(FormatLogText("Patcher: %s file handle could not be closed. Error code %d.\n", path, e));
        unlink(temp.c_str());
        close(fd);
        return false;
    }
    if (rename(temp.c_str(), path) != 0) {
        int e = errno;
        LogText(FormatLogText("Patcher: %s could not be saved. Error code %d.\n", path, e));
        unlink(temp.c_str());
        close(fd);
        return false;
    }
    close(fd);  // on the disk already (fsync)
    return true;
}

bool Patcher::DelFile(const char* path) {
    // Only an answer of 1 from Delete_File counts as deleted. A null path gives false without a
    // call.
    return path && Delete_File(path) == 1;
}

// The text lives in resolvedUpdatePath, so the returned pointer is good until the next call or the
// end of this object. An empty install folder is taken as the working folder.
const char* Patcher::GetLocalUpdatePath() {
    std::string path = localUpdatePath.empty() ? "." : localUpdatePath;
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) {
        resolvedUpdatePath = resolved;
    } else {
        // Not there (yet): the absolute form of the text as given.
        std::error_code ec;
        resolvedUpdatePath = fs::absolute(path, ec).lexically_normal().string();
    }
    // The result ends in exactly the slash that plain joining with a name needs: "/games/app"
    // becomes "/games/app/", while "/" stays as it is.
    if (resolvedUpdatePath.empty() || resolvedUpdatePath.back() != '/') resolvedUpdatePath += '/';
    return resolvedUpdatePath.c_str();
}

void Patcher::SoftwareUpdateProcessReset() {
    // Outside UPDATE_IDLE the call does nothing, since Init would throw away the downloader in the
    // middle of an update. The two nulls keep the download folder but forget the install folder,
    // so Init has to be given one again before the next check.
    if (updateState == UPDATE_IDLE) Init(nullptr, nullptr);
}

// ---- update state machine ------------------------------------------------------------------------

bool Patcher::SoftwareUpdateProcessPrep() {
    if (updateState == UPDATE_WAIT_FILES) return true;
    if (updateState == UPDATE_IDLE) updateState = UPDATE_KICK_MANIFEST;
    Update();
    return false;
}

// True means that the waiting is over, after success and after a failure alike. The caller must
// stop at the first true: the state is then UPDATE_PLACE_FILES, and one more Update would begin
// the placement.
bool Patcher::SoftwareUpdateProcessDownload() {
    return Update() == 0;
}

// Lets a polling caller rest between two calls instead of spinning. Without a downloader there is
// nothing to wait on, so it simply sleeps.
void Patcher::SoftwareUpdateProcessDownloadPause(int maxMilliseconds) {
    if (downloader) {
        downloader->Wait(maxMilliseconds);
    } else {
        OS_Sleep(maxMilliseconds);
    }
}

// Expected once the downloads are in. The whole placement then runs inside this one call, and the
// result is 0 whether it succeeded or not; the failure record tells the two apart.
int32_t Patcher::SoftwareUpdateProcessPatch() {
    return Update();
}

// 0 stands for an empty file as well as for one that cannot be opened or measured, so it does not
// prove that a file is there.
uint64_t Patcher::GetFileLength(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    uint64_t length = 0;
    if (fseeko(f, 0, SEEK_END) == 0) {
        off_t end = ftello(f);
        if (end > 0) length = static_cast<uint64_t>(end);
    }
    std::fclose(f);
    return length;
}

// An empty result means that JoinInstall refused the name. Callers that go on to use the path have
// to test for it, as VerifyLocalSoftwareFiles does. An empty install folder is read as the working
// folder.
std::string Patcher::installPath(const std::string& relative) const {
    auto p = JoinInstall(localUpdatePath.empty() ? "." : localUpdatePath, relative);
    return p ? p->string() : std::string();
}

// Works on the text alone, without asking the disk, so links are not resolved.
// MakeSoftwareUpdateList hands the same text to the comparison, so both form download paths from
// one spelling of the folder.
std::string Patcher::normalDownloadFolder() const {
    return std::filesystem::path(localDownloadPath.empty() ? "." : localDownloadPath).lexically_normal().native();
}

std::string Patcher::downloadPath(const std::string& relative) const {
    return JoinInsideText(normalDownloadFolder(), relative).value_or(std::string());
}

// One call handles one state. -1 means call again, 0 means that a stage has ended or a failure is
// recorded, and a positive number is the count of files left plus one. Once fail is set nothing
// moves until Init clears it.
int32_t Patcher::Update() {
    if (fail.failed) return 0;
    switch (updateState) {
        case UPDATE_KICK_MANIFEST: {
            ensurePrivateStaging();
            LogText(FormatLogText("Patcher: Kicking download of \"%s\"...\n", serverManifest.c_str()));
            // Requested without a checksum: the one from the version file is compared in the next
            // state, on the file as it lies on the disk. Until then the cap limits its size.
            downloader->Download(serverManifest, 0, Downloader::m_noFileTime, NO_CHECKSUM, nullptr,
                                 GetDownloaderSettings().maxManifestBytes);
            updateState = UPDATE_WAIT_MANIFEST;
            return -1;
        }
        case UPDATE_WAIT_MANIFEST: {
            downloader->Update();
            if (downloader->Failed()) {
                fail.SetFail(downloader->FailedCode());
                PATCHER_FAIL_SITE(fail);
                LogPatcherError(fail, patcher_errors::SERVER_MANIFEST_DOWNLOAD, GetFailCodeLogHint(fail.failCode.code));
                return 0;
            }
            if (!downloader->Completed(serverManifest)) return -1;
            if (!downloader->CompletedSuccessfully(serverManifest)) {
                fail.SetFail(downloader->CompletedFailure(serverManifest));
                PATCHER_FAIL_SITE(fail);
                LogPatcherError(fail, patcher_errors::SERVER_MANIFEST_LOAD, GetFailCodeLogHint(fail.failCode.code));
                return 0;
            }
            LogText(FormatLogText("Patcher: \"%s\" was downloaded successfully.\n", serverManifest.c_str()));
            const std::string serverFile = downloadPath(serverManifest);
            const std::string localFile = installPath(localManifest);
            // Done before the manifest is parsed, so a damaged one is not read for names. A
            // checksum text that does not parse, a file that cannot be read and a different value
            // are all refused alike.
            if (manifestChecksum != "-1") {
                auto expected = ParseChecksum(manifestChecksum);
                unsigned int crc = 0;
                bool read = gCRC.FileCRC(serverFile.c_str(), &crc);
                if (!expected || !read || crc != *expected) {
                    fail.SetFail(DL_FAIL_XML, 0);
                    PATCHER_FAIL_SITE(fail);
                    char line[5000];
                    FormatManifestChecksumError(line, sizeof line, serverManifest.c_str(), fail.failLine);
                    Log(line);
                    return 0;
                }
            }
            LogText(FormatLogText("Patcher: Parsing local \"%s\"...\n", localManifest.c_str()));
            // Both manifests are read before either result is judged, because the failure of both
            // has a code of its own. Testing the local one first would report only half of it.
            ReadResult local = ReadManifest(localFile, false, localManifestDoc);
            LogText(FormatLogText("Patcher: Parsing server \"%s\"...\n", serverManifest.c_str()));
            ReadResult server = ReadManifest(serverFile, true, serverManifestDoc);
            if (local == ReadResult::LOAD_FAILED && server == ReadResult::LOAD_FAILED) {
                fail.SetFail(DL_FAIL_BOTH_MANIFESTS, 0);
                PATCHER_FAIL_SITE(fail);
                LogPatcherError(fail, patcher_errors::BOTH_MANIFESTS, localManifestDoc.xmlError,
                                serverManifestDoc.xmlError, GetFailCodeLogHint(DL_FAIL_BOTH_MANIFESTS));
                return 0;
            }
            if (local == ReadResult::LOAD_FAILED) {
                fail.SetFail(DL_FAIL_LOCAL_MANIFEST, 0);
                PATCHER_FAIL_SITE(fail);
                LogPatcherError(fail, patcher_errors::LOCAL_MANIFEST, localManifestDoc.xmlError,
                                GetFailCodeLogHint(DL_FAIL_LOCAL_MANIFEST));
                return 0;
            }
            if (server == ReadResult::LOAD_FAILED) {
                fail.SetFail(DL_FAIL_SERVER_MANIFEST, 0);
                PATCHER_FAIL_SITE(fail);
                LogPatcherError(fail, patcher_errors::SERVER_MANIFEST, serverManifestDoc.xmlError,
                                GetFailCodeLogHint(DL_FAIL_SERVER_MANIFEST));
                return 0;
            }
            if (local == ReadResult::UNSAFE_NAME || server == ReadResult::UNSAFE_NAME) {
                Log("Patcher: Refusing a manifest that names a path outside its folder.\n");
            }
            // An unsafe name ends here too, after its log line. An installed manifest without
            // entries is accepted, but a server manifest without entries is refused, since there
            // would be no release to install.
            if (local != ReadResult::OK || server != ReadResult::OK || serverManifestDoc.entries.empty()) {
                fail.SetFail(DL_FAIL_XML, 0);
                PATCHER_FAIL_SITE(fail);
                return 0;
            }
            // Set only now, because the version files and the manifest were requested before this
            // folder was known. It has to be in place before UPDATE_KICK_FILES requests the
            // release's files.
            downloader->SetServerRelPath(serverManifestDoc.folder.c_str());
            LogText(FormatLogText("Patcher: Root server folder containing files to download is \"%s\"\n",
                                  serverManifestDoc.folder.c_str()));
            Log("Patcher: Preparing for software update...\n");
            MakeSoftwareUpdateList();
            // The state moves on even when the comparison was refused; the failure test at the top
            // of Update then keeps UPDATE_KICK_FILES from running.
            updateState = UPDATE_KICK_FILES;
            return fail.failed ? 0 : -1;
        }
        case UPDATE_KICK_FILES:
            Log("Patcher: Kicking download of missing local files from server...\n");
            // The four lists run in parallel: entry i of each describes the same file. Whatever
            // adds to or removes from one has to do the same to the others.
            downloader->Download(missingFiles, missingLength, missingModified, missingChecksum);
            updateState = UPDATE_WAIT_FILES;
            return -1;
        case UPDATE_WAIT_FILES: {
            int left = downloader->Update();
            // With 3 files left the caller gets 4. Zero is kept for the end of the stage and for
            // failures.
            if (left > 0) return left + 1;
            if (downloader->Failed()) {
                fail.SetFail(downloader->FailedCode());
                PATCHER_FAIL_SITE(fail);
                const std::string last = downloader->GetFileCurName();
                LogPatcherError(fail, patcher_errors::FILE_DOWNLOADS, last.c_str(),
                                GetFailCodeLogHint(fail.failCode.code));
                return 0;
            }
            // The downloader's record tells only about the last pass: a file that failed while
            // others were still running shows only in its own completed record. Placement starts
            // only when every file is in whole.
            for (const auto& path : missingFiles) {
                if (downloader->CompletedSuccessfully(path)) continue;
                DL_FailCode own = downloader->CompletedFailure(path);
                // No completed record at all (not expected once the queues are empty) is no success either.
                if (own.code == DL_FAIL_NONE) own.code = DL_FAIL_DOWNLOAD;
                fail.SetFail(own);
                PATCHER_FAIL_SITE(fail);
                LogPatcherError(fail, patcher_errors::FILE_DOWNLOADS, path.c_str(),
                                GetFailCodeLogHint(fail.failCode.code));
                return 0;
            }
            Log("Patcher: Completed download of needed server files for update.\n");
            // The placement waits for the next call. The 0 ends the caller's download loop, and
            // SoftwareUpdateProcessPatch then starts the change of the install folder as a step of
            // its own.
            updateState = UPDATE_PLACE_FILES;
            return 0;
        }
        case UPDATE_PLACE_FILES:
            placeRelease();
            return 0;
        default:
            return -1;
    }
}

// Turns the lists made by MakeSoftwareUpdateList into one request, runs it, and takes over the new
// release's names only after success. Up to that point the patcher's own fields still describe the
// old release.
void Patcher::placeRelease() {
    const std::string serverName = downloader->GetServerVerCurFilename();
    const std::string localName = downloader->GetLocalVerCurFilename();
    PlacementRequest request;
    request.installRoot = localUpdatePath;
    request.stagingRoot = localDownloadPath;
    request.namesIgnoreCase = namesIgnoreCase;
    request.hook = placementHook();
    // Lets the placement ask whether the install folder still holds the release the check
    // compared. The request lives no longer than this call, so the captured pointer stays valid.
    request.installedAsCompared = [this] { return installedAsCompared(); };
    // The game files' names are checked names; the release's own were checked when they were read, and a name
    // that is not safe here is refused all the same.
    const bool safe = isSafeName(serverManifest) && isSafeName(serverName) &&
                      (localManifest.empty() || isSafeName(localManifest)) &&
                      (localName.empty() || isSafeName(localName));
    for (size_t i = 0; i < missingFiles.size(); ++i)
        request.files.push_back({missingFiles[i], false, i < missingLength.size() ? missingLength[i] : 0});
    // The flag marks a file that already lay in the download folder, which lets a failed copy be
    // logged as one from a previous session. No length is passed for it, hence 0.
    for (const auto& name : foundInDownloads) request.files.push_back({name, true, 0});
    for (const auto& name : extraneousFiles) request.dropped.push_back(name);
    // Tested before the placement is started, so a refused name means that nothing in the install
    // folder has been touched.
    if (!safe) {
        fail.SetFail(DL_FAIL_XML, 0);
        PATCHER_FAIL_SITE(fail);
        return;
    }
    request.serverManifest = serverManifest;
    request.localManifest = localManifest;
    request.serverVersionFile = serverName;
    request.localVersionFile = localName;

    // Every change goes through the placement's journal, on the disk before the change, and what
    // it replaces is kept aside: any failure, or a crash, up to the commit leaves the installed
    // release exactly as it was.
    const PlacementFailure failure = Placement(std::move(request)).Run();
    // After a failure the state stays at UPDATE_PLACE_FILES and the download folder is kept. With
    // fail set, further calls of Update do nothing, so the placement is not tried again until Init
    // has run.
    if (failure.site != PlacementFailure::NONE) {
        recordPlacementFailure(failure);
        return;
    }
    downloader->SetLocalVerCurFilename(serverName.c_str());
    localManifest = serverManifest;
    // Read from the placed file, not copied from verNew, so the version shown is the one now on
    // the disk. If the attribute is missing there, FetchAttribute records a failure.
    verCur = FetchAttribute(ForwardSlashes(localUpdatePath + serverName).c_str(), "version", nullptr);
    LogText(FormatLogText("Patcher: Local Game version is now \"%s\".\n", verCur.c_str()));
    availabilityChecked = false;
    updateAvailable = false;
    // Back in UPDATE_IDLE, SoftwareUpdateProcessReset takes effect again and
    // SoftwareUpdateProcessPrep would begin with the manifest.
    updateState = UPDATE_IDLE;
    Log("Patcher: Deleting temp files...\n");
    DeleteFolderHierarcy(localDownloadPath);
}

namespace {

// What the patcher records and logs for each way a placement fails: one row per site. The record's
// line is the row's, so every site keeps a line of its own.
enum SitePaths { NO_PATH, TO, FROM_TO };  // what the site's text names before the hint
constexpr int32_t SYSTEM_ERROR = 0;       // the code: minus the failed step's errno, never 0
struct PlacementSiteRow {
    PlacementFailure::Site site;
    int32_t code;
    const char* text;
    SitePaths paths;
    int line;
    const char* previousSessionText = nullptr;  // instead, for a file found from a previous session
};
using Site = PlacementFailure;
namespace says = patcher_errors;

// clang-format off
constexpr PlacementSiteRow PLACEMENT_SITES[] = {
    {Site::DOWNLOAD_PATH,       SYSTEM_ERROR,              says::DOWNLOAD_PATH,           NO_PATH, __LINE__},
    {Site::LOCKED_OUT,          SYSTEM_ERROR,              says::COPY_NEW_FILES,          FROM_TO, __LINE__},
    {Site::INSTALL_MOVED,       DL_FAIL_INSTALL_MOVED,     says::INSTALL_MOVED,           TO,      __LINE__},
    {Site::JOURNAL,             DL_FAIL_PLACEMENT_JOURNAL, says::PLACEMENT_JOURNAL,       TO,      __LINE__},
    {Site::ENSURE_DESTINATION,  DL_FAIL_FILE_SYSTEM,       says::ENSURE_DESTINATION,      FROM_TO, __LINE__},
    {Site::COPY_FILE,           SYSTEM_ERROR,              says::COPY_NEW_FILES,          FROM_TO, __LINE__,
                                                           says::COPY_PREVIOUS_SESSION_FILES},
    {Site::COPY_MANIFEST,       SYSTEM_ERROR,              says::COPY_MANIFEST,           NO_PATH, __LINE__},
    {Site::DELETE_OLD_MANIFEST, SYSTEM_ERROR,              says::DELETE_OLD_MANIFEST,     TO,      __LINE__},
    {Site::COPY_VERSION_FILE,   SYSTEM_ERROR,              says::COPY_VERSION_FILE,       NO_PATH, __LINE__},
    {Site::WRITE_JOURNAL,       SYSTEM_ERROR,              says::WRITE_PLACEMENT_JOURNAL, TO,      __LINE__},
    {Site::FLUSH,               SYSTEM_ERROR,              says::FLUSH_PLACED_FILES,      TO,      __LINE__},
};
// clang-format on

}  // namespace

void Patcher::recordPlacementFailure(const PlacementFailure& failure) {
    // The rows are searched by site, so their order does not matter, but each site needs one. A
    // new site without a row would leave at the next line with nothing recorded or logged.
    const auto row = std::find_if(std::begin(PLACEMENT_SITES), std::end(PLACEMENT_SITES),
                                  [&](const PlacementSiteRow& r) { return r.site == failure.site; });
    if (row == std::end(PLACEMENT_SITES)) return;  // NONE: nothing failed
    // A system error is stored negated, which keeps it apart from the rows' own codes: errno 13
    // becomes -13. When the failed step left no errno, EIO takes its place, so the code cannot be
    // 0.
    fail.SetFail(row->code != SYSTEM_ERROR ? row->code : -(failure.error != 0 ? failure.error : EIO), 0);
    fail.CopyFailedFilename(__FILE__);
    // File and line are set by hand here. PATCHER_FAIL_SITE at this spot would give one and the
    // same line for all the sites, while the row's line tells them apart.
    fail.failLine = row->line;
    // Only the COPY_FILE row has a second text, so for the other sites the flag makes no
    // difference.
    const char* text = failure.previousSession && row->previousSessionText ? row->previousSessionText : row->text;
    const char* hint = GetFailCodeLogHint(fail.failCode.code);
    // The row's paths value decides which arguments go to the log before the hint, so it has to
    // agree with what the row's text expects: none, the destination, or source and destination.
    switch (row->paths) {
        case NO_PATH:
            LogPatcherError(fail, text, hint);
            return;
        case TO:
            LogPatcherError(fail, text, failure.to.c_str(), hint);
            return;
        case FROM_TO:
            LogPatcherError(fail, text, failure.from.c_str(), failure.to.c_str(), hint);
            return;
    }
}

void Patcher::DeleteFolderHierarcy(std::string folder) {
    folder = ForwardSlashes(folder);
    LogText(FormatLogText("\nPatcher: DeleteFolderHierarchy with %s\n", folder.c_str()));
    if (folder.empty()) return;
    // remove_all never follows a link: a link inside the tree is removed, not what it names.
    // A final "/" would make a linked folder resolve to its target, so it is dropped.
    std::string tree = folder;
    while (tree.size() > 1 && tree.back() == '/') tree.pop_back();
    // The loop above keeps the last slash, so "/" and "///" both arrive here as "/" and are
    // refused, while "/tmp/stage//" has become "/tmp/stage". Together with the test for an empty
    // text this keeps a blank or bare setting from wiping the file system.
    if (tree == "/") return;
    std::error_code ec;
    // A folder that is not there is no error for remove_all. Other errors are only logged and
    // leave fail alone, so a leftover download folder does not turn a finished update into a
    // failed one.
    fs::remove_all(fs::path(tree), ec);
    if (ec)
        LogText(FormatLogText("Patcher: ERROR CODE #%d, failed to delete folder %s!\n", ec.value(), folder.c_str()));
}

// Removes the direct entries of the folder and keeps the folder itself. The second parameter is
// ignored.
void Patcher::DeleteAllFilesInFolder(std::string folder, bool) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        LogText(FormatLogText("Patcher: ERROR CODE #%d, failed to open directory %s!\n", ec.value(), folder.c_str()));
        return;
    }
    for (const auto& entry : it) {
        std::error_code rm;
        // remove takes files, links and empty folders. A folder with content gives an error, which
        // is logged, and the loop goes on with the next entry.
        fs::remove(entry.path(), rm);
        if (rm) {
            LogText(FormatLogText("Patcher: ERROR CODE #%d, failed to delete file %s/%s!\n", rm.value(), folder.c_str(),
                                  entry.path().filename().c_str()));
        }
    }
}

// ---- manifest comparison and verification -------------------------------------------------------

void Patcher::SetManifestsForTesting(Manifest local, Manifest server) {
    // Stands in for the reading done in UPDATE_WAIT_MANIFEST, so MakeSoftwareUpdateList can be run
    // on given manifests without a download. That method accepts a missing downloader for the same
    // use.
    localManifestDoc = std::move(local);
    serverManifestDoc = std::move(server);
}

void Patcher::MakeSoftwareUpdateList() {
    ComparedNames names;
    // Kept in a member because placeRelease passes the same answer to the placement. Both must
    // agree on whether two names that differ only in case are one file.
    namesIgnoreCase = FolderIgnoresCase(localUpdatePath);
    names.ignoreCase = namesIgnoreCase;
    names.downloadFolder = normalDownloadFolder();
    // The names the release needs for itself, its manifest and its version file. A manifest entry
    // that takes one of them is refused as TAKES_RELEASES_OWN.
    names.releaseOwn = {serverManifest, downloader ? downloader->GetServerVerCurFilename() : std::string()};
    ReleaseLists lists;
    const ComparisonRefusal refusal = CompareReleases(localManifestDoc, serverManifestDoc, names, lists);
    // The lists are taken over before the refusal is looked at, so after a refusal they may hold a
    // partial result. They are not used then, because the recorded failure stops Update.
    presentFiles = std::move(lists.present);
    missingFiles = std::move(lists.missing);
    missingLength = std::move(lists.missingLength);
    missingModified = std::move(lists.missingModified);
    missingChecksum = std::move(lists.missingChecksum);
    foundInDownloads = std::move(lists.found);
    extraneousFiles = std::move(lists.extraneous);
    switch (refusal.kind) {
        case ComparisonRefusal::NONE:
            return;
        case ComparisonRefusal::NO_SERVER_FILES:
        case ComparisonRefusal::NO_INSTALLED_CHECKSUM:
        case ComparisonRefusal::TAKES_RELEASES_OWN:
            fail.SetFail(DL_FAIL_XML, 0);
            PATCHER_FAIL_SITE(fail);
            return;
        case ComparisonRefusal::FILE_AND_FOLDER:
            // The same code and text as the placement's ENSURE_DESTINATION site, but found here
            // before any of the release's files has been requested.
            fail.SetFail(DL_FAIL_FILE_SYSTEM, 0);
            PATCHER_FAIL_SITE(fail);
            LogPatcherError(fail, patcher_errors::ENSURE_DESTINATION, refusal.name.c_str(), refusal.other.c_str(),
                            GetFailCodeLogHint(DL_FAIL_FILE_SYSTEM));
            return;
    }
}

bool Patcher::VerifyLocalFile(const char* path, const char*, const char* lengthText, unsigned checksum) {
    return FileMatches(path, lengthText, checksum);
}

int64_t Patcher::FILETIME_FromTimeStr(const char* text) {
    // A null text and one that does not parse both give 0, so 0 has to be read as no known time.
    return ParseModified(text ? text : "").value_or(0);
}

bool Patcher::VerifyLocalSoftwareFiles(bool fromDownloads) {
    LogText(FormatLogText("Patcher: Parsing local \"%s\"...\n", localManifest.c_str()));
    // fromDownloads only chooses the list: the downloaded server manifest or the installed one.
    // The files examined are those of the install folder in both cases.
    const std::string file = fromDownloads ? downloadPath(serverManifest) : installPath(localManifest);
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    doc.LoadFile(file.c_str());
    const tinyxml2::XMLElement* root = doc.FirstChildElement();
    if (!root) {
        fail.SetFail(DL_FAIL_XML, 0);
        PATCHER_FAIL_SITE(fail);
        return false;
    }
    LogText(FormatLogText("Patcher: Iterating \"%s\" to verify local files...\n", localManifest.c_str()));
    const tinyxml2::XMLNode* list = root->FirstChild();
    // A manifest without entries passes with a warning, as there is nothing in it that could fail.
    if (!list || !list->FirstChild()) {
        LogText(
            FormatLogText("Patcher: WARNING: Failed to find any files in the local manifest \"%s\".\n", file.c_str()));
        return true;
    }
    auto text = [](const tinyxml2::XMLNode* entry, const char* name) -> const char* {
        const tinyxml2::XMLElement* e = entry->FirstChildElement(name);
        // GetText gives null for an element without text, so an empty "path" or "length" is
        // treated below just like a missing one.
        return e ? e->GetText() : nullptr;
    };
    int failedCount = 0;
    for (const tinyxml2::XMLNode* entry = list->FirstChild(); entry; entry = entry->NextSibling()) {
        const char* path = text(entry, "path");
        const char* length = text(entry, "length");
        const char* modified = text(entry, "modified");
        // An incomplete entry ends the whole pass, because the manifest itself can no longer be
        // relied on. A file that merely does not match is noted in failedFiles and the loop goes
        // on, so one pass finds all of them.
        if (!path || !length || !modified) {
            fail.SetFail(DL_FAIL_XML, 0);
            PATCHER_FAIL_SITE(fail);
            return false;
        }
        const std::string target = installPath(path);
        // NO_CHECKSUM leaves the length as what is compared. The modified time has to be present
        // in the entry but serves only the log line.
        if (target.empty() || !VerifyLocalFile(target.c_str(), nullptr, length, NO_CHECKSUM)) {
            LogText(
                FormatLogText("\nPatcher: ERROR: \"%s\" failed the file integrity test (modified=%s, length=%s)!\n\n",
                              target.empty() ? path : target.c_str(), modified, length));
            failedFiles.push_back(path);
            // Counted apart from failedFiles, which only Init empties: the result then speaks for
            // this pass, even when an earlier one left names in the list.
            ++failedCount;
        }
        if (fail.failed) {
            Log("\nPatcher: ERROR: Local Manifest is missing or corrupt!\n\n");
            fail.SetFail(DL_FAIL_VERIFY_MANIFEST, 0);
            PATCHER_FAIL_SITE(fail);
            return false;
        }
    }
    return failedCount == 0;
}

// The file carries a checksum of itself, taken while the attribute held "-1". To check it, the
// attribute is set back to "-1", the document is saved beside the original and that copy is
// summed. This works only if saving gives the same bytes as when the checksum was made, hence the
// preserved whitespace.
bool Patcher::VerifySelfWithEmbededChecksum(const char* path, const char* attributeName) {
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.LoadFile(path) != tinyxml2::XML_SUCCESS) return false;
    tinyxml2::XMLElement* root = doc.FirstChildElement();
    if (!root) {
        fail.SetFail(DL_FAIL_XML, 0);
        PATCHER_FAIL_SITE(fail);
        return false;
    }
    const char* value = root->Attribute(attributeName);
    // A file without the attribute makes no claim about itself and passes.
    if (!value) return true;
    auto expected = ParseChecksum(value);
    // Must come after ParseChecksum: value points into the attribute's own text, which this call
    // replaces.
    root->SetAttribute(attributeName, "-1");
    const std::string temp = std::string(path) + ".tmp";
    if (doc.SaveFile(temp.c_str(), false) != tinyxml2::XML_SUCCESS) return false;
    unsigned int crc = 0;
    bool read = gCRC.FileCRC(temp.c_str(), &crc);
    // Deleted before the result is judged, so the copy is gone whether the checksum matches or
    // not.
    Delete_File(temp.c_str());
    return expected && read && crc == *expected;
}

// ---- progress ------------------------------------------------------------------------------------

int32_t Patcher::GetSoftwareUpdateFilesTotal() const {
    // This and the getters below give 0 without a downloader, so a progress display can ask before
    // Init.
    return downloader ? downloader->GetFilesTotal() : 0;
}
int32_t Patcher::GetSoftwareUpdateFilesCompleted() const {
    return downloader ? downloader->GetFilesCompleted() : 0;
}
int32_t Patcher::GetSoftwareUpdateFilesRemaining() const {
    return downloader ? downloader->GetFilesRemaining() : 0;
}
int64_t Patcher::GetSoftwareUpdateBytesTotal() const {
    return downloader ? static_cast<int64_t>(downloader->GetBytesTotal()) : 0;
}
int64_t Patcher::GetSoftwareUpdateBytesCompleted() const {
    return downloader ? static_cast<int64_t>(downloader->GetBytesCompleted()) : 0;
}
uint64_t Patcher::GetSoftwareUpdateBytesRemaining() const {
    return downloader ? downloader->GetBytesRemaining() : 0;
}
const char* Patcher::GetSoftwareUpdateCurFileName() {
    // The name is kept in a member so that the returned pointer outlives this call; it is good
    // until the next one.
    curFileName = downloader ? downloader->GetFileCurName() : std::string();
    return curFileName.c_str();
}
int64_t Patcher::GetSoftwareUpdateCurFileLengthTotal() const {
    return downloader ? static_cast<int64_t>(downloader->GetFileCurLengthTotal()) : 0;
}
int64_t Patcher::GetSoftwareUpdateCurFileLengthCompleted() const {
    return downloader ? static_cast<int64_t>(downloader->GetFileCurLengthCompleted()) : 0;
}

}  // namespace qavra::updater
