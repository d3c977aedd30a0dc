#pragma once
#include <chrono>
#include <cstdint>
#include <memory>

#include "util/SteadyClock.h"

namespace qavra_network {

// Not locked: owned and read by one thread at a time. Running while startTime equals stopTime.
class Stopwatch {
public:
    // Without a clock, the process's real steady clock.
    explicit Stopwatch(std::shared_ptr<const SteadyClock> clock = nullptr);

    void start();
    void stop();
    // On a running stopwatch the first read also stops it, so later reads give the same value until start().
    std::chrono::nanoseconds elapsed();
    int64_t elapsedInMilliseconds();
    int64_t elapsedInSeconds();
    // Time since start, without stopping.
    std::chrono::nanoseconds partial() const;

private:
    std::shared_ptr<const SteadyClock> clock;
    SteadyClock::TimePoint startTime;
    SteadyClock::TimePoint stopTime;
};

}  // namespace qavra_network
