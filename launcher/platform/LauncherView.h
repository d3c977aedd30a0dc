#pragma once
// The launcher window as the delegate sees it: its menu items, sizes and controls.
#include <string>

namespace qavra::launcher {

// The menu items the launcher retitles, in the order the language switch retitles the fixed ones.
enum class MenuItem {
    AboutQavra,
    AutoUpdateToggle,
    GameVersion,
    LauncherVersion,
    OpenLogs,
    HideQavra,
    HideOthers,
    ShowAll,
    QuitQavra,
    ShowToolbar,
    CustomizeToolbar,
    Minimize,
    Zoom,
    BringAllToFront,
    QavraHelp,
};
const char* MenuItemName(MenuItem item);

// Window heights in points: the normal window and the one enlarged by the update band.
inline constexpr int kWindowWidth = 800;
inline constexpr int kWindowHeightNormal = 472;
inline constexpr int kWindowHeightEnlarged = 587;

// The launcher window: web view, status line, progress bar, estimate and rate labels, version
// label, play-now button, and the menu bar. Main thread only.
class LauncherView {
public:
    virtual ~LauncherView() = default;
    virtual void setMenuItemTitle(MenuItem item, const std::string& title) = 0;
    virtual void setMenuItemEnabled(MenuItem item, bool enabled) = 0;
    virtual void setMenuItemVisible(MenuItem item, bool visible) = 0;
    virtual void setLaunchLabelText(const std::string& text) = 0;
    virtual void setTimeEstimateText(const std::string& text) = 0;
    virtual void setBitrateText(const std::string& text) = 0;
    // Light grey, as the window's background is dark.
    virtual void setVersionLabelText(const std::string& text) = 0;
    // 0 to 100.
    virtual void setProgress(double percent) = 0;
    virtual void setDeferButtonVisible(bool visible) = 0;
    virtual void setDeferButtonTitle(const std::string& title, double fontSize) = 0;
    // Width of `text` in the play-now button's current font; 0 when it cannot be measured.
    virtual double measureDeferButtonText(const std::string& text) {
        (void)text;
        return 0;
    }
    // The control fonts: status 24, estimate and rate 16, version 12 in the medium brand face,
    // the play-now button 16 in the black face.
    virtual void applyFonts() = 0;
    // Height with the width kept; the web view keeps its size and the band below it shows
    // only in the enlarged height.
    virtual void setWindowHeight(int height) = 0;
    // Loads an address into the web view.
    virtual void loadUrl(const std::string& url) = 0;
    // Opens a local folder in the desktop's file browser; false when that failed.
    virtual bool openFolder(const std::string& path) = 0;
    // The button of the box the About item opens; the box takes that item's title as its own.
    virtual void setAboutBoxButtonTitle(const std::string& title) { (void)title; }
    // ---- game launch: minimise after a start, and the address the web view shows ----
    virtual void minimize() {}
    virtual std::string currentUrl() { return {}; }
};

}  // namespace qavra::launcher
