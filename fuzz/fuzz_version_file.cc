// Version files from the download server and the install folder, and the version texts in them.
#include <tinyxml2.h>

#include <cstdio>

#include "FuzzCheck.h"
#include "patcher/UpdateFiles.h"

using qavra::updater::JoinInside;
namespace update_files = qavra::updater::update_files;

namespace {

using namespace update_files;

// Writes the fields back as a version file the way the server lays one out.
void writeGameVersionFile(const std::filesystem::path& file, const GameVersionFile& v) {
    tinyxml2::XMLDocument doc;
    doc.InsertEndChild(doc.NewDeclaration());
    auto* root = doc.NewElement("Qavra");
    // Going through SetAttribute lets the library escape quotes and markup characters on saving,
    // so such values can survive the round trip.
    root->SetAttribute("version", v.version.c_str());
    root->SetAttribute("manifest", v.manifest.c_str());
    root->SetAttribute("manifest_checksum", v.manifestChecksum.c_str());
    root->SetAttribute("ver_cur_checksum", v.verCurChecksum.c_str());
    root->SetAttribute("mandatory_version", v.mandatoryVersion.c_str());
    doc.InsertEndChild(root);
    FUZZ_CHECK(doc.SaveFile(file.c_str()) == tinyxml2::XML_SUCCESS);
}

// A version text is malformed as a whole or reads back the same from its canonical form.
void checkVersionText(const std::string& text) {
    const std::optional<Version> v = ParseVersion(text);
    if (!v) {
        // A malformed text has no order, so comparing it even with itself must give no result, not
        // 0.
        FUZZ_CHECK(!CompareVersions(text, text));
        return;
    }
    // Three 32-bit integers take at most 11 characters each; with two dots and the terminator that
    // is 36, well within the buffer.
    char canonical[64];
    std::snprintf(canonical, sizeof canonical, "%d.%d.%d", v->major, v->minor, v->patch);
    // Fields 1, 2 and 3 print as "1.2.3", which must parse to an equal Version and compare as 0
    // with the original text.
    FUZZ_CHECK(ParseVersion(canonical) == v);
    FUZZ_CHECK(CompareVersions(text, canonical) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto file = fuzz::scratchFolder() / "ver_cur.xml";
    fuzz::writeFile(file, data, size);

    GameVersionFile game;
    const ReadResult gameResult = ReadGameVersionFile(file, game);
    if (gameResult == ReadResult::OK) {
        const auto base = std::filesystem::path("/install");
        // The manifest name comes from the input, so a file may be accepted only if that name,
        // joined to the folder, stays inside it.
        const auto joined = JoinInside(base, game.manifest);
        FUZZ_CHECK(joined && fuzz::staysInside(base, *joined));
        checkVersionText(game.version);
        checkVersionText(game.mandatoryVersion);
        const std::optional<int> forward = CompareVersions(game.version, game.mandatoryVersion);
        const std::optional<int> backward = CompareVersions(game.mandatoryVersion, game.version);
        FUZZ_CHECK(forward.has_value() == backward.has_value());
        // Swapping the operands must flip the sign: 1 pairs with -1 and 0 with 0. The check before
        // it ensures backward has a value whenever forward does.
        FUZZ_CHECK(!forward || *forward == -*backward);

        // Written beside the input, not over it, because the launcher reads below still need the
        // raw bytes.
        const auto copy = fuzz::scratchFolder() / "ver_cur_copy.xml";
        writeGameVersionFile(copy, game);
        GameVersionFile again;
        FUZZ_CHECK(ReadGameVersionFile(copy, again) == ReadResult::OK);
        FUZZ_CHECK(again.version == game.version && again.manifest == game.manifest &&
                   again.manifestChecksum == game.manifestChecksum && again.verCurChecksum == game.verCurChecksum &&
                   again.mandatoryVersion == game.mandatoryVersion);
    }

    LauncherVersionFile server;
    LauncherVersionFile installed;
    const ReadResult serverResult = ReadLauncherVersionFile(file, true, server);
    const ReadResult installedResult = ReadLauncherVersionFile(file, false, installed);
    // The installed copy needs less than the server copy.
    if (serverResult == ReadResult::OK) {
        // The implication runs one way: a file accepted with true must also be accepted with
        // false, but not the reverse.
        FUZZ_CHECK(installedResult == ReadResult::OK && installed.version == server.version);
    }
    // Loading must not depend on the kind of version file: bytes that load for the game reader
    // also load here, even if their fields are then refused.
    if (gameResult != ReadResult::LOAD_FAILED) FUZZ_CHECK(installedResult != ReadResult::LOAD_FAILED);
    return 0;
}
