/*
 * Exercises a loop that runs posted callables on a thread of its own, and a waiter that uses the
 * loop's timer to watch a future and hand its result to a callback. The loop has two ways to stop:
 * enqueueShutdown lets work queued before it finish, while shutdown drops what has not started.
 * Promises hold handlers at known points so that the races under test happen in a fixed order. The
 * waiter is created, used and destroyed on the loop thread, and this must happen while the loop
 * still runs.
 */
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "service/EventLoop.h"
#include "service/FutureWaiter.h"

using namespace qavra_network;
using namespace std::chrono_literals;

namespace {
using Response = std::shared_ptr<const NetworkResponse<int>>;

// Builds a response that carries a payload; failures use the constructor with an outcome and a
// message instead.
Response okResponse(int value) {
    return std::make_shared<const NetworkResponse<int>>(std::make_shared<int>(value));
}

// Runs a callable on the loop thread and waits for it.
template <typename F>
void onLoop(EventLoop& loop, F&& f) {
    // Capturing locals by reference works because the caller blocks until the handler has
    // signalled. Calling this from the loop thread, or on a stopped loop, would block forever, and
    // so would a callable that throws, since the signal comes after it.
    std::promise<void> done;
    loop.post([&] {
        f();
        done.set_value();
    });
    done.get_future().get();
}
}  // namespace

