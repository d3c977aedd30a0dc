#include "Patcher.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "CRC32.h"
#include "FileHelpers.h"
#include "Log.h"
#include "PlacementUndo.h"
#include "SafePath.h"

namespace fs = std::filesystem;
using namespace update_files;

namespace {

constexpr const char* PATCHER_VERSION = "1.3.1";
constexpr int PLACEMENT_TRIES = 11;
constexpr int PLACEMENT_PAUSE_MS = 100;

// Patcher log lines are formatted here; the mutex only matters if two patchers log at once.
char patcherBuff[5000];
std::mutex patcherBuffMutex;

#define PATCHER_LOG(...)                                         \
    do {                                                         \
        std::lock_guard patcherLogLock(patcherBuffMutex);        \
        H_sprintf(patcherBuff, sizeof patcherBuff, __VA_ARGS__); \
        Log(patcherBuff);                                        \
    } while (0)

PlacementHook& placementHook() {
    static PlacementHook hook;
    return hook;
}

void reachedStage(PlacementStage stage, const std::string& what) {
    if (placementHook()) placementHook()(stage, what);
}

bool isSafeName(const std::string& name) {
    return !name.empty() && SafeRelativePath(name).has_value();
}

// The folders above a relative path, outermost first ("a/b/c" gives "a", "a/b").
std::vector<std::string> foldersAbove(const std::string& relative) {
    std::vector<std::string> folders;
    for (size_t at = relative.find('/'); at != std::string::npos; at = relative.find('/', at + 1))
        folders.push_back(relative.substr(0, at));
    return folders;
}

// Left in the download folder while placement switches versions: the manifest that the new
// version file supersedes, so a run stopped after the switch can still remove it.
constexpr const char* SUPERSEDED_MANIFEST_NOTE = "Qavra_superseded_manifest.txt";

}  // namespace

// What one placement works through: the entries to place and what stands in their way.
struct PlacementPlan {
    struct Entry {
        std::string relative;
        const char* copyFailureText;
    };
    std::vector<Entry> files;
    size_t missingCount = 0;
    std::unordered_set<std::string> dropped;     // names of the extraneous files
    std::unordered_set<std::string> movedAside;  // names moved out of the way so far
    std::unordered_set<std::string> folders;     // folders known to stand as folders
};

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
    // A placement killed before its switch left the old release partly replaced: it is put back
    // before anything reads the install folder.
    PlacementUndo::Recover(localUpdatePath);
    const std::string nameFile = localUpdatePath + VERSION_FILE_NAME_FILE;
    if (!ReadVersionFileName(nameFile)) {
        PATCHER_LOG("Patcher: %s not found. Creating new one.\n", VERSION_FILE_NAME_FILE);
        SaveFile(nameFile.c_str(), DEFAULT_GAME_VERSION_FILE, std::strlen(DEFAULT_GAME_VERSION_FILE) + 1);
    }
    readVersionFileNameInto();
}

void Patcher::readVersionFileNameInto() {
    // A name that would leave the install folder is never used; the default stands in for it.
    auto name = ReadVersionFileName(localUpdatePath + VERSION_FILE_NAME_FILE);
    if (!name || !isSafeName(*name)) name = DEFAULT_GAME_VERSION_FILE;
    downloader->SetLocalVerCurFilename(name->c_str());
}

void Patcher::ensurePrivateStaging() {
    if (localDownloadPath.empty()) return;
    fs::path folder = fs::path(localDownloadPath).lexically_normal();
    if (folder.has_filename() == false) folder = folder.parent_path();
    std::error_code ec;
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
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

void Patcher::SetSoftwareUpdateProcessServerDownloadURL(const char* url) {
    if (downloader && url) downloader->SetServerURLPath(url);
}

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

bool Patcher::IsLauncherUpdateAvailable() const {
    return VerAGreaterB(launcherVerNew, launcherVerCur);
}

std::string Patcher::FetchAttribute(const char* path, const char* name, const char* defaultValue) {
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.LoadFile(path) != tinyxml2::XML_SUCCESS) return {};
    const tinyxml2::XMLElement* root = doc.FirstChildElement();
    if (!root) {
        fail.SetFail(DL_FAIL_XML, 0);
        PATCHER_FAIL_SITE(fail);
        return {};
    }
    if (const char* value = root->Attribute(name)) return value;
    if (defaultValue) return defaultValue;
    fail.SetFail(DL_FAIL_XML, 0);
    PATCHER_FAIL_SITE(fail);
    return {};
}

void Patcher::GetVerCur(char* out) {
    if (downloader) {
        verCur = FetchAttribute((localUpdatePath + downloader->GetLocalVerCurFilename()).c_str(), "version", nullptr);
    }
    std::memcpy(out, verCur.c_str(), verCur.size() + 1);
}

void Patcher::GetVerNew(char* out) const {
    std::memcpy(out, verNew.c_str(), verNew.size() + 1);
}

