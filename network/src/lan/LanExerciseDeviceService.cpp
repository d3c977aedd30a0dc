#include "LanExerciseDeviceService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "util/LogThrottle.h"
#include "util/Logger.h"

namespace qavra_network {

namespace {

constexpr size_t DISCOVERY_BUFFER_SIZE = 1024;
constexpr size_t RECEIVE_BUFFER_SIZE = 1050;
constexpr std::chrono::seconds LISTEN_TIMEOUT{3};

std::string hexDump(const uint8_t* data, size_t length) {
    std::string text;
    text.reserve(length * 3);
    char digits[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof digits, "%02x ", data[i]);
        text += digits;
    }
    return text;
}

bool debugEnabled() { return Logger::shouldLog(LogLevel::Debug); }

const char* boolText(bool value) { return value ? "true" : "false"; }

template <typename E>
std::string enumName(const EnumNameMap<E>& map, E value) {
    auto it = map.find(value);
    return it == map.end() ? std::to_string(static_cast<int>(value)) : it->second;
}

std::string infoDump(const LanExerciseDeviceInfo& info) {
    std::string text = "{\n  handle: " + std::to_string(info.handle) + "\n  name: " + info.name +
                       "\n  type: " + enumName(getLanExerciseDeviceTypeMap(), info.type) +
                       "\n  status: " + enumName(getLanExerciseDeviceStatusMap(), info.status) +
                       "\n  outcome: " + enumName(getNetworkRequestOutcomeMap(), info.outcome) + "\n  attributes: {";
    for (const auto& [key, value] : info.attributes) text += " " + key + ":" + value;
    return text + " }\n}";
}

std::string cutAtZero(std::string text) {
    const size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    return text;
}

}  // namespace

struct LanExerciseDeviceService::LanExerciseDevice {
    explicit LanExerciseDevice(asio::io_context& context)
        : socket(context),
          connectTimer(context),
          inactivityTimer(context),
          reconnectTimer(context),
          receiveBuffer(RECEIVE_BUFFER_SIZE) {}

    std::string serviceType;
    std::string vendor;
    std::string address;
    uint16_t port = 0;
    std::string portText;
    LanExerciseDeviceInfo info;
    std::chrono::seconds connectTimeout{0};
    std::chrono::seconds inactivityTimeout{0};
    Optional<bool> tcpNoDelay;
    asio::ip::tcp::resolver::results_type endpoints;
    asio::ip::tcp::socket socket;
    asio::steady_timer connectTimer;
    asio::steady_timer inactivityTimer;
    asio::steady_timer reconnectTimer;
    // Connections in a row that broke before delivering a message.
    unsigned brokenConnections = 0;
    std::vector<uint8_t> receiveBuffer;
    bool resolved = false;
    bool connecting = false;
    bool resolving = false;
    bool reconnect = false;
    bool changed = false;
    uint32_t headerSize = 4;
    // Each attempt and each connection gets a new number, so completions of an abandoned one are ignored.
    uint64_t attempt = 0;
    uint64_t connection = 0;
    // One write at a time, so two messages never interleave on the stream.
    std::deque<std::shared_ptr<std::vector<uint8_t>>> pendingWrites;
    bool writing = false;
};

struct LanExerciseDeviceService::DiscoverySocket {
    explicit DiscoverySocket(asio::io_context& context) : socket(context) {}
    asio::ip::udp::socket socket;
    std::array<uint8_t, DISCOVERY_BUFFER_SIZE> buffer{};
    asio::ip::udp::endpoint sender;
    std::string address;
    std::string interfaceName;
    bool receiving = false;
};

LanExerciseDeviceService::DiscoveryNetwork LanExerciseDeviceService::systemDiscoveryNetwork() {
    DiscoveryNetwork network;
    network.destination = asio::ip::udp::endpoint(asio::ip::make_address_v4("224.0.0.251"), 5353);
    network.listInterfaces = []() -> std::optional<std::vector<InterfaceAddress>> {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return std::nullopt;
        std::vector<InterfaceAddress> result;
        for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            const asio::ip::address_v4 address(ntohl(in->sin_addr.s_addr));
            if (address == asio::ip::address_v4::loopback()) continue;
            result.push_back({entry->ifa_name ? entry->ifa_name : "", address});
        }
        freeifaddrs(list);
        return result;
    };
    return network;
}

