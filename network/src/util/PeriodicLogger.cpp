/*
 * Reports the first occurrence at once, counts those that follow on the context's thread, and
 * reports their number when the period ends.
 */
#include "util/PeriodicLogger.h"

#include <asio/post.hpp>
#include <system_error>

namespace qavra_network {

PeriodicLogger::PeriodicLogger(asio::io_context& context, std::chrono::milliseconds period, Report report)
    : context(context), period(period), report(std::move(report)), timer(context) {}

PeriodicLogger::~PeriodicLogger() {
    timer.cancel();
}

void PeriodicLogger::log() {
    asio::post(context, [this] {
        if (counter++ == 0) {
            report(1, std::chrono::milliseconds(0));
            timer.expires_after(period);
            timer.async_wait([this](const std::error_code& error) {
                // A cancelled period reports nothing; later occurrences are only counted.
                if (!error) onPeriodEnd();
            });
        }
    });
}

void PeriodicLogger::onPeriodEnd() {
    // The first occurrence was already reported, so it is left out: five in a period give 1 at
    // once and 4 here, a lone one gives 0.
    report(counter - 1, period);
    counter = 0;
}

void PeriodicLogger::cancel() {
    timer.cancel();
}

}  // namespace qavra_network
