#pragma once
#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace qavra_network {

// Not locked: the owner serialises access.
class ElapsedTimeStatistics {
public:
    void addElapsedTime(std::chrono::nanoseconds elapsed);
    std::chrono::nanoseconds getAverageTime() const;
    std::chrono::nanoseconds getMinTime() const;
    std::chrono::nanoseconds getMaxTime() const { return std::chrono::nanoseconds(maxTime); }
    uint32_t getSampleCount() const { return sampleCount; }
    // {"min", "avg", "max"} in whole milliseconds and "n", the sample count.
    Json::Value toJson() const;

private:
    int64_t total = 0;
    int64_t minTime = std::numeric_limits<int64_t>::max();
    int64_t maxTime = 0;
    uint32_t sampleCount = 0;
};

}  // namespace qavra_network
