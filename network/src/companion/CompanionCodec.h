#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace protocol_encryption {
class ConnectionIdLedger;
}

namespace qavra_network {

// The frame codec as the companion link uses it; the link's own codec is the session codec built for the
// phone (device type 2, encode channel 3, decode channel 4). Used only on the link's I/O thread (and by
// start before that thread runs).
class CompanionCodec {
public:
    // What encodeDirect answers when the connection can seal no more frames: the link must connect again.
    static constexpr int CONNECTION_SPENT = -2;

    virtual ~CompanionCodec() = default;
    // Takes the first 16 bytes of a key of at least 16 bytes (not all zero); both directions use them from their
    // next frame. A shorter or all-zero key is refused and leaves the codec unable to seal anything.
    virtual bool loadKey(const std::string& key) = 0;
    // Makes sure the next connection's id is recorded as used for this key, also for later processes (the
    // phone's key outlives the game); the error when it cannot be.
    virtual std::error_code reserveConnectionId() = 0;
    virtual bool newConnection(std::string& error) = 0;
    // Both answer the output length, or a negative value with the error text.
    virtual int encodeDirect(const uint8_t* in, std::size_t length, uint8_t* out, std::size_t capacity,
                             std::string& error) = 0;
    virtual int decodeDirect(const uint8_t* in, std::size_t length, uint8_t* out, std::size_t capacity,
                             std::string& error) = 0;
};

// The codec every controller uses unless it was given another one: its connection ids are recorded in the
// library's store (ConnectionIdStore::defaultPath at the time of the call).
std::unique_ptr<CompanionCodec> makeHcCompanionCodec();
// The same codec taking its connection ids from the given ledger; a counter limit below the largest counter lets
// tests reach the end of a connection's frames.
std::unique_ptr<CompanionCodec> makeHcCompanionCodec(std::shared_ptr<protocol_encryption::ConnectionIdLedger> ledger,
                                                     uint32_t encodeCounterLimit = UINT32_MAX);

}  // namespace qavra_network
