// The application delegate on the scripted platform: start-up, default files, offline and online
// start, message boxes, window sizes, language switch and the bounded shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/AppDelegate.h"
#include "app/LauncherConstants.h"
#include "crash/CrashReporter.h"
#include "curl/CurlSetup.h"
#include "downloader/DownloaderSettings.h"
#include "downloader/InstallName.h"
#include "log/Log.h"
#include "patcher/PlacementJournal.h"
#include "patcher/PlacementLock.h"
#include "platform/Folders.h"
#include "platform/ScriptedPlatform.h"
#include "platform/UserDefaultsStore.h"
#include "support/TestEnv.h"

using qavra::updater::DiskPlacementFiles;
using qavra::updater::GetFolderAccessBridge;
using qavra::updater::JournalRecord;
using qavra::updater::PLACEMENT_FOLDER;
using qavra::updater::PlacementJournal;
using qavra::updater::PlacementLock;

namespace fs = std::filesystem;
using namespace qavra::launcher;
using qavra::test::readFile;
using qavra::test::ScopedHome;
using qavra::test::writeFile;

namespace {

// Records every change to the window as one line, in call order.
class RecordingView : public LauncherView {
public:
    // The title goes to two places: calls keeps the order of the changes, titles keeps the latest
    // title of each item, so a test can ask for the end state without knowing how often it was
    // set.
    void setMenuItemTitle(MenuItem item, const std::string& title) override {
        calls.push_back(std::string(MenuItemName(item)) + "=" + title);
        titles[item] = title;
    }
    void setMenuItemEnabled(MenuItem item, bool enabled) override {
        calls.push_back(std::string(MenuItemName(item)) + (enabled ? " enabled" : " disabled"));
    }
    void setMenuItemVisible(MenuItem item, bool visible) override {
        calls.push_back(std::string(MenuItemName(item)) + (visible ? " shown" : " hidden"));
    }
    void setLaunchLabelText(const std::string& text) override {
        calls.push_back("status=" + text);
        status = text;
    }
    // Time estimate and bitrate leave no line in calls, so the tests that compare the whole list
    // do not depend on them.
    void setTimeEstimateText(const std::string&) override {}
    void setBitrateText(const std::string&) override {}
    void setVersionLabelText(const std::string& text) override { calls.push_back("version=" + text); }
    // The cast cuts the fraction off, so 99.9 is recorded as "progress=99".
    void setProgress(double percent) override { calls.push_back("progress=" + std::to_string((int)percent)); }
    void setDeferButtonVisible(bool visible) override { calls.push_back(visible ? "play shown" : "play hidden"); }
    void setDeferButtonTitle(const std::string& title, double size) override {
        calls.push_back("play=" + title);
        playTitle = title;
        playSize = size;
    }
    // Widths by text, as a font would give them; unknown texts cannot be measured.
    double measureDeferButtonText(const std::string& text) override {
        const auto it = widths.find(text);
        return it == widths.end() ? 0 : it->second;
    }
    // Empty unless a test fills it, so by default each text measures 0. Measuring leaves no line
    // in calls.
    std::map<std::string, double> widths;
    std::string playTitle;
    double playSize = 0;
    void applyFonts() override { calls.push_back("fonts"); }
    void setWindowHeight(int height) override { calls.push_back("height=" + std::to_string(height)); }
    void loadUrl(const std::string& url) override { calls.push_back("load=" + url); }
    void setAboutBoxButtonTitle(const std::string& title) override { calls.push_back("aboutButton=" + title); }
    bool openFolder(const std::string& path) override {
        calls.push_back("open=" + path);
        return true;
    }
    std::vector<std::string> calls;
    std::map<MenuItem, std::string> titles;
    std::string status;
};

// Answers boxes from a list (button index; the first button when the list ran out).
class ScriptedMessages : public MessagePresenter {
public:
    // The request is stored before the answer is chosen, so shown also holds the boxes that ran
    // past the list. With answers {1} the first box returns kAlertFirstButtonReturn + 1, the
    // second button, and the next one falls back to the first button.
    int show(const MessageBoxRequest& request) override {
        shown.push_back(request);
        const int index = next < answers.size() ? answers[next] : 0;
        ++next;
        return kAlertFirstButtonReturn + index;
    }
    std::vector<int> answers;
    // Counts on past the end of answers and is not reset when answers is assigned. A test that
    // wants a fresh list for a later box has to set it back to 0 itself.
    std::size_t next = 0;
    std::vector<MessageBoxRequest> shown;
};

// The delegate with the flows' hooks recorded instead of run.
class TestDelegate : public AppDelegate {
public:
    using AppDelegate::AppDelegate;
    // The call is noted before the throw, so hooks shows the attempt even when it fails. Otherwise
    // the address is stored where the online start takes it from to load the page.
    bool SetLoginURL() override {
        hooks.push_back("SetLoginURL");
        if (loginThrows) throw std::runtime_error("Exceeded stackLimit in readValue().");
        QAVRA_LOGIN_URL = loginUrl;
        return true;
    }
    void SetVerCurOverride() override { hooks.push_back("SetVerCurOverride"); }
    void DoUpdateCheck() override { hooks.push_back("DoUpdateCheck"); }
    void DoHardDriveSpaceCheck() override { hooks.push_back("DoHardDriveSpaceCheck"); }
    // Nothing is spawned here. Whether the game would have been started is read from hooks, which
    // belongs to one delegate and starts empty with each new one.
    void LaunchQavra() override { hooks.push_back("LaunchQavra"); }
    std::vector<std::string> hooks;
    // Makes SetLoginURL throw, which stands for a failure in the middle of the start-up. Set it
    // after make() and before the start-up runs.
    bool loginThrows = false;
    std::string loginUrl = "https://login.test/page";
};

// The doubles belong to the fixture, not to the delegate: delegates made one after another in a
// test share the view, the message answers and the exits. Loops over cases therefore clear what
// the previous round left. Members are built in the order they are declared and destroyed in
// reverse, so home exists before the path for defaults is worked out and goes last.
class AppDelegateTest : public ::testing::Test {
protected:
    // Runs once per test, not once per delegate: loops that make several delegates stay in the
    // same log run.
    void SetUp() override { Log_StartNewRunForTesting(); }

