#pragma once
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QavraNetwork/LocalDeviceRecords.h"
#include "QavraNetwork/Optional.h"
#include "util/WriteQueue.h"

namespace qavra_network {

class LanDeviceLinks;

// A device's TCP link and what is under way to make it. LanDeviceLinks alone changes it; the rest of the service
// reads it. Loop thread of the service.
class LanDeviceLink {
public:
    static constexpr size_t RECEIVE_BUFFER_SIZE = 1050;
    // A device that does not read what it is sent keeps it in its link: beyond this many bytes held, a message is
    // refused as a failed send. The frames are a kilobyte at most and a device reads them as they come; this leaves
    // room for hundreds on top of what the system's socket buffers hold.
    static constexpr size_t MAX_QUEUED_BYTES = 256 * 1024;

    LanDeviceLink(asio::io_context& context, std::chrono::seconds connectTimeout,
                  std::chrono::seconds inactivityTimeout)
        : connectTimeout(connectTimeout),
          inactivityTimeout(inactivityTimeout),
          socket(context),
          connectTimer(context),
          inactivityTimer(context),
          reconnectTimer(context),
          queryTimer(context),
          receiveBuffer(RECEIVE_BUFFER_SIZE) {}

    // A connection attempt is under way.
    bool connecting() const { return attemptUnderWay; }
    // Its SRV query was sent: the device waits for an answer with its address and port.
    bool resolving() const { return waitingForAddress; }
    // Dropped for inactivity: an answer that names the device connects it again.
    bool reconnect() const { return reconnectDue; }
    // A connection to the address and port the records gave failed, and no kept record took their place: they are
    // used again once an answer gives them again.
    bool addressFailed() const { return addressStale; }
    bool idle() const { return !attemptUnderWay && !waitingForAddress && !reconnectDue; }
    // For a device that leaves the table: nothing of its link runs any more.
    void cancelTimers() {
        connectTimer.cancel();
        inactivityTimer.cancel();
        reconnectTimer.cancel();
        queryTimer.cancel();
    }

private:
    friend class LanDeviceLinks;

    std::chrono::seconds connectTimeout;
    std::chrono::seconds inactivityTimeout;
    Optional<bool> tcpNoDelay;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    asio::ip::tcp::socket socket;
    asio::steady_timer connectTimer;
    bool deadlineArmed = false;  // the connect timer runs
    asio::steady_timer inactivityTimer;
    asio::steady_timer reconnectTimer;
    // Spaces the SRV queries for the device's name; while it runs, no query for the name goes out.
    asio::steady_timer queryTimer;
    bool queryTimerArmed = false;
    std::chrono::milliseconds queryInterval{0};  // the wait after the next query; 0 before the first
    // Connections in a row that broke before delivering a message.
    unsigned brokenConnections = 0;
    std::vector<uint8_t> receiveBuffer;
    bool attemptUnderWay = false;
    bool waitingForAddress = false;
    bool reconnectDue = false;
    bool addressStale = false;
    // The discovery cycle in which an answer last restarted the link.
    std::optional<uint64_t> restartedInCycle;
    // Each attempt and each connection gets a new number, so completions of an abandoned one are ignored.
    uint64_t attempt = 0;
    uint64_t connection = 0;
    WriteQueue writes{MAX_QUEUED_BYTES};
};

// Where an SRV record says a device is reached.
struct LanServiceTarget {
    std::string host;
    uint16_t port = 0;
};

// One device found on the network: what its mDNS records said (written by the answer handling) and its TCP link.
// Loop thread of the service that made it.
struct LanExerciseDevice {
    explicit LanExerciseDevice(asio::io_context& context, std::chrono::seconds connectTimeout = {},
                               std::chrono::seconds inactivityTimeout = {})
        : link(context, connectTimeout, inactivityTimeout) {}

    // Address and port known, and not found wanting since the records gave them.
    bool resolved() const { return !addresses.empty() && port != 0 && !link.addressFailed(); }

    // From the records.
    std::string serviceType;
    std::string vendor;
    std::string address;  // the first of addresses, for the logs
    // Every address the host named by the SRV record has, those on the subnet of the interface the answer came in
    // on first; a connection tries them in this order.
    std::vector<std::string> addresses;
    std::string host;  // target of the SRV record; its A records give the addresses
    uint16_t port = 0;
    std::string portText;
    // SRV records without the cache-flush bit that named another host or port while this one was held, oldest
    // first: they join the set rather than replace it (RFC 6762, section 10.2), and are tried once the held one
    // stops answering, newest first.
    std::vector<LanServiceTarget> keptServices;
    LanExerciseDeviceInfo info;
    size_t attributeBytes = 0;   // of the attributes' keys and values
    bool attributesCut = false;  // some were dropped, beyond the bound; logged once
    // A goodbye withdrew the TXT record: the attributes are the last ones given, until the next record replaces them.
    bool attributesWithdrawn = false;
    bool changed = false;        // to be reported at the end of the answer
    uint32_t headerSize = 4;

    LanDeviceLink link;

    // The device is reached at this host and port from now on; another host's addresses are not this one's.
    void placeService(const std::string& newHost, uint16_t newPort);
    // The held host and port stopped answering: the newest kept record takes their place. False when none is kept.
    bool takeKeptService();
};

// The device and its info as the debug lines print them.
std::string dump(const LanExerciseDevice& device);

}  // namespace qavra_network