LanExerciseDeviceService::LanExerciseDeviceService(std::shared_ptr<LanExerciseDeviceStatistics> statistics,
                                                   uint16_t port, bool unicastResponse,
                                                   std::chrono::seconds discoveryInterval,
                                                   std::chrono::milliseconds sendInterval,
                                                   std::chrono::seconds connectingTimeout,
                                                   std::chrono::seconds inactivityTimeout, DiscoveryNetwork network,
                                                   ReconnectBackoff backoff)
    : serviceTable{{LanExerciseDeviceType::LAN_EXERCISE_DEVICE_TYPE_QAVRA, "Qavra", "_qavra-protocol._tcp.local."},
                   {LanExerciseDeviceType::LAN_EXERCISE_DEVICE_TYPE_WAHOO, "Wahoo", "_wahoo-fitness-tnp._tcp.local."}},
      port(port),
      unicastResponse(unicastResponse),
      eventLoop(std::make_shared<EventLoop>()),
      network(std::move(network)),
      backoff(std::move(backoff)),
      discoveryInterval(discoveryInterval),
      discoveryTimer(eventLoop->getIoService()),
      listenTimer(eventLoop->getIoService()),
      sendInterval(sendInterval),
      sendTimer(eventLoop->getIoService()),
      connectingTimeout(connectingTimeout),
      inactivityTimeout(inactivityTimeout),
      statistics(std::move(statistics)) {
    for (const auto& entry : serviceTable) serviceNames.push_back(entry.serviceName);
}

LanExerciseDeviceService::~LanExerciseDeviceService() { shutdown(); }

void LanExerciseDeviceService::registerMessageReceivedCallback(const MessageCallback& callback) {
    messageCallback = callback;
}

void LanExerciseDeviceService::registerStatusCallback(const StatusCallback& callback) { statusCallback = callback; }

bool LanExerciseDeviceService::startScan() {
    if (!statusCallback || !messageCallback) {
        Logger::error("LAN Exercise Device: Callbacks not registered yet");
        return false;
    }
    Logger::info("LAN Exercise Device: Start scanning");
    eventLoop->post([this] { startScanOnLoop(); });
    return true;
}

void LanExerciseDeviceService::stopScan() {
    Logger::info("LAN Exercise Device: Stop scanning");
    eventLoop->post([this] { stopScanOnLoop(); });
}

void LanExerciseDeviceService::setServiceName(LanExerciseDeviceType type, const std::string& serviceName) {
    eventLoop->post([this, type, serviceName] {
        for (size_t i = 0; i < serviceTable.size(); ++i) {
            if (serviceTable[i].type == type) {
                serviceTable[i].serviceName = serviceName;
                serviceNames[i] = serviceName;
                return;
            }
        }
    });
}

void LanExerciseDeviceService::shutdown() {
    if (shuttingDown.exchange(true)) return;
    eventLoop->post([this] { shutdownOnLoop(); });
    eventLoop->enqueueShutdown();
}

void LanExerciseDeviceService::startScanOnLoop() {
    if (scanning) return;
    scanning = true;
    statistics->startScanning();
    configureDiscoverySockets();
    listenAll();
    armListenTimer();
    discoveryDevices();
    processMessagesToSend();
}

void LanExerciseDeviceService::stopScanOnLoop() {
    scanning = false;
    statistics->stopScanning();
    closeDiscoverySockets();
    discoveryTimer.cancel();
    listenTimer.cancel();
}

void LanExerciseDeviceService::shutdownOnLoop() {
    scanning = false;
    closeDiscoverySockets();
    network.destination = asio::ip::udp::endpoint();
    discoveryTimer.cancel();
    listenTimer.cancel();
    sendTimer.cancel();
    for (auto& [handle, device] : devices) disconnectFromDevice(device, NetworkRequestOutcome::OK);
    devices.clear();
    handlesByName.clear();
    devicesCount.store(0);
}

void LanExerciseDeviceService::closeDiscoverySockets() {
    for (auto& discovery : discoverySockets) {
        if (!discovery->socket.is_open()) continue;
        std::error_code error;
        discovery->socket.shutdown(asio::socket_base::shutdown_both, error);
        if (error) {
            Logger::debug("Error shutting down mDNS UDP socket [%d] %s", error.value(), error.message().c_str());
        }
        discovery->socket.close(error);
        if (error) Logger::debug("Error closing mDNS UDP socket [%d] %s", error.value(), error.message().c_str());
    }
}

