/*
 * Keeps one counter per digest of key, device and channel, in memory and under one mutex. Taking
 * the lowest free id and accepting an id chosen by the peer both move that same counter upwards,
 * so the two ways of using an id cannot collide.
 */
#include "encryption/ConnectionIds.h"

#include <openssl/evp.h>

namespace protocol_encryption {

std::shared_ptr<ConnectionIdLedger> ConnectionIdLedger::processWide() {
    static const auto ledger = std::make_shared<ConnectionIdLedger>();
    return ledger;
}

ConnectionIdLedger::Digest ConnectionIdLedger::digest(const std::array<uint8_t, 16>& key, uint16_t device,
                                                      uint32_t channel) {
    std::array<uint8_t, 22> input{};
    for (size_t i = 0; i < key.size(); ++i) input[i] = key[i];
    input[16] = static_cast<uint8_t>(device >> 8);
    input[17] = static_cast<uint8_t>(device);
    input[18] = static_cast<uint8_t>(channel >> 24);
    input[19] = static_cast<uint8_t>(channel >> 16);
    input[20] = static_cast<uint8_t>(channel >> 8);
    input[21] = static_cast<uint8_t>(channel);
    Digest out{};
    unsigned int length = 0;
    // SHA-256 cannot fail on a fixed, small input; should it, all keys share one sequence, which is still safe.
    if (EVP_Digest(input.data(), input.size(), out.data(), &length, EVP_sha256(), nullptr) != 1) out.fill(0);
    return out;
}

bool ConnectionIdLedger::next(const std::array<uint8_t, 16>& key, uint16_t device, uint32_t channel, uint16_t& id) {
    const Digest entry = digest(key, device, channel);
    std::lock_guard lock(mutex);
    // A digest seen for the first time gets a zero counter, so its first id is 0.
    uint32_t& free = nextIds[entry];
    // The counter is wider than the id, so 65536 can mark a spent key.
    if (free > UINT16_MAX) return false;
    id = static_cast<uint16_t>(free++);
    return true;
}

bool ConnectionIdLedger::claim(const std::array<uint8_t, 16>& key, uint16_t device, uint32_t channel, uint16_t id) {
    const Digest entry = digest(key, device, channel);
    std::lock_guard lock(mutex);
    uint32_t& free = nextIds[entry];
    if (id < free) return false;
    // Claiming 7 while 3 is free makes 8 the next id; 3 to 6 are given up.
    free = static_cast<uint32_t>(id) + 1;
    return true;
}

}  // namespace protocol_encryption
