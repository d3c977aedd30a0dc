#pragma once
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "QavraNetwork/NetworkRequestOutcome.h"
#include "QavraNetwork/Optional.h"
#include "lan/LanDeviceTable.h"
#include "lan/LanExerciseDevice.h"
#include "lan/LanExerciseDeviceStatistics.h"
#include "lan/LanReporter.h"

namespace qavra_network {

// A device that breaks every connection must not be reconnected in a loop: the wait before each automatic
// reconnection doubles from `first` up to `longest`, and starts again at `first` once a connection has
// delivered a message or the game connects the device itself.
struct LanReconnectBackoff {
    std::chrono::milliseconds first{250};
    std::chrono::milliseconds longest{30000};
    // Turns the back-off into the time actually waited; tests record the back-off and wait nothing.
    std::function<std::chrono::milliseconds(std::chrono::milliseconds)> wait;
};

// The SRV queries for one name keep the spacing RFC 6762 (section 5.2) asks of a querier: `first` before the second,
// each wait twice the one before, up to `longest`.
struct LanQuerySpacing {
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds longest{std::chrono::minutes(60)};
    // Turns a wait into the time actually waited; tests record the waits.
    std::function<std::chrono::milliseconds(std::chrono::milliseconds)> wait;
};

// The TCP links to the devices of the table: connecting (after the device's address and port are known), the
// frames each device type sends, inactivity and automatic reconnection, and the send queue. It alone changes a
// device's link. Loop thread of the service, except queueMessage, which any thread of the game calls.
class LanDeviceLinks {
public:
    // What the links ask of discovery: an SRV query for a device whose address or port is missing, and a look at
    // whether the discovery sockets are still needed once a device is disconnected.
    struct Discovery {
        std::function<void(const std::shared_ptr<LanExerciseDevice>&)> resolveDevice;
        std::function<void()> deviceDisconnected;
    };

    LanDeviceLinks(asio::io_context& context, LanDeviceTable& devices,
                   std::shared_ptr<LanExerciseDeviceStatistics> statistics, const LanReporter& reporter,
                   LanReconnectBackoff backoff, LanQuerySpacing spacing, std::chrono::milliseconds sendInterval,
                   Discovery discovery);

    // The game asks for a connection; non-zero time-outs replace the device's.
    void connectFromGame(const std::shared_ptr<LanExerciseDevice>& device, std::chrono::seconds connectTimeout,
                         std::chrono::seconds inactivityTimeout, Optional<bool> tcpNoDelay);
    // An answer carried records of the device (address: its SRV record with a port or an A record of its host). A
    // device waiting for its address, or dropped for inactivity, is connected again, once per discovery cycle.
    void answered(const std::shared_ptr<LanExerciseDevice>& device, bool address, uint64_t discoveryCycle);
    void disconnectFromDevice(const std::shared_ptr<LanExerciseDevice>& device, NetworkRequestOutcome outcome);
    // Any thread; sent by the next drain.
    void queueMessage(uint32_t handle, const std::vector<uint8_t>& message) { messagesToSend.push(handle, message); }
    // Sends what is queued and drains again after the send interval, until stopSending.
    void processMessagesToSend();
    void stopSending() { sendTimer.cancel(); }

    static std::optional<uint16_t> parseQavraHeader(const uint8_t* data, size_t length);

private:
    // Messages from any thread of the game to the loop, which takes them all at each drain.
    class SendQueue {
    public:
        void push(uint32_t handle, const std::vector<uint8_t>& message) {
            std::lock_guard lock(mutex);
            entries.emplace_back(handle, message);
        }
        std::deque<std::pair<uint32_t, std::vector<uint8_t>>> takeAll() {
            std::lock_guard lock(mutex);
            return std::exchange(entries, {});
        }

    private:
        std::mutex mutex;
        std::deque<std::pair<uint32_t, std::vector<uint8_t>>> entries;
    };

    // keepDeadline: a connect time-out already running goes on rather than starting again.
    void connectToDevice(const std::shared_ptr<LanExerciseDevice>& device, bool keepDeadline = false);
    bool resolve(const std::shared_ptr<LanExerciseDevice>& device);
    void askForAddress(const std::shared_ptr<LanExerciseDevice>& device);
    void sendAddressQuery(const std::shared_ptr<LanExerciseDevice>& device);
    bool inTable(const std::shared_ptr<LanExerciseDevice>& device) const {
        return devices.deviceAt(device->info.handle) == device;
    }
    void onConnected(const std::shared_ptr<LanExerciseDevice>& device, uint64_t attempt, const std::error_code& error);
    void armInactivityTimer(const std::shared_ptr<LanExerciseDevice>& device);
    void processMessagesReceivedFromDevice(const std::shared_ptr<LanExerciseDevice>& device, size_t bodyLength);
    void onRead(const std::shared_ptr<LanExerciseDevice>& device, uint64_t connection, size_t bodyLength,
                const std::error_code& error, size_t count);
    void handleCommunicationError(const std::shared_ptr<LanExerciseDevice>& device, const std::error_code& error);
    void scheduleReconnect(const std::shared_ptr<LanExerciseDevice>& device);
    void sendFailed(LanExerciseDevice& device, const std::error_code& error);
    void writeNext(const std::shared_ptr<LanExerciseDevice>& device);

    asio::io_context& context;
    LanDeviceTable& devices;
    std::shared_ptr<LanExerciseDeviceStatistics> statistics;
    const LanReporter& reporter;
    LanReconnectBackoff backoff;
    LanQuerySpacing spacing;
    std::chrono::milliseconds sendInterval;
    asio::steady_timer sendTimer;
    Discovery discovery;
    SendQueue messagesToSend;
};

}  // namespace qavra_network