bool Patcher::SoftwareUpdateProcessCheck() {
    if (!downloader) {
        Log("Downloader object is null.\n");
        return false;
    }
    if (availabilityChecked) return true;
    const std::string serverName = downloader->GetServerVerCurFilename();
    if (!versionFilesRequested) {
        versionFilesRequested = true;
        PATCHER_LOG("Patcher: Patcher Version Number: \"%s\".\n", PATCHER_VERSION);
        PATCHER_LOG("Patcher: Local download path set to \"%s\".\n", localDownloadPath.c_str());
        PATCHER_LOG("Patcher: Server URL path set to \"%s\".\n", downloader->GetServerURLPath());
        PATCHER_LOG("Patcher: Local update path set to \"%s\".\n", localUpdatePath.c_str());
        // The name comes from preferences or remote configuration: it must stay a plain name
        // below the download and install folders.
        if (!isSafeName(serverName)) {
            PATCHER_LOG("Patcher: Refusing server version file name \"%s\".\n", serverName.c_str());
            fail.SetFail(DL_FAIL_XML, 0);
            PATCHER_FAIL_SITE(fail);
            availabilityChecked = true;
            return true;
        }
        ensurePrivateStaging();
        PATCHER_LOG("Patcher: Kicking download of \"%s\"...\n", serverName.c_str());
        downloader->Download(serverName, 0, Downloader::m_noFileTime, NO_CHECKSUM, nullptr);
        PATCHER_LOG("Patcher: Kicking download of \"%s\"...\n", LAUNCHER_VERSION_FILE);
        downloader->Download(LAUNCHER_VERSION_FILE, 0, Downloader::m_noFileTime, NO_CHECKSUM, nullptr);
    }
    if (downloader->Update() > 0) return false;
    if (downloader->Failed()) {
        fail.SetFail(downloader->FailedCode());
        PATCHER_FAIL_SITE(fail);
        return false;
    }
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
        verNew = verCur;
        updateAvailable = false;
    }
    downloader->ForgetCompleted(serverName);
    downloader->ForgetCompleted(LAUNCHER_VERSION_FILE);
    return true;
}

void Patcher::evaluateCheck() {
    const std::string serverName = downloader->GetServerVerCurFilename();
    const std::string localFile = localUpdatePath + downloader->GetLocalVerCurFilename();
    const std::string serverFile = ForwardSlashes(localDownloadPath + serverName);
    const std::string localLauncher = localUpdatePath + LAUNCHER_VERSION_FILE;
    const std::string serverLauncher = ForwardSlashes(localDownloadPath + LAUNCHER_VERSION_FILE);
    PATCHER_LOG("Patcher: Completed downloading server XML version files (Game & Launcher).\n");
    PATCHER_LOG("Patcher: Fetching version attribute from file: \"%s\"\n", localFile.c_str());

    // A server version file that does not parse is a damaged download, never version "".
    for (const std::string* file : {&serverFile, &serverLauncher}) {
        tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
        if (doc.LoadFile(file->c_str()) != tinyxml2::XML_SUCCESS || !doc.FirstChildElement()) {
            PATCHER_LOG("Patcher: Server version file \"%s\" could not be read.\n", file->c_str());
            fail.SetFail(DL_FAIL_XML, 0);
            PATCHER_FAIL_SITE(fail);
            updateAvailable = false;
            return;
        }
    }

    verCur = FetchAttribute(localFile.c_str(), "version", nullptr);
    PATCHER_LOG("Patcher: Local version is \"%s\".\n", verCur.c_str());
    verNew = FetchAttribute(serverFile.c_str(), "version", nullptr);
    PATCHER_LOG("Patcher: Server version is \"%s\".\n", verNew.c_str());
    localManifest = FetchAttribute(localFile.c_str(), "manifest", nullptr);
    PATCHER_LOG("Patcher: Local manifest is \"%s\".\n", localManifest.c_str());
    serverManifest = FetchAttribute(serverFile.c_str(), "manifest", nullptr);
    PATCHER_LOG("Patcher: Server manifest is \"%s\".\n", serverManifest.c_str());
    manifestChecksum = FetchAttribute(serverFile.c_str(), "manifest_checksum", "-1");
    PATCHER_LOG("Patcher: Server manifest file checksum is \"%s\".\n", manifestChecksum.c_str());
    verCurChecksum = FetchAttribute(serverFile.c_str(), "ver_cur_checksum", "-1");
    PATCHER_LOG("Patcher: Server ver_cur checksum is \"%s\".\n", verCurChecksum.c_str());
    launcherVerCur = FetchAttribute(localLauncher.c_str(), "version", nullptr);
    PATCHER_LOG("Patcher: Local Launcher version is \"%s\".\n", launcherVerCur.c_str());
    launcherVerNew = FetchAttribute(serverLauncher.c_str(), "version", nullptr);
    PATCHER_LOG("Patcher: Server Launcher version is \"%s\".\n", launcherVerNew.c_str());
    launcherURL = FetchAttribute(serverLauncher.c_str(), "URL", nullptr);
    PATCHER_LOG("Patcher: Launcher URL for updating self is \"%s\".\n", launcherURL.c_str());
    mandatoryVersion = FetchAttribute(serverFile.c_str(), "mandatory_version", "");

    // Manifest names become paths in both folders.
    for (std::string* name : {&localManifest, &serverManifest}) {
        if (!name->empty() && !isSafeName(*name)) {
            PATCHER_LOG("Patcher: Refusing manifest name \"%s\".\n", name->c_str());
            name->clear();
            fail.SetFail(DL_FAIL_XML, 0);
            PATCHER_FAIL_SITE(fail);
        }
    }

    // A number too large for its 32 bits would compare as another version: refused like a
    // damaged version file.
    for (const std::string* version : {&verNew, &verCur, &mandatoryVersion, &launcherVerNew, &launcherVerCur}) {
        if (!ParseVersion(*version)) {
            PATCHER_LOG("Patcher: Refusing malformed version \"%s\".\n", version->c_str());
            fail.SetFail(DL_FAIL_XML, 0);
            PATCHER_FAIL_SITE(fail);
            updateAvailable = false;
            return;
        }
    }

    updateAvailable = VerAInequalityB(verNew, verCur);
    if (updateAvailable) {
        mandatoryUpdate = !mandatoryVersion.empty() && VerAGreaterB(mandatoryVersion, verCur);
        PATCHER_LOG("Patcher: Update available (%s != %s) %s \n", verCur.c_str(), verNew.c_str(),
                    verCur == verNew ? "true" : "false");
        return;
    }
    auto installedName = ReadVersionFileName(localUpdatePath + VERSION_FILE_NAME_FILE);
    if (!installedName) PATCHER_LOG("Patcher: Load File Failed Filename: %s\n", VERSION_FILE_NAME_FILE);
    const std::string text = installedName.value_or("");
    updateAvailable = serverName != text;
    if (updateAvailable) {
        PATCHER_LOG("Patcher: Update available due to file namechange (%s != %s) %s \n", serverName.c_str(),
                    text.c_str(), verCur == verNew ? "true" : "false");
    } else {
        PATCHER_LOG("Patcher: No update available, deleting temp files...\n");
        removeSupersededManifest();
        DeleteFolderHierarcy(localDownloadPath);
    }
}

