/*
 * Drives one client's socket as two chains of asynchronous operations on a shared state. The
 * reading chain starts in start(), takes the two preamble bytes, then loops: length bytes one at a
 * time, body, hand-over to the server, next length. The writing chain is fed by sendMessage()
 * through the queue, and each completed write starts the next. The inactivity timer runs beside
 * them and is re-armed by what arrives, not by what is sent. Failures are reported to the server,
 * and close() ends the chains by changing the state their handlers check.
 */
#include "vop/VopClientConnection.h"

#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstdio>

#include "util/Logger.h"

namespace qavra_network::vop {

std::string toHex(uint8_t byte) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", byte);
    return text;
}

VopClientConnection::VopClientConnection(VopConnectionListener& server, uint32_t handle,
                                         std::shared_ptr<asio::ip::tcp::socket> socket, asio::io_context& context,
                                         std::chrono::seconds inactivityTimeout)
    : server(server),
      handle(handle),
      socket(std::move(socket)),
      inactivityTimer(context),
      inactivityTimeout(inactivityTimeout) {
    // Room for the largest body accepted, so resizing for a message does not reallocate.
    messageBuffer.reserve(MAX_MESSAGE_SIZE);
}

VopClientConnection::~VopClientConnection() { close(); }

// Writes seven bits at a time, lowest first, with bit 7 set on all but the last byte: 300 becomes
// 0xAC 0x02. Zero still takes one byte, hence the do-while. The caller must provide up to 10 bytes
// of room for a 64-bit value.
size_t VopClientConnection::encodeVarint(uint64_t value, uint8_t* out) {
    size_t count = 0;
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value != 0) byte |= 0x80;
        out[count++] = byte;
    } while (value != 0);
    return count;
}

// Returns how many bytes the number took, and leaves value untouched when it returns 0. For 0xAC
// 0x02 it adds 0x2C and 2 << 7, giving 300 and a count of 2.
size_t VopClientConnection::decodeVarint(const uint8_t* in, size_t length, uint64_t& value) {
    const size_t limit = length < MAX_VARINT_BYTES ? length : MAX_VARINT_BYTES;
    uint64_t result = 0;
    for (size_t i = 0; i < limit; ++i) {
        result |= static_cast<uint64_t>(in[i] & 0x7F) << (7 * i);
        if ((in[i] & 0x80) == 0) {
            value = result;
            return i + 1;
        }
    }
    return 0;
}

// The handlers take shared_from_this(), so a shared_ptr must already own the connection; this
// could not be done in the constructor.
void VopClientConnection::start() {
    Logger::debug("VopClientConnection[%u]: Starting, waiting for preamble", handle);
    resetInactivityTimer();
    readPreamble();
}

std::string VopClientConnection::getRemoteAddress() const {
    if (!socket || !socket->is_open()) return "";
    std::error_code error;
    // The error_code overload keeps a peer that has just gone from raising an exception; the
    // caller gets an empty string instead.
    auto endpoint = socket->remote_endpoint(error);
    if (error) return "";
    return endpoint.address().to_string();
}

void VopClientConnection::resetInactivityTimer() {
    // Setting a new expiry cancels the wait still pending, whose handler then runs with
    // operation_aborted and is ignored.
    inactivityTimer.expires_after(inactivityTimeout);
    inactivityTimer.async_wait(
        [self = shared_from_this()](const std::error_code& error) { self->onInactivityTimeout(error); });
}

void VopClientConnection::onInactivityTimeout(const std::error_code& error) const {
    if (error == asio::error::operation_aborted) return;
    // A wait that expired just as the timer was re-armed is not a timeout.
    if (inactivityTimer.expiry() > std::chrono::steady_clock::now()) return;
    if (state == VopConnectionState::AWAITING_PREAMBLE || state == VopConnectionState::OPEN) {
        server.onClientError(handle, "Inactivity timeout");
    }
}

void VopClientConnection::readPreamble() {
    if (state != VopConnectionState::AWAITING_PREAMBLE) return;
    asio::async_read(*socket, asio::buffer(readBuffer.data(), 2),
                     [self = shared_from_this()](const std::error_code& error, size_t bytes) {
                         self->handlePreamble(error, bytes);
                     });
}

