#pragma once
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QavraNetwork/LocalDeviceRecords.h"
#include "QavraNetwork/NetworkRequestOutcome.h"
#include "QavraNetwork/Optional.h"
#include "lan/LanAnswerApplier.h"
#include "lan/LanDeviceLinks.h"
#include "lan/LanDeviceTable.h"
#include "lan/LanDiscoveryNetwork.h"
#include "lan/LanDiscoverySockets.h"
#include "lan/LanExerciseDeviceStatistics.h"
#include "lan/LanReporter.h"
#include "service/EventLoop.h"

namespace qavra_network {

// Finds exercise devices on the local network by multicast DNS and carries raw frames to and from them over
// TCP. Everything runs on the service's own event-loop thread, callbacks included; the callers' threads only
// register callbacks (at any time), post work and feed the send queue (from any number of threads). The service runs
// the scan and the query cycle and hands each answer's outcome to the game; its parts do the rest: the discovery
// sockets, the answer applier (which device each record names), the device table and the links to the devices.
class LanExerciseDeviceService {
public:
    static constexpr std::chrono::seconds DEFAULT_DISCOVERY_DEVICES_INTERVAL{1};
    static constexpr std::chrono::seconds DEFAULT_LISTEN_DEVICES_TIMEOUT{3};
    static constexpr std::chrono::milliseconds DEFAULT_SEND_MESSAGES_INTERVAL{100};
    static constexpr std::chrono::seconds DEFAULT_CONNECTING_TIMEOUT{5};
    static constexpr std::chrono::seconds DEFAULT_INACTIVITY_TIMEOUT{30};
    static constexpr size_t MAX_DISCOVERY_SOCKETS = LanDiscoverySockets::MAX_DISCOVERY_SOCKETS;
    static constexpr uint32_t MAX_DEVICES = LanDeviceTable::MAX_DEVICES;

    using StatusCallback = LanReporter::StatusCallback;
    using MessageCallback = LanReporter::MessageCallback;
    using InterfaceAddress = LanInterfaceAddress;
    using DiscoveryNetwork = LanDiscoveryNetwork;
    static DiscoveryNetwork systemDiscoveryNetwork() { return LanDiscoveryNetwork::system(); }
    using ReconnectBackoff = LanReconnectBackoff;
    using QuerySpacing = LanQuerySpacing;

    LanExerciseDeviceService(std::shared_ptr<LanExerciseDeviceStatistics> statistics, uint16_t port,
                             bool unicastResponse, std::chrono::seconds discoveryInterval,
                             std::chrono::milliseconds sendInterval, std::chrono::seconds connectingTimeout,
                             std::chrono::seconds inactivityTimeout,
                             DiscoveryNetwork network = systemDiscoveryNetwork(), ReconnectBackoff backoff = {},
                             QuerySpacing spacing = {});
    ~LanExerciseDeviceService();
    LanExerciseDeviceService(const LanExerciseDeviceService&) = delete;
    LanExerciseDeviceService& operator=(const LanExerciseDeviceService&) = delete;

    // At any time; startScan needs both. Each returns once the callback it replaces has finished the call it is in
    // (at once from inside a callback), so a callback must not wait on a thread that registers one, nor on one that
    // shuts the service down: that thread waits for the callback, which would wait for it.
    void registerMessageReceivedCallback(const MessageCallback& callback);
    void registerStatusCallback(const StatusCallback& callback);
    bool startScan();
    void stopScan();
    NetworkRequestOutcome connect(uint32_t handle, std::chrono::seconds connectingTimeout,
                                  std::chrono::seconds inactivityTimeout, Optional<bool> tcpNoDelay);
    NetworkRequestOutcome disconnect(uint32_t handle);
    NetworkRequestOutcome sendMessage(uint32_t handle, const std::vector<uint8_t>& message);
    void setServiceName(LanExerciseDeviceType type, const std::string& serviceName);
    // No callback runs once this has returned, whichever thread calls it (a callback included).
    void shutdown();

    static std::optional<uint16_t> parseQavraHeader(const uint8_t* data, size_t length) {
        return LanDeviceLinks::parseQavraHeader(data, length);
    }

private:
    void startScanOnLoop();
    void stopScanOnLoop();
    void shutdownOnLoop();
    bool discoveryWanted() const;
    void closeDiscoveryWhenUnused();
    void armListenTimer();
    void discoveryDevices();
    void resolveDevice(const std::shared_ptr<LanExerciseDevice>& device);
    void parseAnswerMessage(const uint8_t* data, size_t length, const asio::ip::udp::endpoint& sender,
                            const LanInterfaceAddress& arrival);

    std::shared_ptr<LanExerciseDeviceStatistics> statistics;
    std::shared_ptr<EventLoop> eventLoop;
    LanReporter reporter;
    LanDeviceTable devices;
    LanAnswerApplier answers;
    LanDiscoverySockets discoverySockets;
    LanDeviceLinks links;
    std::chrono::seconds discoveryInterval;
    asio::steady_timer discoveryTimer;
    asio::steady_timer listenTimer;
    bool scanning = false;
    // Counts the query cycles: the answers of one cycle restart a device's connection once at most.
    uint64_t discoveryCycle = 0;
};

}  // namespace qavra_network
