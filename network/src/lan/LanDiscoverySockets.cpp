/*
 * Opens one UDP socket per local IPv4 address for multicast DNS, sends queries through all of them
 * and passes the responses to a handler. Sockets are set up first and listened on in a separate
 * step; each then waits for readability, reads one datagram and waits again for as long as the
 * owner wants answers. Because every socket is bound to the same port on all addresses, a group
 * datagram can arrive on several of them, so the code picks one socket to take it and works out
 * the interface it really came in on. Replacing the sockets opens the new ones first, then reads
 * out and closes the old ones.
 */
#include "lan/LanDiscoverySockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <cstdio>
#include <cstring>

#include "lan/LanText.h"
#include "util/Logger.h"

namespace qavra_network {

// One socket with what its pending wait needs. It is held by shared_ptr because the wait's handler
// may still run after the socket has left the list.
struct LanDiscoverySockets::DiscoverySocket {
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

    // The name is the shortened one that configureDiscoverySockets stores; address and netmask are
    // complete.
    LanInterfaceAddress arrival() const { return {interfaceName, interfaceAddress, netmask}; }
};

// Reads one datagram without blocking, using recvmsg because the arrival interface and the
// destination address come as control data. Returns false with the system's error, would-block
// included, and then leaves datagram untouched. An empty datagram is a success with length 0, and
// one longer than capacity is cut to it.
bool LanDiscoverySockets::receiveDatagram(asio::ip::udp::socket& socket, uint8_t* buffer, size_t capacity,
                                          Datagram& datagram, std::error_code& error) {
    sockaddr_in from{};
    iovec part{buffer, capacity};
    // The control macros read cmsghdr structures in place, so the bytes need that type's
    // alignment; CMSG_SPACE counts the header and padding as well as the payload.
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
    // Callers may pass the same Datagram again, so an earlier interface or multicast mark must not
    // survive when this datagram brings no packet information.
    datagram = Datagram{};
    datagram.length = static_cast<size_t>(count);
    datagram.sender = asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
        if (entry->cmsg_level != IPPROTO_IP || entry->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info{};
        // Copied out because the payload need not be aligned for in_pktinfo.
        std::memcpy(&info, CMSG_DATA(entry), sizeof info);
        datagram.interfaceIndex = static_cast<unsigned>(info.ipi_ifindex);
        datagram.multicast = IN_MULTICAST(ntohl(info.ipi_addr.s_addr));
    }
    return true;
}

LanDiscoveryNetwork LanDiscoveryNetwork::system() {
    LanDiscoveryNetwork network;
    network.destination = asio::ip::udp::endpoint(asio::ip::make_address_v4("224.0.0.251"), 5353);
    network.listInterfaces = []() -> std::optional<std::vector<LanInterfaceAddress>> {
        ifaddrs* list = nullptr;
        // A failed call gives nullopt, which differs from an empty list: configureDiscoverySockets
        // reports -1 sockets for the first and 0 for the second.
        if (getifaddrs(&list) != 0) return std::nullopt;
        std::vector<LanInterfaceAddress> result;
        for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            // An entry may have no address at all, so the pointer is checked before the family. An
            // interface with two IPv4 addresses gives two entries.
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            const asio::ip::address_v4 address(ntohl(in->sin_addr.s_addr));
            if (address == asio::ip::address_v4::loopback()) continue;
            LanInterfaceAddress usable{entry->ifa_name ? entry->ifa_name : "", address};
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

LanDiscoverySockets::LanDiscoverySockets(asio::io_context& context, LanDiscoveryNetwork network, uint16_t port,
                                         bool unicastResponse, std::shared_ptr<LanExerciseDeviceStatistics> statistics,
                                         AnswerHandler handler, std::function<bool()> wanted)
    : context(context),
      network(std::move(network)),
      port(port),
      unicastResponse(unicastResponse),
      statistics(std::move(statistics)),
      handler(std::move(handler)),
      wanted(std::move(wanted)) {}

LanDiscoverySockets::~LanDiscoverySockets() = default;

// Closed sockets stay in the list until the next configuration, so the list's size does not tell
// whether one is open.
bool LanDiscoverySockets::anyOpen() const {
    return std::any_of(discoverySockets.begin(), discoverySockets.end(),
                       [](const auto& discovery) { return discovery->socket.is_open(); });
}

void LanDiscoverySockets::closeDiscoverySockets() {
    for (auto& discovery : discoverySockets) {
        if (!discovery->socket.is_open()) continue;
        std::error_code error;
        // An unconnected UDP socket commonly reports an error here; it is only logged, and the
        // close follows regardless. Closing ends a pending wait with operation_aborted.
        discovery->socket.shutdown(asio::socket_base::shutdown_both, error);
        if (error) {
            Logger::debug("Error shutting down mDNS UDP socket [%d] %s", error.value(), error.message().c_str());
        }
        discovery->socket.close(error);
        if (error) Logger::debug("Error closing mDNS UDP socket [%d] %s", error.value(), error.message().c_str());
    }
}

// Replaces the whole set of sockets. When the interfaces cannot be listed or no new socket can be
// set up, it returns early and the old sockets stay as they are. It starts no waits: listenAll has
// to follow before answers are received.
void LanDiscoverySockets::configureDiscoverySockets() {
    auto interfaces = network.listInterfaces ? network.listInterfaces() : std::nullopt;
    if (!interfaces) {
        if (Logger::getLogLevel() > static_cast<LogLevel>(0)) std::printf("Unable to get interface addresses\n");
        statistics->discoverySockets(-1);
        Logger::error("LAN Exercise Device: Failed to open any socket");
        return;
    }
    // A socket that is fully set up but not yet owned by asio: its descriptor must be closed by
    // hand if it is not handed over. The entry pointer refers into the interface list, which stays
    // unchanged until the function ends.
    struct Kept {
        int fd;
        std::string address;
        std::string interfaceName;
        const LanInterfaceAddress* entry;
    };
    std::vector<Kept> kept;
    for (const LanInterfaceAddress& entry : *interfaces) {
        // The limit counts sockets that work, so an interface that fails below does not use up a
        // place.
        if (kept.size() >= MAX_DISCOVERY_SOCKETS) break;
        std::string addressText = entry.address.to_string().substr(0, 127);
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) continue;
        // Address and port are shared because all sockets bind the same port, and the old ones are
        // still bound to it while these are set up.
        const int one = 1;
        // With a time-to-live of 1 multicast queries are not forwarded beyond the local network;
        // the loop option lets listeners on this host receive them too.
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
        // A socket outside the group would miss multicast answers on this interface, so the
        // interface is skipped and the descriptor closed.
        if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
            ::close(fd);
            continue;
        }
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof interfaceAddress);
        sockaddr_in bindAddress{};
        bindAddress.sin_family = AF_INET;
        // Bound to every address, since a socket bound to the interface's own address would not be
        // given datagrams sent to the group. The price is that group datagrams reach several
        // sockets, which takesDatagram sorts out.
        bindAddress.sin_addr.s_addr = htonl(INADDR_ANY);
        bindAddress.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&bindAddress), sizeof bindAddress) != 0) {
            ::close(fd);
            continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
        // The shortened name is for logs and arrival(); the pointer keeps the full name for the
        // index lookup. For example, "wlp0s20f3" becomes "wlp0s20", which the system would not
        // recognise.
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
    // Must come before the close, which discards unread datagrams, and before the clear, because
    // takesDatagram still chooses among the old sockets here.
    drainDiscoverySockets();
    closeDiscoverySockets();
    discoverySockets.clear();
    for (Kept& entry : kept) {
        auto discovery = std::make_shared<DiscoverySocket>(context);
        discovery->address = entry.address;
        discovery->interfaceName = entry.interfaceName;
        discovery->interfaceIndex = ::if_nametoindex(entry.entry->name.c_str());
        discovery->interfaceAddress = entry.entry->address;
        discovery->netmask = entry.entry->netmask;
        std::error_code error;
        // On success asio owns the descriptor and closes it; on failure it is still ours, hence
        // the explicit close.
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
void LanDiscoverySockets::drainDiscoverySockets() {
    auto buffer = std::make_unique<std::array<uint8_t, DISCOVERY_BUFFER_SIZE>>();
    const auto sockets = discoverySockets;  // answers may open or close sockets
    for (auto& discovery : sockets) {
        Datagram datagram;
        std::error_code error;
        // Reads until nothing is waiting or an error occurs. The socket is checked each time
        // round, since handling an answer may have closed it.
        while (discovery->socket.is_open() &&
               receiveDatagram(discovery->socket, buffer->data(), buffer->size(), datagram, error)) {
            if (datagram.length == 0 || !takesDatagram(*discovery, datagram.interfaceIndex, datagram.multicast)) {
                continue;
            }
            handle(*discovery, buffer->data(), datagram);
        }
    }
}

// Starts a wait on each open socket. Calling it again adds no second wait where one is pending.
void LanDiscoverySockets::listenAll() {
    const auto sockets = discoverySockets;
    for (auto& discovery : sockets) listenDevice(discovery);
}

// Each socket in the group receives the group's datagrams from every interface: the first socket on the interface
// a datagram came in on takes it, the others pass it over. A datagram sent to one address reaches one socket only.
bool LanDiscoverySockets::takesDatagram(const DiscoverySocket& socket, unsigned interfaceIndex, bool multicast) const {
    if (!multicast) return true;
    const DiscoverySocket* owner = nullptr;
    // Two addresses on one interface give two sockets with the same index; the first open one in
    // the list is the owner, so the datagram is handled once.
    for (const auto& discovery : discoverySockets) {
        if (discovery->socket.is_open() && discovery->interfaceIndex == interfaceIndex) {
            owner = discovery.get();
            break;
        }
    }
    // No open socket is on that interface: the first open one takes the datagram. With sockets on
    // 2 and 3 and a datagram from 7, the socket on 2 takes it if it is first, and the other passes
    // it over.
    for (const auto& discovery : discoverySockets) {
        if (owner != nullptr) break;
        if (discovery->socket.is_open()) owner = discovery.get();
    }
    return owner == nullptr || owner == &socket;
}

// Finds the interface a datagram came in on, which need not be that of the socket that read it, as
// all sockets share one port on every address. Falls back to the reading socket.
const LanDiscoverySockets::DiscoverySocket& LanDiscoverySockets::arrivalInterface(const DiscoverySocket& socket,
                                                                                  unsigned interfaceIndex) const {
    for (const auto& discovery : discoverySockets) {
        // Index 0 must not match: it also marks sockets whose interface name the system did not
        // know.
        if (discovery->interfaceIndex == interfaceIndex && interfaceIndex != 0) return *discovery;
    }
    return socket;
}

void LanDiscoverySockets::listenDevice(const std::shared_ptr<DiscoverySocket>& discovery) {
    // Only open sockets without a pending receive: receives neither pile up nor spin on a closed socket.
    if (!discovery->socket.is_open() || discovery->receiving) return;
    discovery->receiving = true;
    // Only waits for readability and leaves the reading to receiveDatagram, which needs the
    // control data. The captured pointer keeps the socket object alive until the handler has run.
    discovery->socket.async_wait(asio::socket_base::wait_read, [this, discovery](const std::error_code& error) {
        discovery->receiving = false;
        // The socket was closed: nothing is read and no new wait starts.
        if (error == asio::error::operation_aborted) return;
        if (error) {
            Logger::debug("LAN Exercise Device: %s (%s) ANSWER %d bytes from %s:%d: %s", discovery->address.c_str(),
                          discovery->interfaceName.c_str(), 0, "-", 0, "");
        } else {
            receiveAnswer(discovery);
        }
        // Asked after the answer was handled, since that may have ended the need for more. If it
        // closed the socket, listenDevice returns at once.
        if (wanted()) listenDevice(discovery);
    });
}

// Reads one datagram per wait; further ones complete the next wait.
void LanDiscoverySockets::receiveAnswer(const std::shared_ptr<DiscoverySocket>& discovery) {
    Datagram datagram;
    std::error_code error;
    const bool received =
        receiveDatagram(discovery->socket, discovery->buffer.data(), discovery->buffer.size(), datagram, error);
    // The datagram may be gone by now, for instance read by drainDiscoverySockets after the wait
    // had completed.
    if (!received && (error == asio::error::would_block || error == asio::error::try_again)) return;
    if (received && !takesDatagram(*discovery, datagram.interfaceIndex, datagram.multicast)) return;
    discovery->sender = datagram.sender;
    if (lan::debugEnabled()) {
        const std::string sender = datagram.sender.address().to_string();
        Logger::debug("LAN Exercise Device: %s (%s) ANSWER %d bytes from %s:%d: %s", discovery->address.c_str(),
                      discovery->interfaceName.c_str(), static_cast<int>(datagram.length), sender.c_str(),
                      datagram.sender.port(), lan::hexDump(discovery->buffer.data(), datagram.length).c_str());
    }
    if (datagram.length == 0) return;
    handle(*discovery, discovery->buffer.data(), datagram);
}

// Both reading paths end here. Bytes are counted before the check, so ignored messages are
// included. The data lies in a buffer that the next read overwrites, so the handler must copy what
// it wants to keep.
void LanDiscoverySockets::handle(const DiscoverySocket& socket, const uint8_t* data, const Datagram& datagram) {
    statistics->increaseDiscoveryBytesIn(datagram.length);
    if (!isResponse(socket, data, datagram)) {
        if (lan::debugEnabled()) {
            Logger::debug("LAN Exercise Device: Not an answer from %s:%d, ignored",
                          datagram.sender.address().to_string().c_str(), datagram.sender.port());
        }
        statistics->increaseDiscoveryIgnoreMessage();
        return;
    }
    handler(data, datagram.length, datagram.sender, arrivalInterface(socket, datagram.interfaceIndex).arrival());
}

// A query's known answers are not answers, and a responder answers from the mDNS port (section 6). The socket is
// bound to that port on every address, so anyone may send to it: a response sent to this host, not to the group,
// counts only from the network of the interface it came in on (section 11).
bool LanDiscoverySockets::isResponse(const DiscoverySocket& socket, const uint8_t* data,
                                     const Datagram& datagram) const {
    constexpr uint8_t RESPONSE_BIT = 0x80;  // of the flags' first byte
    // The length is tested first so that the flags byte exists; 12 is the size of a DNS header. A
    // flags byte of 0x84 passes, while 0x00, a query, does not.
    if (datagram.length < 12 || (data[2] & RESPONSE_BIT) == 0) return false;
    // Compared with the configured destination, so a network set up with another port works too.
    if (datagram.sender.port() != network.destination.port()) return false;
    if (datagram.multicast) return true;
    const auto sender = datagram.sender.address().to_v4().to_uint();
    auto onNetwork = [&](const DiscoverySocket& own) {
        const uint32_t mask = own.netmask.to_uint();
        return (sender & mask) == (own.interfaceAddress.to_uint() & mask);
    };
    bool interfaceKnown = false;
    // An interface may have several addresses in different networks, and a match with one is
    // enough. The reading socket's own network counts only when no listed socket has the arrival
    // interface.
    for (const auto& discovery : discoverySockets) {
        if (datagram.interfaceIndex == 0 || discovery->interfaceIndex != datagram.interfaceIndex) continue;
        interfaceKnown = true;
        if (onNetwork(*discovery)) return true;
    }
    return !interfaceKnown && onNetwork(socket);
}

// Sends one query for all the names through each socket in the list. False means that the message
// could not be built or that at least one send failed; with no sockets it returns true although
// nothing was sent.
bool LanDiscoverySockets::sendQuery(uint16_t type, const std::vector<std::string>& names) {
    const char* typeName = type == mdns::TYPE_PTR ? "PTR" : type == mdns::TYPE_SRV ? "SRV" : "?";
    const size_t length = mdns::buildQuery(type, names, unicastResponse, queryBuffer.data());
    if (length == 0) {
        statistics->increaseDiscoveryQueryError();
        Logger::error("LAN Exercise Device: Error generating %s query message", typeName);
        return false;
    }
    if (lan::debugEnabled()) {
        Logger::debug("LAN Exercise Device: %s QUERY: %s", typeName, lan::hexDump(queryBuffer.data(), length).c_str());
    }
    unsigned failures = 0;
    for (auto& discovery : discoverySockets) {
        statistics->increaseDiscoveryBytesOut(length);
        std::error_code error;
        // A failure does not stop the loop: if one of three sockets fails, the other two still
        // send, one error is counted and the result is false. The bytes were counted before, so
        // failed sends are included.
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

}  // namespace qavra_network
