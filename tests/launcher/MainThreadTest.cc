/*
 * Pins down the ordering rules of ScriptedMainThread, a main loop whose clock moves only when
 * advance is called, and checks the scripted browser and power inhibitor briefly. Callbacks append
 * to a list that is compared after runUntilIdle or advance has run them. While runModal is active
 * a gate holds back posts and due timers, and they run in the order they came due once the
 * outermost box has closed.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/ScriptedPlatform.h"

using namespace qavra::launcher;
using namespace std::chrono_literals;

namespace {

TEST(ScriptedMainThread, PostsRunInOrderAndTimersAtTheirTime) {
    ScriptedMainThread main;
    std::vector<std::string> log;
    main.post([&] { log.push_back("p1"); });
    main.startTimer(1000ms, false, [&] { log.push_back("once"); });
    int ticks = 0;
    TimerId repeating = main.startTimer(300ms, true, [&] { log.push_back("tick" + std::to_string(++ticks)); });
    main.post([&] { log.push_back("p2"); });
    main.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"p1", "p2"}));
    // Order follows the due time, not the order of starting: the ticks fall at 300, 600 and 900,
    // before the one-shot at 1000 that was started first.
    main.advance(1000);
    EXPECT_EQ(log, (std::vector<std::string>{"p1", "p2", "tick1", "tick2", "tick3", "once"}));
    main.cancelTimer(repeating);
    main.advance(5000);
    EXPECT_EQ(log.size(), 6u) << "cancelled and one-shot timers stay quiet";
}

// While a box is open, nothing else runs; afterwards everything runs in the order it came due,
// and a repeating timer that missed several intervals fires once.
TEST(ScriptedMainThread, ModalGateHoldsPostsAndTimers) {
    ScriptedMainThread main;
    std::vector<std::string> log;
    main.startTimer(100ms, false, [&] { log.push_back("timer100"); });
    main.startTimer(250ms, true, [&] { log.push_back("repeat"); });
    main.post([&] {
        log.push_back("box opens");
        // The clock reaches 150 and then 1150 inside the box. The repeating timer would have come
        // due at 250, 500, 750 and 1000, yet it shows up once, after the worker's post that was
        // queued at 150.
        int answer = main.runModal([&] {
            main.post([&] { log.push_back("posted in box"); });
            main.advance(150);  // timer100 comes due behind the box
            std::thread worker([&] { main.post([&] { log.push_back("worker post"); }); });
            // Joining here fixes the worker's post between the two advances; without it the
            // expected order would depend on thread timing.
            worker.join();
            main.advance(1000);  // the repeating timer misses four intervals
            EXPECT_TRUE(main.gated());
            log.push_back("box closes");
            return 1000;
        });
        EXPECT_EQ(answer, 1000);
        log.push_back("after box in same callback");
    });
    main.post([&] { log.push_back("posted before box"); });
    main.runUntilIdle();
    EXPECT_EQ(log,
              (std::vector<std::string>{"box opens", "box closes", "after box in same callback", "posted before box",
                                        "posted in box", "timer100", "worker post", "repeat"}));
    log.clear();
    main.advance(250);
    EXPECT_EQ(log, std::vector<std::string>{"repeat"}) << "the repeating timer keeps its interval afterwards";
}

TEST(ScriptedMainThread, NestedBoxesOpenTheGateWithTheLast) {
    ScriptedMainThread main;
    std::vector<std::string> log;
    main.runModal([&] {
        main.post([&] { log.push_back("held"); });
        // The inner box closes at once, but the gate stays shut as long as any box is open, so the
        // run below must do nothing.
        main.runModal([&] { return 0; });
        main.runUntilIdle();
        EXPECT_TRUE(log.empty()) << "the outer box is still open";
        return 0;
    });
    main.runUntilIdle();
    EXPECT_EQ(log, std::vector<std::string>{"held"});
}

TEST(ScriptedMainThread, TimerMayCancelItselfAndFailuresDoNotStopTheQueue) {
    ScriptedMainThread main;
    int runs = 0;
    TimerId id = 0;
    // The callback refers to the variable, not its value, and timers run only inside advance, so
    // the id is assigned by the time the callback cancels it.
    id = main.startTimer(10ms, true, [&] {
        ++runs;
        main.cancelTimer(id);
    });
    // The exception must stay inside the loop; if it escaped, the advance below would throw and
    // the later post would not run.
    main.post([] { throw std::runtime_error("boom"); });
    bool after = false;
    main.post([&] { after = true; });
    main.advance(100);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(after);
}

TEST(ScriptedMainThread, PostsFromManyThreadsKeepEachThreadsOrder) {
    ScriptedMainThread main;
    std::vector<std::pair<int, int>> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Only posting happens on the worker threads. The callbacks all run in runUntilIdle on
            // the test's thread, so the list needs no lock.
            for (int i = 0; i < 500; ++i) main.post([&seen, t, i] { seen.emplace_back(t, i); });
        });
    for (auto& th : threads) th.join();
    main.runUntilIdle();
    ASSERT_EQ(seen.size(), 2000u);
    // Starting at -1 makes 0 the first number expected from each thread; a gap, repeat or swap
    // then fails at once.
    int last[4] = {-1, -1, -1, -1};
    for (auto [t, i] : seen) {
        EXPECT_EQ(i, last[t] + 1);
        last[t] = i;
    }
}

TEST(ScriptedPlatform, BrowserAndPower) {
    RecordingBrowser browser;
    EXPECT_TRUE(browser.openUrl("https://support.test/a"));
    EXPECT_TRUE(browser.openUrl("HTTP://support.test"));
    // An address needs the http or https scheme in any letter case, "://", a host, and no blank or
    // line break. Refused addresses are not recorded, so the list stays at two.
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "https://", "https:x", "-https://x",
                                "https://a.test/\nb", "https://a b"})
        EXPECT_FALSE(browser.openUrl(refused)) << refused;
    EXPECT_EQ(browser.opened.size(), 2u);

    ScriptedPowerInhibitor power;
    EXPECT_TRUE(power.inhibit("Updating Qavra"));
    EXPECT_TRUE(power.active);
    power.release();
    EXPECT_FALSE(power.active);
}

}  // namespace
