// The main-thread queue: posts, timers and the modal gate.
#include "platform/MainQueue.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "log/Log.h"

namespace qavra::launcher {

MainQueue::MainQueue(std::function<std::int64_t()> nowMs, std::function<void()> wake)
    : nowMs_(std::move(nowMs)), wake_(std::move(wake)) {}

void MainQueue::post(std::function<void()> fn) {
    {
        std::lock_guard lock(readyMutex_);
        ready_.push_back(Task{0, std::move(fn)});
    }
    if (wake_) wake_();
}

TimerId MainQueue::startTimer(std::chrono::milliseconds interval, bool repeating, std::function<void()> fn) {
    std::int64_t ms = interval.count() < 0 ? 0 : interval.count();
    TimerId id = nextTimerId_++;
    timers_[id] = Timer{nowMs_() + ms, ms, repeating, false, std::move(fn)};
    return id;
}

void MainQueue::cancelTimer(TimerId id) {
    timers_.erase(id);
}

void MainQueue::beginModal() {
    ++modalDepth_;
}

void MainQueue::endModal() {
    if (modalDepth_ > 0) --modalDepth_;
    if (modalDepth_ == 0 && wake_) wake_();
}

void MainQueue::collectDue() {
    std::int64_t now = nowMs_();
    // Timers that came due together are queued in deadline order.
    std::vector<std::pair<std::int64_t, TimerId>> due;
    for (auto& [id, t] : timers_)
        if (!t.queued && t.deadline <= now) due.emplace_back(t.deadline, id);
    std::sort(due.begin(), due.end());
    for (auto& [deadline, id] : due) {
        Timer& t = timers_[id];
        t.queued = true;
        if (t.repeating) {
            // A timer held behind a box fires once for all the intervals it missed.
            t.deadline += t.interval > 0 ? t.interval : 1;
            if (t.deadline <= now) t.deadline = now + (t.interval > 0 ? t.interval : 1);
        }
        std::lock_guard lock(readyMutex_);
        ready_.push_back(Task{id, nullptr});
    }
}

void MainQueue::runTask(Task& task) {
    std::optional<std::string> failure;
    try {
        if (task.timer == 0) {
            if (task.fn) task.fn();
            return;
        }
        auto it = timers_.find(task.timer);
        if (it == timers_.end()) return;           // cancelled while queued
        std::function<void()> fn = it->second.fn;  // the callback may cancel its own timer
        if (it->second.repeating) {
            Timer& t = it->second;
            t.queued = false;
            // Intervals missed while the callback waited are skipped, not made up.
            std::int64_t now = nowMs_(), step = t.interval > 0 ? t.interval : 1;
            if (t.deadline <= now) t.deadline += ((now - t.deadline) / step + 1) * step;
        } else {
            timers_.erase(it);
        }
        if (fn) fn();
    } catch (const std::exception& e) {
        Log(("Launcher: main-thread task failed: " + std::string(e.what()) + "\n").c_str());
        failure = e.what();
    } catch (...) {
        Log("Launcher: main-thread task failed\n");
        failure = "unknown exception";
    }
    // A dropped callback may have been the one that was to carry the launcher on; the handler
    // makes sure it does not just stop.
    if (!failure || !onFailure_) return;
    try {
        onFailure_(*failure);
    } catch (...) {
        Log("Launcher: main-thread failure handler failed\n");
    }
}

std::size_t MainQueue::dispatch() {
    if (dispatching_) return 0;
    dispatching_ = true;
    std::size_t count = 0;
    collectDue();
    while (!gated()) {
        Task task;
        {
            std::lock_guard lock(readyMutex_);
            if (ready_.empty()) break;
            task = std::move(ready_.front());
            ready_.pop_front();
        }
        runTask(task);
        ++count;
        collectDue();
    }
    dispatching_ = false;
    return count;
}

std::optional<std::int64_t> MainQueue::msUntilNextWork() {
    // Inside a callback queued work waits for it to return, so a nested loop must not spin on it.
    if (!gated() && !dispatching_) {
        std::lock_guard lock(readyMutex_);
        if (!ready_.empty()) return 0;
    }
    auto next = nextDeadline();
    if (!next) return std::nullopt;
    std::int64_t left = *next - nowMs_();
    return left < 0 ? 0 : left;
}

std::optional<std::int64_t> MainQueue::nextDeadline() const {
    std::optional<std::int64_t> best;
    for (auto& [id, t] : timers_)
        if (!t.queued && (!best || t.deadline < *best)) best = t.deadline;
    return best;
}

}  // namespace qavra::launcher
