#pragma once
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>

#include "util/Logger.h"
#include "util/NumericStatistics.h"

namespace qavra_network {

// Collects values on an I/O context and writes their summary to the library log once per period.
// Owned by the context's thread: additions, the timer and the log line all run there; addSample() may be
// called from any thread. The context must outlive the logger.
template <typename T, typename Timer = asio::steady_timer>
class NumericStatisticsPeriodicLogger {
public:
    NumericStatisticsPeriodicLogger(asio::io_context& context, std::chrono::milliseconds period,
                                    const std::string& prefix)
        : context(context),
          period(period),
          prefix(prefix),
          timer(context),
          statistics(std::make_shared<NumericStatistics<T>>()) {
        resetLogTimer();
    }

    ~NumericStatisticsPeriodicLogger() {
        // A failed cancel leaves nothing to clean up; the pending wait then completes with an error.
        try {
            timer.cancel();
        } catch (const std::system_error&) {
        }
    }

    NumericStatisticsPeriodicLogger(const NumericStatisticsPeriodicLogger&) = delete;
    NumericStatisticsPeriodicLogger& operator=(const NumericStatisticsPeriodicLogger&) = delete;

    void addSample(T value) {
        // The posted addition holds the summary itself, so one that runs after the logger is gone is harmless.
        asio::post(context, [statistics = statistics, value] { statistics->add(value); });
    }

    void resetLogTimer() {
        timer.expires_after(period);
        // A wait that had already completed when the logger went away cannot be cancelled any more; the
        // token tells it the logger is gone.
        timer.async_wait([this, alive = std::weak_ptr<const int>(lifetime)](const std::error_code& error) {
            if (!error && !alive.expired()) onLogTime();
        });
    }

    void onLogTime() {
        const NumericStatistics<T>& s = *statistics;
        if (s.count != 0) {
            // Each figure printed at its own width: a 64-bit latency must not be cut to an int.
            const std::string line = prefix + " [min: " + std::to_string(s.min) +
                                     ", avg: " + std::to_string(s.average()) + ", max: " + std::to_string(s.max) +
                                     ", n: " + std::to_string(s.count) + "]";
            Logger::info("%s", line.c_str());
            statistics->reset();
        }
        resetLogTimer();
    }

private:
    asio::io_context& context;
    std::chrono::milliseconds period;
    std::string prefix;
    Timer timer;
    std::shared_ptr<NumericStatistics<T>> statistics;
    std::shared_ptr<const int> lifetime = std::make_shared<const int>(0);
};

}  // namespace qavra_network
