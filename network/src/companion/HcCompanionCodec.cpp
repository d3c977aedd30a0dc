/*
 * Adapts one HcClientCodec to the CompanionCodec interface: each call goes straight to the codec
 * and its result comes back unchanged. The two factories differ only in the ledger and the counter
 * limit, which the constructor installs before a key is loaded or a frame passes. With no usable
 * key, the connection and frame calls fail with the codec's error text.
 */
#include <utility>

#include "encryption/Codec.h"
#include "encryption/ConnectionIdStore.h"

#include "companion/CompanionCodec.h"

namespace qavra_network {

namespace {

// encodeDirect hands the codec's return code on untranslated, so a caller that compares it with
// CONNECTION_SPENT relies on both constants being equal.
static_assert(CompanionCodec::CONNECTION_SPENT == protocol_encryption::Codec::COUNTER_SPENT);

class HcCompanionCodec : public CompanionCodec {
public:
    HcCompanionCodec(std::shared_ptr<protocol_encryption::ConnectionIdLedger> ledger, uint32_t encodeCounterLimit) {
        codec.setConnectionIdLedger(std::move(ledger));
        codec.setEncodeCounterLimit(encodeCounterLimit);
    }
    // A server or caller may hand over a longer secret; its first 16 bytes are the key.
    bool loadKey(const std::string& key) override {
        // A 20-byte secret is cut to 16, while a 10-byte one stays 10 bytes long, so setKey
        // refuses it and this returns false.
        return codec.setKey(key.substr(0, protocol_encryption::Codec::KEY_LENGTH));
    }
    std::error_code reserveConnectionId() override { return codec.reserveConnectionId(); }
    bool newConnection(std::string& error) override { return codec.newConnection(error); }
    int encodeDirect(const uint8_t* in, std::size_t length, uint8_t* out, std::size_t capacity,
                     std::string& error) override {
        return codec.encodeDirect(in, length, out, capacity, error);
    }
    int decodeDirect(const uint8_t* in, std::size_t length, uint8_t* out, std::size_t capacity,
                     std::string& error) override {
        return codec.decodeDirect(in, length, out, capacity, error);
    }

private:
    protocol_encryption::HcClientCodec codec;
};

}  // namespace

std::unique_ptr<CompanionCodec> makeHcCompanionCodec() {
    using protocol_encryption::ConnectionIdLedger;
    using protocol_encryption::ConnectionIdStore;
    return std::make_unique<HcCompanionCodec>(ConnectionIdLedger::durable(ConnectionIdStore::defaultPath()), UINT32_MAX);
}

std::unique_ptr<CompanionCodec> makeHcCompanionCodec(std::shared_ptr<protocol_encryption::ConnectionIdLedger> ledger,
                                                     uint32_t encodeCounterLimit) {
    return std::make_unique<HcCompanionCodec>(std::move(ledger), encodeCounterLimit);
}

}  // namespace qavra_network
