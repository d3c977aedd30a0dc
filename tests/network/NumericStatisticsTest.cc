/*
 * Checks running minimum, average, maximum and count figures, first alone and then through the
 * logger that writes them once per period. The logger's timer runs on a clock moved by hand, so a
 * period of a minute passes without waiting for it. A sample goes from addSample into the
 * io_context's queue, joins the figures when the context runs, and is written and forgotten when
 * the period's timer fires. Tests therefore add samples, poll the context, and only then end the
 * period. The clock is static and keeps its time from one logger test to the next.
 */
#include <gtest/gtest.h>
#include <json/value.h>

#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "util/NumericStatistics.h"
#include "util/NumericStatisticsPeriodicLogger.h"

using qavra_network::NumericStatistics;
using qavra_network::NumericStatisticsPeriodicLogger;

namespace {

// n must be unsigned and the other three signed: jsoncpp's equality compares the value types
// before the values, so a signed 3 would not equal an unsigned 3.
Json::Value summary(Json::Int64 min, Json::Int64 avg, Json::Int64 max, Json::UInt n) {
    Json::Value json(Json::objectValue);
    json["min"] = min;
    json["avg"] = avg;
    json["max"] = max;
    json["n"] = n;
    return json;
}

template <typename T>
NumericStatistics<T> of(const std::vector<T>& values) {
    NumericStatistics<T> statistics;
    for (T value : values) statistics.add(value);
    return statistics;
}

}  // namespace

// A total that would leave the range stays at its end: no overflow, and the average keeps its sign.
TEST(NumericStatistics, SignedTotalsSaturate) {
    constexpr long long top = std::numeric_limits<long long>::max();
    constexpr long long bottom = std::numeric_limits<long long>::min();
    struct Case {
        const char* name;
        std::vector<long long> values;
        long long total;
    };
    // In the third case the 1 is lost at the upper end and the -10 counts from there, giving top -
    // 10 where exact arithmetic would give top - 9.
    for (const auto& c : std::vector<Case>{{"upwards", {top, 1, 5}, top},
                                           {"downwards", {bottom, -1}, bottom},
                                           {"back from the top", {top, 1, -10}, top - 10},
                                           {"ordinary", {-5, 7, 3}, 5}}) {
        qavra_network::NumericStatistics<long long> statistics;
        for (long long value : c.values) statistics.add(value);
        EXPECT_EQ(statistics.total, c.total) << c.name;
        EXPECT_EQ(statistics.count, c.values.size()) << c.name;
    }
}

TEST(NumericStatistics, SummarisesMinAverageMaxAndCount) {
    struct Case {
        std::vector<long long> values;
        Json::Value expected;
    };
    for (const auto& [values, expected] : std::vector<Case>{
             {{}, summary(0, 0, 0, 0)},
             {{5, 1, 9}, summary(1, 5, 9, 3)},
             {{-3, -1}, summary(-3, -2, 0, 2)},  // the maximum starts at 0
             {{1, 2}, summary(1, 1, 2, 2)},      // averages truncate
             {{-1, -2}, summary(-2, -1, 0, 2)},  // ... toward zero
             {{7}, summary(7, 7, 7, 1)},
         }) {
        // {5, 1, 9} gives 15 / 3 = 5. The empty case must not divide by its count of 0, and its
        // minimum reads 0.
        EXPECT_EQ(of(values).toJson<long long>(), expected) << ::testing::PrintToString(values);
    }
}

TEST(NumericStatistics, SmallSignedTypesAverageInTheirOwnSignedArithmetic) {
    // An int total divided by the unsigned count must not turn into a huge unsigned quotient.
    const Json::Value json = of<int>({-3, -1}).toJson<int>();
    // -4 / 2 = -2. In 32-bit unsigned arithmetic -4 would be 4294967292 and the quotient
    // 2147483646.
    EXPECT_EQ(json["avg"].asInt(), -2);
    EXPECT_TRUE(json["avg"].isInt());
    EXPECT_EQ(json["min"].asInt(), -3);
}

TEST(NumericStatistics, UnsignedInstanceWritesUnsignedIntegers) {
    // The product is 16000000000, past the largest 32-bit value of 4294967295, so unsigned long
    // has to be 64 bits wide here.
    const Json::Value json = of<unsigned long>({10, 20, 4000000000UL * 4}).toJson<unsigned long>();
    EXPECT_EQ(json["max"].asUInt64(), 16000000000ULL);
    EXPECT_EQ(json["min"].asUInt64(), 10U);
    EXPECT_TRUE(json["n"].isUInt());
    EXPECT_EQ(json["n"].asUInt(), 3U);
}

