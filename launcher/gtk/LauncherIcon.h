#pragma once
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <vector>

namespace qavra::launcher {

// The launcher's icon in every size installed beside the resources (share/icons/hicolor of the
// same prefix, or of the build tree), largest first; empty when none could be read. The caller
// owns the references.
std::vector<GdkPixbuf*> LoadLauncherIcons(const std::filesystem::path& resourcesDir);

// Makes the icon every window of the launcher carries, the About box's logo included. Main
// thread, after GTK is initialised. False when no icon was found.
bool SetLauncherIcon(const std::filesystem::path& resourcesDir);

}  // namespace qavra::launcher
