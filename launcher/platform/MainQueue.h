#pragma once
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "platform/MainThread.h"

namespace qavra::launcher {

// The toolkit-free core of a main-thread layer: the FIFO of posts, the timers and the modal
// gate. A driver (the GLib source, or the scripted clock of the tests) asks when work is due
// and calls dispatch(). Owned by the main thread; post() is the one call from other threads.
class MainQueue {
public:
    // nowMs: a monotonic clock in milliseconds. wake: called (from any thread) after a post, so
    // a sleeping driver looks again; it must be thread-safe.
    MainQueue(std::function<std::int64_t()> nowMs, std::function<void()> wake);

    void post(std::function<void()> fn);
    TimerId startTimer(std::chrono::milliseconds interval, bool repeating, std::function<void()> fn);
    void cancelTimer(TimerId id);
    void setTaskFailureHandler(std::function<void(const std::string&)> handler) { onFailure_ = std::move(handler); }

    // Nested boxes are counted; the gate opens when the last one closes.
    void beginModal();
    void endModal();
    bool gated() const { return modalDepth_ > 0; }

    // Queues every timer that is due, keeping the order in which things came due; safe while gated.
    void collectDue();
    // Collects, then runs queued work in order until none is left or the gate closes. Returns
    // the number of callbacks run. A call from inside a callback does nothing.
    std::size_t dispatch();
    // 0 when runnable work is queued, the milliseconds to the next timer otherwise, nothing when
    // there is neither. While gated or inside a callback only timers count (they must still be
    // collected in order).
    std::optional<std::int64_t> msUntilNextWork();
    // The earliest timer deadline, if any (drivers with a manual clock step to it).
    std::optional<std::int64_t> nextDeadline() const;

private:
    struct Timer {
        std::int64_t deadline;
        std::int64_t interval;
        bool repeating;
        bool queued;
        std::function<void()> fn;
    };
    struct Task {
        TimerId timer = 0;  // 0: a post
        std::function<void()> fn;
    };
    void runTask(Task& task);

    std::function<std::int64_t()> nowMs_;
    std::function<void()> wake_;
    std::function<void(const std::string&)> onFailure_;

    mutable std::mutex readyMutex_;
    std::deque<Task> ready_;  // guarded by readyMutex_

    std::map<TimerId, Timer> timers_;  // main thread only
    TimerId nextTimerId_ = 1;
    int modalDepth_ = 0;
    bool dispatching_ = false;
};

}  // namespace qavra::launcher
