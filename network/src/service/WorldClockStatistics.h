#pragma once
#include <json/value.h>

#include <mutex>

#include "QavraNetwork/ConnectivityInfo.h"
#include "util/NumericStatistics.h"

namespace qavra_network {

// Made once per library client and shared across logins. Writer: the UDP client's loop; readers: telemetry's
// loop and the facade's caller. Every operation holds the mutex.
class WorldClockStatistics {
public:
    struct Sample {
        NumericStatistics<long long> oneLegLatency;
        NumericStatistics<long long> clockDrift;
        Json::Value toJson() const;
    };

    void registerOneLegLatency(long long value);
    void registerClockDrift(long long value);
    // The window since the previous sample; starts a new one. The lifetime figures are kept.
    Sample getSample();
    // Writes only the one-leg figures.
    void getConnectionMetrics(ConnectivityInfo& info) const;

private:
    mutable std::mutex mutex;
    NumericStatistics<long long> oneLegLatency;
    NumericStatistics<long long> clockDrift;
    NumericStatistics<long long> lifetimeOneLegLatency;
};

}  // namespace qavra_network