void Patcher::removeSupersededManifest() {
    // Kept in the install folder: the staging folder is a new one in every run.
    const std::string note = ForwardSlashes(localUpdatePath + SUPERSEDED_MANIFEST_NOTE);
    auto old = ReadVersionFileName(note);
    if (!old || localManifest.empty()) return;
    if (isSafeName(*old) && *old != localManifest) {
        const std::string path = installPath(*old);
        PATCHER_LOG("Patcher: Deleting superseded manifest \"%s\" left by an interrupted update...\n", old->c_str());
        if (!path.empty() && Delete_File(path.c_str()) != 1 && errno != ENOENT) return;
    }
    Delete_File(note.c_str());
}

bool Patcher::LoadFile(const char* path, void* buffer) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return false;
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    size_t size = static_cast<size_t>(st.st_size);
    size_t got = size ? std::fread(buffer, 1, size, f) : 0;
    std::fclose(f);
    return got == size;
}

bool Patcher::SaveFile(const char* path, const void* data, unsigned long length) {
    // Written beside the target and renamed over it: a reader sees the old or the new file.
    std::string temp = std::string(path) + ".tmp-XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        PATCHER_LOG("Patcher: %s file handle could not be created.\n", path);
        return false;
    }
    fchmod(fd, 0644);
    const char* bytes = static_cast<const char*>(data);
    unsigned long left = length;
    while (left > 0) {
        ssize_t n = write(fd, bytes, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = errno;
            PATCHER_LOG("Patcher: %s could not be saved. Error code %d.\n", path, e);
            close(fd);
            unlink(temp.c_str());
            return false;
        }
        bytes += n;
        left -= static_cast<unsigned long>(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        int e = errno;
        PATCHER_LOG("Patcher: %s file handle could not be closed. Error code %d.\n", path, e);
        unlink(temp.c_str());
        return false;
    }
    if (rename(temp.c_str(), path) != 0) {
        int e = errno;
        PATCHER_LOG("Patcher: %s could not be saved. Error code %d.\n", path, e);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

bool Patcher::DelFile(const char* path) {
    return path && Delete_File(path) == 1;
}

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
    if (resolvedUpdatePath.empty() || resolvedUpdatePath.back() != '/') resolvedUpdatePath += '/';
    return resolvedUpdatePath.c_str();
}

void Patcher::SoftwareUpdateProcessReset() {
    if (updateState == UPDATE_IDLE) Init(nullptr, nullptr);
}

// ---- update state machine ------------------------------------------------------------------------

bool Patcher::SoftwareUpdateProcessPrep() {
    if (updateState == UPDATE_WAIT_FILES) return true;
    if (updateState == UPDATE_IDLE) updateState = UPDATE_KICK_MANIFEST;
    Update();
    return false;
}

bool Patcher::SoftwareUpdateProcessDownload() {
    return Update() == 0;
}

void Patcher::SoftwareUpdateProcessDownloadPause(int maxMilliseconds) {
    if (downloader) {
        downloader->Wait(maxMilliseconds);
    } else {
        OS_Sleep(maxMilliseconds);
    }
}

int32_t Patcher::SoftwareUpdateProcessPatch() {
    return Update();
}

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

std::string Patcher::installPath(const std::string& relative) const {
    auto p = JoinInside(localUpdatePath.empty() ? "." : localUpdatePath, relative);
    return p ? p->string() : std::string();
}

std::string Patcher::downloadPath(const std::string& relative) const {
    auto p = JoinInside(localDownloadPath.empty() ? "." : localDownloadPath, relative);
    return p ? p->string() : std::string();
}

void Patcher::failFromErrno() {
    // A system call that failed without saying why still must not read as code 0.
    int e = errno != 0 ? errno : EIO;
    fail.SetFail(-e, 0);
}

template <typename Op>
bool Patcher::retried(Op op) {
    for (int i = 0; i < PLACEMENT_TRIES; ++i) {
        OS_Sleep(PLACEMENT_PAUSE_MS);
        errno = 0;
        if (op()) return true;
    }
    return false;
}

int32_t Patcher::Update() {
    if (fail.failed) return 0;
    switch (updateState) {
        case UPDATE_KICK_MANIFEST: {
            ensurePrivateStaging();
            PATCHER_LOG("Patcher: Kicking download of \"%s\"...\n", serverManifest.c_str());
            downloader->Download(serverManifest, 0, Downloader::m_noFileTime, NO_CHECKSUM, nullptr);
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
            PATCHER_LOG("Patcher: \"%s\" was downloaded successfully.\n", serverManifest.c_str());
            const std::string serverFile = downloadPath(serverManifest);
            const std::string localFile = installPath(localManifest);
            if (manifestChecksum != "-1") {
                auto expected = ParseChecksum(manifestChecksum);
                unsigned int crc = 0;
                bool read = gCRC.FileCRC(serverFile.c_str(), &crc);
                if (!expected || !read || crc != *expected) {
                    fail.SetFail(DL_FAIL_XML, 0);
                    PATCHER_FAIL_SITE(fail);
                    std::lock_guard lock(patcherBuffMutex);
                    FormatManifestChecksumError(patcherBuff, sizeof patcherBuff, serverManifest.c_str(), fail.failLine);
                    Log(patcherBuff);
                    return 0;
                }
            }
            PATCHER_LOG("Patcher: Parsing local \"%s\"...\n", localManifest.c_str());
            ReadResult local = ReadManifest(localFile, false, localManifestDoc);
            PATCHER_LOG("Patcher: Parsing server \"%s\"...\n", serverManifest.c_str());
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
                PATCHER_LOG("Patcher: Refusing a manifest that names a path outside its folder.\n");
            }
            if (local != ReadResult::OK || server != ReadResult::OK || serverManifestDoc.entries.empty()) {
                fail.SetFail(DL_FAIL_XML, 0);
                PATCHER_FAIL_SITE(fail);
                return 0;
            }
            downloader->SetServerRelPath(serverManifestDoc.folder.c_str());
            PATCHER_LOG("Patcher: Root server folder containing files to download is \"%s\"\n",
                        serverManifestDoc.folder.c_str());
            PATCHER_LOG("Patcher: Preparing for software update...\n");
            MakeSoftwareUpdateList();
            updateState = UPDATE_KICK_FILES;
            return fail.failed ? 0 : -1;
        }
        case UPDATE_KICK_FILES:
            PATCHER_LOG("Patcher: Kicking download of missing local files from server...\n");
            downloader->Download(std::vector<std::string>(missingFiles), missingLength, missingModified,
                                 missingChecksum);
            updateState = UPDATE_WAIT_FILES;
            return -1;
        case UPDATE_WAIT_FILES: {
            int left = downloader->Update();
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
            PATCHER_LOG("Patcher: Completed download of needed server files for update.\n");
            updateState = UPDATE_PLACE_FILES;
            return 0;
        }
        case UPDATE_PLACE_FILES: {
            // Every change below is journalled first and what it replaces kept aside, so any
            // failure up to the new version file puts the installed release back as it was.
            PlacementUndo undo(localUpdatePath);
            errno = 0;
            if (!undo.Lock()) {
                failFromErrno();
                PATCHER_FAIL_SITE(fail);
                LogPatcherError(fail, patcher_errors::COPY_NEW_FILES, localDownloadPath.c_str(),
                                localUpdatePath.c_str(), GetFailCodeLogHint(fail.failCode.code));
                return 0;
            }
            PlacementPlan plan;
            if (!checkPlacement(plan)) return 0;
            errno = 0;
            if (!undo.Start()) {
                failFromErrno();
                PATCHER_FAIL_SITE(fail);
                LogPatcherError(fail, patcher_errors::COPY_MANIFEST, GetFailCodeLogHint(fail.failCode.code));
                undo.RollBack();
                return 0;
            }
            reachedStage(PlacementStage::PLACEMENT_CHECKED, {});
            if (!placeRelease(undo, plan)) {
                undo.RollBack();
                return 0;
            }
            reachedStage(PlacementStage::VERSION_FILE_PLACED, downloader->GetServerVerCurFilename());

            const std::string serverName = downloader->GetServerVerCurFilename();
            const std::string localName = downloader->GetLocalVerCurFilename();
            const bool supersedes = !localManifest.empty() && localManifest != serverManifest;
            const std::string newVersion = ForwardSlashes(localUpdatePath + serverName);
            SaveFile((localUpdatePath + VERSION_FILE_NAME_FILE).c_str(), serverName.c_str(), serverName.size() + 1);
            reachedStage(PlacementStage::NAME_FILE_WRITTEN, serverName);
            downloader->SetLocalVerCurFilename(serverName.c_str());
            if (localName != serverName) {
                // The old version file under its old name; placement goes on even if it stays.
                const std::string oldVersion = ForwardSlashes(localUpdatePath + localName);
                retried([&] { return Delete_File(oldVersion.c_str()) == 1 || errno == ENOENT; });
            }
            if (supersedes) {
                PATCHER_LOG("Patcher: Deleting old local manifest file...\n");
                const std::string oldManifest = installPath(localManifest);
                if (!retried([&] { return Delete_File(oldManifest.c_str()) == 1 || errno == ENOENT; })) {
                    failFromErrno();
                    PATCHER_FAIL_SITE(fail);
                    LogPatcherError(fail, patcher_errors::DELETE_OLD_MANIFEST, localManifest.c_str(),
                                    GetFailCodeLogHint(fail.failCode.code));
                    undo.Finish();
                    return 0;
                }
            }
            if (supersedes) Delete_File(ForwardSlashes(localUpdatePath + SUPERSEDED_MANIFEST_NOTE).c_str());
            undo.Finish();
            localManifest = serverManifest;
            verCur = FetchAttribute(newVersion.c_str(), "version", nullptr);
            PATCHER_LOG("Patcher: Local Game version is now \"%s\".\n", verCur.c_str());
            availabilityChecked = false;
            updateAvailable = false;
            updateState = UPDATE_IDLE;
            PATCHER_LOG("Patcher: Deleting temp files...\n");
            DeleteFolderHierarcy(localDownloadPath);
            return 0;
        }
        default:
            return -1;
    }
}

