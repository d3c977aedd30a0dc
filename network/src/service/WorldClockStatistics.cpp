/*
 * Collects one-leg latencies and clock drifts for a reporting window that getSample hands out and
 * resets. Latencies also go into a lifetime series, which getSample leaves alone and
 * getConnectionMetrics reads.
 */
#include "service/WorldClockStatistics.h"

namespace qavra_network {

Json::Value WorldClockStatistics::Sample::toJson() const {
    Json::Value json(Json::objectValue);
    // A series without values is left out, so a quiet window gives an empty object.
    if (oneLegLatency.count != 0) json["oneLegLatency"] = oneLegLatency.toJson<long long>();
    if (clockDrift.count != 0) json["clockDrift"] = clockDrift.toJson<long long>();
    return json;
}

void WorldClockStatistics::registerOneLegLatency(long long value) {
    std::lock_guard lock(mutex);
    oneLegLatency.add(value);
    lifetimeOneLegLatency.add(value);
}

void WorldClockStatistics::registerClockDrift(long long value) {
    std::lock_guard lock(mutex);
    clockDrift.add(value);
}

WorldClockStatistics::Sample WorldClockStatistics::getSample() {
    std::lock_guard lock(mutex);
    // Copy and reset share one lock, so a value registered meanwhile falls into exactly one
    // window.
    Sample sample{oneLegLatency, clockDrift};
    oneLegLatency.reset();
    clockDrift.reset();
    return sample;
}

void WorldClockStatistics::getConnectionMetrics(ConnectivityInfo& info) const {
    std::lock_guard lock(mutex);
    info.averageOneLegLatency = lifetimeOneLegLatency.average();
    info.maxOneLegLatency = lifetimeOneLegLatency.max;
}

}  // namespace qavra_network
