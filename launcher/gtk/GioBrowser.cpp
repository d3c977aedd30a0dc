// The default-browser opener on GIO.
#include "gtk/GioBrowser.h"

#include <gio/gio.h>

namespace qavra::launcher {

// Checks the address with IsBrowserAddressAllowed before GIO sees it; a refused address returns
// false and launches nothing.
bool GioBrowser::openUrl(const std::string& url) {
    if (!IsBrowserAddressAllowed(url)) return false;
    GError* error = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
    if (error) g_error_free(error);
    return ok;
}

}  // namespace qavra::launcher
