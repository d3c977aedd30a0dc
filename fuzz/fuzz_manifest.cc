// Manifests from the download server and the install folder; their names must never lead out of
// the folder they are used in.
#include "FuzzCheck.h"
#include "patcher/UpdateFiles.h"

using qavra::updater::JoinInside;
using qavra::updater::SafeRelativePath;
namespace update_files = qavra::updater::update_files;

namespace {

using namespace update_files;

void checkEntries(const Manifest& manifest) {
    const auto base = std::filesystem::path("/install/data");
    for (const auto& entry : manifest.entries) {
        const auto joined = JoinInside(base, entry.path);
        FUZZ_CHECK(joined && fuzz::staysInside(base, *joined));
        FUZZ_CHECK(SafeRelativePath(entry.path) == entry.path);
        if (!entry.checksumText.empty()) FUZZ_CHECK(ParseChecksum(entry.checksumText) == entry.checksum);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto file = fuzz::scratchFolder() / "manifest.xml";
    fuzz::writeFile(file, data, size);

    // Entries read before a refusal are checked too: a caller could still hold them.
    Manifest server;
    const ReadResult serverResult = ReadManifest(file, true, server);
    checkEntries(server);
    if (serverResult == ReadResult::OK || !server.folder.empty()) {
        const auto base = std::filesystem::path("/updates");
        const auto joined = JoinInside(base, server.folder);
        FUZZ_CHECK(joined && fuzz::staysInside(base, *joined));
    }

    Manifest installed;
    const ReadResult installedResult = ReadManifest(file, false, installed);
    checkEntries(installed);
    if (serverResult == ReadResult::OK) {
        // An installed manifest needs less than a server one, so it reads the same entries.
        FUZZ_CHECK(installedResult == ReadResult::OK);
        FUZZ_CHECK(installed.entries.size() == server.entries.size());
        for (size_t i = 0; i < server.entries.size(); ++i) {
            FUZZ_CHECK(installed.entries[i].path == server.entries[i].path);
            FUZZ_CHECK(installed.entries[i].checksum == server.entries[i].checksum);
        }
    }

    // The input as one path text, as a version file or preferences may name it.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto safe = SafeRelativePath(text)) {
        FUZZ_CHECK(SafeRelativePath(*safe) == *safe);
        const auto joined = JoinInside("/install", text);
        FUZZ_CHECK(joined && fuzz::staysInside("/install", *joined));
    } else {
        FUZZ_CHECK(!JoinInside("/install", text));
    }
    return 0;
}
