/*
 * Folds each duration into a running sum, count, minimum and maximum in nanoseconds, so no samples
 * are stored and a query costs the same however many were added. Before the first sample, the
 * average, minimum and maximum are all reported as 0.
 */
#include "util/ElapsedTimeStatistics.h"

namespace qavra_network {

void ElapsedTimeStatistics::addElapsedTime(std::chrono::nanoseconds elapsed) {
    const int64_t d = elapsed.count();
    total += d;
    ++sampleCount;
    if (d > maxTime) maxTime = d;
    if (d < minTime) minTime = d;
}

std::chrono::nanoseconds ElapsedTimeStatistics::getAverageTime() const {
    return std::chrono::nanoseconds(sampleCount == 0 ? 0 : total / static_cast<int64_t>(sampleCount));
}

std::chrono::nanoseconds ElapsedTimeStatistics::getMinTime() const {
    // minTime starts at the largest int64_t so that the first sample replaces it; without this
    // test that start value would be reported for an empty set.
    return std::chrono::nanoseconds(sampleCount == 0 ? 0 : minTime);
}

Json::Value ElapsedTimeStatistics::toJson() const {
    Json::Value json(Json::objectValue);
    // The division drops the fraction: 1,999,999 ns is reported as 1.
    json["min"] = static_cast<Json::Int64>(getMinTime().count() / 1'000'000);
    json["avg"] = static_cast<Json::Int64>(getAverageTime().count() / 1'000'000);
    json["max"] = static_cast<Json::Int64>(maxTime / 1'000'000);
    json["n"] = static_cast<Json::UInt>(sampleCount);
    return json;
}

}  // namespace qavra_network