TEST(NumericStatistics, ResetForgetsEverything) {
    auto statistics = of<long long>({100, -50});
    statistics.reset();
    EXPECT_EQ(statistics.toJson<long long>(), summary(0, 0, 0, 0));
    // A minimum of 42 shows that the first sample after a reset sets the minimum instead of being
    // compared with the 0 an empty summary prints.
    statistics.add(42);
    EXPECT_EQ(statistics.toJson<long long>(), summary(42, 42, 42, 1));
}

namespace {

// A clock the test moves by hand, so a period ends exactly when the test says so.
struct ManualClock {
    using rep = int64_t;
    using period = std::milli;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<ManualClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept { return time_point(duration(nowMs.load())); }
    static void advance(std::chrono::milliseconds by) { nowMs += by.count(); }

    static inline std::atomic<rep> nowMs{0};
};

// The reactor looks at the manual clock again every millisecond instead of sleeping for the whole period.
struct ManualWaitTraits {
    // Asio asks these functions how long to sleep before it checks the timer again. Returning the
    // real remainder would block for 60 seconds of real time, because moving the manual clock does
    // not wake the reactor.
    static ManualClock::duration to_wait_duration(const ManualClock::duration&) { return ManualClock::duration(1); }
    static ManualClock::duration to_wait_duration(const ManualClock::time_point&) { return ManualClock::duration(1); }
};

using ManualTimer = asio::basic_waitable_timer<ManualClock, ManualWaitTraits>;
using TestLogger = NumericStatisticsPeriodicLogger<long long, ManualTimer>;

constexpr std::chrono::milliseconds PERIOD{60000};
const std::string PREFIX = "Failed one leg latency threshold test. ";

class PeriodicStatisticsLog : public ::testing::Test {
protected:
    // Ends one period and lets the logger handle it.
    void endPeriod() {
        // The clock moves first, since run_one blocks until a handler is ready. It runs exactly
        // one handler, so samples still queued here would be run in place of the timer's.
        ManualClock::advance(PERIOD);
        context.run_one();
    }

    std::vector<std::string> summaryLines() {
        std::vector<std::string> found;
        // Taking the lines also empties the capture, so a second call sees only what was logged
        // since the first.
        for (auto& line : capture.take()) {
            if (line.find(PREFIX) != std::string::npos) found.push_back(line);
        }
        return found;
    }

    // Declared before the context and so destroyed after it: handlers still queued in the context
    // go away while the capture exists.
    LogCapture capture;
    asio::io_context context;
};

}  // namespace

TEST_F(PeriodicStatisticsLog, WritesOneLinePerPeriodWithSamplesAndNothingForQuietPeriods) {
    TestLogger logger(context, PERIOD, PREFIX);
    for (int i = 0; i < 3; ++i) endPeriod();
    EXPECT_TRUE(summaryLines().empty());

    for (long long value : {600, 700, 800}) logger.addSample(value);
    // Runs the queued additions without blocking. The pending timer wait keeps the context from
    // running out of work, so it can be run again without a restart.
    context.poll();
    endPeriod();
    const auto lines = summaryLines();
    ASSERT_EQ(lines.size(), 1U);
    // The prefix's own trailing blank and the format's leading one both stay.
    EXPECT_NE(lines[0].find(PREFIX + " [min: 600, avg: 700, max: 800, n: 3]"), std::string::npos) << lines[0];

    endPeriod();
    EXPECT_TRUE(summaryLines().empty()) << "the next period starts empty";
}

TEST_F(PeriodicStatisticsLog, PrintsSixtyFourBitFiguresInFull) {
    TestLogger logger(context, PERIOD, PREFIX);
    logger.addSample(5000000000LL);
    logger.addSample(-7000000000LL);
    context.poll();
    endPeriod();
    const auto lines = summaryLines();
    ASSERT_EQ(lines.size(), 1U);
    // (5000000000 - 7000000000) / 2 = -1000000000. Both samples lie outside the 32-bit range, so a
    // narrower type or format would show here.
    EXPECT_NE(lines[0].find("[min: -7000000000, avg: -1000000000, max: 5000000000, n: 2]"), std::string::npos)
        << lines[0];
}

TEST_F(PeriodicStatisticsLog, DestroyedWhileTheTimerIsPendingWritesNothingMore) {
    {
        TestLogger logger(context, PERIOD, PREFIX);
        logger.addSample(900);
        context.poll();
    }
    ManualClock::advance(PERIOD);
    context.run();  // the cancelled wait completes and must do nothing
    EXPECT_TRUE(summaryLines().empty());
}

TEST_F(PeriodicStatisticsLog, AdditionPostedBeforeDestructionRunsHarmlesslyAfterIt) {
    {
        TestLogger logger(context, PERIOD, PREFIX);
        logger.addSample(1);
    }
    // Nothing polled the context before the logger went, so the addition is still queued and runs
    // only now, along with the cancelled wait. run returns once no work is left.
    context.run();
    EXPECT_TRUE(summaryLines().empty());
}
