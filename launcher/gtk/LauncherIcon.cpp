// The launcher's icon in its installed sizes, read and set as the windows' default.
#include "gtk/LauncherIcon.h"

#include <gtk/gtk.h>

#include <string>

namespace qavra::launcher {

namespace {
// Reads one PNG per listed size, skips those that fail to load, and gives the rest to GTK as the
// default window icons.
constexpr int kIconSizes[] = {256, 128, 64, 48, 32, 16};
}

std::vector<GdkPixbuf*> LoadLauncherIcons(const std::filesystem::path& resourcesDir) {
    std::vector<GdkPixbuf*> icons;
    // An empty path would otherwise turn into one relative to the working directory.
    if (resourcesDir.empty()) return icons;
    const std::filesystem::path hicolor = resourcesDir / ".." / "icons" / "hicolor";
    for (int size : kIconSizes) {
        const std::string dir = std::to_string(size) + "x" + std::to_string(size);
        const std::filesystem::path file = hicolor / dir / "apps" / "com.qavra.launcher.png";
        if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) icons.push_back(pixbuf);
    }
    return icons;
}

bool SetLauncherIcon(const std::filesystem::path& resourcesDir) {
    const std::vector<GdkPixbuf*> icons = LoadLauncherIcons(resourcesDir);
    if (icons.empty()) return false;
    GList* list = nullptr;
    for (GdkPixbuf* icon : icons) list = g_list_append(list, icon);
    gtk_window_set_default_icon_list(list);
    // GTK keeps its own references to the icons, so the ones gained by loading are dropped
    // together with the list.
    g_list_free_full(list, g_object_unref);
    return true;
}

}  // namespace qavra::launcher