    // Builds a delegate but does not start it; tests call applicationDidFinishLaunching
    // themselves, or leave it out to try one method alone. The connection state is captured by
    // value, so it is fixed for the life of the delegate.
    std::unique_ptr<TestDelegate> make(bool online) {
        LauncherSettings settings;
        settings.supportSiteUrl = "https://support.test/";
        settings.connectivityArticleUrl = "https://support.test/en_us/check-your-internet-connection-error-SJtFv63fr";
        // The exit callback only records the status, so the code after a quit goes on running and
        // can be checked. The sleep callback looks sleeper up at each call, which lets a test
        // replace it after the delegate has been made.
        AppPlatform platform{main,
                             view,
                             messages,
                             browser,
                             power,
                             spawner,
                             defaults,
                             settings,
                             [this](int status) { exits.push_back(status); },
                             [this](std::chrono::seconds s) { sleeper(s); },
                             [online] { return online; }};
        return std::make_unique<TestDelegate>(std::move(platform));
    }

    // The path ends in a separator, which the tests rely on when they append a file name directly.
    std::string install() const { return GetApplicationFolder(); }
    // Reads the file anew at each call, so the result holds what was logged up to that moment.
    std::string log() const { return readFile(fs::path(GetUserDocQavraFolder()) / kLauncherLogRelative); }
    // The log's texts without their time stamps.
    std::vector<std::string> logTexts() const {
        std::vector<std::string> out;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);) {
            // Cuts at the first "] " and skips both characters: "[stamp] Launcher: x" gives
            // "Launcher: x". A line without that mark is kept whole, so continuation lines are not
            // lost.
            const auto close = line.find("] ");
            out.push_back(close == std::string::npos ? line : line.substr(close + 2));
        }
        return out;
    }

    ScopedHome home;
    ScriptedMainThread main;
    RecordingView view;
    ScriptedMessages messages;
    RecordingBrowser browser;
    ScriptedPowerInhibitor power;
    ScriptedProcessSpawner spawner;
    JsonFileUserDefaults defaults{GetUserDefaultsPath()};
    std::vector<int> exits;
    // Returns at once by default, so a shutdown that counts its sleeps takes no real time. Tests
    // that count sleeps or run a real thread put in their own.
    std::function<void(std::chrono::seconds)> sleeper = [](std::chrono::seconds) {};
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Each expected text appears, in this order, among the log's texts.
void expectInOrder(const std::vector<std::string>& texts, const std::vector<std::string>& expected) {
    // Other lines may stand between the expected ones. The search for the next text begins at the
    // line just matched, so the same text listed twice is met by one line. The assertion returns
    // from this helper only; the calling test goes on, marked as failed.
    auto at = texts.begin();
    for (const auto& e : expected) {
        at = std::find(at, texts.end(), e);
        ASSERT_NE(at, texts.end()) << "missing or out of order: " << e;
    }
}

TEST_F(AppDelegateTest, FirstOfflineRunCreatesTheInstallationAndShowsTheSupportArticleBox) {
    // Index 0 is "Yes", which is why the browser is expected to have opened the article further
    // down.
    messages.answers = {0};
    auto app = make(false);
    app->applicationDidFinishLaunching();
    main.runUntilIdle();

    expectInOrder(logTexts(), {"Launcher: Starting Sentry.", "Launcher: Initializing Mac Timer.",
                               "Launcher: Version 1.2.0 (167798)", "Launcher: Checking for VerCur Override"});
    EXPECT_FALSE(contains(logTexts(), "Launcher: Established Internet Connection"));
    for (const char* f : {"LauncherMac_ver_cur.xml", "data/cacert.pem", "QavraMac_ver_cur.xml",
                          "QavraMac_0.0.0_manifest.xml", "QavraMacLauncherCrashHandler"})
        EXPECT_TRUE(fs::is_regular_file(install() + f)) << f;
    // The name file ends in a NUL byte that is part of its contents. A plain literal would drop it
    // in the comparison, so it is appended as a character.
    EXPECT_EQ(readFile(install() + "Qavra_ver_cur_filename.txt"), std::string("QavraMac_ver_cur.xml") + '\0');

    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].kind, "supportarticle");
    EXPECT_EQ(messages.shown[0].title, "Qavra");
    EXPECT_EQ(messages.shown[0].text,
              "Qavra could not connect to the internet. Please check your connection and try "
              "again. Would you like to open the support article?");
    EXPECT_EQ(messages.shown[0].buttons, (std::vector<std::string>{"Yes", "No"}));
    EXPECT_EQ(browser.opened,
              std::vector<std::string>{"https://support.test/en_us/check-your-internet-connection-error-SJtFv63fr"});
    // The launcher stays open with nothing loaded.
    EXPECT_TRUE(exits.empty());
    EXPECT_TRUE(app->bCanLaunchQavra);
    // rfind with position 0 looks only at the start of the text and gives 0 on a match, so this
    // says that no recorded call begins with "load=".
    for (const auto& c : view.calls) EXPECT_NE(c.rfind("load=", 0), 0u) << c;
    EXPECT_EQ(view.titles[MenuItem::LauncherVersion], "Launcher Version 1.2.0 (167798)");
    EXPECT_TRUE(contains(view.calls, "version=1.2.0"));
    EXPECT_TRUE(contains(view.calls, "autoUpdateToggle hidden"));
    EXPECT_TRUE(contains(view.calls, "progress=100"));
    // Nothing has quit up to here. The single status 0 comes from this call through the recorded
    // exit callback.
    app->CleanShutdown();
    EXPECT_EQ(exits, std::vector<int>{0});
}

// The first start fills the folder, then three of its files are overwritten with texts no start
// would write. The launcher's version file describes the launcher that is running, so it is
// written again; the other two are only supplied when they are missing.
TEST_F(AppDelegateTest, SecondStartReplacesTheLauncherVersionFileButKeepsCertificateAndCrashHandler) {
    {
        auto first = make(false);
        // Index 1 is "No": the support article box is closed without opening the browser.
        messages.answers = {1};
        first->applicationDidFinishLaunching();
        // The first delegate is shut down and then destroyed at the end of the block, before the
        // second one is made on the same folder.
        first->CleanShutdown();
    }
    writeFile(install() + "LauncherMac_ver_cur.xml", "stale");
    writeFile(install() + "data/cacert.pem", "own bundle");
    writeFile(install() + "QavraMacLauncherCrashHandler", "own handler");
    auto second = make(false);
    second->applicationDidFinishLaunching();
    EXPECT_NE(readFile(install() + "LauncherMac_ver_cur.xml"), "stale");
    EXPECT_EQ(readFile(install() + "data/cacert.pem"), "own bundle");
    EXPECT_EQ(readFile(install() + "QavraMacLauncherCrashHandler"), "own handler");
    second->CleanShutdown();
}

