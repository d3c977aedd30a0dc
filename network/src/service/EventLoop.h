#pragma once
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qavra_network {

// Runs posted handlers one at a time on its own thread; any thread may post. Stopping and destruction may
// happen on any thread: on the loop's own thread they do not join (a thread cannot join itself) and the
// thread ends by itself once the running handler returns.
class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // A handler that throws is logged and the loop goes on with the next one.
    void post(std::function<void()>&& handler);
    asio::io_context& getIoService();
    // Stops at once: handlers still queued do not run.
    void shutdown();
    // Runs everything posted so far, then stops.
    void enqueueShutdown();
    void joinIOServiceThread();

private:
    // Shared with the thread, so a loop released by one of its own handlers stays valid until run() returns.
    struct Core {
        asio::io_context ioService;
        asio::executor_work_guard<asio::io_context::executor_type> work{ioService.get_executor()};
    };

    std::shared_ptr<Core> core;
    std::mutex threadMutex;  // guards ioServiceThread against two stopping threads
    std::thread ioServiceThread;
};

}  // namespace qavra_network
