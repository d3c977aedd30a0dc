#pragma once
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "util/SteadyClock.h"

namespace qavra_network {

// Owned by one event loop: set, cancel, the handler and destruction run on that loop's thread (or after the loop
// has stopped).
// A one-shot timer whose deadline is read on a SteadyClock. Without a clock it is the plain steady timer; with a
// substitute clock (tests) it looks at that clock again every `recheck` of real time, so a test moves it by
// moving its clock.
class ClockTimer {
public:
    static constexpr std::chrono::milliseconds DEFAULT_RECHECK{5};

    explicit ClockTimer(asio::io_context& ioService, std::shared_ptr<const SteadyClock> clock = nullptr,
                        std::chrono::milliseconds recheck = DEFAULT_RECHECK)
        : timer(ioService), clock(std::move(clock)), recheck(recheck), alive(std::make_shared<char>()) {}
    ~ClockTimer() {
        alive.reset();
        timer.cancel();
    }
    ClockTimer(const ClockTimer&) = delete;
    ClockTimer& operator=(const ClockTimer&) = delete;

    SteadyClock::TimePoint now() const { return clock ? clock->now() : std::chrono::steady_clock::now(); }

    // Replaces a pending wait. A delay of zero or less expires at the loop's next turn.
    void expiresAfter(std::chrono::nanoseconds delay, std::function<void()> newHandler) {
        expiresAt(now() + delay, std::move(newHandler));
    }

    void expiresAt(SteadyClock::TimePoint newDeadline, std::function<void()> newHandler) {
        const uint64_t g = ++generation;
        handler = std::move(newHandler);
        deadline = newDeadline;
        if (!clock) {
            timer.expires_at(deadline);
        } else {
            timer.expires_after(std::chrono::nanoseconds(0));
        }
        wait(g);
    }

    void cancel() {
        ++generation;
        handler = nullptr;
        timer.cancel();
    }

private:
    void wait(uint64_t g) {
        std::weak_ptr<char> token = alive;
        timer.async_wait([this, token, g](const std::error_code& error) {
            if (token.expired() || error || g != generation) return;
            if (clock && clock->now() < deadline) {
                timer.expires_after(recheck);
                wait(g);
                return;
            }
            auto run = std::move(handler);
            handler = nullptr;
            if (run) run();
        });
    }

    asio::steady_timer timer;
    const std::shared_ptr<const SteadyClock> clock;
    const std::chrono::milliseconds recheck;
    SteadyClock::TimePoint deadline{};
    std::function<void()> handler;
    uint64_t generation = 0;
    std::shared_ptr<char> alive;
};

}  // namespace qavra_network
