// The launcher window's widgets, menus and layout on GTK.
#include "gtk/GtkLauncherWindow.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>

#include "gtk/QavraWebView.h"

namespace qavra::launcher {

namespace {

// Builds the launcher's widget tree once in the constructor, then changes it in place through
// small setters for texts, visibility, fonts and height. Clicks travel as raw pointers into
// actions_, which runAction calls, so the object must stay at one address while its window lives.
// addItem records menu items in menuItems_, where the setters look them up by MenuItem. The About
// box is built on demand and reads its title and version from widgets that already exist.
void runAction(GtkMenuItem*, gpointer data) {
    auto* action = static_cast<std::function<void()>*>(data);
    // An unset action is an empty std::function, and calling one throws std::bad_function_call, so
    // the click is dropped instead.
    if (action && *action) (*action)();
}

// The "clicked" signal passes a GtkButton first, so it gets a handler with that signature;
// runAction ignores its first argument, which makes nullptr fine here.
void onButton(GtkButton*, gpointer data) {
    runAction(nullptr, data);
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    // Closing the window quits the launcher; the quit ends the process itself.
    runAction(nullptr, data);
    // TRUE stops GTK's default handling, which would destroy the window, so window_ stays valid
    // until the destructor.
    return TRUE;
}

// Serves both the Hide Qavra and the Minimize item; the window comes in as the user data because
// the first argument is the clicked item.
void hideWindow(GtkMenuItem*, gpointer window) {
    gtk_window_iconify(GTK_WINDOW(window));
}

// Asks the window for its state on each click instead of keeping a flag, so it stays right when
// the user maximizes by other means.
void zoomWindow(GtkMenuItem*, gpointer window) {
    if (gtk_window_is_maximized(GTK_WINDOW(window)))
        gtk_window_unmaximize(GTK_WINDOW(window));
    else
        gtk_window_maximize(GTK_WINDOW(window));
}

// The logo's size in the About box, and the box's width.
constexpr int kAboutLogoSize = 128;
constexpr int kAboutWidth = 360;

void onAbout(GtkMenuItem*, gpointer window) {
    static_cast<GtkLauncherWindow*>(window)->showAbout();
}

// Returns the inner menu, not the bar entry, because callers append items to it. The underscore in
// a title marks the mnemonic, so "_View" opens with Alt+V. Bar entries are not put in menuItems_,
// so setMenuItemTitle cannot reach them.
GtkWidget* submenu(GtkWidget* bar, const char* title) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(title);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return menu;
}

void separator(GtkWidget* menu) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

// The play-now button's width in pixels.
constexpr int kPlayButtonWidth = 220;
// The status line's height: one line of the 24-point face and a little air.
constexpr int kStatusLineHeight = 44;

// The class names must match those the constructor adds. The play button clears background-image
// because a theme's gradient is an image and would paint over the colour.
constexpr const char* kCss =
    "window.qavra-launcher { background-color: #1b1b1f; }"
    "window.qavra-launcher menubar > menuitem { color: #e6e6e6; }"
    ".qavra-band, .qavra-statusline { background-color: #1b1b1f; }"
    ".qavra-status, .qavra-estimate, .qavra-rate { color: #ffffff; }"
    ".qavra-version { color: #bfbfbf; padding: 2px 6px; }"
    ".qavra-play { background-image: none; background-color: rgb(252,103,25); color: #ffffff; border-radius: 8px; }";

}  // namespace

