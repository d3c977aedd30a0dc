#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace protocol_encryption {

// Thread-safe. Hands out the connection ids of one key and direction across every codec that ever uses them,
// so that no (key, IV) pair repeats when a client is rebuilt with the key of an earlier one. Ids only grow;
// once all 65536 of a key are spent, that key can start no further connection. Keys are kept as digests.
class ConnectionIdLedger {
public:
    // The ledger every codec uses unless it is given another one.
    static std::shared_ptr<ConnectionIdLedger> processWide();

    // The lowest id never handed out for this key and direction, or false when none is left.
    bool next(const std::array<uint8_t, 16>& key, uint16_t device, uint32_t channel, uint16_t& id);
    // Takes an id the peer moved to; false when that id (or a higher one) was handed out already.
    bool claim(const std::array<uint8_t, 16>& key, uint16_t device, uint32_t channel, uint16_t id);

private:
    using Digest = std::array<uint8_t, 32>;
    static Digest digest(const std::array<uint8_t, 16>& key, uint16_t device, uint32_t channel);

    std::mutex mutex;
    std::map<Digest, uint32_t> nextIds;  // next free id, 65536 when spent
};

}  // namespace protocol_encryption