TEST_F(AppDelegateTest, TheDownloadsTrustTheLaunchersOwnBundleNotTheInstallFolders) {
    // A release replaced the game's bundle with one that trusts nothing.
    writeFile(install() + "data/cacert.pem", "not a certificate");
    messages.answers = {1};
    auto app = make(false);
    app->applicationDidFinishLaunching();
    // The path is asked of the downloader itself after the start-up, so the test sees the bundle
    // the transfers would use, not just what the delegate knows.
    const std::string bundle = qavra::updater::GetCertBundlePath();
    EXPECT_EQ(bundle, (GetResourcesFolder() / "data/cacert.pem").string());
    // Guards against a path inside the install folder, where a release can replace the file.
    EXPECT_NE(bundle.rfind(install(), 0), 0u) << bundle;
    EXPECT_NE(readFile(bundle).find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    // The game's copy is the release's: start-up writes it only where it is missing.
    EXPECT_EQ(readFile(install() + "data/cacert.pem"), "not a certificate");
    app->CleanShutdown();
    // With the file gone the next start has to supply it, and the bytes must be those of the
    // launcher's own bundle.
    fs::remove(install() + "data/cacert.pem");
    auto again = make(false);
    again->applicationDidFinishLaunching();
    EXPECT_EQ(readFile(install() + "data/cacert.pem"), readFile(bundle));
    again->CleanShutdown();
    // The base path is set through a free function and so outlives the delegate and this test's
    // home. It is cleared for the tests that run later in the same process.
    qavra::updater::SetCertBasePath("");
}

TEST_F(AppDelegateTest, AKilledWriteOfTheLauncherVersionFileLeavesNothingAfterTheNextStart) {
    // As a kill between making and renaming the temporary leaves it; a game file of a like name stays.
    writeFile(install() + ".LauncherMac_ver_cur.xml.k1L2m3", "<Launcher ver");
    // The same name one folder deeper: the clean-up may look only at the top of the install
    // folder, where the launcher writes its version file.
    writeFile(install() + "data/.LauncherMac_ver_cur.xml.k1L2m3", "the game's");
    messages.answers = {1};
    auto app = make(false);
    app->applicationDidFinishLaunching();
    EXPECT_FALSE(fs::exists(install() + ".LauncherMac_ver_cur.xml.k1L2m3"));
    EXPECT_EQ(readFile(install() + "data/.LauncherMac_ver_cur.xml.k1L2m3"), "the game's");
    EXPECT_TRUE(fs::is_regular_file(install() + "LauncherMac_ver_cur.xml"));
    // The iterator does not descend, so the copy under data is not visited. The check goes by
    // prefix, so it also catches a new temporary that this start might have left under another
    // random ending.
    for (const auto& e : fs::directory_iterator(install()))
        EXPECT_EQ(e.path().filename().string().rfind(".LauncherMac_ver_cur.xml.", 0), std::string::npos) << e.path();
    app->CleanShutdown();
}

// The crash reporter is the process's, but a delegate started it with its own home's folders: one that ends
// without a shutdown must not leave it writing there (a later delegate, in another home, would report into the
// first one's folders).
TEST_F(AppDelegateTest, DelegateEndedWithoutShutdownClosesTheCrashReporter) {
    {
        auto app = make(false);
        messages.answers = {1};
        app->applicationDidFinishLaunching();
        main.runUntilIdle();
        // Without this the check after the block would also pass if the reporter had never been
        // started.
        ASSERT_TRUE(qavra::crash::CrashReporter::instance().initialized());
    }
    // The block's end destroyed the delegate without CleanShutdown, so only its destructor can
    // have closed the reporter.
    EXPECT_FALSE(qavra::crash::CrashReporter::instance().initialized());
}

TEST_F(AppDelegateTest, BrokenInstalledVersionStateIsReplacedByTheDefault) {
    struct Case {
        const char* name;
        std::string verCur;
        bool writeManifest;
    };
    // Three ways in which the version file leads to no manifest: it names one that is not in the
    // folder, it names none, or it cannot be parsed. Each must end in the 0.0.0 default.
    const std::vector<Case> cases = {
        {"manifest file missing", R"(<Qavra version="1.0.1" sversion="1.0.1" manifest="QavraMac_1.0.1_manifest.xml"/>)",
         false},
        {"no manifest named", R"(<Qavra version="1.0.1" sversion="1.0.1"/>)", false},
        {"not XML", "garbage", false},
    };
    for (const auto& c : cases) {
        fs::create_directories(install());
        writeFile(install() + "QavraMac_ver_cur.xml", c.verCur);
        writeFile(install() + "Qavra_ver_cur_filename.txt", "QavraMac_ver_cur.xml");
        auto app = make(true);
        app->applicationDidFinishLaunching();
        // The default's text is not compared, only that the broken one is gone; the 0.0.0 manifest
        // beside it shows what took its place.
        EXPECT_NE(readFile(install() + "QavraMac_ver_cur.xml"), c.verCur) << c.name;
        EXPECT_TRUE(fs::is_regular_file(install() + "QavraMac_0.0.0_manifest.xml")) << c.name;
        app->CleanShutdown();
    }
}

TEST_F(AppDelegateTest, InstalledVersionIsShownAndTheNameFileRewritten) {
    fs::create_directories(install());
    writeFile(install() + "QavraMac_ver_cur.xml",
              R"(<Qavra version="1.0.1" sversion="1.0.1b" manifest="QavraMac_1.0.1_manifest.xml"/>)");
    // The content does not matter here, but the file must exist: a version file whose manifest is
    // missing counts as broken and would be replaced by the 0.0.0 default.
    writeFile(install() + "QavraMac_1.0.1_manifest.xml", "<manifest/>");
    auto app = make(true);
    app->applicationDidFinishLaunching();
    // The title is taken from sversion, not from version: the two differ on purpose, 1.0.1b
    // against 1.0.1.
    EXPECT_EQ(view.titles[MenuItem::GameVersion], "Game Version 1.0.1b");
    EXPECT_EQ(readFile(install() + "Qavra_ver_cur_filename.txt"), std::string("QavraMac_ver_cur.xml") + '\0');
    EXPECT_EQ(app->qavraManifest, std::optional<std::string>("QavraMac_1.0.1_manifest.xml"));
    app->CleanShutdown();
}

// The update files of two releases, and a placement of the second over the first killed after
// some of its changes (in the order a placement makes them), with its journal on the disk.
struct KilledPlacement {
    static constexpr const char* kOldManifest = "QavraMac_1.0.1_manifest.xml";
    static constexpr const char* kNewManifest = "QavraMac_1.1.0_manifest.xml";
    static constexpr const char* kOldVersion =
        R"(<Qavra version="1.0.1" sversion="1.0.1" manifest="QavraMac_1.0.1_manifest.xml"/>)";
    static constexpr const char* kNewVersion =
        R"(<Qavra version="1.1.0" sversion="1.1.0" manifest="QavraMac_1.1.0_manifest.xml"/>)";
    // The two releases' manifests differ in the checksum alone, which is enough for holds() to
    // tell one from the other by content.
    static std::string manifest(const std::string& crc) {
        return "<manifest folder=\"v\"><files><file><path>game.bin</path><length>4</length>"
               "<modified>2020-1-1 0:0:0</modified><checksum>" +
               crc + "</checksum></file></files></manifest>";
    }
    // What each release's update files hold; absent names are not in the folder.
    static std::map<std::string, std::string> release(bool newOne) {
        // The name file has the same bytes in both releases, while each release has a manifest
        // name of its own. After a placement the old manifest must therefore be gone, not just
        // overwritten.
        return {{"QavraMac_ver_cur.xml", newOne ? kNewVersion : kOldVersion},
                {"Qavra_ver_cur_filename.txt", std::string("QavraMac_ver_cur.xml") + '\0'},
                {newOne ? kNewManifest : kOldManifest, manifest(newOne ? "2" : "1")}};
    }

    // Lays down the old release, writes the journal for the whole placement and then carries out
    // only the first changesMade records. With 3, the old manifest and the old version file are
    // put aside, the new manifest is in, and there is no version file at all.
    static void install(const std::string& folder, size_t changesMade, bool committed) {
        fs::create_directories(folder);
        for (const auto& [name, bytes] : release(false)) writeFile(folder + name, bytes);
        const auto next = release(true);
        // One record per change, numbered from 0 in the order they are made. A file is put aside
        // before its successor is created, and the new manifest comes before the version file that
        // names it. After the first change alone the old version file names a manifest that is no
        // longer in the folder.
        const std::vector<JournalRecord> records = {
            {JournalRecord::MOVED_ASIDE, 0, kOldManifest},
            {JournalRecord::CREATED, 1, kNewManifest},
            {JournalRecord::MOVED_ASIDE, 2, "QavraMac_ver_cur.xml"},
            {JournalRecord::CREATED, 3, "QavraMac_ver_cur.xml"},
            {JournalRecord::MOVED_ASIDE, 4, "Qavra_ver_cur_filename.txt"},
            {JournalRecord::CREATED, 5, "Qavra_ver_cur_filename.txt"},
        };
        PlacementJournal journal(folder, DiskPlacementFiles());
        // The complete list is on the disk before the first file is touched, so a later start
        // knows the changes that were planned however early the kill came. A result of 0 means
        // success.
        ASSERT_EQ(journal.Begin(records), 0);
        for (size_t i = 0; i < changesMade; ++i) {
            const auto& r = records[i];
            // The old file is moved, not deleted, to a place found by its record number; that is
            // what makes putting the release back possible.
            if (r.kind == JournalRecord::MOVED_ASIDE)
                fs::rename(folder + r.relative, journal.KeptPath(r.number));
            else
                writeFile(folder + r.relative, next.at(r.relative));
        }
        // The commit decides the direction: without it the old release is restored even when all
        // six changes were made, with it the new one is kept.
        if (committed) {
            ASSERT_EQ(journal.Commit(), 0);
        }
    }

    // The folder's update files are exactly the release's, with nothing of the placement left.
    static ::testing::AssertionResult holds(const std::string& folder, bool newOne) {
        // Checks absence as well as content. The manifest of the other release and the 0.0.0
        // manifest are not in the expected map, so finding either is a failure, and so is a
        // missing file or one with other bytes.
        const auto expected = release(newOne);
        for (const char* name : {"QavraMac_ver_cur.xml", "Qavra_ver_cur_filename.txt", kOldManifest, kNewManifest,
                                 "QavraMac_0.0.0_manifest.xml"}) {
            const auto it = expected.find(name);
            const bool there = fs::exists(folder + name);
            if (it == expected.end() && there) return ::testing::AssertionFailure() << name << " is there";
            if (it != expected.end() && (!there || readFile(folder + name) != it->second))
                return ::testing::AssertionFailure() << name << " is not the release's";
        }
        // A settled placement also removes its own folder, with the journal and the files put
        // aside.
        if (fs::exists(folder + std::string(PLACEMENT_FOLDER)))
            return ::testing::AssertionFailure() << "the placement's folder is left";
        return ::testing::AssertionSuccess();
    }
};

// A placement killed part way, then the launcher started as a player starts it: the start-up puts
// the release back whole (or, once committed, finishes the new one) before it looks at the version
// files; it never takes the half-placed state for a broken one and writes the 0.0.0 defaults.
TEST_F(AppDelegateTest, StartUpSettlesAKilledPlacementBeforeItLooksAtTheVersionFiles) {
    struct Case {
        const char* what;
        size_t changesMade;
        bool committed;
    };
    // One case for each point between two changes, then the same six changes with and without the
    // commit. Those last two differ only in the journal and must still end in different releases.
    const std::vector<Case> cases = {
        {"killed once the old manifest was put aside", 1, false},
        {"killed once the new manifest was in", 2, false},
        {"killed once the old version file was put aside", 3, false},
        {"killed once the new version file was in", 4, false},
        {"killed once the name file was put aside", 5, false},
        {"killed before the commit", 6, false},
        {"killed after the commit", 6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty place, so a file left by the previous round cannot hide a
        // failure or cause one.
        fs::remove_all(install());
        KilledPlacement::install(install(), c.changesMade, c.committed);
        auto app = make(true);
        app->applicationDidFinishLaunching();
        // The commit flag also says which release is expected: false is the old one, true the new
        // one.
        EXPECT_TRUE(KilledPlacement::holds(install(), c.committed));
        EXPECT_EQ(view.titles[MenuItem::GameVersion], c.committed ? "Game Version 1.1.0" : "Game Version 1.0.1");
        app->CleanShutdown();
    }
}

// While another launcher places an update, its half-placed version files are its own: the start-up
// neither repairs them nor settles its journal.
TEST_F(AppDelegateTest, StartUpLeavesTheVersionFilesOfAPlacementInProgressAlone) {
    // One change only: the old manifest is put aside and the version file still names it. Without
    // the lock, start-up would find a journal to settle.
    KilledPlacement::install(install(), 1, false);
    const auto before = readFile(install() + "QavraMac_ver_cur.xml");
    PlacementLock placing;
    // Held until the end of the test, so the start-up below finds the lock taken throughout.
    ASSERT_TRUE(placing.Acquire(install()));
    auto app = make(true);
    app->applicationDidFinishLaunching();
    EXPECT_EQ(readFile(install() + "QavraMac_ver_cur.xml"), before);
    // The 0.0.0 manifest would show that the start-up had judged the half-placed state to be
    // broken.
    EXPECT_FALSE(fs::exists(install() + "QavraMac_0.0.0_manifest.xml"));
    EXPECT_TRUE(fs::exists(install() + std::string(PLACEMENT_FOLDER) + "/journal"));
    // The old manifest, kept under its record number 0. Settling the journal would have moved it
    // back.
    EXPECT_TRUE(fs::exists(install() + std::string(PLACEMENT_FOLDER) + "/0"));
    app->CleanShutdown();
}

// Nor does it write the launcher's own files into the folder meanwhile: the placement holding the
// lock sees nothing change but what it changes itself. Once it has let go, the next start does.
TEST_F(AppDelegateTest, StartUpWritesNothingIntoTheInstallFolderWhileAnotherLauncherPlaces) {
    {
        // An undisturbed start first, so that the folder is complete and the two changes below are
        // the only things a later start would want to write.
        auto first = make(false);
        messages.answers = {1};
        first->applicationDidFinishLaunching();
        first->CleanShutdown();
    }
    // One file that a start writes again each time and one that it supplies when missing: both
    // kinds of write are covered.
    writeFile(install() + "LauncherMac_ver_cur.xml", "another launcher's");
    fs::remove(install() + "data/cacert.pem");
    {
        // The lock is let go at the end of this block; app is declared after it and so is
        // destroyed while the lock is still held.
        PlacementLock placing;
        ASSERT_TRUE(placing.Acquire(install()));
        auto app = make(false);
        messages.answers = {1};
        app->applicationDidFinishLaunching();
        EXPECT_EQ(readFile(install() + "LauncherMac_ver_cur.xml"), "another launcher's");
        EXPECT_FALSE(fs::exists(install() + "data/cacert.pem"));
        app->CleanShutdown();
    }
    auto next = make(false);
    messages.answers = {1};
    next->applicationDidFinishLaunching();
    EXPECT_NE(readFile(install() + "LauncherMac_ver_cur.xml"), "another launcher's");
    EXPECT_TRUE(fs::is_regular_file(install() + "data/cacert.pem"));
    next->CleanShutdown();
}

// A launcher killed mid-download leaves its run folder behind: the next start removes it, but never
// the folder of a launcher that still runs.
TEST_F(AppDelegateTest, StartUpRemovesTheRunFoldersOfKilledLaunchersOnly) {
    // The child sends its run folder's path through this pipe, ended by a newline, as the parent
    // has no other way to know it.
    int tell[2];
    ASSERT_EQ(pipe(tell), 0);
    // A real process is needed: a folder counts as left behind only when the process that owned it
    // is gone, and killing it skips the clean-up that a destructor would do.
    const pid_t killed = fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        close(tell[0]);
        TempFolder run;
        const std::string downloads = run.GetUserDownloadFolder().value_or("");
        writeFile(downloads + "Qavra.exe", "half a download");
        const std::string folder = run.GetTempFolder().value_or("") + "\n";
        // Leaves by _exit, so that the child does not run the test program's exit handlers or
        // destructors. The parent then reads a path without its end and fails at its check of the
        // file.
        if (write(tell[1], folder.data(), folder.size()) != static_cast<ssize_t>(folder.size())) _exit(2);
        // Keeps the folder in use until the parent kills the child. pause returns after a handled
        // signal, hence the loop.
        for (;;) pause();
    }
    // The parent's copy of the write end must be closed: as long as it is open, the read below
    // would not see the end of the pipe if the child died before sending the newline.
    close(tell[1]);
    std::string killedFolder;
    // One byte at a time, up to the newline or the end of the pipe. The child stays alive after
    // writing, so waiting for the end of the pipe instead would block for good.
    for (char c; read(tell[0], &c, 1) == 1 && c != '\n';) killedFolder += c;
    close(tell[0]);
    // SIGKILL cannot be caught, so the child has no chance to remove its folder.
    kill(killed, SIGKILL);
    // Waits until the child has really ended; otherwise the start-up could still find it running
    // and leave its folder alone.
    waitpid(killed, nullptr, 0);
    // Shows that the folder outlived its process, so that its absence later is the start-up's
    // doing.
    ASSERT_TRUE(fs::exists(killedFolder + "Downloads/Qavra.exe"));

    TempFolder running;  // another launcher's, still running
    const std::string runningFolder = running.GetUserDownloadFolder().value_or("");
    ASSERT_FALSE(runningFolder.empty());
    writeFile(runningFolder + "Qavra.exe", "being downloaded");
    // A folder of that name that nothing shows to be a run's is not this launcher's to judge.
    const fs::path unknown = GetCacheFolder() / "run-unknown";
    fs::create_directories(unknown / "Downloads");

    auto app = make(false);
    messages.answers = {1};
    app->applicationDidFinishLaunching();
    EXPECT_FALSE(fs::exists(killedFolder));
    EXPECT_EQ(readFile(runningFolder + "Qavra.exe"), "being downloaded");
    EXPECT_TRUE(fs::is_directory(unknown / "Downloads"));
    // The path is taken before the shutdown, because the shutdown removes the folder that is then
    // checked by name.
    const auto own = app->tempFolder.GetTempFolder();
    ASSERT_TRUE(own);
    EXPECT_TRUE(fs::is_directory(*own + "Downloads"));
    app->CleanShutdown();
    EXPECT_FALSE(fs::exists(*own));
    // Shutdown removes the delegate's own run folder only; the other launcher's is still there and
    // is cleaned up by hand on the next line.
    EXPECT_TRUE(fs::exists(runningFolder));
    running.CleanupTempFolder();
}

TEST_F(AppDelegateTest, OfflineWithAnInstalledGameAsksToStartIt) {
    struct Case {
        int answer;
        bool launches;
    };
    // "Yes" starts the game and the launcher stays open; "No" quits without starting it. The
    // fixture's records are cleared first because both rounds share them.
    for (auto [answer, launches] : std::vector<Case>{{0, true}, {1, false}}) {
        exits.clear();
        messages.shown.clear();
        messages.next = 0;
        messages.answers = {answer};
        fs::create_directories(install());
        // This file is what makes the game count as installed. Without it the offline start shows
        // the support article box instead.
        writeFile(install() + "QavraApp", "#!/bin/sh\n");
        auto app = make(false);
        // Set beforehand so that the check after a "Yes" can see it being cleared.
        app->bIsCurrentlyUpdating = true;
        app->applicationDidFinishLaunching();
        ASSERT_EQ(messages.shown.size(), 1u);
        EXPECT_EQ(messages.shown[0].kind, "yesno");
        EXPECT_EQ(messages.shown[0].text,
                  "Qavra could not connect to the internet. Do you want to start the installed game anyway?");
        EXPECT_EQ(contains(app->hooks, "LaunchQavra"), launches);
        // Quitting and launching exclude each other here: an exit is recorded exactly when the
        // game was not started.
        EXPECT_EQ(exits.empty(), launches);
        if (launches) {
            EXPECT_FALSE(app->bIsCurrentlyUpdating);
            EXPECT_TRUE(app->bCanLaunchQavra);
        }
        EXPECT_TRUE(browser.opened.empty());
        app->CleanShutdown();
    }
}

TEST_F(AppDelegateTest, OnlineStartLoadsTheLoginPageAndChecksForUpdatesOneSecondLater) {
    auto app = make(true);
    app->applicationDidFinishLaunching();
    expectInOrder(logTexts(), {"Launcher: Checking for VerCur Override", "Launcher: Established Internet Connection",
                               "Launcher: Setting for VerCur Override"});
    // An exact comparison: the login address is set before the version override, and the update
    // check has not run yet.
    EXPECT_EQ(app->hooks, (std::vector<std::string>{"SetLoginURL", "SetVerCurOverride"}));
    EXPECT_TRUE(contains(view.calls, "load=https://login.test/page"));
    EXPECT_EQ(view.status, "Checking for updates…");
    EXPECT_EQ(app->lastLaunchTag, "status.checking");
    EXPECT_TRUE(messages.shown.empty());
    // The scripted clock moves only when told to. At 999 ms the check must still be waiting, and
    // one more millisecond makes the full second.
    main.advance(999);
    EXPECT_FALSE(contains(app->hooks, "DoUpdateCheck"));
    main.advance(1);
    EXPECT_TRUE(contains(app->hooks, "DoUpdateCheck"));
    // The offline start sets this flag; online it stays false, as nothing has yet allowed the game
    // to start.
    EXPECT_FALSE(app->bCanLaunchQavra);
    app->CleanShutdown();
}

// The start-up runs as a main-thread task, as in the real launcher: an exception thrown in it must
// end in the error box (which quits), not in a window that waits for nothing.
TEST_F(AppDelegateTest, AnExceptionInAMainThreadTaskShowsTheErrorBoxAndQuits) {
    auto app = make(true);
    app->loginThrows = true;
    // Posted instead of called directly: the exception has to pass through the main thread's task
    // handling, which a direct call from the test would bypass.
    main.post([&] { app->applicationDidFinishLaunching(); });
    main.runUntilIdle();
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].kind, "error");
    EXPECT_EQ(messages.shown[0].text, "Qavra could not be started. Would you like to open the support site?");
    // One exit only. The box got the default answer, the first button, but the error box quits on
    // either one.
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_TRUE(contains(logTexts(), "Launcher: main-thread task failed: Exceeded stackLimit in readValue()."));
    // After the shutdown a further failure shows nothing more.
    main.post([] { throw std::logic_error("late"); });
    main.runUntilIdle();
    EXPECT_EQ(messages.shown.size(), 1u);
}

