// The web login in the real launcher window on a private Xvfb display, against the development
// backend: the login page with its exact query (and a screenshot of it), the form leading to
// one token request, the duplicate report, the page language, a new-window link, the redirect
// address that is never loaded however the page heads for it, and each failure HLM04-HLM08
// with its dialog, log line and crash-report event.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "LoginTestSupport.h"
#include "app/AppDelegate.h"
#include "app/LauncherCrashReporting.h"
#include "gtk/GlibMainThread.h"
#include "gtk/GtkLauncherWindow.h"
#include "gtk/GtkMessagePresenter.h"
#include "gtk/LoginWebView.h"
#include "log/Log.h"
#include "platform/Folders.h"
#include "platform/ScriptedPlatform.h"
#include "support/GtkTestLoop.h"
#include "support/XInput.h"

namespace fs = std::filesystem;
using namespace qavra::launcher;
using namespace qavra::test;
using namespace std::chrono_literals;

namespace {

GtkApplication* application() {
    return qavra::test::gtkTestApplication("com.qavra.launcher.logintest");
}

// Runs the GTK main loop until the condition holds or the limit passes, and returns whether it
// held. Page loads and script answers arrive through that loop.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return qavra::test::pumpGtkUntil(done, limit);
}

// Turns the loop for a fixed time by waiting for a condition only the clock can meet. The limit is
// one second longer than the wait, so the clock ends it first: pumpFor(300ms) stops just after 300
// ms under a limit of 1300 ms.
void pumpFor(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    pumpUntil([&] { return std::chrono::steady_clock::now() > end; }, time + 1s);
}

// Counts game starts instead of making them, so a test can tell one launch from none or two with
// no game installed. The rest is the real delegate.
class LoginDelegate : public AppDelegate {
public:
    using AppDelegate::AppDelegate;
    void LaunchQavra() override { ++launches; }
    int launches = 0;
};

// The delegate on the real window, web view, boxes and main loop, in its own home.
struct GuiLogin {
    // Members are built in declaration order, not in the order of this list: home comes first, so
    // the path for defaults is looked up after it is in place, and app comes last, since its
    // AppPlatform is made from the others. The exit callback only records, so the test goes on
    // after a fatal box.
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
        // Ahead of the delegate's handlers, which end these signals' emission.
        g_signal_connect(window.webView(), "decide-policy", G_CALLBACK(onDecidePolicy), this);
        // If the delegate's handler came first and ended the emission, loadFailed would stay false
        // and the finish that follows a failed load would be taken for a loaded page.
        g_signal_connect(window.webView(), "load-failed", G_CALLBACK(onLoadFailed), this);
        ConnectLoginWebView(window.webView(), app);
        g_signal_connect(window.webView(), "load-changed", G_CALLBACK(onLoadChanged), this);
        window.applyFonts();
        window.setVersionLabelText("1.2.0");
        window.show();
        app.m_Localization.SetLanguage("en");
        app.CheckForVerCurOverride();
    }
    // Loading is stopped and both groups of handlers are taken off before any member is destroyed,
    // because a late signal would otherwise call into a delegate or a GuiLogin that is gone.
    // Handlers are found by their data pointer: &app for those ConnectLoginWebView made, this for
    // the recording ones above.
    ~GuiLogin() {
        webkit_web_view_stop_loading(view());
        g_signal_handlers_disconnect_by_data(window.webView(), &app);
        g_signal_handlers_disconnect_by_data(window.webView(), this);
        CloseSentry();
    }

    // Writes down where the page wants to go before the delegate decides on it, so navigations
    // also holds addresses that are then refused. Other kinds of decision are passed over, and
    // FALSE leaves the decision itself to the next handler.
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            static_cast<GuiLogin*>(data)->navigations.push_back(
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        }
        return FALSE;
    }
    // A failed load is reported as finished too, under whatever address the view has by then; a
    // load cancelled for the next one may fail after that one started.
    static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<GuiLogin*>(data);
        const char* uri = webkit_web_view_get_uri(view);
        if (event == WEBKIT_LOAD_STARTED) self->loadFailed = false;
        if (event == WEBKIT_LOAD_FINISHED && !self->loadFailed) self->finished.push_back(uri ? uri : "");
    }
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
        // Were a late cancellation to set the flag, the load that replaced the cancelled one would
        // end with it up and be left out of finished, and a wait for its address would run to its
        // limit.
        if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
            static_cast<GuiLogin*>(data)->loadFailed = true;
        return FALSE;
    }
    // Searches the whole history, so it stays true after the view has moved on, and compares the
    // full address: a page that finishes with &kc_locale=fr added does not count as the address
    // without it. Waiting for a second visit to the same page takes a count instead, as
    // GuiLoginRedirect does.
    bool finishedOn(const std::string& uri) const {
        return std::find(finished.begin(), finished.end(), uri) != finished.end();
    }
    WebKitWebView* view() const { return WEBKIT_WEB_VIEW(window.webView()); }
    void runScript(const std::string& script) {
        webkit_web_view_evaluate_javascript(view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    // A real click on the page's element: its place on the page, then a button press there.
    void clickElement(const std::string& id) {
        // The callback fills both through the pointers in Place. An element scrolled to the middle
        // of the view has a centre at 0 or more, so -1 can mean that no answer has come; waiting
        // on x alone is enough because y is set in the same callback.
        double x = -1, y = -1;
        struct Place {
            double* x;
            double* y;
        } place{&x, &y};
        // Scrolling comes before measuring, because the rectangle is relative to the visible part
        // of the page and a press outside the window would miss. A rectangle at left 100, top 200,
        // 50 wide and 20 high gives [125, 210].
        const std::string script = "(function(){var a=document.getElementById('" + id +
                                   "');a.scrollIntoView({block:'center'});"
                                   "var r=a.getBoundingClientRect();"
                                   "return [r.left + r.width / 2, r.top + r.height / 2];})()";
        webkit_web_view_evaluate_javascript(
            view(), script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                auto* p = static_cast<Place*>(data);
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
                // A script that failed, as it does for an id the page lacks, gives no value. The
                // place then stays at -1 and the wait below fails with the id in its message.
                if (!value) return;
                *p->x = jsc_value_to_double(jsc_value_object_get_property_at_index(value, 0));
                *p->y = jsc_value_to_double(jsc_value_object_get_property_at_index(value, 1));
                g_object_unref(value);
            },
            &place);
        ASSERT_TRUE(pumpUntil([&] { return x >= 0; })) << id;
        // Two shifts lead from the page to the screen. With the view 40 below the window's top and
        // the window at (10, 20) on the display, the place (125, 210) becomes (125, 250) in the
        // window and is pressed at (135, 270).
        int wx = 0, wy = 0;
        GtkWidget* top = GTK_WIDGET(window.window());
        ASSERT_TRUE(gtk_widget_translate_coordinates(window.webView(), top, static_cast<int>(x), static_cast<int>(y),
                                                     &wx, &wy));
        int ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
        FakeX11Click(ox + wx, oy + wy, [] { pumpFor(150ms); });
    }

    // The order of these members matters at the end too: they are destroyed from the bottom up, so
    // app goes while the window, the presenter and the settings it was given still exist, and home
    // goes last.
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
    std::vector<std::string> finished, navigations;
    bool loadFailed = false;
    LoginDelegate app;
};