void VopClientConnection::handlePreamble(const std::error_code& error, size_t bytes) {
    if (closed()) return;
    if (error) {
        handleError("reading preamble", error);
        return;
    }
    if (bytes < 2) {
        handleError("incomplete preamble", std::error_code(EMSGSIZE, std::generic_category()));
        return;
    }
    if (readBuffer[0] != MAGIC) {
        server.onClientError(handle, "Invalid magic byte: 0x" + toHex(readBuffer[0]) + " (expected 0x" + toHex(MAGIC) +
                                         ")");
        return;
    }
    // The second byte carries the version in its low seven bits and a flag in bit 7: 0x80 is
    // version 0 with the flag set, while 0x01 is version 1 and is refused below.
    version = readBuffer[1] & 0x7F;
    encrypted = (readBuffer[1] & 0x80) != 0;
    Logger::debug("VopClientConnection[%u]: Preamble received - version=%u, encrypted=%s", handle,
                  static_cast<unsigned>(version), encrypted ? "true" : "false");
    if (version != MAX_SUPPORTED_VERSION) {
        server.onClientError(handle, "Unsupported protocol version: " + std::to_string(version) +
                                         " (max supported: " + std::to_string(MAX_SUPPORTED_VERSION) + ")");
        return;
    }
    // The state is opened before the server is told, and the server is told before the first frame
    // is read, so it hears of the handshake ahead of any message. If it closes the connection in
    // that call, readFrame() sees this and reads nothing.
    state = VopConnectionState::OPEN;
    resetInactivityTimer();
    server.onHandshakeComplete(handle);
    readFrame();
}

void VopClientConnection::readMessageLength() {
    if (closed()) return;
    asio::async_read(*socket, asio::buffer(readBuffer.data(), 1), [self = shared_from_this()](
                                                                      const std::error_code& error, size_t) {
        if (self->closed()) return;
        if (error) {
            self->handleError("reading message length", error);
            return;
        }
        // Every length byte is activity, an empty frame's too: a client may keep its link that way. One that never
        // reads what it is sent is dropped by the bound on its sends instead.
        self->resetInactivityTimer();
        // messageBuffer gathers the length bytes first and the body later, so it must be empty
        // whenever a new frame begins.
        self->messageBuffer.push_back(self->readBuffer[0]);
        if (self->readBuffer[0] & 0x80) {
            // A tenth byte that still has bit 7 set ends the connection's reading, since a 64-bit
            // length never needs an eleventh.
            if (self->messageBuffer.size() < MAX_VARINT_BYTES) {
                self->readMessageLength();
            } else {
                self->handleError("varint too long", std::error_code(EINVAL, std::generic_category()));
            }
            return;
        }
        uint64_t length = 0;
        if (decodeVarint(self->messageBuffer.data(), self->messageBuffer.size(), length) == 0) {
            self->handleError("invalid varint", std::error_code(EINVAL, std::generic_category()));
            return;
        }
        // Drops the length bytes before the buffer is used again; after an empty frame, they would
        // otherwise be decoded as part of the next length.
        self->messageBuffer.clear();
        if (length == 0) {
            Logger::warn("VopClientConnection[%u]: Received zero-length message", self->handle);
            // An empty frame has no body to read and is not passed to the server.
            self->readMessageLength();
        } else if (length <= MAX_MESSAGE_SIZE) {
            // The size is checked before the buffer is resized, so a client cannot make us
            // allocate more than the limit: 65536 is accepted, 65537 is not.
            self->readMessageBody(static_cast<size_t>(length));
        } else {
            Logger::warn("VopClientConnection[%u]: Message too large: %llu bytes (max=%zu)", self->handle,
                         static_cast<unsigned long long>(length), MAX_MESSAGE_SIZE);
            self->server.onClientError(self->handle, "Message too large");
        }
    });
}

void VopClientConnection::readMessageBody(size_t length) {
    if (closed()) return;
    messageBuffer.resize(length);
    asio::async_read(*socket, asio::buffer(messageBuffer.data(), length),
                     [self = shared_from_this(), length](const std::error_code& error, size_t bytes) {
                         if (self->closed()) return;
                         if (error) {
                             self->handleError("reading message body", error);
                             return;
                         }
                         if (bytes < length) {
                             self->handleError("incomplete message body",
                                               std::error_code(EMSGSIZE, std::generic_category()));
                             return;
                         }
                         self->resetInactivityTimer();
                         // The server gets a pointer into messageBuffer, which is cleared right
                         // after and refilled by the next frame, so the data is good only during
                         // the call.
                         self->processMessage(self->messageBuffer.data(), length);
                         self->messageBuffer.clear();
                         self->readFrame();
                     });
}

