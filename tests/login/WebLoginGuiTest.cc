// The web login in the real launcher window on a private Xvfb display, against the development
// backend: the login page with its exact query (and a screenshot of it), the form leading to
// one token request, the duplicate report, the page language, a new-window link, and each
// failure HLM04-HLM08 with its dialog, log line and crash-report event.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <thread>

#include "AppDelegate.h"
#include "Folders.h"
#include "GlibMainThread.h"
#include "GtkLauncherWindow.h"
#include "GtkMessagePresenter.h"
#include "LauncherCrashReporting.h"
#include "Log.h"
#include "LoginTestSupport.h"
#include "LoginWebView.h"
#include "ScriptedPlatform.h"
#include "support/GtkTestLoop.h"

namespace fs = std::filesystem;
using namespace qavra::launcher;
using namespace qavra::test;
using namespace std::chrono_literals;

namespace qavra::test {
void FakeX11Click(int rootX, int rootY, const std::function<void()>& pump);
}

namespace {

GtkApplication* application() { return qavra::test::gtkTestApplication("com.qavra.launcher.logintest"); }

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return qavra::test::pumpGtkUntil(done, limit);
}

void pumpFor(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    pumpUntil([&] { return std::chrono::steady_clock::now() > end; }, time + 1s);
}

class LoginDelegate : public AppDelegate {
public:
    using AppDelegate::AppDelegate;
    void LaunchQavra() override { ++launches; }
    int launches = 0;
};

// The delegate on the real window, web view, boxes and main loop, in its own home.
struct GuiLogin {
    GuiLogin(const LoginDevServer& server, const std::string& prefs, LauncherSettings s)
        : settings(std::move(s)),
          window(application(), {}),
          presenter(window.window()),
          app(AppPlatform{mainThread, window, presenter, browser, power, spawner, defaults, settings,
                          [this](int status) { exits.push_back(status); }, [](std::chrono::seconds) {},
                          [] { return true; }}) {
        (void)server;
        Log_StartNewRunForTesting();
        if (!prefs.empty()) writeFile(GetPrefsFilePath(), prefs);
        StartSentry(settings);
        ConnectLoginWebView(window.webView(), app);
        g_signal_connect(window.webView(), "load-changed", G_CALLBACK(onLoadChanged), this);
        window.applyFonts();
        window.setVersionLabelText("1.2.0");
        window.show();
        app.m_Localization.SetLanguage("en");
        app.CheckForVerCurOverride();
    }
    ~GuiLogin() {
        webkit_web_view_stop_loading(view());
        g_signal_handlers_disconnect_by_data(window.webView(), &app);
        g_signal_handlers_disconnect_by_data(window.webView(), this);
        CloseSentry();
    }

