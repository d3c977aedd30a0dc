#pragma once
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "QavraNetwork/LocalDeviceRecords.h"
#include "QavraNetwork/Optional.h"

namespace qavra_network {

// One device found on the network: what its mDNS records said (written by the record table), and its TCP link
// (written by the links). Loop thread of the service that made it.
struct LanExerciseDevice {
    static constexpr size_t RECEIVE_BUFFER_SIZE = 1050;

    explicit LanExerciseDevice(asio::io_context& context)
        : socket(context),
          connectTimer(context),
          inactivityTimer(context),
          reconnectTimer(context),
          resolveTimer(context),
          receiveBuffer(RECEIVE_BUFFER_SIZE) {}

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
    LanExerciseDeviceInfo info;
    size_t attributeBytes = 0;   // of the attributes' keys and values
    bool attributesCut = false;  // some were dropped, beyond the bound; logged once
    bool resolved = false;
    bool changed = false;
    uint32_t headerSize = 4;

    // The link.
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
    bool connecting = false;
    bool resolving = false;
    bool reconnect = false;
    // Each attempt and each connection gets a new number, so completions of an abandoned one are ignored.
    uint64_t attempt = 0;
    uint64_t connection = 0;
    // One write at a time, so two messages never interleave on the stream.
    std::deque<std::shared_ptr<std::vector<uint8_t>>> pendingWrites;
    bool writing = false;
};

// The device and its info as the debug lines print them.
std::string dump(const LanExerciseDevice& device);

}  // namespace qavra_network
