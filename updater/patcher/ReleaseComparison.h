// The comparison of the installed manifest with the server's, and the rules the release's names keep among
// themselves: which files to fetch, which the download folder holds already, which stay and which go, and which
// release can never be placed. Plain functions over manifests already read; the patcher records what they refuse.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "downloader/InstallName.h"
#include "patcher/UpdateFiles.h"

namespace qavra::updater {

// What the comparison decides, in server-manifest order (extraneous: installed-manifest order). The four missing
// lists are parallel.
struct ReleaseLists {
    std::vector<InstallName> present, missing, found, extraneous;
    std::vector<uint64_t> missingLength;
    std::vector<int64_t> missingModified;
    std::vector<uint32_t> missingChecksum;
};

struct ComparedNames {
    // The install folder's file system ignores letter case: names that differ only in it are one file.
    bool ignoreCase = false;
    // The download folder in normal form, where an earlier attempt's copies lie.
    std::string downloadFolder;
    // The release's own files beside its game files: its manifest's and its version file's names.
    std::vector<std::string> releaseOwn;
};

// Why a release is refused; NONE when the lists are whole.
struct ComparisonRefusal {
    enum Kind {
        NONE,
        NO_SERVER_FILES,          // the server manifest lists nothing
        NO_INSTALLED_CHECKSUM,    // an installed entry that matches has no checksum
        TAKES_RELEASES_OWN,       // a game file is (or is above or below) the release's manifest or version file
        FILE_AND_FOLDER,          // one name is a file and a folder above another file: `name` above `other`
    } kind = NONE;
    std::string name, other;
};

// Fills `out` as far as it gets before a refusal; logs each decision as the patcher always has.
ComparisonRefusal CompareReleases(const update_files::Manifest& installed, const update_files::Manifest& server,
                                  const ComparedNames& names, ReleaseLists& out);

// Whether a folder's file system ignores letter case, found with a probe file the start-up sweep knows.
bool FolderIgnoresCase(const std::string& folder);
// The file exists, has the length the decimal text gives and, unless `checksum` is none, that CRC-32.
bool FileMatches(const char* path, const char* lengthText, uint32_t checksum);

}  // namespace qavra::updater
