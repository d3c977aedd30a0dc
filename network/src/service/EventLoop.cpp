#include "service/EventLoop.h"

#include <asio/post.hpp>

#include <exception>

#include "util/Logger.h"

namespace qavra_network {

EventLoop::EventLoop() : work(asio::make_work_guard(ioService)) {
    ioServiceThread = std::thread([this] { run(); });
    loopThreadId = ioServiceThread.get_id();
}

EventLoop::~EventLoop() {
    shutdown();
    work.reset();
}

void EventLoop::run() {
    // A handler's exception must not end the loop thread (and the process with it): log it and go on.
    while (!ioService.stopped()) {
        try {
            ioService.run();
        } catch (const std::exception& e) {
            Logger::error("Event loop handler failed: %s", e.what());
        } catch (...) {
            Logger::error("Event loop handler failed");
        }
    }
}

void EventLoop::post(std::function<void()>&& callable) {
    asio::post(ioService, std::move(callable));
}

void EventLoop::shutdown() {
    ioService.stop();
    joinIOServiceThread();
}

void EventLoop::enqueueShutdown() {
    asio::post(ioService, [this] { ioService.stop(); });
    joinIOServiceThread();
}

void EventLoop::joinIOServiceThread() {
    std::lock_guard lock(joinMutex);
    if (!ioServiceThread.joinable()) return;
    if (isLoopThread()) {
        // The thread cannot join itself; it leaves run() once the current handler returns.
        Logger::error("Event loop stopped from its own thread");
        ioServiceThread.detach();
        return;
    }
    ioServiceThread.join();
}

}  // namespace qavra_network
