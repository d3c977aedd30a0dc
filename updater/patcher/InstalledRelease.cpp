// Reading the installed release's version file, as the check and the placement's second look both do.
#include "patcher/InstalledRelease.h"

#include <tinyxml2.h>

namespace qavra::updater {

RootAttributes ReadRootAttributes(const std::string& path, std::initializer_list<const char*> names) {
    RootAttributes out;
    // One slot per asked name exists before the file is opened, so a caller can index values even
    // when the load fails or there is no root.
    out.values.resize(names.size());
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) return out;
    out.loaded = true;
    const tinyxml2::XMLElement* root = doc.FirstChildElement();
    if (!root) return out;
    out.rooted = true;
    size_t i = 0;
    for (const char* name : names) {
        // The index moves on for a missing attribute too, so values[i] stays the answer to the
        // i-th name. An attribute that is present but blank still fills its slot.
        if (const char* value = root->Attribute(name)) out.values[i] = value;
        ++i;
    }
    return out;
}

InstalledReleaseReading ReadInstalledRelease(const std::string& installFolder, const std::string& versionFileName) {
    const RootAttributes read = ReadRootAttributes(installFolder + versionFileName, {"version", "manifest"});
    InstalledReleaseReading out;
    out.release = {versionFileName, read.values[0].value_or(""), read.values[1].value_or("")};
    // Both tests need loaded: an unloadable file leaves its slots unset as well.
    out.versionMissing = read.loaded && !read.values[0];
    out.manifestMissing = read.loaded && !read.values[1];
    return out;
}

}  // namespace qavra::updater