std::string SlideshowPathTail() {
    return "/static/web/launcher/embed.html";
}

const std::string kPrefs = "<QAVRA><CONFIG><LANGUAGE>en</LANGUAGE></CONFIG></QAVRA>";
// The redirect address stands here with its closing slash and percent-encoded, its colon as %3A
// and its slashes as %2F. The comparisons are on the whole text, so the order of the parameters
// counts too.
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
    // identify's %k is the number of different colours in the picture. More than 16 tells a drawn
    // page from a blank or evenly filled window.
    EXPECT_GT(std::stoi(runCommand({"identify", "-format", "%k", shot.string()}).out), 16);

    // The player presses "Sign in" (the form's own submit).
    gui.runScript("document.getElementById('kc-login').click();");
    // The token is there before the slideshow has loaded, so waiting for it alone would let the
    // check of the view's address below run too early.
    ASSERT_TRUE(pumpUntil([&] { return !gui.app.accessToken.empty() && gui.finishedOn(gui.settings.slideshowUrl); }))
        << LauncherLogText();
    std::string codeRedirect;
    for (const auto& r : gui.navigations)
        if (r.rfind("http://qavralauncher/", 0) == 0) codeRedirect = r;
    ASSERT_FALSE(codeRedirect.empty());
    const auto tokens = server.requests("/openid-connect/token");
    ASSERT_EQ(tokens.size(), 1u);
    // AccessCodePart returns the name together with the value, so no "code=" is written before it.
    // The address goes out as redirect_url, unencoded and without its slash, unlike the
    // redirect_uri in the page's query.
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
    // processing=0 shows that no exchange was running, so it was the remembered code that stopped
    // the repeat. codeLen includes the five characters of "code=".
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
    // If both languages had the same text here, the label check above would pass with no menu
    // retitled.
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
    gui.clickElement("news");

    const std::string article = server.url("content") + "/static/web/launcher/article.html";
    ASSERT_TRUE(pumpUntil([&] { return !gui.browser.opened.empty(); }));
    EXPECT_EQ(gui.browser.opened, std::vector<std::string>{article});
    pumpFor(300ms);
    EXPECT_EQ(std::string(webkit_web_view_get_uri(gui.view())), slideshow);
    // Left up, this flag would send the page's next navigation to the browser as well.
    EXPECT_FALSE(gui.app.bShouldOpenNewBrowserWindow);
    EXPECT_TRUE(server.requests("/article.html").empty()) << "the launcher never loads the article itself";
}

