#pragma once
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace qavra_network {

// Thread-safe: post() from any thread; the stopping operations join the loop thread and so belong to
// another thread (called on the loop thread they stop the loop without joining).
// One asio I/O context run by one thread of its own from construction until stopped; never restarted.
class EventLoop {
public:
    // Throws std::system_error when the thread cannot be created.
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Runs later on the loop thread, in posting order; accepted but never run once the loop has stopped.
    void post(std::function<void()>&& callable);
    asio::io_context& getIoService() { return ioService; }
    // Stops at once: a running handler completes, queued ones never run.
    void shutdown();
    // Everything posted before the call runs first.
    void enqueueShutdown();
    void joinIOServiceThread();
    bool isLoopThread() const { return std::this_thread::get_id() == loopThreadId; }

private:
    void run();

    asio::io_context ioService;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread ioServiceThread;
    std::thread::id loopThreadId;
    // Two threads may stop the loop at once; std::thread::join is not safe to race.
    std::mutex joinMutex;
};

}  // namespace qavra_network
