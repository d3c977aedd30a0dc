/*
 * Declares the thread-safe store of TCP connection figures and the Sample snapshot taken from it.
 * Timeout, communication error, parse error and byte counters keep growing, and a matching set of
 * sampled baselines marks where the last window ended. The encryption counters, the delay
 * distributions and the race rank hold only the current window and are emptied by each getSample.
 * Because sampling moves that shared window, two independent callers of getSample would split the
 * figures between them.
 */
#pragma once
#include <json/value.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "QavraNetwork/ConnectivityInfo.h"
#include "QavraNetwork/Optional.h"
#include "qavra_protocol.pb.h"
#include "util/NumericStatistics.h"

namespace qavra_network {

// Shared by the TCP client's loop (writes), telemetry's loop (samples) and the facade's caller (metrics);
// every operation holds the mutex.
class TcpStatistics {
public:
    // The figures of one window, as telemetry reports them.
    struct Sample {
        // Many neighbouring parameters share a type, so swapped arguments would still compile;
        // keep this order in step with the call in getSample.
        Sample(bool enabled, bool encryptionEnabled, uint32_t connectionTimeoutCount, uint32_t communicationErrorCount,
               uint32_t parseErrorCount, uint32_t newConnectionErrorCount, uint32_t decodeErrorCount,
               uint32_t encodeErrorCount, uint32_t encodeBufferTruncateCount, uint64_t netIn, uint64_t netOut,
               NumericStatistics<long long> worldAttributeDelay, Optional<unsigned> raceRank,
               NumericStatistics<long long> oneLegLatency, std::string latestHost);

        Json::Value toJson() const;
        Json::Value encryptionToJson() const;

        bool enabled;
        bool encryptionEnabled;
        uint32_t connectionTimeoutCount;
        uint32_t communicationErrorCount;
        uint32_t parseErrorCount;
        uint32_t newConnectionErrorCount;
        uint32_t decodeErrorCount;
        uint32_t encodeErrorCount;
        uint32_t encodeBufferTruncateCount;
        uint64_t netIn;
        uint64_t netOut;
        NumericStatistics<long long> worldAttributeDelay;
        // Has no value when no rank was recorded during the window.
        Optional<unsigned> raceRank;
        NumericStatistics<long long> oneLegLatency;
        // Carried over from window to window, so it may name a host last heard from before this
        // one; empty until a first message has been inspected.
        std::string latestHost;
    };

    TcpStatistics() = default;
    TcpStatistics(const TcpStatistics&) = delete;
    TcpStatistics& operator=(const TcpStatistics&) = delete;

    void setTcpEnable(bool enabled);
    void setEncryptionEnabled(bool enabled);
    void increaseConnectionTimeoutCount();
    void increaseCommunicationErrorCount();
    void increaseParseErrorCount();
    void increaseEncryptionNewConnectionError();
    void increaseEncryptionDecodeError();
    void increaseEncryptionEncodeError();
    void increaseEncryptionEncodeBufferTruncate();
    void registerNetUseIn(unsigned long bytes);
    void registerNetUseOut(unsigned long bytes);

    // worldTime is taken when the frame arrived; 0 means the world clock is not running yet.
    void inspectServerToClient(const qavra::protobuf::ServerToClient& message, unsigned long long worldTime,
                               const std::string& host);
    void registerWorldAttributeDelays(const qavra::protobuf::ServerToClient& message, unsigned long long worldTime);

    // The window since the previous sample; starts a new one.
    Sample getSample();
    // Running totals, never reset; writes only the TCP fields.
    void getConnectionMetrics(ConnectivityInfo& info) const;
    // The running total, not the count of the current window.
    unsigned getParseErrorCount() const;

private:
    // Takes no lock itself; call it only with the mutex held.
    void addWorldAttributeDelays(const qavra::protobuf::ServerToClient& message, unsigned long long worldTime);

    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex;
    bool tcpEnabled = false;
    bool encryptionEnabled = false;
    uint32_t connectionTimeoutCount = 0;
    uint32_t communicationErrorCount = 0;
    uint32_t parseErrorCount = 0;
    uint32_t newConnectionErrorCount = 0;
    uint32_t decodeErrorCount = 0;
    uint32_t encodeErrorCount = 0;
    uint32_t encodeBufferTruncateCount = 0;
    uint64_t netIn = 0;
    uint64_t netOut = 0;
    // Values of the totals at the previous getSample. They change only there, and start at zero so
    // that the first window covers everything since construction.
    uint32_t sampledConnectionTimeoutCount = 0;
    uint32_t sampledCommunicationErrorCount = 0;
    uint32_t sampledParseErrorCount = 0;
    uint64_t sampledNetIn = 0;
    uint64_t sampledNetOut = 0;
    NumericStatistics<long long> worldAttributeDelay;
    Optional<unsigned> raceRank;
    NumericStatistics<long long> oneLegLatency;
    std::string latestHost;
};

}  // namespace qavra_network
