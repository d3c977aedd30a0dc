#pragma once
#include <atomic>
#include <chrono>

#include "util/SteadyClock.h"

// Any thread: a steady clock that moves only when the test says so.
class FakeSteadyClock : public qavra_network::SteadyClock {
public:
    TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(nanos.load())); }
    void advance(std::chrono::nanoseconds by) { nanos.fetch_add(by.count()); }

private:
    std::atomic<long long> nanos{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
};