void LanExerciseDeviceService::configureDiscoverySockets() {
    auto interfaces = network.listInterfaces ? network.listInterfaces() : std::nullopt;
    if (!interfaces) {
        if (Logger::getLogLevel() > static_cast<LogLevel>(0)) std::printf("Unable to get interface addresses\n");
        statistics->discoverySockets(-1);
        Logger::error("LAN Exercise Device: Failed to open any socket");
        return;
    }
    struct Kept {
        int fd;
        std::string address;
        std::string interfaceName;
    };
    std::vector<Kept> kept;
    for (const InterfaceAddress& entry : *interfaces) {
        if (kept.size() >= MAX_DISCOVERY_SOCKETS) break;
        std::string addressText = entry.address.to_string().substr(0, 127);
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) continue;
        const int one = 1;
        const unsigned char ttl = 1;
        const unsigned char loop = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        // No SO_NOSIGPIPE here: datagram sockets raise no broken-pipe signal.
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        in_addr interfaceAddress{};
        interfaceAddress.s_addr = htonl(entry.address.to_uint());
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
        membership.imr_interface = interfaceAddress;
        if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
            ::close(fd);
            continue;
        }
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof interfaceAddress);
        sockaddr_in bindAddress{};
        bindAddress.sin_family = AF_INET;
        bindAddress.sin_addr.s_addr = htonl(INADDR_ANY);
        bindAddress.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&bindAddress), sizeof bindAddress) != 0) {
            ::close(fd);
            continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
        kept.push_back({fd, addressText, entry.name.substr(0, 7)});
        if (Logger::getLogLevel() > static_cast<LogLevel>(0)) {
            std::printf("Local IPv4 address: %.*s (%s)\n", static_cast<int>(addressText.size()), addressText.c_str(),
                        kept.back().interfaceName.c_str());
        }
    }
    statistics->discoverySockets(static_cast<int>(kept.size()));
    if (kept.empty()) {
        Logger::error("LAN Exercise Device: Failed to open any socket");
        return;
    }
    drainDiscoverySockets();
    closeDiscoverySockets();
    discoverySockets.clear();
    for (Kept& entry : kept) {
        auto discovery = std::make_shared<DiscoverySocket>(eventLoop->getIoService());
        discovery->address = entry.address;
        discovery->interfaceName = entry.interfaceName;
        std::error_code error;
        discovery->socket.assign(asio::ip::udp::v4(), entry.fd, error);
        if (error) {
            statistics->increaseDiscoverySocketAssignError();
            Logger::debug("Error assigning mDNS UDP native socket %s (%s) [%d] %s", entry.address.c_str(),
                          entry.interfaceName.c_str(), error.value(), error.message().c_str());
            ::close(entry.fd);
            continue;
        }
        discoverySockets.push_back(std::move(discovery));
    }
}

// The new sockets are open by now and get every later answer; what already waits on an old one would be lost with
// it. A receive already completed keeps its own buffer, so these are read into another.
void LanExerciseDeviceService::drainDiscoverySockets() {
    std::array<uint8_t, DISCOVERY_BUFFER_SIZE> buffer{};
    for (auto& discovery : discoverySockets) {
        if (!discovery->socket.is_open()) continue;
        std::error_code error;
        while (discovery->socket.available(error) > 0 && !error) {
            asio::ip::udp::endpoint sender;
            const size_t count = discovery->socket.receive_from(asio::buffer(buffer), sender, 0, error);
            if (error || count == 0) break;
            statistics->increaseDiscoveryBytesIn(count);
            parseAnswerMessage(buffer.data(), count, sender);
        }
    }
}

void LanExerciseDeviceService::listenAll() {
    for (auto& discovery : discoverySockets) listenDevice(discovery);
}

void LanExerciseDeviceService::listenDevice(const std::shared_ptr<DiscoverySocket>& discovery) {
    // Only open sockets without a pending receive: receives neither pile up nor spin on a closed socket.
    if (!discovery->socket.is_open() || discovery->receiving) return;
    discovery->receiving = true;
    discovery->socket.async_receive_from(
        asio::buffer(discovery->buffer), discovery->sender,
        [this, discovery](const std::error_code& error, size_t count) {
            discovery->receiving = false;
            if (error == asio::error::operation_aborted) return;
            if (debugEnabled()) {
                const std::string sender = discovery->sender.address().to_string();
                Logger::debug("LAN Exercise Device: %s (%s) ANSWER %d bytes from %s:%d: %s", discovery->address.c_str(),
                              discovery->interfaceName.c_str(), static_cast<int>(count), sender.c_str(),
                              discovery->sender.port(), hexDump(discovery->buffer.data(), count).c_str());
            }
            if (count != 0 && !error) {
                statistics->increaseDiscoveryBytesIn(count);
                parseAnswerMessage(discovery->buffer.data(), count, discovery->sender);
            }
            if (scanning) listenDevice(discovery);
        });
}

void LanExerciseDeviceService::armListenTimer() {
    listenTimer.expires_after(LISTEN_TIMEOUT);
    listenTimer.async_wait([this](const std::error_code& error) {
        if (error == asio::error::operation_aborted || !scanning) return;
        Logger::debug("LAN Exercise Device: Listen timeout (devicesCount: %d)", static_cast<int>(devicesCount.load()));
        configureDiscoverySockets();
        listenAll();
        armListenTimer();
    });
}

void LanExerciseDeviceService::discoveryDevices() {
    Logger::debug("LAN Exercise Device: PTR query for devices");
    statistics->increaseHandleError(handleErrors.exchange(0));
    sendQuery(mdns::TYPE_PTR, serviceNames);
    if (scanning) {
        discoveryTimer.expires_after(discoveryInterval);
        discoveryTimer.async_wait([this](const std::error_code& error) {
            if (error == asio::error::operation_aborted || !scanning) return;
            discoveryDevices();
        });
    }
}

