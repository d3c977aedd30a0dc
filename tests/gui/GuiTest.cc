// The launcher's GTK surface on a private Xvfb display: the window and its sizes, each message
// box kind, the language switch on the real menu items, and a whole launcher run with a
// screenshot.
#include <gtest/gtest.h>
// After GoogleTest: X11's macros would clash with it.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "app/AppDelegate.h"
#include "app/LauncherConstants.h"
#include "bridge/ObjCBridge.h"
#include "gtk/BrandFonts.h"
#include "gtk/GlibMainThread.h"
#include "gtk/GtkLauncherWindow.h"
#include "gtk/GtkMessagePresenter.h"
#include "gtk/LauncherIcon.h"
#include "gtk/LoginWebView.h"
#include "log/Log.h"
#include "platform/Folders.h"
#include "platform/ScriptedPlatform.h"
#include "platform/Settings.h"
#include "platform/UserDefaultsStore.h"
#include "support/GtkTestLoop.h"
#include "support/JsonText.h"
#include "support/PeerProcess.h"
#include "support/TestEnv.h"
#include "support/XInput.h"

namespace fs = std::filesystem;
using namespace qavra::launcher;
using namespace std::chrono_literals;
using qavra::test::readFile;
using qavra::test::runCommand;
using qavra::test::ScopedHome;
using qavra::test::TempDir;
using qavra::test::writeFile;

namespace {

GtkApplication* application() { return qavra::test::gtkTestApplication("com.qavra.launcher.guitest"); }

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return qavra::test::pumpGtkUntil(done, limit);
}

std::pair<int, int> windowSize(GtkWindow* w) {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return {width, height};
}

// Pumps until the window has painted a frame laid out at `size`. A text or visibility change is
// allocated only in the frame clock's layout phase, and a new window size only once the window
// system confirmed it; what is read before that is the layout before the change.
struct PaintWatch {
    GtkWidget* top;
    std::pair<int, int> size;
    bool done = false;
    int paints = 0;
    std::pair<int, int> allocated{}, confirmed{};
    static void afterPaint(GdkFrameClock*, gpointer data) {
        auto* self = static_cast<PaintWatch*>(data);
        ++self->paints;
        self->allocated = {gtk_widget_get_allocated_width(self->top), gtk_widget_get_allocated_height(self->top)};
        self->confirmed = windowSize(GTK_WINDOW(self->top));
        self->done = self->done || (self->allocated == self->size && self->confirmed == self->size);
    }
};

testing::AssertionResult PaintedAt(GtkWidget* top, std::pair<int, int> size) {
    PaintWatch watch{top, size};
    GdkFrameClock* clock = gtk_widget_get_frame_clock(top);
    const gulong handler = g_signal_connect(clock, "after-paint", G_CALLBACK(PaintWatch::afterPaint), &watch);
    // A frame even when nothing changed.
    gtk_widget_queue_draw(top);
    const bool done = pumpUntil([&] { return watch.done; });
    g_signal_handler_disconnect(clock, handler);
    if (done) return testing::AssertionSuccess();
    return testing::AssertionFailure() << watch.paints << " frames painted, the last allocated "
                                       << watch.allocated.first << "x" << watch.allocated.second << " in a window of "
                                       << watch.confirmed.first << "x" << watch.confirmed.second;
}

// Every widget inside `widget` that is on screen, its internal children included.
std::vector<GtkWidget*> MappedDescendants(GtkWidget* widget) {
    std::vector<GtkWidget*> out;
    if (!GTK_IS_CONTAINER(widget)) return out;
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
            if (!gtk_widget_get_mapped(child)) return;
            auto* all = static_cast<std::vector<GtkWidget*>*>(data);
            all->push_back(child);
            for (GtkWidget* inner : MappedDescendants(child)) all->push_back(inner);
        },
        &out);
    return out;
}

// The captions of the buttons a box shows, in their order on screen.
std::vector<std::string> ButtonCaptions(GtkWidget* dialog) {
    std::vector<std::string> out;
    for (GtkWidget* w : MappedDescendants(dialog))
        if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w))) out.push_back(gtk_button_get_label(GTK_BUTTON(w)));
    return out;
}

// The box the About item opens, once it is on screen: a dialog that is no message box.
GtkWidget* MappedAboutBox() {
    GtkWidget* about = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_DIALOG(l->data) && !GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
            about = GTK_WIDGET(l->data);
    g_list_free(all);
    return about;
}

TEST(GuiWindow, NormalSizeWithVersionLabelEnlargesAndShrinksForAnUpdate) {
    int quits = 0;
    GtkLauncherWindow::Actions actions;
    actions.quit = [&] { ++quits; };
    GtkLauncherWindow window(application(), actions);
    window.setVersionLabelText("1.2.0");
    window.applyFonts();
    window.show();
    ASSERT_TRUE(pumpUntil([&] {
        return gtk_widget_get_mapped(GTK_WIDGET(window.window())) &&
               windowSize(window.window()) == std::make_pair(800, 472);
    })) << windowSize(window.window()).second;
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(window.versionLabel())), "1.2.0");
    EXPECT_TRUE(gtk_widget_get_mapped(window.versionLabel()));
    EXPECT_FALSE(gtk_widget_get_visible(window.band()));
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window.window()));
    // What is left below the web view and the status line once the layout settled: the band.
    auto bandHeight = [&] {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(box));
        const int menu = gtk_widget_get_allocated_height(GTK_WIDGET(kids->data));
        g_list_free(kids);
        return gtk_widget_get_allocated_height(box) - menu - gtk_widget_get_allocated_height(window.webView()) -
               gtk_widget_get_allocated_height(window.statusLine());
    };
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_allocated_height(box) == 472 && bandHeight() == 0; }));
    const int webHeight = gtk_widget_get_allocated_height(window.webView());
    EXPECT_GT(webHeight, 400);

    window.setWindowHeight(kWindowHeightEnlarged);
    ASSERT_TRUE(pumpUntil([&] {
        return windowSize(window.window()) == std::make_pair(800, 587) && gtk_widget_get_mapped(window.band()) &&
               gtk_widget_get_allocated_height(box) == 587 && bandHeight() == 115;
    })) << bandHeight();
    EXPECT_EQ(gtk_widget_get_allocated_height(window.webView()), webHeight);

    window.setWindowHeight(kWindowHeightNormal);
    ASSERT_TRUE(pumpUntil([&] { return windowSize(window.window()) == std::make_pair(800, 472); }));
    EXPECT_FALSE(gtk_widget_get_visible(window.band()));
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_allocated_height(box) == 472 && bandHeight() == 0; }));
    EXPECT_EQ(gtk_widget_get_allocated_height(window.webView()), webHeight);

    // Closing the window asks the launcher to quit; the quit itself ends the process.
    gtk_window_close(window.window());
    ASSERT_TRUE(pumpUntil([&] { return quits == 1; }));
    gtk_menu_item_activate(GTK_MENU_ITEM(window.menuItem(MenuItem::QuitQavra)));
    EXPECT_EQ(quits, 2);
}

// The page gets its own height from the window's first layout on, not a first size a hidden
// band short.
TEST(GuiWindow, WebViewIsFirstLaidOutAtItsOwnHeight) {
    std::vector<int> heights;
    GtkLauncherWindow window(application(), {});
    g_signal_connect(window.webView(), "size-allocate",
                     G_CALLBACK(+[](GtkWidget*, GdkRectangle* allocation, gpointer data) {
                         static_cast<std::vector<int>*>(data)->push_back(allocation->height);
                     }),
                     &heights);
    window.show();
    ASSERT_TRUE(PaintedAt(GTK_WIDGET(window.window()), {800, 472}));
    ASSERT_FALSE(heights.empty());
    EXPECT_GT(heights.back(), 400);
    EXPECT_EQ(heights.front(), heights.back());
}

