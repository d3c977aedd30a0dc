// Reading the preferences and version files, the name file and the run's temporary folder.
#include "app/Prefs.h"

#include <fcntl.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "downloader/FileLock.h"
#include "log/Log.h"
#include "platform/Folders.h"
#include "platform/UserDefaultsStore.h"

using qavra::updater::FileLock;

namespace qavra::launcher {

namespace fs = std::filesystem;

namespace {

// Reads the launcher's XML settings and version data, picks the game version file name, stores the
// auto-update choice and looks after the run's temporary folder. Both XML readers go through
// loadXml and walkElements and return empty values when loading fails. GetCurrentVerCurFilename
// asks the name file first, and WriteFilenameForVerCur writes text in the form that reader
// accepts. TempFolder keeps a lock in its folder from creation to cleanup;
// RemoveAbandonedRunFolders relies on such locks to tell ended runs from live ones.
void logf(const char* format, const std::string& a) {
    char buf[5000];
    snprintf(buf, sizeof buf, format, a.c_str());
    Log(buf);
}

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The element's own text, all runs joined (entities already decoded by the parser).
std::string elementText(const tinyxml2::XMLElement* e) {
    std::string text;
    // Only direct text children count: "a<!--x-->b" gives "ab", while text inside a nested element
    // is left out.
    for (const tinyxml2::XMLNode* n = e->FirstChild(); n; n = n->NextSibling())
        if (const tinyxml2::XMLText* t = n->ToText()) text += t->Value();
    return text;
}

// Visits a parent before its children and siblings in document order, which gives "first" and
// "last" their meaning in the two readers. The visitor is passed on as the same object, so what it
// captures is shared at every depth.
template <typename Visit>
void walkElements(const tinyxml2::XMLNode* node, Visit&& visit) {
    for (const tinyxml2::XMLElement* e = node->FirstChildElement(); e; e = e->NextSiblingElement()) {
        visit(e);
        walkElements(e, visit);
    }
}

bool loadXml(const fs::path& file, tinyxml2::XMLDocument& doc) {
    std::error_code ec;
    // This turns away directories and missing files before the parser runs; the error code
    // overload keeps file system errors from throwing.
    if (!fs::is_regular_file(file, ec)) return false;
    return doc.LoadFile(file.c_str()) == tinyxml2::XML_SUCCESS;
}

}  // namespace

fs::path GetPrefsFilePath() {
    return fs::path(GetUserDocQavraFolder()) / kPrefsFileName;
}

bool DoesPrefsFileExist(const fs::path& prefsFile) {
    std::error_code ec;
    bool exists = fs::exists(prefsFile, ec);
    Log(exists ? "Launcher: Prefs file found.\n" : "Launcher: Prefs file not found.\n");
    return exists;
}

PrefsValues ReadPrefsFile(const fs::path& prefsFile) {
    PrefsValues v;
    tinyxml2::XMLDocument doc;
    if (!loadXml(prefsFile, doc)) return v;
    walkElements(&doc, [&v](const tinyxml2::XMLElement* e) {
        std::string name = e->Name();
        // Picks the field that this element sets; names are compared case-sensitively, and an
        // unknown name gives null and is skipped.
        std::optional<std::string>* target = name == "DL_VER_CUR"   ? &v.dlVerCurOverride
                                             : name == "SERVER_URL" ? &v.serverUrl
                                             : name == "LANGUAGE"   ? &v.language
                                             : name == QAVRA_WEB_LAUNCHER_URL_OVERRIDE_KEY
                                                 ? &v.webLauncherURLOverrideFromPrefs
                                                 : nullptr;
        if (!target) return;
        std::string text = trim(elementText(e));
        // An empty element does not clear an earlier value: "en" followed by an empty LANGUAGE
        // leaves "en".
        if (!text.empty()) *target = text;
    });
    return v;
}

void WritePrefsToLogFolder(const fs::path& prefsFile) {
    std::ifstream in(prefsFile, std::ios::binary);
    std::error_code ec;
    // Opening a directory for reading can succeed on Linux, so the open stream alone does not
    // prove there is a file to log.
    if (!in || !fs::is_regular_file(prefsFile, ec)) {
        Log("Launcher: prefs.xml file not found.\n");
        return;
    }
    Log("Launcher: prefs.xml file found. Writing contents to Log file.\n");
    std::string line;
    while (std::getline(in, line)) {
        // getline removes only the line feed, so files with CRLF endings would otherwise log a
        // stray carriage return.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Log((line + "\n").c_str());
    }
}

InstalledVersionInfo ReadInstalledVersionFile(const fs::path& versionFile) {
    InstalledVersionInfo info;
    tinyxml2::XMLDocument doc;
    if (!loadXml(versionFile, doc)) return info;
    walkElements(&doc, [&info](const tinyxml2::XMLElement* e) {
        if (std::strcmp(e->Name(), "Qavra") != 0) return;
        // The two values are searched for separately and may come from different elements. An
        // element whose sversion is missing or empty does not end the search, so a later one can
        // still supply it.
        if (!info.qavraGameVersion && e->Attribute("version"))
            if (const char* s = e->Attribute("sversion"); s && *s) info.qavraGameVersion = s;
        if (!info.qavraManifest)
            if (const char* m = e->Attribute("manifest"); m && *m) info.qavraManifest = m;
    });
    return info;
}

std::optional<std::string> GetCurrentVerCurFromFilenameTxt(const std::string& installFolder) {
    fs::path file = fs::path(installFolder) / kVerCurFilenameFile;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing name file is an ordinary case and stays out of the log; other open errors, such as
    // denied access, are reported below.
    if (fd < 0 && errno == ENOENT) return std::nullopt;
    std::string text;
    int err = fd < 0 ? errno : 0;
    char buf[4096];
    while (fd >= 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal can interrupt the read before any data arrives; that is no failure, so the read
        // is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    if (fd >= 0) close(fd);
    // After a read error, the text gathered so far is dropped, so a cut-off name is not used.
    if (err != 0) {
        Log(("Error reading file: " + file.string() + ": " + std::strerror(err)).c_str());
        return std::nullopt;
    }
    // WriteFilenameForVerCur ends the name with a NUL; left in, it would make the string differ
    // from the plain file name.
    std::erase(text, '\0');
    return text;
}

std::string GetCurrentVerCurFilename(const std::string& installFolder,
                                     const std::optional<std::string>& dlVerCurOverride,
                                     const std::optional<std::string>& dlVerCurExperimentation) {
    if (auto fromFile = GetCurrentVerCurFromFilenameTxt(installFolder)) return *fromFile;
    if (dlVerCurOverride) return *dlVerCurOverride;
    if (dlVerCurExperimentation) return *dlVerCurExperimentation;
    std::error_code ec;
    // The default name is returned both when its file exists and when neither file does, so the
    // development name wins only if its file is there alone.
    if (fs::exists(fs::path(installFolder) / kDefaultGameVerCur, ec)) return kDefaultGameVerCur;
    if (fs::exists(fs::path(installFolder) / kDevGameVerCur, ec)) return kDevGameVerCur;
    return kDefaultGameVerCur;
}

void WriteFilenameForVerCur(const std::string& name, const fs::path& path) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    // The extra byte is the terminating NUL that c_str() guarantees after the name.
    fwrite(name.c_str(), 1, name.size() + 1, f);
    fclose(f);
}

bool ReadAutoUpdateDefault(UserDefaults& defaults) {
    return defaults.getBool(kAutoUpdateDefaultKey).value_or(false);
}

bool ToggleAutoUpdate(UserDefaults& defaults) {
    // An absent setting reads as off, so the first toggle stores true.
    bool now = !ReadAutoUpdateDefault(defaults);
    defaults.setBool(kAutoUpdateDefaultKey, now);
    defaults.synchronize();
    return now;
}

const char* AutoUpdateMenuKey(bool autoUpdateOn) {
    // The key names what choosing the item will do, hence the opposite of the current state.
    return autoUpdateOn ? "menumac.autoupdateoff" : "menumac.autoupdateon";
}

namespace {

// In each run folder: held locked by its run for as long as the run lives.
constexpr const char* kRunLockFile = "run.lock";

// A new folder from the template, held by `held`. Another start's sweep can take the lock file in
// the instant before the new run holds it, and then removes the folder: another is made.
std::optional<std::string> makeHeldFolder(const fs::path& pattern, FileLock& held) {
    for (int tries = 0; tries < 100; ++tries) {
        // mkdtemp overwrites the X's in place, so each try needs a fresh copy of the pattern.
        std::string folder = pattern.string();
        if (!mkdtemp(folder.data())) return std::nullopt;
        if (held.Acquire(folder + "/" + kRunLockFile, FileLock::Mode::TRY)) return folder + "/";
    }
    // The caller reports errno, so running out of tries must set a reason of its own.
    errno = EAGAIN;
    return std::nullopt;
}

}  // namespace

TempFolder::TempFolder() : held_(std::make_unique<FileLock>()) {}

// The hold goes with the object; a folder not cleaned up is left for the next start to remove.
TempFolder::~TempFolder() = default;

std::optional<std::string> TempFolder::GetTempFolder() {
    if (tempFolder_) return tempFolder_;
    std::error_code ec;
    fs::path parent = GetCacheFolder();
    fs::create_directories(parent, ec);
    auto folder = makeHeldFolder(parent / "run-XXXXXX", *held_);
    if (!folder) {
        // Without it there is no download folder; the system's temporary folder still serves.
        int err = errno;
        // The reason was copied first because building and writing the log message may change
        // errno.
        logf("Error creating temp folder: %s", std::strerror(err));
        folder = makeHeldFolder(fs::temp_directory_path(ec) / "qavra-run-XXXXXX", *held_);
        // tempFolder_ is still unset here, so a later call tries again from the start.
        if (!folder) return std::nullopt;
    }
    tempFolder_ = folder;
    return tempFolder_;
}

std::optional<std::string> TempFolder::GetUserDownloadFolder() {
    auto temp = GetTempFolder();
    if (!temp) return std::nullopt;
    std::string downloads = *temp + "Downloads/";
    std::error_code ec;
    fs::create_directories(downloads, ec);
    return downloads;
}

void TempFolder::CleanupTempFolder() {
    if (!tempFolder_) return;
    std::error_code ec;
    fs::remove_all(*tempFolder_, ec);  // removes links themselves, never what they point to
    if (ec) logf("Error removing temp folder: %s", ec.message());
    // Released only after the removal, so another start's sweep cannot claim the folder while it
    // is being deleted.
    held_->Release(false);
    // Forgotten even if the removal failed; the next GetTempFolder call makes a new folder.
    tempFolder_.reset();
}

void TempFolder::RemoveAbandonedRunFolders() {
    std::error_code ec;
    std::vector<fs::path> runs;
    // Candidates are collected first and removed afterwards, because deleting entries during the
    // listing leaves it unspecified what the iterator still reports.
    for (fs::directory_iterator it(GetCacheFolder(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code kind;
        // Only real folders: a link of that name is never followed.
        if (name.rfind("run-", 0) == 0 && it->symlink_status(kind).type() == fs::file_type::directory)
            runs.push_back(it->path());
    }
    for (const auto& run : runs) {
        // The stored path ends in "/", so parent_path() only strips that slash: "c/run-x/" becomes
        // "c/run-x", which matches this run's own entry.
        if (tempFolder_ && fs::path(*tempFolder_).parent_path() == run) continue;
        FileLock left;
        // Held while it goes, so a run that was just being made cannot take it meanwhile.
        if (!left.Acquire((run / kRunLockFile).string(), FileLock::Mode::TRY_EXISTING)) continue;
        std::error_code removed;
        fs::remove_all(run, removed);
        if (removed) {
            logf("Error removing temp folder: %s", removed.message());
        } else {
            logf("Launcher: Removed the temporary folder of an ended run '%s'\n", run.string());
        }
    }
}

void SetupInstallFolder(const std::string& installFolder) {
    std::error_code ec;
    fs::create_directories(installFolder, ec);
    // The result is tested instead of the creation error, so an existing folder passes and a plain
    // file of that name is reported.
    if (!fs::is_directory(installFolder, ec)) logf("Launcher: Unable to create installation dir '%s'\n", installFolder);
    // The name is appended without a separator, so installFolder must end in "/": "/g/" gives
    // "/g/data".
    std::string data = installFolder + "data";
    fs::create_directories(data, ec);
    if (!fs::is_directory(data, ec)) logf("Launcher: Unable to create installation data dir '%s'\n", data);
}

}  // namespace qavra::launcher
