// The launcher's experimentation client through the real network library against the development
// backend: initialisation by certificate bundle, answers turned into texts, the two launcher
// questions, and the analytics error event of a failed request.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "experimentation/ExperimentationNetwork.h"
#include "experimentation/OSXClient.h"
#include "experimentation/QavraLauncherExperimentationClient.h"
#include "support/ClosedPort.h"
#include "support/JsonText.h"
#include "support/PeerProcess.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;
using namespace QavraLauncherExperimentation;
using qavra::test::PeerProcess;
using qavra::test::readFile;
using qavra::test::ScopedHome;
using qavra::test::TempDir;
using qavra::test::writeFile;

namespace {

// The library as the client sees it, with the calls that matter counted on the way through.
class WatchedLibrary final : public ExperimentationNetwork {
public:
    // Three things are noted before the call is passed on: how often it came, whether the options
    // asked for HTTP only, and the bundle path. Because the count goes up first, an attempt is
    // counted even when the library behind it fails.
    void initialize(const std::string& url, const std::string& caBundle,
                    const qavra_network::NetworkClientOptions& options) override {
        ++initializations;
        httpOnly = options.isHttpOnly();
        bundle = caBundle;
        LibraryNetwork().initialize(url, caBundle, options);
    }
    void initializeTelemetry() override { LibraryNetwork().initializeTelemetry(); }
    qavra_network::NetworkResponseFuture<FeatureResponse> featureResponse(const FeatureRequest& r) override {
        return LibraryNetwork().featureResponse(r);
    }
    qavra_network::NetworkResponseFuture<FeatureResponse> featureResponseByMachineId(const FeatureRequest& r) override {
        return LibraryNetwork().featureResponseByMachineId(r);
    }
    void sendAnalyticsEvent(const std::string& name, const std::vector<std::string>& properties) override {
        // Recorded before it is forwarded, so the list holds what the client asked to send, in
        // call order, whether or not the event ever reaches the backend.
        events.push_back({name, properties});
        LibraryNetwork().sendAnalyticsEvent(name, properties);
    }
    std::string version() override { return LibraryNetwork().version(); }
    std::string machineId() override { return LibraryNetwork().machineId(); }
    qavra_network::NetworkResponseFuture<std::string> logInWithAccessTokenJson(const std::string& t) override {
        return LibraryNetwork().logInWithAccessTokenJson(t);
    }
    qavra_network::NetworkResponseFuture<qavra::protobuf::PlayerProfile> myProfile() override {
        return LibraryNetwork().myProfile();
    }
    void logOut() override { LibraryNetwork().logOut(); }

