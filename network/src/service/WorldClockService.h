#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "qavra_protocol.pb.h"
#include "service/EventLoop.h"
#include "service/WorldClockStatistics.h"
#include "util/NumericStatisticsPeriodicLogger.h"
#include "util/SteadyClock.h"

namespace qavra_network {

// Fed only by the UDP client's loop (handleServerToClient, storeSequenceNumberSendTime), which alone writes
// the send times, the ring and the method flag; any thread reads the world time through the atomics.
// The world time: the server's clock in ms, estimated from the offset to the local steady clock.
class WorldClockService {
public:
    static constexpr std::size_t RING_SIZE = 1024;
    static constexpr long long ONE_LEG_LATENCY_THRESHOLD = 500;
    static constexpr uint32_t SEND_TIMES_KEPT = 100;

    // The loop must outlive the clock; it runs the rejected-sample logger.
    WorldClockService(std::shared_ptr<EventLoop> loop, std::shared_ptr<WorldClockStatistics> statistics,
                      std::shared_ptr<const SteadyClock> clock = nullptr);
    virtual ~WorldClockService() = default;
    WorldClockService(const WorldClockService&) = delete;
    WorldClockService& operator=(const WorldClockService&) = delete;

    void handleServerToClient(const qavra::protobuf::ServerToClient& message);
    void storeSequenceNumberSendTime(unsigned int sequenceNumber);

    virtual bool isInitialized() const { return initialized.load(); }
    // 0 until initialised; never decreases afterwards.
    virtual long long getWorldTime() const;
    long long getRoundTripLatencyInMilliseconds() const { return roundTripLatency.load(); }

    bool calculateOneLegLatency(const qavra::protobuf::ServerToClient& message, long long& offset,
                                long long& oneLegLatency);
    void adjustClock(long long offset, long long oneLegLatency);
    bool shouldSetClock(unsigned long long sampleCount);

private:
    std::shared_ptr<EventLoop> loop;
    std::shared_ptr<WorldClockStatistics> statistics;
    std::shared_ptr<const SteadyClock> clock;
    bool useSequenceNumbers = true;
    std::atomic<bool> initialized{false};
    std::atomic<long long> offset{0};
    // Written on the UDP loop, read from any thread.
    std::atomic<long long> roundTripLatency{0};
    std::map<uint32_t, long long> sendTimes;
    std::array<long long, RING_SIZE> ring{};
    unsigned long long ringCount = 0;
    NumericStatisticsPeriodicLogger<long long> rejectedLogger;
    mutable std::atomic<unsigned long long> lastWorldTime{0};
    unsigned medianExponent = 2;
};

// Immutable once made; any thread.
// Network time in whole seconds: the login's value plus the seconds since.
class NetworkClockService {
public:
    explicit NetworkClockService(long long networkTimeInSeconds, std::shared_ptr<const SteadyClock> clock = nullptr);
    long long getNetworkTimeInSeconds() const;

private:
    std::shared_ptr<const SteadyClock> clock;
    SteadyClock::TimePoint start;
    long long networkTimeInSeconds;
};

}  // namespace qavra_network