bool LanExerciseDeviceService::sendQuery(uint16_t type, const std::vector<std::string>& names) {
    const char* typeName = type == mdns::TYPE_PTR ? "PTR" : type == mdns::TYPE_SRV ? "SRV" : "?";
    const size_t length = mdns::buildQuery(type, names, unicastResponse, queryBuffer.data());
    if (length == 0) {
        statistics->increaseDiscoveryQueryError();
        Logger::error("LAN Exercise Device: Error generating %s query message", typeName);
        return false;
    }
    if (debugEnabled()) {
        Logger::debug("LAN Exercise Device: %s QUERY: %s", typeName, hexDump(queryBuffer.data(), length).c_str());
    }
    unsigned failures = 0;
    for (auto& discovery : discoverySockets) {
        statistics->increaseDiscoveryBytesOut(length);
        std::error_code error;
        discovery->socket.send_to(asio::buffer(queryBuffer.data(), length), network.destination, 0, error);
        if (error) {
            Logger::error("LAN Exercise Device: Error sending %s query to %s (%s) [%d] %s", typeName,
                          discovery->address.c_str(), discovery->interfaceName.c_str(), error.value(),
                          error.message().c_str());
            ++failures;
        }
    }
    statistics->increaseDiscoverySendError(failures);
    return failures == 0;
}

void LanExerciseDeviceService::resolveDevice(const std::shared_ptr<LanExerciseDevice>& device) {
    Logger::debug("LAN Exercise Device: SRV query for service");
    sendQuery(mdns::TYPE_SRV, {device->info.name});
}

void LanExerciseDeviceService::parseAnswerMessage(const uint8_t* data, size_t length,
                                                  const asio::ip::udp::endpoint& answerSender) {
    const std::string sender = answerSender.address().to_string();
    auto result = answerParser.parse(data, length, serviceNames, sender);
    for (const auto& response : result.responses) {
        for (const auto& service : response->services) {
            auto device = addDevice(service->serviceType, service->instanceName);
            if (!device) continue;
            if (!response->address.empty()) updateDeviceAddress(*device, response->address);
            if (service->port != 0) updateDevicePort(*device, service->port);
            for (const auto& [key, value] : service->txt) addAttribute(*device, key, value);
            device->changed = true;
        }
    }
    if (lastHandle == 0 && result.responses.empty()) {
        Logger::debug("LAN Exercise Device: Ignore message");
        statistics->increaseDiscoveryIgnoreMessage();
        return;
    }
    if (result.records == 0) {
        Logger::debug("LAN Exercise Device: No valid records in message");
        statistics->increaseDiscoveryNoValidRecords();
        return;
    }
    statistics->registerDevicesCount(static_cast<unsigned>(devices.size()));
    for (auto& [handle, entry] : devices) {
        auto device = entry;
        if (debugEnabled()) {
            Logger::debug("LAN Exercise Device: Answer message %s",
                          device->changed ? dump(*device).c_str() : "; nothing changed");
            Logger::debug("LAN Exercise Device: connecting %s, resolving %s, resolved %s, reconnect %s",
                          boolText(device->connecting), boolText(device->resolving), boolText(device->resolved),
                          boolText(device->reconnect));
        }
        if ((device->resolving && device->resolved) || device->reconnect) {
            device->connecting = false;
            device->resolving = false;
            connectToDevice(device);
        } else if (device->changed) {
            report(*device);
            device->changed = false;
        }
    }
}

std::shared_ptr<LanExerciseDeviceService::LanExerciseDevice> LanExerciseDeviceService::addDevice(
    const std::string& serviceType, const std::string& instanceName) {
    auto known = handlesByName.find({serviceType, instanceName});
    if (known != handlesByName.end()) {
        auto& device = devices.at(known->second);
        if (device->info.status == LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_DISCONNECTED) {
            device->info.status = LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_DISCOVERED;
            device->info.outcome = NetworkRequestOutcome::OK;
        }
        return device;
    }
    if (!makeRoomForDevice()) return nullptr;
    const uint32_t handle = devicesCount.fetch_add(1) + 1;
    lastHandle = handle;
    auto device = std::make_shared<LanExerciseDevice>(eventLoop->getIoService());
    device->serviceType = serviceType;
    device->connectTimeout = connectingTimeout;
    device->inactivityTimeout = inactivityTimeout;
    device->changed = true;
    device->info.handle = handle;
    device->info.status = LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_DISCOVERED;
    device->info.name = instanceName;
    device->info.outcome = NetworkRequestOutcome::OK;
    for (const auto& entry : serviceTable) {
        if (entry.serviceName == serviceType) {
            device->info.type = entry.type;
            device->vendor = entry.displayName;
            break;
        }
    }
    device->headerSize = device->info.type == LanExerciseDeviceType::LAN_EXERCISE_DEVICE_TYPE_WAHOO ? 6 : 4;
    devices.emplace(handle, device);
    handlesByName.emplace(std::make_pair(serviceType, instanceName), handle);
    if (debugEnabled()) Logger::debug("LAN Exercise Device: ADD %s", dump(*device).c_str());
    return device;
}

