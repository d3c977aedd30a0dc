/*
 * Estimates the server's clock from message timing. Each usable message gives a one-leg latency
 * and an offset between the local clock and the server's; adjustClock gathers the offsets in a
 * ring and now and then publishes their median, which getWorldTime subtracts from the local time.
 * Send times must be stored before the server's answer arrives, because the first samples come
 * from them. The network clock at the end is separate and just adds elapsed seconds to a starting
 * value.
 */
#include "service/WorldClockService.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "util/Logger.h"

namespace qavra_network {

namespace {
std::shared_ptr<const SteadyClock> orDefault(std::shared_ptr<const SteadyClock> clock) {
    return clock ? std::move(clock) : std::make_shared<const SteadyClock>();
}
}  // namespace

// The logger takes its service from this->loop because the parameter has been moved from by then;
// the member is declared before the logger and so is already set.
WorldClockService::WorldClockService(std::shared_ptr<EventLoop> loop, std::shared_ptr<WorldClockStatistics> statistics,
                                     std::shared_ptr<const SteadyClock> clock)
    : loop(std::move(loop)),
      statistics(std::move(statistics)),
      clock(orDefault(std::move(clock))),
      rejectedLogger(this->loop->getIoService(), std::chrono::milliseconds(60000),
                     "Failed one leg latency threshold test. ") {}

void WorldClockService::storeSequenceNumberSendTime(unsigned int sequenceNumber) {
    sendTimes[sequenceNumber] = clock->nowInMilliseconds();
    // Storing number 250 erases 150, which leaves 151 to 250 when the numbers come in sequence.
    // The subtraction wraps at 32 bits, so the window also holds when the sequence number starts
    // over; for the first numbers there is nothing to erase.
    sendTimes.erase(static_cast<uint32_t>(sequenceNumber - SEND_TIMES_KEPT));
}

void WorldClockService::handleServerToClient(const qavra::protobuf::ServerToClient& message) {
    long long sampleOffset = 0;
    long long oneLeg = 0;
    if (!calculateOneLegLatency(message, sampleOffset, oneLeg)) return;
    // Registered before adjustClock applies its threshold, so the statistics include latencies
    // whose samples are rejected.
    if (statistics) statistics->registerOneLegLatency(oneLeg);
    adjustClock(sampleOffset, oneLeg);
}

bool WorldClockService::calculateOneLegLatency(const qavra::protobuf::ServerToClient& message, long long& sampleOffset,
                                               long long& oneLegLatency) {
    sampleOffset = 0;
    oneLegLatency = 0;
    const long long now = clock->nowInMilliseconds();
    bool made = false;
    // The difference is taken against our own world time, which means nothing before the clock is set: until
    // then the sequence numbers give the samples.
    if (message.has_client_to_server_clock_diff() && initialized.load()) {
        // Nothing turns this back on: from here a message without a clock difference gives no
        // sample.
        useSequenceNumbers = false;
        // Unsigned on purpose: a wrapped sum gives a latency near 2^63, which the threshold then rejects.
        const uint64_t sum =
            message.client_to_server_clock_diff() + static_cast<uint64_t>(getWorldTime()) - message.send_time();
        // With a difference of 40, world time 1060 and send time 1000, the sum is 100 and the
        // latency 50. At local time 5060 the offset is 5060 - 1050 = 4010, which puts the world
        // time at 1050.
        oneLegLatency = static_cast<long long>(sum >> 1);
        sampleOffset = static_cast<long long>(static_cast<uint64_t>(now) -
                                              (static_cast<uint64_t>(oneLegLatency) + message.send_time()));
        made = true;
    } else if (message.has_last_message_received() && useSequenceNumbers) {
        const auto found = sendTimes.find(message.last_message_received());
        if (found != sendTimes.end()) {
            const long long sentAt = found->second;
            // Half the round trip places the server's send time midway: sent at 5000, answered at
            // 5100 with send time 1000, the latency is 50 and the offset 5050 - 1000 = 4050.
            oneLegLatency = (now - sentAt) / 2;
            // Modulo 2^64 like the server's unsigned time, so that no send time can overflow it.
            sampleOffset = static_cast<long long>(static_cast<uint64_t>(sentAt) + static_cast<uint64_t>(oneLegLatency) -
                                                  message.send_time());
            made = true;
        }
    }
    Logger::debug("shouldSetClock: %s, oneLegLatency: %lldms, worldClockOffset: %+lldms", made ? "true" : "false",
                  oneLegLatency, sampleOffset);
    return made;
}

// The exponent starts at 2 and grows with each hit up to 10, so the clock is set at 4, 8, 16 and
// so on up to 1024 samples. It is not reset with the ring, so later only a full ring of 1024 sets
// the clock.
bool WorldClockService::shouldSetClock(unsigned long long sampleCount) {
    const bool bitSet = ((sampleCount >> medianExponent) & 1ULL) != 0;
    if (medianExponent < 10 && bitSet) {
        ++medianExponent;
        return true;
    }
    return bitSet;
}

void WorldClockService::adjustClock(long long sampleOffset, long long oneLegLatency) {
    // Doubling stops at the largest value instead of overflowing, and the round trip is stored
    // even when the sample is rejected below.
    roundTripLatency.store(oneLegLatency > std::numeric_limits<long long>::max() / 2
                               ? std::numeric_limits<long long>::max()
                               : 2 * oneLegLatency);
    // Until the clock is set every latency is accepted, so a slow connection can still get a first
    // estimate.
    if (initialized.load() && oneLegLatency >= ONE_LEG_LATENCY_THRESHOLD) {
        rejectedLogger.addSample(oneLegLatency);
        return;
    }
    ring[ringCount] = sampleOffset;
    const unsigned long long n = ++ringCount;
    if (!shouldSetClock(n)) return;
    // For an even count this is the upper of the two middle values: 10, 20, 30, 40 give 30.
    // nth_element reorders the ring in place, which does no harm because only the set of values
    // matters and new samples go behind them.
    auto middle = ring.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(ring.begin(), middle, ring.begin() + static_cast<std::ptrdiff_t>(n));
    const long long median = *middle;
    // An offset of 0 stands for "not set yet", so a zero median is not published. The offset is
    // written before the initialized flag, so a reader that sees the flag also finds an offset.
    if (median != 0) {
        const long long previous = offset.exchange(median);
        initialized.store(true);
        if (previous != 0) {
            const auto drift = static_cast<long long>(static_cast<uint64_t>(median) - static_cast<uint64_t>(previous));
            Logger::info("World clock offset updated from %+lldms to %+lldms (%+lldms)", previous, median, drift);
            if (statistics) statistics->registerClockDrift(drift);
        }
    }
    // At 1024 samples shouldSetClock returns true, so this reset is reached and the next write
    // index stays inside the ring.
    if (n == RING_SIZE) ringCount = 0;
}

long long WorldClockService::getWorldTime() const {
    if (!initialized.load()) return 0;
    // The world time is the server's unsigned time: any offset a server can cause wraps instead of overflowing.
    const auto t =
        static_cast<unsigned long long>(clock->nowInMilliseconds()) - static_cast<unsigned long long>(offset.load());
    unsigned long long last = lastWorldTime.load();
    // A failed exchange reloads last, so the loop ends once this thread has stored t or another
    // has stored the same or a later time. If a new offset moves t from 1060 back to 1050, callers
    // keep getting 1060 until the clock has caught up.
    while (t > last) {
        if (lastWorldTime.compare_exchange_weak(last, t)) return static_cast<long long>(t);
    }
    if (t != last) {
        Logger::debug("Time tried to go back from %lldms to %lldms", static_cast<long long>(last),
                      static_cast<long long>(t));
    }
    return static_cast<long long>(lastWorldTime.load());
}

NetworkClockService::NetworkClockService(long long networkTimeInSeconds, std::shared_ptr<const SteadyClock> clock)
    : clock(orDefault(std::move(clock))), start(this->clock->now()), networkTimeInSeconds(networkTimeInSeconds) {}

// Elapsed time is cut to whole seconds: 2.9 seconds after the start adds 2.
long long NetworkClockService::getNetworkTimeInSeconds() const {
    return networkTimeInSeconds + std::chrono::duration_cast<std::chrono::seconds>(clock->now() - start).count();
}

}  // namespace qavra_network
