#pragma once
#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lan/LanDiscoveryNetwork.h"
#include "lan/LanExerciseDeviceStatistics.h"
#include "lan/Mdns.h"

namespace qavra_network {

// The mDNS sockets, one per usable IPv4 interface: opened afresh on demand, each answer taken once by the socket of
// the interface it came in on, queries sent on every one. Only responses reach the handler: the response bit set,
// sent from the port the queries go to, and sent to the group or from the network of the interface it came in on
// (RFC 6762, sections 6 and 11). Loop thread of the service.
class LanDiscoverySockets {
public:
    static constexpr size_t MAX_DISCOVERY_SOCKETS = 32;
    // The largest multicast DNS message (RFC 6762, section 17): a responder answering for many devices, or one with
    // a long TXT record, sends more than a thousand bytes.
    static constexpr size_t DISCOVERY_BUFFER_SIZE = 9000;

    // One received answer and the interface it came in on; the bytes are valid during the call only.
    using AnswerHandler = std::function<void(const uint8_t* data, size_t length, const asio::ip::udp::endpoint& sender,
                                             const LanInterfaceAddress& arrival)>;

    // wanted tells whether the sockets are still needed when a receive completes: the next one is started only then.
    LanDiscoverySockets(asio::io_context& context, LanDiscoveryNetwork network, uint16_t port, bool unicastResponse,
                        std::shared_ptr<LanExerciseDeviceStatistics> statistics, AnswerHandler handler,
                        std::function<bool()> wanted);
    ~LanDiscoverySockets();
    LanDiscoverySockets(const LanDiscoverySockets&) = delete;
    LanDiscoverySockets& operator=(const LanDiscoverySockets&) = delete;

    // Opens a socket per usable interface; the old ones are read dry and closed once at least one new one is open.
    void configureDiscoverySockets();
    // Starts a receive on each open socket without one.
    void listenAll();
    void closeDiscoverySockets();
    bool anyOpen() const;
    // Sends one query on every socket; false when it could not be built or a send failed.
    bool sendQuery(uint16_t type, const std::vector<std::string>& names);
    // No query goes out after this.
    void forgetDestination() { network.destination = asio::ip::udp::endpoint(); }

private:
    struct DiscoverySocket;
    struct Datagram {
        size_t length = 0;  // cut to the buffer when the datagram was longer
        asio::ip::udp::endpoint sender;
        unsigned interfaceIndex = 0;  // the interface it came in on
        bool multicast = false;       // sent to the group rather than to this host
    };

    // Reads one waiting datagram without blocking, with the interface it came in on.
    static bool receiveDatagram(asio::ip::udp::socket& socket, uint8_t* buffer, size_t capacity, Datagram& datagram,
                                std::error_code& error);

    void drainDiscoverySockets();
    void listenDevice(const std::shared_ptr<DiscoverySocket>& socket);
    void receiveAnswer(const std::shared_ptr<DiscoverySocket>& socket);
    bool takesDatagram(const DiscoverySocket& socket, unsigned interfaceIndex, bool multicast) const;
    bool isResponse(const DiscoverySocket& socket, const uint8_t* data, const Datagram& datagram) const;
    // Hands a datagram that one socket took to the handler, when it is a response.
    void handle(const DiscoverySocket& socket, const uint8_t* data, const Datagram& datagram);
    const DiscoverySocket& arrivalInterface(const DiscoverySocket& socket, unsigned interfaceIndex) const;

    asio::io_context& context;
    LanDiscoveryNetwork network;
    uint16_t port;
    bool unicastResponse;
    std::shared_ptr<LanExerciseDeviceStatistics> statistics;
    AnswerHandler handler;
    std::function<bool()> wanted;
    std::vector<std::shared_ptr<DiscoverySocket>> discoverySockets;
    std::array<uint8_t, mdns::QUERY_BUFFER_SIZE> queryBuffer{};
};

}  // namespace qavra_network