    int initializations = 0;
    bool httpOnly = false;
    std::string bundle;
    // Event name with its property list. The tests read the list as a name followed by its text,
    // so {"Message", "..."} is one property.
    std::vector<std::pair<std::string, std::vector<std::string>>> events;
};

// The development backend with its API over https: the library speaks nothing else. Its
// certificate is the only trust anchor the clients get.
class TlsDevServer {
public:
    // The text that start() hands back is parsed as JSON; its "api" and "api_ca_file" entries give
    // the other methods the address and the certificate. The request log goes into the private
    // folder, where requests() finds it.
    TlsDevServer() {
        ready_ = qavra::test::parseJsonText(
            process_.start({qavra::test::python(), (qavra::test::sourceDir() / "devserver/qavra_devserver.py").string(),
                            "--api-tls", "--game-files", "4", "--log", (dir_ / "requests.jsonl").string()}));
    }
    std::string api() const { return ready_["api"].asString(); }
    std::string certificate() const { return readFile(ready_["api_ca_file"].asString()); }
    // The control call goes through curl over the same https address, trusting the same
    // certificate. With -f an HTTP error status becomes a non-zero exit code. ASSERT_EQ leaves
    // only this helper: the test is marked failed, but the caller carries on.
    void control(const std::string& json) const {
        const auto r = qavra::test::runCommand({"curl", "-sSf", "-o", "/dev/null", "--cacert",
                                                ready_["api_ca_file"].asString(), "-X", "POST", "-H",
                                                "Content-Type: application/json", "--data", json,
                                                api() + "/devserver/control"});
        ASSERT_EQ(r.exitCode, 0) << json;
    }
    // The whole log is read anew on each call, and entries with exactly this path are returned in
    // file order. The server lives as long as the suite, so entries of earlier tests are among
    // them, and callers compare against a count taken beforehand.
    std::vector<Json::Value> requests(const std::string& path) const {
        std::vector<Json::Value> out;
        for (const auto& v : qavra::test::parseJsonLines(readFile(dir_ / "requests.jsonl"))) {
            if (v["path"].asString() == path) out.push_back(v);
        }
        return out;
    }

private:
    // Declared before the process so that it is destroyed after it: the folder has to exist for as
    // long as the server writes its log there.
    TempDir dir_;
    PeerProcess process_;
    Json::Value ready_;
};

const UserAttributes kAttributes{{USER_ATTRIBUTE_OS_NAME, "Debian GNU/Linux 12 (bookworm)"},
                                 {USER_ATTRIBUTE_CPU_ARCH, "x86_64"},
                                 {USER_ATTRIBUTE_GPU, "model:PCI 1234:1111 deviceid:4369"}};

// One backend serves the whole suite, while the home, the application folder and the recording
// library are new for each test. Counts and events therefore start at zero every time, but the
// backend's mode and its request log do not.
class ExperimentationClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new TlsDevServer(); }
    static void TearDownTestSuite() {
        // The library's client ends here, not among the static objects at exit.
        qavra_network::shutdown_qavra_network();
        // Comes after the shutdown, so the backend is still running while the library's client
        // ends.
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        // The backend keeps what the previous test told it, for instance to answer with errors.
        // This sets it back to answering and gives both launcher features known variables.
        server->control(R"({"experimentation": "ok", "features": {
            "qavra_launcher_osx_rollout": {"variables": {"ver_cur": "QavraMac_ver_cur.xml"}},
            "qavra_launcher_osx_config": {"variables": {"commands": "--a --b"}}}})");
        writeFile(app / "data/cacert.pem", server->certificate());
    }
    // A client of the given name, initialised against the backend.
    std::unique_ptr<QavraLauncherExperimentationClient> ready(const std::string& name = "OSXLauncher") {
        auto client = std::make_unique<QavraLauncherExperimentationClient>(name, library);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(client->InitNoLogin(server->api(), app.path().string()));
        return client;
    }
    std::size_t featureRequests() const { return server->requests("/experimentation/v1/machine-id-variant").size(); }

    static TlsDevServer* server;
    ScopedHome home;
    TempDir app;
    // Clients work through this very object, which is how the tests can read the counts back. As a
    // fixture member it outlives the clients, which are locals of the test bodies.
    WatchedLibrary library;
};

TlsDevServer* ExperimentationClientTest::server = nullptr;

// Without the bundle file InitNoLogin gives up before it touches the library, so the count stays
// at 0. The same client can try again once the file is there.
TEST_F(ExperimentationClientTest, InitialisesOnceAndOnlyWithTheCertificateBundle) {
    fs::remove(app / "data/cacert.pem");
    QavraLauncherExperimentationClient client("OSXLauncher", library);
    EXPECT_FALSE(client.InitNoLogin(server->api(), app.path().string()));
    EXPECT_EQ(library.initializations, 0);
    // Not initialised: no traffic and no event.
    const std::size_t before = featureRequests();
    FeatureVariables variables{{"kept", "1"}};
    EXPECT_FALSE(client.GetFeatureVariables(FEATURE_ROLLOUT, kAttributes, variables));
    EXPECT_FALSE(client.IsFeatureEnabled(FEATURE_ROLLOUT, kAttributes));
    // No answer came, so the caller's map keeps its content. An answer, even an empty one, would
    // have cleared it.
    EXPECT_EQ(variables, (FeatureVariables{{"kept", "1"}}));
    EXPECT_EQ(featureRequests(), before);
    EXPECT_TRUE(library.events.empty());

    writeFile(app / "data/cacert.pem", server->certificate());
    EXPECT_TRUE(client.InitNoLogin(server->api(), app.path().string()));
    // The library is handed the path of the bundle, not its text.
    EXPECT_EQ(library.bundle, app.path().string() + "/data/cacert.pem");
    EXPECT_TRUE(library.httpOnly);
    // With the file gone, a second real initialisation would fail. The true result and the count
    // of 1 show that an initialised client returns at once.
    fs::remove(app / "data/cacert.pem");
    EXPECT_TRUE(client.InitNoLogin(server->api(), app.path().string())) << "nothing is checked again";
    EXPECT_EQ(library.initializations, 1);
    EXPECT_FALSE(client.IsLoggedIn());
    EXPECT_FALSE(client.GetWEXVersion().empty());
    EXPECT_FALSE(client.GetMachineID().empty());
}