bool LanExerciseDeviceService::makeRoomForDevice() {
    if (devices.size() < MAX_DEVICES) return true;
    // Devices the game uses stay. Of the rest, the oldest without an address and port goes first: a real device
    // that is evicted comes back with its next answer.
    auto idle = [](const LanExerciseDevice& device) {
        return device.info.status != LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_CONNECTED &&
               !device.connecting && !device.resolving && !device.reconnect;
    };
    auto victim = devices.end();
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        if (!idle(*it->second)) continue;
        if (!it->second->resolved) {
            victim = it;
            break;
        }
        if (victim == devices.end()) victim = it;
    }
    if (victim == devices.end()) {
        statistics->increaseDevicesRefused();
        Logger::warn("LAN Exercise Device: Device table full (%u devices in use), new device ignored", MAX_DEVICES);
        return false;
    }
    const auto& device = *victim->second;
    statistics->increaseDevicesEvicted();
    ++devicesEvicted;
    // A flood would otherwise write one line per answer.
    if (logAtPowerOfTwo(devicesEvicted)) {
        Logger::warn("LAN Exercise Device: Device table full, evicted %llu devices so far",
                     static_cast<unsigned long long>(devicesEvicted));
    }
    Logger::debug("LAN Exercise Device: Evicting handle %u %s (%s)", device.info.handle, device.info.name.c_str(),
                  device.resolved ? "resolved" : "unresolved");
    victim->second->reconnectTimer.cancel();
    handlesByName.erase({device.serviceType, device.info.name});
    devices.erase(victim);
    return true;
}

void LanExerciseDeviceService::updateDeviceAddress(LanExerciseDevice& device, const std::string& address) {
    if (address != device.address) {
        device.address = address;
        device.changed = true;
    }
    if (!device.address.empty() && device.port != 0) device.resolved = true;
    device.info.outcome = NetworkRequestOutcome::OK;
    if (debugEnabled()) {
        Logger::debug("LAN Exercise Device: RESOLVE (%s) %s ", dump(device).c_str(),
                      device.resolved ? "resolved" : "not resolved");
    }
}

void LanExerciseDeviceService::updateDevicePort(LanExerciseDevice& device, uint16_t newPort) {
    if (newPort != device.port) {
        device.port = newPort;
        device.portText = std::to_string(newPort);
        device.changed = true;
    }
    if (!device.address.empty() && device.port != 0) device.resolved = true;
    device.info.outcome = NetworkRequestOutcome::OK;
    if (debugEnabled()) {
        Logger::debug("LAN Exercise Device: RESOLVE %s resolved: %s", dump(device).c_str(),
                      device.resolved ? "yes" : "no");
    }
}

void LanExerciseDeviceService::addAttribute(LanExerciseDevice& device, std::string key, std::string value) {
    key = cutAtZero(std::move(key));
    value = cutAtZero(std::move(value));
    auto it = device.info.attributes.find(key);
    if (it == device.info.attributes.end() || it->second != value) {
        device.info.attributes[key] = value;
        device.changed = true;
    }
    device.info.outcome = NetworkRequestOutcome::OK;
    if (debugEnabled()) Logger::debug("LAN Exercise Device: ATTRIBUTE %s", dump(device).c_str());
}

void LanExerciseDeviceService::report(const LanExerciseDevice& device) {
    if (statusCallback) statusCallback(device.info);
}

std::string LanExerciseDeviceService::dump(const LanExerciseDevice& device) const {
    return "{\n  serviceType: " + device.serviceType + "\n  vendor: " + device.vendor + "\n  endpoint: " +
           device.address + ":" + std::to_string(device.port) + "\n  resolved: " + boolText(device.resolved) +
           "\n  headerSize: " + std::to_string(device.headerSize) + "\n} " + infoDump(device.info);
}

// ---- connections and frames ----

std::optional<uint16_t> LanExerciseDeviceService::parseQavraHeader(const uint8_t* data, size_t length) {
    if (length < 4 || data[0] != 0x8A || data[1] != 0x9A) return std::nullopt;
    return static_cast<uint16_t>(data[2] | (data[3] << 8));
}

bool LanExerciseDeviceService::isValidHandle(uint32_t handle) {
    if (handle == 0 || handle > devicesCount.load()) {
        handleErrors.fetch_add(1);
        return false;
    }
    return true;
}

std::shared_ptr<LanExerciseDeviceService::LanExerciseDevice> LanExerciseDeviceService::deviceAt(
    uint32_t handle) const {
    auto it = devices.find(handle);
    return it == devices.end() ? nullptr : it->second;
}

NetworkRequestOutcome LanExerciseDeviceService::connect(uint32_t handle, std::chrono::seconds connectingTimeoutArg,
                                                        std::chrono::seconds inactivityTimeoutArg,
                                                        Optional<bool> tcpNoDelay) {
    if (!isValidHandle(handle)) return NetworkRequestOutcome::LAN_EXERCISE_DEVICE_INVALID_HANDLE;
    eventLoop->post([this, handle, connectingTimeoutArg, inactivityTimeoutArg, tcpNoDelay] {
        auto device = deviceAt(handle);
        if (!device) return;
        if (connectingTimeoutArg.count() != 0) device->connectTimeout = connectingTimeoutArg;
        if (inactivityTimeoutArg.count() != 0) device->inactivityTimeout = inactivityTimeoutArg;
        device->tcpNoDelay = tcpNoDelay;
        device->brokenConnections = 0;
        connectToDevice(device);
    });
    return NetworkRequestOutcome::OK;
}

