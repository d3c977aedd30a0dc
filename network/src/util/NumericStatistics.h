#pragma once
#include <json/value.h>

#include <cstdint>
#include <limits>
#include <type_traits>

namespace qavra_network {

// A running summary of a stream of numbers. No lock: its holder adds and resets under its own.
template <typename T>
struct NumericStatistics {
    T total{};
    T min = std::numeric_limits<T>::max();
    T max{};  // starts at 0, so a stream of only negative values keeps a maximum of 0
    uint32_t count = 0;

    void add(T value) {
        if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            // A total past T's range stays at its end rather than overflow.
            if (__builtin_add_overflow(total, value, &total))
                total = value > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
        } else {
            total += value;
        }
        ++count;
        if (max < value) max = value;
        if (value < min) min = value;
    }

    void reset() { *this = NumericStatistics{}; }

    // Truncates in T's own arithmetic; the count is converted first so a signed total stays signed.
    T average() const { return count == 0 ? T{} : static_cast<T>(total / static_cast<T>(count)); }

    // {"min", "avg", "max", "n"}, the first three as JSON integers of type U.
    template <typename U = T>
    Json::Value toJson() const {
        Json::Value json(Json::objectValue);
        json["min"] = asJson<U>(count == 0 ? T{} : min);
        json["avg"] = asJson<U>(average());
        json["max"] = asJson<U>(max);
        json["n"] = Json::Value(static_cast<Json::UInt>(count));
        return json;
    }

private:
    template <typename U>
    static Json::Value asJson(T value) {
        if constexpr (std::is_signed_v<U>) {
            return Json::Value(static_cast<Json::Int64>(static_cast<U>(value)));
        } else {
            return Json::Value(static_cast<Json::UInt64>(static_cast<U>(value)));
        }
    }
};

}  // namespace qavra_network