TEST_F(ExperimentationClientTest, AsksByMachineIdWithTheAttributesAndTurnsEveryKindIntoText) {
    // One variable of each JSON kind. Booleans become "1" and "0", 42 stays "42", 2.5 gets six
    // decimals as "2.500000", and the null is left out of the map and reported on standard output
    // instead.
    server->control(R"({"features": {"mixed": {"variables": {
        "yes": true, "no": false, "answer": 42, "minus": -7, "half": 2.5, "name": "x", "nothing": null}}}})");
    auto client = ready();
    const std::size_t before = featureRequests();
    // The old entry must be gone afterwards: an answer replaces the map and is not merged into it.
    FeatureVariables variables{{"stale", "gone"}};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(client->GetFeatureVariables("mixed", kAttributes, variables));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(variables, (FeatureVariables{{"yes", "1"}, {"no", "0"}, {"answer", "42"}, {"minus", "-7"},
                                           {"half", "2.500000"}, {"name", "x"}}));
    EXPECT_EQ(printed, "[GetFeatureVariables][unknown type]\n");
    EXPECT_TRUE(client->IsFeatureEnabled("mixed", kAttributes));

    const auto requests = server->requests("/experimentation/v1/machine-id-variant");
    // Each of the two questions sends its own request, nothing is kept from the first, hence
    // before + 2. Entry number `before` is then the first new one, the one from
    // GetFeatureVariables.
    ASSERT_EQ(requests.size(), before + 2);
    const Json::Value& asked = requests[before]["feature_request"];
    ASSERT_EQ(asked["params"].size(), 1u);
    EXPECT_EQ(asked["params"][0]["featureKey"].asString(), "mixed");
    EXPECT_EQ(asked["userId"].asString(), client->GetMachineID());
    ASSERT_EQ(asked["userAttributes"].size(), kAttributes.size());
    for (const auto& [key, value] : kAttributes) EXPECT_EQ(asked["userAttributes"][key].asString(), value) << key;
    EXPECT_TRUE(library.events.empty());
}

// All three keys get an answer, so no error event is due. "onlynull" separates the two questions:
// the feature is enabled, yet its single variable is null and dropped, so there is nothing to
// return. "off" and the unknown key are neither enabled nor have variables.
TEST_F(ExperimentationClientTest, AnswersWithoutUsableVariablesGiveFalse) {
    server->control(R"({"features": {"onlynull": {"variables": {"v": null}}, "off": {"enabled": false}}})");
    auto client = ready();
    struct Case {
        const char* key;
        bool enabled;
    };
    for (const Case& c : {Case{"onlynull", true}, Case{"off", false}, Case{"unknown_feature", false}}) {
        FeatureVariables variables{{"stale", "gone"}};
        // Captured only to keep the notice about the null out of the test output; its wording is
        // checked in the test above.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(client->GetFeatureVariables(c.key, kAttributes, variables)) << c.key;
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(variables.empty()) << c.key << ": an answer empties the map first";
        EXPECT_EQ(client->IsFeatureEnabled(c.key, kAttributes), c.enabled) << c.key;
    }
    EXPECT_TRUE(library.events.empty());
}

