// The modal gate with a real GTK message box on a private Xvfb display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include "gtk/GlibMainThread.h"
#include "support/PeerProcess.h"

using namespace qavra::launcher;
using namespace std::chrono_literals;

namespace {

// Carries the test's state into a GLib callback that cannot capture. The log is copied while the
// box is still open, since later entries would hide what ran too early.
struct BoxScript {
    GtkWidget* dialog;
    std::vector<std::string>* log;
    std::vector<std::string> seenWhileOpen;
};

TEST(GtkModalGate, MessageBoxHoldsPostsAndTimersUntilItCloses) {
    qavra::test::PeerProcess xvfb;
    std::string display;
    try {
        // With -displayfd 1 the server picks a free display itself and writes its number to
        // standard output, which start() returns. A 5 becomes ":5" in DISPLAY, set before GTK is
        // initialised.
        display = xvfb.start({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no Xvfb: " << e.what();
    }
    setenv("DISPLAY", (":" + display).c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    GlibMainThread main;
    std::vector<std::string> log;
    int answer = 0;
    bool finished = false;
    main.post([&] {
        log.push_back("box opens");
        GtkWidget* dialog =
            gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", "Qavra");
        BoxScript script{dialog, &log, {}};
        main.startTimer(1ms, false, [&] { log.push_back("timer"); });
        std::thread worker([&] { main.post([&] { log.push_back("worker post"); }); });
        worker.join();
        // Plays the user: presses OK a little later, noting what ran while the box was up.
        g_timeout_add(
            60,
            [](gpointer p) {
                auto* s = static_cast<BoxScript*>(p);
                s->seenWhileOpen = *s->log;
                gtk_dialog_response(GTK_DIALOG(s->dialog), GTK_RESPONSE_OK);
                return G_SOURCE_REMOVE;
            },
            &script);
        answer = main.runModal([&] { return gtk_dialog_run(GTK_DIALOG(dialog)); });
        gtk_widget_destroy(dialog);
        EXPECT_EQ(script.seenWhileOpen, std::vector<std::string>{"box opens"});
        log.push_back("box closed");
    });
    main.post([&] { log.push_back("posted before box"); });
    main.startTimer(10ms, false, [&] { finished = true; });
    // Waits for the log as well as the timer, so that all five entries are there to compare.
    for (int i = 0; i < 100000 && !(finished && log.size() >= 5); ++i) g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(answer, GTK_RESPONSE_OK);
    EXPECT_EQ(log, (std::vector<std::string>{"box opens", "box closed", "posted before box", "worker post", "timer"}));
}

}  // namespace
