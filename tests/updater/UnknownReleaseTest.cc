// What marks the install folder as holding no known release: a manifest of what stands there,
// written so the server's manifest compares equal wherever a file is whole, and never through a
// link.
#include <gtest/gtest.h>

#include <map>

#include "PatcherTestSupport.h"
#include "PlacementRecorder.h"
#include "downloader/InstallName.h"
#include "patcher/PlacementJournal.h"
#include "patcher/UnknownRelease.h"
#include "patcher/UpdateFiles.h"
#include "support/TestEnv.h"

using qavra::updater::DiskPlacementFiles;
using qavra::updater::PLACEMENT_FOLDER;
using qavra::updater::PlacementJournal;
using qavra::updater::UnknownRelease;
namespace update_files = qavra::updater::update_files;

namespace fs = std::filesystem;
using namespace qavra::test;

namespace {

// Each entry claims a length of 1 whatever the file really holds, and there is neither a folder
// attribute nor a date, so the result only passes as an installed manifest, read with the server
// flag off.
std::string manifestOf(const std::map<std::string, std::string>& entries) {
    std::string xml = "<manifest><files>";
    for (const auto& [path, checksum] : entries)
        xml += "<file><path>" + path + "</path><length>1</length><checksum>" + checksum + "</checksum></file>";
    return xml + "</files></manifest>\n";
}

// The cast keeps the 32 bits and changes only how they are read: a CRC of 3421780262 is written as
// -873187034.
std::string signedText(const std::string& content) {
    return std::to_string(static_cast<int32_t>(crcOf(content)));
}

std::string unsignedText(const std::string& content) {
    return std::to_string(crcOf(content));
}

TEST(UnknownRelease, ChecksumsAreWrittenAsTheInstalledManifestWritesThem) {
    // Both CRC-32s are above the signed range, where the two forms differ.
    const std::string kept = "first\n", placed = patternBytes(1000, 3);
    // Guards the cases below: for a CRC up to 0x7FFFFFFF the signed and unsigned texts are the
    // same, and a wrong choice of form would go unnoticed.
    ASSERT_GT(crcOf(kept), 0x7FFFFFFFu);
    ASSERT_GT(crcOf(placed), 0x7FFFFFFFu);
    struct Case {
        const char* what;
        std::map<std::string, std::string> installed;  // path -> checksum text
        std::string keptText, placedText;              // as written for the file still as listed, and the other
    };
    // In the last two cases 17 is not the CRC of kept.txt, so its checksum is written afresh and
    // the form has to come from elsewhere. The -5 of other.bin can only be signed text; 17 alone
    // fits both forms, and unsigned is then expected.
    const std::vector<Case> cases = {
        {"signed", {{"kept.txt", signedText(kept)}}, signedText(kept), signedText(placed)},
        {"unsigned", {{"kept.txt", unsignedText(kept)}}, unsignedText(kept), unsignedText(placed)},
        {"a listed text as it is",
         {{"kept.txt", "+" + unsignedText(kept)}},
         "+" + unsignedText(kept),
         unsignedText(placed)},
        {"the form told by another entry",
         {{"kept.txt", "17"}, {"other.bin", "-5"}},
         signedText(kept),
         signedText(placed)},
        {"no form told", {{"kept.txt", "17"}}, unsignedText(kept), unsignedText(placed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path root = dir.path() / "inst";
        // The length 21 is passed because the text holds a NUL after its 20 characters; built from
        // the bare literal, the string would end before it.
        writeFile(root / "Qavra_ver_cur_filename.txt", std::string("QavraMac_ver_cur.xml\0", 21));
        writeFile(root / "QavraMac_ver_cur.xml", "<Qavra version=\"1.0.0\" manifest=\"m.xml\"/>\n");
        writeFile(root / "m.xml", manifestOf(c.installed));
        writeFile(root / "kept.txt", kept);
        writeFile(root / "placed.bin", placed);  // by the placement the journal names
        fs::create_directories(root / PLACEMENT_FOLDER);

        PlacementJournal journal(root.string() + "/", DiskPlacementFiles());
        // placed.bin is in no installed manifest, so Mark has to be told of it; kept.txt is found
        // through the manifest that the version file names.
        EXPECT_TRUE(UnknownRelease(journal.Install(), DiskPlacementFiles()).Mark({"placed.bin"}));
        update_files::Manifest written;
        ASSERT_EQ(update_files::ReadManifest(root / "QavraMac_0.0.0_manifest.xml", false, written),
                  update_files::ReadResult::OK);
        std::map<std::string, std::string> listed;
        for (const auto& e : written.entries) listed[e.path] = e.checksumText;
        // Comparing whole maps also proves that nothing else is listed: other.bin, which one case
        // names in its manifest, is never put on the disk and has to drop out.
        EXPECT_EQ(listed, (std::map<std::string, std::string>{{"kept.txt", c.keptText}, {"placed.bin", c.placedText}}));
        EXPECT_NE(readFile(root / "QavraMac_ver_cur.xml").find("version=\"0.0.0\""), std::string::npos);
    }
}

TEST(UnknownRelease, NothingIsReadThroughALink) {
    TempDir dir;
    const fs::path root = dir.path() / "inst", outside = dir.path() / "outside";
    writeFile(outside / "victim.bin", "the player's own");
    writeFile(outside / "version.xml", "<Qavra version=\"1.0.0\" manifest=\"m.xml\"/>\n");
    // This manifest lies in the install folder itself and lists a file that exists there. Were the
    // linked version file followed to it, listed.bin would turn up among the written entries.
    writeFile(root / "m.xml", manifestOf({{"listed.bin", "1"}}));
    writeFile(root / "listed.bin", "a game file");
    writeFile(root / "placed.bin", "placed");
    fs::create_directory_symlink(outside, root / "data");
    // The version file is a link: the manifest it names is not the installed one.
    fs::create_symlink(outside / "version.xml", root / "QavraMac_ver_cur.xml");
    fs::create_directories(root / PLACEMENT_FOLDER);

    PlacementJournal journal(root.string() + "/", DiskPlacementFiles());
    // The first name is a plain relative path, but its folder "data" is a link leading outside, so
    // only placed.bin may be listed.
    EXPECT_TRUE(UnknownRelease(journal.Install(), DiskPlacementFiles()).Mark({"data/victim.bin", "placed.bin"}));
    update_files::Manifest written;
    ASSERT_EQ(update_files::ReadManifest(root / "QavraMac_0.0.0_manifest.xml", false, written),
              update_files::ReadResult::OK);
    ASSERT_EQ(written.entries.size(), 1u);
    EXPECT_EQ(written.entries[0].path, "placed.bin");
    // The link itself is replaced, not what it names.
    EXPECT_FALSE(fs::is_symlink(root / "QavraMac_ver_cur.xml"));
    // Had the new version file been written through the link, this outside file would now carry
    // version 0.0.0.
    EXPECT_EQ(readFile(outside / "version.xml"), "<Qavra version=\"1.0.0\" manifest=\"m.xml\"/>\n");
    EXPECT_EQ(readFile(outside / "victim.bin"), "the player's own");
}

}  // namespace