NetworkRequestOutcome LanExerciseDeviceService::disconnect(uint32_t handle) {
    Logger::debug("LAN Exercise Device: Disconnect from device handle %d", static_cast<int>(handle));
    if (!isValidHandle(handle)) return NetworkRequestOutcome::LAN_EXERCISE_DEVICE_INVALID_HANDLE;
    eventLoop->post([this, handle] {
        if (auto device = deviceAt(handle)) disconnectFromDevice(device, NetworkRequestOutcome::OK);
    });
    return NetworkRequestOutcome::OK;
}

NetworkRequestOutcome LanExerciseDeviceService::sendMessage(uint32_t handle, const std::vector<uint8_t>& message) {
    if (!isValidHandle(handle)) return NetworkRequestOutcome::LAN_EXERCISE_DEVICE_INVALID_HANDLE;
    messagesToSend.push(handle, message);
    return NetworkRequestOutcome::OK;
}

void LanExerciseDeviceService::connectToDevice(const std::shared_ptr<LanExerciseDevice>& device) {
    if (shuttingDown.load()) return;
    if (device->connecting) {
        Logger::debug("LAN Exercise Device: Connecting to device already ongoing %s %s:%d", device->info.name.c_str(),
                      device->address.c_str(), device->port);
        return;
    }
    const auto status = device->info.status;
    if (status != LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_DISCOVERED &&
        status != LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_DISCONNECTED) {
        device->info.outcome = NetworkRequestOutcome::LAN_EXERCISE_DEVICE_INVALID_STATUS;
        statistics->increaseInvalidStatus();
        report(*device);
        return;
    }
    device->connectTimer.expires_after(device->connectTimeout);
    device->connectTimer.async_wait([this, device](const std::error_code& error) {
        if (error == asio::error::operation_aborted) return;
        if (device->connectTimer.expiry() > std::chrono::steady_clock::now()) return;  // re-armed meanwhile
        disconnectFromDevice(device, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_CONNECTING);
    });
    if (!resolve(device)) return;
    device->connecting = true;
    const char* noDelay = device->tcpNoDelay.hasValue() ? boolText(device->tcpNoDelay.getValue()) : "not set";
    Logger::info(
        "LAN Exercise Device: Connecting to device %s %s:%d handle=%u, connectingTimeout=%llds, "
        "inactivityTimeout=%llds, tcpNoDelay=%s",
        device->info.name.c_str(), device->address.c_str(), device->port, device->info.handle,
        static_cast<long long>(device->connectTimeout.count()), static_cast<long long>(device->inactivityTimeout.count()),
        noDelay);
    const uint64_t attempt = ++device->attempt;
    asio::async_connect(device->socket, device->endpoints,
                        [this, device, attempt](const std::error_code& error, const asio::ip::tcp::endpoint&) {
                            onConnected(device, attempt, error);
                        });
}

bool LanExerciseDeviceService::resolve(const std::shared_ptr<LanExerciseDevice>& device) {
    if (!device->resolved) {
        device->resolving = true;
        resolveDevice(device);
        return false;
    }
    Logger::debug("LAN Exercise Device: Resolving %s host %s:%d", device->info.name.c_str(), device->address.c_str(),
                  device->port);
    asio::ip::tcp::resolver resolver(eventLoop->getIoService());
    std::error_code error;
    auto results = resolver.resolve(device->address, device->portText, error);
    if (error) {
        Logger::error("LAN Exercise Device: Error resolving %s host %s:%d [%d] %s", device->info.name.c_str(),
                      device->address.c_str(), device->port, error.value(), error.message().c_str());
        device->info.outcome = NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_CONNECTING;
        report(*device);
        return false;
    }
    device->endpoints = results;
    device->resolving = false;
    return true;
}

void LanExerciseDeviceService::onConnected(const std::shared_ptr<LanExerciseDevice>& device, uint64_t attempt,
                                           const std::error_code& error) {
    // An attempt abandoned by a disconnection or a newer attempt has nothing left to report.
    if (attempt != device->attempt || shuttingDown.load()) return;
    device->connecting = false;
    if (error) {
        Logger::error("LAN Exercise Device: Error connecting to %s host %s:%d [%d] %s", device->info.name.c_str(),
                      device->address.c_str(), device->port, error.value(), error.message().c_str());
        if (error == asio::error::connection_refused) {
            statistics->increaseConnectionRefused();
            device->info.outcome = NetworkRequestOutcome::LAN_EXERCISE_DEVICE_CONNECTION_REFUSED;
        } else if (error == asio::error::network_unreachable) {
            statistics->increaseNetworkUnreachable();
            device->info.outcome = NetworkRequestOutcome::LAN_EXERCISE_DEVICE_NETWORK_UNREACHABLE;
        } else {
            statistics->increaseConnectionError();
            device->info.outcome = NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_CONNECTING;
        }
        device->resolved = false;
        report(*device);
        return;
    }
    Logger::debug("LAN Exercise Device: Connected to device %s (inactivity timeout set as %d secs)",
                  device->info.name.c_str(), static_cast<int>(device->inactivityTimeout.count()));
    device->connectTimer.cancel();
    if (device->tcpNoDelay.hasValue()) {
        std::error_code optionError;
        device->socket.set_option(asio::ip::tcp::no_delay(device->tcpNoDelay.getValue()), optionError);
        if (optionError) {
            Logger::error("LAN Exercise Device: Failed to set TCP_NODELAY to %s for device %s [%d] %s",
                          device->tcpNoDelay.getValue() ? "enabled" : "disabled", device->info.name.c_str(),
                          optionError.value(), optionError.message().c_str());
        }
    }
    device->reconnect = false;
    device->info.status = LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_CONNECTED;
    device->info.outcome = NetworkRequestOutcome::OK;
    ++device->connection;
    // Recorded first: a caller told of the connection finds the statistics saying so.
    statistics->registerConnectedDevice(device->serviceType, device->info.name, device->info.handle);
    report(*device);
    armInactivityTimer(device);
    processMessagesReceivedFromDevice(device, 0);
}

