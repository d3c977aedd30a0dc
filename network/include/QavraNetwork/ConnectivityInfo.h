#pragma once
#include <cstdint>

namespace qavra_network {

// Lifetime connection figures of the relay channels, filled by their statistics; a new record is all zeros.
// A plain value: each filler writes only its own fields.
struct ConnectivityInfo {
    uint32_t udpConnectionTimeoutCount = 0;
    uint32_t udpSendErrorCount = 0;
    uint32_t udpParseErrorCount = 0;
    uint32_t udpDatagramsReceived = 0;
    uint32_t udpDatagramsLost = 0;
    uint32_t udpRepeatedDatagrams = 0;
    uint32_t udpOutOfOrderDatagrams = 0;
    uint64_t udpNetIn = 0;
    uint64_t udpNetOut = 0;
    uint32_t tcpConnectionTimeoutCount = 0;
    uint32_t tcpCommunicationErrorCount = 0;
    uint32_t tcpParseErrorCount = 0;
    uint64_t tcpNetIn = 0;
    uint64_t tcpNetOut = 0;
    int64_t averageOneLegLatency = 0;
    int64_t maxOneLegLatency = 0;
    bool disconnectedDueToSimultaneousLogin = false;

    bool operator==(const ConnectivityInfo&) const = default;
};

}  // namespace qavra_network
