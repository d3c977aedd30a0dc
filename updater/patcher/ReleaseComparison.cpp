// The manifest comparison and the rules a release's names keep among themselves.
#include "patcher/ReleaseComparison.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <unordered_map>
#include <unordered_set>

#include "downloader/CRC32.h"
#include "downloader/FileHelpers.h"
#include "downloader/SafePath.h"
#include "log/Log.h"
#include "patcher/PlacementScope.h"
#include "patcher/UpdaterTemporaries.h"

namespace qavra::updater {

using namespace update_files;

bool FileMatches(const char* path, const char* lengthText, uint32_t checksum) {
    struct stat st;
    if (!path || !*path || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto length = ParseLength(lengthText ? lengthText : "");
    if (!length || static_cast<uint64_t>(st.st_size) != *length) return false;
    if (checksum == NO_CHECKSUM) return true;
    unsigned int crc = 0;
    return gCRC.FileCRC(path, &crc) && crc == checksum;
}

bool FolderIgnoresCase(const std::string& folder) {
    if (folder.empty()) return false;
    std::string probe = ForwardSlashes(folder);
    while (probe.size() > 1 && probe.back() == '/') probe.pop_back();
    const size_t nameAt = probe.size() + 1;
    probe += "/" + std::string(CASE_PROBE_PREFIX) + "XXXXXX";
    // Open (and locked) until it is gone again, so only a probe a kill left is swept.
    int fd = CreateTemporary(probe);
    if (fd < 0) return false;
    std::string other = probe;
    for (size_t i = nameAt; i < other.size(); ++i)
        other[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(other[i])));
    struct stat a, b;
    const bool same =
        stat(probe.c_str(), &a) == 0 && stat(other.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
    unlink(probe.c_str());
    close(fd);
    return same;
}

ComparisonRefusal CompareReleases(const Manifest& installedManifest, const Manifest& server, const ComparedNames& names,
                                  ReleaseLists& out) {
    if (server.entries.empty()) return {ComparisonRefusal::NO_SERVER_FILES, {}, {}};
    auto nameKey = [&](std::string path) { return NameKey(std::move(path), names.ignoreCase); };
    // Paths match as the install folder's file system names them: regardless of the separator,
    // and of letter case only where the file system ignores it. The first entry of a path wins.
    std::unordered_map<std::string, size_t> installed;
    installed.reserve(installedManifest.entries.size());
    for (size_t i = 0; i < installedManifest.entries.size(); ++i) {
        installed.emplace(nameKey(installedManifest.entries[i].path), i);
    }
    // Looked up by the start of a key too, without copying it.
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    std::unordered_set<std::string, KeyHash, std::equal_to<>> listed;
    listed.reserve(server.entries.size());

    for (const ManifestEntry& entry : server.entries) {
        std::string key = nameKey(entry.path);
        listed.insert(key);
        // Looked for only where the installed file will not do: joining paths costs more than the
        // rest of an entry's comparison.
        auto inDownloads = [&] {
            return FileMatches(JoinInsideText(names.downloadFolder, entry.path).value_or(std::string()).c_str(),
                               std::to_string(entry.length).c_str(), entry.checksum);
        };
        // Taken from the download folder instead of fetched, announced by the line of its case.
        auto foundInDownloads = [&](const char* line) {
            if (!inDownloads()) return false;
            out.found.push_back(entry.path);
            LogText(FormatLogText(line, entry.path.c_str()));
            return true;
        };
        auto match = installed.find(key);
        if (match == installed.end()) {
            // A copy left by an earlier attempt counts only when its content checks out too.
            if (foundInDownloads("Patcher:\t \"%s\" server file missing locally, but found in downloads -- *NOT* "
                                 "adding to missing files list, rather present list.\n"))
                continue;
            LogText(FormatLogText("Patcher:\t \"%s\" server file missing locally -- adding to missing files list.\n",
                                  entry.path.c_str()));
        } else {
            const ManifestEntry& old = installedManifest.entries[match->second];
            if (old.checksumText.empty()) return {ComparisonRefusal::NO_INSTALLED_CHECKSUM, old.path, {}};
            if (strcasecmp(old.checksumText.c_str(), entry.checksumText.c_str()) == 0) {
                out.present.push_back(entry.path);
                continue;
            }
            if (foundInDownloads("Patcher:\t \"%s\" out of date, but found in downloads -- *NOT* adding to missing "
                                 "files list, rather present list.\n"))
                continue;
            LogText(
                FormatLogText("Patcher:\t \"%s\" out of date -- adding to missing files list.\n", entry.path.c_str()));
        }
        out.missing.push_back(entry.path);
        out.missingLength.push_back(entry.length);
        out.missingModified.push_back(entry.modified);
        out.missingChecksum.push_back(entry.checksum);
    }

    // A release that names one path as a file and as a folder can never be placed, nor one that
    // places a file where its own manifest or version file goes: refused before anything is
    // fetched for it.
    // Folded once: every entry is compared with each.
    std::vector<std::pair<const std::string*, std::string>> releaseOwn;
    for (const std::string& own : names.releaseOwn) {
        if (auto foldedOwn = own.empty() ? std::nullopt : FoldedInstallName(own))
            releaseOwn.emplace_back(&own, std::move(*foldedOwn));
    }
    for (const ManifestEntry& entry : server.entries) {
        const std::string& relative = entry.path;
        // A checked name stays as it is, so it always folds.
        const std::string foldedEntry = FoldedInstallName(relative).value_or(std::string());
        for (const auto& [own, foldedOwn] : releaseOwn) {
            if (!FoldedInstallNamesCollide(foldedEntry, foldedOwn)) continue;
            LogText(
                FormatLogText("Patcher: Refusing \"%s\" of the server manifest: \"%s\" of the same release takes it.\n",
                              relative.c_str(), own->c_str()));
            return {ComparisonRefusal::TAKES_RELEASES_OWN, relative, *own};
        }
        // A folder's key is the start of its file's key: keys change letters, never separators.
        const std::string key = nameKey(relative);
        for (size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1)) {
            if (!listed.count(std::string_view(key).substr(0, at))) continue;
            return {ComparisonRefusal::FILE_AND_FOLDER, relative.substr(0, at), relative};
        }
    }

    std::unordered_set<std::string> extraneous;
    for (const ManifestEntry& entry : installedManifest.entries) {
        std::string key = nameKey(entry.path);
        if (listed.count(key) || !extraneous.insert(key).second) continue;
        out.extraneous.push_back(entry.path);
        LogText(FormatLogText("Patcher:\t \"%s\" Local file not on server -- adding to extraneous files list.\n",
                              entry.path.c_str()));
    }
    return {};
}

}  // namespace qavra::updater
