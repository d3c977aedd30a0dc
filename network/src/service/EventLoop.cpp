#include "service/EventLoop.h"

#include <asio/post.hpp>
#include <exception>

#include "util/Logger.h"

namespace qavra_network {

namespace {

void runCatching(asio::io_context& ioService) {
    for (;;) {
        try {
            ioService.run();
            return;
        } catch (const std::exception& e) {
            Logger::error("Event loop handler failed: %s", e.what());
        } catch (...) {
            Logger::error("Event loop handler failed: unknown exception");
        }
    }
}

}  // namespace

EventLoop::EventLoop() : core(std::make_shared<Core>()) {
    ioServiceThread = std::thread([core = core] { runCatching(core->ioService); });
}

EventLoop::~EventLoop() {
    shutdown();
}

void EventLoop::post(std::function<void()>&& handler) {
    asio::post(core->ioService, std::move(handler));
}

asio::io_context& EventLoop::getIoService() {
    return core->ioService;
}

void EventLoop::shutdown() {
    core->ioService.stop();
    joinIOServiceThread();
}

void EventLoop::enqueueShutdown() {
    // The handler must not own the core: on a loop that has already stopped it never runs, and a core that
    // held itself through its own queue would never be released (nor its descriptors closed).
    if (!core->ioService.stopped()) {
        asio::post(core->ioService, [ioService = &core->ioService] { ioService->stop(); });
    }
    joinIOServiceThread();
}

void EventLoop::joinIOServiceThread() {
    std::lock_guard lock(threadMutex);
    if (!ioServiceThread.joinable()) {
        return;
    }
    if (ioServiceThread.get_id() == std::this_thread::get_id()) {
        // The thread holds the core itself and ends once the running handler returns.
        ioServiceThread.detach();
        return;
    }
    ioServiceThread.join();
}

}  // namespace qavra_network
