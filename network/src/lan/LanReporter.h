#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

    void setStatusCallback(const StatusCallback& callback) {
        auto registered = std::make_shared<const StatusCallback>(callback);
        std::lock_guard lock(mutex);
        statusCallback = std::move(registered);
    }
    void setMessageCallback(const MessageCallback& callback) {
        auto registered = std::make_shared<const MessageCallback>(callback);
        std::lock_guard lock(mutex);
        messageCallback = std::move(registered);
    }
    bool bothRegistered() const {
        std::lock_guard lock(mutex);
        return statusCallback && *statusCallback && messageCallback && *messageCallback;
    }

    // Once shutdown has begun nothing reaches the game: it may be taking down what the callbacks use. A callback runs
    // outside the lock, so it may register another; the one it replaces finishes the call it is in.
    void report(const LanExerciseDeviceInfo& info) const {
        const auto callback = current(statusCallback);
        if (callback && *callback && !shuttingDown.load()) (*callback)(info);
    }
    void deliver(const LanExerciseDeviceInfo& info, const uint8_t* data, size_t length) const {
        const auto callback = current(messageCallback);
        if (callback && *callback && !shuttingDown.load()) (*callback)(info, std::vector<uint8_t>(data, data + length));
    }

private:
    template <typename Callback>
    std::shared_ptr<const Callback> current(const std::shared_ptr<const Callback>& callback) const {
        std::lock_guard lock(mutex);
        return callback;
    }

    mutable std::mutex mutex;
    std::shared_ptr<const StatusCallback> statusCallback;    // guarded by mutex
    std::shared_ptr<const MessageCallback> messageCallback;  // guarded by mutex
};

}  // namespace qavra_network
