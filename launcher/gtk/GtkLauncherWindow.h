#pragma once
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <string>

#include "platform/LauncherView.h"

namespace qavra::launcher {

// The launcher window, top to bottom: menu bar, web view, the status line (status and version
// labels), and the update band (progress bar, estimate, rate, play-now button) shown only when
// enlarged. Nothing is drawn over the web view. Main thread.
class GtkLauncherWindow : public LauncherView {
public:
    // What the menu items and the window's close button do.
    struct Actions {
        std::function<void()> quit;
        std::function<void()> openLogs;
        std::function<void()> autoUpdate;
        std::function<void()> deferredLaunch;
    };
    GtkLauncherWindow(GtkApplication* app, Actions actions);
    ~GtkLauncherWindow() override;
    GtkLauncherWindow(const GtkLauncherWindow&) = delete;
    GtkLauncherWindow& operator=(const GtkLauncherWindow&) = delete;

    GtkWindow* window() const { return GTK_WINDOW(window_); }
    GtkWidget* webView() const { return webView_; }
    GtkWidget* menuItem(MenuItem item) const { return menuItems_.at(item); }
    GtkWidget* versionLabel() const { return versionLabel_; }
    GtkWidget* launchLabel() const { return launchLabel_; }
    GtkWidget* statusLine() const { return statusLine_; }
    GtkWidget* progressBar() const { return progressBar_; }
    GtkWidget* timeEstimateLabel() const { return timeEstimateLabel_; }
    GtkWidget* bitrateLabel() const { return bitrateLabel_; }
    GtkWidget* band() const { return band_; }
    GtkWidget* deferButton() const { return deferButton_; }
    void show();
    // The About item's box: the logo, the product name and the version label's text, with one
    // button. One at a time; opening it again brings it to the front.
    void showAbout();

    void setMenuItemTitle(MenuItem item, const std::string& title) override;
    void setMenuItemEnabled(MenuItem item, bool enabled) override;
    void setMenuItemVisible(MenuItem item, bool visible) override;
    void setAboutBoxButtonTitle(const std::string& title) override;
    void setLaunchLabelText(const std::string& text) override;
    void setTimeEstimateText(const std::string& text) override;
    void setBitrateText(const std::string& text) override;
    void setVersionLabelText(const std::string& text) override;
    void setProgress(double percent) override;
    void setDeferButtonVisible(bool visible) override;
    void setDeferButtonTitle(const std::string& title, double fontSize) override;
    double measureDeferButtonText(const std::string& text) override;
    void applyFonts() override;
    void setWindowHeight(int height) override;
    void loadUrl(const std::string& url) override;
    bool openFolder(const std::string& path) override;
    void minimize() override;
    std::string currentUrl() override;

private:
    GtkWidget* addItem(GtkWidget* menu, MenuItem item, const char* title, std::function<void()>* action,
                       bool enabled = true);
    void setFont(GtkWidget* widget, const char* family, double size);

    Actions actions_;
    GtkWidget* window_ = nullptr;
    GtkWidget* webView_ = nullptr;
    GtkWidget* statusLine_ = nullptr;
    GtkWidget* launchLabel_ = nullptr;
    GtkWidget* timeEstimateLabel_ = nullptr;
    GtkWidget* bitrateLabel_ = nullptr;
    GtkWidget* versionLabel_ = nullptr;
    GtkWidget* progressBar_ = nullptr;
    GtkWidget* deferButton_ = nullptr;
    GtkWidget* band_ = nullptr;
    std::map<MenuItem, GtkWidget*> menuItems_;
    GtkWidget* about_ = nullptr;
    std::string aboutButtonTitle_ = "OK";
};

}  // namespace qavra::launcher
