/*
 * Drives complete updates and single version checks against a test download server, then judges
 * them by the files on disk, the requests the server recorded and the failure codes. A test
 * publishes a Release, calls run() for the launcher's call order or check() for the version check
 * alone, and compares the result through MatchesRelease and requestsFor. The patcher_ functions
 * keep their state between calls, so the outcome can still be queried afterwards. SetUp runs once
 * per test, not per case, so loops over cases reset the folders, rules and records they depend on
 * themselves.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "LauncherCallOrder.h"
#include "PatcherTestSupport.h"
#include "patcher/Patcher.h"
#include "patcher/PatcherFlat.h"

using qavra::updater::DL_FAIL_FILE_SYSTEM;
using qavra::updater::DL_FAIL_XML;

namespace fs = std::filesystem;
using namespace qavra::test;

namespace {

// Names in the folder can be added but not removed while the object lives: append-only where the
// file system allows it (as root), else a folder without write permission.
class UnremovableNames {
public:
    // Two ways are needed because root is not held back by permission bits, while setting the
    // append-only flag takes a privilege that an ordinary user lacks.
    explicit UnremovableNames(const fs::path& folder) : folder_(folder) {
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        // FS_IOC_SETFLAGS replaces the whole flag set, so the current flags are read first and
        // written back with one bit added. If a step fails, appendOnly_ stays false and the
        // permission bits are used.
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_APPEND_FL;
            appendOnly_ = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) close(fd);
        if (!appendOnly_) chmod(folder.c_str(), 0555);
    }
    // Undoes whichever protection the constructor applied. Without this the folder's entries could
    // not be deleted later, neither by the test nor when its temporary folder is cleaned up.
    ~UnremovableNames() {
        if (!appendOnly_) {
            chmod(folder_.c_str(), 0700);
            return;
        }
        const int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_APPEND_FL;
            ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) close(fd);
    }
    // A copy's destructor would lift the protection while the first object still relies on it.
    UnremovableNames(const UnremovableNames&) = delete;
    UnremovableNames& operator=(const UnremovableNames&) = delete;

private:
    // Held by value, since callers pass a temporary such as staging() and the destructor needs the
    // path again.
    fs::path folder_;
    // True only after the flag was really set; it tells the destructor which way to undo.
    bool appendOnly_ = false;
};

class PatcherUpdate : public PatcherPeerTest {
protected:
    // Leaves the retry count at the options' default, with which the tests below expect a failed
    // phase to be tried four times. Tests that need a single attempt fill in CallOrderOptions
    // themselves.
    CallOrderOutcome run(const std::string& verCurName = "") {
        CallOrderOptions o;
        o.downloadFolder = stagingArg();
        o.installFolder = installArg();
        o.verCurName = verCurName;
        return RunLauncherCallOrder(o);
    }
    // The launcher's check loop alone: init, probe, poll until checked.
    void check(const std::string& verCurName = "") {
        // The patcher functions take writable character buffers, so the paths are copied into
        // local strings first.
        std::string d = stagingArg(), i = installArg();
        patcher_Init(d.data(), i.data());
        // A failed ASSERT leaves only this helper, not the test that called it, so callers still
        // check the patcher's state themselves.
        ASSERT_TRUE(patcher_InternetConnected());
        // The replacement name has to be set after the init and before the first poll, which may
        // already start the download. An empty name keeps the default.
        if (!verCurName.empty()) {
            std::string n = verCurName;
            patcher_SetSoftwareUpdateProcessServerDownloadVerCur(n.data());
        }
        // The deadline only stops the loop from hanging. Running into it reports nothing here; the
        // caller's expectations on the checked or failed state have to show it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!patcher_AvailabilityWasChecked() && std::chrono::steady_clock::now() < deadline) {
            if (patcher_SoftwareUpdateProcessCheck() || patcher_GetFailed()) break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    // The paths mix "\" and "/" on purpose of coverage: both forms must end up as the same kind of
    // path in the install folder.
    static Release releaseA() {
        Release r;
        r.version = "1.0.0";
        r.folder = "v100";
        r.manifestName = "QavraMac_1.0.0_manifest.xml";
        r.files = {{"Qavra.exe", patternBytes(300000, 1), ""},
                   {"data\\maps\\world.pak", patternBytes(70000, 2), ""},
                   {"data/readme.txt", "first\n", ""},
                   {"data/old.bin", patternBytes(1000, 3), ""}};
        return r;
    }
    static Release releaseB() {
        // Starts as a copy of release A and replaces the file list so that each kind of change
        // occurs once or more. Qavra.exe gets another seed and one more byte, so both its CRC and
        // its length differ. world.pak keeps seed 2 and so its CRC, although its server path moves
        // from v100 to v110; a request below v110 would reveal a needless download.
        Release r = releaseA();
        r.version = "1.1.0";
        r.folder = "v110";
        r.manifestName = "QavraMac_1.1.0_manifest.xml";
        r.files = {{"Qavra.exe", patternBytes(300001, 11), ""},            // changed
                   {"data\\maps\\world.pak", patternBytes(70000, 2), ""},  // unchanged
                   {"data/readme.txt", "first\n", ""},                     // unchanged
                   {"data/new/extra.bin", patternBytes(5000, 4), ""}};     // new; old.bin goes
        return r;
    }
    // Brings the install folder from the 0.0.0 defaults to the given release by a real update. The
    // request record is cleared at the end, so the caller counts only what its own update asks
    // for.
    void installRelease(const Release& r) {
        InstallDefaults(install());
        Publish(server_, r);
        auto out = run();
        ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
        ASSERT_TRUE(MatchesRelease(install(), r));
        server_.resetRecord();
    }
};

// The default manifest lists no files, so there is nothing to reuse and each file has to come from
// the server. One request for each file looked at shows that none of them was fetched twice.
TEST_F(PatcherUpdate, FirstInstallFromTheDefaultManifestDownloadsEverything) {
    InstallDefaults(install());
    Release r = releaseA();
    Publish(server_, r);
    auto out = run();
    ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code << " " << out.subcode;
    EXPECT_EQ(out.attempts, 1);
    EXPECT_TRUE(out.progressConsistent);
    EXPECT_TRUE(MatchesRelease(install(), r));
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(install() / "QavraMac_0.0.0_manifest.xml"));
    EXPECT_FALSE(fs::exists(install() / "UPDATING.txt"));
    EXPECT_EQ(server_.requestsFor(serverPath(r, "Qavra.exe")).size(), 1u);
    EXPECT_EQ(server_.requestsFor(serverPath(r, "data/maps/world.pak")).size(), 1u);
    // The patching state must end with a successful update; after a failed placement it stays set,
    // as PlacementFailuresNeverRecordZero expects.
    EXPECT_FALSE(patcher_SoftwareUpdateProcessIsPatching());
    char version[64];
    patcher_GetVerCur(version);
    EXPECT_STREQ(version, "1.0.0");
}

// Release B drops data/old.bin, changes one file, adds one and keeps two. The request counts tell
// these apart: one each for the changed and the new file, none for the two kept ones.
TEST_F(PatcherUpdate, IncrementalUpdatePlacesChangesAndRemovesWhatTheServerDropped) {
    installRelease(releaseA());
    Release b = releaseB();
    Publish(server_, b);
    auto out = run();
    ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code << " " << out.subcode;
    EXPECT_TRUE(MatchesRelease(install(), b));
    EXPECT_FALSE(fs::exists(install() / "data/old.bin"));
    EXPECT_FALSE(fs::exists(install() / "QavraMac_1.0.0_manifest.xml"));
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(server_.requestsFor(serverPath(b, "Qavra.exe")).size(), 1u);
    EXPECT_EQ(server_.requestsFor(serverPath(b, "data/new/extra.bin")).size(), 1u);
    EXPECT_TRUE(server_.requestsFor(serverPath(b, "data/maps/world.pak")).empty());
    EXPECT_TRUE(server_.requestsFor(serverPath(b, "data/readme.txt")).empty());
}

// If paths were compared as raw text, "data\maps\world.pak" would look removed and
// "data/maps/world.pak" new. Deleting the old name would then take away the very file that the new
// manifest lists, so the test checks that both files still exist.
TEST_F(PatcherUpdate, ASeparatorOnlyChangeKeepsTheFile) {
    installRelease(releaseA());
    Release b = releaseA();
    b.version = "1.0.1";
    b.folder = "v101";
    b.manifestName = "QavraMac_1.0.1_manifest.xml";
    b.files[1].path = "data/maps/world.pak";  // was "data\maps\world.pak"
    b.files[2].path = "data\\readme.txt";     // separator only
    Publish(server_, b);
    auto out = run();
    ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
    EXPECT_TRUE(fs::exists(install() / "data/maps/world.pak"));
    EXPECT_TRUE(fs::exists(install() / "data/readme.txt"));
    EXPECT_TRUE(server_.requestsFor(serverPath(b, "data/maps/world.pak")).empty());
}

// Version, manifest and game files stay the same and only the version file's name changes. That
// alone must count as an update, yet need no download of Qavra.exe. A version file left under the
// old name would make MatchesRelease report an unexpected file.
TEST_F(PatcherUpdate, AVersionFileNameChangeSwitchesTheInstalledName) {
    installRelease(releaseA());
    Release beta = releaseA();
    beta.versionFileName = "QavraMac_ver_cur_beta.xml";
    Publish(server_, beta);
    auto out = run(beta.versionFileName);
    ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
    EXPECT_FALSE(out.mandatory);
    EXPECT_TRUE(MatchesRelease(install(), beta));  // the old name's version file is gone too
    EXPECT_TRUE(server_.requestsFor(serverPath(beta, "Qavra.exe")).empty());
    // The next check under the same name finds nothing to do.
    EXPECT_EQ(run(beta.versionFileName).result, CallOrderOutcome::UP_TO_DATE);
}

TEST_F(PatcherUpdate, CheckDecisions) {
    struct Case {
        const char* what;
        const char* installed;
        const char* server;
        const char* mandatory;
        const char* verCurName;  // replacement server name, "" for the default
        bool available;
        bool isMandatory;
        bool stagingRemoved;
    };
    // Versions are compared by their numbers, so 1.02.03 equals 1.2.3. Otherwise a difference in
    // either direction is an update, which is why 1.2.2 is offered over 1.2.3. An update is
    // mandatory when the mandatory version lies above the installed one: 1.2.4 forces an installed
    // 1.2.3 to update, 1.2.3 does not.
    const std::vector<Case> cases = {
        {"same version, same name", "1.2.3", "1.2.3", "", "", false, false, true},
        {"same version written differently", "1.2.3", "1.02.03", "", "", false, false, true},
        {"same version, new file name", "1.2.3", "1.2.3", "", "QavraMac_ver_cur_beta.xml", true, false, false},
        {"newer, mandatory above installed", "1.2.3", "1.3.0", "1.2.4", "", true, true, false},
        {"newer, mandatory equal to installed", "1.2.3", "1.3.0", "1.2.3", "", true, false, false},
        {"newer, no mandatory version", "1.2.3", "1.3.0", "", "", true, false, false},
        {"older server version is an update too", "1.2.3", "1.2.2", "", "", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(install());
        InstallDefaults(install());
        // Overwrites the default version file, so it must follow InstallDefaults. The installed
        // version changes, but the manifest it names is still the empty default one.
        writeFile(install() / "QavraMac_ver_cur.xml",
                  std::string("<Qavra version=\"") + c.installed + "\" manifest=\"QavraMac_0.0.0_manifest.xml\" />");
        Release r;
        r.version = c.server;
        r.mandatoryVersion = c.mandatory;
        r.files = {{"a.bin", "a", ""}};
        if (*c.verCurName) r.versionFileName = c.verCurName;
        Publish(server_, r);
        check(c.verCurName);
        ASSERT_FALSE(patcher_GetFailed()) << patcher_GetFailed_Code();
        EXPECT_TRUE(patcher_AvailabilityWasChecked());
        EXPECT_EQ(patcher_SoftwareUpdateProcessAvail(), c.available);
        EXPECT_EQ(patcher_SoftwareUpdateProcessIsMandatoryUpdate(), c.isMandatory);
        // With nothing to do the download folder should be gone after the check; with an update on
        // offer it should still be there.
        EXPECT_EQ(!fs::exists(staging()), c.stagingRemoved);
        char version[64];
        patcher_GetVerNew(version);
        // The new version is reported as the server wrote it, so the second case expects "1.02.03"
        // and not a normalised form.
        EXPECT_STREQ(version, c.server);
        // A finished check answers at once and queues nothing more.
        server_.resetRecord();
        EXPECT_TRUE(patcher_SoftwareUpdateProcessCheck());
        EXPECT_TRUE(server_.requests().empty());
    }
}

// The game is out of date here as well, 0.0.0 against 1.0.0, but the launcher's own update has to
// be the result that is reported.
TEST_F(PatcherUpdate, LauncherUpdateIsOfferedWithItsAddress) {
    InstallDefaults(install(), "1.0.0");
    Release r = releaseA();
    r.launcherVersion = "1.0.10";
    Publish(server_, r);
    auto out = run();
    EXPECT_EQ(out.result, CallOrderOutcome::LAUNCHER_UPDATE);
    EXPECT_EQ(out.launcherUrl, r.launcherUrl);
}

TEST_F(PatcherUpdate, FailuresGiveTheirRecords) {
    const std::string root = UpdateRootPath();
    const std::string manifestName = releaseA().manifestName;
    // Writes the version file without a manifest checksum unless one is passed in. The cases that
    // replace the manifest need this: with the checksum from Publish in place, the mismatch would
    // be reported instead of the damage under test.
    auto versionFile = [&](const std::string& extra) {
        server_.putFile(root + "QavraMac_ver_cur.xml",
                        "<Qavra version=\"1.0.0\" manifest=\"" + manifestName + "\" " + extra + " />");
    };
    struct Case {
        const char* what;
        // Runs after a sound release has been published, so each case differs from a working
        // update by its own damage alone.
        std::function<void()> damage;
        int32_t code;
        int32_t subcode;
        const char* logged;  // a text the launcher log must hold, or null
        int attempts;        // a failed version check quits; a failed phase is tried four times
    };
    const std::vector<Case> cases = {
        {"version file answers 404",
         [&] { server_.setRule("/" + root + "QavraMac_ver_cur.xml", FaultRule().status(404)); }, 22, 404, nullptr, 1},
        // The launcher version file ends a pass later, which clears the downloader's record of
        // the pass before: the write callback's refusal (23) must still be what is reported.
        {"version file answers an HTML 404 page with status 200",
         [&] {
             server_.setRule("/" + root + "QavraMac_ver_cur.xml", FaultRule().html404());
             server_.setRule("/" + root + "LauncherMac_ver_cur.xml", FaultRule().delayMs(300));
         },
         CURLE_WRITE_ERROR, 0, "Downloading server XML version file!", 1},
        {"server version beyond 32 bits",
         [&] {
             // 4294967297 is 2^32 + 1. Cut down to 32 bits it would become 1 and the version would
             // pass for 1.0.0, so it must be refused as malformed instead.
             server_.putFile(root + "QavraMac_ver_cur.xml",
                             "<Qavra version=\"4294967297.0.0\" manifest=\"" + manifestName + "\" />");
         },
         110, 0, "Refusing malformed version \"4294967297.0.0\"", 1},
        {"manifest checksum does not match", [&] { versionFile("manifest_checksum=\"12345\""); }, 110, 0,
         "Patcher: ERROR #H113, FILE \"QavraMac_1.0.0_manifest.xml\"", 4},
        {"server manifest lacks folder",
         [&] {
             // The file entry is complete and the XML is well formed, which leaves the missing
             // folder attribute as the reason to refuse it.
             server_.putFile(root + manifestName,
                             "<manifest>\n<files><file><path>a.bin</path><length>1</length>"
                             "<modified>2019-3-4 1:2:3</modified><checksum>1</checksum></file></files></manifest>");
             versionFile("");
         },
         110, 0, nullptr, 4},
        {"server manifest lists no files",
         [&] {
             server_.putFile(root + manifestName, "<manifest folder=\"v\"><files/></manifest>");
             versionFile("");
         },
         110, 0, nullptr, 4},
        {"server manifest is not XML",
         [&] {
             // The elements are never closed, so parsing itself fails. That gives another code
             // than the two manifests above, which parse but lack required content.
             server_.putFile(root + manifestName, "<manifest folder=\"v\"><files>");
             versionFile("");
         },
         115, 0, "Loading server manifest XML file!", 4},
        {"installed manifest is not XML", [&] { writeFile(install() / "QavraMac_0.0.0_manifest.xml", "<manifest"); },
         114, 0, "Loading local manifest XML file!", 4},
        {"a game file answers 404", [&] { server_.setRule("/" + root + "v100/data/old.bin", FaultRule().status(404)); },
         22, 404, "Failed to download needed server files for update! (Last: ", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_.clearRules();
        fs::remove_all(install());
        fs::remove_all(staging());
        InstallDefaults(install());
        Publish(server_, releaseA());
        // Must come after InstallDefaults and Publish, which would write over the damaged files.
        c.damage();
        auto out = run();
        EXPECT_EQ(out.result, CallOrderOutcome::FAILED);
        EXPECT_EQ(out.attempts, c.attempts);
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.subcode, c.subcode);
        EXPECT_EQ(out.file, "Patcher.cpp");
        // Checks only that some line was recorded, so moving code inside the patcher does not
        // break the test.
        EXPECT_GT(out.line, 0);
        if (c.logged) {
            EXPECT_NE(launcherLog().find(c.logged), std::string::npos);
        }
        // Nothing of the release reached the install folder.
        EXPECT_FALSE(fs::exists(install() / "Qavra.exe"));
        EXPECT_TRUE(fs::exists(install() / "QavraMac_0.0.0_manifest.xml"));
    }
}

TEST_F(PatcherUpdate, ACutFileIsNeverPlaced) {
    // An entry without length and checksum has nothing to test its content with: only the
    // transfer's own result tells that the server sent 1,000 of its 5,000 bytes.
    Release b = releaseB();
    // The last two values are the checksum text and then the length text, so the manifest says
    // checksum -1 and length 0. Being non-empty, they replace the values that ManifestXml would
    // compute from the content.
    b.files.push_back({"data/cut.bin", patternBytes(5000, 21), "-1", "0"});
    b.files.push_back({"data/slow.bin", patternBytes(300000, 22), ""});
    const std::string cut = serverPath(b, "data/cut.bin"), slow = serverPath(b, "data/slow.bin");
    struct Case {
        const char* what;
        FaultRule cutRule, slowRule;
    };
    // The cut transfer has to be noticed whether or not others are still running. At 300,000 bytes
    // a second the slow file takes about a second, so the cut comes while it is under way. In the
    // second case the cut file is held back by 500 ms, so that the other transfers can finish
    // first.
    const std::vector<Case> cases = {
        {"cut while a slow sibling still transfers", FaultRule().closeAfter(1000), FaultRule().rate(300000)},
        {"cut as the last transfer", FaultRule().closeAfter(1000).delayMs(500), FaultRule()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(install());
        fs::remove_all(staging());
        // The rules of the case before go first, so that the base install of release A runs
        // against a sound server.
        server_.clearRules();
        installRelease(releaseA());
        Publish(server_, b);
        server_.setRule(cut, c.cutRule);
        server_.setRule(slow, c.slowRule);

        // The 0 allows no retry of the update, so the request count below belongs to a single
        // attempt.
        CallOrderOptions o{stagingArg(), installArg(), "", 0, {}};
        auto out = RunLauncherCallOrder(o);
        EXPECT_EQ(out.result, CallOrderOutcome::FAILED);
        EXPECT_EQ(out.code, CURLE_PARTIAL_FILE);
        EXPECT_EQ(out.subcode, 0);
        EXPECT_EQ(server_.requestsFor(cut).size(), 1u) << "a file without tests is not retried";
        // Nothing of the new release was placed; the old version is installed as it was.
        fs::remove(install() / "UPDATING.txt");  // the launcher leaves it after a failed update
        EXPECT_TRUE(MatchesRelease(install(), releaseA()));
        char version[64];
        patcher_GetVerCur(version);
        EXPECT_STREQ(version, "1.0.0");

        // Once the server is whole again the next run fetches the file and completes.
        server_.clearRules();
        out = run();
        ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code << " " << out.subcode;
        EXPECT_TRUE(MatchesRelease(install(), b));
    }
}

// A download folder left with second names of installed files that could not be removed: the
// check's download of the server's version file must not write through one into the installed file.
TEST_F(PatcherUpdate, ADownloadNeverWritesThroughANameItCannotRemove) {
    installRelease(releaseA());
    fs::create_directories(staging());
    // A hard link gives the installed file a second name for the same data. Opening the name in
    // the download folder and truncating or writing it would change the installed version file
    // too.
    fs::create_hard_link(install() / "QavraMac_ver_cur.xml", staging() / "QavraMac_ver_cur.xml");
    const auto before = TreeOf(install());
    Publish(server_, releaseB());
    {
        // The inner block limits the protection to the check, so it is lifted before the download
        // folder is cleaned up.
        UnremovableNames held(staging());
        errno = 0;
        // Proves that the protection holds. If the name could be removed, the updater could simply
        // replace it and the test would show nothing.
        ASSERT_NE(unlink((staging() / "QavraMac_ver_cur.xml").c_str()), 0) << "the name could be removed";
        check();
        EXPECT_TRUE(patcher_GetFailed());
        EXPECT_FALSE(patcher_SoftwareUpdateProcessAvail());
    }
    // The comparison goes by CRC, so a version file changed through its second name would show up
    // here.
    EXPECT_EQ(TreeOf(install()), before);
    EXPECT_TRUE(MatchesRelease(install(), releaseA()));
    char version[64];
    patcher_GetVerCur(version);
    EXPECT_STREQ(version, "1.0.0");
}

// The server delivers this body without an error, so the failure has to come from reading it: the
// text is an unclosed element and not a version file. A response like this must not be taken for
// "no update".
TEST_F(PatcherUpdate, AnUnreadableServerVersionFileIsAFailure) {
    InstallDefaults(install());
    Publish(server_, releaseA());
    server_.putFile(UpdateRootPath() + "QavraMac_ver_cur.xml", "<html>captive portal");
    check();
    EXPECT_TRUE(patcher_GetFailed());
    EXPECT_EQ(patcher_GetFailed_Code(), DL_FAIL_XML);
    EXPECT_FALSE(patcher_SoftwareUpdateProcessAvail());
}

TEST_F(PatcherUpdate, AManifestEntryOutsideTheInstallFolderIsRefused) {
    installRelease(releaseA());
    const fs::path outside = work_.path() / "outside";
    writeFile(outside, "keep me");
    auto before = TreeOf(work_.path());
    // The forms cover both separators, a climb hidden behind a real folder and an absolute path.
    // Seen from the install folder, "..\outside" and "data/../../outside" both name the file
    // written above; "..\..\outside" names that file when seen from the download folder.
    for (const char* bad : {"..\\outside", "..\\..\\outside", "data/../../outside", "/tmp/outside"}) {
        SCOPED_TRACE(bad);
        Release b = releaseB();
        b.files.push_back({bad, "evil", ""});
        Publish(server_, b);
        auto out = run();
        EXPECT_EQ(out.result, CallOrderOutcome::FAILED);
        EXPECT_EQ(out.code, DL_FAIL_XML);
        EXPECT_EQ(readFile(outside), "keep me");
        fs::remove(install() / "UPDATING.txt");  // the launcher leaves it after a failed update
        // Release B also holds ordinary changes. None of them may be applied, so one bad entry has
        // to stop the whole manifest and not just itself.
        EXPECT_TRUE(MatchesRelease(install(), releaseA()));
        for (const auto& req : server_.requests()) EXPECT_EQ(req.path.find("outside"), std::string::npos);
    }
    auto after = TreeOf(work_.path());
    // Downloads that a refused update leaves in the staging folder are allowed, so they are taken
    // out before the trees are compared. erase returns the next position, which is why the
    // iterator advances only in the other branch.
    for (auto it = after.begin(); it != after.end();) {
        if (it->first.rfind("tmp/Downloads/", 0) == 0)
            it = after.erase(it);
        else
            ++it;
    }
    EXPECT_EQ(after, before);
}

TEST_F(PatcherUpdate, ARetryPlacesWhatTheFailedAttemptAlreadyFetched) {
    InstallDefaults(install());
    Release r = releaseA();
    Publish(server_, r);
    // The first attempt runs out of retries on one file; the second finds the others staged.
    server_.setRule(serverPath(r, "data/readme.txt"), FaultRule().status(503).count(11));
    auto out = run();
    ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
    EXPECT_EQ(out.attempts, 2);
    EXPECT_TRUE(MatchesRelease(install(), r));
    // Two attempts but one request: the second attempt took the file from the download folder, as
    // the log text below confirms.
    EXPECT_EQ(server_.requestsFor(serverPath(r, "Qavra.exe")).size(), 1u);
    EXPECT_NE(launcherLog().find("found in downloads"), std::string::npos);
}

TEST_F(PatcherUpdate, PlacementFailuresNeverRecordZero) {
    struct Case {
        const char* what;
        std::function<void()> obstruct;
        int32_t code;
    };
    // A folder in place of Qavra.exe keeps a file from being moved to that name, and the negated
    // errno value is recorded. In the second case a plain file called data stands where a folder
    // is needed for the files below it.
    const std::vector<Case> cases = {
        {"destination is a folder", [&] { fs::create_directories(install() / "Qavra.exe/inner"); }, -EISDIR},
        {"destination folder is a file", [&] { writeFile(install() / "data", "x"); }, DL_FAIL_FILE_SYSTEM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(install());
        fs::remove_all(staging());
        InstallDefaults(install());
        Publish(server_, releaseA());
        // Runs after the folders have been wiped and filled again, or the obstacle would be
        // deleted with them.
        c.obstruct();
        CallOrderOptions o{stagingArg(), installArg(), "", 0, {}};
        auto out = RunLauncherCallOrder(o);
        EXPECT_EQ(out.result, CallOrderOutcome::FAILED);
        EXPECT_EQ(out.code, c.code);
        EXPECT_TRUE(patcher_SoftwareUpdateProcessIsPatching());
        EXPECT_EQ(patcher_SoftwareUpdateProcessPatch(), 0);  // stays failed, does nothing
        // The old manifest and version stay installed, so the next check sees the update again.
        EXPECT_TRUE(fs::exists(install() / "QavraMac_0.0.0_manifest.xml"));
        EXPECT_NE(readFile(install() / "QavraMac_ver_cur.xml").find("0.0.0"), std::string::npos);
    }
}

TEST_F(PatcherUpdate, DownloadProgressStaysWithinItsTotals) {
    InstallDefaults(install());
    Release r = releaseA();
    r.files.push_back({"big.bin", patternBytes(400000, 9), ""});
    Publish(server_, r);
    // At 800,000 bytes a second the 400,000 bytes take about half a second. That leaves time for
    // polls in the middle of the transfer, which sawProgress depends on.
    server_.setRule(serverPath(r, "big.bin"), FaultRule().rate(800000));
    auto out = run();
    ASSERT_EQ(out.result, CallOrderOutcome::UPDATED);
    EXPECT_TRUE(out.sawProgress);
    EXPECT_TRUE(out.progressConsistent);
}

}  // namespace
