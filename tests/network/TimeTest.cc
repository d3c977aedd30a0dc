/*
 * Checks how the program turns times into text and back, finds local midnight, measures elapsed
 * time, names the local time zone and makes UUIDs. The date tests fix TZ for the process through a
 * scoped object, then compare results with epoch seconds written out by hand, so they do not
 * depend on the machine's own zone. Stopwatch runs on a clock moved by hand, and the zone lookup
 * reads links and files built in a temporary directory. TZ is shared by the whole process, so a
 * test that changes it must put it back before the next one runs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <set>

#include "LogCapture.h"
#include "support/TestEnv.h"
#include "util/DateTime.h"
#include "util/ElapsedTimeStatistics.h"
#include "util/Stopwatch.h"
#include "util/TimeZoneProvider.h"
#include "util/Uuid.h"

using namespace qavra_network;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Sets TZ for the scope of the object and restores it afterwards.
class ScopedTz {
public:
    explicit ScopedTz(const char* zone) {
        const char* old = std::getenv("TZ");
        // An unset TZ differs from an empty one to the C library, so the destructor needs this
        // flag to choose between setenv and unsetenv.
        hadOld = old != nullptr;
        // The text is copied before setenv runs, because the pointer from getenv may no longer be
        // valid once the environment changes.
        if (hadOld) saved = old;
        setenv("TZ", zone, 1);
        // Reloads the C library's zone data from the new TZ; localtime_r, for one, is not required
        // to look at the variable again by itself.
        tzset();
    }
    ~ScopedTz() {
        if (hadOld)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool hadOld = false;
    std::string saved;
};

// Whole seconds since the epoch. The cast drops the fraction towards zero, so 1.9 s gives 1.
long long seconds(DateTime::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
// The inverse of seconds() for whole values: seconds(at(n)) is n again.
DateTime::TimePoint at(long long s) {
    return DateTime::TimePoint(std::chrono::seconds(s));
}

// Two zones that change their clocks on different dates, plus UTC, which never does.
const char* const zones[] = {"Europe/Paris", "America/New_York", "UTC"};

TEST(DateTime, UtcTextsNearDaylightSavingChangesInEveryZone) {
    struct Case {
        const char* text;
        long long expected;
    };
    // The expected values are UTC epoch seconds and must hold whatever TZ says. On 2024-10-27 both
    // 00:30Z and 01:30Z read 02:30 on a Paris clock, yet they must stay 3600 seconds apart:
    // 1729989000 and 1729992600.
    const std::vector<Case> cases{
        // Paris springs forward at 01:00 UTC on 2024-03-31 and falls back at 01:00 UTC on 2024-10-27.
        {"2024-03-31T00:30:00Z", 1711845000},
        {"2024-03-31T01:30:00Z", 1711848600},
        {"2024-03-31T02:30:00Z", 1711852200},
        {"2024-10-27T00:30:00Z", 1729989000},
        {"2024-10-27T01:30:00Z", 1729992600},
        // An hour or more past Paris's change: a round trip through local time is an hour early here.
        {"2024-03-31T03:30:00Z", 1711855800},
        {"2024-03-31T04:00:00Z", 1711857600},
        // New York springs forward at 07:00 UTC on 2024-03-10 and falls back at 06:00 UTC on 2024-11-03.
        {"2024-03-10T06:30:00Z", 1710052200},
        {"2024-03-10T07:30:00Z", 1710055800},
        {"2024-11-03T05:30:00Z", 1730611800},
        {"2024-11-03T06:30:00Z", 1730615400},
        // The evening before New York's changes: a local round trip is an hour off here.
        {"2024-03-10T02:00:00Z", 1710036000},
        {"2024-11-03T00:30:00Z", 1730593800},
    };
    for (const char* zone : zones) {
        // Built inside the loop, so each zone is undone before the next one is set.
        ScopedTz tz(zone);
        for (const auto& [text, expected] : cases) {
            const auto parsed = DateTime::fromIso8601StringUtc(text);
            EXPECT_EQ(seconds(parsed), expected) << zone << " " << text;
            // Formatting the parsed instant must give back the exact input text, which checks the
            // opposite direction against the same table.
            EXPECT_EQ(DateTime::toStringUtc(parsed, DateTime::ISO_8601_FORMAT_UTC), text) << zone;
        }
    }
}

TEST(DateTime, AcceptedFormsGiveTheSameInstant) {
    // A zone other than UTC shows that a text without a suffix is still read as UTC here.
    ScopedTz tz("Europe/Paris");
    // Only the date and time digits count: the .999 is dropped, not rounded up, and the offsets
    // are not applied. 10:20:30 is 37230 seconds after midnight, and 1709596800 + 37230 =
    // 1709634030 for each form.
    for (const char* text : {"2024-03-05T10:20:30Z", "2024-03-05T10:20:30.999+05:00", "20240305102030",
                             "2024-03-05 10:20:30+02:00", "2024-03-05T10:20:30"}) {
        EXPECT_EQ(seconds(DateTime::fromIso8601StringUtc(text)), 1709634030) << text;
    }
    EXPECT_EQ(seconds(DateTime::fromIso8601StringUtc("2024-03-05")), 1709596800);
    // Twelve digits are not a time of day: midnight.
    EXPECT_EQ(seconds(DateTime::fromIso8601StringUtc("2024-03-05T10:20")), 1709596800);
}

TEST(DateTime, LocalTextsFollowTheZone) {
    struct Case {
        const char* zone;
        const char* text;
        long long expected;
    };
    // Each expected value is written as the same clock reading in UTC, corrected by the zone's
    // offset. Paris is two hours ahead in July, so local noon comes 2 * 3600 seconds before noon
    // UTC; New York is four hours behind, so its noon comes later.
    for (auto [zone, text, expected] :
         std::vector<Case>{{"Europe/Paris", "2024-07-01T12:00:00", 1719835200 - 2 * 3600},
                           {"Europe/Paris", "2024-01-15T12:00:00", 1705320000 - 3600},
                           {"America/New_York", "2024-07-01T12:00:00", 1719835200 + 4 * 3600},
                           {"America/New_York", "2024-01-15T12:00:00", 1705320000 + 5 * 3600}}) {
        ScopedTz tz(zone);
        EXPECT_EQ(seconds(DateTime::fromIso8601String(text, false)), expected) << zone << " " << text;
        EXPECT_EQ(DateTime::toString(at(expected), DateTime::ISO_8601_FORMAT, DateTime::LOCAL_TIME), text) << zone;
    }
}

TEST(DateTime, TooFewDigitsGiveTheEpochAndAnErrorLine) {
    LogCapture capture;
    // Without zero padding the text holds six digits, 202435, fewer than the eight of a full date.
    EXPECT_EQ(seconds(DateTime::fromIso8601String("2024-3-5", true)), 0);
    EXPECT_EQ(capture.take(),
              (std::vector<std::string>{"[ERROR] Invalid parameter on DateTime::fromIso8601String: 2024-3-5"}));
}

TEST(DateTime, FormattingFallbacks) {
    LogCapture capture;
    EXPECT_EQ(DateTime::toStringUtc(at(0), DateTime::ISO_8601_FORMAT_UTC), "1970-01-01T00:00:00Z");
    EXPECT_EQ(DateTime::toStringUtc(at(0), DateTime::ISO_8601_DATE_FORMAT), "1970-01-01");
    EXPECT_TRUE(capture.take().empty());
    EXPECT_EQ(DateTime::toStringUtc(at(0), ""), "1970-01-13T14:15:16.000000+0000");
    EXPECT_EQ(capture.take(), (std::vector<std::string>{"[ERROR] Invalid parameter on DateTime::toString: 0 "}));
    // A result longer than 31 characters does not fit.
    EXPECT_EQ(DateTime::toStringUtc(at(0), "%Y-%m-%dT%H:%M:%SZ and more text"), "1970-01-13T14:15:16.000000+0000");
    EXPECT_EQ(DateTime::DEFAULT_TM.tm_mday, 13);
    // tm_year counts from 1900, so 70 is 1970, matching the fallback text above.
    EXPECT_EQ(DateTime::DEFAULT_TM.tm_year, 70);
}

TEST(DateTime, TodayIsLocalMidnight) {
    for (const char* zone : zones) {
        ScopedTz tz(zone);
        const auto today = DateTime::today();
        EXPECT_EQ(DateTime::toString(today, "%H:%M:%S", DateTime::LOCAL_TIME), "00:00:00") << zone;
        // Read after today(), so the lower bound holds even if midnight passes between the two
        // calls.
        const auto now = std::chrono::system_clock::now();
        EXPECT_LE(today.time_since_epoch(), now.time_since_epoch());
        // The limit is 25 hours because the day on which clocks go back lasts that long.
        EXPECT_GT(today.time_since_epoch() + std::chrono::hours(25), now.time_since_epoch());
    }
}

TEST(DateTime, StartOfDayOnDaylightSavingChangeDays) {
    struct Case {
        const char* zone;
        long long instant;
        long long midnight;
    };
    // Subtracting the clock reading from the instant would miss by an hour on these days. 12:00Z
    // on 2024-03-31 is 14:00 in Paris, but midnight was only 13 hours before: 1711886400 - 46800 =
    // 1711839600. On 2024-10-27 the clock shows 13:00, 14 hours after midnight.
    for (auto [zone, instant, midnight] :
         std::vector<Case>{{"Europe/Paris", 1711886400, 1711839600},      // 2024-03-31 12:00Z -> 2024-03-30 23:00Z
                           {"Europe/Paris", 1730030400, 1729980000},      // 2024-10-27 12:00Z -> 2024-10-26 22:00Z
                           {"America/New_York", 1710093600, 1710046800},  // 2024-03-10 18:00Z -> 05:00Z
                           {"America/New_York", 1730656800, 1730606400},  // 2024-11-03 18:00Z -> 04:00Z
                           {"UTC", 1730656800, 1730592000}}) {
        ScopedTz tz(zone);
        EXPECT_EQ(seconds(DateTime::startOfDay(at(instant))), midnight) << zone << " " << instant;
    }
}

// Workout requests ask for the start of the day on several workers at once while others log. With TZ
// unset, glibc re-reads the zone on every mktime under its own internal lock; the answers must agree.
TEST(DateTime, StartOfDayFromManyThreadsWithTzUnset) {
    const char* old = std::getenv("TZ");
    // Holds its own copy, since unsetenv below may invalidate the pointer. ScopedTz cannot serve
    // here because it always sets a value.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    unsetenv("TZ");
    tzset();
    const auto instant = at(1730656800);
    // Computed on one thread before the workers start. The zone is whatever the machine uses, so
    // the test compares answers with each other and not with a fixed number.
    const long long expected = seconds(DateTime::startOfDay(instant));
    std::vector<std::future<bool>> workers;
    for (int t = 0; t < 4; ++t)
        workers.push_back(std::async(std::launch::async, [&] {
            // Each worker keeps its own flag and returns it through its future, so the threads
            // share only values they read.
            bool same = true;
            for (int i = 0; i < 200; ++i) {
                same = same && seconds(DateTime::startOfDay(instant)) == expected;
                same = same && !DateTime::toString(instant, "%H", DateTime::LOCAL_TIME).empty();
            }
            return same;
        }));
    // Waits for every worker before TZ is touched again, because changing the environment while
    // other threads read it is a data race.
    for (auto& w : workers) EXPECT_TRUE(w.get());
    if (saved) setenv("TZ", saved->c_str(), 1);
    tzset();
}

// A clock that stands still until a test moves its public time field, which makes elapsed times
// exact.
class FakeClock : public SteadyClock {
public:
    TimePoint now() const override { return time; }
    TimePoint time{std::chrono::seconds(1000)};
};

TEST(Stopwatch, FirstElapsedStopsIt) {
    // The test and the stopwatch share this clock, so advancing it here is what the stopwatch
    // sees.
    auto clock = std::make_shared<FakeClock>();
    Stopwatch watch(clock);
    clock->time += 1500ms;
    // This first reading also stops the watch at 1500 ms, so the second added next does not change
    // elapsed().
    EXPECT_EQ(watch.elapsedInMilliseconds(), 1500);
    clock->time += 1s;
    EXPECT_EQ(watch.elapsed(), 1500ms);
    // Whole seconds only: 1500 ms gives 1.
    EXPECT_EQ(watch.elapsedInSeconds(), 1);
    // partial() still measures from the start to the present, 1500 + 1000 ms, although the watch
    // has stopped.
    EXPECT_EQ(watch.partial(), 2500ms);
    // Starting again discards the earlier measurement, so the result below is 2 s and not a sum.
    watch.start();
    clock->time += 2s;
    watch.stop();
    clock->time += 5s;
    EXPECT_EQ(watch.elapsed(), 2s);
    EXPECT_EQ(clock->nowInMilliseconds(), 1000 * 1000 + 1500 + 1000 + 2000 + 5000);

    // Without a clock argument the readings cannot be predicted, so only their sign is checked.
    Stopwatch real;
    EXPECT_GE(real.partial().count(), 0);
    EXPECT_GE(real.elapsed().count(), 0);
}

TEST(ElapsedTimeStatistics, MinAverageMaxAndJson) {
    ElapsedTimeStatistics stats;
    // Before the first sample min must read as 0, not as some large starting value used for
    // comparisons.
    EXPECT_EQ(stats.toJson()["min"].asInt64(), 0);
    EXPECT_EQ(stats.toJson()["avg"].asInt64(), 0);
    EXPECT_EQ(stats.toJson()["max"].asInt64(), 0);
    EXPECT_EQ(stats.toJson()["n"].asUInt(), 0u);
    stats.addElapsedTime(1ms);
    stats.addElapsedTime(3ms);
    const auto json = stats.toJson();
    EXPECT_EQ(json["min"].asInt64(), 1);
    EXPECT_EQ(json["avg"].asInt64(), 2);
    EXPECT_EQ(json["max"].asInt64(), 3);
    EXPECT_EQ(json["n"].asUInt(), 2u);
    stats.addElapsedTime(999us);
    // Samples keep their microseconds; only the JSON cuts them to whole milliseconds, so 999 us
    // appears there as 0.
    EXPECT_EQ(stats.getMinTime(), 999us);
    EXPECT_EQ(stats.toJson()["min"].asInt64(), 0);
}

TEST(TimeZone, IanaNameFromEachSource) {
    qavra::test::TempDir dir;
    const auto zoneinfo = dir / "usr/share/zoneinfo";
    fs::create_directories(zoneinfo / "Europe");
    fs::create_directories(zoneinfo / "posix/Europe");
    qavra::test::writeFile(zoneinfo / "Europe/Berlin", "TZif");
    qavra::test::writeFile(zoneinfo / "posix/Europe/Rome", "TZif");
    fs::create_directories(dir / "etc");
    const auto absoluteLink = dir / "etc/localtime-absolute";
    fs::create_symlink(zoneinfo / "Europe/Berlin", absoluteLink);
    const auto relativeLink = dir / "etc/localtime-relative";
    // A relative target is resolved from the directory holding the link, here etc, and not from
    // the working directory.
    fs::create_symlink("../usr/share/zoneinfo/Europe/Berlin", relativeLink);
    const auto posixLink = dir / "etc/localtime-posix";
    fs::create_symlink(zoneinfo / "posix/Europe/Rome", posixLink);
    const auto copiedFile = dir / "etc/localtime-copy";
    // A regular file in place of a link carries no zone name in its path, so the lookup has to
    // turn to the timezone file.
    qavra::test::writeFile(copiedFile, "TZif");
    const auto timezoneFile = dir / "etc/timezone";
    qavra::test::writeFile(timezoneFile, "Asia/Tokyo\n");
    const auto missing = (dir / "missing").string();

    struct Case {
        std::optional<std::string> tz;
        std::string link;
        std::string file;
        std::string expected;
    };
    // The rows show the order of sources: a usable TZ first, then the link's target, then the
    // timezone file, and UTC at the end. A leading colon, the path up to zoneinfo/ and a posix/
    // part are removed from the name, and so is the newline in the timezone file.
    for (const auto& [tz, link, file, expected] : std::vector<Case>{
             {"Europe/Paris", absoluteLink, timezoneFile, "Europe/Paris"},
             {":America/New_York", absoluteLink, timezoneFile, "America/New_York"},
             {"/usr/share/zoneinfo/Australia/Sydney", absoluteLink, timezoneFile, "Australia/Sydney"},
             // A TZ naming the link itself is followed, never answered as a path.
             {":" + absoluteLink.string(), missing, missing, "Europe/Berlin"},
             {copiedFile.string(), missing, timezoneFile, "Asia/Tokyo"},
             {std::nullopt, absoluteLink, timezoneFile, "Europe/Berlin"},
             {"", relativeLink, timezoneFile, "Europe/Berlin"},
             {std::nullopt, posixLink, missing, "Europe/Rome"},
             {std::nullopt, copiedFile, timezoneFile, "Asia/Tokyo"},
             {std::nullopt, missing, missing, "UTC"},
         }) {
        EXPECT_EQ(time_zone_provider_internal::lookupLocalTimeZone(tz, link, file), expected)
            << (tz ? *tz : "(unset)") << " " << link;
    }
}

TEST(TimeZone, ProcessLookupHonoursTz) {
    ScopedTz tz("America/New_York");
    EXPECT_EQ(time_zone_provider::getLocalTimeZone(), "America/New_York");
    // The first callable stands for the TZ value and the second for the lookup used when there is
    // none.
    EXPECT_EQ(time_zone_provider_internal::getLocalTimeZone([] { return std::optional<std::string>(); },
                                                            [] { return std::string("fallback"); }),
              "fallback");
}

TEST(Uuid, GeneratedTextsHaveVersionFourShape) {
    // The 4 marks the version, and 8, 9, a or b the variant, as the UUID standard lays down.
    // regex_match needs the whole text to fit, so extra characters fail too.
    const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto text = Uuid::generateAsString();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_TRUE(std::regex_match(text, shape)) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(Uuid::nullAsString(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, ConcurrentGenerationStaysUnique) {
    std::vector<std::future<std::vector<std::string>>> workers;
    for (int t = 0; t < 4; ++t) {
        workers.push_back(std::async(std::launch::async, [] {
            std::vector<std::string> ids;
            for (int i = 0; i < 250; ++i) ids.push_back(Uuid::generateAsString());
            return ids;
        }));
    }
    std::set<std::string> all;
    for (auto& worker : workers) {
        // get() may be called once per future; the vector it returns stays alive for the whole
        // loop.
        for (auto& id : worker.get()) all.insert(id);
    }
    // Four workers with 250 texts each; a repeat within or between threads would make the set
    // smaller.
    EXPECT_EQ(all.size(), 1000u);
}

TEST(Uuid, ParseTable) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Hyphens are optional and both letter cases are accepted. A 33rd digit, a hyphen after the
    // last digit or a letter beyond f is refused, while a text with fewer than 32 digits passes.
    for (const auto& [text, ok] : std::vector<Case>{{"0123456789abcdefABCDEF0123456789", true},
                                                    {"01234567-89ab-cdef-ABCD-EF0123456789", true},
                                                    {"01234567-89ab-cdef-ABCD-EF01234567890", false},
                                                    {"01234567-89ab-cdef-ABCD-EF0123456789-", false},
                                                    {"01234567-89ab-cdef-ABCD-EF012345678g", false},
                                                    {"", true},
                                                    {"0a1b", true}}) {
        Uuid uuid;
        EXPECT_EQ(Uuid::generateFromString(text, uuid), ok) << text;
    }
    Uuid uuid;
    ASSERT_TRUE(Uuid::generateFromString("01234567-89AB-cdef-0123-456789abcdef", uuid));
    // Output is in lower case whatever the input used.
    EXPECT_EQ(uuid.toString(), "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(uuid.getBytes()[0], 0x01);
    EXPECT_EQ(uuid.getBytes()[15], 0xef);
    std::ostringstream part;
    // The range counts bytes and leaves out its end: bytes 4 and 5 are 89 and ab.
    uuid.printHex(part, 4, 6);
    EXPECT_EQ(part.str(), "89ab");
    Uuid partial;
    ASSERT_TRUE(Uuid::generateFromString("0a1b", partial));
    // A short text fills the bytes from the front, and the rest are zero.
    EXPECT_EQ(partial.toString(), "0a1b0000-0000-0000-0000-000000000000");
}

}  // namespace