void LanExerciseDeviceService::armInactivityTimer(const std::shared_ptr<LanExerciseDevice>& device) {
    device->inactivityTimer.expires_after(device->inactivityTimeout);
    const uint64_t connection = device->connection;
    device->inactivityTimer.async_wait([this, device, connection](const std::error_code& error) {
        if (error == asio::error::operation_aborted || connection != device->connection) return;
        if (device->inactivityTimer.expiry() > std::chrono::steady_clock::now()) return;  // re-armed meanwhile
        if (device->info.status != LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_CONNECTED) return;
        Logger::warn("LAN Exercise Device: %s connection timed out owing to inactivity", device->info.name.c_str());
        statistics->increaseConnectionTimeoutCount();
        disconnectFromDevice(device, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_CONNECTING);
        device->reconnect = true;
    });
}

void LanExerciseDeviceService::disconnectFromDevice(const std::shared_ptr<LanExerciseDevice>& device,
                                                    NetworkRequestOutcome outcome) {
    device->inactivityTimer.cancel();
    device->connectTimer.cancel();
    device->reconnectTimer.cancel();
    if (!device->socket.is_open()) {
        Logger::debug("Closing socket not opened with %s", device->info.name.c_str());
    } else {
        std::error_code error;
        device->socket.shutdown(asio::socket_base::shutdown_both, error);
        if (error) {
            Logger::warn("Error shutting down %s socket [%d] %s", device->info.name.c_str(), error.value(),
                         error.message().c_str());
        }
        device->socket.close(error);
        if (error) {
            Logger::warn("Error closing %s socket [%d] %s", device->info.name.c_str(), error.value(),
                         error.message().c_str());
        }
    }
    device->connecting = false;
    device->endpoints = {};
    ++device->attempt;
    ++device->connection;
    device->pendingWrites.clear();
    if (shuttingDown.load()) return;
    device->info.status = LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_DISCONNECTED;
    device->info.outcome = outcome;
    statistics->registerConnectedDevice("", "", 0);
    report(*device);
}

void LanExerciseDeviceService::processMessagesReceivedFromDevice(const std::shared_ptr<LanExerciseDevice>& device,
                                                                 size_t bodyLength) {
    const size_t start = bodyLength == 0 ? 0 : device->headerSize;
    const size_t length = bodyLength == 0 ? device->headerSize : bodyLength;
    // Bodies longer than the usual buffer get room instead of being cut, so frames stay whole.
    if (start + length > device->receiveBuffer.size()) device->receiveBuffer.resize(start + length);
    const uint64_t connection = device->connection;
    asio::async_read(device->socket, asio::buffer(device->receiveBuffer.data() + start, length),
                     [this, device, connection, bodyLength](const std::error_code& error, size_t count) {
                         onRead(device, connection, bodyLength, error, count);
                     });
}

void LanExerciseDeviceService::onRead(const std::shared_ptr<LanExerciseDevice>& device, uint64_t connection,
                                      size_t bodyLength, const std::error_code& error, size_t count) {
    if (connection != device->connection) return;  // the connection this read belonged to is gone
    if (error) {
        handleCommunicationError(device, error);
        return;
    }
    armInactivityTimer(device);
    const size_t start = bodyLength == 0 ? 0 : device->headerSize;
    if (debugEnabled()) {
        Logger::debug("LAN Exercise Device: Message received from %s (%d)[%s]", device->info.name.c_str(),
                      static_cast<int>(count), hexDump(device->receiveBuffer.data() + start, count).c_str());
    }
    statistics->increaseMsgBytesIn(count);
    const uint8_t* buffer = device->receiveBuffer.data();
    if (bodyLength != 0) {
        device->brokenConnections = 0;
        if (messageCallback) {
            messageCallback(device->info, std::vector<uint8_t>(buffer, buffer + device->headerSize + count));
        }
        processMessagesReceivedFromDevice(device, 0);
        return;
    }
    size_t nextBody = 0;
    if (device->info.type == LanExerciseDeviceType::LAN_EXERCISE_DEVICE_TYPE_WAHOO) {
        nextBody = static_cast<size_t>((buffer[4] << 8) | buffer[5]);
    } else {
        auto length = parseQavraHeader(buffer, count);
        if (!length) {
            Logger::error("LAN Exercise Device: Invalid header from %s", device->info.name.c_str());
            disconnectFromDevice(device, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_SENDING_MESSAGE);
            return;
        }
        nextBody = *length;
    }
    if (nextBody != 0) {
        processMessagesReceivedFromDevice(device, nextBody);
        return;
    }
    device->brokenConnections = 0;
    if (messageCallback) messageCallback(device->info, std::vector<uint8_t>(buffer, buffer + device->headerSize));
    processMessagesReceivedFromDevice(device, 0);
}

