#pragma once
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "LanExerciseDeviceStatistics.h"
#include "Mdns.h"
#include "QavraNetwork/LocalDeviceRecords.h"
#include "QavraNetwork/NetworkRequestOutcome.h"
#include "QavraNetwork/Optional.h"
#include "service/EventLoop.h"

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

// Finds exercise devices on the local network by multicast DNS and carries raw frames to and from them over
// TCP. Everything runs on the service's own event-loop thread, callbacks included; the callers' threads only
// register callbacks, post work and feed the send queue (from any number of threads).
class LanExerciseDeviceService {
public:
    static constexpr std::chrono::seconds DEFAULT_DISCOVERY_DEVICES_INTERVAL{1};
    static constexpr std::chrono::seconds DEFAULT_LISTEN_DEVICES_TIMEOUT{3};
    static constexpr std::chrono::milliseconds DEFAULT_SEND_MESSAGES_INTERVAL{100};
    static constexpr std::chrono::seconds DEFAULT_CONNECTING_TIMEOUT{5};
    static constexpr std::chrono::seconds DEFAULT_INACTIVITY_TIMEOUT{30};
    static constexpr size_t MAX_DISCOVERY_SOCKETS = 32;
    // Anyone on the network can announce names; the table keeps this many devices at most.
    static constexpr uint32_t MAX_DEVICES = 64;

    using StatusCallback = std::function<void(const LanExerciseDeviceInfo&)>;
    using MessageCallback = std::function<void(const LanExerciseDeviceInfo&, const std::vector<uint8_t>&)>;

    struct InterfaceAddress {
        std::string name;
        asio::ip::address_v4 address;
        // Tells which of a device's addresses share the interface's subnet; those are tried first.
        asio::ip::address_v4 netmask = asio::ip::address_v4::broadcast();
    };
    // Where queries go and which interfaces get a discovery socket. The system's network sends to the mDNS
    // group on every IPv4 interface but 127.0.0.1; tests point both at loopback.
    struct DiscoveryNetwork {
        asio::ip::udp::endpoint destination;
        // Absent when the interface list cannot be read.
        std::function<std::optional<std::vector<InterfaceAddress>>()> listInterfaces;
    };
    static DiscoveryNetwork systemDiscoveryNetwork();

    using ReconnectBackoff = LanReconnectBackoff;

    LanExerciseDeviceService(std::shared_ptr<LanExerciseDeviceStatistics> statistics, uint16_t port,
                             bool unicastResponse, std::chrono::seconds discoveryInterval,
                             std::chrono::milliseconds sendInterval, std::chrono::seconds connectingTimeout,
                             std::chrono::seconds inactivityTimeout,
                             DiscoveryNetwork network = systemDiscoveryNetwork(), ReconnectBackoff backoff = {});
    ~LanExerciseDeviceService();
    LanExerciseDeviceService(const LanExerciseDeviceService&) = delete;
    LanExerciseDeviceService& operator=(const LanExerciseDeviceService&) = delete;

    // Register both before startScan; they are read on the loop thread without a lock.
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

    static std::optional<uint16_t> parseQavraHeader(const uint8_t* data, size_t length);

private:
    struct LanExerciseDevice;
    struct DiscoverySocket;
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
    struct ServiceEntry {
        LanExerciseDeviceType type;
        std::string displayName;
        std::string serviceName;
    };