// The About box shows the launcher's icon as its logo, not the missing-image one, with the product
// name and the version label's text; the window carries the same icon.
TEST(GuiWindow, AboutBoxAndWindowCarryTheLauncherIcon) {
    application();
    ASSERT_TRUE(SetLauncherIcon(GetResourcesFolder()));
    GtkLauncherWindow window(application(), {});
    window.setVersionLabelText("1.2.0");
    window.show();
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window.window())); }));
    GList* icons = gtk_window_get_default_icon_list();
    EXPECT_EQ(g_list_length(icons), 6u);
    g_list_free(icons);
    gtk_menu_item_activate(GTK_MENU_ITEM(window.menuItem(MenuItem::AboutQavra)));
    GtkWidget* about = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (about = MappedAboutBox()) != nullptr; }));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(about)), window.window());
    std::vector<std::string> texts;
    GdkPixbuf* logo = nullptr;
    for (GtkWidget* w : MappedDescendants(about)) {
        if (GTK_IS_LABEL(w)) texts.push_back(gtk_label_get_text(GTK_LABEL(w)));
        if (GTK_IS_IMAGE(w)) logo = gtk_image_get_pixbuf(GTK_IMAGE(w));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Qavra", "1.2.0", "OK"}));
    ASSERT_NE(logo, nullptr) << "the missing-image icon";
    EXPECT_EQ(gdk_pixbuf_get_width(logo), 128);
    // Asked for again, the open box comes to the front; no second one opens.
    gtk_menu_item_activate(GTK_MENU_ITEM(window.menuItem(MenuItem::AboutQavra)));
    EXPECT_EQ(MappedAboutBox(), about);
    pumpUntil([] { return false; }, 300ms);
    const fs::path shot = qavra::test::binaryDir() / "tests/gui/launcher_about.png";
    ASSERT_EQ(runCommand({"import", "-window", "root", shot.string()}).exitCode, 0);
    gtk_dialog_response(GTK_DIALOG(about), GTK_RESPONSE_CLOSE);
    EXPECT_TRUE(pumpUntil([] { return MappedAboutBox() == nullptr; }));
}

// The delegate, noting every address it has the web view load.
class GuiAppDelegate : public AppDelegate {
public:
    using AppDelegate::AppDelegate;
    void SetWebAddress(const std::string& url) override {
        loads.push_back(url);
        AppDelegate::SetWebAddress(url);
    }
    std::vector<std::string> loads;
};

// The delegate on the real window, boxes and main loop; everything else scripted.
struct GuiDelegate {
    explicit GuiDelegate(bool online = true, LauncherSettings launcherSettings = settings())
        : window(application(), {}),
          presenter(window.window()),
          app(AppPlatform{mainThread, window, presenter, browser, power, spawner, defaults, std::move(launcherSettings),
                          [this](int status) { exits.push_back(status); },
                          // A shutdown waits a moment for update workers, not seconds.
                          [](std::chrono::seconds) { std::this_thread::sleep_for(10ms); },
                          [online] { return online; }}) {
        window.show();
    }
    // The web view may report to the delegate (ConnectLoginWebView); it must not once the delegate is gone.
    ~GuiDelegate() { g_signal_handlers_disconnect_by_data(window.webView(), &app); }
    static LauncherSettings settings() {
        LauncherSettings s;
        s.supportSiteUrl = "https://support.test/";
        return s;
    }
    GlibMainThread mainThread;
    GtkLauncherWindow window;
    GtkMessagePresenter presenter;
    RecordingBrowser browser;
    ScriptedPowerInhibitor power;
    ScriptedProcessSpawner spawner;
    JsonFileUserDefaults defaults{GetUserDefaultsPath()};
    std::vector<int> exits;
    GuiAppDelegate app;
};

TEST(GuiBoxes, EachKindShowsItsTitleTextAndButtonsAndActsOnTheAnswer) {
    ScopedHome home;
    struct Case {
        const char* kind;
        int press;
        std::vector<std::string> buttons;
        std::vector<std::string> opened;
        bool quits;
    };
    const std::vector<Case> cases = {
        {"ok", 0, {"OK"}, {}, false},
        {"yesno", 1, {"Yes", "No"}, {}, true},
        {"error", 0, {"Yes", "No"}, {"https://support.test/"}, true},
        {"supportarticle", 0, {"Yes", "No"}, {"https://article.test/"}, false},
        {"lowmemory", 1, {"OK", "Cancel"}, {}, true},
    };
    for (const auto& c : cases) {
        GuiDelegate gui;
        gui.app.m_Localization.SetLanguage("en");
        qavra::test::BoxPlayer player(c.press);
        const std::string kind = c.kind;
        bool done = false;
        gui.mainThread.post([&] {
            if (kind == "ok") gui.app.ShowMessageBoxOK("All good.");
            if (kind == "yesno") gui.app.ShowMessageBoxYesNo("All good.");
            if (kind == "error") gui.app.ShowMessageBoxError("All good.");
            if (kind == "supportarticle") gui.app.ShowMessageBoxSupportArticle("All good.", "https://article.test/");
            if (kind == "lowmemory") gui.app.ShowLowMemoryMessageBox("All good.");
            done = true;
        });
        ASSERT_TRUE(pumpUntil([&] { return done; })) << kind;
        EXPECT_TRUE(player.answered) << kind;
        EXPECT_EQ(player.title, "Qavra") << kind;
        const std::string expectedText =
            kind == "supportarticle" ? "All good. Would you like to open the support article?" : "All good.";
        EXPECT_EQ(player.text, expectedText) << kind;
        EXPECT_EQ(player.buttons, c.buttons) << kind;
        EXPECT_EQ(gui.browser.opened, c.opened) << kind;
        EXPECT_EQ(!gui.exits.empty(), c.quits) << kind;
    }
}

TEST(GuiLanguage, SwitchRetitlesTheMenuItems) {
    ScopedHome home;
    Log_StartNewRunForTesting();
    GuiDelegate gui(true);
    // No backend here: the login-information request fails and its error box is answered "No".
    qavra::test::BoxPlayer player(1);
    bool started = false;
    gui.mainThread.post([&] {
        gui.app.applicationDidFinishLaunching();
        started = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return started; }));
    auto label = [&](MenuItem item) {
        return std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(gui.window.menuItem(item))));
    };
    EXPECT_EQ(label(MenuItem::LauncherVersion), "Launcher Version 1.2.0 (167798)");
    EXPECT_EQ(label(MenuItem::AboutQavra), "About Qavra");
    EXPECT_FALSE(gtk_widget_get_visible(gui.window.menuItem(MenuItem::AutoUpdateToggle)));

    gui.app.SetLanguage("de");
    const struct {
        MenuItem item;
        const char* key;
    } items[] = {{MenuItem::AboutQavra, "menumac.about"},
                 {MenuItem::OpenLogs, "menumac.openlogs"},
                 {MenuItem::HideQavra, "menumac.hideqavra"},
                 {MenuItem::HideOthers, "menumac.hideothers"},
                 {MenuItem::ShowAll, "menumac.showall"},
                 {MenuItem::QuitQavra, "menumac.quit"},
                 {MenuItem::ShowToolbar, "menumac.showtoolbar"},
                 {MenuItem::CustomizeToolbar, "menumac.customizetoolbar"},
                 {MenuItem::Minimize, "menumac.minimize"},
                 {MenuItem::Zoom, "menumac.zoom"},
                 {MenuItem::BringAllToFront, "menumac.alltofront"},
                 {MenuItem::QavraHelp, "menumac.qavrahelp"}};
    for (const auto& [item, key] : items) {
        EXPECT_EQ(label(item), gui.app.m_Localization.GetText(key)) << key;
        EXPECT_NE(label(item), gui.app.m_Localization.GetTextEnglish(key)) << key;
    }
    EXPECT_EQ(label(MenuItem::AboutQavra), "Über Qavra");
    EXPECT_EQ(label(MenuItem::LauncherVersion), "Launcher-Version 1.2.0 (167798)");
    gui.app.CleanShutdown();
}

