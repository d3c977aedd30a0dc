/*
 * These tests cover message filtering, formatting and repeat suppression, and the periodic
 * counter. The fixture tests use their own logger, whose time moves only when a test moves it, so
 * window limits can be hit exactly. The ProcessLogger tests go through the static entry points and
 * share process-wide state, which LogCapture resets around them. The PeriodicLogger tests use real
 * timers, which fire only while the test runs the io_context.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <regex>
#include <thread>

#include "LogCapture.h"
#include "util/Logger.h"
#include "util/PeriodicLogger.h"

using namespace qavra_network;
using namespace std::chrono_literals;

namespace {

// A logger of its own with a hand-moved wall clock and a sink that records every line.
class LoggerTest : public ::testing::Test {
protected:
    // The clock callback reads the member at each call, so changing it takes effect on the next
    // message.
    LoggerTest() : logger([this] { return now; }) {
        logger.doRegisterLoggingFunction([this](char* text) { lines.emplace_back(text); });
    }
    void advance(std::chrono::microseconds d) { now += d; }

    // Declared before the logger so that it is initialised before the clock callback can be used.
    Logger::TimePoint now{std::chrono::hours(24 * 365 * 50)};
    Logger logger;
    std::vector<std::string> lines;
};

TEST_F(LoggerTest, LevelFilter) {
    struct Case {
        LogLevel current;
        LogLevel message;
        bool emitted;
    };
    for (auto [current, message, emitted] : std::vector<Case>{{LogLevel::Info, LogLevel::Error, true},
                                                              {LogLevel::Info, LogLevel::Warn, true},
                                                              {LogLevel::Info, LogLevel::Info, true},
                                                              {LogLevel::Info, LogLevel::Debug, false},
                                                              {LogLevel::Error, LogLevel::Warn, false},
                                                              {LogLevel::Debug, LogLevel::Debug, true}}) {
        logger.doSetLogLevel(current);
        // Time stands still between cases, so the repeat state is cleared to leave the level as
        // the only reason a message can be dropped.
        logger.doResetSkipMessages();
        lines.clear();
        logger.doLog(message, logger.infoPrefix, "level %d", static_cast<int>(message));
        EXPECT_EQ(lines.size(), emitted ? 1u : 0u) << static_cast<int>(current) << " " << static_cast<int>(message);
        // The query has to agree with what actually reached the sink.
        EXPECT_EQ(logger.doShouldLog(message), emitted);
    }
}

TEST_F(LoggerTest, SinkGetsPrefixAndFormattedTextOnly) {
    logger.doLog(LogLevel::Warn, logger.warnPrefix, "Player %s has %d items, %.1f%%", "rider", 42, 99.5);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[WARN] Player rider has 42 items, 99.5%");
    // Arguments survive the measuring pass (a second read of one va_list would print garbage here).
    const std::string longText(500, 'x');
    logger.doLog(LogLevel::Error, logger.errorPrefix, "%s|%s|%d", longText.c_str(), "tail", 7);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "[ERROR] " + longText + "|tail|7");
}

TEST_F(LoggerTest, RepeatsWithinTheWindowAreSummarised) {
    // Calls fall at 0, 100, up to 900 ms. The first is emitted and the other nine are only
    // counted; the summary waits until a different message arrives, and goes out ahead of it.
    for (int i = 0; i < 10; ++i) {
        logger.doLog(LogLevel::Info, logger.infoPrefix, "Same %s", "text");
        advance(100ms);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"[INFO] Same text"}));
    logger.doLog(LogLevel::Info, logger.infoPrefix, "Different");
    EXPECT_EQ(lines,
              (std::vector<std::string>{"[INFO] Same text", "Skipped 9 repeated messages.", "[INFO] Different"}));
}

TEST_F(LoggerTest, WindowCountsFromTheLastEmittedMessage) {
    logger.doLog(LogLevel::Info, logger.infoPrefix, "tick");
    advance(5s);  // exactly the window: still a repeat
    logger.doLog(LogLevel::Info, logger.infoPrefix, "tick");
    advance(1s);  // 6 s after the emitted one, though only 1 s after the repeat
    logger.doLog(LogLevel::Info, logger.infoPrefix, "tick");
    EXPECT_EQ(lines, (std::vector<std::string>{"[INFO] tick", "Skipped 1 repeated messages.", "[INFO] tick"}));
    // The last emission was at 6 s and this call is at 12 s, so the window has passed with no
    // repeats pending. One line is added to the three above.
    advance(6s);
    logger.doLog(LogLevel::Info, logger.infoPrefix, "tick");
    EXPECT_EQ(lines.size(), 4u) << "no summary when nothing was skipped";
}

// The clock does not move here, so both messages lie within the window and identical text alone
// must not make the second a repeat.
TEST_F(LoggerTest, SameTextAtAnotherLevelIsNoRepeat) {
    logger.doLog(LogLevel::Warn, logger.warnPrefix, "text");
    logger.doLog(LogLevel::Info, logger.infoPrefix, "text");
    EXPECT_EQ(lines, (std::vector<std::string>{"[WARN] text", "[INFO] text"}));
}

TEST_F(LoggerTest, ResetDiscardsPendingRepeats) {
    // One line is emitted and five repeats are pending. The reset drops that count, so the next
    // identical message appears at once without a summary.
    for (int i = 0; i < 6; ++i) logger.doLog(LogLevel::Info, logger.infoPrefix, "again");
    logger.doResetSkipMessages();
    logger.doLog(LogLevel::Info, logger.infoPrefix, "again");
    EXPECT_EQ(lines, (std::vector<std::string>{"[INFO] again", "[INFO] again"}));
}

TEST_F(LoggerTest, UnformattableFormatIsReportedRaw) {
    // A wide character that the "C" locale cannot convert makes the formatter fail.
    logger.doLog(LogLevel::Error, logger.errorPrefix, "Bad %lc here", static_cast<wint_t>(0x20AC));
    // The format comes out unexpanded, and the error prefix gives way to the logger's own.
    EXPECT_EQ(lines, (std::vector<std::string>{"[LOGGER_ERROR] Bad %lc here"}));
}

TEST_F(LoggerTest, SinkMayScribbleOnItsCopy) {
    logger.doRegisterLoggingFunction([this](char* text) {
        lines.emplace_back(text);
        // Runs after the line was stored. If repeats were compared with this altered buffer, the
        // second message would look new and be emitted.
        text[0] = 'X';
    });
    logger.doLog(LogLevel::Info, logger.infoPrefix, "first");
    logger.doLog(LogLevel::Info, logger.infoPrefix, "first");
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(LoggerTest, StandardErrorLineHasLocalTimeStamp) {
    const char* oldTz = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv; afterwards the pointer serves
    // only to tell an unset variable from a set one.
    const std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "Europe/Paris", 1);
    tzset();
    now = Logger::TimePoint(std::chrono::seconds(1740837909));  // 2025-03-01T14:05:09 UTC
    // An empty function takes the recording sink away and sends output to standard error, which is
    // why no line is recorded below.
    logger.doRegisterLoggingFunction({});
    testing::internal::CaptureStderr();
    logger.doLog(LogLevel::Info, logger.infoPrefix, "Auxiliary Controller stopped");
    const std::string out = testing::internal::GetCapturedStderr();
    // The time zone belongs to the whole process, so it is put back before the checks, and an
    // originally unset variable is removed rather than left empty.
    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    // Paris is one hour ahead of UTC on this date, before summer time starts, so 14:05:09 becomes
    // 15:05:09.
    EXPECT_EQ(out, "2025-03-01T15:05:09> [INFO] Auxiliary Controller stopped\n");
    EXPECT_TRUE(lines.empty());
}

TEST(ProcessLogger, ConcurrentLinesNeverInterleave) {
    LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            // Thread and line numbers make each text unique, so repeat suppression drops nothing
            // and 4 x 200 calls must give 800 lines.
            for (int i = 0; i < 200; ++i) Logger::info("thread %d line %d", t, i);
        });
    }
    for (auto& thread : threads) thread.join();
    auto lines = capture.take();
    EXPECT_EQ(lines.size(), 800u);
    const std::regex shape(R"(\[INFO\] thread \d line \d+)");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(ProcessLogger, StaticHelpersUseTheirPrefixes) {
    LogCapture capture;
    Logger::setLogLevel(LogLevel::Debug);
    Logger::error("e %d", 1);
    Logger::warn("w");
    Logger::info("i");
    Logger::debug("d %s", "x");
    // The level is process-wide and LogCapture does not restore it, so later tests depend on this
    // call as well as the hidden message below.
    Logger::setLogLevel(LogLevel::Info);
    Logger::debug("hidden");
    EXPECT_EQ(capture.take(), (std::vector<std::string>{"[ERROR] e 1", "[WARN] w", "[INFO] i", "[DEBUG] d x"}));
}

struct Report {
    unsigned count;
    std::chrono::milliseconds period;
    bool operator==(const Report&) const = default;
};

TEST(PeriodicLogger, ReportsFirstAtOnceAndTheRestAtPeriodEnd) {
    struct Case {
        int calls;
        std::vector<Report> expected;
    };
    // Three calls give a report of 1 at once and of the other 2 after 20 ms. A single call still
    // gets a closing report, with a count of 0.
    for (const auto& [calls, expected] : std::vector<Case>{{1, {{1, 0ms}, {0, 20ms}}}, {3, {{1, 0ms}, {2, 20ms}}}}) {
        asio::io_context context;
        std::vector<Report> reports;
        PeriodicLogger periodic(context, 20ms, [&](unsigned n, std::chrono::milliseconds p) {
            reports.push_back({n, p});
        });
        for (int i = 0; i < calls; ++i) periodic.log();
        context.run();
        EXPECT_EQ(reports, expected) << calls;

        // The next occurrence starts a new cycle.
        reports.clear();
        periodic.log();
        // A context that has run out of work stays stopped, and run would return at once without
        // this.
        context.restart();
        context.run();
        EXPECT_EQ(reports, (std::vector<Report>{{1, 0ms}, {0, 20ms}}));
    }
}

TEST(PeriodicLogger, CancelledPeriodReportsNothingMore) {
    asio::io_context context;
    std::vector<Report> reports;
    PeriodicLogger periodic(context, 10s, [&](unsigned n, std::chrono::milliseconds p) { reports.push_back({n, p}); });
    periodic.log();
    periodic.log();
    // Handles what is ready without waiting for the 10 s timer, so the first report is out while
    // the second call is still only counted.
    context.poll();
    periodic.cancel();
    // Logging after the cancel must neither report nor start a new period.
    periodic.log();
    context.run();
    EXPECT_EQ(reports, (std::vector<Report>{{1, 0ms}}));
}

TEST(PeriodicLogger, LogFromOtherThreads) {
    asio::io_context context;
    std::vector<Report> reports;
    PeriodicLogger periodic(context, 50ms, [&](unsigned n, std::chrono::milliseconds p) { reports.push_back({n, p}); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) periodic.log();
        });
    for (auto& thread : threads) thread.join();
    context.run();
    // Of the 4 x 5 calls, whichever comes first is reported alone and the other 19 are summed at
    // the period's end.
    EXPECT_EQ(reports, (std::vector<Report>{{1, 0ms}, {19, 50ms}}));
}

}  // namespace
