#pragma once
// The sleep inhibitor on GTK.
#include <gtk/gtk.h>

#include "platform/PowerInhibitor.h"

namespace qavra::launcher {

// gtk_application_inhibit (idle and suspend) during an update. Main thread.
class GtkPowerInhibitor : public PowerInhibitor {
public:
    GtkPowerInhibitor(GtkApplication* app, GtkWindow* window) : app_(app), window_(window) {}
    ~GtkPowerInhibitor() override { release(); }
    bool inhibit(const std::string& reason) override;
    void release() override;

private:
    GtkApplication* app_;
    GtkWindow* window_;
    guint cookie_ = 0;
};

}  // namespace qavra::launcher