// Every translation of the play-now caption fits the button's fixed width with the brand face: the
// font shrinks by the English width over the localized one. The longest one is kept as a
// screenshot.
TEST(GuiPlayNow, CaptionFitsTheButtonInEveryLanguage) {
    ASSERT_TRUE(RegisterBrandFonts(GetResourcesFolder()));
    ScopedHome home;
    Log_StartNewRunForTesting();
    GuiDelegate gui(true);
    gui.app.m_Localization.SetLanguage("en");
    gui.window.applyFonts();
    gui.window.setWindowHeight(kWindowHeightEnlarged);
    GtkWidget* button = gui.window.deferButton();
    std::string longest;
    double longestUnscaled = 0;
    for (const char* language : {"en", "de", "es", "fr", "it", "ja", "ko", "nl", "zh"}) {
        SCOPED_TRACE(language);
        gui.app.SetLanguage(language);
        gui.app.DisplayDeferUpdateButton(false);
        gui.app.DisplayDeferUpdateButton(true);
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(button));
        const std::string caption = gui.app.m_Localization.GetText("status.optionalupdate");
        ASSERT_STREQ(gtk_label_get_text(GTK_LABEL(label)), caption.c_str());
        ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(button); }));
        // The layout settles after the font change.
        ASSERT_TRUE(pumpUntil([&] {
            int minimum = 0, natural = 0;
            gtk_widget_get_preferred_width(label, &minimum, &natural);
            return gtk_widget_get_allocated_width(button) == 220 && natural <= gtk_widget_get_allocated_width(label);
        })) << "button "
            << gtk_widget_get_allocated_width(button) << ", label " << gtk_widget_get_allocated_width(label);
        // Measured at the caption's own size, it is no wider than English is at 16 (give or take
        // the glyphs' whole-pixel advances).
        const double width = gui.window.measureDeferButtonText(caption);
        gui.window.setDeferButtonTitle(caption, 16);
        const double unscaled = gui.window.measureDeferButtonText(caption);
        const double english = gui.window.measureDeferButtonText("PLAY NOW");
        EXPECT_LE(width, english + 4) << caption;
        if (unscaled > longestUnscaled) {
            longestUnscaled = unscaled;
            longest = language;
        }
    }
    EXPECT_EQ(longest, "fr");
    // Longest translation last, as it is shown.
    gui.app.SetLanguage("fr");
    gui.app.DisplayDeferUpdateButton(true);
    ASSERT_TRUE(pumpUntil([&] {
        int minimum = 0, natural = 0;
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(button));
        gtk_widget_get_preferred_width(label, &minimum, &natural);
        return gtk_widget_get_allocated_width(button) == 220 && natural <= gtk_widget_get_allocated_width(label);
    }));
    pumpUntil([] { return false; }, 300ms);
    const fs::path shot = qavra::test::binaryDir() / "tests/gui/launcher_play_now_fr.png";
    ASSERT_EQ(runCommand({"import", "-window", "root", shot.string()}).exitCode, 0);
    gui.app.CleanShutdown();
}

// ---- the window as a player sees it, with a window manager placing the boxes ----

// Openbox on this test's display: the boxes are framed and placed by it as on a desktop.
void StartWindowManager() {
    application();
    // Its log and settings go to a home of its own, not the user's.
    static TempDir home;
    static qavra::test::PeerProcess wm;
    if (wm.running()) return;
    // Ready once its start-up command runs: a window mapped while it still starts up is never
    // framed, and stays unpainted.
    wm.start({"/usr/bin/env", "HOME=" + home.path().string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
              "XDG_CONFIG_HOME=" + (home / "config").string(), "/bin/sh", "-c",
              "exec openbox --sm-disable --startup 'echo started'"});
    GdkWindow* root = gdk_get_default_root_window();
    const GdkAtom check = gdk_atom_intern_static_string("_NET_SUPPORTING_WM_CHECK");
    ASSERT_TRUE(pumpUntil([&] {
        GdkAtom type{};
        gint format = 0, length = 0;
        guchar* data = nullptr;
        const bool set =
            gdk_property_get(root, check, GDK_NONE, 0, 1, FALSE, &type, &format, &length, &data) && length > 0;
        g_free(data);
        return set;
    })) << "openbox did not take the display";
}

GdkRectangle InToplevel(GtkWidget* widget) {
    GdkRectangle r{0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
    gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &r.x, &r.y);
    return r;
}

GdkRectangle FrameOf(GtkWidget* toplevel) {
    GdkRectangle r{};
    gdk_window_get_frame_extents(gtk_widget_get_window(toplevel), &r);
    return r;
}

// The window manager maps its frame around a window once it has placed it; until then the frame
// may still move.
bool FrameOnScreen(GtkWidget* toplevel) {
    GdkWindow* own = gtk_widget_get_window(toplevel);
    GdkDisplay* gdkDisplay = gdk_window_get_display(own);
    Display* display = GDK_DISPLAY_XDISPLAY(gdkDisplay);
    const Window client = GDK_WINDOW_XID(own);
    gdk_x11_display_error_trap_push(gdkDisplay);
    // The frame is the ancestor that is a child of the root.
    Window frame = client, root = 0, parent = 0;
    bool found = false;
    for (;;) {
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, frame, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        if (parent == root) {
            found = true;
            break;
        }
        frame = parent;
    }
    XWindowAttributes attributes{};
    const bool shown = found && frame != client && XGetWindowAttributes(display, frame, &attributes) &&
                       attributes.map_state == IsViewable;
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    return shown;
}

std::string Describe(const GdkRectangle& r) {
    return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
           std::to_string(r.y);
}

bool Inside(const GdkRectangle& inner, const GdkRectangle& outer) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

void Screenshot(const std::string& name, const GdkRectangle& area) {
    // What was painted has reached the display.
    gdk_display_sync(gdk_display_get_default());
    const fs::path shot = qavra::test::binaryDir() / "tests/gui" / (name + ".png");
    ASSERT_EQ(runCommand({"import", "-window", "root", "-crop", Describe(area), "+repage", shot.string()}).exitCode, 0);
}

// Pumps until the page as it is now is on the display: two animation frames in the page, so it has
// rendered one, then a paint of the window after the view received it.
bool PageDrawn(GtkLauncherWindow& window) {
    auto rendered = std::make_shared<bool>(false);
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(window.webView()),
        "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;", -1, nullptr,
        nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<bool>> flag(static_cast<std::shared_ptr<bool>*>(data));
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            if (!value) return;
            **flag = true;
            g_object_unref(value);
        },
        new std::shared_ptr<bool>(rendered));
    if (!pumpUntil([&] { return *rendered; })) return false;
    GtkWidget* top = GTK_WIDGET(window.window());
    return PaintedAt(top, {gtk_widget_get_allocated_width(top), gtk_widget_get_allocated_height(top)});
}