void LanExerciseDeviceService::handleCommunicationError(const std::shared_ptr<LanExerciseDevice>& device,
                                                        const std::error_code& error) {
    if (error == asio::error::operation_aborted || error == asio::error::eof) {
        disconnectFromDevice(device, NetworkRequestOutcome::OK);
        Logger::info("LAN Exercise Device: Connection aborted with %s [%d] %s", device->info.name.c_str(),
                     error.value(), error.message().c_str());
        return;
    }
    statistics->increaseCommunicationErrorCount();
    Logger::error("LAN Exercise Device: Error receiving from %s [%d] %s", device->info.name.c_str(), error.value(),
                  error.message().c_str());
    disconnectFromDevice(device, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_CONNECTING);
    scheduleReconnect(device);
}

void LanExerciseDeviceService::scheduleReconnect(const std::shared_ptr<LanExerciseDevice>& device) {
    if (shuttingDown.load()) return;
    auto delay = backoff.first;
    for (unsigned i = 0; i < device->brokenConnections && delay < backoff.longest; ++i) delay *= 2;
    delay = std::min(delay, backoff.longest);
    ++device->brokenConnections;
    Logger::info("LAN Exercise Device: Reconnecting to %s in %lld ms", device->info.name.c_str(),
                 static_cast<long long>(delay.count()));
    device->reconnectTimer.expires_after(backoff.wait ? backoff.wait(delay) : delay);
    const uint64_t connection = device->connection;
    device->reconnectTimer.async_wait([this, device, connection](const std::error_code& error) {
        // The game connected or disconnected the device meanwhile: that call decides. An evicted device stays gone.
        if (error == asio::error::operation_aborted || connection != device->connection) return;
        if (deviceAt(device->info.handle) != device) return;
        connectToDevice(device);
    });
}

void LanExerciseDeviceService::processMessagesToSend() {
    if (shuttingDown.load()) return;
    for (auto& entry : messagesToSend.takeAll()) {
        auto device = deviceAt(entry.first);
        if (!device) continue;
        auto message = std::make_shared<std::vector<uint8_t>>(std::move(entry.second));
        if (debugEnabled()) {
            Logger::debug("LAN Exercise Device: Message to send [%s]",
                          hexDump(message->data(), message->size()).c_str());
        }
        if (device->info.status == LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_CONNECTED) {
            statistics->increaseMsgBytesOut(message->size());
            device->pendingWrites.push_back(std::move(message));
            if (!device->writing) writeNext(device);
        } else {
            device->info.outcome = NetworkRequestOutcome::LAN_EXERCISE_DEVICE_INVALID_STATUS;
            statistics->increaseInvalidStatus();
            if (debugEnabled()) {
                Logger::debug("LAN Exercise Device: Ignore sending message to non-connected device: %s",
                              dump(*device).c_str());
            }
            report(*device);
        }
    }
    sendTimer.expires_after(sendInterval);
    sendTimer.async_wait([this](const std::error_code& error) {
        if (error == asio::error::operation_aborted) return;
        processMessagesToSend();
    });
}

void LanExerciseDeviceService::writeNext(const std::shared_ptr<LanExerciseDevice>& device) {
    if (device->pendingWrites.empty()) {
        device->writing = false;
        return;
    }
    device->writing = true;
    auto message = device->pendingWrites.front();
    device->pendingWrites.pop_front();
    const uint64_t connection = device->connection;
    asio::async_write(device->socket, asio::buffer(*message),
                      [this, device, message, connection](const std::error_code& error, size_t) {
                          if (connection != device->connection) {
                              // The connection went away; writes queued for a newer one start now.
                              device->writing = false;
                              if (!device->pendingWrites.empty()) writeNext(device);
                              return;
                          }
                          if (!error) {
                              Logger::debug("LAN Exercise Device: Message sent");
                          } else {
                              device->info.outcome = NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_SENDING_MESSAGE;
                              Logger::warn("LAN Exercise Device: Failed to send message to %s: %s [%d]",
                                           device->info.name.c_str(), error.message().c_str(), error.value());
                              statistics->increaseSendMessageError();
                              report(*device);
                          }
                          writeNext(device);
                      });
}

}  // namespace qavra_network
