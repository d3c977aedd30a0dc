// The update check and its phases, the download progress texts and the game start, on the
// scripted platform with a scripted patcher: retries, failure dialogs by code, free space, the
// executable choice, the argument list and the 10-second minimise and quit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "app/AppDelegate.h"
#include "app/LauncherConstants.h"
#include "app/UpdateFlow.h"
#include "app/UpdatePatcher.h"
#include "log/Log.h"
#include "platform/Folders.h"
#include "platform/ScriptedPlatform.h"
#include "platform/UserDefaultsStore.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;
using namespace qavra::launcher;
using qavra::test::readFile;
using qavra::test::ScopedHome;
using qavra::test::writeFile;

namespace {

// ---------------------------------------------------------------------------------------------
// Texts and decisions without a delegate

TEST(DownloadProgressText, TimeRemaining) {
    struct Case {
        std::uint64_t remaining;
        double mean;
        const char* text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Whole seconds are cut, not rounded: 1999 bytes at 1000 per second give 1. Up to 60 the text
    // stays in seconds; above that, the minutes match seconds / 60 + 1, so 61 gives 2 and 3600
    // gives 61. Zero takes the singular, and an infinite rate counts as no time left.
    for (const Case& c : std::vector<Case>{{61000, 1000, "2 Minutes Remaining"},
                                           {60000, 1000, "60 Seconds Remaining"},
                                           {2000, 1000, "2 Seconds Remaining"},
                                           {1999, 1000, "1 Second Remaining"},
                                           {500, 1000, "0 Second Remaining"},
                                           {3600000, 1000, "61 Minutes Remaining"},
                                           {123456789, inf, "0 Second Remaining"}})
        EXPECT_EQ(TimeRemainingText(c.remaining, c.mean), c.text) << c.remaining << " at " << c.mean;
}

TEST(DownloadProgressText, Rate) {
    struct Case {
        double mean, newest;
        const char* text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The huge newest value in the first three rows shows that the mean alone is used there. At a
    // mean of exactly 1000 or 1000000, or an infinite one, the text comes from the newest sample
    // instead: 1000 with 2500000 reads "2.5 MB/sec". Plain bytes are cut, so 999.9 gives 999.
    for (const Case& c : std::vector<Case>{{1500, 9e9, "1.5 kB/sec"},
                                           {999.9, 9e9, "999 bytes/sec"},
                                           {2, 9e9, "2 bytes/sec"},
                                           {1000, 2500000, "2.5 MB/sec"},
                                           {1000000, 3000000, "3.0 MB/sec"},
                                           {inf, 4200000, "4.2 MB/sec"}})
        EXPECT_EQ(RateText(c.mean, c.newest), c.text) << c.mean;
}

TEST(DownloadProgressText, ProgressIsZeroBeforeTheTotalIsKnown) {
    // A total of 0 means the size is not known yet; dividing by it would give NaN or infinity,
    // which the progress bar cannot show.
    EXPECT_EQ(ProgressPercent(0, 0), 0.0);
    EXPECT_EQ(ProgressPercent(500, 0), 0.0);
    EXPECT_FLOAT_EQ(ProgressPercent(1, 3), 100.0f / 3.0f);
    EXPECT_EQ(ProgressPercent(7, 7), 100.0);
}

TEST(FreeSpace, TwiceTheFreeSizeRule) {
    // The arguments are the total of the update and the free bytes. An update passes while its
    // total is at most twice the free space: with 6e9 free, 12e9 passes and 13e9 is reported as
    // 13000 MB. Small updates report at least 100 MB, so 50 MB still reads 100.
    EXPECT_EQ(LowSpaceMegabytes(10000000000ULL, 6e9), std::nullopt);
    EXPECT_EQ(LowSpaceMegabytes(12000000000ULL, 6e9), std::nullopt);
    EXPECT_EQ(LowSpaceMegabytes(13000000000ULL, 6e9), 13000);
    EXPECT_EQ(LowSpaceMegabytes(50000000ULL, 2e7), 100);
    EXPECT_EQ(LowSpaceMegabytes(1ULL, 0), 100);
}

TEST(GameArguments, TokenVersionAndCommandPieces) {
    // Without a token the list is empty, even though a version and a command are given.
    EXPECT_TRUE(BuildGameArguments("1.2.0", "", "--windowed").empty());
    EXPECT_EQ(BuildGameArguments("1.2.0", "tok", ""), (std::vector<std::string>{"--launcher_version=1.2.0", "--token=tok"}));
    // The command is split at each single space, so two spaces in a row leave an empty piece
    // between them. The token is not split: "t k" stays one argument.
    EXPECT_EQ(BuildGameArguments("1.2.0", "t k", "-a  -b"),
              (std::vector<std::string>{"--launcher_version=1.2.0", "--token=t k", "-a", "", "-b"}));
    // An empty command counts as no piece, although a plain split would give one empty string. The
    // next count includes the empty piece, in step with the argument list above.
    EXPECT_EQ(CommandPieceCount(""), 0u);
    EXPECT_EQ(CommandPieceCount("-a  -b"), 3u);
}

TEST(GameExecutable, NamesFromConfigurationStayInsideTheInstallFolder) {
    EXPECT_EQ(CheckedExecutableName("", "QavraApp"), "QavraApp");
    EXPECT_EQ(CheckedExecutableName("QavraApp2", "QavraApp"), "QavraApp2");
    // Backslashes become slashes, so a name written with Windows separators still finds its
    // subfolder.
    EXPECT_EQ(CheckedExecutableName("bin\\QavraApp", "QavraApp"), "bin/QavraApp");
    // A name that is absolute or has a "." or ".." component is replaced by the default. "bin/./x"
    // stays inside the folder and is refused all the same, so the rule looks at the components and
    // not at where the path ends up.
    for (const char* bad : {"../QavraApp", "/usr/bin/python3", "a/../../b", ".", "..", "bin/./x"})
        EXPECT_EQ(CheckedExecutableName(bad, "QavraApp"), "QavraApp") << bad;
}

TEST(GameExecutable, ChoiceTable) {
    using E = ExecutableChoice;
    struct Case {
        bool silicon, siliconExists, intel, dev, rosetta;
        E expected;
    };
    // On Apple silicon the native build wins; without it the Intel build needs Rosetta, and a
    // missing Rosetta has its own answer so that it differs from a missing game. An Intel machine
    // ignores the silicon build even if it is present, and the development build comes after
    // Intel.
    for (const Case& c : std::vector<Case>{{true, true, true, true, false, E::SILICON},
                                           {true, false, true, false, true, E::INTEL},
                                           {true, false, true, false, false, E::NO_ROSETTA},
                                           {true, false, false, false, false, E::NO_EXECUTABLE},
                                           {false, true, true, true, false, E::INTEL},
                                           {false, false, false, true, false, E::DEV},
                                           {false, true, false, false, true, E::NO_EXECUTABLE}})
        EXPECT_EQ(ChooseExecutable(c.silicon, c.siliconExists, c.intel, c.dev, c.rosetta), c.expected)
            << c.silicon << c.siliconExists << c.intel << c.dev << c.rosetta;
}

// ---------------------------------------------------------------------------------------------
// A patcher that plays answers; the update workers call it from their threads.

class ScriptedPatcher : public UpdatePatcher {
public:
    // Starts a new pass: step counters, byte count and failure flag go back, while the failure
    // queues and the observed counters stay. The queues must survive, because a retry calls this
    // again and then has to meet the next scripted failure.
    void Init(const std::string&, const std::string&) override {
        std::lock_guard lock(m_);
        ++inits;
        failed_ = false;
        prepSteps_ = downloadSteps_ = 0;
        completed_ = 0;
    }
    bool InternetConnected() override { return connected; }
    void SetServerDownloadVerCur(const std::string& name) override { verCurNames.push_back(name); }
    bool AvailabilityWasChecked() override { return false; }
    bool ProcessCheck() override {
        std::lock_guard lock(m_);
        // Reports the failure through the flag and still returns true: true means that the step
        // has finished, and the caller has to ask Failed() for the outcome.
        if (checkFails) fail(102);
        return true;
    }
    bool ProcessAvail() override { return updateAvailable; }
    bool IsMandatoryUpdate() override { return mandatory; }
    bool IsLauncherUpdateAvailable() override { return !launcherUrl.empty(); }
    std::string LauncherUpdateURL() override { return launcherUrl; }
    // Finishes on the third call, so the caller has to poll. While held it returns false without
    // counting, which leaves prepActive set for as long as the test wants.
    bool ProcessPrep() override {
        std::lock_guard lock(m_);
        prepActive = true;
        if (holdPrep) return false;
        if (++prepSteps_ < 3) return false;
        prepActive = false;
        return true;
    }
    bool ProcessDownload() override {
        std::lock_guard lock(m_);
        // The hold is checked before the failure queue, so a scripted failure waits there until
        // release() and is not used up by the polls before it.
        if (holdDownload) return false;
        // Each call takes one entry while the queue lasts. A 0 stands for a call without a
        // failure, and an empty queue lets the download go on.
        if (!downloadFailures.empty()) {
            const int code = downloadFailures.front();
            downloadFailures.pop_front();
            if (code) {
                fail(code);
                return false;
            }
        }
        // The byte count is full from the first successful call, but the step reports done only on
        // the third.
        completed_ = total;
        return ++downloadSteps_ >= 3;
    }
    void ProcessPatch() override {
        std::lock_guard lock(m_);
        ++patches;
        // Written before the failure queue is looked at, so the game file appears even in a pass
        // that is scripted to fail.
        if (!placesGame.empty()) writeFile(placesGame, "#!/bin/sh\n");
        // Remembers that placement ran while preparation was still open. Both steps take the same
        // mutex, so the overlap is seen through the flag left by an unfinished prep and not
        // through true simultaneity.
        if (prepActive) patchBesidePrep = true;
        if (!patchFailures.empty()) {
            const int code = patchFailures.front();
            patchFailures.pop_front();
            if (code) fail(code);
        }
    }
    bool VerifyLocalSoftwareFiles() override { return true; }
    std::int64_t BytesTotal() override {
        std::lock_guard lock(m_);
        return total;
    }
    std::int64_t BytesCompleted() override {
        std::lock_guard lock(m_);
        return completed_;
    }
    std::uint64_t BytesRemaining() override {
        std::lock_guard lock(m_);
        return static_cast<std::uint64_t>(total - completed_);
    }
    bool Failed() override {
        std::lock_guard lock(m_);
        return failed_;
    }
    std::int32_t FailedCode() override { return code_; }
    std::int32_t FailedSubCode() override { return 7; }
    std::int32_t FailedLine() override { return 321; }
    std::string FailedFile() override { return "Patcher.cpp"; }
    bool SaveFile(const std::string& path, const std::string& data) override {
        // Adds a NUL byte after the data, so a file saved through this patcher is one byte longer
        // than the text passed in.
        writeFile(path, data + '\0');
        std::lock_guard lock(m_);
        saved.push_back(path);
        return true;
    }
    bool DelFile(const std::string& path) override {
        // The error code overload keeps a missing file from throwing; deleting what is not there
        // counts as success.
        std::error_code ec;
        fs::remove(path, ec);
        return true;
    }

    // Sets the byte count directly, for tests that hold the download and call the estimate by
    // hand.
    void setCompleted(std::int64_t c) {
        std::lock_guard lock(m_);
        completed_ = c;
    }
    // Lifts the chosen holds under the lock, since a worker may be polling at that moment. A false
    // argument leaves its hold as it is and does not set it again.
    void release(bool prep, bool download) {
        std::lock_guard lock(m_);
        if (prep) holdPrep = false;
        if (download) holdDownload = false;
    }
    int patchCount() {
        std::lock_guard lock(m_);
        return patches;
    }

    // Script, set before the flow starts.
    bool connected = true, checkFails = false, updateAvailable = true, mandatory = true;
    std::string launcherUrl;
    // One code per download or placement call, taken from the front. They live on through Init(),
    // so four equal codes fail the first pass and three retries.
    std::deque<int> downloadFailures, patchFailures;
    bool holdPrep = false, holdDownload = false;
    std::int64_t total = 1000000;
    // The placement puts the game here (a fresh install).
    std::string placesGame;
    // Observed.
    int inits = 0, patches = 0;
    bool prepActive = false, patchBesidePrep = false;
    std::vector<std::string> saved, verCurNames;

private:
    // The caller must already hold m_: std::mutex is not recursive, so taking it here would block
    // a caller that has it.
    void fail(int code) {
        failed_ = true;
        code_ = code;
    }
    std::mutex m_;
    bool failed_ = false;
    int code_ = 0;
    int prepSteps_ = 0, downloadSteps_ = 0;
    std::int64_t completed_ = 0;
};

// Keeps what the launcher shows in the order it arrives, so tests can check the last text or a
// whole sequence. Setters that these tests do not check do nothing.
class RecordingView : public LauncherView {
public:
    void setMenuItemTitle(MenuItem, const std::string&) override {}
    void setMenuItemEnabled(MenuItem, bool) override {}
    void setMenuItemVisible(MenuItem, bool) override {}
    void setLaunchLabelText(const std::string& text) override { statuses.push_back(text); }
    void setTimeEstimateText(const std::string& text) override { estimates.push_back(text); }
    void setBitrateText(const std::string& text) override { rates.push_back(text); }
    void setVersionLabelText(const std::string&) override {}
    void setProgress(double percent) override { progress.push_back(percent); }
    void setDeferButtonVisible(bool visible) override { playVisible = visible; }
    void setDeferButtonTitle(const std::string&, double) override {}
    void applyFonts() override {}
    void setWindowHeight(int height) override { heights.push_back(height); }
    void loadUrl(const std::string& url) override { loads.push_back(url); }
    bool openFolder(const std::string&) override { return true; }
    void minimize() override { ++minimized; }
    // The last loaded address counts as the page on screen. A test can therefore put the launcher
    // on any page by assigning to loads.
    std::string currentUrl() override { return loads.empty() ? "" : loads.back(); }
    std::vector<std::string> statuses, estimates, rates, loads;
    std::vector<double> progress;
    std::vector<int> heights;
    bool playVisible = false;
    int minimized = 0;
};

class ScriptedMessages : public MessagePresenter {
public:
    int show(const MessageBoxRequest& request) override {
        shown.push_back(request);
        // Without a scripted answer the first button is pressed. The index counts on even then, so
        // a test that reuses this object must reset next as well as answers.
        const int index = next < answers.size() ? answers[next] : 0;
        ++next;
        return kAlertFirstButtonReturn + index;
    }
    std::vector<int> answers;
    std::size_t next = 0;
    std::vector<MessageBoxRequest> shown;
};

// The token endpoint: every exchange succeeds with the same token. The login information is
// `information` (nothing by default).
class TokenHttp : public LoginHttpClient {
public:
    // With the default empty text the login information request ends with status 0 and no body, as
    // if no server had replied.
    explicit TokenHttp(std::string information = {}) : information_(std::move(information)) {}
    LoginHttpResult get(const std::string&) override {
        LoginHttpResult r;
        r.status = information_.empty() ? 0 : 200;
        r.body = information_;
        return r;
    }
    LoginHttpResult post(const std::string&, const std::string&, const std::vector<std::string>&) override {
        LoginHttpResult r;
        r.status = 200;
        r.body = "tok.en";
        return r;
    }

private:
    std::string information_;
};

// The login has its own tests; here it only has to succeed, the token comes from login(). With
// `identity` set the login-information request is made and answered with that service instead.
struct NoLoginDelegate : AppDelegate {
    using AppDelegate::AppDelegate;
    // With no identity set the base method is not called at all and the login address stays as it
    // is. With one, the real method runs and builds the address from the answer of TokenHttp.
    bool SetLoginURL() override { return identity.empty() || AppDelegate::SetLoginURL(); }
    std::string identity;
};

class UpdateFlowTest : public ::testing::Test {
protected:
    void SetUp() override { Log_StartNewRunForTesting(); }
    // Tests that start the launcher several times also call this between rounds, before they reset
    // app. Without an app it does nothing, so the first round can call it too.
    void TearDown() override {
        if (app) {
            // Workers post to the main thread and count themselves out; let them finish.
            pumpUntil([&] { return app->bBackgroundThreadActive.load() == 0; });
            // The last worker may have posted just before it counted itself out, so the queue is
            // emptied once more.
            main.runUntilIdle();
        }
    }

    // Builds the delegate, replaces its ways to the outside and only then starts it. Each call
    // makes a new delegate, while view, patcher, messages and spawner are shared and keep what
    // earlier rounds left in them.
    void start(bool online = true, const std::string& identity = {}) {
        LauncherSettings settings;
        settings.supportSiteUrl = "https://support.test/";
        settings.connectivityArticleUrl = "https://support.test/en_us/check-your-internet-connection-error-SJtFv63fr";
        settings.appsToStopBeforeLaunch = {"Garmin Express"};
        settings.loginRedirectUri = "http://qavralauncher";
        settings.slideshowUrl = "https://content.test/static/web/launcher/embed.html";
        AppPlatform platform{main, view, messages, browser, power, spawner, defaults, settings,
                             [this](int status) { exits.push_back(status); },
                             [](std::chrono::seconds) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                             [online] { return online; }};
        auto delegate = std::make_unique<NoLoginDelegate>(std::move(platform));
        delegate->identity = identity;
        app = std::move(delegate);
        // The seams have to be in place before applicationDidFinishLaunching() below, because
        // start-up already uses the patcher, as the version file test at the end shows.
        app->updateSeams.patcher = &patcher;
        app->updateSeams.fileSystemSpace = [this](const std::string&) { return space; };
        app->updateSeams.clockMs = [this] { return clock.load(); };
        // Counts the scans as well as answering them, so a test can tell a fresh answer from a
        // kept one.
        app->updateSeams.processRunning = [this](const std::vector<std::string>&) {
            ++processScans;
            return gameRunningElsewhere;
        };
        app->updateSeams.killProcesses = [this](const std::vector<std::string>& names) {
            killed.insert(killed.end(), names.begin(), names.end());
        };
        // A fixed Intel answer makes the choice of executable the same on every host; the log then
        // reads "Silicon=0".
        app->updateSeams.cpuArch = [] { return std::string("x86_64"); };
        app->updateSeams.pollPause = [] {};
        app->loginHttp =
            std::make_unique<TokenHttp>(identity.empty() ? std::string()
                                                         : R"({"launcher": ")" + identity + R"(", "url": ")" +
                                                               identity + R"(/", "realm": "qavra"})");
        app->applicationDidFinishLaunching();
    }
    // The page's sign-in as the web view reports it: the redirect with a code.
    void signInOnThePage() {
        // The number at the end gives each sign-in its own code, so two sign-ins in one test are
        // never the same redirect.
        app->webViewDidReceiveServerRedirectForProvisionalNavigation("http://qavralauncher/?code=qavra_refresh_token." +
                                                                     std::to_string(++codes));
    }
    int codes = 0;
    // Sets the state of a finished sign-in directly, without the page or the token exchange. It
    // starts nothing by itself; the next check or LaunchQavra() picks the state up.
    void login(const std::string& token = "tok.en") {
        app->accessToken = token;
        app->bCanLaunchQavra = true;
        app->bLoggedIn = true;
    }
    void installGame(const std::string& name = "QavraApp", mode_t mode = 0755) {
        writeFile(GetApplicationFolder() + name, "#!/bin/sh\n");
        ::chmod((GetApplicationFolder() + name).c_str(), mode);
    }
    // Runs the main thread until `done` holds (worker results arrive in real time).
    bool pumpUntil(const std::function<bool()>& done) {
        // Gives up after 10000 rounds of at least 1 ms each. The queue is run before the condition
        // is tested, so a result that is already waiting counts in the first round. Scripted time
        // does not move here; delayed calls still need main.advance().
        for (int i = 0; i < 10000; ++i) {
            main.runUntilIdle();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // The first check is due one second after start-up on the scripted clock.
    void firstCheck() { main.advance(1000); }
    std::string log() const {
        return readFile(fs::path(GetUserDocQavraFolder()) / kLauncherLogRelative);
    }
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

    // The order of the members matters. The home is made before defaults asks for its path, and
    // app comes last, so it is destroyed first, while the objects its references and callbacks
    // point to still exist.
    ScopedHome home;
    ScriptedMainThread main;
    RecordingView view;
    ScriptedMessages messages;
    RecordingBrowser browser;
    ScriptedPowerInhibitor power;
    ScriptedProcessSpawner spawner;
    JsonFileUserDefaults defaults{GetUserDefaultsPath()};
    ScriptedPatcher patcher;
    // Free bytes come first, then the second figure of the file system. 100 GB free is far above
    // what the default total of 1000000 bytes needs.
    std::optional<FileSystemSpace> space = FileSystemSpace{100e9, 500e9};
    // Milliseconds of the download clock. It is separate from the scripted main thread, so
    // main.advance() does not move it.
    std::atomic<std::uint32_t> clock{0};
    bool gameRunningElsewhere = false;
    int processScans = 0;
    std::vector<std::string> killed;
    std::vector<int> exits;
    std::unique_ptr<AppDelegate> app;
};

TEST_F(UpdateFlowTest, UpToDateStartsTheGameWithTokenAndRemoteCommandsThenMinimisesAndQuitsAfterTenSeconds) {
    patcher.updateAvailable = false;
    // Installed without execute permission on purpose: the launcher has to set mode 0755 before it
    // can start the file, and the stat below checks that.
    installGame("QavraApp", 0666);
    start();
    login("abc.def");
    app->configCommands = "--devserver  --windowed";
    firstCheck();

    ASSERT_EQ(spawner.spawned.size(), 1u);
    EXPECT_EQ(spawner.spawned[0].path, GetApplicationFolder() + "QavraApp");
    // Five arguments: version, token and three command pieces, one of them empty because of the
    // double space. The log line below must give the same counts.
    EXPECT_EQ(spawner.spawned[0].args, (std::vector<std::string>{"--launcher_version=1.2.0", "--token=abc.def",
                                                                 "--devserver", "", "--windowed"}));
    struct stat st {};
    ASSERT_EQ(::stat((GetApplicationFolder() + "QavraApp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(killed, std::vector<std::string>{"Garmin Express"});
    EXPECT_EQ(view.statuses.back(), "Starting Qavra…");
    EXPECT_TRUE(logHas("Launcher: Setting launch arguments argCount=5 commandCount=3 tokenLen=7"));
    // The log may hold the length of the token, 7 for "abc.def", but never its text.
    EXPECT_FALSE(logHas("abc.def"));

    // A second start while the first runs is ignored.
    app->LaunchQavra();
    EXPECT_EQ(spawner.spawned.size(), 1u);
    EXPECT_TRUE(logHas("Launcher: LaunchQavra called while launch already in progress, ignoring."));

    // One millisecond short of the ten seconds nothing has quit yet; the next millisecond brings
    // both the minimise and the exit.
    main.advance(9999);
    EXPECT_TRUE(exits.empty());
    main.advance(1);
    EXPECT_EQ(view.minimized, 1);
    EXPECT_EQ(exits, std::vector<int>{0});
}

// A sign-in that completes before the first check has decided must not start a game that may be
// missing or out of date; the check's outcome starts it, once, with the token.
TEST_F(UpdateFlowTest, ATokenBeforeTheFirstCheckArmsTheStartAndTheCheckStartsTheGame) {
    enum class Game { Missing, Current, OptionalUpdate };
    for (Game game : {Game::Missing, Game::Current, Game::OptionalUpdate}) {
        SCOPED_TRACE(static_cast<int>(game));
        // Lets the workers of the previous round finish and drops its delegate before the shared
        // records are cleared, so nothing late lands in the new round.
        TearDown();
        app.reset();
        fs::remove_all(GetApplicationFolder());
        exits.clear();
        messages.shown.clear();
        spawner.spawned.clear();
        // Missing means a mandatory update that places the game, Current means no update, and
        // OptionalUpdate means an update beside an installed game.
        patcher.updateAvailable = game != Game::Current;
        patcher.mandatory = game == Game::Missing;
        patcher.placesGame = game == Game::Missing ? GetApplicationFolder() + "QavraApp" : "";
        if (game != Game::Missing) installGame();
        // The patcher and its counter live through all three rounds, so the expectation below is
        // on the difference.
        const int patchesBefore = patcher.patchCount();
        start();
        signInOnThePage();
        EXPECT_TRUE(spawner.spawned.empty()) << "the token alone starts nothing before the check";
        // The sign-in leaves only a mark for the check to act on. Starting here would run a game
        // that is missing in the first round.
        EXPECT_TRUE(app->bLaunchAfterUpdate);
        ASSERT_FALSE(view.loads.empty()) << log();
        EXPECT_EQ(view.loads.back(), "https://content.test/static/web/launcher/embed.html");
        firstCheck();
        // In the update rounds the start comes after worker phases in real time, so the test has
        // to pump; with the game current it has already happened.
        ASSERT_TRUE(pumpUntil([&] { return !spawner.spawned.empty(); }));
        main.runUntilIdle();
        // The queue was emptied once more before this, so a second start posted behind the first
        // would be counted.
        EXPECT_EQ(spawner.spawned.size(), 1u);
        EXPECT_EQ(spawner.spawned[0].args, (std::vector<std::string>{"--launcher_version=1.2.0", "--token=tok.en"}));
        EXPECT_EQ(patcher.patchCount() - patchesBefore, game == Game::Current ? 0 : 1);
        EXPECT_TRUE(messages.shown.empty());
        main.advance(10000);
        EXPECT_EQ(exits, std::vector<int>{0});
    }
}

// After the first check the token starts the game at once when no update is in the way.
TEST_F(UpdateFlowTest, ATokenAfterTheFirstCheckStartsTheGameAtOnce) {
    patcher.updateAvailable = false;
    installGame();
    start();
    firstCheck();
    // The check found nothing to update, but nobody is signed in yet, so the game does not start.
    EXPECT_TRUE(spawner.spawned.empty());
    EXPECT_FALSE(app->bFirstUpdateCheckPending);
    signInOnThePage();
    // No pumping and no time step: the start has to happen within the redirect callback itself.
    ASSERT_EQ(spawner.spawned.size(), 1u);
    EXPECT_EQ(spawner.spawned[0].args, (std::vector<std::string>{"--launcher_version=1.2.0", "--token=tok.en"}));
}

// An offline start never schedules a check: the dialog's choice starts the game as before.
TEST_F(UpdateFlowTest, OfflineStartIsNotHeldForACheckThatNeverComes) {
    installGame();
    // Presses the first button of the offline box, which lets the game start without a token;
    // hence the empty argument list.
    messages.answers = {0};
    start(false);
    EXPECT_FALSE(app->bFirstUpdateCheckPending);
    ASSERT_EQ(spawner.spawned.size(), 1u);
    EXPECT_TRUE(spawner.spawned[0].args.empty());
}

TEST_F(UpdateFlowTest, WithoutTokenTheGameGetsNoArgumentsAndWithoutLoginTheLoginPageIsShown) {
    patcher.updateAvailable = false;
    installGame();
    start();
    app->QAVRA_LOGIN_URL = "https://login.test/page";
    // Puts the launcher on a page that is not a login form, so the login page has to replace it.
    view.loads = {"https://content.test/other"};
    firstCheck();
    EXPECT_TRUE(spawner.spawned.empty());
    EXPECT_EQ(view.loads.back(), "https://login.test/page");

    app->bCanLaunchQavra = true;  // "start without a token" from the offline box
    app->LaunchQavra();
    ASSERT_EQ(spawner.spawned.size(), 1u);
    EXPECT_TRUE(spawner.spawned[0].args.empty());
}

// A start without a token ends at the login page, but a player already on one of its forms (the
// registration of a first start, the sign-in page in another language, a form shown again after a
// refusal) keeps the page and what was typed into it. Any other page still makes way for it.
TEST_F(UpdateFlowTest, AStartWithoutATokenLeavesTheLoginsOwnFormsAndReplacesAnyOtherPage) {
    patcher.updateAvailable = false;
    installGame();
    start(true, "https://id.test");
    // The address of a first start leads to the registration form, as the next line checks. The
    // sign-in form has another path and must still count as one of the login's own pages.
    const std::string login = app->QAVRA_LOGIN_URL;
    ASSERT_EQ(login.rfind("https://id.test/realms/qavra/protocol/openid-connect/registrations?", 0), 0u) << login;
    const std::string realm = "https://id.test/realms/qavra/";
    const std::string signIn = realm + LoginPath("http://qavralauncher");
    struct Case {
        std::string shown;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {login, false},
        {login + "&kc_locale=ko", false},
        {signIn, false},
        {signIn + "&kc_locale=de", false},
        {realm + "login-actions/authenticate?client_id=Game_Launcher&kc_locale=fr", false},
        {realm + "login-actions/registration?client_id=Game_Launcher", false},
        {"HTTPS://ID.TEST/realms/qavra/protocol/openid-connect/auth?kc_locale=it", false},
        {realm + "protocol/openid-connect/auth#form", false},
        {"https://content.test/static/web/launcher/embed.html", true},
        {realm + "launcher/", true},
        {realm + "protocol/openid-connect/authx?kc_locale=de", true},
        {realm + "protocol/openid-connect/logout", true},
        {"https://id.test/realms/other/protocol/openid-connect/auth?kc_locale=de", true},
        {"https://other.test/realms/qavra/protocol/openid-connect/auth?kc_locale=de", true},
        {"https://id.test.other.test/realms/qavra/protocol/openid-connect/auth", true},
        {"https://id.test@other.test/realms/qavra/protocol/openid-connect/auth", true},
        {"https://content.test/?next=" + signIn, true},
    };
    for (const Case& c : cases) {
        // Starts each case from a single page, so a kept form leaves one entry and a replaced page
        // leaves two, the second being the login address.
        view.loads = {c.shown};
        app->LaunchQavra();
        const std::vector<std::string> expected =
            c.replaced ? std::vector<std::string>{c.shown, login} : std::vector<std::string>{c.shown};
        EXPECT_EQ(view.loads, expected) << c.shown;
    }
    EXPECT_TRUE(spawner.spawned.empty());
}

TEST_F(UpdateFlowTest, ExecutableNameFromConfigurationThatLeavesTheInstallFolderIsNotUsed) {
    patcher.updateAvailable = false;
    installGame();
    start();
    login();
    // The path would climb out of the install folder, so the name falls back to the default and
    // the installed game still starts.
    app->configExeName = "../../../../usr/bin/python3";
    firstCheck();
    ASSERT_EQ(spawner.spawned.size(), 1u);
    EXPECT_EQ(spawner.spawned[0].path, GetApplicationFolder() + "QavraApp");
}

TEST_F(UpdateFlowTest, NoExecutableShowsTheLaunchErrorAtOnceAndAFailedSpawnAfterTenSeconds) {
    patcher.updateAvailable = false;
    start();
    login();
    // Index 1 presses the second button, so the support site is not the choice taken and the
    // launcher simply quits.
    messages.answers = {1};
    firstCheck();
    // No time has passed since the check: with nothing to start there is no reason to wait the ten
    // seconds.
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].kind, "error");
    EXPECT_EQ(messages.shown[0].text, "Qavra could not be started. Would you like to open the support site?");
    EXPECT_TRUE(logHas("Launcher: ErrorLog: No executable found. Silicon=0, installDir=" + GetApplicationFolder()));
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(UpdateFlowTest, FailedSpawnShowsTheLaunchErrorAfterTenSeconds) {
    patcher.updateAvailable = false;
    installGame();
    start();
    login();
    // The file is there and has been chosen, but the spawn itself fails. EACCES is 13 on Linux,
    // which is the number in the log line below.
    spawner.failWithErrno = EACCES;
    messages.answers = {1};
    firstCheck();
    EXPECT_TRUE(messages.shown.empty());
    // The mark is cleared at once, although the dialog comes only ten seconds later; otherwise
    // every further start would be ignored.
    EXPECT_FALSE(app->bLaunchInProgress);
    main.advance(10000);
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, "Qavra could not be started. Would you like to open the support site?");
    EXPECT_TRUE(logHas("Launcher: ErrorLog: Launch Error 13: Permission denied"));
    EXPECT_EQ(exits, std::vector<int>{0});
}

// A game that has already ended when the start is checked is a failed start with its dialog, not
// a game that was played and closed.
TEST_F(UpdateFlowTest, AGameThatEndsBeforeItsStartIsCheckedIsAFailedStart) {
    patcher.updateAvailable = false;
    installGame();
    start();
    login();
    // The spawn itself succeeds, but the process is already gone when the launcher looks for it.
    // No errno exists in this case, which is why the log says "no error".
    spawner.endAtOnce = true;
    messages.answers = {1};
    firstCheck();
    ASSERT_EQ(spawner.spawned.size(), 1u);
    EXPECT_FALSE(app->bLaunchInProgress);
    // The exit report arrives after the start was already judged a failure. It must not be taken
    // for a player closing the game, which could quit the launcher before the dialog.
    spawner.exit(spawner.spawned[0].pid, 0);  // its exit is reported afterwards
    main.runUntilIdle();
    EXPECT_TRUE(exits.empty()) << "an ended game must not quit the launcher without a word";
    main.advance(10000);
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].kind, "error");
    EXPECT_EQ(messages.shown[0].text, "Qavra could not be started. Would you like to open the support site?");
    EXPECT_TRUE(logHas("Launcher: ErrorLog: Launch returned NO with no error"));
    EXPECT_EQ(view.minimized, 1);
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(UpdateFlowTest, MandatoryUpdateRunsAllPhasesThenStartsTheGame) {
    installGame();
    start();
    login();
    firstCheck();
    EXPECT_TRUE(app->bIsCurrentlyUpdating);
    EXPECT_TRUE(app->bIsMandatoryUpdate);
    EXPECT_TRUE(power.active);
    EXPECT_EQ(view.heights, std::vector<int>{kWindowHeightEnlarged});
    EXPECT_FALSE(view.playVisible);
    ASSERT_TRUE(pumpUntil([&] { return !spawner.spawned.empty(); }));

    // The marker is saved once through the patcher when the update starts and is gone after it
    // ends.
    EXPECT_EQ(patcher.saved, std::vector<std::string>{GetApplicationFolder() + "UPDATING.txt"});
    EXPECT_FALSE(fs::exists(GetApplicationFolder() + "UPDATING.txt"));
    EXPECT_FALSE(power.active);
    EXPECT_EQ(view.heights.back(), kWindowHeightNormal);
    EXPECT_FALSE(app->bIsCurrentlyUpdating);
    EXPECT_EQ(patcher.patchCount(), 1);
    // The loop below searches onwards from the last match, so these texts must appear in this
    // order, while repeats and other texts between them are allowed.
    const std::vector<std::string> order{"Checking for updates…", "Preparing update…", "Downloading update…",
                                         "Installing update…", "Up to date", "Starting Qavra…"};
    auto at = view.statuses.begin();
    for (const auto& s : order) {
        at = std::find(at, view.statuses.end(), s);
        ASSERT_NE(at, view.statuses.end()) << s;
    }
    EXPECT_EQ(view.progress.front(), 100.0);  // start-up: full
    // The bar starts full and has to drop to zero for the update, so a zero must appear somewhere
    // after that first value.
    EXPECT_NE(std::find(view.progress.begin(), view.progress.end(), 0.0), view.progress.end());
    EXPECT_EQ(view.estimates.back(), "");
    EXPECT_EQ(view.rates.back(), "");
}

TEST_F(UpdateFlowTest, TimeEstimateRefreshesEveryTwentySamplesWithTheMeanSinceTheStart) {
    installGame();
    // Holding the download keeps the worker from changing the byte count, so the samples come from
    // the test alone.
    patcher.holdDownload = true;
    start();
    firstCheck();
    ASSERT_TRUE(pumpUntil([&] { return app->bStillDownloading; }));
    // Play the main thread's calls by hand: 2 s in, 10,000 more bytes each call.
    clock = 2000;
    view.estimates.clear();
    // Sample i is i * 10000 bytes over 2 s, that is 5000 * i bytes per second. Nineteen of them
    // are one short of a refresh.
    for (int i = 1; i <= 19; ++i) {
        patcher.setCompleted(i * 10000);
        app->UpdateDownloadTimeEstimate();
    }
    EXPECT_TRUE(view.estimates.empty());
    // A call that sees the same byte count must not add a sample. If it did, this would be the
    // twentieth and would refresh the text too early.
    app->UpdateDownloadTimeEstimate();  // unchanged count: no sample
    EXPECT_TRUE(view.estimates.empty());
    patcher.setCompleted(200000);
    app->UpdateDownloadTimeEstimate();
    // Mean of 5,000 .. 100,000 in steps of 5,000 = 52,500 B/s; 800,000 bytes left -> 15 s.
    ASSERT_EQ(view.estimates.size(), 1u);
    EXPECT_EQ(view.estimates[0], "15 Seconds Remaining");
    EXPECT_EQ(view.rates.back(), "52.5 kB/sec");
    // A refresh empties the list, so the next text again waits for twenty new samples.
    EXPECT_TRUE(app->bitrateSnapshots.empty());
    app->UpdateProgressBar();
    EXPECT_FLOAT_EQ(view.progress.back(), 20.0f);
    // Lets the held worker finish; otherwise TearDown would wait for it until pumpUntil gives up.
    patcher.release(false, true);
}

// The refreshes come dozens of times a second; the process scan behind "is the game running" runs
// at most once a second of the download clock, and a game started meanwhile is seen a second later.
TEST_F(UpdateFlowTest, TheGameRunningAnswerIsKeptForOneSecond) {
    installGame();
    patcher.mandatory = false;
    patcher.holdDownload = true;
    start();
    login();
    // Keeps the check from starting the game by itself, so the only question left is whether the
    // play button is shown.
    app->bLaunchAfterUpdate = false;
    firstCheck();
    ASSERT_TRUE(pumpUntil([&] { return app->bStillDownloading; }));
    main.runUntilIdle();
    // Moving the clock well past any earlier answer makes it too old, so the first of the fifty
    // calls must scan and the other 49 must use its result.
    clock = 5000;
    processScans = 0;
    for (int i = 0; i < 50; ++i) app->TryDisplayingDeferUpdateButton();  // as each refresh does
    EXPECT_EQ(processScans, 1);
    EXPECT_TRUE(view.playVisible);

    gameRunningElsewhere = true;  // started by hand: seen within the second
    // 5999 - 5000 is 999 ms, still inside the second, so the old answer stands and the button
    // stays. At 6000 the difference reaches 1000 and the second scan sees the game.
    clock = 5999;
    app->TryDisplayingDeferUpdateButton();
    EXPECT_TRUE(view.playVisible);
    clock = 6000;
    app->TryDisplayingDeferUpdateButton();
    EXPECT_EQ(processScans, 2);
    EXPECT_FALSE(view.playVisible);
    patcher.release(false, true);
}

TEST_F(UpdateFlowTest, FailedDownloadIsRetriedThreeTimesThenTheDialogForItsCodeQuits) {
    struct Case {
        int code;
        bool gameInstalled;
        std::string kind, text;
    };
    // The code picks the text, and for 108 the installed game matters too: with a game the box
    // asks whether to start it anyway, without one it offers support.
    const std::vector<Case> cases = {
        {103, true, "error",
         "The connection timed out during the update. Please check your internet connection and try again. Would you "
         "like to open the support site?"},
        {112, true, "error",
         "A downloaded file was incomplete (error 112, Patcher.cpp, line 321). Please check your network and try "
         "again. Would you like to open the support site?"},
        {115, true, "error",
         "A required update file could not be read (error 115, Patcher.cpp, line 321). Please try again later. Would "
         "you like to open the support site?"},
        {114, true, "error",
         "The update could not be completed (error 114, Patcher.cpp, line 321). Please restart the launcher. Would "
         "you like to open the support site?"},
        {116, true, "error",
         "The update could not be completed (error 116, Patcher.cpp, line 321). Please restart the launcher. Would "
         "you like to open the support site?"},
        {108, true, "yesno",
         "The update failed (error 108, Patcher.cpp, line 321). Do you want to start the installed game anyway?"},
        {108, false, "error",
         "The update failed (error 108, Patcher.cpp, line 321). Our support team can help. Would you like to open "
         "the support site?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        TearDown();
        app.reset();
        fs::remove_all(GetApplicationFolder());
        exits.clear();
        messages.shown.clear();
        // The answer index has to go back with the answers; left at its old value, it would run
        // past the single new answer and press the first button.
        messages.next = 0;
        // The second button declines the offer, so the yes/no case must quit as well and start
        // nothing.
        messages.answers = {1};
        patcher.inits = 0;
        // One failure for the first pass and one for each of the three retries. The dialog has to
        // come after the fourth.
        patcher.downloadFailures = {c.code, c.code, c.code, c.code};
        spawner.spawned.clear();
        if (c.gameInstalled) installGame();
        start();
        // Start-up may call Init() too, so only the calls from the first check on are counted.
        const int initsAtStart = patcher.inits;
        firstCheck();
        for (int retry = 1; retry <= 3; ++retry) {
            // The update flag drops between attempts. Waiting for that before reading the retry
            // count makes sure that the worker's failure has reached the main thread.
            ASSERT_TRUE(pumpUntil([&] { return !app->bIsCurrentlyUpdating; })) << retry;
            EXPECT_EQ(app->nRetryDownload, retry);
            EXPECT_TRUE(messages.shown.empty());
            EXPECT_TRUE(logHas("Launcher: Update Failed with code " + std::to_string(c.code) +
                               ":7 in file Patcher.cpp on line 321. Retry attempt " + std::to_string(retry) + " of 3"));
            // The next attempt is due one second after a failed download, and only this step lets
            // it begin.
            main.advance(1000);
        }
        ASSERT_TRUE(pumpUntil([&] { return !messages.shown.empty(); }));
        EXPECT_EQ(patcher.inits - initsAtStart, 4);
        EXPECT_EQ(messages.shown[0].kind, c.kind);
        EXPECT_EQ(messages.shown[0].text, c.text);
        EXPECT_EQ(exits, std::vector<int>{0});
        // The version file is still in place after most of these codes but must be gone after 114
        // and 116.
        EXPECT_EQ(fs::exists(GetApplicationFolder() + "QavraMac_ver_cur.xml"), c.code != 114 && c.code != 116);
        EXPECT_TRUE(spawner.spawned.empty());
    }
}

TEST_F(UpdateFlowTest, FailedPlacementRetriesAtOnceAndASuccessResetsTheCount) {
    installGame();
    // Only the first placement fails; the queue is empty at the second.
    patcher.patchFailures = {113};
    start();
    login();
    firstCheck();
    // No scripted time is advanced here, so the retry cannot depend on a delay as a failed
    // download does.
    ASSERT_TRUE(pumpUntil([&] { return !spawner.spawned.empty(); }));
    EXPECT_EQ(patcher.patchCount(), 2);
    // The failure had raised the count, and the completed update sets it back, so a later update
    // has its full number of retries again.
    EXPECT_EQ(app->nRetryDownload, 0);
    EXPECT_TRUE(messages.shown.empty());
}

TEST_F(UpdateFlowTest, LowSpaceBoxRetriesTheCheckOrQuits) {
    installGame();
    // 13e9 bytes are more than twice the 6e9 free, so each check ends in the space box.
    patcher.total = 13000000000LL;
    space = FileSystemSpace{6e9, 100e9};
    messages.answers = {0, 1};  // OK (check again), then Cancel
    start();
    firstCheck();
    // OK runs the check again and meets the same shortage, which brings the second box; Cancel
    // then ends it with a single exit.
    ASSERT_TRUE(pumpUntil([&] { return messages.shown.size() == 2; }));
    EXPECT_EQ(messages.shown[0].kind, "lowmemory");
    EXPECT_EQ(messages.shown[0].text, "There is not enough free disk space for the update. 13000 MB more are needed.");
    EXPECT_EQ(messages.shown[0].buttons, (std::vector<std::string>{"OK", "Cancel"}));
    EXPECT_TRUE(logHas("Launcher: ErrorLog: Drive Space 13000000000 needed 6000000000 free"));
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_FALSE(app->bStillDownloading);
}

TEST_F(UpdateFlowTest, UnreadableFileSystemLeavesTheUpdateAtPreparing) {
    installGame();
    // The seam now returns no value, as when the file system cannot be read. That is kept apart
    // from too little space: no box appears and the download does not begin.
    space.reset();
    start();
    firstCheck();
    // Waits for the end of the preparation and for the workers to be gone, so the checks below
    // look at a settled state and not at one still on its way.
    ASSERT_TRUE(pumpUntil([&] { return app->bBackgroundThreadActive.load() == 0 && logHas("PreUpdate End"); }));
    main.runUntilIdle();
    EXPECT_FALSE(app->bStillDownloading);
    EXPECT_EQ(view.statuses.back(), "Preparing update…");
    EXPECT_TRUE(messages.shown.empty());
}

TEST_F(UpdateFlowTest, NoConnectivityOrFailedVersionCheckShowTheirSupportBoxAndQuit) {
    // The flag picks the case: false has no connection, true has one but fails the version check.
    // Both use the same kind of box with a different first sentence.
    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected);
        TearDown();
        app.reset();
        exits.clear();
        messages.shown.clear();
        patcher.connected = connected;
        patcher.checkFails = connected;
        start();
        firstCheck();
        ASSERT_EQ(messages.shown.size(), 1u);
        EXPECT_EQ(messages.shown[0].kind, "supportarticle");
        EXPECT_EQ(messages.shown[0].text,
                  std::string(connected ? "Qavra could not check for updates. Please try again later."
                                        : "There is no internet connection, so Qavra could not check for updates.") +
                      " Would you like to open the support article?");
        EXPECT_EQ(exits, std::vector<int>{0});
    }
}

TEST_F(UpdateFlowTest, NewerLauncherOpensItsPageAndQuits) {
    patcher.launcherUrl = "https://content.test/launcher/download.html";
    start();
    firstCheck();
    EXPECT_EQ(browser.opened, std::vector<std::string>{"https://content.test/launcher/download.html"});
    EXPECT_EQ(exits, std::vector<int>{0});
    // Nothing was saved, not even the update marker, so the launcher left before any update of the
    // game began.
    EXPECT_EQ(patcher.saved.size(), 0u);
}

TEST_F(UpdateFlowTest, NothingFoundWithoutLaunchSchedulesExactlyOneHourlyCheck) {
    patcher.updateAvailable = false;
    start();
    app->bLaunchAfterUpdate = false;
    app->bAutoUpdate = true;
    firstCheck();
    EXPECT_EQ(view.statuses.back(), "");
    const int inits = patcher.inits;
    // Exactly one more Init() per hour shows that each check plans one successor. Two pending
    // timers would show here as a jump of two or more.
    main.advance(3600 * 1000);
    EXPECT_EQ(patcher.inits, inits + 1);
    main.advance(3600 * 1000);
    EXPECT_EQ(patcher.inits, inits + 2);
    // Switched off while a check is already planned: the planned call still comes due but must not
    // start a check.
    app->bAutoUpdate = false;
    main.advance(3600 * 1000);
    EXPECT_EQ(patcher.inits, inits + 2);
}

TEST_F(UpdateFlowTest, PlayNowDuringAnOptionalUpdateWaitsToPatchUntilTheGameExitsThenQuits) {
    installGame();
    patcher.mandatory = false;
    patcher.holdDownload = true;
    start();
    login();
    // Leaves the start to the play button, so the update is under way before the game runs.
    app->bLaunchAfterUpdate = false;
    firstCheck();
    EXPECT_TRUE(app->bAllowDeferredUpdate);
    ASSERT_TRUE(pumpUntil([&] { return app->bStillDownloading; }));
    EXPECT_TRUE(view.playVisible);
    // Starts the game at once although the download goes on, and hides the button, since a second
    // start makes no sense while it runs.
    app->DeferredUpdateButtonClicked();
    ASSERT_EQ(spawner.spawned.size(), 1u);
    EXPECT_FALSE(view.playVisible);
    main.advance(10000);
    EXPECT_EQ(view.minimized, 1);
    // The launcher minimises after ten seconds as usual, but the running update turns the exit
    // into a mark that is acted on after placement.
    EXPECT_TRUE(app->bCloseAfterPatch);
    EXPECT_TRUE(exits.empty());

    patcher.release(false, true);
    // The download is complete, but its files may not be placed over a running game, so the patch
    // count is still 0 below.
    ASSERT_TRUE(pumpUntil([&] { return view.statuses.back() == "Waiting for the game to close…"; }));
    EXPECT_EQ(patcher.patchCount(), 0);
    // The end of the game is what releases the placement; the exit of the launcher then follows
    // from the mark set earlier.
    spawner.exit(spawner.spawned[0].pid, 0);
    ASSERT_TRUE(pumpUntil([&] { return !exits.empty(); }));
    EXPECT_EQ(patcher.patchCount(), 1);
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(UpdateFlowTest, GameExitDuringPrepareNeverStartsThePatchBesideIt) {
    installGame();
    patcher.mandatory = false;
    patcher.holdPrep = true;
    start();
    login();
    app->bLaunchAfterUpdate = false;
    firstCheck();
    app->DeferredUpdateButtonClicked();
    ASSERT_EQ(spawner.spawned.size(), 1u);
    // The game ends while preparation is still held open. Its exit may start a waiting placement
    // only when the download is done, so here nothing may be patched and nothing may quit.
    spawner.exit(spawner.spawned[0].pid, 0);
    main.runUntilIdle();
    EXPECT_EQ(patcher.patchCount(), 0);
    EXPECT_TRUE(exits.empty());
    EXPECT_TRUE(app->bIsCurrentlyUpdating);

    // The update now runs on by itself to a single placement. A second one would mean that the
    // early exit had been remembered as another trigger.
    patcher.release(true, false);
    ASSERT_TRUE(pumpUntil([&] { return !app->bIsCurrentlyUpdating; }));
    EXPECT_EQ(patcher.patchCount(), 1);
    EXPECT_FALSE(patcher.patchBesidePrep);
}

TEST_F(UpdateFlowTest, FailedDownloadWhileTheGameRunsDoesNotLeaveTheLauncherMinimisedForever) {
    installGame();
    patcher.mandatory = false;
    patcher.holdDownload = true;
    // The failure stays queued behind the hold until release(), so it strikes when the game is
    // running and the launcher is minimised.
    patcher.downloadFailures = {112};
    start();
    login();
    app->bLaunchAfterUpdate = false;
    firstCheck();
    ASSERT_TRUE(pumpUntil([&] { return app->bStillDownloading; }));
    app->DeferredUpdateButtonClicked();
    main.advance(10000);
    EXPECT_EQ(view.minimized, 1);
    EXPECT_TRUE(exits.empty());
    const int inits = patcher.inits;

    patcher.release(false, true);
    // Nobody would see a dialog or a retry in a minimised launcher, so the failure has to end in a
    // quit.
    ASSERT_TRUE(pumpUntil([&] { return !exits.empty(); }));
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_FALSE(app->bIsCurrentlyUpdating);
    EXPECT_FALSE(app->bStillDownloading);
    EXPECT_FALSE(power.active);
    // Two seconds are more than the one-second retry delay, so a retry left behind would show as
    // another Init().
    main.advance(2000);
    EXPECT_EQ(patcher.inits, inits);
    EXPECT_TRUE(messages.shown.empty());
}

TEST_F(UpdateFlowTest, MandatoryUpdateRefusesAStartAndNeverShowsPlayNow) {
    installGame();
    patcher.holdPrep = true;
    start();
    login();
    app->QAVRA_LOGIN_URL = "https://login.test/page";
    firstCheck();
    EXPECT_FALSE(view.playVisible);
    // Signed in and with a game installed, the start is still refused because the running update
    // is mandatory.
    app->LaunchQavra();
    EXPECT_TRUE(spawner.spawned.empty());
    // The refusal must not send the player to the login page either, although its address is set.
    EXPECT_TRUE(view.loads.empty());
    EXPECT_EQ(killed, std::vector<std::string>{"Garmin Express"});
    patcher.release(true, false);
}

TEST_F(UpdateFlowTest, PreferenceVersionFileGoesToThePatcherAtStartAndAtEveryCheck) {
    patcher.updateAvailable = false;
    writeFile(fs::path(GetUserDocQavraFolder()) / "prefs.xml",
              "<QAVRA><CONFIG><DL_VER_CUR>QavraBeta_ver_cur.xml</DL_VER_CUR></CONFIG></QAVRA>");
    start();
    app->bLaunchAfterUpdate = false;
    firstCheck();
    // One entry comes from start-up and one from the first check, so the name is handed over again
    // before each use.
    EXPECT_EQ(patcher.verCurNames, (std::vector<std::string>{"QavraBeta_ver_cur.xml", "QavraBeta_ver_cur.xml"}));
    EXPECT_TRUE(logHas("Launcher: Using Pref VerCur QavraBeta_ver_cur.xml"));
}

TEST_F(UpdateFlowTest, WithoutAnyOverrideThePatcherKeepsItsDefaultVersionFile) {
    patcher.updateAvailable = false;
    start();
    app->bLaunchAfterUpdate = false;
    firstCheck();
    // The patcher is not called with an empty name; leaving the call out is what keeps its own
    // default.
    EXPECT_TRUE(patcher.verCurNames.empty());
    EXPECT_TRUE(logHas("Launcher: No VerCur Override Found."));
}

}  // namespace