// actions_ is filled before any signal is connected, since the handlers receive the addresses of
// its members rather than copies.
GtkLauncherWindow::GtkLauncherWindow(GtkApplication* app, Actions actions) : actions_(std::move(actions)) {
    window_ = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window_), "Qavra");
    gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeightNormal);
    gtk_style_context_add_class(gtk_widget_get_style_context(window_), "qavra-launcher");
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
    // Added for the whole screen, so the rules can match any window of the process there; the
    // selectors are therefore bound to the launcher's own classes. The screen keeps its own
    // reference, which lets the local one go.
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window_), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), &actions_.quit);

    GtkWidget* vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), vbox);

    // Menus as the layout gives them; the language switch retitles the items later.
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* app_menu = submenu(bar, "_Qavra");
    GtkWidget* about = addItem(app_menu, MenuItem::AboutQavra, "About Qavra", nullptr);
    // Needs the object itself rather than an entry of actions_, so addItem gets no action and the
    // handler is connected here; the hide, minimize and zoom items do the same with the window.
    g_signal_connect(about, "activate", G_CALLBACK(onAbout), this);
    // Disabled items still enter menuItems_, so they can be retitled like the others.
    addItem(app_menu, MenuItem::LauncherVersion, "Launcher Version", nullptr, false);
    addItem(app_menu, MenuItem::GameVersion, "Game Version", nullptr, false);
    addItem(app_menu, MenuItem::AutoUpdateToggle, "Auto Update", &actions_.autoUpdate);
    separator(app_menu);
    addItem(app_menu, MenuItem::OpenLogs, "Open Logs Folder", &actions_.openLogs);
    separator(app_menu);
    GtkWidget* hide = addItem(app_menu, MenuItem::HideQavra, "Hide Qavra", nullptr);
    g_signal_connect(hide, "activate", G_CALLBACK(hideWindow), window_);
    addItem(app_menu, MenuItem::HideOthers, "Hide Others", nullptr, false);
    addItem(app_menu, MenuItem::ShowAll, "Show All", nullptr, false);
    separator(app_menu);
    addItem(app_menu, MenuItem::QuitQavra, "Quit Qavra", &actions_.quit);
    GtkWidget* view_menu = submenu(bar, "_View");
    addItem(view_menu, MenuItem::ShowToolbar, "Show Toolbar", nullptr, false);
    addItem(view_menu, MenuItem::CustomizeToolbar, "Customize Toolbar…", nullptr, false);
    GtkWidget* window_menu = submenu(bar, "_Window");
    GtkWidget* minimize = addItem(window_menu, MenuItem::Minimize, "Minimize", nullptr);
    g_signal_connect(minimize, "activate", G_CALLBACK(hideWindow), window_);
    GtkWidget* zoom = addItem(window_menu, MenuItem::Zoom, "Zoom", nullptr);
    g_signal_connect(zoom, "activate", G_CALLBACK(zoomWindow), window_);
    separator(window_menu);
    addItem(window_menu, MenuItem::BringAllToFront, "Bring All to Front", nullptr, false);
    GtkWidget* help_menu = submenu(bar, "_Help");
    addItem(help_menu, MenuItem::QavraHelp, "Qavra Help", nullptr, false);
    gtk_box_pack_start(GTK_BOX(vbox), bar, FALSE, FALSE, 0);

    // Below the web view, never over it: the status line with the version label at its end.
    webView_ = QavraWebViewNew();
    // Only the web view expands, so it takes whatever height the menu bar, status line and visible
    // band leave.
    gtk_box_pack_start(GTK_BOX(vbox), webView_, TRUE, TRUE, 0);
    statusLine_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_style_context_add_class(gtk_widget_get_style_context(statusLine_), "qavra-statusline");
    gtk_widget_set_size_request(statusLine_, -1, kStatusLineHeight);
    launchLabel_ = gtk_label_new("");
    gtk_style_context_add_class(gtk_widget_get_style_context(launchLabel_), "qavra-status");
    // The label fills the free width of the row, and its text would sit in the middle of it
    // without this.
    gtk_label_set_xalign(GTK_LABEL(launchLabel_), 0);
    // A long translation is cut rather than widening the window past its fixed width.
    gtk_label_set_ellipsize(GTK_LABEL(launchLabel_), PANGO_ELLIPSIZE_END);
    gtk_widget_set_margin_start(launchLabel_, 16);
    gtk_widget_set_valign(launchLabel_, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(statusLine_), launchLabel_, TRUE, TRUE, 0);
    versionLabel_ = gtk_label_new("");
    gtk_style_context_add_class(gtk_widget_get_style_context(versionLabel_), "qavra-version");
    gtk_widget_set_valign(versionLabel_, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_end(versionLabel_, 8);
    gtk_box_pack_end(GTK_BOX(statusLine_), versionLabel_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(vbox), statusLine_, FALSE, FALSE, 0);

    // The 115-point band below the web view, shown while an update runs.
    band_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_style_context_add_class(gtk_widget_get_style_context(band_), "qavra-band");
    // Computed from the two window heights, so the band's request matches the height the window
    // gains when enlarged.
    gtk_widget_set_size_request(band_, kWindowWidth, kWindowHeightEnlarged - kWindowHeightNormal);
    gtk_container_set_border_width(GTK_CONTAINER(band_), 12);
    progressBar_ = gtk_progress_bar_new();
    gtk_box_pack_start(GTK_BOX(band_), progressBar_, FALSE, FALSE, 0);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    timeEstimateLabel_ = gtk_label_new("");
    gtk_style_context_add_class(gtk_widget_get_style_context(timeEstimateLabel_), "qavra-estimate");
    bitrateLabel_ = gtk_label_new("");
    gtk_style_context_add_class(gtk_widget_get_style_context(bitrateLabel_), "qavra-rate");
    gtk_box_pack_start(GTK_BOX(row), timeEstimateLabel_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), bitrateLabel_, FALSE, FALSE, 0);
    deferButton_ = gtk_button_new_with_label("");
    // A fixed width, as the window layout gives it: the caption's font size keeps every
    // translation inside it.
    gtk_widget_set_size_request(deferButton_, kPlayButtonWidth, -1);
    gtk_style_context_add_class(gtk_widget_get_style_context(deferButton_), "qavra-play");
    g_signal_connect(deferButton_, "clicked", G_CALLBACK(onButton), &actions_.deferredLaunch);
    gtk_box_pack_end(GTK_BOX(row), deferButton_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(band_), row, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(vbox), band_, FALSE, FALSE, 0);
    // Hidden until asked for, and left out of the window's first allocation: shown there and
    // hidden after, it first lays the web view out a band short.
    gtk_widget_set_no_show_all(deferButton_, TRUE);
    // The order matters: gtk_widget_show_all does nothing on a widget flagged no-show-all, so the
    // band's children are made visible before the band gets the flag. Showing the band alone later
    // is then enough, while the play button stays out through its own flag.
    gtk_widget_show_all(band_);
    gtk_widget_hide(band_);
    gtk_widget_set_no_show_all(band_, TRUE);
}

