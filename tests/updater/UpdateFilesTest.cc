/*
 * Pins down how the updater turns text from version files and manifests into versions, install
 * paths, checksums, lengths and times, and how it reads and writes the files holding them. The
 * first tests are tables of text and expected answer, where an empty optional means the text was
 * refused. The tests on the UpdateFiles fixture write real files into a temporary folder and check
 * the ReadResult together with the parsed fields. The two halves meet in the manifest tests, where
 * a path, length or date that the parsers refuse has to fail the whole read.
 */
#include <gtest/gtest.h>

#include "patcher/UpdateFiles.h"
#include "support/TestEnv.h"

using qavra::updater::InstallNamesCollide;
using qavra::updater::JoinInside;
using qavra::updater::JoinInstall;
using qavra::updater::JoinPlacement;
using qavra::updater::SafeInstallPath;
using qavra::updater::SafePlacementPath;
using qavra::updater::SafeRelativePath;
namespace update_files = qavra::updater::update_files;

namespace fs = std::filesystem;
using namespace update_files;
using qavra::test::readFile;
using qavra::test::writeFile;

namespace {

TEST(Versions, ComparedAsThreeNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    for (auto [a, b, expected] : std::vector<Case>{{"1.10.0", "1.9.9", +1},
                                                   {"1.02.03", "1.2.3", 0},
                                                   {"0.0.0", "0.0.1", -1},
                                                   {"2.0.0", "1.99.99", +1},
                                                   {"1.2", "1.2.0", 0},
                                                   {"2147483647.0.0", "2147483646.9.9", +1},
                                                   {"-2147483648.0.0", "0.0.0", -1},
                                                   {"1.+2.3", "1.2.3", 0}}) {
        EXPECT_EQ(CompareVersions(a, b), expected) << a << " vs " << b;
        // The swapped call has to give the exact negative, so the order stays consistent whichever
        // version is passed first. An empty result would fail here too, since it equals no number.
        EXPECT_EQ(CompareVersions(b, a), -expected) << b << " vs " << a;
    }
}

TEST(Versions, NumbersBeyond32BitsAreMalformed) {
    // Read into 32 bits they would wrap: 2147483648.0.0 below 2147483647.0.0, 4294967297.0.0
    // equal to 1.0.0.
    for (const char* text : {"2147483648.0.0", "4294967297.0.0", "1.4294967296.0", "1.0.2147483648", "-2147483649.0.0",
                             "99999999999999999999.0.0"}) {
        // One part out of range spoils the whole version, whichever position it has. A comparison
        // then has no answer at all, on either side, so a caller must handle the empty result
        // before using the order.
        EXPECT_FALSE(ParseVersion(text).has_value()) << text;
        EXPECT_FALSE(CompareVersions(text, "1.0.0").has_value()) << text;
        EXPECT_FALSE(CompareVersions("1.0.0", text).has_value()) << text;
    }
    // What "%d.%d.%d" stops at is still read as far as it goes.
    struct Case {
        const char* text;
        Version expected;
    };
    // Parts not reached stay 0: "9.x.1" stops at the x and gives 9.0.0, while "v1.2.3" stops at
    // once and gives 0.0.0. Such texts count as parsed, unlike numbers out of range.
    for (const auto& [text, expected] : std::vector<Case>{{"1.2.3", {1, 2, 3}},
                                                          {" 4. 5.6", {4, 5, 6}},
                                                          {"7.8", {7, 8, 0}},
                                                          {"9.x.1", {9, 0, 0}},
                                                          {"1.2.3.4", {1, 2, 3}},
                                                          {"", {0, 0, 0}},
                                                          {"v1.2.3", {0, 0, 0}}}) {
        auto v = ParseVersion(text);
        ASSERT_TRUE(v.has_value()) << text;
        EXPECT_EQ(*v, expected) << text;
    }
}

// Backslashes count as separators and come out as slashes, so an escape is refused in either
// spelling. Empty, "." and ".." components are refused rather than resolved, even where the path
// would stay inside, as in a/../b. Only whole components matter: "..." and ".hidden" are ordinary
// names.
TEST(SafePaths, RefusesEscapes) {
    struct Case {
        // A std::string rather than a pointer, because one case carries a NUL in the middle and
        // needs its length of 3 kept.
        std::string text;
        const char* expected;
    };  // nullptr: refused
    for (const auto& [text, expected] : std::vector<Case>{{"data/a.pak", "data/a.pak"},
                                                          {"data\\sub\\b.pak", "data/sub/b.pak"},
                                                          {"..\\..\\x", nullptr},
                                                          {"/etc/x", nullptr},
                                                          {"\\etc\\x", nullptr},
                                                          {"a//b", nullptr},
                                                          {"a/./b", nullptr},
                                                          {"a/../b", nullptr},
                                                          {"a/", nullptr},
                                                          {".", nullptr},
                                                          {"", nullptr},
                                                          {std::string("a\0b", 3), nullptr},
                                                          {"...", "..."},
                                                          {".hidden/x", ".hidden/x"}}) {
        auto result = SafeRelativePath(text);
        if (expected) {
            ASSERT_TRUE(result.has_value()) << text;
            EXPECT_EQ(*result, expected);
        } else {
            EXPECT_FALSE(result.has_value()) << text;
        }
    }
    EXPECT_EQ(JoinInside("/base/dir/", "a\\b.txt"), fs::path("/base/dir/a/b.txt"));
    // The base has to hold as a folder, not as a text prefix: /base/dir2 begins with the same
    // characters as /base/dir but lies beside it. An absolute name is refused even when it points
    // inside the base.
    EXPECT_FALSE(JoinInside("/base/dir", "../dir2/x"));
    EXPECT_FALSE(JoinInside("/base/dir", "/base/dir/x"));
    // Whatever form the base takes, the joined path is the normal form of base / name.
    for (const char* base : {"/base/dir/", "/base/dir", ".", "./", "", "/", "a/./b/", "a/../b", "../up", "x//y",
                             "/tmp/x/..", "./x/", "a/.."})
        for (const char* name : {"a\\b.txt", "f", "...", ".hidden/x", "d/e/"}) {
            auto joined = JoinInside(base, name);
            auto safe = SafeRelativePath(name);
            // JoinInside has to refuse exactly the names that SafeRelativePath refuses; "d/e/",
            // with its trailing slash, is the refused one in this list.
            ASSERT_EQ(joined.has_value(), safe.has_value()) << base << " + " << name;
            if (joined) {
                // The native strings are compared because path equality works by components and
                // would let a difference such as a doubled slash pass.
                EXPECT_EQ(joined->native(), (fs::path(base) / *safe).lexically_normal().native())
                    << base << " + " << name;
            }
        }
}

// Only the first component is reserved, with letter case ignored and either separator. The same
// name deeper down, as in data/Qavra_placement_undo/x, or a name one character longer or shorter
// remains open to game files.
TEST(SafePaths, ThePlacementFolderIsTheUpdatersOwn) {
    struct Case {
        const char* text;
        bool inInstallFolder;  // may name a game file
    };
    for (auto [text, inInstallFolder] : std::vector<Case>{{"Qavra_placement_undo/journal", false},
                                                          {"Qavra_placement_undo", false},
                                                          {"qavra_PLACEMENT_undo/0", false},
                                                          {"QAVRA_PLACEMENT_UNDO\\new-1", false},
                                                          {"data/Qavra_placement_undo/x", true},
                                                          {"Qavra_placement_undo2/x", true},
                                                          {"Qavra_placement_und", true},
                                                          {"../Qavra_placement_undo/x", false}}) {
        EXPECT_EQ(SafeInstallPath(text).has_value(), inInstallFolder) << text;
        // JoinInstall has to agree with SafeInstallPath on every row, so a caller gets the same
        // refusals from whichever of the two it uses.
        EXPECT_EQ(JoinInstall("/base", text).has_value(), inInstallFolder) << text;
    }
    // Still a plain relative path elsewhere (the download folder, a server address).
    EXPECT_EQ(SafeRelativePath("Qavra_placement_undo/journal"), "Qavra_placement_undo/journal");
}

TEST(SafePaths, TheUpdatersWorkingNamesAreItsOwn) {
    struct Case {
        const char* text;
        bool fromOutside;  // may name a game file, a manifest or a version file
        // The two answers differ in one row only, the version-file-name file in its exact
        // spelling. Another letter case of it, or a path below it, is refused for a placement as
        // well.
        bool placed;       // a placement may change it (the version-file-name file, written at every update)
    };
    // Reserved names cover the file itself, paths below it and its temporaries such as
    // UPDATING.txt.tmp-000000, with letter case folded. They hold only at the top of the install
    // folder, and a different ending such as .bak is free. For the case probe the trailing
    // underscore belongs to the reserved prefix: QAVRA_CASE_PROBE_ is refused, Qavra_Case_Probe is
    // not.
    for (auto [text, fromOutside, placed] : std::vector<Case>{
             {"Qavra_ver_cur_filename.txt", false, true},
             {"qavra_VER_cur_FILENAME.TXT", false, false},
             {"Qavra_ver_cur_filename.txt/x", false, false},
             {"Qavra_ver_cur_filename.txt.tmp-Ab12Cd", false, false},
             {"UPDATING.txt", false, false},
             {"updating.TXT\\x", false, false},
             {"UPDATING.txt.tmp-000000", false, false},
             {"Qavra_Case_Probe_x1Y2z3", false, false},
             {"QAVRA_CASE_PROBE_", false, false},
             // Letters that fold into these names beyond ASCII: the long s, the ligature fi.
             {"Qavra_Ca\xC5\xBF"
              "e_Probe_abcdef",
              false, false},
             {"Qavra_ver_cur_\xEF\xAC\x81lename.txt", false, false},
             {"Qavra_placement_undo/journal", false, false},
             {"Qavra_placement.lock", false, false},
             {"qavra_PLACEMENT.LOCK", false, false},
             {"data/UPDATING.txt", true, true},
             {"data/Qavra_placement.lock", true, true},
             {"data/Qavra_ver_cur_filename.txt", true, true},
             {"UPDATING.txt.bak", true, true},
             {"Qavra_ver_cur_filename.tx", true, true},
             {"Qavra_Case_Probe", true, true},
             {"QavraMac_ver_cur.xml", true, true},
             // The launcher's version file, and the temporary its write renames.
             {"LauncherMac_ver_cur.xml", false, false},
             {"launchermac_VER_CUR.XML", false, false},
             {"LauncherMac_ver_cur.xml/x", false, false},
             {".LauncherMac_ver_cur.xml.Ab12Cd", false, false},
             {"data/LauncherMac_ver_cur.xml", true, true},
             {"LauncherMac_ver_cur.xml.bak", true, true},
             // The game's certificate bundle is a game file a release may renew.
             {"data/cacert.pem", true, true},
             {"DATA/CacErt.pem", true, true},
             {"data\\cacert.pem", true, true},
             {"cacert.pem", true, true},
         }) {
        EXPECT_EQ(SafeInstallPath(text).has_value(), fromOutside) << text;
        EXPECT_EQ(JoinInstall("/base", text).has_value(), fromOutside) << text;
        // SafePlacementPath is the wider check, as the updater itself has to place the
        // version-file-name file. Names read from a manifest or version file belong with
        // SafeInstallPath instead.
        EXPECT_EQ(SafePlacementPath(text).has_value(), placed) << text;
        EXPECT_EQ(JoinPlacement("/base", text).has_value(), placed) << text;
    }
}

// Two names collide when, after unifying separators and folding case, they are equal or one is a
// folder above the other, since one entry cannot be both a file and a folder.
TEST(SafePaths, NamesCollideWhereOneEntryOrAFolderAboveTheOtherTakesThem) {
    struct Case {
        const char* a;
        const char* b;
        bool collide;
    };
    // The prefix test goes by whole components: data/c.bin blocks data/c.bin/inner.xml, but data/c
    // does not block data/c.bin. A refused name such as ../x collides with nothing, not even
    // itself. The long s is split from "et" in the literal because the hex escape would otherwise
    // take the e as a further digit.
    for (auto [a, b, collide] : std::vector<Case>{{"data/c.bin", "data/c.bin", true},
                                                  {"data\\c.bin", "DATA/C.BIN", true},
                                                  {"data/c.bin", "data/c.bin/inner.xml", true},
                                                  {"data/c.bin/inner.xml", "data", true},
                                                  {"QavraMac_ver_cur.xml", "qavramac_VER_CUR.xml", true},
                                                  {"Qavra_\xC5\xBF" "et.xml", "qavra_set.xml", true},
                                                  {"data/c.bin", "data/c.bin2", false},
                                                  {"data/c", "data/c.bin", false},
                                                  {"a/b", "b/a", false},
                                                  {"../x", "../x", false}}) {
        EXPECT_EQ(InstallNamesCollide(a, b), collide) << a << " / " << b;
        EXPECT_EQ(InstallNamesCollide(b, a), collide) << b << " / " << a;
    }
}

TEST(Numbers, ChecksumsAndLengths) {
    struct Case {
        const char* text;
        std::optional<uint32_t> expected;
    };
    // Both the signed and the unsigned spelling of a 32-bit value are accepted, from -2147483648
    // to 4294967295. A negative one wraps: -873187034 + 4294967296 = 3421780262. Blanks around the
    // number and a single sign are allowed; hex, trailing letters, a doubled sign or a sign alone
    // are not.
    for (auto [text, expected] : std::vector<Case>{{"-1", NO_CHECKSUM},
                                                   {"4294967295", NO_CHECKSUM},
                                                   {"3421780262", 3421780262u},
                                                   {"-873187034", 3421780262u},
                                                   {"0", 0u},
                                                   {" 12 ", 12u},
                                                   {"4294967296", std::nullopt},
                                                   {"-2147483649", std::nullopt},
                                                   {"12abc", std::nullopt},
                                                   {"", std::nullopt},
                                                   {"0x10", std::nullopt},
                                                   {"+12", 12u},
                                                   {"+-1", std::nullopt},
                                                   {"-+1", std::nullopt},
                                                   {"++1", std::nullopt},
                                                   {"+", std::nullopt}}) {
        EXPECT_EQ(ParseChecksum(text), expected) << text;
    }
    // Lengths need 64 bits, as files may pass 4 GiB. Unlike checksums they have no negative form,
    // and 18446744073709551616, which is 2^64, is refused rather than wrapped to 0.
    EXPECT_EQ(ParseLength("5368709120"), 5368709120ull);  // 5 GiB
    EXPECT_EQ(ParseLength("2147483648"), 2147483648ull);
    EXPECT_EQ(ParseLength("0"), 0ull);
    EXPECT_FALSE(ParseLength("-1"));
    EXPECT_FALSE(ParseLength("1.5"));
    EXPECT_FALSE(ParseLength("18446744073709551616"));
}

// The numbers go into struct tm without the usual offsets, so 2019 means the year 3919 and month 3
// means April. Correcting them in the parser would change the time stored for each date, and this
// test holds them as they are.
TEST(Numbers, ModifiedIsTakenAsWritten) {
    struct tm expected {};
    expected.tm_year = 2019;  // as written: years since 1900
    expected.tm_mon = 3;      // as written: months since January
    expected.tm_mday = 4;
    expected.tm_hour = 5;
    expected.tm_min = 6;
    expected.tm_sec = 7;
    // With -1, mktime decides for itself whether daylight saving applies. The result depends on
    // the local time zone, which is why the expected value is computed here rather than written as
    // a constant.
    expected.tm_isdst = -1;
    EXPECT_EQ(ParseModified("2019-3-4 5:6:7"), static_cast<int64_t>(mktime(&expected)));
    // A date without a time of day is refused, not taken as midnight.
    EXPECT_FALSE(ParseModified("2019-03-04"));
}

class UpdateFiles : public ::testing::Test {
protected:
    qavra::test::TempDir dir;
};

TEST_F(UpdateFiles, VersionFileNameAndMarker) {
    auto nameFile = dir / VERSION_FILE_NAME_FILE;
    ASSERT_TRUE(WriteVersionFileName(nameFile, DEFAULT_GAME_VERSION_FILE));
    // The file holds the 20 characters of the name and a closing NUL, which makes 21 bytes.
    EXPECT_EQ(fs::file_size(nameFile), 21u);
    EXPECT_EQ(ReadVersionFileName(nameFile), DEFAULT_GAME_VERSION_FILE);

    // The name ends at the first NUL and what follows is ignored: 17 characters, the NUL and 8
    // more make the 26 bytes. A file without a NUL is read to its end.
    writeFile(nameFile, std::string("Other_ver_cur.xml\0trailing", 26));
    EXPECT_EQ(ReadVersionFileName(nameFile), "Other_ver_cur.xml");
    writeFile(nameFile, "NoNul.xml");
    EXPECT_EQ(ReadVersionFileName(nameFile), "NoNul.xml");
    // A name of 1023 characters and its NUL, 1024 bytes in all, is still read whole. The 5000
    // bytes below are refused outright instead of being cut to a shorter name that might belong to
    // another file.
    writeFile(nameFile, std::string(1023, 'n') + '\0');
    EXPECT_EQ(ReadVersionFileName(nameFile), std::string(1023, 'n'));
    writeFile(nameFile, std::string(5000, 'n'));
    EXPECT_FALSE(ReadVersionFileName(nameFile));
    EXPECT_FALSE(ReadVersionFileName(dir / "missing.txt"));

    auto marker = dir / UPDATE_MARKER_FILE;
    ASSERT_TRUE(WriteUpdateMarker(marker));
    // The marker ends in a NUL too: 23 characters and the NUL, hence the explicit 24.
    EXPECT_EQ(readFile(marker), std::string("UPDATING QAVRA SOFTWARE\0", 24));
}

TEST_F(UpdateFiles, GameAndLauncherVersionFiles) {
    auto file = dir / "QavraMac_ver_cur.xml";
    writeFile(file, R"(<Qavra version="1.2.3" manifest="QavraMac_1.2.3_manifest.xml" manifest_checksum="99"/>)");
    GameVersionFile v;
    ASSERT_EQ(ReadGameVersionFile(file, v), ReadResult::OK);
    EXPECT_EQ(v.version, "1.2.3");
    EXPECT_EQ(v.manifest, "QavraMac_1.2.3_manifest.xml");
    EXPECT_EQ(v.manifestChecksum, "99");
    // Attributes that are absent but not required get defaults: "-1", the text for no checksum,
    // and an empty mandatory version.
    EXPECT_EQ(v.verCurChecksum, "-1");
    EXPECT_EQ(v.mandatoryVersion, "");

    // The root element's name matters: a version under any root other than the expected one counts
    // as missing.
    writeFile(file, R"(<Other version="1.2.3"/>)");
    EXPECT_EQ(ReadGameVersionFile(file, v), ReadResult::MISSING_FIELD);
    // The manifest name is checked while the version file is read, so an escaping name is reported
    // before a caller can open it.
    writeFile(file, R"(<Qavra version="1.2.3" manifest="../../etc/passwd"/>)");
    EXPECT_EQ(ReadGameVersionFile(file, v), ReadResult::UNSAFE_NAME);
    writeFile(file, "not xml <");
    EXPECT_EQ(ReadGameVersionFile(file, v), ReadResult::LOAD_FAILED);
    // Only the result tells whether the read worked; for a load failure, xmlError adds the XML
    // parser's own error code.
    EXPECT_NE(v.xmlError, 0);

    auto launcher = dir / LAUNCHER_VERSION_FILE;
    writeFile(launcher, R"(<Launcher version="2.0.1"/>)");
    LauncherVersionFile l;
    EXPECT_EQ(ReadLauncherVersionFile(launcher, false, l), ReadResult::OK);
    // The flag makes the URL required. The same file is complete without it when only the version
    // is wanted.
    EXPECT_EQ(ReadLauncherVersionFile(launcher, true, l), ReadResult::MISSING_FIELD);
    writeFile(launcher, R"(<Launcher version="2.0.1" URL="https://example.invalid/get"/>)");
    ASSERT_EQ(ReadLauncherVersionFile(launcher, true, l), ReadResult::OK);
    EXPECT_EQ(l.url, "https://example.invalid/get");
}

// The defaults make an entry that a server manifest accepts: a valid length and date, and -1 for
// no checksum. A case overrides only the part it is about.
std::string entry(const std::string& path, const std::string& length = "10", const std::string& checksum = "-1") {
    return "<file><path>" + path + "</path><length>" + length + "</length><modified>2019-3-4 5:6:7</modified>" +
           "<checksum>" + checksum + "</checksum></file>";
}

TEST_F(UpdateFiles, ManifestStructure) {
    auto file = dir / "manifest.xml";
    struct Case {
        const char* what;
        std::string xml;
        bool server;
        ReadResult result;
        size_t entries;
    };
    // A server manifest needs its folder and, for each entry, a valid length, date and checksum;
    // an installed one gets by with the path alone. Paths and the folder name have to be safe, or
    // the read ends in UNSAFE_NAME. Entry elements may have any name, as <f> shows, and a comment
    // ahead of the list gives OK with no entries.
    const std::vector<Case> cases = {
        {"pretty printed",
         "<Manifest folder=\"v123\">\n  <Files>\n    " + entry("a\\b.pak", "5368709120") + "\n    " +
             entry("c.pak", "1", "4294967295") + "\n  </Files>\n</Manifest>\n",
         true, ReadResult::OK, 2},
        {"comment before the list", "<Manifest folder=\"v\"><!-- list --><Files>" + entry("a") + "</Files></Manifest>",
         true, ReadResult::OK, 0},
        {"missing folder", "<Manifest><Files>" + entry("a") + "</Files></Manifest>", true, ReadResult::MISSING_FIELD,
         0},
        {"installed ignores folder", "<Manifest><Files><f><path>a</path></f></Files></Manifest>", false, ReadResult::OK,
         1},
        {"unsafe folder", "<Manifest folder=\"../x\"><Files>" + entry("a") + "</Files></Manifest>", true,
         ReadResult::UNSAFE_NAME, 0},
        {"unsafe path", "<Manifest folder=\"v\"><Files>" + entry("..\\..\\x") + "</Files></Manifest>", true,
         ReadResult::UNSAFE_NAME, 0},
        {"absolute path", "<Manifest folder=\"v\"><Files>" + entry("/etc/x") + "</Files></Manifest>", true,
         ReadResult::UNSAFE_NAME, 0},
        {"server entry without checksum",
         "<Manifest folder=\"v\"><Files><f><path>a</path><length>1</length><modified>2019-1-1 0:0:0</modified></f>"
         "</Files></Manifest>",
         true, ReadResult::MISSING_FIELD, 0},
        {"negative length", "<Manifest folder=\"v\"><Files>" + entry("a", "-5") + "</Files></Manifest>", true,
         ReadResult::MISSING_FIELD, 0},
        {"empty list", "<Manifest><Files/></Manifest>", false, ReadResult::OK, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(file, c.xml);
        // A new Manifest for each case, so that entries from an earlier read cannot count towards
        // this one.
        Manifest m;
        EXPECT_EQ(ReadManifest(file, c.server, m), c.result);
        // After a failed read the contents of m are left unchecked, so the 0 in those rows
        // promises nothing about what it holds.
        if (c.result == ReadResult::OK) {
            EXPECT_EQ(m.entries.size(), c.entries);
        }
    }

    // The first case is read again for its values: the backslash path comes out with a slash, and
    // a length of 5 GiB survives without being cut to 32 bits.
    writeFile(file, cases[0].xml);
    Manifest m;
    ASSERT_EQ(ReadManifest(file, true, m), ReadResult::OK);
    EXPECT_EQ(m.folder, "v123");
    EXPECT_EQ(m.entries[0].path, "a/b.pak");
    EXPECT_EQ(m.entries[0].length, 5368709120ull);
    EXPECT_EQ(m.entries[0].checksum, NO_CHECKSUM);
    EXPECT_EQ(m.entries[1].checksum, NO_CHECKSUM);
    // Both -1 and 4294967295 mean no checksum as numbers, but the text stays as the manifest wrote
    // it. UnknownRelease relies on that to write an unchanged entry back in its own form.
    EXPECT_EQ(m.entries[1].checksumText, "4294967295");
}

TEST_F(UpdateFiles, ManifestDatesEachConvertedAsWritten) {
    // Repeated and distinct dates interleaved, one written with padding and blanks, and a bad one
    // after a good one of the same prefix: every entry gets its own text's time.
    const std::vector<std::string> dates = {"2019-3-4 5:6:7",        "2021-11-30 23:59:59", "2019-3-4 5:6:7",
                                            " 2019-03-04 05:06:07 ", "2021-11-30 23:59:59", "2019-3-4 5:6:8"};
    std::string xml = "<Manifest folder=\"v\"><Files>";
    // Every entry gets its own path, f0 to f5, so the index ties each one read back to its date.
    for (size_t i = 0; i < dates.size(); ++i) {
        xml += "<file><path>f" + std::to_string(i) + "</path><length>1</length><modified>" + dates[i] +
               "</modified><checksum>-1</checksum></file>";
    }
    auto file = dir / "manifest.xml";
    writeFile(file, xml + "</Files></Manifest>");
    Manifest m;
    ASSERT_EQ(ReadManifest(file, true, m), ReadResult::OK);
    ASSERT_EQ(m.entries.size(), dates.size());
    for (size_t i = 0; i < dates.size(); ++i) {
        SCOPED_TRACE(dates[i]);
        // ParseModified on the single text is the reference, so a time carried over from a
        // neighbouring entry shows up as a mismatch.
        EXPECT_EQ(m.entries[i].modified, ParseModified(dates[i]));
    }
    EXPECT_EQ(m.entries[0].modified, m.entries[3].modified);
    // The last date differs from the first in its final digit only, 5:6:8 against 5:6:7, so a
    // match on anything shorter than the whole text would give 0 here instead of 1.
    EXPECT_EQ(m.entries[5].modified, m.entries[0].modified + 1);

    // The date of b is the beginning of the valid one just before it. It must not inherit that
    // time: one bad date fails the whole manifest, even though the entry ahead of it is good.
    writeFile(file, "<Manifest folder=\"v\"><Files>" + entry("a") +
                        "<file><path>b</path><length>1</length><modified>2019-3-4</modified><checksum>-1</checksum>"
                        "</file></Files></Manifest>");
    EXPECT_EQ(ReadManifest(file, true, m), ReadResult::MISSING_FIELD);
}

}  // namespace