    bool isValidHandle(uint32_t handle);
    std::shared_ptr<LanExerciseDevice> deviceAt(uint32_t handle) const;
    void startScanOnLoop();
    void stopScanOnLoop();
    void shutdownOnLoop();
    void configureDiscoverySockets();
    void closeDiscoverySockets();
    void listenDevice(const std::shared_ptr<DiscoverySocket>& socket);
    void listenAll();
    bool discoveryWanted() const;
    void closeDiscoveryWhenUnused();
    bool takesDatagram(const DiscoverySocket& socket, unsigned interfaceIndex, bool multicast) const;
    const DiscoverySocket& arrivalInterface(const DiscoverySocket& socket, unsigned interfaceIndex) const;
    void armListenTimer();
    void discoveryDevices();
    bool sendQuery(uint16_t type, const std::vector<std::string>& names);
    void resolveDevice(const std::shared_ptr<LanExerciseDevice>& device);
    void receiveAnswer(const std::shared_ptr<DiscoverySocket>& socket);
    void parseAnswerMessage(const uint8_t* data, size_t length, const asio::ip::udp::endpoint& sender,
                            const DiscoverySocket& arrival);
    void drainDiscoverySockets();
    std::shared_ptr<LanExerciseDevice> addDevice(const std::string& serviceType, const std::string& instanceName);
    std::shared_ptr<LanExerciseDevice> findDevice(const std::string& serviceType, const std::string& instanceName);
    bool makeRoomForDevice();
    void withdraw(const mdns::MdnsRecord& record);
    void updateDeviceAddresses(LanExerciseDevice& device, const std::vector<std::string>& addresses,
                               const DiscoverySocket& arrival);
    void updateDevicePort(LanExerciseDevice& device, uint16_t port);
    void addAttribute(LanExerciseDevice& device, std::string key, std::string value);
    void report(const LanExerciseDevice& device);

    void connectToDevice(const std::shared_ptr<LanExerciseDevice>& device);
    bool resolve(const std::shared_ptr<LanExerciseDevice>& device);
    void repeatResolving(const std::shared_ptr<LanExerciseDevice>& device, std::chrono::milliseconds wait);
    void onConnected(const std::shared_ptr<LanExerciseDevice>& device, uint64_t attempt, const std::error_code& error);
    void disconnectFromDevice(const std::shared_ptr<LanExerciseDevice>& device, NetworkRequestOutcome outcome);
    void armInactivityTimer(const std::shared_ptr<LanExerciseDevice>& device);
    void processMessagesReceivedFromDevice(const std::shared_ptr<LanExerciseDevice>& device, size_t bodyLength);
    void onRead(const std::shared_ptr<LanExerciseDevice>& device, uint64_t connection, size_t bodyLength,
                const std::error_code& error, size_t count);
    void handleCommunicationError(const std::shared_ptr<LanExerciseDevice>& device, const std::error_code& error);
    void scheduleReconnect(const std::shared_ptr<LanExerciseDevice>& device);
    void processMessagesToSend();
    void writeNext(const std::shared_ptr<LanExerciseDevice>& device);
    std::string dump(const LanExerciseDevice& device) const;

    std::vector<ServiceEntry> serviceTable;
    std::vector<std::string> serviceNames;  // the table's service names, in table order
    uint16_t port;
    bool unicastResponse;
    std::shared_ptr<EventLoop> eventLoop;
    DiscoveryNetwork network;
    ReconnectBackoff backoff;
    std::chrono::seconds discoveryInterval;
    asio::steady_timer discoveryTimer;
    asio::steady_timer listenTimer;
    std::chrono::milliseconds sendInterval;
    asio::steady_timer sendTimer;
    std::chrono::seconds connectingTimeout;
    std::chrono::seconds inactivityTimeout;
    std::shared_ptr<LanExerciseDeviceStatistics> statistics;
    std::vector<std::shared_ptr<DiscoverySocket>> discoverySockets;
    std::atomic<bool> shuttingDown{false};
    bool scanning = false;
    mdns::AnswerParser answerParser;
    // The device table by handle; handles are never given twice, so one that was evicted names nothing.
    std::map<uint32_t, std::shared_ptr<LanExerciseDevice>> devices;
    std::map<std::pair<std::string, std::string>, uint32_t> handlesByName;  // (service type, instance name)
    // Named so for the logs that print it; it counts the handles given, evicted devices included.
    std::atomic<uint32_t> devicesCount{0};
    // The handles in the table, for the game's threads; written on the loop with the table.
    mutable std::mutex liveHandlesMutex;
    std::set<uint32_t> liveHandles;
    uint64_t devicesEvicted = 0;
    uint32_t lastHandle = 0;
    std::atomic<uint32_t> handleErrors{0};
    StatusCallback statusCallback;
    MessageCallback messageCallback;
    SendQueue messagesToSend;
    std::array<uint8_t, mdns::QUERY_BUFFER_SIZE> queryBuffer{};
};

}  // namespace qavra_network