// GTK holds its own reference to a toplevel, so the window needs an explicit destroy, which takes
// the child widgets along. An open About box goes too, and its handler writes about_ while the
// members still exist.
GtkLauncherWindow::~GtkLauncherWindow() {
    if (window_) gtk_widget_destroy(window_);
}

// Widgets flagged no-show-all, such as the band and menu items hidden by setMenuItemVisible, stay
// as they are.
void GtkLauncherWindow::show() { gtk_widget_show_all(window_); }

// The action is not copied, so it must outlive the item. With a null action nothing is connected,
// and the caller can attach its own handler to the returned widget.
GtkWidget* GtkLauncherWindow::addItem(GtkWidget* menu, MenuItem item, const char* title, std::function<void()>* action,
                                      bool enabled) {
    GtkWidget* widget = gtk_menu_item_new_with_label(title);
    if (action) g_signal_connect(widget, "activate", G_CALLBACK(runAction), action);
    gtk_widget_set_sensitive(widget, enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    menuItems_[item] = widget;
    return widget;
}

void GtkLauncherWindow::setMenuItemTitle(MenuItem item, const std::string& title) {
    // at() throws std::out_of_range for an item the constructor never added; the other two item
    // setters behave the same.
    gtk_menu_item_set_label(GTK_MENU_ITEM(menuItems_.at(item)), title.c_str());
}

void GtkLauncherWindow::setMenuItemEnabled(MenuItem item, bool enabled) {
    gtk_widget_set_sensitive(menuItems_.at(item), enabled);
}

void GtkLauncherWindow::setMenuItemVisible(MenuItem item, bool visible) {
    GtkWidget* widget = menuItems_.at(item);
    // Without the flag, a later show() would bring a hidden item back.
    gtk_widget_set_no_show_all(widget, !visible);
    gtk_widget_set_visible(widget, visible);
}

// Only stored, so it takes effect the next time a box is built; one already open keeps its button.
void GtkLauncherWindow::setAboutBoxButtonTitle(const std::string& title) {
    aboutButtonTitle_ = title;
}

void GtkLauncherWindow::showAbout() {
    // about_ doubles as the open flag: it is non-null exactly while a box exists, because the
    // destroy handler below clears it.
    if (about_) {
        gtk_window_present(GTK_WINDOW(about_));
        return;
    }
    // A box of its own rather than the toolkit's About dialog, which names itself and its button in
    // the process locale and keeps room for credits and a licence the launcher has none of.
    about_ = gtk_dialog_new();
    GtkWindow* box = GTK_WINDOW(about_);
    // Taken from the menu item, so the title follows the language last set there.
    gtk_window_set_title(box, gtk_menu_item_get_label(GTK_MENU_ITEM(menuItems_.at(MenuItem::AboutQavra))));
    gtk_window_set_transient_for(box, GTK_WINDOW(window_));
    gtk_window_set_destroy_with_parent(box, TRUE);
    gtk_window_set_position(box, GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_window_set_resizable(box, FALSE);
    gtk_widget_set_size_request(about_, kAboutWidth, -1);
    // Hooked to "destroy" rather than to the button, so about_ is also cleared when the box goes
    // down with its parent.
    g_signal_connect(
        about_, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<GtkLauncherWindow*>(self)->about_ = nullptr; }), this);
    // Every response closes the box, the title bar's close included. No nested loop is run, so
    // showAbout returns while the box is open.
    g_signal_connect(about_, "response",
                     G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(dialog)); }),
                     nullptr);

    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(content), 16);
    // The launcher's icon as the logo, at its own size rather than the largest one the window has.
    GdkPixbuf* logo = nullptr;
    GList* icons = gtk_window_get_default_icon_list();
    // The first icon is the fallback and one of the wanted width replaces it: with widths 256, 128
    // and 64 the 256 is taken first, then 128 replaces it and 64 is passed over.
    for (GList* l = icons; l; l = l->next)
        if (!logo || gdk_pixbuf_get_width(GDK_PIXBUF(l->data)) == kAboutLogoSize) logo = GDK_PIXBUF(l->data);
    if (logo) gtk_box_pack_start(GTK_BOX(content), gtk_image_new_from_pixbuf(logo), FALSE, FALSE, 0);
    // Only the list is freed; the pixbufs in it are borrowed, and the image holds its own
    // reference.
    g_list_free(icons);
    GtkWidget* name = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(name), "<span size=\"large\" weight=\"bold\">Qavra</span>");
    gtk_box_pack_start(GTK_BOX(content), name, FALSE, FALSE, 0);
    // A copy of the text at this moment; a later setVersionLabelText does not reach an open box.
    gtk_box_pack_start(GTK_BOX(content), gtk_label_new(gtk_label_get_text(GTK_LABEL(versionLabel_))), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(about_))), content, FALSE, FALSE, 0);
    gtk_dialog_add_button(GTK_DIALOG(about_), aboutButtonTitle_.c_str(), GTK_RESPONSE_CLOSE);
    gtk_dialog_set_default_response(GTK_DIALOG(about_), GTK_RESPONSE_CLOSE);
    gtk_widget_show_all(about_);
}

