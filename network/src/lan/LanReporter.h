#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "QavraNetwork/LocalDeviceRecords.h"

namespace qavra_network {

// The game's two callbacks and whether the service is going away. The game's threads register the callbacks at any
// time and the loop calls them; the flag is set and read on any thread.
class LanReporter {
public:
    using StatusCallback = std::function<void(const LanExerciseDeviceInfo&)>;
    using MessageCallback = std::function<void(const LanExerciseDeviceInfo&, const std::vector<uint8_t>&)>;

    std::atomic<bool> shuttingDown{false};

    // Returns once the callback it replaces is not running and will not start again, so the game may free what that
    // one used. From inside a callback it returns at once: the call it is in ends after it. A callback that waits on
    // a thread registering one deadlocks with it: that thread waits here for the callback.
    void setStatusCallback(const StatusCallback& callback) { replace(statusCallback, callback); }
    void setMessageCallback(const MessageCallback& callback) { replace(messageCallback, callback); }
    bool bothRegistered() const {
        std::lock_guard lock(mutex);
        return statusCallback && *statusCallback && messageCallback && *messageCallback;
    }

    // Once shutdown has begun nothing reaches the game: it may be taking down what the callbacks use.
    void report(const LanExerciseDeviceInfo& info) const {
        std::lock_guard calling(callMutex);
        const auto callback = current(statusCallback);
        if (callback && *callback && !shuttingDown.load()) (*callback)(info);
    }
    void deliver(const LanExerciseDeviceInfo& info, const uint8_t* data, size_t length) const {
        std::lock_guard calling(callMutex);
        const auto callback = current(messageCallback);
        if (callback && *callback && !shuttingDown.load()) (*callback)(info, std::vector<uint8_t>(data, data + length));
    }

private:
    template <typename Callback>
    std::shared_ptr<const Callback> current(const std::shared_ptr<const Callback>& callback) const {
        std::lock_guard lock(mutex);
        return callback;
    }
    template <typename Callback>
    void replace(std::shared_ptr<const Callback>& slot, const Callback& callback) {
        auto registered = std::make_shared<const Callback>(callback);
        {
            std::lock_guard lock(mutex);
            std::swap(slot, registered);
        }
        // A call holds callMutex from taking its callback until it has let go of it; a call that starts after this
        // finds the new one. Recursive, so a callback's own thread passes at once.
        std::lock_guard waitForCalls(callMutex);
        registered.reset();
    }

    // Held around each call of a callback and taken by each registration; always before mutex, never after it.
    mutable std::recursive_mutex callMutex;
    mutable std::mutex mutex;
    std::shared_ptr<const StatusCallback> statusCallback;    // guarded by mutex
    std::shared_ptr<const MessageCallback> messageCallback;  // guarded by mutex
};

}  // namespace qavra_network