    static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<GuiLogin*>(data);
        const char* uri = webkit_web_view_get_uri(view);
        if (event == WEBKIT_LOAD_REDIRECTED) self->redirects.push_back(uri ? uri : "");
        if (event == WEBKIT_LOAD_FINISHED) self->finished.push_back(uri ? uri : "");
    }
    bool finishedOn(const std::string& uri) const {
        return std::find(finished.begin(), finished.end(), uri) != finished.end();
    }
    WebKitWebView* view() const { return WEBKIT_WEB_VIEW(window.webView()); }
    void runScript(const std::string& script) {
        webkit_web_view_evaluate_javascript(view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    ScopedHome home;
    LauncherSettings settings;
    GlibMainThread mainThread;
    GtkLauncherWindow window;
    GtkMessagePresenter presenter;
    RecordingBrowser browser;
    ScriptedPowerInhibitor power;
    ScriptedProcessSpawner spawner;
    JsonFileUserDefaults defaults{GetUserDefaultsPath()};
    std::vector<int> exits;
    std::vector<std::string> redirects, finished;
    LoginDelegate app;
};

std::string SlideshowPathTail() {
    return "/static/web/launcher/embed.html";
}

const std::string kPrefs = "<QAVRA><CONFIG><LANGUAGE>en</LANGUAGE></CONFIG></QAVRA>";
const std::string kExactQuery =
    "client_id=Game_Launcher&redirect_uri=http%3A%2F%2Fqavralauncher%2F&login=true&response_type=code";

TEST(GuiLoginPage, ShownInTheWindowSignsInWithOneExactTokenRequestAndIgnoresTheRepeat) {
    LoginDevServer server;
    GuiLogin gui(server, kPrefs, server.settings());
    ASSERT_TRUE(gui.app.SetLoginURL());
    gui.app.SetWebAddress(gui.app.QAVRA_LOGIN_URL);
    ASSERT_TRUE(pumpUntil([&] { return gui.finishedOn(gui.app.QAVRA_LOGIN_URL); })) << LauncherLogText();
    const auto pages = server.requests("/openid-connect/auth");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0]["query"].asString(), kExactQuery);
    EXPECT_TRUE(pages[0]["query_ok"].asBool());
    EXPECT_FALSE(gui.app.bLoggedIn);

    // The page as the player sees it, inside the launcher window.
    pumpFor(700ms);
    const fs::path shot = binaryDir() / "tests/login/login_page.png";
    ASSERT_EQ(runCommand({"import", "-window", "root", shot.string()}).exitCode, 0);
    EXPECT_GT(std::stoi(runCommand({"identify", "-format", "%k", shot.string()}).out), 16);

    // The player presses "Sign in" (the form's own submit).
    gui.runScript("document.getElementById('kc-login').click();");
    ASSERT_TRUE(pumpUntil([&] { return !gui.app.accessToken.empty() && gui.finishedOn(gui.settings.slideshowUrl); }))
        << LauncherLogText();
    std::string codeRedirect;
    for (const auto& r : gui.redirects)
        if (r.rfind("http://qavralauncher/", 0) == 0) codeRedirect = r;
    ASSERT_FALSE(codeRedirect.empty());
    const auto tokens = server.requests("/openid-connect/token");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0]["body"].asString(), "grant_type=authorization_code&" + *AccessCodePart(codeRedirect) +
                                                "&redirect_url=http://qavralauncher&client_id=Game_Launcher");
    EXPECT_EQ(tokens[0]["headers"]["content-type"].asString(), "application/x-www-form-urlencoded");
    EXPECT_EQ(tokens[0]["headers"]["accept"].asString(), "application/json");
    EXPECT_EQ(tokens[0]["token_request"].asString(), "accepted");
    EXPECT_NE(gui.app.accessToken.find("\"access_token\""), std::string::npos);
    EXPECT_TRUE(gui.app.bCanLaunchQavra);
    EXPECT_EQ(gui.app.launches, 1);
    EXPECT_EQ(std::string(webkit_web_view_get_uri(gui.view())), gui.settings.slideshowUrl);

    gui.app.webViewDidReceiveServerRedirectForProvisionalNavigation(codeRedirect);
    pumpFor(300ms);
    EXPECT_EQ(server.requests("/openid-connect/token").size(), 1u);
    EXPECT_EQ(gui.app.launches, 1);
    EXPECT_TRUE(Contains(LauncherLogTexts(), "Launcher: Duplicate Qavra Scheme ignored processing=0 codeLen=" +
                                                 std::to_string(AccessCodePart(codeRedirect)->size())));
    EXPECT_EQ(LauncherLogText().find(gui.app.accessToken.substr(0, 40)), std::string::npos);
    EXPECT_EQ(LauncherLogText().find(AccessCodePart(codeRedirect)->substr(5)), std::string::npos);
}

TEST(GuiLoginLanguage, PageLanguageRetitlesTheMenusAndIsWrittenToPrefs) {
    LoginDevServer server({"--login-locale", "fr"});
    GuiLogin gui(server, kPrefs, server.settings());
    ASSERT_TRUE(gui.app.SetLoginURL());
    gui.app.SetWebAddress(gui.app.QAVRA_LOGIN_URL);
    ASSERT_TRUE(pumpUntil([&] { return gui.app.m_Localization.GetCurrentLanguage() == "fr"; })) << LauncherLogText();
    EXPECT_EQ(gui.finished.back(), gui.app.QAVRA_LOGIN_URL + "&kc_locale=fr");
    EXPECT_NE(readFile(GetPrefsFilePath()).find("<LANGUAGE>fr</LANGUAGE>"), std::string::npos);
    EXPECT_EQ(std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(gui.window.menuItem(MenuItem::AboutQavra)))),
              gui.app.m_Localization.GetText("menumac.about"));
    EXPECT_NE(gui.app.m_Localization.GetText("menumac.about"), gui.app.m_Localization.GetTextEnglish("menumac.about"));
    EXPECT_TRUE(Contains(LauncherLogTexts(), "Launcher: Setting Lanaguage: 'fr'"));
}