void GtkLauncherWindow::setLaunchLabelText(const std::string& text) {
    gtk_label_set_text(GTK_LABEL(launchLabel_), text.c_str());
}

void GtkLauncherWindow::setTimeEstimateText(const std::string& text) {
    gtk_label_set_text(GTK_LABEL(timeEstimateLabel_), text.c_str());
}

void GtkLauncherWindow::setBitrateText(const std::string& text) {
    gtk_label_set_text(GTK_LABEL(bitrateLabel_), text.c_str());
}

void GtkLauncherWindow::setVersionLabelText(const std::string& text) {
    gtk_label_set_text(GTK_LABEL(versionLabel_), text.c_str());
}

void GtkLauncherWindow::setProgress(double percent) {
    // GTK wants a fraction from 0 to 1: 42.5 becomes 0.425, and 130 is clamped to 100 and becomes
    // 1.
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progressBar_), std::clamp(percent, 0.0, 100.0) / 100.0);
}

void GtkLauncherWindow::setDeferButtonVisible(bool visible) {
    // The flag follows the visibility so that a show-all cannot reveal a hidden button. The button
    // sits in the band, so it appears only while the band is shown too.
    gtk_widget_set_no_show_all(deferButton_, !visible);
    gtk_widget_set_visible(deferButton_, visible);
    gtk_widget_set_sensitive(deferButton_, visible);
}

