#include "LanExerciseDeviceService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <cstring>

#include "util/LogThrottle.h"
#include "util/Logger.h"

namespace qavra_network {

namespace {

// The largest multicast DNS message (RFC 6762, section 17): a responder answering for many devices, or one with a
// long TXT record, sends more than a thousand bytes.
constexpr size_t DISCOVERY_BUFFER_SIZE = 9000;
constexpr size_t RECEIVE_BUFFER_SIZE = 1050;
constexpr std::chrono::seconds LISTEN_TIMEOUT{3};
constexpr std::chrono::milliseconds FIRST_RESOLVE_REPEAT{1000};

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

struct Datagram {
    size_t length = 0;  // cut to the buffer when the datagram was longer
    asio::ip::udp::endpoint sender;
    unsigned interfaceIndex = 0;  // the interface it came in on
    bool multicast = false;       // sent to the group rather than to this host
};

// Reads one waiting datagram without blocking, with the interface it came in on.
bool receiveDatagram(asio::ip::udp::socket& socket, uint8_t* buffer, size_t capacity, Datagram& datagram,
                     std::error_code& error) {
    sockaddr_in from{};
    iovec part{buffer, capacity};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t count = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
    if (count < 0) {
        error = std::error_code(errno, asio::error::get_system_category());
        return false;
    }
    datagram = Datagram{};
    datagram.length = static_cast<size_t>(count);
    datagram.sender = asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
        if (entry->cmsg_level != IPPROTO_IP || entry->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(entry), sizeof info);
        datagram.interfaceIndex = static_cast<unsigned>(info.ipi_ifindex);
        datagram.multicast = IN_MULTICAST(ntohl(info.ipi_addr.s_addr));
    }
    return true;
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
          resolveTimer(context),
          receiveBuffer(RECEIVE_BUFFER_SIZE) {}

