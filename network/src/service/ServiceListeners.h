#pragma once
#include "util/LockedQueue.h"

#include <functional>
#include <list>
#include <memory>

namespace qavra_network {

// Owned by the session's service loop: every member is used on that loop's thread only.
// Weak registrations that take effect at the next notification; listeners that have gone are dropped.
template <typename L>
class ServiceListeners {
public:
    void add(const std::weak_ptr<L>& listener) { pendingAdditions.enqueue(listener); }

    void notify(const std::function<void(L&)>& call) {
        flushPendingQueues();
        for (auto it = listeners.begin(); it != listeners.end();) {
            if (auto live = it->lock()) {
                call(*live);
                ++it;
            } else {
                it = listeners.erase(it);
            }
        }
    }

    void flushPendingQueues() {
        std::weak_ptr<L> listener;
        while (pendingAdditions.try_dequeue(listener)) listeners.push_back(std::move(listener));
    }

private:
    std::list<std::weak_ptr<L>> listeners;
    LockedQueue<std::weak_ptr<L>> pendingAdditions;
};

}  // namespace qavra_network