TEST_F(AppDelegateTest, PreferenceFileLanguageRetitlesAtStartUp) {
    // Written before the delegate is made, so the language is in place when the start-up reads the
    // file.
    writeFile(fs::path(GetUserDocQavraFolder()) / "prefs.xml", "<QAVRA><LANGUAGE>de</LANGUAGE></QAVRA>");
    auto app = make(true);
    app->applicationDidFinishLaunching();
    // The text is compared whole, so it has to match the logged spelling letter for letter.
    EXPECT_TRUE(contains(logTexts(), "Launcher: Setting Lanaguage: 'de'"));
    EXPECT_EQ(view.titles[MenuItem::AboutQavra], "Über Qavra");
    EXPECT_EQ(view.status, app->m_Localization.GetText("status.checking"));
    app->CleanShutdown();
}

TEST_F(AppDelegateTest, LanguageSwitchRetitlesEverythingInOrderOnceAndRereadsAutoUpdate) {
    auto app = make(true);
    app->applicationDidFinishLaunching();
    // Changed behind the delegate's back after the start-up, so bAutoUpdate can follow only if the
    // language switch reads the setting again.
    defaults.setBool("bAutoUpdate", true);
    view.calls.clear();
    app->SetLanguage("de");
    // A reference, not a copy: the expected texts come from the same table that the delegate has
    // just switched to German.
    const HLocalization& de = app->m_Localization;
    auto t = [&](const char* key) { return de.GetText(key); };
    // The comparison covers number and order, so an item retitled twice, left out or moved fails.
    // The game version depends on whether one was found at start-up, and the launcher version is
    // filled in from a text and a number.
    const std::vector<std::string> expected = {
        "status=" + t("status.checking"),
        "gameVersion=" + (app->qavraGameVersion
                              ? FormatLocalizedText(t("menumac.gameversion"), {*app->qavraGameVersion})
                              : t("menumac.gameversionnotfound")),
        "play=" + t("status.optionalupdate"),
        "launcherVersion=" + FormatLocalizedText(t("menumac.launcherversion"), {std::string("1.2.0"), 167798LL}),
        "autoUpdateToggle=" + t("menumac.autoupdateoff"),
        "menuAboutQavra=" + t("menumac.about"),
        "menuOpenLogs=" + t("menumac.openlogs"),
        "menuhHideQavra=" + t("menumac.hideqavra"),
        "menuHideOthers=" + t("menumac.hideothers"),
        "menuShowAll=" + t("menumac.showall"),
        "menuQuitQavra=" + t("menumac.quit"),
        "menuShowToolbar=" + t("menumac.showtoolbar"),
        "menuCustomizeToolbar=" + t("menumac.customizetoolbar"),
        "menuMinimize=" + t("menumac.minimize"),
        "menuZoom=" + t("menumac.zoom"),
        "menuBringAllToFront=" + t("menumac.alltofront"),
        "menuQavraHelp=" + t("menumac.qavrahelp"),
        "aboutButton=" + t("menu.buttonok"),
    };
    EXPECT_EQ(view.calls, expected);
    EXPECT_TRUE(app->bAutoUpdate);
    // A fixed text beside the looked-up ones: if the table had stayed in English, the list above
    // could still agree with itself.
    EXPECT_EQ(t("menumac.about"), "Über Qavra");

    // The current language and an unknown one both leave the window untouched. The unknown one is
    // also logged, and German stays in force.
    for (const char* same : {"de", "xx"}) {
        view.calls.clear();
        app->SetLanguage(same);
        EXPECT_TRUE(view.calls.empty()) << same;
    }
    EXPECT_TRUE(contains(logTexts(), "Launcher: Unknown Lanaguage: 'xx'"));
    app->CleanShutdown();
}

