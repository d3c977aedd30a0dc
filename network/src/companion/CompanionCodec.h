#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace protocol_encryption {
class ConnectionIdLedger;
}

namespace qavra_network {

// The frame codec as the companion link uses it; the link's own codec is the session codec built for the
// phone (device type 2, encode channel 3, decode channel 4). Used only on the link's I/O thread (and by
// start before that thread runs).
class CompanionCodec {
public:
    virtual ~CompanionCodec() = default;
    // Takes a key of exactly 16 bytes (not all zero); both directions use it from their next frame. Any other
    // key is refused and leaves the codec unable to seal anything.
    virtual bool loadKey(const std::string& key) = 0;
    virtual bool newConnection(std::string& error) = 0;
    // Both answer the output length, or a negative value with the error text.
    virtual int encodeDirect(const uint8_t* in, std::size_t length, uint8_t* out, std::size_t capacity,
                             std::string& error) = 0;
    virtual int decodeDirect(const uint8_t* in, std::size_t length, uint8_t* out, std::size_t capacity,
                             std::string& error) = 0;
};

// The codec every controller uses unless it was given another one.
std::unique_ptr<CompanionCodec> makeHcCompanionCodec();
// The same codec taking its connection ids from the given ledger instead of the process-wide one.
std::unique_ptr<CompanionCodec> makeHcCompanionCodec(std::shared_ptr<protocol_encryption::ConnectionIdLedger> ledger);

}  // namespace qavra_network
