/*
 * Runs the GLib main thread and process spawner on the default main context, and asks fontconfig
 * what the brand font names resolve to. The loop tests queue work and then turn the context by
 * hand until a callback has changed a local variable that the condition reads. Those callbacks
 * hold references to locals, so they must have run or been cancelled before the test body ends.
 */
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "gtk/BrandFonts.h"
#include "gtk/GlibMainThread.h"
#include "gtk/GlibProcessSpawner.h"
#include "platform/Folders.h"

using namespace qavra::launcher;
using namespace std::chrono_literals;

namespace {

// Runs the default context until `done` or, as a safety net only, many iterations have passed.
void iterateUntil(const std::function<bool()>& done) {
    // TRUE lets an iteration block until some source is ready. The limit therefore counts wake-ups
    // and not time, and a condition can only come true while a source is still pending.
    for (int i = 0; i < 100000 && !done(); ++i) g_main_context_iteration(nullptr, TRUE);
}

// A box runs its own nested loop (as gtk_dialog_run does); the launcher's posts and timers wait
// behind it, other GLib sources keep running, and everything held runs in order afterwards.
TEST(GlibMainThread, ModalGateHoldsWorkDuringANestedLoop) {
    GlibMainThread main;
    std::vector<std::string> log;
    bool finished = false;
    main.post([&] {
        log.push_back("box opens");
        main.runModal([&] {
            GMainLoop* nested = g_main_loop_new(nullptr, FALSE);
            main.startTimer(1ms, false, [&] { log.push_back("timer"); });
            std::thread worker([&] { main.post([&] { log.push_back("worker post"); }); });
            // Joined before the next post, so "worker post" is queued ahead of "posted in box"
            // every time.
            worker.join();
            main.post([&] { log.push_back("posted in box"); });
            // Posted after the timer came due, so it must run after the timer.
            struct Late {
                // GLib takes a plain function pointer, which rules out a capturing lambda, so the
                // two addresses travel in this struct. It sits on the stack of the modal callback
                // and stays valid because the nested loop ends at 30 ms, after this 15 ms source
                // has fired.
                GlibMainThread* main;
                std::vector<std::string>* log;
            } late{&main, &log};
            g_timeout_add(
                15,
                [](gpointer p) {
                    auto* l = static_cast<Late*>(p);
                    l->main->post([log = l->log] { log->push_back("late post"); });
                    return G_SOURCE_REMOVE;
                },
                &late);
            // Stands in for the user: closes the box a little later from a plain GLib timeout.
            g_timeout_add(
                30,
                [](gpointer loop) {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                nested);
            g_main_loop_run(nested);
            g_main_loop_unref(nested);
            log.push_back("box closes");
            return 1000;
        });
    });
    main.post([&] { log.push_back("posted before box"); });
    main.startTimer(5ms, false, [&] { finished = true; });
    // The 5 ms timer can come due before the late post at 15 ms, so `finished` alone could end the
    // wait too early; all seven entries are needed as well.
    iterateUntil([&] { return finished && log.size() >= 7; });
    // The callback that opened the box finishes first. Then the held work follows in the order it
    // was queued or came due: the post made before the box, the two made inside it, the 1 ms
    // timer, and the post from 15 ms.
    EXPECT_EQ(log, (std::vector<std::string>{"box opens", "box closes", "posted before box", "worker post",
                                             "posted in box", "timer", "late post"}));
}

TEST(GlibMainThread, RepeatingTimerAndCancel) {
    GlibMainThread main;
    int ticks = 0;
    TimerId id = main.startTimer(2ms, true, [&] { ++ticks; });
    iterateUntil([&] { return ticks >= 3; });
    main.cancelTimer(id);
    int at = ticks;
    bool done = false;
    // Waits 20 ms, about ten periods of the cancelled 2 ms timer, so a tick that still came would
    // show in the count.
    main.startTimer(20ms, false, [&] { done = true; });
    iterateUntil([&] { return done; });
    EXPECT_EQ(ticks, at);
}

TEST(GlibProcessSpawner, ExitWatchRunsOnTheLoop) {
    GlibProcessSpawner spawner;
    int status = -1;
    auto r = spawner.spawn("/bin/sh", {"-c", "exit 3"}, [&](int s) { status = s; });
    ASSERT_TRUE(r.started) << r.errorText;
    EXPECT_GT(r.pid, 0);
    // The callback gets the raw wait status, so -1 can stand for "not yet". Exit code 3 arrives as
    // 768 on Linux, and the macros below take it apart.
    iterateUntil([&] { return status != -1; });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);

    int cancelledCalls = 0;
    auto killed = spawner.spawn("/bin/sh", {"-c", "kill -SEGV $$"}, [&](int) { ++cancelledCalls; });
    ASSERT_TRUE(killed.started);
    // Cancelled before the context is turned again, so the callback has had no chance to run.
    spawner.cancelWatch(killed.watch);
    int signalled = -1;
    // A second process dies the same way. Waiting for its report gives the loop turns in which a
    // watch still attached to the first could fire.
    auto other = spawner.spawn("/bin/sh", {"-c", "kill -SEGV $$"}, [&](int s) { signalled = s; });
    iterateUntil([&] { return signalled != -1; });
    EXPECT_TRUE(WIFSIGNALED(signalled));
    EXPECT_EQ(WTERMSIG(signalled), SIGSEGV);
    EXPECT_EQ(cancelledCalls, 0);

    auto missing = spawner.spawn("/nonexistent/game", {}, nullptr);
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.errorText.empty());
}