TEST_F(AppDelegateTest, MessageBoxesActOnTheirButtons) {
    struct Case {
        const char* kind;
        int answer;
        std::vector<std::string> buttons;
        std::vector<std::string> opened;
        bool quits;
        std::vector<std::string> hooks;
    };
    // The error box quits on both buttons and the answer decides only about the support site. The
    // support article box quits on neither. The yes/no and low memory boxes go on with the first
    // button and quit with the second.
    const std::vector<Case> cases = {
        {"ok", 0, {"OK"}, {}, false, {}},
        {"error", 0, {"Yes", "No"}, {"https://support.test/"}, true, {}},
        {"error", 1, {"Yes", "No"}, {}, true, {}},
        {"yesno", 0, {"Yes", "No"}, {}, false, {"LaunchQavra"}},
        {"yesno", 1, {"Yes", "No"}, {}, true, {}},
        {"supportarticle", 0, {"Yes", "No"}, {"https://article.test/"}, false, {}},
        {"supportarticle", 1, {"Yes", "No"}, {}, false, {}},
        {"lowmemory", 0, {"OK", "Cancel"}, {}, false, {"DoHardDriveSpaceCheck"}},
        {"lowmemory", 1, {"OK", "Cancel"}, {}, true, {}},
    };
    for (const auto& c : cases) {
        auto app = make(true);
        messages.shown.clear();
        messages.next = 0;
        messages.answers = {c.answer};
        browser.opened.clear();
        exits.clear();
        // The start-up is not run here, so the language of the button texts is set by hand.
        app->m_Localization.SetLanguage("en");
        const std::string kind = c.kind;
        if (kind == "ok") app->ShowMessageBoxOK("text");
        if (kind == "error") app->ShowMessageBoxError("text");
        if (kind == "yesno") app->ShowMessageBoxYesNo("text");
        if (kind == "supportarticle") app->ShowMessageBoxSupportArticle("text", "https://article.test/");
        if (kind == "lowmemory") app->ShowLowMemoryMessageBox("text");
        // The free-space check is queued, not run inside the box.
        if (kind == "lowmemory") {
            // A direct call would already show up here, before the main thread has run its queue.
            EXPECT_TRUE(app->hooks.empty());
        }
        main.runUntilIdle();
        ASSERT_EQ(messages.shown.size(), 1u);
        EXPECT_EQ(messages.shown[0].kind, kind);
        EXPECT_EQ(messages.shown[0].title, "Qavra");
        EXPECT_EQ(messages.shown[0].buttons, c.buttons) << kind;
        EXPECT_EQ(browser.opened, c.opened) << kind << " " << c.answer;
        EXPECT_EQ(!exits.empty(), c.quits) << kind << " " << c.answer;
        EXPECT_EQ(app->hooks, c.hooks) << kind << " " << c.answer;
    }
}