void GtkLauncherWindow::setDeferButtonTitle(const std::string& title, double fontSize) {
    gtk_button_set_label(GTK_BUTTON(deferButton_), title.c_str());
    // Fetched after the title is set, since GTK may build a new label for it, and the font belongs
    // to the label widget, not to the button.
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(deferButton_))) setFont(child, "QavraDisplay-Black", fontSize);
}

double GtkLauncherWindow::measureDeferButtonText(const std::string& text) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(deferButton_));
    // The label's layout carries the button's font as it is now.
    PangoLayout* layout = gtk_widget_create_pango_layout(child ? child : deferButton_, text.c_str());
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    // Pango measures in units of 1/1024 pixel, so 225280 units come back as 220.0. This is the
    // text alone, without the button's padding.
    return static_cast<double>(logical.width) / PANGO_SCALE;
}

void GtkLauncherWindow::setFont(GtkWidget* widget, const char* family, double size) {
    // One provider per widget, replaced on every call so sizes never stack up.
    auto* old = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(widget), "qavra-font"));
    GtkStyleContext* context = gtk_widget_get_style_context(widget);
    // Detached explicitly, because the context holds its own reference and would keep applying the
    // old rule after the stored one is dropped.
    if (old) gtk_style_context_remove_provider(context, GTK_STYLE_PROVIDER(old));
    GtkCssProvider* css = gtk_css_provider_new();
    char rule[160];
    std::snprintf(rule, sizeof rule, "* { font-family: \"%s\"; font-size: %.3fpt; }", family, size);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    // One step above the screen-wide rules, so the font set here wins over them.
    gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    // Hands the creation reference to the widget, which releases it on the next replacement or
    // when it is finalized.
    g_object_set_data_full(G_OBJECT(widget), "qavra-font", css, g_object_unref);
}

// Puts the play button back to 16 points, so a size chosen through setDeferButtonTitle has to be
// applied after this.
void GtkLauncherWindow::applyFonts() {
    setFont(launchLabel_, "QavraDisplay-Medium", 24);
    setFont(timeEstimateLabel_, "QavraDisplay-Medium", 16);
    setFont(bitrateLabel_, "QavraDisplay-Medium", 16);
    setFont(versionLabel_, "QavraDisplay-Medium", 12);
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(deferButton_))) setFont(child, "QavraDisplay-Black", 16);
}

void GtkLauncherWindow::setWindowHeight(int height) {
    // The band takes the extra height, so the web view keeps its size; the top edge stays.
    gtk_widget_set_visible(band_, height > kWindowHeightNormal);
    gtk_window_resize(GTK_WINDOW(window_), kWindowWidth, height);
}

void GtkLauncherWindow::loadUrl(const std::string& url) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(webView_), url.c_str());
}

bool GtkLauncherWindow::openFolder(const std::string& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    // True means a handler was launched, not that the folder is already on screen.
    const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    g_free(uri);
    g_object_unref(file);
    return ok;
}

// ---- game launch ----
void GtkLauncherWindow::minimize() { gtk_window_iconify(GTK_WINDOW(window_)); }

std::string GtkLauncherWindow::currentUrl() {
    const gchar* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(webView_));
    // The view has no URI before its first load, and a std::string must not be built from null.
    return uri ? uri : "";
}

}  // namespace qavra::launcher
