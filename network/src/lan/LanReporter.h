#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "QavraNetwork/LocalDeviceRecords.h"

namespace qavra_network {

// The game's two callbacks and whether the service is going away. The game's thread writes the callbacks before the
// scan starts and they are read on the loop without a lock; the flag is set and read on any thread.
class LanReporter {
public:
    using StatusCallback = std::function<void(const LanExerciseDeviceInfo&)>;
    using MessageCallback = std::function<void(const LanExerciseDeviceInfo&, const std::vector<uint8_t>&)>;

    StatusCallback statusCallback;
    MessageCallback messageCallback;
    std::atomic<bool> shuttingDown{false};

    // Once shutdown has begun nothing reaches the game: it may be taking down what the callbacks use.
    void report(const LanExerciseDeviceInfo& info) const {
        if (statusCallback && !shuttingDown.load()) statusCallback(info);
    }
    void deliver(const LanExerciseDeviceInfo& info, const uint8_t* data, size_t length) const {
        if (messageCallback && !shuttingDown.load()) messageCallback(info, std::vector<uint8_t>(data, data + length));
    }
};

}  // namespace qavra_network