TEST(EventLoop, RunsPostedCallablesInOrderOnItsThread) {
    EventLoop loop;
    std::vector<int> seen;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 100; ++i) {
        loop.post([&, i] {
            seen.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    // The two vectors have no lock: the loop thread fills them, and this thread reads them only
    // after enqueueShutdown has let the queue drain and returned.
    loop.enqueueShutdown();
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
    for (auto id : threads) {
        EXPECT_EQ(id, threads.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(EventLoop, ShutdownDropsQueuedWork) {
    EventLoop loop;
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<int> after{0};
    // Occupies the loop thread so that the next handler is certain to be still queued when the
    // stop arrives.
    loop.post([&] {
        entered.set_value();
        release.get_future().wait();
    });
    loop.post([&] { ++after; });
    entered.get_future().wait();
    // Stopping happens on a second thread, which leaves this one free to open the gate even if
    // shutdown waits for the running handler.
    std::thread stopper([&] { loop.shutdown(); });
    // The stopper may not yet have stopped the context when released; the handler behind still must not run.
    while (!loop.getIoService().stopped()) std::this_thread::yield();
    release.set_value();
    stopper.join();
    // Posting to a stopped loop is allowed but must have no effect; the counter would show it.
    loop.post([&] { ++after; });
    loop.shutdown();  // idempotent
    loop.enqueueShutdown();
    EXPECT_EQ(after.load(), 0);
}

TEST(EventLoop, SurvivesAThrowingHandler) {
    // Declared before the loop, so it is destroyed after it and still captures whatever the loop
    // logs while going away.
    LogCapture log;
    EventLoop loop;
    loop.post([] { throw std::runtime_error("boom"); });
    std::atomic<bool> ran{false};
    // Runs only if the loop thread outlived the exception from the handler before it.
    loop.post([&] { ran = true; });
    loop.enqueueShutdown();
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(log.contains("boom"));
}

TEST(EventLoop, DestructionDropsQueuedWork) {
    auto loop = std::make_shared<EventLoop>();
    std::atomic<int> ran{0};
    std::promise<void> release;
    // A shared future can be copied into the handler, which then owns its access to the gate and
    // does not refer to this frame for it.
    auto gate = release.get_future().share();
    std::promise<void> started;
    loop->post([gate, &started] {
        started.set_value();
        gate.wait();
    });
    for (int i = 0; i < 10; ++i) loop->post([&] { ++ran; });
    // Fetched before the reset, because the pointer is emptied on the other thread and must not be
    // followed from here afterwards.
    auto& context = loop->getIoService();
    // Destroyed before its thread ran anything, the loop may be gone before the context reads as
    // stopped here; with a handler running, its thread keeps the context until the gate opens.
    started.get_future().wait();
    std::thread destroyer([&] { loop.reset(); });
    while (!context.stopped()) std::this_thread::yield();
    release.set_value();
    destroyer.join();
    EXPECT_EQ(ran.load(), 0);
}

// A loop stopped twice, in any order, gives back its descriptors and every handler still queued once it goes.
TEST(EventLoop, StoppingTwiceReleasesTheLoop) {
    // Counts the process's open descriptors through the Linux proc file system. Listing the
    // directory opens one itself, but that adds the same amount to both counts.
    const auto openDescriptors = [] {
        long n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    using Stop = void (EventLoop::*)();
    struct Case {
        const char* name;
        Stop first;
        Stop second;
    };
    for (const auto& [name, first, second] :
         std::vector<Case>{{"shutdown, enqueueShutdown", &EventLoop::shutdown, &EventLoop::enqueueShutdown},
                           {"enqueueShutdown twice", &EventLoop::enqueueShutdown, &EventLoop::enqueueShutdown},
                           {"enqueueShutdown, shutdown", &EventLoop::enqueueShutdown, &EventLoop::shutdown}}) {
        SCOPED_TRACE(name);
        const long before = openDescriptors();
        // Serves as a leak marker: the queued handler holds a second reference, and the count
        // returns to 1 only when that handler is destroyed.
        auto held = std::make_shared<int>(0);
        {
            EventLoop loop;
            (loop.*first)();
            // Posted between the two stops, so it never runs; its copy of the marker can only be
            // released by discarding the handler.
            loop.post([held] {});
            (loop.*second)();
        }
        EXPECT_EQ(held.use_count(), 1) << "a handler that never ran is still held";
        EXPECT_EQ(openDescriptors(), before);
    }
}

class FutureWaiterTest : public ::testing::Test {
protected:
    // The waiter goes first and on the loop thread, where its timer handlers run. After shutdown
    // the posted reset would never run and onLoop would hang. The check covers tests that already
    // destroyed their waiter.
    void TearDown() override {
        if (waiter) onLoop(loop, [&] { waiter.reset(); });
        loop.shutdown();
    }
    void makeWaiter() {
        onLoop(loop, [&] { waiter = std::make_unique<FutureWaiter<Response>>(loop.getIoService()); });
    }
    // Declared before the waiter, so the loop outlives it during member destruction too.
    EventLoop loop;
    std::unique_ptr<FutureWaiter<Response>> waiter;
};

TEST_F(FutureWaiterTest, DeliversOnTheLoopThreadOnlyAfterOnePeriod) {
    makeWaiter();
    std::promise<Response> request;
    request.set_value(okResponse(7));
    std::promise<std::pair<int, std::thread::id>> delivered;
    std::atomic<bool> markerFirst{false};
    std::atomic<bool> markerRan{false};
    std::thread::id loopThread;
    onLoop(loop, [&] {
        loopThread = std::this_thread::get_id();
        // By value, as the older callers wrote their callbacks.
        waiter->waitAsync(request.get_future(), 200ms, [&](Response r) {
            // Records whether the marker had already run when the result arrived. Delivering a
            // ready result without waiting out the 200 ms would leave this false.
            markerFirst = markerRan.load();
            delivered.set_value({r->get_payload(), std::this_thread::get_id()});
        });
        // Certain to hold here, because this code occupies the loop thread and the callback cannot
        // run until it returns.
        EXPECT_TRUE(waiter->isWaiting());
        // Posted right behind the wait: it runs long before the first check, although the result is ready.
        loop.post([&] { markerRan = true; });
    });
    auto [value, thread] = delivered.get_future().get();
    EXPECT_EQ(value, 7);
    EXPECT_EQ(thread, loopThread);
    EXPECT_TRUE(markerFirst.load());
    // Queued behind the callback, so it looks at the waiter after the delivery has fully returned.
    onLoop(loop, [&] { EXPECT_FALSE(waiter->isWaiting()); });
}

TEST_F(FutureWaiterTest, NewerWaitSupersedesOlderOne) {
    makeWaiter();
    std::promise<Response> first, second;
    std::atomic<int> firstCalls{0};
    std::promise<int> secondValue;
    onLoop(loop, [&] {
        waiter->waitAsync(first.get_future(), 5ms, [&](const Response&) { ++firstCalls; });
        waiter->waitAsync(second.get_future(), 5ms,
                          [&](const Response& r) { secondValue.set_value(r->get_payload()); });
    });
    first.set_value(okResponse(1));  // completes earlier, but nobody listens any more
    // Six periods of 5 ms, enough for the superseded wait to notice its ready result if it were
    // still active.
    std::this_thread::sleep_for(30ms);
    second.set_value(okResponse(2));
    EXPECT_EQ(secondValue.get_future().get(), 2);
    // An empty round trip lets handlers queued before it finish, so the count below is final.
    onLoop(loop, [] {});
    EXPECT_EQ(firstCalls.load(), 0);
}

TEST_F(FutureWaiterTest, DestroyedWhileWaitingCallsNothing) {
    makeWaiter();
    std::promise<Response> request;
    std::atomic<int> calls{0};
    onLoop(loop, [&] {
        waiter->waitAsync(request.get_future(), 1ms, [&](const Response&) { ++calls; });
        // Let the timer run out and its success be queued, then destroy the waiter before that handler runs.
        std::this_thread::sleep_for(20ms);
        request.set_value(okResponse(3));
        waiter.reset();
    });
    // Gives a leftover handler time to run before the count is read.
    std::this_thread::sleep_for(20ms);
    onLoop(loop, [] {});
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(FutureWaiterTest, FailuresAndBrokenRequestsReachTheCallback) {
    LogCapture log;
    makeWaiter();
    std::promise<Response> failing;
    failing.set_value(std::make_shared<const NetworkResponse<int>>(NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND, "x"));
    std::promise<NetworkRequestOutcome> outcome;
    onLoop(loop, [&] {
        waiter->waitAsync(failing.get_future(), 1ms, [&](const Response& r) { outcome.set_value(r->get_outcome()); });
    });
    EXPECT_EQ(outcome.get_future().get(), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND);

    // A queue destroyed with the request unrun breaks its promise.
    auto broken = std::make_unique<std::promise<Response>>();
    // The future must be taken before the promise is destroyed; destroying it unfulfilled stores a
    // broken-promise error, which the waiter has to report as an aborted request.
    auto future = broken->get_future();
    broken.reset();
    std::promise<NetworkRequestOutcome> aborted;
    onLoop(loop, [&] {
        waiter->waitAsync(std::move(future), 1ms, [&](const Response& r) { aborted.set_value(r->get_outcome()); });
    });
    EXPECT_EQ(aborted.get_future().get(), NetworkRequestOutcome::REQUEST_ABORTED);
}

TEST_F(FutureWaiterTest, CallbackMayStartTheNextWait) {
    makeWaiter();
    std::promise<Response> first, second;
    first.set_value(okResponse(1));
    second.set_value(okResponse(2));
    // Taken outside the callbacks and then moved into the second wait, as a promise hands out its
    // future only once.
    auto secondFuture = second.get_future();
    std::promise<std::vector<int>> done;
    std::vector<int> seen;
    onLoop(loop, [&] {
        waiter->waitAsync(first.get_future(), 1ms, [&](const Response& r) {
            seen.push_back(r->get_payload());
            // Starts a wait on the same waiter from inside its own callback, so the waiter must
            // not overwrite the new wait when this callback returns. The inner callback uses only
            // locals of the test, which live until the final result is read; the outer response
            // parameter would be gone by then.
            waiter->waitAsync(std::move(secondFuture), 1ms, [&](const Response& r2) {
                seen.push_back(r2->get_payload());
                done.set_value(seen);
            });
        });
    });
    EXPECT_EQ(done.get_future().get(), (std::vector<int>{1, 2}));
}