// The one-button box's button is in the launcher's language too, like every other box's.
TEST_F(AppDelegateTest, TheOneButtonBoxSaysOkInTheLaunchersLanguage) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"en", "OK"}, {"es", "Aceptar"}, {"ko", "확인"}, {"zh", "好"}};
    for (const auto& [language, ok] : cases) {
        auto app = make(true);
        messages.shown.clear();
        messages.next = 0;
        // Starts from English, so the next call is a real switch for three of the languages and no
        // change at all for "en".
        app->m_Localization.SetLanguage("en");
        app->SetLanguage(language);
        app->ShowMessageBoxOK("text");
        ASSERT_EQ(messages.shown.size(), 1u);
        EXPECT_EQ(messages.shown[0].buttons, std::vector<std::string>{ok}) << language;
    }
}

TEST_F(AppDelegateTest, WindowEnlargesAndShrinksOnce) {
    auto app = make(true);
    // Not enlarged yet, so this does nothing. Of the five calls only the first increase and the
    // first decrease after it reach the window, as 587 and then 472.
    app->DecreaseWindowSize();
    app->IncreaseWindowSize();
    app->IncreaseWindowSize();
    app->DecreaseWindowSize();
    app->DecreaseWindowSize();
    EXPECT_EQ(view.calls, (std::vector<std::string>{"height=587", "height=472"}));
    app->OpenLogsFolder();
    EXPECT_EQ(view.calls.back(), "open=" + GetUserDocQavraFolder() + "Logs");
}