TEST_F(ExperimentationClientTest, AFailedRequestSendsOneErrorEventAndLeavesTheMapAlone) {
    // The error mode does not hinder ready(), which only initialises; it shows at the first
    // feature request.
    server->control(R"({"experimentation": "error"})");
    auto client = ready();
    FeatureVariables variables{{"kept", "1"}};
    EXPECT_FALSE(client->GetFeatureVariables(FEATURE_CONFIG, kAttributes, variables));
    EXPECT_EQ(variables, (FeatureVariables{{"kept", "1"}}));
    ASSERT_EQ(library.events.size(), 1u);
    // The event is named after the client: "OSXLauncher" followed by "Error".
    EXPECT_EQ(library.events[0].first, "OSXLauncherError");
    ASSERT_EQ(library.events[0].second.size(), 2u);
    EXPECT_EQ(library.events[0].second[0], "Message");
    EXPECT_FALSE(library.events[0].second[1].empty());

    // A nameless client reports nothing.
    auto nameless = ready("");
    // This request fails as well and goes through the same recording library, so a count still at
    // 1 means that the empty name suppressed the event.
    EXPECT_FALSE(nameless->IsFeatureEnabled(FEATURE_CONFIG, kAttributes));
    EXPECT_EQ(library.events.size(), 1u);
}

TEST_F(ExperimentationClientTest, AnUnreachableBackendIsAFailedRequest) {
    QavraLauncherExperimentationClient client("OSXLauncher", library);
    qavra::test::ClosedPort closed;
    // Initialisation needs the bundle but no connection, so it succeeds here and the failure
    // appears only with the first request. It is reported like an error answer from a running
    // backend.
    ASSERT_TRUE(client.InitNoLogin("https://127.0.0.1:" + std::to_string(closed.port()), app.path().string()));
    FeatureVariables variables;
    EXPECT_FALSE(client.GetFeatureVariables(FEATURE_ROLLOUT, kAttributes, variables));
    ASSERT_EQ(library.events.size(), 1u);
    EXPECT_EQ(library.events[0].first, "OSXLauncherError");
}

TEST_F(ExperimentationClientTest, LauncherQuestionsTakeOnlyTheVariablesGiven) {
    // Starts from a new instance. One that was already initialised would return true from
    // InitNoLogin below without looking at this test's address or folder.
    QavraLauncherExperimentation::OSXClient::DestroyInst();
    OSXClient* osx = OSXClient::GetInst();
    EXPECT_EQ(OSXClient::GetInst(), osx);
    ASSERT_TRUE(osx->client().InitNoLogin(server->api(), app.path().string()));

    std::string verCur = "before";
    EXPECT_TRUE(osx->GetVerCur(verCur, kAttributes));
    EXPECT_EQ(verCur, "QavraMac_ver_cur.xml");

    // The strings are both input and output. The backend gives only "commands", so the two names
    // must come back with the values set here.
    std::string exe = "QavraApp", silicon = "QavraAppSilicon", commands;
    EXPECT_TRUE(osx->GetConfig(exe, silicon, commands, kAttributes));
    EXPECT_EQ(exe, "QavraApp");
    EXPECT_EQ(silicon, "QavraAppSilicon");
    EXPECT_EQ(commands, "--a --b");

    // The rollout feature now answers without the variable GetVerCur wants, which gives false and
    // leaves the string alone. The config feature gives just "exe_name", which is enough for true.
    server->control(R"({"features": {"qavra_launcher_osx_rollout": {"variables": {"other": "1"}},
        "qavra_launcher_osx_config": {"variables": {"exe_name": "Game2"}}}})");
    EXPECT_FALSE(osx->GetVerCur(verCur, kAttributes));
    EXPECT_EQ(verCur, "QavraMac_ver_cur.xml");
    // Set to a new value so that an untouched string can be told from the "--a --b" of the earlier
    // answer.
    commands = "kept";
    EXPECT_TRUE(osx->GetConfig(exe, silicon, commands, kAttributes));
    EXPECT_EQ(exe, "Game2");
    EXPECT_EQ(silicon, "QavraAppSilicon");
    EXPECT_EQ(commands, "kept");

    server->control(R"({"experimentation": "error"})");
    exe = "unchanged";
    EXPECT_FALSE(osx->GetConfig(exe, silicon, commands, kAttributes));
    EXPECT_EQ(exe, "unchanged");
    // The instance has to go before the suite's teardown shuts the network library down; `osx`
    // must not be used after this.
    OSXClient::DestroyInst();
}

}  // namespace