TEST(BrandFonts, RegisteredUnderTheBrandNames) {
    ASSERT_TRUE(RegisterBrandFonts(GetResourcesFolder()));
    FcPattern* dejavu = FcNameParse(reinterpret_cast<const FcChar8*>("DejaVu Sans"));
    FcConfigSubstitute(nullptr, dejavu, FcMatchPattern);
    FcDefaultSubstitute(dejavu);
    FcResult res;
    // Fontconfig returns the nearest font when the wanted one is absent, so a match proves nothing
    // until its family name is compared. That name points into the pattern and is read before the
    // pattern is destroyed.
    FcPattern* plain = FcFontMatch(nullptr, dejavu, &res);
    FcChar8* plainFamily = nullptr;
    bool haveDejaVu = plain && FcPatternGetString(plain, FC_FAMILY, 0, &plainFamily) == FcResultMatch &&
                      std::string(reinterpret_cast<char*>(plainFamily)) == "DejaVu Sans";
    if (plain) FcPatternDestroy(plain);
    FcPatternDestroy(dejavu);
    if (!haveDejaVu) GTEST_SKIP() << "fonts-dejavu-core is not installed; the default face is used";

    for (auto [name, bold] :
         std::vector<std::pair<const char*, bool>>{{"QavraDisplay-Medium", false}, {"QavraDisplay-Black", true}}) {
        FcPattern* p = FcPatternCreate();  // not FcNameParse: it would read "-Black" as a size
        FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(name));
        // Applies the configuration's rules to the pattern; this is the step that turns a brand
        // name into a real family.
        FcConfigSubstitute(nullptr, p, FcMatchPattern);
        FcDefaultSubstitute(p);
        FcPattern* m = FcFontMatch(nullptr, p, &res);
        ASSERT_TRUE(m) << name;
        FcChar8* family = nullptr;
        int weight = 0;
        FcPatternGetString(m, FC_FAMILY, 0, &family);
        FcPatternGetInteger(m, FC_WEIGHT, 0, &weight);
        EXPECT_STREQ(reinterpret_cast<char*>(family), "DejaVu Sans") << name;
        // Checks both ways: the Black name must give at least bold, and the Medium name must stay
        // below it.
        EXPECT_EQ(weight >= FC_WEIGHT_BOLD, bold) << name << " weight " << weight;
        FcPatternDestroy(m);
        FcPatternDestroy(p);
    }
}

}  // namespace