    std::string serviceType;
    std::string vendor;
    std::string address;  // the first of addresses, for the logs
    // Every address the host named by the SRV record has, those on the subnet of the interface the answer came in
    // on first; a connection tries them in this order.
    std::vector<std::string> addresses;
    std::string host;  // target of the SRV record; its A records give the addresses
    uint16_t port = 0;
    std::string portText;
    LanExerciseDeviceInfo info;
    std::chrono::seconds connectTimeout{0};
    std::chrono::seconds inactivityTimeout{0};
    Optional<bool> tcpNoDelay;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    asio::ip::tcp::socket socket;
    asio::steady_timer connectTimer;
    asio::steady_timer inactivityTimer;
    asio::steady_timer reconnectTimer;
    // Repeats the SRV query while the device waits for its answer.
    asio::steady_timer resolveTimer;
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
    unsigned interfaceIndex = 0;  // 0 when the system does not know the name
    asio::ip::address_v4 interfaceAddress;
    asio::ip::address_v4 netmask;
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
            InterfaceAddress usable{entry->ifa_name ? entry->ifa_name : "", address};
            if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET) {
                const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
                usable.netmask = asio::ip::address_v4(ntohl(mask->sin_addr.s_addr));
            }
            result.push_back(std::move(usable));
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
    // Every report and message checks the flag: from here on nothing reaches the game.
    if (!shuttingDown.exchange(true)) eventLoop->post([this] { shutdownOnLoop(); });
    // From a callback the loop cannot join itself; its thread is stopped and joined when the service is destroyed.
    if (eventLoop->getIoService().get_executor().running_in_this_thread()) return;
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
    // A device waiting for the answer to its SRV query keeps the sockets until it has it.
    closeDiscoveryWhenUnused();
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
    {
        std::lock_guard lock(liveHandlesMutex);
        liveHandles.clear();
    }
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
        const InterfaceAddress* entry;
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
        // Every socket in the group gets the group's datagrams from every interface; the interface each came in on
        // tells which socket takes it.
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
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
        kept.push_back({fd, addressText, entry.name.substr(0, 7), &entry});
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
        discovery->interfaceIndex = ::if_nametoindex(entry.entry->name.c_str());
        discovery->interfaceAddress = entry.entry->address;
        discovery->netmask = entry.entry->netmask;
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
// it. A wait already completed reads into its own buffer, so these are read into another.
void LanExerciseDeviceService::drainDiscoverySockets() {
    auto buffer = std::make_unique<std::array<uint8_t, DISCOVERY_BUFFER_SIZE>>();
    const auto sockets = discoverySockets;  // answers may open or close sockets
    for (auto& discovery : sockets) {
        Datagram datagram;
        std::error_code error;
        while (discovery->socket.is_open() &&
               receiveDatagram(discovery->socket, buffer->data(), buffer->size(), datagram, error)) {
            if (datagram.length == 0 || !takesDatagram(*discovery, datagram.interfaceIndex, datagram.multicast)) {
                continue;
            }
            statistics->increaseDiscoveryBytesIn(datagram.length);
            parseAnswerMessage(buffer->data(), datagram.length, datagram.sender,
                               arrivalInterface(*discovery, datagram.interfaceIndex));
        }
    }
}

void LanExerciseDeviceService::listenAll() {
    const auto sockets = discoverySockets;
    for (auto& discovery : sockets) listenDevice(discovery);
}

// Discovery sockets serve the scan and every device that waits for the answer to its SRV query.
bool LanExerciseDeviceService::discoveryWanted() const {
    return scanning ||
           std::any_of(devices.begin(), devices.end(), [](const auto& entry) { return entry.second->resolving; });
}

void LanExerciseDeviceService::closeDiscoveryWhenUnused() {
    if (!discoveryWanted()) closeDiscoverySockets();
}

// Each socket in the group receives the group's datagrams from every interface: the first socket on the interface
// a datagram came in on takes it, the others pass it over. A datagram sent to one address reaches one socket only.
bool LanExerciseDeviceService::takesDatagram(const DiscoverySocket& socket, unsigned interfaceIndex,
                                             bool multicast) const {
    if (!multicast) return true;
    const DiscoverySocket* owner = nullptr;
    for (const auto& discovery : discoverySockets) {
        if (discovery->socket.is_open() && discovery->interfaceIndex == interfaceIndex) {
            owner = discovery.get();
            break;
        }
    }
    for (const auto& discovery : discoverySockets) {
        if (owner != nullptr) break;
        if (discovery->socket.is_open()) owner = discovery.get();
    }
    return owner == nullptr || owner == &socket;
}

const LanExerciseDeviceService::DiscoverySocket& LanExerciseDeviceService::arrivalInterface(
    const DiscoverySocket& socket, unsigned interfaceIndex) const {
    for (const auto& discovery : discoverySockets) {
        if (discovery->interfaceIndex == interfaceIndex && interfaceIndex != 0) return *discovery;
    }
    return socket;
}

void LanExerciseDeviceService::listenDevice(const std::shared_ptr<DiscoverySocket>& discovery) {
    // Only open sockets without a pending receive: receives neither pile up nor spin on a closed socket.
    if (!discovery->socket.is_open() || discovery->receiving) return;
    discovery->receiving = true;
    discovery->socket.async_wait(asio::socket_base::wait_read, [this, discovery](const std::error_code& error) {
        discovery->receiving = false;
        if (error == asio::error::operation_aborted) return;
        if (error) {
            Logger::debug("LAN Exercise Device: %s (%s) ANSWER %d bytes from %s:%d: %s", discovery->address.c_str(),
                          discovery->interfaceName.c_str(), 0, "-", 0, "");
        } else {
            receiveAnswer(discovery);
        }
        if (discoveryWanted()) listenDevice(discovery);
    });
}

void LanExerciseDeviceService::receiveAnswer(const std::shared_ptr<DiscoverySocket>& discovery) {
    Datagram datagram;
    std::error_code error;
    const bool received =
        receiveDatagram(discovery->socket, discovery->buffer.data(), discovery->buffer.size(), datagram, error);
    if (!received && (error == asio::error::would_block || error == asio::error::try_again)) return;
    if (received && !takesDatagram(*discovery, datagram.interfaceIndex, datagram.multicast)) return;
    discovery->sender = datagram.sender;
    if (debugEnabled()) {
        const std::string sender = datagram.sender.address().to_string();
        Logger::debug("LAN Exercise Device: %s (%s) ANSWER %d bytes from %s:%d: %s", discovery->address.c_str(),
                      discovery->interfaceName.c_str(), static_cast<int>(datagram.length), sender.c_str(),
                      datagram.sender.port(), hexDump(discovery->buffer.data(), datagram.length).c_str());
    }
    if (datagram.length == 0) return;
    statistics->increaseDiscoveryBytesIn(datagram.length);
    parseAnswerMessage(discovery->buffer.data(), datagram.length, datagram.sender,
                       arrivalInterface(*discovery, datagram.interfaceIndex));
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
    // Without a scan the sockets are closed: they are opened for the answer and closed again once no device waits.
    const bool open = std::any_of(discoverySockets.begin(), discoverySockets.end(),
                                  [](const auto& discovery) { return discovery->socket.is_open(); });
    if (!open) {
        configureDiscoverySockets();
        listenAll();
    }
    sendQuery(mdns::TYPE_SRV, {device->info.name});
}

void LanExerciseDeviceService::parseAnswerMessage(const uint8_t* data, size_t length,
                                                  const asio::ip::udp::endpoint& answerSender,
                                                  const DiscoverySocket& arrival) {
    const std::string sender = answerSender.address().to_string();
    mdns::AnswerParser::Known known;
    known.instance = [this](std::string_view name) {
        return std::any_of(devices.begin(), devices.end(),
                           [&](const auto& entry) { return entry.second->info.name == name; });
    };
    known.host = [this](std::string_view host) {
        return std::any_of(devices.begin(), devices.end(),
                           [&](const auto& entry) { return entry.second->host == host; });
    };
    auto result = answerParser.parse(data, length, serviceNames, known, sender);
    auto named = [this](const std::string& instanceName) {
        std::vector<std::shared_ptr<LanExerciseDevice>> found;
        for (const auto& [handle, device] : devices) {
            if (device->info.name == instanceName) found.push_back(device);
        }
        return found;
    };
    // Goodbyes first: an answer may withdraw a record and give the one that replaces it.
    for (const auto& record : result.wanted) {
        if (record.ttl == 0) withdraw(record);
    }
    for (const auto& record : result.wanted) {
        if (record.ttl == 0) continue;
        if (record.type == mdns::TYPE_PTR) {
            if (auto device = addDevice(record.name, record.target)) device->changed = true;
        }
    }
    // A host's addresses in this answer, in the responder's order.
    std::vector<std::pair<std::string, std::vector<std::string>>> hosts;
    for (const auto& record : result.wanted) {
        if (record.ttl == 0) continue;
        if (record.type == mdns::TYPE_SRV) {
            for (auto& device : named(record.name)) {
                device->changed = true;
                if (record.port == 0) continue;  // a record too short to carry one
                if (device->host != record.target) {
                    // Another host: the old one's addresses are not this one's.
                    device->host = record.target;
                    device->addresses.clear();
                    device->address.clear();
                    device->resolved = false;
                }
                updateDevicePort(*device, record.port);
            }
        } else if (record.type == mdns::TYPE_TXT) {
            for (auto& device : named(record.name)) {
                for (const auto& [key, value] : record.txt) addAttribute(*device, key, value);
                device->changed = true;
            }
        } else if (record.type == mdns::TYPE_A) {
            auto host = std::find_if(hosts.begin(), hosts.end(), [&](const auto& h) { return h.first == record.name; });
            if (host == hosts.end()) host = hosts.insert(hosts.end(), {record.name, {}});
            if (std::find(host->second.begin(), host->second.end(), record.target) == host->second.end()) {
                host->second.push_back(record.target);
            }
        }
    }
    for (const auto& [host, addresses] : hosts) {
        for (const auto& [handle, device] : devices) {
            if (device->host == host) updateDeviceAddresses(*device, addresses, arrival);
        }
    }
    if (lastHandle == 0 && result.wanted.empty()) {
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
    closeDiscoveryWhenUnused();
}

// A goodbye withdraws what it names and reports nothing: the device stays in the table with its status, and a
// connection to it resolves afresh.
void LanExerciseDeviceService::withdraw(const mdns::MdnsRecord& record) {
    auto unresolve = [this](LanExerciseDevice& device, const char* what) {
        device.resolved = false;
        if (debugEnabled()) Logger::debug("LAN Exercise Device: WITHDRAW %s %s", what, dump(device).c_str());
    };
    if (record.type == mdns::TYPE_PTR) {
        if (auto device = findDevice(record.name, record.target)) {
            device->port = 0;
            device->portText.clear();
            device->host.clear();
            device->addresses.clear();
            device->address.clear();
            device->info.attributes.clear();
            unresolve(*device, "service");
        }
        return;
    }
    for (const auto& [handle, device] : devices) {
        if (record.type == mdns::TYPE_SRV && device->info.name == record.name && device->port == record.port &&
            device->host == record.target) {
            device->port = 0;
            device->portText.clear();
            unresolve(*device, "port");
        } else if (record.type == mdns::TYPE_TXT && device->info.name == record.name) {
            device->info.attributes.clear();
            if (debugEnabled())
                Logger::debug("LAN Exercise Device: WITHDRAW %s %s", "attributes", dump(*device).c_str());
        } else if (record.type == mdns::TYPE_A && device->host == record.name) {
            auto& addresses = device->addresses;
            addresses.erase(std::remove(addresses.begin(), addresses.end(), record.target), addresses.end());
            device->address = addresses.empty() ? std::string() : addresses.front();
            if (addresses.empty()) unresolve(*device, "address");
        }
    }
}

std::shared_ptr<LanExerciseDeviceService::LanExerciseDevice> LanExerciseDeviceService::findDevice(
    const std::string& serviceType, const std::string& instanceName) {
    auto known = handlesByName.find({serviceType, instanceName});
    return known == handlesByName.end() ? nullptr : devices.at(known->second);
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
    {
        std::lock_guard lock(liveHandlesMutex);
        liveHandles.insert(handle);
    }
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
    {
        std::lock_guard lock(liveHandlesMutex);
        liveHandles.erase(victim->first);
    }
    devices.erase(victim);
    return true;
}

void LanExerciseDeviceService::updateDeviceAddresses(LanExerciseDevice& device,
                                                     const std::vector<std::string>& addresses,
                                                     const DiscoverySocket& arrival) {
    // A host may name an address the answer's network cannot reach (another interface's, a stale one); those on the
    // subnet the answer came in on are tried first, each group in the responder's order.
    auto onArrivalSubnet = [&](const std::string& text) {
        std::error_code error;
        const auto address = asio::ip::make_address_v4(text, error);
        const uint32_t mask = arrival.netmask.to_uint();
        return !error && (address.to_uint() & mask) == (arrival.interfaceAddress.to_uint() & mask);
    };
    std::vector<std::string> ordered = addresses;
    std::stable_partition(ordered.begin(), ordered.end(), onArrivalSubnet);
    if (ordered != device.addresses) {
        device.addresses = std::move(ordered);
        device.address = device.addresses.empty() ? std::string() : device.addresses.front();
        device.changed = true;
    }
    if (!device.addresses.empty() && device.port != 0) device.resolved = true;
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
    if (!device.addresses.empty() && device.port != 0) device.resolved = true;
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
    // Once shutdown has begun nothing reaches the game: it may be taking down what the callbacks use.
    if (statusCallback && !shuttingDown.load()) statusCallback(device.info);
}

std::string LanExerciseDeviceService::dump(const LanExerciseDevice& device) const {
    std::string addresses;
    for (const auto& address : device.addresses) addresses += (addresses.empty() ? "" : " ") + address;
    return "{\n  serviceType: " + device.serviceType + "\n  vendor: " + device.vendor +
           "\n  endpoint: " + device.address + ":" + std::to_string(device.port) + "\n  host: " + device.host + " [" +
           addresses + "]\n  resolved: " + boolText(device.resolved) +
           "\n  headerSize: " + std::to_string(device.headerSize) + "\n} " + infoDump(device.info);
}

// ---- connections and frames ----

std::optional<uint16_t> LanExerciseDeviceService::parseQavraHeader(const uint8_t* data, size_t length) {
    if (length < 4 || data[0] != 0x8A || data[1] != 0x9A) return std::nullopt;
    return static_cast<uint16_t>(data[2] | (data[3] << 8));
}

bool LanExerciseDeviceService::isValidHandle(uint32_t handle) {
    bool live = false;
    {
        // An evicted device's handle names nothing: a call on it must not answer as if it went through.
        std::lock_guard lock(liveHandlesMutex);
        live = liveHandles.contains(handle);
    }
    if (handle == 0 || handle > devicesCount.load() || !live) {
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
        repeatResolving(device, FIRST_RESOLVE_REPEAT);
        return false;
    }
    Logger::debug("LAN Exercise Device: Resolving %s host %s:%d", device->info.name.c_str(), device->address.c_str(),
                  device->port);
    asio::ip::tcp::resolver resolver(eventLoop->getIoService());
    std::vector<asio::ip::tcp::endpoint> endpoints;
    std::error_code error;
    for (const auto& address : device->addresses) {
        std::error_code addressError;
        for (const auto& entry : resolver.resolve(address, device->portText, addressError)) {
            endpoints.push_back(entry.endpoint());
        }
        if (addressError) error = addressError;
    }
    if (endpoints.empty()) {
        if (!error) error = asio::error::host_not_found;
        Logger::error("LAN Exercise Device: Error resolving %s host %s:%d [%d] %s", device->info.name.c_str(),
                      device->address.c_str(), device->port, error.value(), error.message().c_str());
        device->info.outcome = NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_CONNECTING;
        report(*device);
        return false;
    }
    device->endpoints = std::move(endpoints);
    device->resolving = false;
    return true;
}

// A responder multicasts a record at most once a second (RFC 6762, section 6) and may leave a query unanswered
// that comes just after it did; the query is asked again after 1, 2, 4 ... seconds while the device waits.
void LanExerciseDeviceService::repeatResolving(const std::shared_ptr<LanExerciseDevice>& device,
                                               std::chrono::milliseconds wait) {
    device->resolveTimer.expires_after(wait);
    device->resolveTimer.async_wait([this, device, wait](const std::error_code& error) {
        if (error == asio::error::operation_aborted || !device->resolving || shuttingDown.load()) return;
        if (deviceAt(device->info.handle) != device) return;  // evicted meanwhile
        resolveDevice(device);
        repeatResolving(device, wait * 2);
    });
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
    device->resolveTimer.cancel();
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
    // The attempt is over: an answer arriving later does not connect the device behind the game's back.
    device->resolving = false;
    device->endpoints = {};
    ++device->attempt;
    ++device->connection;
    device->pendingWrites.clear();
    if (shuttingDown.load()) return;
    device->info.status = LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_DISCONNECTED;
    device->info.outcome = outcome;
    statistics->registerConnectedDevice("", "", 0);
    report(*device);
    closeDiscoveryWhenUnused();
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
        if (messageCallback && !shuttingDown.load()) {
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
    if (messageCallback && !shuttingDown.load()) {
        messageCallback(device->info, std::vector<uint8_t>(buffer, buffer + device->headerSize));
    }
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
