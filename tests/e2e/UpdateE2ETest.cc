// The launcher process against the development backend: what the download server was asked for,
// what the game was started with, and which dialogs the failures end in.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/JsonText.h"
#include "support/PeerProcess.h"
#include "support/TestEnv.h"

namespace qavra::test {
bool ClickOnScreen(int rootX, int rootY);
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qavra::test::PeerProcess;
using qavra::test::readFile;
using qavra::test::runCommand;
using qavra::test::TempDir;
using qavra::test::writeFile;

namespace {

// Extra game arguments the experimentation service hands out in these runs.
constexpr const char* kRemoteCommands = "--remote-e2e --quality=low";

std::vector<Json::Value> jsonLines(const fs::path& file) {
    return qavra::test::parseJsonLines(fs::exists(file) ? readFile(file) : std::string());
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Manifest path -> checksum.
std::map<std::string, std::string> manifestEntries(const fs::path& file) {
    std::map<std::string, std::string> out;
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS) return out;
    const auto* files = doc.RootElement() ? doc.RootElement()->FirstChildElement("files") : nullptr;
    for (const auto* f = files ? files->FirstChildElement("file") : nullptr; f; f = f->NextSiblingElement("file")) {
        const auto* p = f->FirstChildElement("path");
        const auto* c = f->FirstChildElement("checksum");
        if (p && c && p->GetText() && c->GetText()) out[p->GetText()] = c->GetText();
    }
    return out;
}

// One home, one development backend, and launcher runs against it. The login page submits itself
// as soon as it has loaded, which is before the launcher's first update check has decided.
struct Backend {
    TempDir dir;
    PeerProcess server;
    Json::Value ready;
    std::size_t logMark = 0;

