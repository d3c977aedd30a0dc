// The web login on the scripted platform against the development backend: the login page
// address, the failures of the login-information request, the code exchange and its duplicate
// guard, the redirect address that is never loaded, the navigation markers, new windows, the page
// language and the override page's guard.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "LoginTestSupport.h"
#include "app/AppDelegate.h"
#include "app/LauncherCrashReporting.h"
#include "app/WebLogin.h"
#include "log/Log.h"
#include "platform/Folders.h"
#include "platform/ScriptedPlatform.h"
#include "support/JsonText.h"

namespace fs = std::filesystem;
using namespace qavra::launcher;
using namespace qavra::test;

namespace {

// Answers each box at once with the second button, so a failure that would wait for the player
// runs through in the test, and keeps the whole request for the text checks.
class RecordingMessages : public MessagePresenter {
public:
    int show(const MessageBoxRequest& request) override {
        shown.push_back(request);
        return kAlertFirstButtonReturn + 1;  // "No": no support site
    }
    std::vector<MessageBoxRequest> shown;
};

// Cuts the login off from the real game: starts and update checks are only counted, and
// gameRunning lets a test pretend that the game is already open.
class LoginDelegate : public AppDelegate {
public:
    using AppDelegate::AppDelegate;
    void LaunchQavra() override { ++launches; }
    void TryDisplayingDeferUpdateButton() override { ++deferChecks; }
    bool IsQavraAppRunning() override { return gameRunning; }
    int launches = 0;
    int deferChecks = 0;
    bool gameRunning = false;
};

// One launcher with its own home, crash database and scripted platform.
struct Harness {
    // app is made in the body rather than the list, so that the log, the prefs file and crash
    // reporting are in place before the delegate exists. An empty prefs text writes no file at
    // all, which the launcher takes for a first run.
    explicit Harness(LauncherSettings s, const std::string& prefs = "") : settings(std::move(s)) {
        Log_StartNewRunForTesting();
        if (!prefs.empty()) writeFile(GetPrefsFilePath(), prefs);
        StartSentry(settings);
        // The exit callback records and returns, so code behind a fatal box goes on running here,
        // and the callback that is given a number of seconds does nothing, so no test has to wait.
        app = std::make_unique<LoginDelegate>(AppPlatform{main, view, messages, browser, power, spawner, defaults,
                                                          settings, [this](int status) { exits.push_back(status); },
                                                          [](std::chrono::seconds) {}, [] { return true; }});
        app->m_Localization.SetLanguage("en");
        app->CheckForVerCurOverride();
    }
    ~Harness() { CloseSentry(); }

    // home stands before defaults, whose path is looked up as it is built. app stands last and so
    // is destroyed first, while the objects its AppPlatform was made from are still there.
    ScopedHome home;
    LauncherSettings settings;
    ScriptedMainThread main;
    NullView view;
    RecordingMessages messages;
    RecordingBrowser browser;
    ScriptedPowerInhibitor power;
    ScriptedProcessSpawner spawner;
    JsonFileUserDefaults defaults{GetUserDefaultsPath()};
    std::vector<int> exits;
    std::unique_ptr<LoginDelegate> app;
};

// One navigation decision: how often it was answered and whether the view may go on. `atAnswer`
// runs when the answer is given, to see what had happened by then.
struct Decision {
    // Counted and not just noted, because WebKit wants one answer to each decision: both a missing
    // and a repeated one must show.
    int answers = 0;
    bool allowed = false;
};
// The callback writes to a local, so the delegate has to answer before its method returns. As the
// code exchange runs inside the same call, atAnswer can look at the moment between the answer and
// the exchange.
Decision Decide(AppDelegate& app, const std::string& url, const std::function<void()>& atAnswer = {}) {
    Decision d;
    app.webViewDecidePolicyForNavigationAction(url, [&](bool allow) {
        ++d.answers;
        d.allowed = allow;
        if (atAnswer) atAnswer();
    });
    return d;
}

const std::string kRedirect = "http://qavralauncher";
const std::string kPrefsWithLanguage = "<QAVRA><CONFIG><LANGUAGE>en</LANGUAGE></CONFIG></QAVRA>";

// Tests share one backend, so its list of requests grows from test to test and SetUp puts its
// switches back. googletest calls the two static functions for each suite, so ExchangeTest, which
// inherits them, works against a server of its own.
class WebLoginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new LoginDevServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override { server->control(R"({"auth": "ok", "token": "ok", "login_locale": ""})"); }
    static LoginDevServer* server;
};
LoginDevServer* WebLoginTest::server = nullptr;

