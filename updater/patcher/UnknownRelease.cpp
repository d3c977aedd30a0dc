// Marking the install folder as holding no known release, with a manifest of what stands there.
#include "patcher/UnknownRelease.h"

#include <tinyxml2.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "log/Log.h"
#include "patcher/InstallWalk.h"
#include "patcher/PatcherLog.h"
#include "patcher/UpdateFiles.h"

namespace qavra::updater {

namespace {

using namespace update_files;

// Far above the version file or manifest of any real release.
constexpr uint64_t READ_LIMIT = 256ull << 20;

// How a manifest writes its checksums: the CRC-32 as a signed or as an unsigned decimal number.
// Entries are compared as texts, so a file listed here in the other form than the server's is
// taken for changed and fetched again.
enum class Form { UNKNOWN, SIGNED, UNSIGNED };

// The form a manifest's own texts show: a negative number, or one above the signed range.
Form formOf(const Manifest& manifest) {
    for (const auto& entry : manifest.entries) {
        if (entry.checksumText.empty()) continue;
        if (entry.checksumText.front() == '-') return Form::SIGNED;
        if (entry.checksum > static_cast<uint32_t>(INT32_MAX) && entry.checksum != NO_CHECKSUM) return Form::UNSIGNED;
    }
    return Form::UNKNOWN;
}

std::string textOf(uint32_t crc, Form form) {
    return form == Form::SIGNED ? std::to_string(static_cast<int32_t>(crc)) : std::to_string(crc);
}

}  // namespace

UnknownRelease::UnknownRelease(const InstallRoot& install, PlacementFiles& files) : install_(install), files_(files) {}

bool UnknownRelease::reachable(const std::string& relative) {
    const Standing standing = InstallWalk(install_, files_, false).At(relative);
    if (standing.kind == Standing::BELOW && standing.link)
        LogText(LeftBelowLinkLine(install_, relative, standing.above));
    return standing.kind != Standing::BELOW && standing.kind != Standing::UNKNOWN;
}

std::optional<std::string> UnknownRelease::read(const std::string& relative, uint64_t limit) {
    const std::string path = install_.InstallPath(relative);
    std::string bytes;
    if (path.empty() || !reachable(relative) || files_.ReadAll(path, limit, bytes) != 0) return std::nullopt;
    return bytes;
}

bool UnknownRelease::Mark(std::set<std::string> paths) {
    Log("Patcher: ERROR: the install folder holds no one known release any more; it is marked as version 0.0.0 "
        "with a manifest of what stands in it, so the next update places what differs.\n");
    // Every path either release may have in the folder: the journal's and the installed manifest's.
    std::optional<std::string> versionName;
    if (auto bytes = read(VERSION_FILE_NAME_FILE, VERSION_FILE_NAME_LIMIT)) versionName = ParseVersionFileName(*bytes);
    if (!versionName || !SafeInstallPath(*versionName)) versionName = DEFAULT_GAME_VERSION_FILE;
    GameVersionFile version;
    Manifest installed;
    if (auto bytes = read(*versionName, READ_LIMIT); bytes && ParseGameVersionFile(*bytes, version) == ReadResult::OK) {
        if (auto manifest = read(version.manifest, READ_LIMIT)) ParseManifest(*manifest, false, installed);
        for (const auto& entry : installed.entries) paths.insert(entry.path);
    }
    // Never the files that say which release stands, nor the launcher's: a manifest entry is a
    // game file the next update may drop. A manifest or version file of another release stays
    // listed, so it goes then.
    for (const char* own : {VERSION_FILE_NAME_FILE, LAUNCHER_VERSION_FILE, UPDATE_MARKER_FILE, DEFAULT_MANIFEST,
                            DEFAULT_GAME_VERSION_FILE})
        paths.erase(own);
    paths.erase(*versionName);
    paths.erase(version.manifest);

    // A file still as the installed manifest lists it keeps that entry's text; any other is
    // written in the form of the installed manifest's texts, which came from the same server.
    std::map<std::string, const ManifestEntry*> listed;
    for (const auto& entry : installed.entries) listed.emplace(entry.path, &entry);
    const Form form = formOf(installed);

    tinyxml2::XMLPrinter manifest(nullptr, true);  // compact: the list must be the root's first child
    manifest.OpenElement("manifest");
    manifest.OpenElement("files");
    for (const auto& path : paths) {
        uint32_t crc = 0;
        uint64_t length = 0;
        // Below a link nothing is the release's: it is left out, so no update touches it.
        if (!reachable(path)) continue;
        if (files_.Checksum(install_.InstallPath(path), crc, length) != 0) continue;
        auto entry = listed.find(path);
        const std::string checksum =
            entry != listed.end() && entry->second->checksum == crc && !entry->second->checksumText.empty()
                ? entry->second->checksumText
                : textOf(crc, form);
        manifest.OpenElement("file");
        manifest.OpenElement("path");
        manifest.PushText(path.c_str());
        manifest.CloseElement();
        manifest.OpenElement("length");
        manifest.PushText(std::to_string(length).c_str());
        manifest.CloseElement();
        manifest.OpenElement("checksum");
        manifest.PushText(checksum.c_str());
        manifest.CloseElement();
        manifest.CloseElement();
    }
    manifest.CloseElement();
    manifest.CloseElement();

    const std::pair<const char*, std::string> written[] = {
        {DEFAULT_MANIFEST, std::string(manifest.CStr()) + "\n"},
        {DEFAULT_GAME_VERSION_FILE, DEFAULT_GAME_VERSION_TEXT},
        {VERSION_FILE_NAME_FILE, std::string(DEFAULT_GAME_VERSION_FILE) + '\0'},
    };
    // Written beside, on the disk, then renamed over what stands: a crash leaves the old file or
    // the new one, never half of one.
    bool done = true;
    for (const auto& [name, bytes] : written) {
        const std::string temp = install_.FolderPath() + "/" + std::string(UNKNOWN_RELEASE_PREFIX) + name;
        files_.RemoveFile(temp);
        if (int e = files_.WriteNew(temp, bytes); e != 0) {
            LogPathError("Patcher: ERROR: could not write \"%s\" (%d, %s)!\n", temp, e);
            done = false;
        }
    }
    if (int e = files_.FlushAll(install_.Root()); e != 0) {
        LogPathError("Patcher: ERROR: could not write the files of \"%s\" to the disk (%d, %s)!\n", install_.Root(), e);
        done = false;
    }
    for (const auto& [name, bytes] : written) {
        const std::string temp = install_.FolderPath() + "/" + std::string(UNKNOWN_RELEASE_PREFIX) + name;
        const std::string target = install_.InstallPath(name);
        if (int e = files_.Rename(temp, target); e != 0) {
            LogPathError("Patcher: ERROR: could not replace \"%s\" (%d, %s)!\n", target, e);
            files_.RemoveFile(temp);
            done = false;
        }
    }
    if (files_.FlushFolder(install_.Root()) != 0) done = false;
    return done;
}

}  // namespace qavra::updater