    explicit Backend(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{qavra::test::python(),
                                      (qavra::test::sourceDir() / "devserver/qavra_devserver.py").string(),
                                      "--log", (dir / "requests.jsonl").string(),
                                      "--settings-out", (dir / "settings.json").string(),
                                      "--game-files", "60", "--game-version", "1.0.0",
                                      "--auto-submit", "--auto-submit-delay-ms", "0", "--api-tls",
                                      "--exp-commands", kRemoteCommands};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ready = qavra::test::parseJsonText(server.start(argv, 60000));
        // The API speaks https with a certificate of its own; the install folder's bundle, which
        // the launcher keeps when present, trusts it.
        if (!ready.isNull()) writeFile(install() / "data/cacert.pem", readFile(ready["api_ca_file"].asString()));
    }
    fs::path install() const { return dir / "home/.local/share/Qavra"; }
    // Changes the backend's live state.
    void control(const std::string& json) {
        const auto r = runCommand({"curl", "-sf", "--cacert", ready["api_ca_file"].asString(), "-X", "POST", "-H",
                                   "Content-Type: application/json", "--data", json,
                                   ready["api"].asString() + "/devserver/control"});
        ASSERT_EQ(r.exitCode, 0) << json;
    }
    // Requests to the download server since the last mark.
    std::vector<Json::Value> downloads() {
        std::vector<Json::Value> out;
        const auto all = jsonLines(dir / "requests.jsonl");
        for (std::size_t i = logMark; i < all.size(); ++i)
            if (all[i]["server"].asString() == "download") out.push_back(all[i]);
        return out;
    }
    void mark() { logMark = jsonLines(dir / "requests.jsonl").size(); }
    // Every request whose path ends with `tail`, from the start.
    std::vector<Json::Value> requests(const std::string& tail) {
        std::vector<Json::Value> out;
        for (const auto& r : jsonLines(dir / "requests.jsonl")) {
            const std::string path = r["path"].asString();
            if (path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
                out.push_back(r);
        }
        return out;
    }
    std::vector<Json::Value> launches() { return jsonLines(dir / "launches.jsonl"); }
    std::vector<Json::Value> boxes() { return jsonLines(dir / "record.jsonl"); }
    std::string log() { return readFile(dir / "home/Documents/Qavra/Logs/Launcher_log.txt"); }
};

// The installed game version, from the install folder's current version file.
std::string installedVersion(const Backend& b) {
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile((b.install() / "QavraMac_ver_cur.xml").c_str()) != tinyxml2::XML_SUCCESS || !doc.RootElement())
        return "";
    const char* version = doc.RootElement()->Attribute("version");
    return version ? version : "";
}

struct ScreenBox {
    int x = 0, y = 0, width = 0, height = 0;
};

// The play-now button as the screen shows it: the box of its orange, which nothing else on the
// launcher's window has. Nothing while it is not shown.
std::optional<ScreenBox> findPlayNowButton(const fs::path& shot) {
    if (runCommand({"import", "-window", "root", shot.string()}).exitCode != 0) return std::nullopt;
    const auto r = runCommand({"convert", "-quiet", shot.string(), "-fill", "black", "+opaque", "rgb(252,103,25)", "-format",
                               "%@", "info:"});
    ScreenBox box;
    if (r.exitCode != 0 ||
        std::sscanf(r.out.c_str(), "%dx%d+%d+%d", &box.width, &box.height, &box.x, &box.y) != 4 ||
        box.width < 40 || box.height < 16)
        return std::nullopt;
    return box;
}

struct LauncherRun {
    pid_t pid = -1;
    void start(Backend& b, const std::string& answers = "") {
        writeFile(b.dir / "answers", answers);
        pid = fork();
        if (pid == 0) {
            const std::string base = b.dir.path().string();
            setenv("HOME", (base + "/home").c_str(), 1);
            for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) unsetenv(v);
            setenv("QAVRA_LAUNCHER_SETTINGS", (base + "/settings.json").c_str(), 1);
            setenv("QAVRA_MESSAGEBOX_ANSWERS", (base + "/answers").c_str(), 1);
            setenv("QAVRA_MESSAGEBOX_RECORD", (base + "/record.jsonl").c_str(), 1);
            setenv("QAVRA_DEVGAME_RECORD", (base + "/launches.jsonl").c_str(), 1);
            setenv("QAVRA_LAUNCHER_TEST_FAST_RETRIES", "1", 1);
            setenv("BROWSER", "/bin/true", 1);
            execl(LAUNCHER_EXE, LAUNCHER_EXE, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    int waitExit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    ~LauncherRun() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The answer names of the message box environment variables, checked against the shell's.
TEST(E2EUpdate, FreshInstallThenIncrementalUpdateThenLaunch) {
    Backend b;
    ASSERT_FALSE(b.ready.isNull());
    {
        LauncherRun run;
        run.start(b);
        ASSERT_EQ(run.waitExit(180s), 0) << b.log();
    }
    auto launches = b.launches();
    ASSERT_EQ(launches.size(), 1u) << b.log();
    EXPECT_EQ(launches[0]["version"].asString(), "1.0.0");
    // The game got the launcher version, the token answer of the sign-in on the page, then the
    // arguments of the remote configuration, in that order.
    std::vector<std::string> args;
    for (const auto& a : launches[0]["argv"]) args.push_back(a.asString());
    const auto tokens = b.requests("/openid-connect/token");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0]["token_request"].asString(), "accepted");
    ASSERT_EQ(args.size(), 4u) << launches[0];
    EXPECT_EQ(args[0], "--launcher_version=1.2.0");
    ASSERT_EQ(args[1].rfind("--token=", 0), 0u) << args[1];
    const Json::Value token = qavra::test::parseJsonText(args[1].substr(8));
    EXPECT_EQ(token["token_type"].asString(), "Bearer");
    EXPECT_EQ(token["access_token"].asString().rfind("eyJ", 0), 0u);
    EXPECT_EQ(args[2], "--remote-e2e");
    EXPECT_EQ(args[3], "--quality=low");
    const std::string log = b.log();
    for (const char* secret : {"access_token", "refresh_token", "eyJ"})
        EXPECT_EQ(log.find(secret), std::string::npos) << "the token never reaches the log: " << secret;
    EXPECT_NE(log.find("Launcher: Using Exp VerCur QavraMac_ver_cur.xml"), std::string::npos) << log;
    EXPECT_NE(log.find("[Info] Machine ID: "), std::string::npos) << log;
    // Both features were asked by machine id, with the host described by five attributes.
    std::set<std::string> asked;
    for (const auto& r : b.requests("/experimentation/v1/machine-id-variant")) {
        const Json::Value& request = r["feature_request"];
        for (const auto& param : request["params"]) asked.insert(param["featureKey"].asString());
        EXPECT_FALSE(request["userId"].asString().empty());
        EXPECT_EQ(request["userAttributes"].size(), 5u) << request;
        EXPECT_TRUE(request["userAttributes"].isMember("QAVRA_LAUNCHER_OSX_ARCH")) << request;
    }
    EXPECT_EQ(asked, (std::set<std::string>{"qavra_launcher_osx_config", "qavra_launcher_osx_rollout"}));
    EXPECT_FALSE(fs::exists(b.install() / "UPDATING.txt"));
    const auto v100 = manifestEntries(b.install() / "QavraMac_1.0.0_manifest.xml");
    ASSERT_GE(v100.size(), 60u);
    std::set<std::string> firstFetched;
    for (const auto& r : b.downloads()) {
        const std::string path = r["path"].asString();
        const std::string prefix = "/gameassets/Qavra_Updates_Root/Qavra_1.0.0/";
        if (path.rfind(prefix, 0) == 0) firstFetched.insert(path.substr(prefix.size()));
    }
    EXPECT_EQ(firstFetched.size(), v100.size()) << "a fresh install fetches every file";
    const auto mode = fs::status(b.install() / "QavraApp").permissions();
    EXPECT_EQ(mode & fs::perms::all, fs::perms(0755));

    // A newer server version: only what changed or was added is fetched.
    b.control(R"({"game_version": "1.0.1"})");
    b.mark();
    {
        LauncherRun run;
        run.start(b);
        ASSERT_EQ(run.waitExit(180s), 0) << b.log();
    }
    const auto v101 = manifestEntries(b.install() / "QavraMac_1.0.1_manifest.xml");
    ASSERT_FALSE(v101.empty());
    EXPECT_FALSE(fs::exists(b.install() / "QavraMac_1.0.0_manifest.xml"));
    std::set<std::string> expected, fetched;
    for (const auto& [path, sum] : v101) {
        const auto old = v100.find(path);
        if (old == v100.end() || old->second != sum) expected.insert(path);
    }
    for (const auto& r : b.downloads()) {
        const std::string path = r["path"].asString();
        const std::string prefix = "/gameassets/Qavra_Updates_Root/Qavra_1.0.1/";
        if (path.rfind(prefix, 0) == 0) fetched.insert(path.substr(prefix.size()));
    }
    EXPECT_FALSE(expected.empty());
    EXPECT_LT(expected.size(), v101.size());
    EXPECT_EQ(fetched, expected);
    launches = b.launches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[1]["version"].asString(), "1.0.1");
    EXPECT_TRUE(b.boxes().empty());
}

// The page signs in at once (as a returning player's valid session does), a moment later, or well
// after the first update check: whatever the order, each run installs what it needs, starts the
// game once with the launcher version and the token, shows no box and quits.
TEST(E2ELogin, EveryLoginDelayInstallsAndStartsTheGameOnce) {
    for (const char* delay : {"0", "300", "3000"}) {
        SCOPED_TRACE(std::string("login delay ") + delay + " ms");
        Backend b({"--auto-submit-delay-ms", delay});
        ASSERT_FALSE(b.ready.isNull());
        struct Step {
            const char* name;
            const char* serverVersion;
            const char* installed;
            bool fetchesGameFiles;
        };
        for (const Step& step : {Step{"fresh install", "1.0.0", "1.0.0", true},
                                 Step{"installed and up to date", "1.0.0", "1.0.0", false},
                                 Step{"optional update", "1.0.1", "1.0.1", true}}) {
            SCOPED_TRACE(step.name);
            b.control(std::string(R"({"game_version": ")") + step.serverVersion + R"("})");
            b.mark();
            const std::size_t launchesBefore = b.launches().size();
            {
                LauncherRun run;
                run.start(b);
                ASSERT_EQ(run.waitExit(180s), 0) << b.log();
            }
            EXPECT_TRUE(b.boxes().empty()) << b.boxes()[0];
            const auto launches = b.launches();
            ASSERT_EQ(launches.size(), launchesBefore + 1) << b.log();
            const Json::Value& last = launches.back();
            EXPECT_EQ(last["version"].asString(), step.installed);
            ASSERT_GE(last["argv"].size(), 2u) << last;
            EXPECT_EQ(last["argv"][0].asString(), "--launcher_version=1.2.0");
            EXPECT_EQ(last["argv"][1].asString().rfind("--token=", 0), 0u) << last["argv"][1].asString();
            std::size_t gameFiles = 0;
            for (const auto& r : b.downloads())
                if (r["path"].asString().rfind("/gameassets/Qavra_Updates_Root/Qavra_", 0) == 0) ++gameFiles;
            EXPECT_EQ(gameFiles > 0, step.fetchesGameFiles) << gameFiles;
            EXPECT_FALSE(fs::exists(b.install() / "UPDATING.txt"));
        }
    }
}

TEST(E2EInterrupted, UpdateKilledDuringDownloadCompletesOnTheNextRun) {
    Backend b({"--rate", "4000"});
    {
        LauncherRun run;
        run.start(b);
        ASSERT_TRUE(waitFor([&] { return b.log().find("DownloadUpdate Start") != std::string::npos; }, 120s));
        ASSERT_TRUE(waitFor([&] { return b.downloads().size() > 8; }, 60s));
        const fs::path shot = qavra::test::binaryDir() / "tests/e2e/launcher_downloading.png";
        runCommand({"import", "-window", "root", shot.string()});
        kill(run.pid, SIGKILL);
        EXPECT_EQ(run.waitExit(10s), 128 + SIGKILL);
    }
    EXPECT_TRUE(fs::exists(b.install() / "UPDATING.txt"));
    EXPECT_TRUE(b.launches().empty());
    b.control(R"({"rate": 0})");
    {
        LauncherRun run;
        run.start(b);
        ASSERT_EQ(run.waitExit(180s), 0) << b.log();
    }
    EXPECT_FALSE(fs::exists(b.install() / "UPDATING.txt"));
    ASSERT_EQ(b.launches().size(), 1u);
    EXPECT_EQ(b.launches()[0]["version"].asString(), "1.0.0");
    EXPECT_GE(manifestEntries(b.install() / "QavraMac_1.0.0_manifest.xml").size(), 60u);
}

// Each failure is retried three times (four checks), then its dialog ends the launcher.
struct FailureCase {
    const char* name;
    std::string fault;  // control JSON applied before the failing run
    bool corruptLocalManifest;
    std::string kind, textPart;
};

void runFailure(const FailureCase& c) {
    SCOPED_TRACE(c.name);
    Backend b({"--stall-seconds", "30"});
    if (c.corruptLocalManifest) {
        LauncherRun run;
        run.start(b);
        ASSERT_EQ(run.waitExit(180s), 0) << b.log();
        writeFile(b.install() / "QavraMac_1.0.0_manifest.xml", "<manifest");
        b.control(R"({"game_version": "1.0.1"})");
    }
    // The failing run stays signed out: a sign-in between retries would try to start the game
    // that is not there and add its own box.
    b.control(R"({"auto_submit": false})");
    b.control(c.fault);
    const std::size_t launchesBefore = b.launches().size();
    LauncherRun run;
    run.start(b, "No\nNo\nNo\n");
    ASSERT_EQ(run.waitExit(300s), 0) << b.log();
    const auto boxes = b.boxes();
    ASSERT_EQ(boxes.size(), 1u) << b.log();
    EXPECT_EQ(boxes[0]["kind"].asString(), c.kind);
    EXPECT_NE(boxes[0]["text"].asString().find(c.textPart), std::string::npos) << boxes[0]["text"].asString();
    const std::string log = b.log();
    for (int attempt = 1; attempt <= 3; ++attempt)
        EXPECT_NE(log.find("Retry attempt " + std::to_string(attempt) + " of 3"), std::string::npos) << attempt;
    EXPECT_EQ(b.launches().size(), launchesBefore);
    if (c.corruptLocalManifest) {
        EXPECT_FALSE(fs::exists(b.install() / "QavraMac_ver_cur.xml"));
    }
}

TEST(E2EFailures, TimedOutDownload103) {
    runFailure({"103", R"({"faults": ["Qavra_1.0.0/version.txt=stall"]})", false, "error",
                "The connection timed out during the update."});
}
TEST(E2EFailures, LengthMismatch112) {
    runFailure({"112", R"({"faults": ["Qavra_1.0.0/version.txt=short"]})", false, "error", "(error 112,"});
}
TEST(E2EFailures, ServerManifestUnusable115) {
    runFailure({"115", R"({"faults": ["QavraMac_1.0.0_manifest.xml=garbage"]})", false, "error", "(error 115,"});
}
TEST(E2EFailures, LocalManifestUnusable114) {
    runFailure({"114", R"({"faults": []})", true, "error", "Please restart the launcher."});
}

TEST(E2EOffline, StartWithoutTheBackendShowsTheOfflineDialog) {
    Backend b;
    b.server.stop();
    LauncherRun run;
    run.start(b, "No\n");
    const bool shown = waitFor([&] { return !b.boxes().empty(); }, 60s);
    ASSERT_TRUE(shown) << b.log();
    EXPECT_EQ(b.boxes()[0]["kind"].asString(), "supportarticle");
    kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitExit(20s), 0);
}

// A newcomer's first start shows the registration page; that page names its language, so the
// launcher writes its preference file, and every later start shows the sign-in page with the demo
// account filled in.
TEST(E2ELogin, TheFirstStartRegistersAndLaterStartsSignInWithTheDemoAccount) {
    Backend b;
    ASSERT_FALSE(b.ready.isNull());
    const fs::path prefs = b.dir / "home/Documents/Qavra/prefs.xml";
    struct Step {
        const char* name;
        const char* pageShown;
        const char* pageNotShown;
        const char* form;
        const char* formNote;
    };
    const Step registers{"first start", "/openid-connect/registrations", "/openid-connect/auth",
                         "/login-actions/registration", "registration"};
    const Step signsIn{"", "/openid-connect/auth", "/openid-connect/registrations", "/login-actions/authenticate",
                       "login"};
    for (Step step : {registers, signsIn, signsIn}) {
        const std::size_t run = b.launches().size() + 1;
        SCOPED_TRACE(*step.name ? std::string(step.name) : "start " + std::to_string(run));
        const std::size_t shown = b.requests(step.pageShown).size();
        const std::size_t notShown = b.requests(step.pageNotShown).size();
        const std::size_t forms = b.requests(step.form).size();
        {
            LauncherRun launcher;
            launcher.start(b);
            ASSERT_EQ(launcher.waitExit(180s), 0) << b.log();
        }
        EXPECT_GT(b.requests(step.pageShown).size(), shown);
        EXPECT_EQ(b.requests(step.pageNotShown).size(), notShown);
        const auto posted = b.requests(step.form);
        ASSERT_EQ(posted.size(), forms + 1);
        EXPECT_EQ(posted.back()[step.formNote].asString(), "accepted");
        if (std::string(step.formNote) == "login") {
            EXPECT_NE(posted.back()["body"].asString().find("username=demo%40qavra.test"), std::string::npos)
                << posted.back()["body"];
        }
        ASSERT_TRUE(fs::exists(prefs));
        EXPECT_NE(readFile(prefs).find("<LANGUAGE>en</LANGUAGE>"), std::string::npos) << readFile(prefs);
        ASSERT_EQ(b.launches().size(), run) << b.log();
        EXPECT_EQ(b.launches().back()["argv"][1].asString().rfind("--token=", 0), 0u);
        EXPECT_TRUE(b.boxes().empty());
    }
}

// During an optional update the play-now button starts the installed game before the update ends:
// at once when the sign-in has brought a token, or, from the signed-in launcher page without one,
// through that page's "ride" address and the code it leads to. The update is placed once the
// download ends and the game has exited; the launcher then quits without starting the game again.
TEST(E2EPlayNow, ThePlayNowButtonStartsTheInstalledGameDuringAnOptionalUpdate) {
    struct Case {
        const char* name;
        bool pageWaits;
    };
    for (const Case& c : {Case{"token held", false}, Case{"signed-in page, no token yet", true}}) {
        SCOPED_TRACE(c.name);
        Backend b;
        ASSERT_FALSE(b.ready.isNull());
        {
            LauncherRun run;
            run.start(b);
            ASSERT_EQ(run.waitExit(180s), 0) << b.log();
        }
        ASSERT_EQ(b.launches().size(), 1u);
        ASSERT_EQ(installedVersion(b), "1.0.0");
        // A newer optional version, downloaded slowly enough for the player to press the button.
        b.control(std::string(R"({"game_version": "1.0.1", "rate": 200, "launcher_page_waits": )") +
                  (c.pageWaits ? "true" : "false") + "}");
        const std::size_t tokensBefore = b.requests("/openid-connect/token").size();
        LauncherRun run;
        run.start(b);
        const fs::path shot =
            qavra::test::binaryDir() / (std::string("tests/e2e/play_now_") + (c.pageWaits ? "ride" : "token") + ".png");
        std::optional<ScreenBox> button;
        const bool ready = waitFor(
            [&] {
                if (!c.pageWaits && b.requests("/openid-connect/token").size() == tokensBefore) return false;
                button = findPlayNowButton(shot);
                return button.has_value();
            },
            120s);
        ASSERT_TRUE(ready) << b.log();
        EXPECT_EQ(b.requests("/openid-connect/token").size(), tokensBefore + (c.pageWaits ? 0 : 1));
        EXPECT_TRUE(b.requests("/launcher/ride").empty());
        ASSERT_TRUE(qavra::test::ClickOnScreen(button->x + button->width / 2, button->y + button->height / 2));

        ASSERT_TRUE(waitFor([&] { return b.launches().size() == 2; }, 60s)) << b.log();
        const Json::Value started = b.launches()[1];
        EXPECT_EQ(started["version"].asString(), "1.0.0") << "started before the update was placed";
        ASSERT_GE(started["argv"].size(), 2u);
        EXPECT_EQ(started["argv"][1].asString().rfind("--token=", 0), 0u);
        EXPECT_EQ(b.requests("/launcher/ride").size(), c.pageWaits ? 1u : 0u);
        const auto tokens = b.requests("/openid-connect/token");
        ASSERT_EQ(tokens.size(), tokensBefore + 1);
        EXPECT_EQ(tokens.back()["token_request"].asString(), "accepted");
        EXPECT_NE(installedVersion(b), "1.0.1");

        b.control(R"({"rate": 0})");
        ASSERT_EQ(run.waitExit(180s), 0) << b.log();
        EXPECT_EQ(installedVersion(b), "1.0.1");
        EXPECT_FALSE(fs::exists(b.install() / "UPDATING.txt"));
        EXPECT_EQ(b.launches().size(), 2u);
        EXPECT_TRUE(b.boxes().empty());
    }
}

}  // namespace