void VopClientConnection::processMessage(const uint8_t* data, size_t length) const {
    // The dump takes three characters per byte, so it is built only when it will be logged.
    if (Logger::shouldLog(LogLevel::Debug)) {
        std::string hex;
        hex.reserve(length * 3);
        char digits[4];
        for (size_t i = 0; i < length; ++i) {
            std::snprintf(digits, sizeof digits, i == 0 ? "%02x" : " %02x", data[i]);
            hex += digits;
        }
        Logger::debug("VopClientConnection[%u]: Message length=%zu, data=%s", handle, length, hex.c_str());
    }
    server.onClientMessage(handle, data, length);
}

void VopClientConnection::sendMessage(const uint8_t* data, size_t length) {
    if (state == VopConnectionState::CLOSING || state == VopConnectionState::CLOSED) {
        Logger::warn("VopClientConnection[%u]: Cannot send message, connection is closed", handle);
        return;
    }
    if (!socket || !socket->is_open()) {
        Logger::warn("VopClientConnection[%u]: Cannot send message, socket is not open", handle);
        return;
    }
    // Allocated with room for the longest prefix, then cut to the real one: a payload of 300 bytes
    // has a prefix of 2 and ends as a frame of 302.
    auto frame = std::make_shared<std::vector<uint8_t>>(MAX_VARINT_BYTES + length);
    const size_t prefix = encodeVarint(length, frame->data());
    std::copy(data, data + length, frame->begin() + static_cast<std::ptrdiff_t>(prefix));
    frame->resize(prefix + length);
    Logger::debug("VopClientConnection[%u]: Sending message of %zu bytes (varint: %zu bytes, payload: %zu bytes)",
                  handle, frame->size(), prefix, length);
    if (!sendQueue.push(std::move(frame))) {
        // A client that does not read what it is sent fails as a write to it would.
        handleError("sending message", std::make_error_code(std::errc::no_buffer_space));
        return;
    }
    // With a write already under way, the frame just waits; that write's completion will pick it
    // up. Starting another here could mix two frames on the stream.
    if (!sendQueue.writing()) writeNext();
}

void VopClientConnection::writeNext() {
    if (closed()) return;
    auto frame = sendQueue.next();
    if (!frame) return;
    // asio does not own the memory it writes from, so the handler holds the frame until the write
    // ends, even if close() empties the queue meanwhile.
    asio::async_write(*socket, asio::buffer(*frame),
                      [self = shared_from_this(), frame](const std::error_code& error, size_t written) {
                          if (self->closed()) return;
                          // Gives the frame's bytes back to the queue's bound, and must come
                          // before writeNext(), which puts another buffer in its place.
                          self->sendQueue.written(frame);
                          if (error) {
                              self->handleError("sending message", error);
                              return;
                          }
                          if (written != frame->size()) {
                              self->server.onClientError(self->handle, "Incomplete write: " + std::to_string(written) +
                                                                           "/" + std::to_string(frame->size()) +
                                                                           " bytes");
                              return;
                          }
                          Logger::debug("VopClientConnection[%u]: Successfully sent %zu bytes", self->handle, written);
                          self->writeNext();
                      });
}

// Sorts failures for the server: a cancelled operation is silent, an end of stream is a plain
// removal, and anything else is reported as a client error. It does not close the socket itself.
void VopClientConnection::handleError(const std::string& context, const std::error_code& error) const {
    if (state == VopConnectionState::CLOSING || state == VopConnectionState::CLOSED) return;
    if (error == asio::error::operation_aborted) return;
    if (error == asio::error::eof) {
        Logger::debug("VopClientConnection[%u]: Connection closed by peer", handle);
        server.removeClient(handle);
        return;
    }
    Logger::warn("VopClientConnection[%u]: Error %s: [%d] %s", handle, context.c_str(), error.value(),
                 error.message().c_str());
    server.onClientError(handle, context + ": " + error.message());
}

// May be called repeatedly, and the destructor relies on that. The state changes first, so
// handlers that run later find the connection closed. Cancelling the timer and closing the socket
// make pending operations finish, which releases the shared pointers their handlers hold.
void VopClientConnection::close() {
    if (state == VopConnectionState::CLOSING || state == VopConnectionState::CLOSED) return;
    state = VopConnectionState::CLOSING;
    Logger::debug("VopClientConnection[%u]: Closing", handle);
    inactivityTimer.cancel();
    if (socket && socket->is_open()) {
        // Shutdown fails if the peer has already gone; that must not keep the socket from being
        // closed.
        std::error_code ignored;
        socket->shutdown(asio::socket_base::shutdown_both, ignored);
        socket->close(ignored);
    }
    sendQueue.clear();
    state = VopConnectionState::CLOSED;
}

}  // namespace qavra_network::vop