TEST_F(AppDelegateTest, ShutdownWaitsForWorkersAndGivesUpAfterThreeHundredOneSeconds) {
    // expectedSleeps is the number of one-second waits the shutdown makes before it goes on, and
    // abandoned says whether it gave up on a worker.
    struct Case {
        int workerEndsAfter;  // sleeps; -1: never
        int expectedSleeps;
        bool abandoned;
    };
    for (auto [endsAfter, expectedSleeps, abandoned] :
         std::vector<Case>{{0, 0, false}, {3, 3, false}, {-1, 301, true}}) {
        auto app = make(true);
        app->applicationDidFinishLaunching();
        const auto temp = app->tempFolder.GetTempFolder();
        ASSERT_TRUE(temp);
        // Only the counter is set; there is no thread behind it. At 0 the shutdown has nothing to
        // wait for and must not sleep once.
        app->bBackgroundThreadActive = endsAfter == 0 ? 0 : 1;
        int sleeps = 0;
        // Stands in for the worker: with 3, the third sleep lowers the counter to 0 and the wait
        // ends there. With -1 the count of sleeps, which starts at 1, does not match and the wait
        // runs to its limit of 301.
        sleeper = [&](std::chrono::seconds s) {
            EXPECT_EQ(s, std::chrono::seconds(1));
            if (++sleeps == endsAfter) app->bBackgroundThreadActive--;
        };
        app->CleanShutdown();
        EXPECT_EQ(sleeps, expectedSleeps);
        // Workers are asked to stop in each case, even when none is running.
        EXPECT_TRUE(app->bBackgroundTerminate);
        EXPECT_EQ(app->workersAbandoned(), abandoned);
        // A worker still running may be writing below the temporary folder, so it stays then.
        EXPECT_EQ(fs::exists(*temp), abandoned);
        EXPECT_EQ(exits, std::vector<int>{0});
        exits.clear();
        if (abandoned) {
            // Giving up on a worker must also leave a report. Its place in the crash database does
            // not matter, so each file below that folder is searched for the message.
            bool reported = false;
            for (const auto& e :
                 fs::recursive_directory_iterator(fs::path(GetUserDocQavraFolder()) / kCrashDatabaseFolder))
                if (e.is_regular_file() &&
                    readFile(e.path()).find("ErrorLog: Max Wait for Terminate") != std::string::npos)
                    reported = true;
            EXPECT_TRUE(reported);
        }
    }
}

