/*
 * Converts between microsecond time points, calendar fields and text. The zone comes from the
 * converter handed to toString, while startOfDay works in local time and parsing picks the zone by
 * a flag. Formatting drops the fraction of a second before the converter runs. A failed converter
 * or format, or text with too few digits, is logged and answered with a fixed fallback instead of
 * an exception.
 */
#include "util/DateTime.h"

#include <cctype>

#include "util/Logger.h"

namespace qavra_network {

namespace {
// tm counts years from 1900 and months from 0, so this is 13 January 1970, 14:15:16, the same
// moment that toString returns as text when formatting fails.
std::tm makeDefaultTm() {
    std::tm tm{};
    tm.tm_year = 70;
    tm.tm_mon = 0;
    tm.tm_mday = 13;
    tm.tm_hour = 14;
    tm.tm_min = 15;
    tm.tm_sec = 16;
    return tm;
}
}  // namespace

const std::string DateTime::ISO_8601_FORMAT = "%Y-%m-%dT%H:%M:%S";
const std::string DateTime::ISO_8601_FORMAT_UTC = "%Y-%m-%dT%H:%M:%SZ";
const std::string DateTime::ISO_8601_DATE_FORMAT = "%Y-%m-%d";
const std::tm DateTime::DEFAULT_TM = makeDefaultTm();

const DateTime::Converter DateTime::LOCAL_TIME = [](const std::time_t* seconds) {
    std::tm tm{};
    if (localtime_r(seconds, &tm) == nullptr) {
        Logger::error("Invalid time on DateTime::LOCAL_TIME %lld", static_cast<long long>(*seconds));
        return makeDefaultTm();
    }
    return tm;
};

const DateTime::Converter DateTime::GMT_TIME = [](const std::time_t* seconds) {
    std::tm tm{};
    if (gmtime_r(seconds, &tm) == nullptr) {
        Logger::error("Invalid time on DateTime::GMT_TIME %lld", static_cast<long long>(*seconds));
        return makeDefaultTm();
    }
    return tm;
};

// Copies LOCAL_TIME, so it must stay below it: objects in one source file are initialised in the
// order of their definitions, and an earlier copy would be an empty function.
const DateTime::Converter DateTime::DEFAULT_TIME_TO_TM = DateTime::LOCAL_TIME;

std::string DateTime::toString(TimePoint timePoint, const std::string& format, const Converter& converter) {
    const std::time_t seconds = static_cast<std::time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(timePoint.time_since_epoch()).count());
    const std::tm tm = converter(&seconds);
    // Room for 31 characters and the terminator; ISO_8601_FORMAT_UTC needs 20 for a four-digit
    // year. strftime returns 0 when the text does not fit, and also for an empty result, so an
    // empty format takes the error path too.
    char buffer[32];
    const std::size_t length = std::strftime(buffer, sizeof(buffer), format.c_str(), &tm);
    if (length == 0) {
        Logger::error("Invalid parameter on DateTime::toString: %lld %s", static_cast<long long>(seconds),
                      format.c_str());
        return "1970-01-13T14:15:16.000000+0000";
    }
    return std::string(buffer, length);
}

std::string DateTime::toStringUtc(TimePoint timePoint, const std::string& format) {
    return toString(timePoint, format, GMT_TIME);
}

DateTime::TimePoint DateTime::today() {
    return startOfDay(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

DateTime::TimePoint DateTime::startOfDay(TimePoint instant) {
    const std::time_t seconds =
        static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(instant.time_since_epoch()).count());
    // When the conversion fails this is the fallback date, and the result is midnight of that day.
    std::tm tm = LOCAL_TIME(&seconds);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // Midnight of a daylight-saving change day has another offset than the afternoon; let the zone decide.
    tm.tm_isdst = -1;
    return TimePoint(std::chrono::seconds(std::mktime(&tm)));
}

DateTime::TimePoint DateTime::fromIso8601String(const std::string& text, bool isUtc) {
    // Dropping the separators gives each field a fixed position: "2024-03-05T06:07:08Z" becomes
    // "20240305060708". Fields must be zero-padded, as "2024-3-5" leaves only six digits and is
    // rejected.
    std::string digits;
    for (char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    }
    if (digits.size() < 8) {
        Logger::error("Invalid parameter on DateTime::fromIso8601String: %s", text.c_str());
        return TimePoint{};
    }
    auto field = [&](std::size_t start, std::size_t count) { return std::stoi(digits.substr(start, count)); };
    std::tm tm{};
    // Values out of range are not rejected but carried over by the conversion below: "20241301"
    // gives month index 12 of 2024, which becomes 1 January 2025.
    tm.tm_year = field(0, 4) - 1900;
    tm.tm_mon = field(4, 2) - 1;
    tm.tm_mday = field(6, 2);
    // With 8 to 13 digits the time part is ignored and stays at midnight.
    if (digits.size() >= 14) {
        tm.tm_hour = field(8, 2);
        tm.tm_min = field(10, 2);
        tm.tm_sec = field(12, 2);
    }
    tm.tm_isdst = -1;
    // UTC fields go straight through timegm: a round trip through local time is off by an hour near a
    // daylight-saving change.
    const std::time_t seconds = isUtc ? timegm(&tm) : std::mktime(&tm);
    return TimePoint(std::chrono::seconds(seconds));
}

}  // namespace qavra_network