namespace {

// Whether the entry is marked immutable or append-only: it can then be neither replaced nor
// moved, whatever the permission bits say.
bool lockedByAttribute(const std::string& path) {
    struct statx st {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) != 0) return false;
    const uint64_t locked = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    return (st.stx_attributes_mask & locked) && (st.stx_attributes & locked);
}

uint64_t roundedUp(uint64_t bytes, uint64_t block) {
    return block == 0 ? bytes : (bytes + block - 1) / block * block;
}

}  // namespace

bool Patcher::folderIgnoresCase(const std::string& folder) {
    if (folder.empty()) return false;
    std::string probe = ForwardSlashes(folder);
    while (probe.size() > 1 && probe.back() == '/') probe.pop_back();
    const size_t nameAt = probe.size() + 1;
    probe += "/Qavra_Case_Probe_XXXXXX";
    int fd = mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    std::string other = probe;
    for (size_t i = nameAt; i < other.size(); ++i)
        other[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(other[i])));
    struct stat a, b;
    const bool same = stat(probe.c_str(), &a) == 0 && stat(other.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
                      a.st_dev == b.st_dev;
    unlink(probe.c_str());
    return same;
}

std::string Patcher::nameKey(std::string path) const {
    for (char& c : path) {
        if (c == '\\') c = '/';
        if (namesIgnoreCase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return path;
}

bool Patcher::failPlacement(int error, const char* text, const std::string& from, const std::string& to) {
    errno = error;
    failFromErrno();
    PATCHER_FAIL_SITE(fail);
    LogPatcherError(fail, text, from.c_str(), to.c_str(), GetFailCodeLogHint(fail.failCode.code));
    return false;
}

bool Patcher::failFolders(const std::string& from, const std::string& to) {
    fail.SetFail(DL_FAIL_FILE_SYSTEM, 0);
    PATCHER_FAIL_SITE(fail);
    LogPatcherError(fail, patcher_errors::ENSURE_DESTINATION, from.c_str(), to.c_str(),
                    GetFailCodeLogHint(DL_FAIL_FILE_SYSTEM));
    return false;
}

bool Patcher::checkPlacement(PlacementPlan& plan) {
    if (localDownloadPath.empty()) {
        errno = ENOENT;
        failFromErrno();
        PATCHER_FAIL_SITE(fail);
        LogPatcherError(fail, patcher_errors::DOWNLOAD_PATH, GetFailCodeLogHint(fail.failCode.code));
        return false;
    }
    for (const auto& path : extraneousFiles) {
        if (auto relative = SafeRelativePath(path)) plan.dropped.insert(nameKey(*relative));
    }
    auto add = [&](const std::vector<std::string>& paths, const char* text) {
        for (const auto& path : paths) {
            auto relative = SafeRelativePath(path);
            if (!relative) {
                fail.SetFail(DL_FAIL_XML, 0);
                PATCHER_FAIL_SITE(fail);
                return false;
            }
            plan.files.push_back({*relative, text});
        }
        return true;
    };
    if (!add(missingFiles, patcher_errors::COPY_NEW_FILES)) return false;
    plan.missingCount = plan.files.size();
    if (!add(foundInDownloads, patcher_errors::COPY_PREVIOUS_SESSION_FILES)) return false;

    // Nothing moves before what can be known to fail has been looked at: something in the way
    // that is not ours to remove, folders or entries that cannot be changed, and too little room
    // for the new files beside the old ones.
    const std::string root = localUpdatePath.empty() ? std::string("./") : localUpdatePath;
    std::unordered_map<std::string, int> folderError;  // relative folder ("" the root) -> errno or 0
    auto changeable = [&](const std::string& folder) {
        auto known = folderError.find(folder);
        if (known != folderError.end()) return known->second;
        const std::string at = folder.empty() ? root : installPath(folder);
        int error = 0;
        if (access(at.c_str(), W_OK | X_OK) != 0) {
            error = errno;
        } else if (lockedByAttribute(at)) {
            error = EPERM;
        }
        folderError.emplace(folder, error);
        return error;
    };
    // A folder is the old release's when files of it are in there and nothing else is.
    auto onlyDropped = [&](const std::string& relative) {
        std::error_code ec;
        bool ours = false;
        for (fs::recursive_directory_iterator it(installPath(relative), ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
            const std::string inner = relative + "/" + fs::relative(it->path(), installPath(relative)).generic_string();
            if (!plan.dropped.count(nameKey(inner))) return false;
            ours = true;
        }
        return ours && !ec;
    };
    struct statvfs space {};
    const bool spaceKnown = statvfs(root.c_str(), &space) == 0 && space.f_blocks > 0;
    const uint64_t block = spaceKnown ? space.f_frsize : 0;
    uint64_t needed = 0;
    for (size_t i = 0; i < plan.files.size(); ++i) {
        const std::string& relative = plan.files[i].relative;
        const std::string from = downloadPath(relative), to = installPath(relative);
        std::string folder;  // where the entry is created or replaced
        for (const auto& above : foldersAbove(relative)) {
            struct stat st;
            if (lstat(installPath(above).c_str(), &st) != 0) break;
            if (S_ISDIR(st.st_mode)) {
                folder = above;
                continue;
            }
            // A file of the old release where the new one needs a folder goes first.
            if (!plan.dropped.count(nameKey(above))) return failFolders(from, to);
            if (lockedByAttribute(installPath(above))) return failPlacement(EPERM, plan.files[i].copyFailureText, from, to);
            break;
        }
        if (int error = changeable(folder)) return failPlacement(error, plan.files[i].copyFailureText, from, to);
        struct stat st;
        if (lstat(to.c_str(), &st) == 0) {
            // A folder of the old release where the new one needs a file goes first, when
            // everything in it is the old release's to drop.
            if (S_ISDIR(st.st_mode) && !onlyDropped(relative))
                return failPlacement(EISDIR, plan.files[i].copyFailureText, from, to);
            if (lockedByAttribute(to)) return failPlacement(EPERM, plan.files[i].copyFailureText, from, to);
        }
        uint64_t length = i < missingLength.size() && i < plan.missingCount ? missingLength[i] : 0;
        if (i >= plan.missingCount) length = GetFileLength(from);
        needed += roundedUp(length, block);
    }
    const std::string serverName = downloader->GetServerVerCurFilename();
    for (const std::string& bookkeeping : {serverManifest, serverName}) {
        if (int error = changeable("")) return failPlacement(error, patcher_errors::COPY_MANIFEST, "", "");
        const std::string to = installPath(bookkeeping);
        if (!to.empty() && lockedByAttribute(to)) {
            errno = EPERM;
            failFromErrno();
            PATCHER_FAIL_SITE(fail);
            LogPatcherError(fail, bookkeeping == serverName ? patcher_errors::COPY_VERSION_FILE : patcher_errors::COPY_MANIFEST,
                            GetFailCodeLogHint(fail.failCode.code));
            return false;
        }
        needed += roundedUp(GetFileLength(downloadPath(bookkeeping)), block);
    }
    // The journal, the note and the folder that keeps the old files.
    needed += 4 * roundedUp(1, block) + plan.files.size() * 64;
    if (spaceKnown && needed > static_cast<uint64_t>(space.f_bavail) * space.f_frsize) {
        PATCHER_LOG("Patcher: The new files need %llu bytes; %llu are free in \"%s\".\n",
                    static_cast<unsigned long long>(needed),
                    static_cast<unsigned long long>(static_cast<uint64_t>(space.f_bavail) * space.f_frsize), root.c_str());
        return failPlacement(ENOSPC, patcher_errors::COPY_NEW_FILES, localDownloadPath, localUpdatePath);
    }
    return true;
}

bool Patcher::stageEntry(PlacementUndo& undo, const std::string& relative) {
    struct stat st;
    errno = 0;
    if (lstat(installPath(relative).c_str(), &st) == 0) return undo.MoveAside(relative);
    return undo.Created(relative);
}

bool Patcher::placeFile(PlacementUndo& undo, PlacementPlan& plan, const std::string& relative, const char* copyFailureText) {
    const std::string from = downloadPath(relative);
    const std::string to = installPath(relative);
    for (const auto& above : foldersAbove(relative)) {
        if (plan.folders.count(above)) continue;
        const std::string folder = installPath(above);
        struct stat st;
        if (lstat(folder.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                plan.folders.insert(above);
                continue;
            }
            if (!plan.dropped.count(nameKey(above))) return failFolders(from, to);
            errno = 0;
            if (!undo.MoveAside(above)) return failPlacement(errno ? errno : EIO, copyFailureText, from, to);
            plan.movedAside.insert(nameKey(above));
        }
        if (!undo.FolderCreated(above) || mkdir(folder.c_str(), 0777) != 0) {
            PATCHER_LOG("Downloader::EnsurePath: Failed to create directory \"%s\". Error code: %d (%s). \n",
                        folder.c_str(), errno, std::strerror(errno));
            return failFolders(from, to);
        }
        plan.folders.insert(above);
    }
    struct stat st;
    const bool standing = lstat(to.c_str(), &st) == 0;
    if (!stageEntry(undo, relative)) return failPlacement(errno ? errno : EIO, copyFailureText, from, to);
    if (standing) plan.movedAside.insert(nameKey(relative));
    // Copy_File writes a temporary file beside the target and renames it into place. The bytes
    // reach the disk in the one flush before the new manifest is placed.
    errno = 0;
    if (Copy_File(from.c_str(), to.c_str(), false) != 1) return failPlacement(errno ? errno : EIO, copyFailureText, from, to);
    reachedStage(PlacementStage::FILE_PLACED, relative);
    return true;
}

bool Patcher::placeRelease(PlacementUndo& undo, PlacementPlan& plan) {
    PATCHER_LOG("Patcher: Copying new and replacement files into place...\n");
    for (size_t i = 0; i < plan.files.size(); ++i) {
        if (i == plan.missingCount)
            PATCHER_LOG("Patcher: Copying new/replacement files downloaded from previous session into place...\n");
        if (!placeFile(undo, plan, plan.files[i].relative, plan.files[i].copyFailureText)) return false;
    }
    PATCHER_LOG("Patcher: Deleting unneeded files...\n");
    for (const auto& path : extraneousFiles) {
        auto relative = SafeRelativePath(path);
        bool gone = false;
        if (relative) {
            gone = plan.movedAside.count(nameKey(*relative)) > 0;
            for (const auto& above : foldersAbove(*relative)) gone = gone || plan.movedAside.count(nameKey(above)) > 0;
        }
        if (gone) continue;
        // Kept aside rather than deleted, so a later failure can put it back.
        struct stat st;
        if (!relative || lstat(installPath(*relative).c_str(), &st) != 0 || S_ISDIR(st.st_mode) ||
            !undo.MoveAside(*relative)) {
            PATCHER_LOG("Patcher: WARNING #%d, failed to delete unneeded files!\n", fail.failCode.code);
            continue;
        }
        plan.movedAside.insert(nameKey(*relative));
    }
    reachedStage(PlacementStage::EXTRANEOUS_DELETED, {});

    // The new manifest and version file go in beside the old ones, each replacing its target in
    // one rename, before anything old is removed for good.
    const std::string newManifest = installPath(serverManifest);
    const std::string stagedManifest = downloadPath(serverManifest);
    PATCHER_LOG("Patcher: Copying new Manifest file into place (\"%s\"->\"%s\")\n", stagedManifest.c_str(),
                newManifest.c_str());
    auto bookkeepingFailed = [&](const char* text) {
        failFromErrno();
        PATCHER_FAIL_SITE(fail);
        LogPatcherError(fail, text, GetFailCodeLogHint(fail.failCode.code));
        return false;
    };
    // Nothing announces the placed files before they are durable: one flush of the install
    // folder's file system instead of one per file (the journal goes with it).
    errno = 0;
    if (!FlushFileSystemOf((localUpdatePath.empty() ? std::string(".") : localUpdatePath).c_str()))
        return bookkeepingFailed(patcher_errors::COPY_MANIFEST);
    if (!stageEntry(undo, serverManifest) ||
        !retried([&] { return Copy_File(stagedManifest.c_str(), newManifest.c_str()) == 1; }))
        return bookkeepingFailed(patcher_errors::COPY_MANIFEST);
    reachedStage(PlacementStage::MANIFEST_PLACED, serverManifest);

    const std::string serverName = downloader->GetServerVerCurFilename();
    // Left while placement switches versions: the manifest that the new version file supersedes,
    // so a run stopped after the switch can still remove it.
    if (!localManifest.empty() && localManifest != serverManifest && stageEntry(undo, SUPERSEDED_MANIFEST_NOTE)) {
        const std::string note = ForwardSlashes(localUpdatePath + SUPERSEDED_MANIFEST_NOTE);
        SaveFile(note.c_str(), localManifest.c_str(), localManifest.size() + 1);
    }
    const std::string stagedVersion = ForwardSlashes(localDownloadPath + serverName);
    const std::string newVersion = ForwardSlashes(localUpdatePath + serverName);
    PATCHER_LOG("Patcher: Copying new Game Version file into place (\"%s\"->\"%s\")\n", stagedVersion.c_str(),
                newVersion.c_str());
    errno = 0;
    if (!stageEntry(undo, serverName) ||
        !retried([&] { return Copy_File(stagedVersion.c_str(), newVersion.c_str()) == 1; }))
        return bookkeepingFailed(patcher_errors::COPY_VERSION_FILE);
    errno = 0;
    if (!undo.Commit()) return bookkeepingFailed(patcher_errors::COPY_VERSION_FILE);
    return true;
}

void Patcher::DeleteFolderHierarcy(std::string folder) {
    folder = ForwardSlashes(folder);
    PATCHER_LOG("\nPatcher: DeleteFolderHierarchy with %s\n", folder.c_str());
    if (folder.empty()) return;
    // remove_all never follows a link: a link inside the tree is removed, not what it names.
    // A final "/" would make a linked folder resolve to its target, so it is dropped.
    std::string tree = folder;
    while (tree.size() > 1 && tree.back() == '/') tree.pop_back();
    if (tree == "/") return;
    std::error_code ec;
    fs::remove_all(fs::path(tree), ec);
    if (ec) PATCHER_LOG("Patcher: ERROR CODE #%d, failed to delete folder %s!\n", ec.value(), folder.c_str());
}

void Patcher::DeleteAllFilesInFolder(std::string folder, bool) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        PATCHER_LOG("Patcher: ERROR CODE #%d, failed to open directory %s!\n", ec.value(), folder.c_str());
        return;
    }
    for (const auto& entry : it) {
        std::error_code rm;
        fs::remove(entry.path(), rm);
        if (rm) {
            PATCHER_LOG("Patcher: ERROR CODE #%d, failed to delete file %s/%s!\n", rm.value(), folder.c_str(),
                        entry.path().filename().c_str());
        }
    }
}

// ---- manifest comparison and verification -------------------------------------------------------

void Patcher::SetManifestsForTesting(Manifest local, Manifest server) {
    localManifestDoc = std::move(local);
    serverManifestDoc = std::move(server);
}

void Patcher::MakeSoftwareUpdateList() {
    if (serverManifestDoc.entries.empty()) {
        fail.SetFail(DL_FAIL_XML, 0);
        PATCHER_FAIL_SITE(fail);
        return;
    }
    // Paths match as the install folder's file system names them: regardless of the separator,
    // and of letter case only where the file system ignores it. The first entry of a path wins.
    namesIgnoreCase = folderIgnoresCase(localUpdatePath);
    std::unordered_map<std::string, size_t> installed;
    installed.reserve(localManifestDoc.entries.size());
    for (size_t i = 0; i < localManifestDoc.entries.size(); ++i) {
        installed.emplace(nameKey(localManifestDoc.entries[i].path), i);
    }
    std::unordered_set<std::string> listed;
    listed.reserve(serverManifestDoc.entries.size());

    for (const ManifestEntry& entry : serverManifestDoc.entries) {
        std::string key = nameKey(entry.path);
        listed.insert(key);
        const std::string lengthText = std::to_string(entry.length);
        const std::string staged = downloadPath(entry.path);
        auto match = installed.find(key);
        if (match == installed.end()) {
            // A copy left by an earlier attempt counts only when its content checks out too.
            if (VerifyLocalFile(staged.c_str(), nullptr, lengthText.c_str(), entry.checksum)) {
                foundInDownloads.push_back(entry.path);
                PATCHER_LOG(
                    "Patcher:\t \"%s\" server file missing locally, but found in downloads -- *NOT* adding to "
                    "missing files list, rather present list.\n",
                    entry.path.c_str());
                continue;
            }
            PATCHER_LOG("Patcher:\t \"%s\" server file missing locally -- adding to missing files list.\n",
                        entry.path.c_str());
        } else {
            const ManifestEntry& old = localManifestDoc.entries[match->second];
            if (old.checksumText.empty()) {
                fail.SetFail(DL_FAIL_XML, 0);
                PATCHER_FAIL_SITE(fail);
                return;
            }
            if (strcasecmp(old.checksumText.c_str(), entry.checksumText.c_str()) == 0) {
                presentFiles.push_back(entry.path);
                continue;
            }
            if (VerifyLocalFile(staged.c_str(), nullptr, lengthText.c_str(), entry.checksum)) {
                foundInDownloads.push_back(entry.path);
                PATCHER_LOG(
                    "Patcher:\t \"%s\" out of date, but found in downloads -- *NOT* adding to missing files "
                    "list, rather present list.\n",
                    entry.path.c_str());
                continue;
            }
            PATCHER_LOG("Patcher:\t \"%s\" out of date -- adding to missing files list.\n", entry.path.c_str());
        }
        missingFiles.push_back(entry.path);
        missingLength.push_back(entry.length);
        missingModified.push_back(entry.modified);
        missingChecksum.push_back(entry.checksum);
    }

    // A release that names one path as a file and as a folder can never be placed: refused
    // before anything is fetched for it.
    for (const ManifestEntry& entry : serverManifestDoc.entries) {
        auto relative = SafeRelativePath(entry.path);
        if (!relative) continue;
        for (const auto& above : foldersAbove(*relative)) {
            if (!listed.count(nameKey(above))) continue;
            fail.SetFail(DL_FAIL_FILE_SYSTEM, 0);
            PATCHER_FAIL_SITE(fail);
            LogPatcherError(fail, patcher_errors::ENSURE_DESTINATION, above.c_str(), relative->c_str(),
                            GetFailCodeLogHint(DL_FAIL_FILE_SYSTEM));
            return;
        }
    }

    std::unordered_set<std::string> extraneous;
    for (const ManifestEntry& entry : localManifestDoc.entries) {
        std::string key = nameKey(entry.path);
        if (listed.count(key) || !extraneous.insert(key).second) continue;
        extraneousFiles.push_back(entry.path);
        PATCHER_LOG("Patcher:\t \"%s\" Local file not on server -- adding to extraneous files list.\n",
                    entry.path.c_str());
    }
}

bool Patcher::VerifyLocalFile(const char* path, const char*, const char* lengthText, unsigned checksum) {
    struct stat st;
    if (!path || !*path || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto length = ParseLength(lengthText ? lengthText : "");
    if (!length || static_cast<uint64_t>(st.st_size) != *length) return false;
    if (checksum == NO_CHECKSUM) return true;
    unsigned int crc = 0;
    return gCRC.FileCRC(path, &crc) && crc == checksum;
}

int64_t Patcher::FILETIME_FromTimeStr(const char* text) {
    return ParseModified(text ? text : "").value_or(0);
}

bool Patcher::VerifyLocalSoftwareFiles(bool fromDownloads) {
    PATCHER_LOG("Patcher: Parsing local \"%s\"...\n", localManifest.c_str());
    const std::string file = fromDownloads ? downloadPath(serverManifest) : installPath(localManifest);
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    doc.LoadFile(file.c_str());
    const tinyxml2::XMLElement* root = doc.FirstChildElement();
    if (!root) {
        fail.SetFail(DL_FAIL_XML, 0);
        PATCHER_FAIL_SITE(fail);
        return false;
    }
    PATCHER_LOG("Patcher: Iterating \"%s\" to verify local files...\n", localManifest.c_str());
    const tinyxml2::XMLNode* list = root->FirstChild();
    if (!list || !list->FirstChild()) {
        PATCHER_LOG("Patcher: WARNING: Failed to find any files in the local manifest \"%s\".\n", file.c_str());
        return true;
    }
    auto text = [](const tinyxml2::XMLNode* entry, const char* name) -> const char* {
        const tinyxml2::XMLElement* e = entry->FirstChildElement(name);
        return e ? e->GetText() : nullptr;
    };
    int failedCount = 0;
    for (const tinyxml2::XMLNode* entry = list->FirstChild(); entry; entry = entry->NextSibling()) {
        const char* path = text(entry, "path");
        const char* length = text(entry, "length");
        const char* modified = text(entry, "modified");
        if (!path || !length || !modified) {
            fail.SetFail(DL_FAIL_XML, 0);
            PATCHER_FAIL_SITE(fail);
            return false;
        }
        const std::string target = installPath(path);
        if (target.empty() || !VerifyLocalFile(target.c_str(), nullptr, length, NO_CHECKSUM)) {
            PATCHER_LOG("\nPatcher: ERROR: \"%s\" failed the file integrity test (modified=%s, length=%s)!\n\n",
                        target.empty() ? path : target.c_str(), modified, length);
            failedFiles.push_back(path);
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
    if (!value) return true;
    auto expected = ParseChecksum(value);
    root->SetAttribute(attributeName, "-1");
    const std::string temp = std::string(path) + ".tmp";
    if (doc.SaveFile(temp.c_str(), false) != tinyxml2::XML_SUCCESS) return false;
    unsigned int crc = 0;
    bool read = gCRC.FileCRC(temp.c_str(), &crc);
    Delete_File(temp.c_str());
    return expected && read && crc == *expected;
}

// ---- progress ------------------------------------------------------------------------------------

int32_t Patcher::GetSoftwareUpdateFilesTotal() const {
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
    curFileName = downloader ? downloader->GetFileCurName() : std::string();
    return curFileName.c_str();
}
int64_t Patcher::GetSoftwareUpdateCurFileLengthTotal() const {
    return downloader ? static_cast<int64_t>(downloader->GetFileCurLengthTotal()) : 0;
}
int64_t Patcher::GetSoftwareUpdateCurFileLengthCompleted() const {
    return downloader ? static_cast<int64_t>(downloader->GetFileCurLengthCompleted()) : 0;
}
