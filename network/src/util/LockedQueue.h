#pragma once
#include <deque>
#include <mutex>
#include <type_traits>

namespace qavra_network {

// A first-in first-out queue behind one mutex; any thread may enqueue or dequeue. It stands in for the
// lock-free queue, whose fences ThreadSanitizer cannot follow: with a mutex the sanitizer sees exactly
// the ordering each queue gives, and nothing between unrelated threads. The queues carry a few events
// per second, so the lock costs nothing measurable.
template <typename T>
class LockedQueue {
public:
    using Value = std::remove_const_t<T>;

    bool enqueue(Value value) {
        std::lock_guard lock(mutex);
        items.push_back(std::move(value));
        return true;
    }
    bool try_dequeue(Value& out) {
        std::lock_guard lock(mutex);
        if (items.empty()) return false;
        out = std::move(items.front());
        items.pop_front();
        return true;
    }
    std::size_t size_approx() const {
        std::lock_guard lock(mutex);
        return items.size();
    }

private:
    mutable std::mutex mutex;
    std::deque<Value> items;
};

}  // namespace qavra_network
