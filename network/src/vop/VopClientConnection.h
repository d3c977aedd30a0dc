#pragma once
#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "util/WriteQueue.h"
#include "vop/VopConnectionListener.h"

namespace qavra_network::vop {

enum class VopConnectionState : uint32_t { AWAITING_PREAMBLE = 0, OPEN = 1, CLOSING = 2, CLOSED = 3 };

// Two upper-case hexadecimal digits.
std::string toHex(uint8_t byte);

// One accepted client of the local server: checks the preamble, cuts the stream into varint-framed payloads,
// writes the game's payloads and drops a silent client, telling the server through its VopConnectionListener.
// Runs on the server's loop thread only (the destructor may run on the owner's thread after the loop has ended).
class VopClientConnection : public std::enable_shared_from_this<VopClientConnection> {
public:
    static constexpr uint8_t MAGIC = 0x51;
    static constexpr uint8_t MAX_SUPPORTED_VERSION = 0;
    static constexpr size_t MAX_MESSAGE_SIZE = 65536;
    static constexpr size_t MAX_VARINT_BYTES = 10;
    // What the game's messages to one client may make us hold while the client does not read them; a send past it
    // fails. A message alone is always taken, and a local client that reads keeps what waits at a few messages:
    // this is 128 of the largest size a client may send us.
    static constexpr size_t MAX_QUEUED_BYTES = 8 * 1024 * 1024;

    VopClientConnection(VopConnectionListener& server, uint32_t handle, std::shared_ptr<asio::ip::tcp::socket> socket,
                        asio::io_context& context, std::chrono::seconds inactivityTimeout);
    ~VopClientConnection();
    VopClientConnection(const VopClientConnection&) = delete;
    VopClientConnection& operator=(const VopClientConnection&) = delete;

    void start();
    void close();
    void sendMessage(const uint8_t* data, size_t length);
    std::string getRemoteAddress() const;
    VopConnectionState getState() const { return state; }

    static size_t encodeVarint(uint64_t value, uint8_t* out);
    // The bytes up to and including the first without bit 7 among the first min(length, 10); 0 when none.
    static size_t decodeVarint(const uint8_t* in, size_t length, uint64_t& value);

private:
    // A completion queued before close() still runs; it must neither read on nor speak for the client.
    bool closed() const { return state == VopConnectionState::CLOSING || state == VopConnectionState::CLOSED; }
    void resetInactivityTimer();
    void readPreamble();
    void handlePreamble(const std::error_code& error, size_t bytes);
    void readFrame() { readMessageLength(); }
    void readMessageLength();
    void readMessageBody(size_t length);
    void processMessage(const uint8_t* data, size_t length) const;
    void handleError(const std::string& context, const std::error_code& error) const;
    void onInactivityTimeout(const std::error_code& error) const;
    void writeNext();

    VopConnectionListener& server;
    uint32_t handle;
    std::shared_ptr<asio::ip::tcp::socket> socket;
    asio::steady_timer inactivityTimer;
    std::chrono::seconds inactivityTimeout;
    VopConnectionState state = VopConnectionState::AWAITING_PREAMBLE;
    uint8_t version = 0;
    bool encrypted = false;
    std::array<uint8_t, 4096> readBuffer{};
    std::vector<uint8_t> messageBuffer;
    // Each frame keeps its own buffer until its write completes; one write at a time keeps them in order.
    WriteQueue sendQueue{MAX_QUEUED_BYTES};
};

}  // namespace qavra_network::vop
