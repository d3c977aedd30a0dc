// The installed release as the check reads it and as the placement reads it again under its lock: one reading, so
// the two agree about the same bytes and differ only when another launcher changed the release in between.
#pragma once
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace qavra::updater {

// Attributes of an XML file's root element, as written (no blank taken away).
struct RootAttributes {
    bool loaded = false;  // the file loads as XML
    bool rooted = false;  // and has a root element
    std::vector<std::optional<std::string>> values;  // per name asked for; nothing where the root lacks it
};
RootAttributes ReadRootAttributes(const std::string& path, std::initializer_list<const char*> names);

// What the check compared: the version file's name (as the version-file-name file gave it), its version and its
// manifest's name. Compared whole.
struct InstalledRelease {
    std::string versionFileName;
    std::string version;
    std::string manifestName;
    bool operator==(const InstalledRelease&) const = default;
};

struct InstalledReleaseReading {
    InstalledRelease release;
    // The version file loads but has no root, or its root lacks the attribute: the check records 110 for each.
    bool versionMissing = false;
    bool manifestMissing = false;
};
// The version file `versionFileName` of the install folder (the folder's text followed by the name). A file that
// does not load reads as empty texts with nothing missing.
InstalledReleaseReading ReadInstalledRelease(const std::string& installFolder, const std::string& versionFileName);

}  // namespace qavra::updater