// Everything the launcher draws lies inside the window and off the web view, and no text of it
// is cut.
void ExpectNothingOverThePage(GtkLauncherWindow& window) {
    GtkWidget* top = GTK_WIDGET(window.window());
    const GdkRectangle whole{0, 0, gtk_widget_get_allocated_width(top), gtk_widget_get_allocated_height(top)};
    const GdkRectangle page = InToplevel(window.webView());
    EXPECT_GT(page.height, 400);
    const std::vector<std::pair<const char*, GtkWidget*>> drawn = {
        {"status line", window.statusLine()}, {"status", window.launchLabel()},
        {"version", window.versionLabel()},   {"band", window.band()},
        {"progress", window.progressBar()},   {"estimate", window.timeEstimateLabel()},
        {"rate", window.bitrateLabel()},      {"play now", window.deferButton()}};
    for (const auto& [name, widget] : drawn) {
        if (!widget || !gtk_widget_get_mapped(widget)) continue;
        const GdkRectangle r = InToplevel(widget);
        EXPECT_FALSE(gdk_rectangle_intersect(&r, &page, nullptr))
            << name << " " << Describe(r) << " over the page " << Describe(page);
        EXPECT_TRUE(Inside(r, whole)) << name << " " << Describe(r) << " outside the window " << Describe(whole);
        if (GTK_IS_LABEL(widget) && *gtk_label_get_text(GTK_LABEL(widget))) {
            EXPECT_FALSE(pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(widget))))
                << name << " cut: " << gtk_label_get_text(GTK_LABEL(widget));
        }
    }
}

// Waits at the next box that `find` finds until the window manager has framed and shown it,
// checks it lies within the launcher window and centred on it, notes its buttons, lets `look`
// see it, takes a screenshot when named, and answers with the button `press`.
class BoxInspector {
public:
    BoxInspector(GtkWidget* window, int press, std::string shot, std::function<void(GtkWidget*)> look = {},
                 GtkWidget* (*find)() = qavra::test::mappedMessageDialog)
        : window_(window),
          press_(press),
          shot_(std::move(shot)),
          look_(std::move(look)),
          find_(find),
          source_(g_timeout_add(20, poll, this)) {}
    ~BoxInspector() {
        if (!answered) g_source_remove(source_);
    }
    bool answered = false;
    std::string text;
    std::vector<std::string> buttons;

private:
    static gboolean poll(gpointer data) {
        auto* self = static_cast<BoxInspector*>(data);
        GtkWidget* dialog = self->find_();
        if (!dialog) return G_SOURCE_CONTINUE;
        GdkWindow* own = gtk_widget_get_window(dialog);
        // Mapped inside its frame is not yet placed: the frame goes on screen once the window
        // manager has put it where it stays.
        if (gdk_window_get_state(own) & GDK_WINDOW_STATE_WITHDRAWN) return G_SOURCE_CONTINUE;
        if (!FrameOnScreen(dialog) || !FrameOnScreen(self->window_)) return G_SOURCE_CONTINUE;
        // Laid out at the size the window system gave it.
        if (gdk_window_get_width(own) != gtk_widget_get_allocated_width(dialog) ||
            gdk_window_get_height(own) != gtk_widget_get_allocated_height(dialog))
            return G_SOURCE_CONTINUE;
        const GdkRectangle box = FrameOf(dialog);
        if (box.width <= gtk_widget_get_allocated_width(dialog)) return G_SOURCE_CONTINUE;  // not framed yet
        // Drawn in an earlier pass, so the picture holds the box's contents.
        if (!g_object_get_data(G_OBJECT(dialog), "inspector-drawn")) {
            if (!g_object_get_data(G_OBJECT(dialog), "inspector-watch")) {
                g_object_set_data(G_OBJECT(dialog), "inspector-watch", dialog);
                g_signal_connect_after(dialog, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t*, gpointer) {
                                           g_object_set_data(G_OBJECT(w), "inspector-drawn", w);
                                           return FALSE;
                                       }),
                                       nullptr);
                gtk_widget_queue_draw(dialog);
            }
            return G_SOURCE_CONTINUE;
        }
        gchar* text = nullptr;
        if (GTK_IS_MESSAGE_DIALOG(dialog)) g_object_get(dialog, "secondary-text", &text, nullptr);
        self->text = text ? text : "";
        g_free(text);
        self->buttons = ButtonCaptions(dialog);
        const GdkRectangle window = FrameOf(self->window_);
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(self->window_)) << self->text;
        EXPECT_TRUE(Inside(box, window)) << "box " << Describe(box) << " outside the window " << Describe(window)
                                         << ": " << self->text;
        // Centred, give or take the window manager's decorations (title bar above, handle below).
        const int decorations = window.height - gtk_widget_get_allocated_height(self->window_);
        EXPECT_NEAR(box.x + box.width / 2, window.x + window.width / 2, 2) << self->text;
        EXPECT_NEAR(box.y + box.height / 2, window.y + window.height / 2, decorations) << self->text;
        if (self->look_) self->look_(dialog);
        if (!self->shot_.empty()) Screenshot(self->shot_, window);
        self->answered = true;
        gtk_dialog_response(GTK_DIALOG(dialog), self->press_);
        return G_SOURCE_REMOVE;
    }

    GtkWidget* window_;
    const int press_;
    const std::string shot_;
    const std::function<void(GtkWidget*)> look_;
    GtkWidget* (*const find_)();
    guint source_;
};

// The lines of a message box's body as the box lays them out.
std::vector<std::string> BodyLines(GtkWidget* dialog) {
    GList* children =
        gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
    GtkWidget* body = g_list_length(children) > 1 ? GTK_WIDGET(g_list_nth_data(children, 1)) : nullptr;
    g_list_free(children);
    std::vector<std::string> lines;
    if (!body) return lines;
    PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(body));
    const std::string text = pango_layout_get_text(layout);
    for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next) {
        const auto* line = static_cast<PangoLayoutLine*>(l->data);
        lines.push_back(text.substr(line->start_index, line->length));
    }
    return lines;
}

// True when `lines`, laid out from `text` one after the other, each end at the end of a word:
// with a blank or the end of the text after them.
bool EachLineEndsAWord(const std::vector<std::string>& lines) {
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::string& next = lines[i + 1];
        const bool blankAtEnd = !line.empty() && std::isspace(static_cast<unsigned char>(line.back()));
        const bool blankNext = !next.empty() && std::isspace(static_cast<unsigned char>(next.front()));
        if (!blankAtEnd && !blankNext && !line.empty() && !next.empty()) return false;
    }
    return true;
}

