#pragma once
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>

namespace qavra_network {

// The counter and timer belong to the I/O context's thread; log() may be called from any thread and only posts.
// cancel() and destruction happen on that thread or while the context is stopped, before the context dies.
class PeriodicLogger {
public:
    using Report = std::function<void(unsigned count, std::chrono::milliseconds period)>;

    PeriodicLogger(asio::io_context& context, std::chrono::milliseconds period, Report report);
    ~PeriodicLogger();
    PeriodicLogger(const PeriodicLogger&) = delete;
    PeriodicLogger& operator=(const PeriodicLogger&) = delete;

    void log();
    void cancel();

private:
    void onPeriodEnd();

    asio::io_context& context;
    std::chrono::milliseconds period;
    Report report;
    asio::steady_timer timer;
    unsigned counter = 0;
};

}  // namespace qavra_network
