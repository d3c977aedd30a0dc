// The sleep inhibitor on gtk_application_inhibit.
#include "gtk/GtkPowerInhibitor.h"

namespace qavra::launcher {

// Holds at most one inhibition, with cookie_ at 0 meaning none: inhibit releases the previous one
// before asking again, and a repeated release does nothing.
bool GtkPowerInhibitor::inhibit(const std::string& reason) {
    release();
    cookie_ = gtk_application_inhibit(
        app_, window_,
        static_cast<GtkApplicationInhibitFlags>(GTK_APPLICATION_INHIBIT_IDLE | GTK_APPLICATION_INHIBIT_SUSPEND),
        reason.c_str());
    return cookie_ != 0;
}

void GtkPowerInhibitor::release() {
    if (cookie_ != 0) gtk_application_uninhibit(app_, cookie_);
    cookie_ = 0;
}

}  // namespace qavra::launcher