// A login page with its language links along the bottom edge, where the status line used to be
// drawn over them.
constexpr const char* kLoginPage = R"(<!doctype html><html><head><meta charset="utf-8"><style>
html,body{margin:0;height:100%;background:#14181f;color:#eef1f5;font-family:"DejaVu Sans",sans-serif}
.card{width:320px;margin:40px auto 0;padding:20px;background:#222a36;border-radius:8px}
input{display:block;width:100%;box-sizing:border-box;margin:6px 0 12px;padding:6px}
button{width:100%;padding:8px;background:#fc6719;color:#fff;border:0;border-radius:6px}
.langs{position:fixed;left:0;right:0;bottom:0;padding:4px 0 6px;text-align:center;font-size:13px;
border-bottom:3px solid #e53935}.langs a{color:#9ec3ff;margin:0 5px}
</style></head><body><div class="card"><b>Sign in to Qavra</b>
<label>Email<input value="demo@qavra.test"></label><label>Password<input type="password" value="demo"></label>
<button>Sign in</button></div><div class="langs"><a>Deutsch</a><a>English</a><a>Español</a><a>Français</a>
<a>Italiano</a><a>日本語</a><a>한국어</a><a>Nederlands</a><a>中文</a></div></body></html>)";

// In each language: the login page with the status line, every box of the language, and the
// download band; nothing the launcher draws covers the page, and every box fits the window.
TEST(GuiLayout, StatusLineBandAndBoxesStayOffThePageInEveryLanguage) {
    StartWindowManager();
    ASSERT_TRUE(RegisterBrandFonts(GetResourcesFolder()));
    ASSERT_TRUE(SetLauncherIcon(GetResourcesFolder()));
    ScopedHome home;
    Log_StartNewRunForTesting();
    for (const char* language : {"de", "en", "es", "fr", "it", "ja", "ko", "nl", "zh"}) {
        SCOPED_TRACE(language);
        GuiDelegate gui;
        gui.app.m_Localization.SetLanguage("en");
        gui.app.SetLanguage(language);
        gui.app.SetFont();
        gui.window.setVersionLabelText("1.2.0");
        GtkWidget* top = GTK_WIDGET(gui.window.window());
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(gui.window.webView()), kLoginPage, "http://127.0.0.1/");
        ASSERT_TRUE(pumpUntil([&] {
            return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(gui.window.webView())) &&
                   !(gdk_window_get_state(gtk_widget_get_window(top)) & GDK_WINDOW_STATE_WITHDRAWN);
        }));
        // Every status text in turn, each as laid out; the widest must fit as well as the shortest.
        for (const char* key : {"status.checking", "status.uptodate", "status.preparing", "status.downloading",
                                "status.waitingtopatch", "status.patching", "status.launching"}) {
            gui.app.SetLaunchLabelText(key);
            ASSERT_TRUE(PaintedAt(top, {800, 472})) << key << " " << windowSize(gui.window.window()).second;
            ExpectNothingOverThePage(gui.window);
        }
        gui.app.SetLaunchLabelText("status.uptodate");
        ASSERT_TRUE(PageDrawn(gui.window));
        ExpectNothingOverThePage(gui.window);
        EXPECT_EQ(windowSize(gui.window.window()), std::make_pair(800, 472));
        Screenshot(std::string("layout_login_") + language, FrameOf(top));

        // Every text the launcher shows in a box, with the buttons it has; the first is kept.
        auto& loc = gui.app.m_Localization;
        struct Box {
            const char* kind;
            const char* key;
            std::vector<LocalizedArg> args;
        };
        const std::vector<LocalizedArg> failure = {112LL, std::string("Patcher.cpp"), 561LL};
        const std::vector<Box> boxes = {
            {"error", "errormac.network", failure},
            {"error", "errormac.relaunch", failure},
            {"error", "errormac.requiredfile", failure},
            {"error", "errormac.errorsupport", failure},
            {"error", "errormac.connection", {}},
            {"error", "errormac.launch", {}},
            {"error", "errormac.internet", {loc.GetText("error.servercertificate"), std::string("HLM04")}},
            {"error", "errormac.communication", {std::string("HLM06")}},
            {"yesno", "errormac.errorlaunch", failure},
            {"yesno", "errormac.code01launch", {}},
            {"article", "errormac.code01", {}},
            {"article", "errormac.update", {}},
            {"article", "errormac.download", {}},
            {"lowmemory", "warnmac.drivespace", {13000LL}},
            {"ok", "warn.credentials", {}},
        };
        const std::string lang = language;
        const std::vector<std::string> yesNo = {loc.GetText("menu.buttonyes"), loc.GetText("menu.buttonno")};
        const std::map<std::string, std::vector<std::string>> buttonsOf = {
            {"error", yesNo},
            {"yesno", yesNo},
            {"article", yesNo},
            {"lowmemory", {loc.GetText("menu.buttonok"), loc.GetText("menu.buttoncancel")}},
            {"ok", {loc.GetText("menu.buttonok")}},
        };
        std::size_t wrappedKorean = 0;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            const Box& box = boxes[i];
            const std::string kind = box.kind;
            const std::string text = FormatLocalizedText(loc.GetText(box.key), box.args);
            // Korean is read in words: a line ends where a word does, never between its syllables.
            std::vector<std::string> lines;
            auto look = [&](GtkWidget* dialog) { lines = BodyLines(dialog); };
            // The first box of each language and its one-button box are kept, and every Korean one.
            std::string shot = lang == "ko" ? "layout_box_ko_" + std::to_string(i) : "";
            if (i == 0) shot = "layout_box_" + lang;
            if (kind == "ok") shot = "layout_box_ok_" + lang;
            BoxInspector inspector(top, kind == "ok" ? 0 : 1, shot, look);
            bool done = false;
            gui.mainThread.post([&] {
                if (kind == "error") gui.app.ShowMessageBoxError(text);
                if (kind == "yesno") gui.app.ShowMessageBoxYesNo(text);
                if (kind == "article") gui.app.ShowMessageBoxSupportArticle(text, "https://article.test/");
                if (kind == "lowmemory") gui.app.ShowLowMemoryMessageBox(text);
                if (kind == "ok") gui.app.ShowMessageBoxOK(text);
                done = true;
            });
            ASSERT_TRUE(pumpUntil([&] { return done; })) << box.key;
            EXPECT_TRUE(inspector.answered) << box.key;
            EXPECT_EQ(inspector.buttons, buttonsOf.at(kind)) << box.key;
            if (lang == "ko") {
                std::string shown;
                for (const auto& line : lines) shown += line + "/";
                EXPECT_TRUE(EachLineEndsAWord(lines)) << box.key << ": " << shown;
                if (lines.size() > 1) ++wrappedKorean;
            }
        }
        if (lang == "ko") {
            EXPECT_GE(wrappedKorean, 5u) << "Korean boxes whose body takes more than one line";
        }

        // The About box: titled as the menu item that opens it, its button in the same language,
        // and nothing but its logo, name and version above that button.
        const std::string aboutTitle =
            gtk_menu_item_get_label(GTK_MENU_ITEM(gui.window.menuItem(MenuItem::AboutQavra)));
        EXPECT_EQ(aboutTitle, loc.GetText("menumac.about"));
        std::string title;
        int band = -1;
        auto lookAtAbout = [&](GtkWidget* about) {
            title = gtk_window_get_title(GTK_WINDOW(about));
            GtkWidget* version = nullptr;
            GtkWidget* button = nullptr;
            for (GtkWidget* w : MappedDescendants(about)) {
                if (GTK_IS_LABEL(w) && std::string(gtk_label_get_text(GTK_LABEL(w))) == "1.2.0") version = w;
                if (GTK_IS_BUTTON(w) && !button) button = w;
            }
            if (!version || !button) return;
            const GdkRectangle v = InToplevel(version), b = InToplevel(button);
            band = b.y - (v.y + v.height);
        };
        BoxInspector about(top, 0, "layout_about_" + lang, lookAtAbout, MappedAboutBox);
        gtk_menu_item_activate(GTK_MENU_ITEM(gui.window.menuItem(MenuItem::AboutQavra)));
        ASSERT_TRUE(pumpUntil([&] { return about.answered; }));
        EXPECT_EQ(title, aboutTitle);
        EXPECT_EQ(about.buttons, std::vector<std::string>{loc.GetText("menu.buttonok")});
        EXPECT_GE(band, 0) << "the version above the button";
        EXPECT_LE(band, 32) << "empty space between the version and the button";
        pumpUntil([] { return MappedAboutBox() == nullptr; });

        // The download band below the status line.
        gui.app.IncreaseWindowSize();
        gui.app.SetLaunchLabelText("status.downloading");
        gui.window.setProgress(40);
        gui.window.setTimeEstimateText("12 Minutes Remaining");
        gui.window.setBitrateText("2.4 MB/sec");
        gui.app.DisplayDeferUpdateButton(true);
        ASSERT_TRUE(PaintedAt(top, {800, 587})) << windowSize(gui.window.window()).second;
        ASSERT_TRUE(gtk_widget_get_mapped(gui.window.band()));
        ASSERT_TRUE(PageDrawn(gui.window));
        ExpectNothingOverThePage(gui.window);
        Screenshot(std::string("layout_band_") + language, FrameOf(top));
        gui.app.CleanShutdown();
    }
}

