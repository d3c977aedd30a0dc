#pragma once
// Helpers for tests that drive real GTK windows (link GTK; header-only so the support library stays GTK-free).
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// The message box on screen, or null.
inline GtkWidget* mappedMessageDialog() {
    GtkWidget* dialog = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) dialog = GTK_WIDGET(l->data);
    g_list_free(all);
    return dialog;
}

// Plays the user at the next message box, from the main loop (so the box may be modal): notes its title, text and
// buttons and presses the button of the response `press`. Stops looking when it dies.
class BoxPlayer {
public:
    explicit BoxPlayer(int press) : press(press), source_(g_timeout_add(30, poll, this)) {}
    ~BoxPlayer() {
        if (!answered) g_source_remove(source_);
    }
    BoxPlayer(const BoxPlayer&) = delete;
    BoxPlayer& operator=(const BoxPlayer&) = delete;

    const int press;
    std::string title, text;
    std::vector<std::string> buttons;
    bool answered = false;

private:
    static gboolean poll(gpointer data) {
        auto* self = static_cast<BoxPlayer*>(data);
        GtkWidget* dialog = mappedMessageDialog();
        if (!dialog) return G_SOURCE_CONTINUE;
        gchar *title = nullptr, *text = nullptr;
        g_object_get(dialog, "text", &title, "secondary-text", &text, nullptr);
        self->title = title ? title : "";
        self->text = text ? text : "";
        g_free(title);
        g_free(text);
        for (int i = 0;; ++i) {
            GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), i);
            if (!button) break;
            self->buttons.push_back(gtk_button_get_label(GTK_BUTTON(button)));
        }
        self->answered = true;
        gtk_dialog_response(GTK_DIALOG(dialog), self->press);
        return G_SOURCE_REMOVE;
    }

    guint source_;
};

}  // namespace qavra::test
