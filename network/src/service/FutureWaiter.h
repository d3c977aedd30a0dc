#pragma once
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "QavraNetwork/NetworkResponse.h"
#include "util/Logger.h"

namespace qavra_network {

namespace detail {
template <typename T>
struct IsResponsePointer : std::false_type {};
template <typename P>
struct IsResponsePointer<std::shared_ptr<const NetworkResponse<P>>> : std::true_type {
    using Payload = P;
};
}  // namespace detail

// Owned by one event loop: waitAsync, the poll steps and destruction all run on that loop's thread
// (or after the loop has stopped). Turns a future into a callback on the loop without ever blocking it;
// a newer wait supersedes an older one, whose result then goes nowhere.
template <typename T>
class FutureWaiter {
public:
    // Callers may pass a callable taking T by value or by const reference.
    using Callback = std::function<void(const T&)>;

    explicit FutureWaiter(asio::io_context& ioService) : timer(ioService), alive(std::make_shared<char>()) {}
    ~FutureWaiter() {
        // A completion that the timer queued with success before now still runs later; the expired
        // token tells it that this waiter is gone.
        alive.reset();
        timer.cancel();
    }
    FutureWaiter(const FutureWaiter&) = delete;
    FutureWaiter& operator=(const FutureWaiter&) = delete;

    void waitAsync(std::future<T>&& newFuture, std::chrono::milliseconds newPeriod, Callback newCallback) {
        const uint64_t g = ++generation;
        waiting.store(true);
        future = std::move(newFuture);
        period = newPeriod;
        callback = std::move(newCallback);
        arm(g);
    }

    // The timer's handler: a cancelled wait or a superseded generation touches nothing.
    void poll(const std::error_code& error, uint64_t g) {
        if (error || g != generation) return;
        if (!future.valid() || future.wait_until(std::chrono::steady_clock::now()) != std::future_status::ready) {
            arm(g);
            return;
        }
        waiting.store(false);
        // A copy, so that the callback may start the next wait on this waiter while it runs.
        Callback deliver = callback;
        auto value = take();
        if (!value) return;
        if (!deliver) {
            Logger::error("Future waiter has no callback");
            return;
        }
        deliver(*value);
    }

    bool isWaiting() const { return waiting.load(); }

private:
    void arm(uint64_t g) {
        timer.expires_after(period);
        std::weak_ptr<char> token = alive;
        timer.async_wait([this, token, g](const std::error_code& error) {
            if (token.expired()) return;
            poll(error, g);
        });
    }

    // The future's value; a future that broke (its queue went away) becomes a failed response, so that
    // the owner is not left waiting forever. Empty when T cannot express a failure.
    std::unique_ptr<T> take() {
        try {
            return std::make_unique<T>(future.get());
        } catch (const std::exception& e) {
            return failure(e.what());
        } catch (...) {
            return failure("unknown error");
        }
    }

    std::unique_ptr<T> failure(const std::string& what) {
        Logger::error("Request ended without a response: %s", what.c_str());
        if constexpr (detail::IsResponsePointer<T>::value) {
            using Payload = typename detail::IsResponsePointer<T>::Payload;
            return std::make_unique<T>(
                std::make_shared<const NetworkResponse<Payload>>(NetworkRequestOutcome::REQUEST_ABORTED, what));
        } else {
            return nullptr;
        }
    }

    asio::steady_timer timer;
    std::future<T> future;
    std::chrono::milliseconds period{0};
    Callback callback;
    uint64_t generation = 0;
    std::atomic<bool> waiting{false};
    std::shared_ptr<char> alive;
};

}  // namespace qavra_network