TEST(GuiLoginNewWindow, ALinkForANewWindowGoesToTheBrowserAndThePageStays) {
    LoginDevServer server;
    GuiLogin gui(server, kPrefs, server.settings());
    const std::string slideshow = gui.settings.slideshowUrl;
    gui.app.SetWebAddress(slideshow);
    ASSERT_TRUE(pumpUntil([&] { return gui.finishedOn(slideshow); }));
    pumpFor(300ms);
    // A real click on the link: its place on the page, then a button press there.
    double x = -1, y = -1;
    struct Place {
        double* x;
        double* y;
    } place{&x, &y};
    webkit_web_view_evaluate_javascript(
        gui.view(),
        "(function(){var a=document.getElementById('news');a.scrollIntoView({block:'center'});"
        "var r=a.getBoundingClientRect();"
        "return [r.left + r.width / 2, r.top + r.height / 2];})()",
        -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Place*>(data);
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            if (!value) return;
            *p->x = jsc_value_to_double(jsc_value_object_get_property_at_index(value, 0));
            *p->y = jsc_value_to_double(jsc_value_object_get_property_at_index(value, 1));
            g_object_unref(value);
        },
        &place);
    ASSERT_TRUE(pumpUntil([&] { return x >= 0; }));
    int wx = 0, wy = 0;
    GtkWidget* top = GTK_WIDGET(gui.window.window());
    ASSERT_TRUE(gtk_widget_translate_coordinates(gui.window.webView(), top, static_cast<int>(x), static_cast<int>(y),
                                                 &wx, &wy));
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    FakeX11Click(ox + wx, oy + wy, [] { pumpFor(150ms); });

    const std::string article = server.url("content") + "/static/web/launcher/article.html";
    ASSERT_TRUE(pumpUntil([&] { return !gui.browser.opened.empty(); })) << x << "," << y;
    EXPECT_EQ(gui.browser.opened, std::vector<std::string>{article});
    pumpFor(300ms);
    EXPECT_EQ(std::string(webkit_web_view_get_uri(gui.view())), slideshow);
    EXPECT_FALSE(gui.app.bShouldOpenNewBrowserWindow);
    EXPECT_TRUE(server.requests("/article.html").empty()) << "the launcher never loads the article itself";
}

TEST(GuiLoginFailures, EachFailureShowsItsDialogWritesItsLineAndSendsItsEvent) {
    LoginDevServer server;
    const std::string content = server.url("content");
    const std::string identity = server.url("identity");
    struct Case {
        std::string code, auth, prefs, logPrefix, eventValuePrefix, boxPrefix;
    };
    const std::vector<Case> cases = {
        {"HLM04", "drop", kPrefs, "Launcher: HLM04 error - domain=NSURLErrorDomain code=-1005",
         "ErrorLog: HLM04 domain=NSURLErrorDomain code=-1005 url=",
         "The Qavra servers could not be reached: The network connection was lost. (HLM04)."},
        {"HLM05", "badjson", kPrefs, "Launcher: HLM05 error - domain=NSCocoaErrorDomain code=3840",
         "ErrorLog: HLM05 domain=NSCocoaErrorDomain code=3840 responseLen=",
         "The Qavra servers could not be reached: The data couldn't be read because it isn't in the correct format. "
         "(HLM05)."},
        {"HLM06", "missing", kPrefs, "Launcher: HLM06 missing auth fields - launcher=" + identity,
         "ErrorLog: HLM06 launcher=" + identity, "There was a problem communicating with the Qavra servers (HLM06)."},
        {"HLM07", "ok", "<QAVRA><WEB_LAUNCHER_URL_OVERRIDE>not an address</WEB_LAUNCHER_URL_OVERRIDE></QAVRA>",
         "Launcher: HLM07 invalid WEB_LAUNCHER_URL_OVERRIDE value: not an address",
         "ErrorLog: HLM07 invalid WEB_LAUNCHER_URL_OVERRIDE=not an address",
         "There was a problem communicating with the Qavra servers (HLM07)."},
        {"HLM08", "ok",
         "<QAVRA><WEB_LAUNCHER_URL_OVERRIDE>" + content + "/web/drop</WEB_LAUNCHER_URL_OVERRIDE></QAVRA>",
         "Launcher: HLM08 WEB_LAUNCHER_URL_OVERRIDE navigation failed url=" + content + "/web/drop domain=",
         "ErrorLog: HLM08 override navigation failed domain=", "The Qavra servers could not be reached: "},
    };
    for (const auto& c : cases) {
        server.control(R"({"auth": ")" + c.auth + R"("})");
        GuiLogin gui(server, c.prefs, server.settings());
        BoxPlayer player(1);  // "No": no support site
        const bool loginInfo = gui.app.SetLoginURL();
        if (c.code == "HLM08") {
            ASSERT_TRUE(loginInfo);
            gui.app.SetWebAddress(gui.app.QAVRA_LOGIN_URL);
        }
        ASSERT_TRUE(pumpUntil([&] { return player.answered && !gui.exits.empty(); })) << c.code << LauncherLogText();
        EXPECT_EQ(player.title, "Qavra") << c.code;
        EXPECT_EQ(player.text.rfind(c.boxPrefix, 0), 0u) << c.code << ": " << player.text;
        EXPECT_EQ(player.buttons, (std::vector<std::string>{"Yes", "No"})) << c.code;
        EXPECT_TRUE(gui.browser.opened.empty()) << c.code;
        EXPECT_EQ(gui.exits, std::vector<int>{0}) << c.code;
        bool lineFound = false;
        for (const auto& line : LauncherLogTexts()) lineFound = lineFound || line.rfind(c.logPrefix, 0) == 0;
        EXPECT_TRUE(lineFound) << c.code << "\n" << LauncherLogText();
        const auto events = CrashEvents();
        ASSERT_EQ(events.size(), 1u) << c.code;
        EXPECT_EQ(events[0].first, "ErrorLog: " + c.code);
        EXPECT_EQ(events[0].second.rfind(c.eventValuePrefix, 0), 0u) << events[0].second;
    }
}

}  // namespace

