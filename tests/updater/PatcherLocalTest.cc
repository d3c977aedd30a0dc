/*
 * Tests the patcher's work on local files, without a download server: sorting manifest entries,
 * checking sizes, saving files, clearing leftovers, deleting trees, and comparing checksums, times
 * and versions. The PatcherLocal fixture gives each test a fresh home, work folder and initialised
 * Patcher. Tests that loop over a table of cases and call the patcher in the loop build a new
 * Patcher per case, so the lists or failure of one case do not reach the next. The flat-function
 * test instead uses the process-wide patcher and depends on running before anything initialises
 * it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include "PatcherTestSupport.h"
#include "downloader/CRC32.h"
#include "patcher/Patcher.h"
#include "patcher/PatcherFlat.h"

using qavra::updater::gCRC;
using qavra::updater::Patcher;
namespace update_files = qavra::updater::update_files;

namespace fs = std::filesystem;
using namespace qavra::test;
using update_files::Manifest;
using qavra::updater::InstallName;
using update_files::ManifestEntry;
using update_files::NO_CHECKSUM;

namespace {

// Must stay the first test of this program: it sees the global patcher before any Init.
TEST(PatcherFlat, StateBeforeAndAfterInit) {
    ScopedHome home;
    TempDir work;
    // The file name tells the two clean states apart: empty before any Init, "?" after it.
    EXPECT_STREQ(patcher_GetFailed_File(), "");
    EXPECT_FALSE(patcher_GetFailed());
    EXPECT_FALSE(patcher_InternetConnected());  // no downloader yet
    // False here means the check is not over, since nothing can run it yet. The refused name
    // further down gives true, which means over, not successful.
    EXPECT_FALSE(patcher_SoftwareUpdateProcessCheck());

    std::string staging = (work.path() / "dl").string() + "/", install = (work.path() / "inst").string() + "/";
    // Only the install folder is made beforehand. The staging folder is left to patcher_Init, and
    // its mode is checked below.
    fs::create_directories(install);
    patcher_Init(staging.data(), install.data());
    EXPECT_STREQ(patcher_GetFailed_File(), "?");
    EXPECT_EQ(patcher_GetFailed_Code(), 100);
    EXPECT_EQ(patcher_GetFailed_SubCode(), 0);
    EXPECT_EQ(patcher_GetFailed_OsError(), -1);
    EXPECT_EQ(patcher_GetFailed_Win32Error(), 0u);
    EXPECT_EQ(patcher_GetFailed_Operation(), 0);
    EXPECT_EQ(patcher_GetFailed_Line(), 0);
    EXPECT_FALSE(patcher_SoftwareUpdateProcessIsPatching());
    EXPECT_FALSE(patcher_AvailabilityWasChecked());
    EXPECT_STREQ(patcher_GetLocalDownloadPath(), staging.c_str());
    // The install path comes back resolved, with its final "/" put back, while the staging path
    // comes back as given. Comparing with canonical() keeps the test right where the temporary
    // folder is itself reached through a link.
    EXPECT_EQ(std::string(patcher_GetLocalUpdatePath()), fs::canonical(install).string() + "/");
    EXPECT_STREQ(patcher_GetSoftwareUpdateCurFileName(), "");
    EXPECT_EQ(patcher_GetSoftwareUpdateBytesTotal(), 0);
    // The version-file-name file is made with the default name and its NUL.
    EXPECT_EQ(readFile(fs::path(install) / "Qavra_ver_cur_filename.txt"), std::string("QavraMac_ver_cur.xml\0", 21));
    // The staging folder is private.
    struct stat st;
    ASSERT_EQ(stat((work.path() / "dl").c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode holds as well.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A null path is taken as an empty one.
    patcher_SetLocalDownloadPath(nullptr);
    EXPECT_STREQ(patcher_GetLocalDownloadPath(), "");

    // A version-file name from preferences that would leave the folder is refused up front.
    std::string bad = "../../escape.xml";
    // The setter reports nothing. The refusal shows at the next check, which ends at once with
    // code 110.
    patcher_SetSoftwareUpdateProcessServerDownloadVerCur(bad.data());
    EXPECT_TRUE(patcher_SoftwareUpdateProcessCheck());
    EXPECT_TRUE(patcher_GetFailed());
    EXPECT_EQ(patcher_GetFailed_Code(), 110);
    EXPECT_STREQ(patcher_GetFailed_File(), "Patcher.cpp");
    EXPECT_FALSE(fs::exists(work.path() / "escape.xml"));
}

// Builds an entry in one of three forms. By default the checksum is the CRC of content and its
// text is that number in decimal. With checksumText given, text and number are taken as passed and
// need not fit the content: ("a.bin", v1, "12ab", 1) gets checksum 1. With withCrc false the
// number is NO_CHECKSUM, though the text is still not empty. The checksum argument counts only
// together with checksumText.
ManifestEntry entry(const std::string& path, const std::string& content, std::string checksumText = "",
                    uint32_t checksum = 0, bool withCrc = true) {
    // As reading a manifest makes it: a checked name, "/" separated.
    ManifestEntry e(InstallName::Check(path).value());
    e.length = content.size();
    e.checksum = withCrc ? (checksumText.empty() ? crcOf(content) : checksum) : NO_CHECKSUM;
    e.checksumText = checksumText.empty() ? std::to_string(e.checksum) : checksumText;
    return e;
}

class PatcherLocal : public ::testing::Test {
protected:
    void SetUp() override {
        // The install folder has to be there first, as Init reports its canonical path.
        fs::create_directories(install());
        patcher_.Init(stagingArg().c_str(), installArg().c_str());
    }
    fs::path install() const { return work_.path() / "inst"; }
    fs::path staging() const { return work_.path() / "dl"; }
    std::string installArg() const { return install().string() + "/"; }
    std::string stagingArg() const { return staging().string() + "/"; }
    std::string log() const { return readFile(home_.path() / "Documents/Qavra/Logs/Launcher_log.txt"); }

    // Declared first, so it is set up before patcher_ and outlives it: the log that log() reads
    // lies under this home.
    ScopedHome home_;
    TempDir work_;
    Patcher patcher_;
};

// Gives plain strings in list order, so the comparisons below check the order of the patcher's
// lists as well as their content.
std::vector<std::string> texts(const std::vector<InstallName>& names) {
    return {names.begin(), names.end()};
}

TEST_F(PatcherLocal, ComparisonSortsEveryEntry) {
    // Three contents of one size, so length cannot tell them apart and only the checksum can.
    const std::string v1 = patternBytes(1000, 1), v2 = patternBytes(1000, 2), v3 = patternBytes(1000, 3);
    // installed and server are the two manifests, staged maps paths in the staging folder to
    // content, and the last four are the expected lists. No installed file is written to disk, so
    // "present" here means that both manifests list the file with the same checksum.
    struct Case {
        const char* what;
        std::vector<ManifestEntry> installed, server;
        std::map<std::string, std::string> staged;
        std::vector<std::string> present, missing, found, extraneous;
    };
    // Take a.bin, listed with v1 and wanted with v2. If v2 is staged, its 1000 bytes and its CRC
    // match, so it counts as found and need not be downloaded. If v3 is staged, the length matches
    // but the CRC does not, so it is missing. Without a checksum the length alone decides, and v3
    // passes for v2. The short copy has 990 bytes and fails on length.
    const std::vector<Case> cases = {
        {"checksum texts differing in letter case only",
         {entry("a.bin", v1, "12ab", 1)},
         {entry("a.bin", v2, "12AB", 1)},
         {},
         {"a.bin"},
         {},
         {},
         {}},
        {"changed, its correct copy staged",
         {entry("a.bin", v1)},
         {entry("a.bin", v2)},
         {{"a.bin", v2}},
         {},
         {},
         {"a.bin"},
         {}},
        {"changed, a wrong copy of the right size staged",
         {entry("a.bin", v1)},
         {entry("a.bin", v2)},
         {{"a.bin", v3}},
         {},
         {"a.bin"},
         {},
         {}},
        {"new, its correct copy staged", {}, {entry("n/b.bin", v2)}, {{"n/b.bin", v2}}, {}, {}, {"n/b.bin"}, {}},
        {"new, a wrong copy of the right size staged",
         {},
         {entry("n/b.bin", v2)},
         {{"n/b.bin", v3}},
         {},
         {"n/b.bin"},
         {},
         {}},
        {"new without a checksum, a copy of the right size staged",
         {},
         {entry("b.bin", v2, "", 0, false)},
         {{"b.bin", v3}},
         {},
         {},
         {"b.bin"},
         {}},
        {"new, a short copy staged", {}, {entry("b.bin", v2)}, {{"b.bin", v2.substr(10)}}, {}, {"b.bin"}, {}, {}},
        {"only installed",
         {entry("a.bin", v1), entry("old.bin", v1)},
         {entry("a.bin", v1)},
         {},
         {"a.bin"},
         {},
         {},
         {"old.bin"}},
        {"two installed entries of one path: the first decides",
         {entry("d\\a.bin", v1), entry("d/a.bin", v2)},
         {entry("d/a.bin", v1)},
         {},
         {"d/a.bin"},
         {},
         {},
         {}},
        {"a separator change is the same file",
         {entry("Data\\Maps\\x.pak", v1), entry("data\\y.pak", v1)},
         {entry("Data/Maps/x.pak", v1), entry("data/y.pak", v1)},
         {},
         {"Data/Maps/x.pak", "data/y.pak"},
         {},
         {},
         {}},
        // The install folder's file system tells letter case apart, as Linux file systems do.
        {"a letter-case change is another file",
         {entry("data\\y.pak", v1)},
         {entry("DATA/Y.PAK", v1)},
         {},
         {},
         {"DATA/Y.PAK"},
         {},
         {"data/y.pak"}},
        {"empty installed list", {}, {entry("a.bin", v1), entry("b.bin", v2)}, {}, {}, {"a.bin", "b.bin"}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Staged copies are written before Init, which therefore has to leave the content of an
        // existing staging folder alone. Where a case stages nothing, the folder does not exist
        // until Init makes it.
        fs::remove_all(staging());
        for (const auto& [path, content] : c.staged) writeFile(staging() / path, content);
        Patcher p;
        p.Init(stagingArg().c_str(), installArg().c_str());
        Manifest local, server;
        local.entries = c.installed;
        server.entries = c.server;
        // Planted directly, so that the comparison is tested without reading or fetching a
        // manifest.
        p.SetManifestsForTesting(local, server);
        p.MakeSoftwareUpdateList();
        EXPECT_FALSE(p.GetFailed());
        EXPECT_EQ(texts(p.PresentFiles()), c.present);
        EXPECT_EQ(texts(p.MissingFiles()), c.missing);
        EXPECT_EQ(texts(p.FoundInDownloads()), c.found);
        EXPECT_EQ(texts(p.ExtraneousFiles()), c.extraneous);
        // Lengths and checksums run parallel to the missing files, one of each per file.
        EXPECT_EQ(p.MissingLength().size(), c.missing.size());
        EXPECT_EQ(p.MissingChecksum().size(), c.missing.size());
    }
}

TEST_F(PatcherLocal, ComparisonRefusesDefects) {
    struct Case {
        const char* what;
        std::vector<ManifestEntry> installed, server;
    };
    ManifestEntry noChecksum = entry("a.bin", "x");
    // Only the text is cleared and the number stays, so it is the missing text that gets refused.
    // An entry made with withCrc false still has a text, and the comparison above accepts it from
    // the server.
    noChecksum.checksumText.clear();
    for (const auto& c :
         std::vector<Case>{{"no server entries", {entry("a.bin", "x")}, {}},
                           {"a matched installed entry without checksum", {noChecksum}, {entry("a.bin", "y")}}}) {
        SCOPED_TRACE(c.what);
        Patcher p;
        p.Init(stagingArg().c_str(), installArg().c_str());
        Manifest local, server;
        local.entries = c.installed;
        server.entries = c.server;
        p.SetManifestsForTesting(local, server);
        p.MakeSoftwareUpdateList();
        // A defect is a recorded failure, not an empty result: an empty server list would
        // otherwise make every installed file extraneous.
        EXPECT_TRUE(p.GetFailed());
        EXPECT_EQ(p.GetFailed_Code(), 110);
    }
}

TEST_F(PatcherLocal, VerificationChecksSizes) {
    // Stored under the default version file name, where GetVerCur finds it without a name being
    // set.
    writeFile(install() / "QavraMac_ver_cur.xml", "<Qavra version=\"1.0.0\" manifest=\"m.xml\" />");
    writeFile(install() / "a.bin", "12345");
    writeFile(install() / "d/b.bin", "123");
    // answer is what the verification returns and failed is whether it recorded a failure. They
    // are separate: a wrong size gives false without a failure.
    struct Case {
        const char* what;
        std::string manifest;
        bool answer;
        bool failed;
        std::vector<std::string> failedFiles;
    };
    // The modified time is a fixed one in 2019 while the files are written now, so a passing case
    // also shows that times are not compared.
    auto file = [](const char* path, const char* length) {
        return std::string("<file><path>") + path + "</path><length>" + length +
               "</length><modified>2019-3-4 1:2:3</modified></file>";
    };
    // In the second case a.bin has 5 bytes against a listed 4 and gone.bin does not exist, so both
    // are named, while d/b.bin matches with 3. A manifest with nothing to check counts as
    // verified. One that cannot be parsed, or an entry without a length, is a failure and names no
    // file. The path d\b.bin has to find d/b.bin on disk.
    const std::vector<Case> cases = {
        {"all sizes right", "<m><l>" + file("a.bin", "5") + file("d\\b.bin", "3") + "</l></m>", true, false, {}},
        {"one size wrong, one file missing",
         "<m><l>" + file("a.bin", "4") + file("d/b.bin", "3") + file("gone.bin", "1") + "</l></m>",
         false,
         false,
         {"a.bin", "gone.bin"}},
        {"empty list", "<m><l/></m>", true, false, {}},
        {"no list at all", "<m/>", true, false, {}},
        {"entry without length",
         "<m><l><file><path>a.bin</path><modified>x</modified></file></l></m>",
         false,
         true,
         {}},
        {"not XML", "<m><l>", false, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(install() / "m.xml", c.manifest);
        Patcher p;
        p.Init(stagingArg().c_str(), installArg().c_str());
        char version[64];
        p.GetVerCur(version);  // reads the installed version file, as the launcher's menu does
        EXPECT_STREQ(version, "1.0.0");
        p.SetLocalManifestForTesting("m.xml");
        EXPECT_EQ(p.VerifyLocalSoftwareFiles(false), c.answer);
        EXPECT_EQ(p.GetFailed(), c.failed);
        if (c.failed) {
            EXPECT_EQ(p.GetFailed_Code(), 110);
        }
        EXPECT_EQ(p.FailedFiles(), c.failedFiles);
    }
}

TEST_F(PatcherLocal, FilesAreSavedWholeOrNotAtAll) {
    const fs::path target = install() / "UPDATING.txt";
    // The length is given because the constructor would otherwise stop at the NUL: 23 characters
    // and the NUL make 24.
    const std::string marker("UPDATING QAVRA SOFTWARE\0", 24);
    // The old text has 43 bytes, so writing 24 over it without cutting the file would leave 19 old
    // bytes at the end.
    writeFile(target, "old content that is longer than the new one");
    ASSERT_TRUE(Patcher::SaveFile(target.c_str(), marker.data(), marker.size()));
    EXPECT_EQ(readFile(target), marker);
    // A save that succeeded must not leave a temporary file beside its target.
    for (const auto& e : fs::directory_iterator(install()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

    // LoadFile is given no size, so the buffer has to be as large as the file beforehand. The 'x'
    // filling would show bytes that were not read.
    std::string buffer(marker.size(), 'x');
    EXPECT_TRUE(Patcher::LoadFile(target.c_str(), buffer.data()));
    EXPECT_EQ(buffer, marker);

    // Missing parent folders are not created: the save fails and says so in the log.
    const fs::path nowhere = install() / "no/such/folder/f.txt";
    EXPECT_FALSE(Patcher::SaveFile(nowhere.c_str(), "x", 1));
    EXPECT_NE(log().find("file handle could not be created."), std::string::npos);
    EXPECT_FALSE(Patcher::LoadFile(nowhere.c_str(), buffer.data()));

    EXPECT_TRUE(Patcher::DelFile(target.c_str()));
    // Deleting a file that is already gone is reported as false.
    EXPECT_FALSE(Patcher::DelFile(target.c_str()));
}

TEST_F(PatcherLocal, WhatAKilledWriteOrCaseProbeLeftIsGoneAtTheNextStart) {
    const fs::path outside = work_.path() / "outside.txt";
    writeFile(outside, "not the updater's");
    // LINK points at a file outside the install folder, and HELD is a file kept locked while Init
    // runs.
    enum Kind { FILE, FOLDER, LINK, HELD };
    struct Case {
        const char* name;
        Kind kind;
        bool gone;
    };
    // A leftover is known by a fixed beginning followed by exactly six letters or digits, directly
    // in the install folder. "abc" is too short, "ab_def" has a wrong character and "abcdef.txt"
    // goes on too long. The names in FOLDER, LINK and HELD do fit the pattern, so these entries
    // stay only because of what they are or because they are locked.
    const std::vector<Case> cases = {
        // As a kill right after they were made leaves them.
        {"Qavra_Case_Probe_x9Y8z7", FILE, true},
        {"UPDATING.txt.tmp-a1B2c3", FILE, true},
        {"Qavra_ver_cur_filename.txt.tmp-ZZZZZZ", FILE, true},
        {".LauncherMac_ver_cur.xml.q1W2e3", FILE, true},
        // Names the updater never makes, and what is not a file it made.
        {"Qavra_Case_Probe_abcdef.txt", FILE, false},
        {"Qavra_Case_Probe_abc", FILE, false},
        {"UPDATING.txt.tmp-ab_def", FILE, false},
        {"data.bin.tmp-abcdef", FILE, false},
        {"saves/Qavra_Case_Probe_abcdef", FILE, false},
        {"data/.LauncherMac_ver_cur.xml.q1W2e3", FILE, false},
        {".LauncherMac_ver_cur.xml.q1W2", FILE, false},
        {".QavraMac_ver_cur.xml.q1W2e3", FILE, false},
        {".LauncherMac_ver_cur.xml.qwerty", FOLDER, false},
        {"Qavra_Case_Probe_qwerty", FOLDER, false},
        {"UPDATING.txt.tmp-linkab", LINK, false},
        // The temporary of a write that runs now, in another launcher.
        {"UPDATING.txt.tmp-HeLd00", HELD, false},
        {".LauncherMac_ver_cur.xml.HeLd01", HELD, false},
    };
    std::vector<int> held;
    for (const auto& c : cases) {
        const fs::path path = install() / c.name;
        if (c.kind == FOLDER) {
            fs::create_directories(path);
        } else if (c.kind == LINK) {
            fs::create_symlink(outside, path);
        } else {
            writeFile(path, "partly written");
        }
        if (c.kind == HELD) {
            // flock belongs to the open file, not to the process, so this lock also stands against
            // a second open made by Init in this same program. Closing the descriptor would drop
            // it, hence the list that keeps them open until Init is done.
            held.push_back(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(flock(held.back(), LOCK_EX), 0);
        }
    }
    // The fixture's patcher ran its Init before these files existed, so another start is needed.
    Patcher p;
    p.Init(stagingArg().c_str(), installArg().c_str());
    for (int fd : held) close(fd);
    for (const auto& c : cases) {
        std::error_code ec;
        // symlink_status looks at the link itself, so the LINK case is judged by the link and not
        // by its target. The error code keeps a missing file from throwing.
        EXPECT_EQ(fs::symlink_status(install() / c.name, ec).type() == fs::file_type::not_found, c.gone) << c.name;
    }
    EXPECT_EQ(readFile(outside), "not the updater's");
}

TEST_F(PatcherLocal, TreeDeletionNeverFollowsLinksOut) {
    const fs::path outside = work_.path() / "outside";
    writeFile(outside / "keep.txt", "keep");
    writeFile(staging() / "sub/file.bin", "x");
    // One link to a folder deep in the tree and one to a file at its top, as a recursive delete
    // meets the two in different ways.
    fs::create_directory_symlink(outside, staging() / "sub/linkdir");
    fs::create_symlink(outside / "keep.txt", staging() / "linkfile");
    patcher_.DeleteFolderHierarcy(stagingArg());
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(readFile(outside / "keep.txt"), "keep");

    // The staging folder itself given as a link: the link goes, its target stays.
    fs::create_directory_symlink(outside, staging());
    // stagingArg() ends in "/", and looking up a path with a final slash follows a link. Passed on
    // as it is, the path would name the outside folder.
    patcher_.DeleteFolderHierarcy(stagingArg());
    EXPECT_EQ(readFile(outside / "keep.txt"), "keep");
}

TEST_F(PatcherLocal, ResetKeepsTheStagingFolderAndWritesNothingElsewhere) {
    const fs::path cwd = fs::current_path();
    // A version-file-name file written with no folder in front would land in the current folder,
    // so that is moved to where the test can look. It belongs to the whole process and is put back
    // for the tests that follow.
    fs::current_path(work_.path());
    patcher_.SoftwareUpdateProcessReset();
    fs::current_path(cwd);
    EXPECT_FALSE(fs::exists(work_.path() / "Qavra_ver_cur_filename.txt"));
    EXPECT_EQ(patcher_.GetLocalDownloadPath(), stagingArg());
    EXPECT_STREQ(patcher_.GetDownloader()->GetLocalVerCurFilename(), "QavraMac_ver_cur.xml");
    // Reset leaves the same clean failure state as Init.
    EXPECT_STREQ(patcher_.GetFailed_File(), "?");
}

TEST_F(PatcherLocal, AStagingFolderIsMadePrivate) {
    fs::create_directories(staging());
    // The fixture's Init already made this folder as 0700. Widening it to 0755 shows that the next
    // Init narrows an existing folder too, not just one it creates.
    fs::permissions(staging(), fs::perms(0755));
    Patcher p;
    p.Init(stagingArg().c_str(), installArg().c_str());
    EXPECT_EQ(static_cast<unsigned>(fs::status(staging()).permissions()) & 0777, 0700u);
}

TEST_F(PatcherLocal, SelfChecksumOfAnXmlFile) {
    const fs::path file = work_.path() / "self.xml";
    writeFile(file, "<root a=\"1\"><child>text</child></root>\n");
    // A file without the attribute has nothing to be checked against and passes.
    EXPECT_TRUE(patcher_.VerifySelfWithEmbededChecksum(file.c_str(), "crc"));  // no attribute

    // Embed the CRC of the file as it reads with the attribute at "-1".
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    ASSERT_EQ(doc.LoadFile(file.c_str()), tinyxml2::XML_SUCCESS);
    // A file cannot contain its own CRC, so a fixed value takes its place while the CRC is worked
    // out.
    doc.FirstChildElement()->SetAttribute("crc", "-1");
    const fs::path probe = work_.path() / "probe.xml";
    doc.SaveFile(probe.c_str(), false);
    // Both files are saved from one document in one format, so they differ in the crc value alone.
    // Putting "-1" back therefore gives the bytes that were summed.
    doc.FirstChildElement()->SetAttribute("crc", std::to_string(gCRC.FileCRC(probe.c_str())).c_str());
    doc.SaveFile(file.c_str(), false);
    EXPECT_TRUE(patcher_.VerifySelfWithEmbededChecksum(file.c_str(), "crc"));
    // No temporary copy may stay beside the checked file.
    EXPECT_FALSE(fs::exists(work_.path() / "self.xml.tmp"));

    // The content changes while the embedded CRC stays the old one, so the check has to fail.
    doc.FirstChildElement()->SetAttribute("a", "2");
    doc.SaveFile(file.c_str(), false);
    EXPECT_FALSE(patcher_.VerifySelfWithEmbededChecksum(file.c_str(), "crc"));
}

TEST(PatcherTime, ModifiedTextIsPlacedUnchanged) {
    struct tm t {};
    // mktime counts years from 1900 and months from 0, so these fields mean April 3919. The test
    // pins exactly that: the numbers of the text go in as they stand, and a parser that took off
    // 1900 and 1 would fail here.
    t.tm_year = 2019;
    t.tm_mon = 3;
    t.tm_mday = 4;
    t.tm_hour = 10;
    t.tm_min = 20;
    t.tm_sec = 30;
    // Leaves it to mktime to decide on daylight saving, in the local time zone.
    t.tm_isdst = -1;
    EXPECT_EQ(Patcher::FILETIME_FromTimeStr("2019-3-4 10:20:30"), static_cast<int64_t>(mktime(&t)));
}

TEST(PatcherVersions, ComparedAsNumbers) {
    // Compared as text, "1.10.0" would come before "1.9.9"; as numbers 10 is above 9. In the same
    // way "02" equals "2", and equal versions are not greater.
    EXPECT_TRUE(Patcher::VerAGreaterB("1.10.0", "1.9.9"));
    EXPECT_FALSE(Patcher::VerAInequalityB("1.2.3", "1.02.03"));
    EXPECT_TRUE(Patcher::VerAInequalityB("1.2.3", "1.2.4"));
    EXPECT_FALSE(Patcher::VerAGreaterB("1.2.3", "1.2.3"));
}

}  // namespace
