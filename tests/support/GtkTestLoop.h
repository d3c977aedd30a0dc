#pragma once
// Helpers for tests that drive real GTK windows (link GTK; header-only so the support library stays GTK-free).
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace qavra::test {

// One registered application per test program; the id only has to differ between programs.
inline GtkApplication* gtkTestApplication(const char* id) {
    static GtkApplication* app = [id] {
        EXPECT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        GtkApplication* a = gtk_application_new(id, G_APPLICATION_NON_UNIQUE);
        g_application_register(G_APPLICATION(a), nullptr, nullptr);
        return a;
    }();
    return app;
}

// Runs the main loop until `done` holds or the time is up; true when it held.
inline bool pumpGtkUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace qavra::test