// A listener stands in for the redirect host. However the page heads for the redirect address
// (the sign-in form's server redirect, a script, a link, a form of its own), the view never loads
// it and the code in it is exchanged once; the view goes on to the slideshow, or back to the login
// page when the exchange is refused, and no box comes from the load WebKit was told to drop.
TEST(GuiLoginRedirect, TheRedirectAddressIsNeverLoadedAndItsCodeIsExchangedOnce) {
    RedirectHostListener listener;
    LoginDevServer server({"--redirect-uri", listener.address()});
    const std::string redirect = listener.address() + "/";
    const std::function<void(GuiLogin&)> signInForm = [](GuiLogin& gui) {
        gui.runScript("document.getElementById('kc-login').click();");
    };
    // Where the page does not sign in by itself, the code comes from a sign-in made beside it.
    auto codeAddress = [&] {
        const std::string address = server.signInAndGetCodeRedirect();
        EXPECT_EQ(address.rfind(redirect + "?", 0), 0u) << address;
        return address;
    };
    // WebKit opens a connection ahead for a link the user clicks, while the navigation is still
    // being decided; nothing is ever sent on it.
    struct Case {
        const char* way;
        std::function<void(GuiLogin&)> go;
        // Set where an early connection is allowed, which lifts only the count of connections; the
        // listener must still have received no data.
        bool preconnects = false;
        bool refused = false;
    };
    const std::vector<Case> cases = {
        {"server redirect", signInForm},
        {"script", [&](GuiLogin& gui) { gui.runScript("location.href = '" + codeAddress() + "';"); }},
        {"link",
         [&](GuiLogin& gui) {
             const std::string link = "var a = document.createElement('a'); a.id = 'onward'; a.href = '" +
                                      codeAddress() + "'; a.textContent = 'Continue'; document.body.prepend(a);";
             gui.runScript(link);
             gui.clickElement("onward");
         },
         true},
        {"form",
         [&](GuiLogin& gui) {
             const std::string address = codeAddress();
             // Submitting a get form replaces the query of its action with the form's own fields,
             // so the code has to travel as a field. The + 5 steps over "code=", and all that
             // follows is taken, which needs the code to be the last parameter.
             const std::string code = address.substr(address.find("code=") + 5);
             const std::string form = "var f = document.createElement('form'); f.method = 'get'; f.action = '" +
                                      redirect + "'; var i = document.createElement('input'); i.name = 'code';" +
                                      " i.type = 'hidden'; i.value = '" + code + "'; f.appendChild(i);" +
                                      " document.body.appendChild(f); f.submit();";
             gui.runScript(form);
         }},
        {"server redirect, exchange refused", signInForm, false, true},
    };
    for (const auto& c : cases) {
        server.control(c.refused ? R"({"token": "fail"})" : R"({"token": "ok"})");
        GuiLogin gui(server, kPrefs, server.settings());
        BoxPlayer player(0);
        ASSERT_TRUE(gui.app.SetLoginURL()) << c.way;
        const std::string login = gui.app.QAVRA_LOGIN_URL;
        gui.app.SetWebAddress(login);
        ASSERT_TRUE(pumpUntil([&] { return gui.finishedOn(login); })) << c.way;
        const std::size_t tokensBefore = server.requests("/openid-connect/token").size();
        const int connectionsBefore = listener.connections();
        c.go(gui);
        const std::string next = c.refused ? login : gui.settings.slideshowUrl;
        const bool arrived = pumpUntil([&] {
            // The login page is already in finished once from the start of the row, so coming back
            // to it after a refusal shows only as a second entry; the slideshow needs one. The
            // request is waited for as well, as the arrival alone would not prove an exchange.
            return std::count(gui.finished.begin(), gui.finished.end(), next) >= (c.refused ? 2 : 1) &&
                   server.requests("/openid-connect/token").size() > tokensBefore;
        });
        EXPECT_TRUE(arrived) << c.way << ": the view never got to " << next << "\n" << LauncherLogText();
        if (arrived && (&c == &cases.front() || c.refused)) {
            // What the player sees once the code is taken.
            pumpFor(700ms);
            const fs::path shot =
                binaryDir() / (c.refused ? "tests/login/after_code_refused.png" : "tests/login/after_code_taken.png");
            EXPECT_EQ(runCommand({"import", "-window", "root", shot.string()}).exitCode, 0);
        }
        // Without this, a page that never tried to go there would pass the checks that nothing was
        // loaded.
        EXPECT_TRUE(std::any_of(gui.navigations.begin(), gui.navigations.end(),
                                [&](const std::string& n) { return n.rfind(redirect + "?", 0) == 0; }))
            << c.way << ": the page never headed for the redirect address";
        const auto tokens = server.requests("/openid-connect/token");
        EXPECT_EQ(tokens.size() - tokensBefore, 1u) << c.way;
        if (tokens.size() > tokensBefore) {
            // For a refusal the backend still notes the request as well-formed, so it was turned
            // down because of the control setting and not for its contents.
            EXPECT_EQ(tokens.back()["token_request"].asString(), c.refused ? "well-formed" : "accepted") << c.way;
        }
        EXPECT_EQ(gui.app.accessToken.empty(), c.refused) << c.way;
        EXPECT_EQ(gui.app.bCanLaunchQavra, !c.refused) << c.way;
        EXPECT_EQ(gui.app.launches, c.refused ? 0 : 1) << c.way;
        EXPECT_EQ(std::string(webkit_web_view_get_uri(gui.view())), next) << c.way;
        EXPECT_FALSE(player.answered) << c.way << ": " << player.text;
        EXPECT_TRUE(gui.exits.empty()) << c.way;
        EXPECT_EQ(listener.received(), "") << c.way;
        if (!c.preconnects) {
            EXPECT_EQ(listener.connections(), connectionsBefore) << c.way;
        }
    }
}