// What a script in the page gives for `expression` as text; nothing when the page did not answer.
std::optional<std::string> PageText(GtkLauncherWindow& window, const std::string& expression) {
    auto answer = std::make_shared<std::optional<std::string>>();
    auto done = std::make_shared<bool>(false);
    struct Reply {
        std::shared_ptr<std::optional<std::string>> answer;
        std::shared_ptr<bool> done;
    };
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(window.webView()), expression.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
            *reply->done = true;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            if (!value) return;
            gchar* text = jsc_value_to_string(value);
            *reply->answer = text ? text : "";
            g_free(text);
            g_object_unref(value);
        },
        new Reply{answer, done});
    pumpUntil([&] { return *done; });
    return *answer;
}

// A click where a person would click the page's element `selector`, in its middle.
testing::AssertionResult ClickInPage(GtkLauncherWindow& window, const std::string& selector) {
    const auto place =
        PageText(window, "(function(){var e=document.querySelector('" + selector +
                             "');if(!e)return '';e.scrollIntoView({block:'center'});var r=e.getBoundingClientRect();"
                             "return Math.round(r.left+r.width/2)+' '+Math.round(r.top+r.height/2);})()");
    int x = 0, y = 0;
    if (!place || std::sscanf(place->c_str(), "%d %d", &x, &y) != 2)
        return testing::AssertionFailure() << selector << " is not on the page";
    GtkWidget* top = GTK_WIDGET(window.window());
    int wx = 0, wy = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(window.webView(), top, x, y, &wx, &wy);
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    qavra::test::FakeX11Click(ox + wx, oy + wy, [] { pumpUntil([] { return false; }, 50ms); });
    return testing::AssertionSuccess();
}

// Counts the web view's finished loads.
struct LoadWatch {
    explicit LoadWatch(GtkWidget* view) : view_(view) {
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             if (event == WEBKIT_LOAD_FINISHED) ++static_cast<LoadWatch*>(data)->finished;
                         }),
                         this);
    }
    ~LoadWatch() { g_signal_handlers_disconnect_by_data(view_, this); }
    int finished = 0;

private:
    GtkWidget* view_;
};

// The development backend for a typing player: slow enough that a download is still under way
// while the player types; the test lifts the limit once the form is filled in.
struct TypingBackend {
    TempDir dir;
    qavra::test::PeerProcess server;
    Json::Value ready;
    LauncherSettings settings;
    explicit TypingBackend(const char* gameVersion) {
        ready = qavra::test::parseJsonText(server.start(
            {qavra::test::python(), (qavra::test::sourceDir() / "devserver/qavra_devserver.py").string(),
             "--settings-out", (dir / "settings.json").string(), "--log", (dir / "requests.jsonl").string(),
             "--game-files", "20", "--game-version", gameVersion, "--rate", "4000"},
            60000));
        EXPECT_TRUE(MergeLauncherSettingsFile(dir / "settings.json", settings));
    }
    void control(const std::string& json) {
        const auto r =
            runCommand({"curl", "-sf", "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/json",
                        "--data", json, ready["api"].asString() + "/devserver/control"});
        ASSERT_EQ(r.exitCode, 0) << json;
    }
};

// One start as a player meets it: the launcher shows `page` (below the realm) while the update
// downloads, the player follows the link to `language` if one is named and types into `fields`;
// when the update has ended without a token, the form still holds what was typed.
struct TypedField {
    const char* id;
    const char* typed;
};
void TypeIntoTheFormWhileTheUpdateRuns(TypingBackend& backend, bool mandatory, const std::string& page,
                                       const char* language, const std::vector<TypedField>& fields,
                                       const std::string& shot) {
    GuiDelegate gui(true, backend.settings);
    // A step that fails still ends the update workers before the delegate goes.
    struct Shutdown {
        AppDelegate& app;
        ~Shutdown() {
            if (!app.terminated()) app.CleanShutdown();
        }
    } shutdown{gui.app};
    ConnectLoginWebView(gui.window.webView(), gui.app);
    LoadWatch loads(gui.window.webView());
    GtkWidget* top = GTK_WIDGET(gui.window.window());
    auto* view = WEBKIT_WEB_VIEW(gui.window.webView());
    auto shows = [&](const std::string& part) {
        const char* uri = webkit_web_view_get_uri(view);
        return uri && std::string(uri).find(part) != std::string::npos && !webkit_web_view_is_loading(view);
    };
    gui.mainThread.post([&] { gui.app.applicationDidFinishLaunching(); });
    ASSERT_TRUE(pumpUntil(
        [&] { return shows(page) && gui.app.bIsCurrentlyUpdating && gui.app.bStillDownloading && FrameOnScreen(top); },
        60s))
        << (webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "no page");
    EXPECT_EQ(gui.app.bIsMandatoryUpdate, mandatory);
    if (language) {
        const std::string marker = std::string("kc_locale=") + language;
        ASSERT_TRUE(ClickInPage(gui.window, ".langs a[href$=\"" + marker + "\"]"));
        ASSERT_TRUE(pumpUntil([&] { return shows(page) && shows(marker); }));
        ASSERT_TRUE(pumpUntil([&] { return gui.app.m_Localization.IsCurrentLanguage(language); }));
    }
    auto valueOf = [&](const TypedField& field) {
        return PageText(gui.window, std::string("document.getElementById('") + field.id + "').value");
    };
    for (const TypedField& field : fields) {
        ASSERT_TRUE(ClickInPage(gui.window, std::string("#") + field.id));
        qavra::test::FakeX11SelectAll([] { pumpUntil([] { return false; }, 10ms); });
        qavra::test::FakeX11Type(field.typed, [] { pumpUntil([] { return false; }, 10ms); });
        ASSERT_TRUE(pumpUntil([&] { return valueOf(field) == std::string(field.typed); }))
            << field.id << ": " << valueOf(field).value_or("(no answer)");
    }
    ASSERT_TRUE(gui.app.bIsCurrentlyUpdating) << "typed while the update ran";
    const std::size_t loadsAsked = gui.app.loads.size();
    const int loadsFinished = loads.finished;
    const std::string shown = webkit_web_view_get_uri(view);

    backend.control(R"({"rate": 0})");
    ASSERT_TRUE(
        pumpUntil([&] { return !gui.app.bIsCurrentlyUpdating && gui.app.lastLaunchTag == "status.uptodate"; }, 120s));
    EXPECT_TRUE(gui.spawner.spawned.empty()) << "no token, no game";
    // Whatever the end of the update loaded has replaced the page before the form is read.
    const bool reloaded = gui.app.loads.size() > loadsAsked;
    if (reloaded) {
        ASSERT_TRUE(pumpUntil([&] { return loads.finished > loadsFinished; }));
    }
    EXPECT_FALSE(reloaded) << gui.app.loads.back();
    ASSERT_TRUE(PageDrawn(gui.window));
    EXPECT_EQ(webkit_web_view_get_uri(view), shown);
    for (const TypedField& field : fields) EXPECT_EQ(valueOf(field), std::string(field.typed)) << field.id;
    Screenshot(shot, FrameOf(top));
}