namespace {

// The whole launcher process, signing in on its own against a self-submitting login page.
TEST(GuiLoginRun, TheLauncherSignsInThroughItsWindowAndKeepsTheTokenOutOfItsLog) {
    LoginDevServer server({"--auto-submit", "--auto-submit-delay-ms", "300"});
    TempDir dir;
    fs::create_directories(dir / "home/Documents/Qavra");
    writeFile(dir / "home/Documents/Qavra/prefs.xml", kPrefs);
    // An installed game, so the sign-in goes on to start it rather than to the launch-error box.
    const fs::path game = dir / "home/.local/share/Qavra/QavraApp";
    writeFile(game, "#!/bin/sh\nsleep 5\n");
    fs::permissions(game, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("HOME", (dir.path() / "home").c_str(), 1);
        for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) unsetenv(v);
        setenv("QAVRA_LAUNCHER_SETTINGS", server.settingsFile().c_str(), 1);
        setenv(kMessageBoxRecordEnv, (dir.path() / "boxes.jsonl").c_str(), 1);
        setenv("BROWSER", "/bin/true", 1);
        execl(LAUNCHER_EXE, LAUNCHER_EXE, static_cast<char*>(nullptr));
        _exit(127);
    }
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    const fs::path log = dir / "home/Documents/Qavra/Logs/Launcher_log.txt";
    const auto end = std::chrono::steady_clock::now() + 40s;
    while (server.requests(SlideshowPathTail()).empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(server.requests(SlideshowPathTail()).empty()) << readFile(log);
    const auto tokens = server.requests("/openid-connect/token");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0]["token_request"].asString(), "accepted");
    EXPECT_EQ(server.requests("/openid-connect/auth")[0]["query"].asString(), kExactQuery);
    std::this_thread::sleep_for(700ms);
    const fs::path shot = binaryDir() / "tests/login/launcher_signed_in.png";
    ASSERT_EQ(runCommand({"import", "-window", "root", shot.string()}).exitCode, 0);

    kill(pid, SIGTERM);
    int status = -1;
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) != pid; ++i) std::this_thread::sleep_for(100ms);
    reaper.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string text = readFile(log);
    for (const char* line :
         {"Launcher: Qavra Login URL set as ", "Launcher: Found Qavra Scheme.", "Launcher: Access Code Received."})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The token is a JSON answer with signed tokens ("eyJ..."); none of it reaches the log.
    for (const char* secret : {"access_token", "refresh_token", "eyJ", "qavra_refresh_token."})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_FALSE(fs::exists(dir / "boxes.jsonl")) << readFile(dir / "boxes.jsonl");
}

}  // namespace
