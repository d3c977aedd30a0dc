#pragma once
#include <chrono>
#include <ctime>
#include <functional>
#include <string>

namespace qavra_network {

// Stateless; every member may be used from any thread (only the reentrant time conversions are used).
class DateTime {
public:
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
    using Converter = std::function<std::tm(const std::time_t*)>;

    static const std::string ISO_8601_FORMAT;
    static const std::string ISO_8601_FORMAT_UTC;
    static const std::string ISO_8601_DATE_FORMAT;
    static const Converter LOCAL_TIME;
    static const Converter GMT_TIME;
    static const Converter DEFAULT_TIME_TO_TM;
    static const std::tm DEFAULT_TM;

    static std::string toString(TimePoint timePoint, const std::string& format, const Converter& converter);
    static std::string toStringUtc(TimePoint timePoint, const std::string& format);
    // 00:00:00 local time of the current day.
    static TimePoint today();
    // 00:00:00 local time of the day that holds the given instant.
    static TimePoint startOfDay(TimePoint instant);
    // Reads the first 8 (date) or 14 (date and time) digits; anything else, a zone offset included, is ignored.
    // Returns the epoch when fewer than 8 digits are present.
    static TimePoint fromIso8601String(const std::string& text, bool isUtc);
    static TimePoint fromIso8601StringUtc(const std::string& text) { return fromIso8601String(text, true); }
};

}  // namespace qavra_network