// A first start shows the registration page while the game installs; the player types an address
// and a password of their own there.
TEST(GuiTypingFirstStart, TheRegistrationFormKeepsWhatWasTypedWhenTheInstallEnds) {
    StartWindowManager();
    ScopedHome home;
    Log_StartNewRunForTesting();
    TypingBackend backend("1.0.0");
    ASSERT_TRUE(backend.ready.isObject());
    TypeIntoTheFormWhileTheUpdateRuns(
        backend, true, "/protocol/openid-connect/registrations", nullptr,
        {{"email", "typed.rider@qavra.test"}, {"password", "Typed-Secret-1"}, {"password-confirm", "Typed-Secret-1"}},
        "typed_registration");
}

// A later start with an optional update shows the sign-in page; the player switches it to German
// with its language link and types another account there.
TEST(GuiTypingUpdate, TheSignInFormInAnotherLanguageKeepsWhatWasTypedWhenTheUpdateEnds) {
    StartWindowManager();
    ScopedHome home;
    TypingBackend backend("1.0.0");
    ASSERT_TRUE(backend.ready.isObject());
    // Installed and signed in once by a launcher of its own, as a returning player's machine is.
    backend.control(R"({"rate": 0, "auto_submit": true, "auto_submit_delay_ms": 0})");
    const auto installed = runCommand(
        {"/usr/bin/env", "-u", "XDG_DATA_HOME", "-u", "XDG_CONFIG_HOME", "-u", "XDG_CACHE_HOME", "-u", "XDG_STATE_HOME",
         "HOME=" + home.path().string(), "QAVRA_LAUNCHER_SETTINGS=" + (backend.dir / "settings.json").string(),
         "QAVRA_DEVGAME_RECORD=" + (backend.dir / "launches.jsonl").string(), "BROWSER=/bin/true", LAUNCHER_EXE});
    ASSERT_EQ(installed.exitCode, 0);
    ASSERT_EQ(qavra::test::parseJsonLines(readFile(backend.dir / "launches.jsonl")).size(), 1u);
    backend.control(R"({"rate": 4000, "auto_submit": false, "game_version": "1.0.1"})");
    Log_StartNewRunForTesting();
    TypeIntoTheFormWhileTheUpdateRuns(backend, false, "/protocol/openid-connect/auth", "de",
                                      {{"username", "Other.Rider@qavra.test"}, {"password", "Typed-Secret-2"}},
                                      "typed_sign_in");
}

TEST(GuiBridge, FolderAccessPromptFromAWorkerIsAnsweredOnTheMainThread) {
    application();
    GlibMainThread mainThread;
    GtkMessagePresenter presenter(nullptr);
    ObjCBridge::Install(&mainThread, &presenter);
    for (auto [press, expected] : std::vector<std::pair<int, bool>>{{0, true}, {1, false}}) {
        qavra::test::BoxPlayer player(press);
        std::atomic<int> answer{-1};
        std::thread worker([&] { answer = ObjCBridge::PromptUserForFolderAccess() ? 1 : 0; });
        ASSERT_TRUE(pumpUntil([&] { return answer != -1; }));
        worker.join();
        EXPECT_EQ(answer == 1, expected);
        EXPECT_EQ(player.title, "Error!");
        EXPECT_EQ(player.text,
                  "Qavra requires access to the document folder. Would you like to grant Qavra access now?");
        EXPECT_EQ(player.buttons, (std::vector<std::string>{"YES", "NO"}));
    }
    ObjCBridge::Install(nullptr, nullptr);
}

// Plays the user in a file panel: notes its mode and filter, then picks `choose` or cancels.
struct PanelPlayer {
    std::string choose;
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    bool hadFilter = false;
    bool seen = false;
    static gboolean poll(gpointer data) {
        auto* self = static_cast<PanelPlayer*>(data);
        GList* all = gtk_window_list_toplevels();
        GtkWidget* panel = nullptr;
        for (GList* l = all; l; l = l->next)
            if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
                panel = GTK_WIDGET(l->data);
        g_list_free(all);
        if (!panel) return G_SOURCE_CONTINUE;
        if (!self->choose.empty() && !self->seen) {
            // The panel takes the selection in its own time; answer on a later pass.
            self->seen = true;
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(panel), self->choose.c_str());
            return G_SOURCE_CONTINUE;
        }
        gchar* current = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(panel));
        const bool ready = self->choose.empty() || (current && self->choose == current);
        g_free(current);
        if (!ready) return G_SOURCE_CONTINUE;
        self->seen = true;
        self->action = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(panel));
        self->hadFilter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(panel)) != nullptr;
        if (self->choose.empty()) {
            gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_CANCEL);
        } else {
            gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);
        }
        return G_SOURCE_REMOVE;
    }
};

TEST(GuiBridge, FolderPanelOffersFoldersOnlyAndCancelLeavesThePath) {
    application();
    TempDir dir;
    fs::create_directories(dir / "picked");
    PanelPlayer chooser{(dir / "picked").string()};
    g_timeout_add(50, PanelPlayer::poll, &chooser);
    std::string path = "unchanged";
    EXPECT_TRUE(ObjCBridge::OpenFolderDialog(path, dir.path().string()));
    EXPECT_TRUE(chooser.seen);
    EXPECT_EQ(chooser.action, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_FALSE(chooser.hadFilter);
    EXPECT_EQ(path, (dir / "picked").string());

    PanelPlayer cancel;
    g_timeout_add(50, PanelPlayer::poll, &cancel);
    std::string kept = "unchanged";
    EXPECT_FALSE(ObjCBridge::OpenFileDialog(kept, dir.path().string(), {"txt"}, false));
    EXPECT_EQ(cancel.action, GTK_FILE_CHOOSER_ACTION_OPEN);
    EXPECT_TRUE(cancel.hadFilter);
    EXPECT_EQ(kept, "unchanged");

    EXPECT_TRUE(ObjCBridge::CopyStringToClipboard("copied text"));
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "copied text");
    g_free(text);
}

// A launcher process with its own home, settings and unattended answers.
struct LauncherRun {
    TempDir dir;
    pid_t pid = -1;

    // `settings` empty: an offline start (nothing listens on port 1 of the loopback address).
    // `readerGone`: standard output is a pipe whose reader has already closed it.
    void start(const std::string& answers, bool withGame, std::string settings = {}, bool readerGone = false) {
        fs::create_directories(dir / "home/.local/share/Qavra");
        if (withGame) writeFile(dir / "home/.local/share/Qavra/QavraApp", "#!/bin/sh\n");
        if (settings.empty()) {
            writeFile(dir / "settings.json",
                      R"({"probe_public_host": "127.0.0.1:1", "probe_fallback_host": "127.0.0.1:1",
                          "connectivity_article_url": "https://support.test/article", "crash_dsn": ""})");
            settings = (dir / "settings.json").string();
        }
        writeFile(dir / "answers", answers);
        int out[2] = {-1, -1};
        if (readerGone) {
            ASSERT_EQ(pipe(out), 0);
        }
        pid = fork();
        if (pid == 0) {
            if (readerGone) {
                dup2(out[1], STDOUT_FILENO);
                close(out[0]);
                close(out[1]);
            }
            const std::string base = dir.path().string();
            setenv("HOME", (base + "/home").c_str(), 1);
            for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) unsetenv(v);
            setenv("QAVRA_LAUNCHER_SETTINGS", settings.c_str(), 1);
            if (answers == "interactive")
                unsetenv(kMessageBoxAnswersEnv);
            else
                setenv(kMessageBoxAnswersEnv, (base + "/answers").c_str(), 1);
            setenv(kMessageBoxRecordEnv, (base + "/record.jsonl").c_str(), 1);
            setenv("BROWSER", "/bin/true", 1);
            execl(LAUNCHER_EXE, LAUNCHER_EXE, static_cast<char*>(nullptr));
            _exit(127);
        }
        if (readerGone) {
            close(out[0]);
            close(out[1]);
        }
    }
    std::vector<Json::Value> record() { return qavra::test::parseJsonLines(readFile(dir / "record.jsonl")); }
    // The exit status, or -1 when the process did not end in time.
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
    std::string log() { return readFile(dir / "home/Documents/Qavra/Logs/Launcher_log.txt"); }
    ~LauncherRun() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

