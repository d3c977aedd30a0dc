/*
 * Measures the time between two clock readings; elapsed() takes the second one itself if stop()
 * has not done so.
 */
#include "util/Stopwatch.h"

namespace qavra_network {

namespace {
const std::shared_ptr<const SteadyClock>& realClock() {
    static const std::shared_ptr<const SteadyClock> clock = std::make_shared<SteadyClock>();
    return clock;
}
}  // namespace

Stopwatch::Stopwatch(std::shared_ptr<const SteadyClock> clock) : clock(clock ? std::move(clock) : realClock()) {
    start();
}

void Stopwatch::start() {
    // Both ends get the same single reading, because elapsed() takes equal times to mean still
    // running.
    startTime = stopTime = clock->now();
}

void Stopwatch::stop() {
    stopTime = clock->now();
}

std::chrono::nanoseconds Stopwatch::elapsed() {
    if (stopTime == startTime) stopTime = clock->now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(stopTime - startTime);
}

int64_t Stopwatch::elapsedInMilliseconds() {
    // The division drops the fraction: 1,999,999 ns gives 1.
    return elapsed().count() / 1'000'000;
}

int64_t Stopwatch::elapsedInSeconds() {
    return elapsed().count() / 1'000'000'000;
}

std::chrono::nanoseconds Stopwatch::partial() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock->now() - startTime);
}

}  // namespace qavra_network
