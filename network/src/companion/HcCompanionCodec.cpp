#include <utility>

#include "encryption/Codec.h"

#include "companion/CompanionCodec.h"

namespace qavra_network {

namespace {

class HcCompanionCodec : public CompanionCodec {
public:
    HcCompanionCodec() = default;
    explicit HcCompanionCodec(std::shared_ptr<protocol_encryption::ConnectionIdLedger> ledger) {
        codec.setConnectionIdLedger(std::move(ledger));
    }
    bool loadKey(const std::string& key) override { return codec.setKey(key); }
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

std::unique_ptr<CompanionCodec> makeHcCompanionCodec() { return std::make_unique<HcCompanionCodec>(); }

std::unique_ptr<CompanionCodec> makeHcCompanionCodec(std::shared_ptr<protocol_encryption::ConnectionIdLedger> ledger) {
    return std::make_unique<HcCompanionCodec>(std::move(ledger));
}

}  // namespace qavra_network