TEST(GuiLoginFailures, EachFailureShowsItsDialogWritesItsLineAndSendsItsEvent) {
    LoginDevServer server;
    const std::string content = server.url("content");
    const std::string identity = server.url("identity");
    struct Case {
        // The last three are compared as beginnings only, since the full texts go on with parts
        // such as a response length or WebKit's own error words.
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
        // The result is kept rather than asserted: HLM04 to HLM07 fail inside this call, while for
        // HLM08 it succeeds and the failure comes only when the override page is loaded.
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
    RedirectHostListener listener;
    LoginDevServer server({"--auto-submit", "--auto-submit-delay-ms", "300", "--redirect-uri", listener.address()});
    TempDir dir;
    fs::create_directories(dir / "home/Documents/Qavra");
    writeFile(dir / "home/Documents/Qavra/prefs.xml", kPrefs);
    // An installed game, so the sign-in goes on to start it rather than to the launch-error box.
    const fs::path game = dir / "home/.local/share/Qavra/QavraApp";
    writeFile(game, "#!/bin/sh\nsleep 5\n");
    fs::permissions(game, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const pid_t pid = fork();
    // The child changes its environment and then becomes the launcher. _exit is reached only when
    // execl fails, and it leaves without running the test program's own exit handlers a second
    // time.
    if (pid == 0) {
        setenv("HOME", (dir.path() / "home").c_str(), 1);
        // Any of these would take precedence over the folders under HOME and lead the launcher out
        // of its temporary home.
        for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) unsetenv(v);
        setenv("QAVRA_LAUNCHER_SETTINGS", server.settingsFile().c_str(), 1);
        setenv(kMessageBoxRecordEnv, (dir.path() / "boxes.jsonl").c_str(), 1);
        setenv("BROWSER", "/bin/true", 1);
        execl(LAUNCHER_EXE, LAUNCHER_EXE, static_cast<char*>(nullptr));
        _exit(127);
    }
    // Kills and collects the launcher when an ASSERT leaves the test early. The check for a
    // positive pid matters: kill with -1, which is also what a failed fork returns, would signal
    // all processes this user may signal.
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
    std::string query = kExactQuery;
    // Thirteen is the length of "qavralauncher". The colon before the port is encoded like the
    // rest, so port 8123 is written as %3A8123 after the host.
    query.replace(query.find("qavralauncher"), 13, "127.0.0.1%3A" + std::to_string(listener.port()));
    EXPECT_EQ(server.requests("/openid-connect/auth")[0]["query"].asString(), query);
    EXPECT_EQ(listener.connections(), 0) << "the redirect address is never loaded: " << listener.received();
    std::this_thread::sleep_for(700ms);
    const fs::path shot = binaryDir() / "tests/login/launcher_signed_in.png";
    ASSERT_EQ(runCommand({"import", "-window", "root", shot.string()}).exitCode, 0);

    kill(pid, SIGTERM);
    int status = -1;
    // Up to 200 looks, 100 ms apart, give the launcher 20 seconds to end by itself after SIGTERM.
    // If it does not, status keeps its -1, which does not count as a normal exit, and the check
    // below fails.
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
    // The launcher was told through its environment to record its boxes in this file, so its
    // absence means that none was shown.
    EXPECT_FALSE(fs::exists(dir / "boxes.jsonl")) << readFile(dir / "boxes.jsonl");
}

}  // namespace