TEST(GuiRun, OfflineLauncherShowsItsWindowStaysOpenAndQuitsCleanlyOnTerminate) {
    LauncherRun run;
    run.start("No\n", false);
    ASSERT_TRUE(waitFor([&] { return run.record().size() == 1; }, 30s)) << run.log();
    const auto box = run.record()[0];
    EXPECT_EQ(box["kind"].asString(), "supportarticle");
    EXPECT_EQ(box["title"].asString(), "Qavra");
    EXPECT_EQ(box["answer"].asString(), "No");
    EXPECT_EQ(box["buttons"].size(), 2u);

    // The window is up with its size; a screenshot of the display must show it.
    ASSERT_TRUE(waitFor(
        [&] {
            return runCommand({"xwininfo", "-root", "-tree"}).out.find("\"Qavra\": (\"QavraLauncher\"") !=
                   std::string::npos;
        },
        10s));
    EXPECT_NE(runCommand({"xwininfo", "-root", "-tree"}).out.find("800x472"), std::string::npos);
    // The window carries the launcher's icon, its largest size first.
    {
        const std::string tree = runCommand({"xwininfo", "-root", "-tree"}).out;
        const auto at = tree.find("\"Qavra\": (\"QavraLauncher\"");
        const auto lineStart = tree.rfind('\n', at) + 1;
        const std::string id = tree.substr(tree.find("0x", lineStart),
                                           tree.find(' ', tree.find("0x", lineStart)) - tree.find("0x", lineStart));
        // As plain numbers (width, height, pixels, ...), not xprop's drawing of it.
        const std::string icon = runCommand({"xprop", "-id", id, "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"}).out;
        EXPECT_EQ(icon.rfind("_NET_WM_ICON(CARDINAL) = 256, 256,", 0), 0u) << id << ": " << icon.substr(0, 80);
    }
    std::this_thread::sleep_for(500ms);
    const fs::path shot = qavra::test::binaryDir() / "tests/gui/launcher_offline.png";
    ASSERT_EQ(runCommand({"import", "-window", "root", shot.string()}).exitCode, 0);
    // A blank screen has one colour; the window brings its background, menu bar and label.
    const auto colours = runCommand({"identify", "-format", "%k", shot.string()});
    EXPECT_GT(std::stoi(colours.out), 8) << colours.out;
    const auto spread = runCommand({"identify", "-format", "%[fx:standard_deviation]", shot.string()});
    EXPECT_GT(std::stod(spread.out), 0.01) << spread.out;

    EXPECT_EQ(run.waitExit(300ms), -1) << "the launcher stays open after the support box";
    kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitExit(20s), 0);
    const std::string log = run.log();
    std::size_t at = 0;
    for (const char* line : {"Launcher: Starting Sentry.", "Launcher: Initializing Mac Timer.",
                             "Launcher: Version 1.2.0 (167798)", "Launcher: Checking for VerCur Override"}) {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find("Established Internet Connection"), std::string::npos);
    // The run's temporary folder is gone after the shutdown.
    EXPECT_TRUE(fs::is_empty(run.dir / "home/.cache/Qavra") || !fs::exists(run.dir / "home/.cache/Qavra"));
}

// As with `QavraLauncher | head -1`: the log's echo to standard output loses its reader, and the
// launcher goes on to its box and ends normally.
TEST(GuiRun, LogEchoWithoutAReaderDoesNotEndTheLauncher) {
    LauncherRun run;
    run.start("No\n", false, {}, true);
    ASSERT_TRUE(waitFor([&] { return run.record().size() == 1 || run.waitExit(1ms) != -1; }, 30s)) << run.log();
    ASSERT_EQ(run.pid > 0, true) << "the launcher ended early";
    EXPECT_EQ(run.record().size(), 1u);
    kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitExit(20s), 0);
}

TEST(GuiRun, OnlineAgainstTheDevelopmentBackendShowsTheCheckingStatus) {
    TempDir backend;
    qavra::test::PeerProcess devserver;
    const std::string settings = (backend / "settings.json").string();
    devserver.start({qavra::test::python(), (qavra::test::sourceDir() / "devserver/qavra_devserver.py").string(),
                     "--settings-out", settings, "--log", (backend / "requests.jsonl").string(), "--game-files", "20"});
    LauncherRun run;
    run.start("", false, settings);
    ASSERT_TRUE(
        waitFor([&] { return run.log().find("Launcher: Setting for VerCur Override") != std::string::npos; }, 30s))
        << run.log();
    EXPECT_NE(run.log().find("Launcher: Established Internet Connection"), std::string::npos);
    // With the update root set from the settings, the probe asks the download server's host.
    const std::string requests = readFile(backend / "requests.jsonl");
    EXPECT_TRUE(requests.find("\"server\": \"probe\"") != std::string::npos ||
                requests.find("\"server\": \"download\"") != std::string::npos)
        << "the connectivity probe asked one of the backend's hosts";
    ASSERT_TRUE(waitFor(
        [&] {
            return runCommand({"xwininfo", "-root", "-tree"}).out.find("\"Qavra\": (\"QavraLauncher\"") !=
                   std::string::npos;
        },
        10s));
    std::this_thread::sleep_for(500ms);
    const fs::path shot = qavra::test::binaryDir() / "tests/gui/launcher_online.png";
    ASSERT_EQ(runCommand({"import", "-window", "root", shot.string()}).exitCode, 0);
    EXPECT_GT(std::stoi(runCommand({"identify", "-format", "%k", shot.string()}).out), 8);
    EXPECT_TRUE(run.record().empty()) << "no box at an online start";
    kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitExit(20s), 0);
}

TEST(GuiRun, TerminateEndsTheLauncherWhileABoxIsOpen) {
    LauncherRun run;
    run.start("interactive", false);
    auto windows = [] {
        const std::string tree = runCommand({"xwininfo", "-root", "-tree"}).out;
        int n = 0;
        for (auto at = tree.find("\"Qavra\": ("); at != std::string::npos; at = tree.find("\"Qavra\": (", at + 1)) ++n;
        return n;
    };
    // The main window and the support-article box, both titled with the product name.
    ASSERT_TRUE(waitFor([&] { return windows() >= 2; }, 30s)) << run.log();
    kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitExit(20s), 0);
    EXPECT_TRUE(run.record().empty()) << "the box was never answered";
}

TEST(GuiRun, OfflineWithAnInstalledGameQuitsOnNo) {
    LauncherRun run;
    run.start("2\n", true);
    EXPECT_EQ(run.waitExit(40s), 0);
    const auto record = run.record();
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0]["kind"].asString(), "yesno");
    EXPECT_EQ(record[0]["text"].asString(),
              "Qavra could not connect to the internet. Do you want to start the installed game anyway?");
    EXPECT_EQ(record[0]["answer"].asString(), "No");
}

}  // namespace