TEST_F(AppDelegateTest, ShutdownStopsARealWorkerLoop) {
    auto app = make(true);
    // One millisecond in place of each second: the worker gets real time to notice the flag, while
    // the whole wait stays short.
    sleeper = [](std::chrono::seconds) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    std::atomic<bool> started{false};
    // Raised before the thread is created, not inside it, so there is no moment at which the
    // worker exists and the shutdown could count none.
    app->bBackgroundThreadActive++;
    std::thread worker([&] {
        started = true;
        while (!app->bBackgroundTerminate.load()) std::this_thread::yield();
        // The worker's last use of the delegate: once the counter is down the shutdown may go on.
        app->bBackgroundThreadActive--;
    });
    while (!started) std::this_thread::yield();
    // Called only after the worker has reported that it runs, so the shutdown meets a loop in
    // progress.
    app->CleanShutdown();
    EXPECT_EQ(app->bBackgroundThreadActive.load(), 0);
    EXPECT_FALSE(app->workersAbandoned());
    // Joined before the flag and the delegate go out of scope; destroying a thread object that is
    // still joinable would end the program.
    worker.join();
}

TEST_F(AppDelegateTest, PlayNowStartsWithATokenOrAsksTheLoggedInPage) {
    struct Case {
        bool canLaunch;
        std::optional<std::string> lastUrl;
        std::vector<std::string> hooks;
        std::string loaded;
    };
    // When the game may start, the click launches it at once. Otherwise the page is asked by
    // loading "ride" below the launcher address, but only if that page was the last one visited;
    // from the login page nothing is loaded.
    const std::vector<Case> cases = {
        {true, std::nullopt, {"LaunchQavra"}, ""},
        {false, std::string("https://web.test/launcher/"), {}, "load=https://web.test/launcher/ride"},
        {false, std::string("https://web.test/login"), {}, ""},
    };
    for (const auto& c : cases) {
        auto app = make(true);
        view.calls.clear();
        app->bCanLaunchQavra = c.canLaunch;
        app->lastNavigatedURL = c.lastUrl;
        app->DeferredUpdateButtonClicked();
        EXPECT_EQ(app->hooks, c.hooks);
        // The request is remembered only when the click could not launch the game, even if there
        // was no page to ask.
        EXPECT_EQ(app->bDeferUpdateRequested, !c.canLaunch);
        EXPECT_EQ(view.calls, c.loaded.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.loaded});
    }
}

// Shown, the button carries the caption of the current language, English included, in a font that
// keeps the caption as wide as the English one (computed in single precision); hidden, one blank.
TEST_F(AppDelegateTest, PlayNowCaptionAndFontFollowTheLanguage) {
    struct Case {
        const char* language;
        double englishWidth, localizedWidth;
        double size;
    };
    // The size is 16 times the English width over the localized one: 100 against 200 gives 8, and
    // 70 against 30 gives about 37.33, so a shorter caption grows. A width of 0 must not end up as
    // a divisor.
    const std::vector<Case> cases = {
        {"en", 90, 90, 16},
        {"de", 100, 200, 8},
        {"fr", 70, 30, static_cast<double>(16.0f * (70.0f / 30.0f))},
        {"ja", 0, 0, 16},  // nothing measured: the English size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        auto app = make(true);
        app->SetLanguage(c.language);
        const std::string caption = app->m_Localization.GetText("status.optionalupdate");
        ASSERT_FALSE(caption.empty());
        view.widths = {{"PLAY NOW", c.englishWidth}};
        // If the caption is itself the English one, its width is already set and must not be
        // replaced.
        if (caption != "PLAY NOW") view.widths[caption] = c.localizedWidth;
        app->DisplayDeferUpdateButton(true);
        EXPECT_EQ(view.playTitle, caption);
        // Exact equality is intended: the expected value for "fr" is built with the same single
        // precision steps, so the slightly different double result would fail.
        EXPECT_EQ(view.playSize, c.size);
        app->DisplayDeferUpdateButton(false);
        EXPECT_EQ(view.playTitle, " ");
    }
    // One third in single precision is not the double's: the size is the float product.
    EXPECT_NE(static_cast<double>(16.0f * (70.0f / 30.0f)), 16.0 * (70.0 / 30.0));
}

TEST_F(AppDelegateTest, PowerInhibitionHeldOnlyBetweenItsTwoCalls) {
    auto app = make(true);
    EXPECT_TRUE(app->PreventMacFromSleeping());
    EXPECT_TRUE(power.active);
    EXPECT_EQ(power.lastReason, "Updating Qavra");
    app->AllowMacToSleep();
    EXPECT_FALSE(power.active);
    // When the system refuses, the caller gets false.
    power.grant = false;
    EXPECT_FALSE(app->PreventMacFromSleeping());
}

// The downloader's quit from an update worker: the main thread shuts down without waiting for
// that worker, and the process ends with status 0. Run in a child so the parked worker dies with it.
TEST_F(AppDelegateTest, QuitFromAWorkerShutsDownOnTheMainThreadWithoutWaitingForIt) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child gets a main thread of its own to drive; the other doubles are the child's
        // copies of the fixture's, so what it does to them is not seen in the parent.
        ScriptedMainThread childMain;
        LauncherSettings settings;
        // The exit callback ends the child with 42 when the delegate quits with status 0. An
        // ordinary exit with 0, another quit status (1) or the time limit (2) therefore cannot be
        // taken for success.
        AppPlatform platform{childMain,
                             view,
                             messages,
                             browser,
                             power,
                             spawner,
                             defaults,
                             settings,
                             [](int status) { _exit(status == 0 ? 42 : 1); },
                             [](std::chrono::seconds) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                             [] { return true; }};
        AppDelegate app(std::move(platform));
        app.InstallFolderAccessBridge();
        // Counts the thread below as an update worker, as the downloader's own thread would be
        // while it asks for the quit.
        app.bBackgroundThreadActive++;
        // The quit is asked for off the main thread and only handed over; the shutdown itself runs
        // in the loop below.
        std::thread worker([] { GetFolderAccessBridge().quit(); });
        worker.detach();
        // The child's main thread has to run its queued tasks itself. 20000 rounds of at least a
        // millisecond allow 20 seconds or more; after that the child gives up instead of hanging
        // the parent.
        for (int i = 0; i < 20000; ++i) {
            childMain.runUntilIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tells an ordinary exit from a death by signal, for which the exit status would mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
}

}  // namespace