TEST(WebLoginText, AddressesBodiesAndFingerprints) {
    // The redirect address gets a closing slash and is percent-encoded; one that already has the
    // slash gives the same path, as the next check shows. The registration page takes the same
    // four parameters in another order.
    EXPECT_EQ(LoginPath("http://qavralauncher"),
              "protocol/openid-connect/auth?client_id=Game_Launcher&redirect_uri=http%3A%2F%2Fqavralauncher%2F"
              "&login=true&response_type=code");
    EXPECT_EQ(LoginPath("http://qavralauncher/"), LoginPath("http://qavralauncher"));
    EXPECT_EQ(RegistrationPath("http://qavra/"),
              "protocol/openid-connect/registrations?redirect_uri=http%3A%2F%2Fqavra%2F&login=true"
              "&client_id=Game_Launcher&response_type=code");
    EXPECT_EQ(LoginPageAddress("https://id.test", "qavra", "x?y"), "https://id.test/realms/qavra/x?y");
    // No slash is inserted: an address without one glues "realms" to its last segment.
    EXPECT_EQ(TokenEndpointAddress("https://id.test/auth/", "qavra"),
              "https://id.test/auth/realms/qavra/protocol/openid-connect/token");
    EXPECT_EQ(TokenEndpointAddress("https://id.test/auth", "qavra"),
              "https://id.test/authrealms/qavra/protocol/openid-connect/token");
    // The token request goes the other way: here the slash is taken off and the address is left
    // unencoded.
    EXPECT_EQ(TokenRequestBody("code=qavra_refresh_token.ab", "http://qavralauncher/"),
              "grant_type=authorization_code&code=qavra_refresh_token.ab&redirect_url=http://qavralauncher"
              "&client_id=Game_Launcher");

    // The expected text is the well-known SHA-256 of "abc" in lower-case hex. A digest has 64 such
    // digits whatever the input, so the empty text has a fingerprint too.
    EXPECT_EQ(AppDelegate::AccessCodeFingerprint("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(AppDelegate::AccessCodeFingerprint("")->size(), 64u);
    // Text that is not valid UTF-8 has no fingerprint. The duplicate guard compares fingerprints,
    // so BeginProcessingAccessCode turns such a code away instead of exchanging it.
    for (const char* bad : {"\xff", "code=\xc0\xaf", "\xed\xa0\x80", "\xe2\x82"})
        EXPECT_FALSE(AppDelegate::AccessCodeFingerprint(bad).has_value()) << bad;
    EXPECT_TRUE(AppDelegate::AccessCodeFingerprint("caf\xc3\xa9 \xf0\x9f\x9a\xb4").has_value());

    // In both optional fields nullopt means that the address lacks the part and an empty string
    // that it is there without a value, as in "kc_locale=&b".
    struct Case {
        const char* address;
        std::optional<std::string> code, language;
    };
    // A code is returned with its name and only when its value has the expected beginning:
    // "code=other" gives nothing. A language comes without its name and ends at the next "&", so
    // "kc_locale=fr&b=2" gives "fr".
    for (const auto& c : std::vector<Case>{
             {"http://qavralauncher/?session_state=1&code=qavra_refresh_token.x1", "code=qavra_refresh_token.x1",
              std::nullopt},
             {"http://qavralauncher/?code=other", std::nullopt, std::nullopt},
             {"https://id.test/auth?a=1&kc_locale=fr&b=2", std::nullopt, "fr"},
             {"https://id.test/auth?kc_locale=de", std::nullopt, "de"},
             {"https://id.test/auth?kc_locale=&b", std::nullopt, ""},
         }) {
        EXPECT_EQ(AccessCodePart(c.address), c.code) << c.address;
        EXPECT_EQ(PageLanguageCode(c.address), c.language) << c.address;
    }
}

TEST(WebLoginText, LoginInformationAnswers) {
    // The realm is a number and not text, so it counts as missing, yet the answer as a whole is
    // still a VALUE. SetLoginURL judges the missing fields and reports them as HLM06.
    const auto ok = ParseLoginInformation(R"({"launcher": "l", "url": "u", "realm": 3})");
    EXPECT_EQ(ok.kind, LoginInformation::Kind::VALUE);
    EXPECT_EQ(ok.launcher, "l");
    EXPECT_EQ(ok.url, "u");
    EXPECT_FALSE(ok.realm);
    // A bare null is kept apart from text that cannot be read: the first lets the launcher start
    // without a token, the second ends it with HLM05.
    EXPECT_EQ(ParseLoginInformation("null").kind, LoginInformation::Kind::NULL_ANSWER);
    EXPECT_EQ(ParseLoginInformation("{} {}").kind, LoginInformation::Kind::NOT_JSON);
    // Past jsoncpp's nesting limit the reader throws; the answer is simply not JSON.
    EXPECT_EQ(ParseLoginInformation(std::string(5000, '[')).kind, LoginInformation::Kind::NOT_JSON);
}

// Each transport failure the login names has its description in every language file, so a box
// never mixes the process locale's words into another language; unknown errors keep their own.
TEST(WebLoginText, FailureDescriptionsHaveTheirOwnTexts) {
    struct Case {
        int curl;
        const char* key;
    };
    // Several curl codes may share one text, such as a malformed address and an unsupported
    // protocol. A code with no text of its own, here CURLE_FILESIZE_EXCEEDED, gets error.unknown.
    const std::vector<Case> cases = {
        {CURLE_OPERATION_TIMEDOUT, "error.timedout"},
        {CURLE_UNSUPPORTED_PROTOCOL, "error.unsupportedurl"},
        {CURLE_URL_MALFORMAT, "error.unsupportedurl"},
        {CURLE_COULDNT_RESOLVE_HOST, "error.hostnotfound"},
        {CURLE_COULDNT_CONNECT, "error.cannotconnect"},
        {CURLE_RECV_ERROR, "error.connectionlost"},
        {CURLE_TOO_MANY_REDIRECTS, "error.toomanyredirects"},
        {CURLE_SSL_CONNECT_ERROR, "error.secureconnection"},
        {CURLE_PEER_FAILED_VERIFICATION, "error.servercertificate"},
        {CURLE_SSL_CACERT_BADFILE, "error.servercertificate"},
        {CURLE_FILESIZE_EXCEEDED, "error.unknown"},
    };
    HLocalization loc;
    loc.SetLanguage("en");
    for (const auto& c : cases) {
        // The second argument is curl's own message. It goes into the underlying error and not
        // into the description compared below, so it can stay empty here.
        const LoginError error = LoginErrorFromCurl(c.curl, "");
        EXPECT_EQ(LoginErrorTextKey(error), c.key) << c.curl;
        // English reads as the description the logs keep.
        EXPECT_EQ(loc.GetText(c.key), error.description) << c.key;
    }
    const LoginError json{kLoginJsonErrorDomain, kLoginJsonErrorCode, "x", nullptr};
    EXPECT_EQ(LoginErrorTextKey(json), "error.badresponse");
    // As WebKit reports a page whose certificate it refused: GLib's TLS error, bad certificate.
    const LoginError pageCertificate{"g-tls-error-quark", 2, "Unacceptable TLS certificate", nullptr};
    EXPECT_EQ(LoginErrorTextKey(pageCertificate), "error.servercertificate");
    // An empty key means that there is no translated text, and the box then shows the error's own
    // description, as "Load failed" does in the override test.
    EXPECT_EQ(LoginErrorTextKey(LoginError{"WebKitNetworkError", 399, "x", nullptr}), "");
    loc.SetLanguage("de");
    EXPECT_EQ(loc.GetText("error.servercertificate"), "Das Zertifikat dieses Servers ist ungültig.");
}

TEST_F(WebLoginTest, LoginPageFollowsThePrefsFileTheOverrideAndTheServerAddress) {
    const std::string identity = server->url("identity");
    const std::string content = server->url("content");
    const std::string loginPage = identity + "/realms/qavra/" + LoginPath(kRedirect);
    struct Case {
        std::string name, prefs, defaultServer, expectedPage;
        bool overrideOn;
    };
    // Without a prefs file the launcher offers registration; with one it opens the login page. In
    // the third row the default server is port 1 on this machine, so success shows that SERVER_URL
    // from the prefs was used instead. The override loses its outer spaces and closing slashes: "
    // .../web/launcher// " becomes ".../web/launcher".
    const std::vector<Case> cases = {
        {"first run", "", server->url("api"), identity + "/realms/qavra/" + RegistrationPath(kRedirect), false},
        {"prefs file", kPrefsWithLanguage, server->url("api"), loginPage, false},
        {"server from prefs", "<QAVRA><SERVER_URL>" + server->url("api") + "</SERVER_URL></QAVRA>",
         "http://127.0.0.1:1", loginPage, false},
        {"override",
         "<QAVRA><WEB_LAUNCHER_URL_OVERRIDE> " + content + "/web/launcher// </WEB_LAUNCHER_URL_OVERRIDE></QAVRA>",
         server->url("api"), content + "/web/launcher", true},
    };
    for (const auto& c : cases) {
        LauncherSettings s = server->settings();
        s.defaultServerUrl = c.defaultServer;
        Harness h(s, c.prefs);
        ASSERT_TRUE(h.app->SetLoginURL()) << c.name;
        EXPECT_EQ(h.app->QAVRA_LOGIN_URL, c.expectedPage) << c.name;
        // The same in all four rows: an override changes the page shown, not the place where the
        // code is exchanged.
        EXPECT_EQ(h.app->QAVRA_ACCESS_CODE_URL, identity + "/realms/qavra/protocol/openid-connect/token") << c.name;
        // The identity's own forms stay the login's pages beside an override too.
        EXPECT_EQ(h.app->loginRealmAddress, identity + "/realms/qavra/") << c.name;
        EXPECT_EQ(h.app->bWebLauncherOverrideEnabled, c.overrideOn) << c.name;
        // The guard for the first load is raised by SetLoginURL itself, so it is already up when
        // the page's first navigation begins.
        EXPECT_EQ(h.app->bAwaitingInitialWebLauncherOverrideNavigation, c.overrideOn) << c.name;
        EXPECT_TRUE(h.messages.shown.empty()) << c.name;
        const auto log = LauncherLogTexts();
        EXPECT_TRUE(Contains(log, "Launcher: SetLoginURL requesting " + server->url("api") + "/api/auth")) << c.name;
        EXPECT_TRUE(Contains(log, "Launcher: Qavra Login URL set as " + c.expectedPage)) << c.name;
        EXPECT_EQ(Contains(log, "Launcher: WEB_LAUNCHER_URL_OVERRIDE active. Using " + c.expectedPage), c.overrideOn);
    }
    // The backend accepts exactly the page addresses the launcher built (the registration page
    // first adds its language to its address).
    for (const std::string& page : {loginPage, identity + "/realms/qavra/" + RegistrationPath(kRedirect)})
        EXPECT_EQ(runCommand({"curl", "-s", "-L", "-o", "/dev/null", "-w", "%{http_code}", page}).out, "200") << page;

    // The identity's address now comes without its closing slash, and the launcher joins the parts
    // as they are, so "realms" follows directly.
    server->control(R"({"auth": "noslash"})");
    Harness h(server->settings(), kPrefsWithLanguage);
    ASSERT_TRUE(h.app->SetLoginURL());
    EXPECT_EQ(h.app->QAVRA_ACCESS_CODE_URL, identity + "realms/qavra/protocol/openid-connect/token");
}

TEST_F(WebLoginTest, LoginInformationFailuresShowTheErrorBoxLogAndSendTheEvent) {
    const std::string api = server->url("api") + "/api/auth";
    const std::string dead = "http://127.0.0.1:1/api/auth";
    const std::string identity = server->url("identity");
    struct Case {
        std::string auth, defaultServer, prefs;
        std::vector<std::string> logLines;
        std::pair<std::string, std::string> event;
        std::string box;
    };
    // HLM04 and HLM05 name the cause in the box, HLM06 and HLM07 only the code. A dropped
    // connection is logged as -1005 and a refused one, on port 1, as -1004. The broken answer is
    // the identity's address with 24 more bytes, so an address of 22 characters gives
    // responseLen=46.
    const std::vector<Case> cases = {
        {"drop",
         server->url("api"),
         kPrefsWithLanguage,
         {"Launcher: HLM04 error - domain=NSURLErrorDomain code=-1005 desc=The network connection was lost. context=" +
          api},
         {"ErrorLog: HLM04", "ErrorLog: HLM04 domain=NSURLErrorDomain code=-1005 url=" + api},
         "The Qavra servers could not be reached: The network connection was lost. (HLM04). Please check your "
         "internet connection. Would you like to open the support site?"},
        // The description is the launcher's language too, not the process locale's; the log keeps English.
        {"drop",
         server->url("api"),
         "<QAVRA><CONFIG><LANGUAGE>de</LANGUAGE></CONFIG></QAVRA>",
         {"Launcher: HLM04 error - domain=NSURLErrorDomain code=-1005 desc=The network connection was lost. context=" +
          api},
         {"ErrorLog: HLM04", "ErrorLog: HLM04 domain=NSURLErrorDomain code=-1005 url=" + api},
         "Die Qavra-Server sind nicht erreichbar: Die Netzwerkverbindung wurde unterbrochen. (HLM04). Bitte prüfe "
         "deine Internetverbindung. Möchtest du die Support-Website öffnen?"},
        {"ok",
         "http://127.0.0.1:1",
         kPrefsWithLanguage,
         {"Launcher: HLM04 error - domain=NSURLErrorDomain code=-1004 desc=Could not connect to the server. context=" +
          dead},
         {"ErrorLog: HLM04", "ErrorLog: HLM04 domain=NSURLErrorDomain code=-1004 url=" + dead},
         "The Qavra servers could not be reached: Could not connect to the server. (HLM04). Please check your "
         "internet connection. Would you like to open the support site?"},
        {"badjson",
         server->url("api"),
         kPrefsWithLanguage,
         {"Launcher: HLM05 error - domain=NSCocoaErrorDomain code=3840 desc=The data couldn't be read because it "
          "isn't in the correct format. context=responseLen=" +
          std::to_string(24 + identity.size())},
         {"ErrorLog: HLM05",
          "ErrorLog: HLM05 domain=NSCocoaErrorDomain code=3840 responseLen=" + std::to_string(24 + identity.size())},
         "The Qavra servers could not be reached: The data couldn't be read because it isn't in the correct format. "
         "(HLM05). Please check your internet connection. Would you like to open the support site?"},
        {"missing",
         server->url("api"),
         kPrefsWithLanguage,
         {"Launcher: HLM06 missing auth fields - launcher=" + identity + " url=" + identity + "/ realm="},
         {"ErrorLog: HLM06", "ErrorLog: HLM06 launcher=" + identity + " url=" + identity + "/ realm="},
         "There was a problem communicating with the Qavra servers (HLM06). Please try again later. Would you like "
         "to open the support site?"},
        {"ok",
         server->url("api"),
         "<QAVRA><WEB_LAUNCHER_URL_OVERRIDE>ftp://files.test/x</WEB_LAUNCHER_URL_OVERRIDE></QAVRA>",
         {"Launcher: HLM07 invalid WEB_LAUNCHER_URL_OVERRIDE value: ftp://files.test/x"},
         {"ErrorLog: HLM07", "ErrorLog: HLM07 invalid WEB_LAUNCHER_URL_OVERRIDE=ftp://files.test/x"},
         "There was a problem communicating with the Qavra servers (HLM07). Please try again later. Would you like "
         "to open the support site?"},
    };
    for (const auto& c : cases) {
        server->control(R"({"auth": ")" + c.auth + R"("})");
        LauncherSettings s = server->settings();
        s.defaultServerUrl = c.defaultServer;
        Harness h(s, c.prefs);
        EXPECT_FALSE(h.app->SetLoginURL()) << c.box;
        for (const auto& line : c.logLines)
            EXPECT_TRUE(Contains(LauncherLogTexts(), line)) << line << "\n" << LauncherLogText();
        EXPECT_EQ(CrashEvents(), (std::vector<std::pair<std::string, std::string>>{c.event})) << c.box;
        ASSERT_EQ(h.messages.shown.size(), 1u) << c.box;
        EXPECT_EQ(h.messages.shown[0].kind, "error");
        EXPECT_EQ(h.messages.shown[0].text, c.box);
        EXPECT_EQ(h.exits, std::vector<int>{0}) << "the error box ends the launcher";
        // Empty in the HLM07 row too, where the backend's answer was good: a failed call leaves no
        // address that a caller could load.
        EXPECT_TRUE(h.app->QAVRA_LOGIN_URL.empty());
    }
    // The transport failure also names the lower layer's error.
    server->control(R"({"auth": "drop"})");
    {
        Harness h(server->settings(), kPrefsWithLanguage);
        h.app->SetLoginURL();
        // The launcher's own number -1005 stands for several curl failures, 52 here and 18 in the
        // scripted test, so this second line is what tells them apart.
        EXPECT_NE(LauncherLogText().find("Launcher: HLM04 underlying error - domain=CURLErrorDomain code=52 desc="),
                  std::string::npos)
            << LauncherLogText();
    }

    // An empty answer without an error only leaves a line; nothing ends.
    server->control(R"({"auth": "nodata"})");
    Harness h(server->settings(), kPrefsWithLanguage);
    // True although no login information came, so the result cannot be read as proof that there is
    // an address to load.
    EXPECT_TRUE(h.app->SetLoginURL());
    EXPECT_TRUE(Contains(LauncherLogTexts(), "Launcher: SetLoginURL received nil response data without error"));
    EXPECT_TRUE(h.messages.shown.empty());
    EXPECT_TRUE(h.exits.empty());
    EXPECT_TRUE(CrashEvents().empty());
}

// A code exchange against the backend, from a sign-in done the way the page's form does it.
class ExchangeTest : public WebLoginTest {
protected:
    void SetUp() override {
        WebLoginTest::SetUp();
        h.reset();
        h = std::make_unique<Harness>(server->settings(), kPrefsWithLanguage);
        ASSERT_TRUE(h->app->SetLoginURL());
        // Token requests are counted from here, because the shared backend still holds those of
        // earlier tests.
        tokensBefore = server->requests("/openid-connect/token").size();
    }
    std::size_t tokenRequests() const { return server->requests("/openid-connect/token").size() - tokensBefore; }
    std::unique_ptr<Harness> h;
    std::size_t tokensBefore = 0;
};

TEST_F(ExchangeTest, OneTokenRequestWithTheExactBodyAndHeadersAndASecondReportSendsNothing) {
    const std::string redirect = server->signInAndGetCodeRedirect();
    ASSERT_EQ(redirect.rfind(kRedirect + "/?", 0), 0u) << redirect;
    const std::string codePart = *AccessCodePart(redirect);

    // The whole exchange runs inside this call, including the load of the next page, so the
    // results can be checked straight after it without a main loop.
    h->app->webViewDidReceiveServerRedirectForProvisionalNavigation(redirect);
    ASSERT_EQ(tokenRequests(), 1u);
    const Json::Value request = server->requests("/openid-connect/token").back();
    EXPECT_EQ(request["method"].asString(), "POST");
    EXPECT_EQ(request["body"].asString(), "grant_type=authorization_code&" + codePart +
                                              "&redirect_url=http://qavralauncher&client_id=Game_Launcher");
    EXPECT_EQ(request["headers"]["content-type"].asString(), "application/x-www-form-urlencoded");
    EXPECT_EQ(request["headers"]["accept"].asString(), "application/json");
    // curl can add an Expect header to a POST by itself; this request has to go out without one.
    EXPECT_FALSE(request["headers"].isMember("expect"));
    EXPECT_EQ(request["token_request"].asString(), "accepted");

    // The whole answer is the token, unparsed.
    const std::string firstToken = h->app->accessToken;
    const Json::Value token = parseJsonText(firstToken);
    EXPECT_EQ(token["token_type"].asString(), "Bearer");
    const std::string jwt = token["access_token"].asString();
    // A missing field reads as an empty string, and searching for that succeeds in any text, so
    // the leak check needs a token of some length.
    ASSERT_GT(jwt.size(), 20u);
    EXPECT_TRUE(h->app->bCanLaunchQavra);
    EXPECT_EQ(h->app->launches, 1);
    EXPECT_EQ(h->view.loads, std::vector<std::string>{h->settings.slideshowUrl});
    EXPECT_FALSE(h->app->bProcessingAccessCode);
    EXPECT_EQ(h->app->lastProcessedAccessCodeFingerprint, AccessCodeFingerprintOf(codePart));
    EXPECT_FALSE(h->app->lastNavigatedURL.has_value()) << "the redirect address is not remembered";

    h->app->webViewDidReceiveServerRedirectForProvisionalNavigation(redirect);
    EXPECT_EQ(tokenRequests(), 1u) << "a repeated report of the same code sends nothing";
    EXPECT_EQ(h->app->launches, 1);
    EXPECT_EQ(h->app->accessToken, firstToken);
    const std::string duplicate =
        "Duplicate Qavra Scheme ignored processing=0 codeLen=" + std::to_string(codePart.size());
    EXPECT_TRUE(Contains(LauncherLogTexts(), "Launcher: " + duplicate));
    // While an exchange runs, the same guard answers with the in-progress flag.
    h->app->bProcessingAccessCode = true;
    // This code is new, so it is the flag and not the fingerprint that turns it away. The length
    // is 5 for "code=", 20 for "qavra_refresh_token." and 5 for "other", hence codeLen=30.
    EXPECT_FALSE(h->app->BeginProcessingAccessCode("code=qavra_refresh_token.other"));
    EXPECT_TRUE(Contains(LauncherLogTexts(), "Launcher: Duplicate Qavra Scheme ignored processing=1 codeLen=30"));
    h->app->bProcessingAccessCode = false;
    // With the flag down again, an empty code and one without a fingerprint are each turned away
    // for their own reason and leave their own line.
    EXPECT_FALSE(h->app->BeginProcessingAccessCode(""));
    EXPECT_FALSE(h->app->BeginProcessingAccessCode("code=\xff"));
    for (const char* line :
         {"Launcher: Webview loaded some URL.", "Launcher: Found Qavra Scheme.", "Launcher: Access Code Received.",
          "Launcher: Ignoring empty Qavra access code.", "Launcher: Ignoring Qavra access code with no fingerprint."})
        EXPECT_TRUE(Contains(LauncherLogTexts(), line)) << line;

    // The token and the code stay out of the log and the crash reports (which carry the log and
    // the breadcrumbs).
    SentryMessage("ErrorLog: test", std::string("after the exchange"));
    const std::string reports = CrashReportsText();
    // These two make sure that there is something to search: a report without log and breadcrumbs
    // would hold no secret either, and the loop below would prove nothing.
    ASSERT_NE(reports.find(duplicate), std::string::npos) << "the report carries the breadcrumbs";
    ASSERT_NE(reports.find("Launcher: Access Code Received."), std::string::npos) << "the report carries the log";
    // Three secrets: the signed token, the refresh token, and the code without its "code=", so
    // that it is found even where it stands alone.
    for (const std::string& secret : {jwt, token["refresh_token"].asString(), codePart.substr(5)}) {
        EXPECT_EQ(LauncherLogText().find(secret), std::string::npos);
        EXPECT_EQ(reports.find(secret), std::string::npos);
    }
}

TEST_F(ExchangeTest, AFailedExchangeReloadsTheLoginPageAndTheSameCodeMayBeTriedAgain) {
    struct Case {
        const char* mode;
        const char* line;
        std::string breadcrumb;  // empty: none
    };
    const std::vector<Case> cases = {
        {"fail", "Launcher: Access Code Not Found.", "Access code exchange failed status=400 responseLen="},
        {"error", "Launcher: Access Code Not Found.", "Access code exchange failed status=500 responseLen="},
        // 204 is a success without a body: the empty token is what fails.
        {"empty", "Launcher: Access Code Received.", ""},
    };
    for (const auto& c : cases) {
        // The old launcher has to go before the next is built. A plain assignment would build the
        // new one first and then destroy the old, whose destructor would close crash reporting
        // under the new launcher.
        h.reset();
        h = std::make_unique<Harness>(server->settings(), kPrefsWithLanguage);
        ASSERT_TRUE(h->app->SetLoginURL());
        const std::size_t before = server->requests("/openid-connect/token").size();
        const std::string redirect = server->signInAndGetCodeRedirect();
        // Set only after the code was fetched, and put back to "ok" at the end of the row, where
        // the same code gets its second try.
        server->control(std::string(R"({"token": ")") + c.mode + R"("})");
        h->app->webViewDidReceiveServerRedirectForProvisionalNavigation(redirect);
        EXPECT_TRUE(h->app->accessToken.empty()) << c.mode;
        EXPECT_FALSE(h->app->bCanLaunchQavra) << c.mode;
        EXPECT_EQ(h->app->launches, 0) << c.mode;
        EXPECT_EQ(h->view.loads, std::vector<std::string>{h->app->QAVRA_LOGIN_URL}) << c.mode;
        // No game is started after a failure, so the delegate looks once at whether to show the
        // button for a deferred update.
        EXPECT_EQ(h->app->deferChecks, 1) << c.mode;
        // The fingerprint is forgotten after a failure. If it stayed, the second report of the
        // same code below would be dropped as a duplicate, and the player could not sign in with
        // it.
        EXPECT_FALSE(h->app->lastProcessedAccessCodeFingerprint.has_value()) << c.mode;
        EXPECT_TRUE(Contains(LauncherLogTexts(), c.line)) << c.mode;
        SentryMessage("ErrorLog: test", std::string("breadcrumbs"));
        if (c.breadcrumb.empty()) {
            EXPECT_EQ(CrashReportsText().find("Access code exchange failed status=204"), std::string::npos);
        } else {
            EXPECT_NE(CrashReportsText().find(c.breadcrumb), std::string::npos) << c.mode;
        }

        server->control(R"({"token": "ok"})");
        h->app->webViewDidReceiveServerRedirectForProvisionalNavigation(redirect);
        EXPECT_EQ(server->requests("/openid-connect/token").size() - before, 2u) << c.mode;
        EXPECT_FALSE(h->app->accessToken.empty()) << c.mode;
        EXPECT_EQ(h->app->launches, 1) << c.mode;
    }

    // A token endpoint nobody answers: a transport failure with its code in the breadcrumb.
    h.reset();
    h = std::make_unique<Harness>(server->settings(), kPrefsWithLanguage);
    ASSERT_TRUE(h->app->SetLoginURL());
    // Nothing is expected to listen on port 1, so no answer comes at all: the breadcrumb has
    // status 0, length 0 and the transport error's number.
    h->app->QAVRA_ACCESS_CODE_URL = "http://127.0.0.1:1/token";
    h->app->webViewDidReceiveServerRedirectForProvisionalNavigation(kRedirect + "/?code=qavra_refresh_token.dead");
    EXPECT_TRUE(h->app->accessToken.empty());
    SentryMessage("ErrorLog: test", std::string("breadcrumbs"));
    EXPECT_NE(CrashReportsText().find("Access code exchange failed status=0 responseLen=0 errorCode=-1004"),
              std::string::npos);
}

TEST_F(ExchangeTest, TheGameStartsOnlyWhenNoUpdateIsInTheWayAndARegistrationGetsTheWelcomePage) {
    struct Case {
        bool updating, deferRequested, running, registration;
        int launches, deferChecks;
        bool welcome;
    };
    // The two counters are each other's opposite: either the game starts or the update button is
    // looked at. An update holds the start back unless its deferral was requested, and a running
    // game holds it back too. bCanLaunchQavra is true in all five rows, since the token came in
    // each of them.
    for (const auto& c : std::vector<Case>{{false, false, false, false, 1, 0, false},
                                           {true, false, false, false, 0, 1, false},
                                           {true, true, false, false, 1, 0, false},
                                           {false, false, true, false, 0, 1, false},
                                           {false, false, false, true, 1, 0, true}}) {
        h.reset();
        h = std::make_unique<Harness>(server->settings(), kPrefsWithLanguage);
        ASSERT_TRUE(h->app->SetLoginURL());
        h->app->bIsCurrentlyUpdating = c.updating;
        h->app->bDeferUpdateRequested = c.deferRequested;
        h->app->gameRunning = c.running;
        std::string redirect = server->signInAndGetCodeRedirect();
        // Put in right after the question mark: "/?code=X" becomes "/?registration=new&code=X", so
        // the code stays whole and can still be exchanged.
        if (c.registration) redirect.insert(redirect.find('?') + 1, "registration=new&");
        h->app->webViewDidReceiveServerRedirectForProvisionalNavigation(redirect);
        EXPECT_TRUE(h->app->bCanLaunchQavra);
        EXPECT_EQ(h->app->launches, c.launches) << c.updating << c.deferRequested << c.running;
        EXPECT_EQ(h->app->deferChecks, c.deferChecks) << c.updating << c.deferRequested << c.running;
        const std::string page = c.welcome ? h->settings.slideshowUrl + "?registration=true" : h->settings.slideshowUrl;
        EXPECT_EQ(h->view.loads, std::vector<std::string>{page});
        // The flag is down again once the welcome page was asked for, so it does not carry over to
        // a later load.
        EXPECT_FALSE(h->app->bShowWelcomeScreen);
    }
}

// Whoever answers the redirect host would read the code. The view is told not to go there first,
// whatever led it there and whatever waits on the page, and only then is the code exchanged; the
// ignored load's failure, the repeat and an address without a code bring no box and no second
// exchange.
TEST_F(ExchangeTest, TheRedirectAddressIsNeverLoadedAndItsCodeIsExchangedOnce) {
    const std::string content = server->url("content");
    struct Case {
        const char* name;
        std::string prefs;
        bool newWindowAsked;
    };
    // The second row raises the flag that would send the next navigation to the browser; the third
    // has the guard for the override's first load still up. Both would act on a navigation
    // themselves, so the redirect address has to be recognised before them.
    const std::vector<Case> cases = {
        {"the sign-in's redirect", kPrefsWithLanguage, false},
        {"a page's new window", kPrefsWithLanguage, true},
        {"the override page's first load",
         "<QAVRA><WEB_LAUNCHER_URL_OVERRIDE>" + content + "/web/launcher</WEB_LAUNCHER_URL_OVERRIDE></QAVRA>", false},
    };
    for (const auto& c : cases) {
        h.reset();
        h = std::make_unique<Harness>(server->settings(), c.prefs);
        ASSERT_TRUE(h->app->SetLoginURL()) << c.name;
        h->app->bShouldOpenNewBrowserWindow = c.newWindowAsked;
        const std::size_t before = server->requests("/openid-connect/token").size();
        auto sent = [&] { return server->requests("/openid-connect/token").size() - before; };
        const std::string redirect = server->signInAndGetCodeRedirect();

        // A value no count here will reach, so that a callback which never ran cannot pass for a
        // count of 0.
        std::size_t sentAtAnswer = 99;
        const Decision d = Decide(*h->app, redirect, [&] { sentAtAnswer = sent(); });
        EXPECT_EQ(d.answers, 1) << c.name;
        EXPECT_FALSE(d.allowed) << c.name;
        EXPECT_EQ(sentAtAnswer, 0u) << c.name << ": the view is told before the exchange";
        EXPECT_EQ(sent(), 1u) << c.name;
        EXPECT_FALSE(h->app->accessToken.empty()) << c.name;
        EXPECT_EQ(h->app->launches, 1) << c.name;
        EXPECT_EQ(h->view.loads, std::vector<std::string>{h->settings.slideshowUrl}) << c.name;
        EXPECT_TRUE(h->browser.opened.empty()) << c.name << ": the browser would load it";
        // Both flags are used up by the redirect although nothing was loaded. Left up, the first
        // would send a later navigation to the browser, and the second would judge the ignored
        // load's own failure, reported next, as one of the override page.
        EXPECT_FALSE(h->app->bShouldOpenNewBrowserWindow) << c.name;
        EXPECT_FALSE(h->app->bAwaitingInitialWebLauncherOverrideNavigation) << c.name;

        // WebKit ends the ignored load as interrupted (or cancelled); it is no failure of anything.
        for (const LoginError& e : {LoginError{"WebKitErrorDomain", 102, "Frame load interrupted", nullptr},
                                    LoginError{"NSURLErrorDomain", -999, "Load cancelled", nullptr}})
            h->app->webViewDidFailProvisionalNavigation(e);
        // The same address again: refused as before, but the fingerprint keeps it from a second
        // exchange and the view is not sent anywhere.
        const Decision again = Decide(*h->app, redirect);
        EXPECT_EQ(again.answers, 1) << c.name;
        EXPECT_FALSE(again.allowed) << c.name;
        EXPECT_EQ(sent(), 1u) << c.name;
        EXPECT_EQ(h->view.loads.size(), 1u) << c.name;
        EXPECT_TRUE(h->messages.shown.empty()) << c.name;
        EXPECT_TRUE(h->exits.empty()) << c.name;
        // That line is written when the override guard is still up as an interrupted load comes
        // in, so its absence shows that the guard was down by then.
        for (const auto& line : LauncherLogTexts())
            EXPECT_EQ(line.find("Ignoring non-fatal"), std::string::npos) << c.name << ": " << line;
    }

    // Without a code the address is not loaded either; the login page comes back.
    h->view.loads.clear();
    // h is still the launcher of the last row, the one with the override, so the address that
    // comes back here is the override page.
    EXPECT_FALSE(Decide(*h->app, kRedirect + "/?session_state=1").allowed);
    EXPECT_EQ(h->view.loads, std::vector<std::string>{h->app->QAVRA_LOGIN_URL});
    // Every other address is left to the view, a look-alike host included.
    h->view.loads.clear();
    for (const std::string& url : {h->app->QAVRA_LOGIN_URL, h->settings.slideshowUrl,
                                   std::string("http://qavralauncher.evil.test/?code=qavra_refresh_token.x")}) {
        // The look-alike begins with the redirect host and even carries a code, so a comparison of
        // beginnings would take it.
        const Decision d = Decide(*h->app, url);
        EXPECT_EQ(d.answers, 1) << url;
        EXPECT_TRUE(d.allowed) << url;
    }
    EXPECT_TRUE(h->view.loads.empty());
}

TEST_F(WebLoginTest, RedirectMarkersSetTheLoginState) {
    Harness h(server->settings(), kPrefsWithLanguage);
    ASSERT_TRUE(h.app->SetLoginURL());
    struct Case {
        std::string address;
        std::optional<bool> loggedIn;  // nothing: unchanged
        bool remembered;
        std::vector<std::string> loads;
    };
    const std::vector<Case> cases = {
        {"https://web.test/web/launcher/", true, true, {}},
        {"https://web.test/web/logout/", false, true, {}},
        // The logged-in marker wins over the login service's path.
        {"https://id.test/realms/qavra/protocol/openid-connect/x/launcher/", true, true, {}},
        {"https://id.test/realms/qavra/protocol/openid-connect/auth?x=1", false, true, {}},
        {"https://web.test/elsewhere", std::nullopt, true, {}},
        // The redirect address without a code goes back to the login page.
        {kRedirect + "/?session_state=1", std::nullopt, false, {h.app->QAVRA_LOGIN_URL}},
        // A host that merely begins like the redirect address is not it.
        {"http://qavralauncher.evil.test/?code=qavra_refresh_token.x", std::nullopt, true, {}},
    };
    for (const auto& c : cases) {
        // Each row starts from the opposite of what it expects, so a marker that did nothing would
        // be noticed. Rows that expect no change start from true and must still be true
        // afterwards.
        h.app->bLoggedIn = !c.loggedIn.value_or(false);
        const bool before = h.app->bLoggedIn;
        h.app->lastNavigatedURL.reset();
        h.view.loads.clear();
        h.app->webViewDidReceiveServerRedirectForProvisionalNavigation(c.address);
        EXPECT_EQ(h.app->bLoggedIn, c.loggedIn.value_or(before)) << c.address;
        EXPECT_EQ(h.app->lastNavigatedURL.has_value(), c.remembered) << c.address;
        EXPECT_EQ(h.view.loads, c.loads) << c.address;
    }
    // The look-alike address carried a code as well, and it was not sent on. Zero can be expected
    // because no test of this suite exchanges a code.
    EXPECT_EQ(server->requests("/openid-connect/token").size(), 0u);
    EXPECT_EQ(h.app->deferChecks, 4);
}

TEST_F(WebLoginTest, NewWindowsGoToTheBrowserAndOnlyWebAddressesAreLoadedOrHandedOn) {
    Harness h(server->settings(), kPrefsWithLanguage);
    const std::string article = server->url("content") + "/static/web/launcher/article.html";
    EXPECT_TRUE(Decide(*h.app, article).allowed) << "no new window asked for yet";
    // A request for a new window loads the address in the launcher's own view and raises the flag.
    // The navigation this causes is then cancelled in the decision and its address handed to the
    // browser, so the player's page stays.
    h.app->webViewCreateWebViewForNavigationAction(article);
    EXPECT_EQ(h.view.loads, std::vector<std::string>{article});
    EXPECT_TRUE(h.app->bShouldOpenNewBrowserWindow);
    EXPECT_TRUE(Decide(*h.app, "about:blank").allowed) << "no host: not the new window";
    EXPECT_FALSE(Decide(*h.app, article).allowed);
    EXPECT_EQ(h.browser.opened, std::vector<std::string>{article});
    EXPECT_TRUE(Decide(*h.app, article).allowed) << "only the next navigation";

    h.view.loads.clear();
    // None of these is http or https, so the view is not loaded and the flag not raised.
    for (const char* other : {"file:///etc/passwd", "javascript:alert(1)", "mailto:a@b.test", "ftp://files.test/x"}) {
        h.app->webViewCreateWebViewForNavigationAction(other);
        EXPECT_FALSE(h.app->bShouldOpenNewBrowserWindow) << other;
    }
    EXPECT_TRUE(h.view.loads.empty());
    // A navigation with a host but another scheme is cancelled and never reaches the browser.
    h.app->bShouldOpenNewBrowserWindow = true;
    // The flag was raised by hand above, because the call for a new window does not raise it for
    // such an address. The navigation is still refused, so the scheme is checked at this second
    // place too, and once more in OpenNewBrowserWindow.
    EXPECT_FALSE(Decide(*h.app, "ftp://files.test/x").allowed);
    h.app->OpenNewBrowserWindow("smb://share.test/x");
    EXPECT_EQ(h.browser.opened, std::vector<std::string>{article});
}

TEST_F(WebLoginTest, PageLanguageSwitchesTheLauncherAndIsWrittenToPrefs) {
    Harness h(server->settings(), kPrefsWithLanguage);
    // The language is taken from the middle of the query: "kc_locale=fr&tab=1" gives "fr". It
    // changes the current language, the menu titles and the prefs file in one call.
    h.app->webViewDidFinishNavigation("https://id.test/auth?client_id=Game_Launcher&kc_locale=fr&tab=1");
    EXPECT_EQ(h.app->m_Localization.GetCurrentLanguage(), "fr");
    EXPECT_EQ(h.view.titles[MenuItem::AboutQavra], h.app->m_Localization.GetText("menumac.about"));
    EXPECT_NE(readFile(GetPrefsFilePath()).find("<LANGUAGE>fr</LANGUAGE>"), std::string::npos);
    // An unknown language changes nothing, but the current one is written all the same.
    fs::remove(GetPrefsFilePath());
    // The file was removed first, so its being there afterwards proves that this call wrote it.
    h.app->webViewDidFinishNavigation("https://id.test/auth?kc_locale=xx");
    EXPECT_EQ(h.app->m_Localization.GetCurrentLanguage(), "fr");
    EXPECT_NE(readFile(GetPrefsFilePath()).find("<LANGUAGE>fr</LANGUAGE>"), std::string::npos);
    EXPECT_TRUE(Contains(LauncherLogTexts(), "Launcher: Unknown Lanaguage: 'xx'"));
    fs::remove(GetPrefsFilePath());
    h.app->webViewDidFinishNavigation("https://id.test/auth?lang=de");
    EXPECT_FALSE(fs::exists(GetPrefsFilePath()));
}

TEST_F(WebLoginTest, OverridePageGuardFailsClosedOnlyOnItsFirstFatalLoadFailure) {
    const std::string content = server->url("content");
    const std::string prefs =
        "<QAVRA><WEB_LAUNCHER_URL_OVERRIDE>" + content + "/web/drop</WEB_LAUNCHER_URL_OVERRIDE></QAVRA>";
    struct Case {
        std::string domain;
        long code;
        bool fatal;
        bool guardAfter;
        std::string line;
    };
    // A cancelled load leaves the guard up, since the page's real first load can still follow. An
    // interruption takes it down without a box. The third kind is fatal: it takes the guard down
    // and ends the launcher with HLM08.
    const std::vector<Case> cases = {
        {"NSURLErrorDomain", -999, false, true, ""},
        {"WebKitErrorDomain", 102, false, false,
         "Launcher: Ignoring non-fatal initial override provisional navigation interruption domain=WebKitErrorDomain "
         "code=102"},
        {"WebKitNetworkError", 399, true, false,
         "Launcher: HLM08 WEB_LAUNCHER_URL_OVERRIDE navigation failed url=" + content +
             "/web/drop domain=WebKitNetworkError code=399"},
    };
    for (const auto& c : cases) {
        Harness h(server->settings(), prefs);
        ASSERT_TRUE(h.app->SetLoginURL());
        ASSERT_TRUE(h.app->bAwaitingInitialWebLauncherOverrideNavigation);
        h.app->webViewDidFailProvisionalNavigation({c.domain, c.code, "Load failed", nullptr});
        EXPECT_EQ(h.app->bAwaitingInitialWebLauncherOverrideNavigation, c.guardAfter) << c.code;
        if (!c.line.empty()) {
            EXPECT_TRUE(Contains(LauncherLogTexts(), c.line)) << c.line << "\n" << LauncherLogText();
        }
        EXPECT_EQ(h.messages.shown.size(), c.fatal ? 1u : 0u) << c.code;
        if (c.fatal) {
            // "Load failed" stands untranslated, because this domain and number have no text of
            // their own in the language files.
            EXPECT_EQ(h.messages.shown[0].text,
                      "The Qavra servers could not be reached: Load failed (HLM08). Please "
                      "check your internet connection. Would you like to open the support site?");
            EXPECT_EQ(CrashEvents(),
                      (std::vector<std::pair<std::string, std::string>>{{"ErrorLog: HLM08",
                                                                         "ErrorLog: HLM08 override navigation failed "
                                                                         "domain=WebKitNetworkError code=399 url=" +
                                                                             content + "/web/drop"}}));
            EXPECT_EQ(h.exits, std::vector<int>{0});
        }
        // Once the guard is down, later failures are nobody's business.
        h.messages.shown.clear();
        // This error is reported to show that it no longer brings a box. In the first row the
        // guard is still up, so nothing is claimed for it.
        h.app->webViewDidFailProvisionalNavigation({"NSURLErrorDomain", -1004, "x", nullptr});
        if (!c.guardAfter) {
            EXPECT_TRUE(h.messages.shown.empty());
        }
    }

    // The first redirect or finish takes the guard down as well.
    Harness h(server->settings(), prefs);
    ASSERT_TRUE(h.app->SetLoginURL());
    h.app->webViewDidReceiveServerRedirectForProvisionalNavigation(content + "/web/launcher/");
    EXPECT_FALSE(h.app->bAwaitingInitialWebLauncherOverrideNavigation);
    EXPECT_TRUE(Contains(LauncherLogTexts(),
                         "Launcher: Initial WEB_LAUNCHER_URL_OVERRIDE redirect observed; clearing "
                         "provisional fail-closed guard."));
    // Raised by hand, so that the finish has to take it down itself; the redirect above had
    // already done so.
    h.app->bAwaitingInitialWebLauncherOverrideNavigation = true;
    h.app->webViewDidFinishNavigation(content + "/web/launcher/");
    EXPECT_FALSE(h.app->bAwaitingInitialWebLauncherOverrideNavigation);
}

// Scripted answers for what the backend cannot send: a body that is not UTF-8, a bare "null".
class ScriptedHttp : public LoginHttpClient {
public:
    LoginHttpResult get(const std::string&) override { return getAnswer; }
    LoginHttpResult post(const std::string&, const std::string&, const std::vector<std::string>&) override {
        ++posts;
        return postAnswer;
    }
    // Address, body and headers are ignored; each kind of request has one fixed answer, and posts
    // tells whether an exchange was tried.
    LoginHttpResult getAnswer, postAnswer;
    int posts = 0;
};

TEST(WebLoginScripted, ATokenThatIsNotUtf8FailsAndANullAnswerStartsWithoutAToken) {
    LauncherSettings s;
    s.defaultServerUrl = "https://api.test";
    s.loginRedirectUri = "http://qavralauncher";
    s.slideshowUrl = "https://content.test/static/web/launcher/embed.html";
    const std::string info = R"({"launcher": "https://id.test", "url": "https://id.test/", "realm": "qavra"})";
    {
        Harness h(s, kPrefsWithLanguage);
        auto http = std::make_unique<ScriptedHttp>();
        // Kept before the client is moved into the delegate, which owns it from then on. The
        // pointer is good as long as h.app lives and loginHttp is not replaced, and lets the test
        // change the answers between calls.
        ScriptedHttp* scripted = http.get();
        h.app->loginHttp = std::move(http);
        scripted->getAnswer.status = 200;
        scripted->getAnswer.body = info;
        ASSERT_TRUE(h.app->SetLoginURL());
        scripted->postAnswer.status = 200;
        scripted->postAnswer.body = "\xff\xfe token";
        h.app->webViewDidReceiveServerRedirectForProvisionalNavigation(
            "http://qavralauncher/?code=qavra_refresh_token.1");
        EXPECT_EQ(scripted->posts, 1);
        EXPECT_TRUE(h.app->accessToken.empty());
        EXPECT_FALSE(h.app->bCanLaunchQavra);
    }
    {
        // Not an object: the members are missing.
        Harness h(s, kPrefsWithLanguage);
        auto list = std::make_unique<ScriptedHttp>();
        list->getAnswer.status = 200;
        // A list is valid JSON, so this is HLM06 and not HLM05. "(nil)" marks a field that is
        // missing, while the earlier test has "realm=" with nothing behind it.
        list->getAnswer.body = R"(["https://id.test"])";
        h.app->loginHttp = std::move(list);
        EXPECT_FALSE(h.app->SetLoginURL());
        EXPECT_TRUE(
            Contains(LauncherLogTexts(), "Launcher: HLM06 missing auth fields - launcher=(nil) url=(nil) realm=(nil)"));
    }

    {
        // An answer cut off after its status line: a transport failure that also names the status.
        Harness h(s, kPrefsWithLanguage);
        auto cut = std::make_unique<ScriptedHttp>();
        cut->getAnswer.status = 502;
        // Status and error together: the error decides which failure it is, and the status only
        // adds a line of its own.
        cut->getAnswer.error = LoginErrorFromCurl(18, "transfer closed with 10 bytes remaining to read");
        h.app->loginHttp = std::move(cut);
        EXPECT_FALSE(h.app->SetLoginURL());
        const auto log = LauncherLogTexts();
        EXPECT_TRUE(Contains(log,
                             "Launcher: HLM04 error - domain=NSURLErrorDomain code=-1005 desc=The network "
                             "connection was lost. context=https://api.test/api/auth"));
        EXPECT_TRUE(Contains(log,
                             "Launcher: HLM04 underlying error - domain=CURLErrorDomain code=18 desc=transfer "
                             "closed with 10 bytes remaining to read"));
        EXPECT_TRUE(Contains(log, "Launcher: HLM04 HTTP status=502"));
        // No error, no line.
        const std::size_t lines = LauncherLogTexts().size();
        h.app->LogNSError(nullptr, "HLM04", "x");
        EXPECT_EQ(LauncherLogTexts().size(), lines);
    }

    {
        // Nested deeper than the reader's stack limit: it throws rather than failing. The answer
        // is unreadable all the same, with its box and event, and nothing escapes the call.
        Harness h(s, kPrefsWithLanguage);
        auto deep = std::make_unique<ScriptedHttp>();
        deep->getAnswer.status = 200;
        // The brackets are balanced, so only the depth makes the text unreadable; 1500 of each
        // give the 3000 bytes reported as responseLen.
        deep->getAnswer.body = std::string(1500, '[') + std::string(1500, ']');
        h.app->loginHttp = std::move(deep);
        EXPECT_FALSE(h.app->SetLoginURL());
        ASSERT_EQ(h.messages.shown.size(), 1u);
        EXPECT_EQ(h.messages.shown[0].kind, "error");
        EXPECT_NE(h.messages.shown[0].text.find("(HLM05)"), std::string::npos) << h.messages.shown[0].text;
        EXPECT_EQ(
            CrashEvents(),
            (std::vector<std::pair<std::string, std::string>>{{"ErrorLog: HLM05",
                                                               "ErrorLog: HLM05 domain=NSCocoaErrorDomain code=3840 "
                                                               "responseLen=3000"}}));
        EXPECT_EQ(h.exits, std::vector<int>{0});
    }

    Harness bare(s, kPrefsWithLanguage);
    auto nullAnswer = std::make_unique<ScriptedHttp>();
    nullAnswer->getAnswer.status = 200;
    nullAnswer->getAnswer.body = "null";
    bare.app->loginHttp = std::move(nullAnswer);
    EXPECT_TRUE(bare.app->SetLoginURL());
    ASSERT_EQ(bare.messages.shown.size(), 1u);
    // The box is of kind "ok" and not "error", so the launcher goes on: the game may start without
    // a token, and it does so once.
    EXPECT_EQ(bare.messages.shown[0].kind, "ok");
    EXPECT_EQ(bare.messages.shown[0].text, bare.app->m_Localization.GetText("warn.credentials"));
    EXPECT_TRUE(bare.app->bCanLaunchQavra);
    EXPECT_EQ(bare.app->launches, 1);
    EXPECT_EQ(CrashEvents(),
              (std::vector<std::pair<std::string, std::string>>{{"ErrorLog: Login Server", "ErrorLog: Login Server"}}));
}

}  // namespace
