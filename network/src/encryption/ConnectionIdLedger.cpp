/*
 * Hands out 16-bit connection ids per key, device and channel, so that an id taken once is not
 * given again by the same ledger. Each public call hashes its three inputs to a digest, takes the
 * mutex and works on the entry kept under that digest. With a store, an entry owns a small range
 * of ids already recorded on disk and goes back to the store only when that range is used up or a
 * claimed id lies beyond it. Without one, the whole id space belongs to the entry from the start.
 */
#include "encryption/ConnectionIdLedger.h"

#include <openssl/evp.h>

#include "encryption/ConnectionIdStore.h"

namespace protocol_encryption {

ConnectionIdLedger::ConnectionIdLedger(std::shared_ptr<ConnectionIdStore> store) : store(std::move(store)) {}

std::shared_ptr<ConnectionIdLedger> ConnectionIdLedger::processWide() {
    static const auto ledger = std::make_shared<ConnectionIdLedger>();
    return ledger;
}

// Weak pointers let a ledger end with its last user. The map slot stays and is refilled by the
// next call for that path; the new ledger has no entries and carries on from the marks on disk.
std::shared_ptr<ConnectionIdLedger> ConnectionIdLedger::durable(const std::filesystem::path& path) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::weak_ptr<ConnectionIdLedger>> ledgers;
    std::lock_guard lock(mutex);
    auto& slot = ledgers[path];
    auto ledger = slot.lock();
    if (!ledger) {
        ledger = std::make_shared<ConnectionIdLedger>(std::make_shared<ConnectionIdStore>(path));
        slot = ledger;
    }
    return ledger;
}

ConnectionIdLedger::Digest ConnectionIdLedger::digest(const std::array<uint8_t, 16>& key, uint16_t device,
                                                      uint32_t channel) {
    std::array<uint8_t, 22> input{};
    for (size_t i = 0; i < key.size(); ++i) input[i] = key[i];
    // Big-endian bytes at fixed offsets (16 + 2 + 4 = 22) give distinct inputs distinct buffers;
    // device 0x0102 becomes 01 02.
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

ConnectionIdLedger::Entry& ConnectionIdLedger::entry(const Digest& digest) {
    auto [it, added] = entries.try_emplace(digest);
    // Without a store nothing outside this process can have used an id.
    if (added && !store) it->second.reserved = CONNECTION_ID_COUNT;
    return it->second;
}

// Leaves the entry untouched on failure, so a later call tries again. The store may start above
// `from`: asked for 4 with a stored mark of 20, it returns 20 and 24, and ids 4 to 19 are given
// up.
std::error_code ConnectionIdLedger::extend(const Digest& digest, Entry& entry, uint32_t from) {
    uint32_t start = 0;
    uint32_t mark = 0;
    if (const std::error_code error = store->reserve(digest, from, RESERVATION_BLOCK, start, mark)) return error;
    entry.next = start;
    entry.reserved = mark;
    return {};
}

bool ConnectionIdLedger::next(const std::array<uint8_t, 16>& key, uint16_t device, uint32_t channel, uint16_t& id,
                              std::error_code& error) {
    const Digest name = digest(key, device, channel);
    std::lock_guard lock(mutex);
    Entry& current = entry(name);
    // A fresh key reserves 0 to 3 on its first call, the next three calls write nothing, and the
    // fifth reserves 4 to 7. A spent key skips the store.
    if (current.next >= current.reserved && store && current.next < CONNECTION_ID_COUNT) {
        if ((error = extend(name, current, current.next))) return false;
    }
    if (current.next >= current.reserved) return false;
    // The 32-bit counter reaches 65536 after id 65535 instead of wrapping to 0.
    id = static_cast<uint16_t>(current.next++);
    return true;
}

bool ConnectionIdLedger::claim(const std::array<uint8_t, 16>& key, uint16_t device, uint32_t channel, uint16_t id,
                               std::error_code& error) {
    const Digest name = digest(key, device, channel);
    std::lock_guard lock(mutex);
    Entry& current = entry(name);
    if (id < current.next) return false;
    // Never reached without a store, since `reserved` is then 65536 and above every 16-bit id.
    if (id >= current.reserved) {
        if ((error = extend(name, current, id))) return false;
        // Another process holds the ids from there on.
        if (current.next != id) return false;
    }
    // Ids skipped below the claimed one are given up: claiming 10 while `next` is 2 makes 11 the
    // next.
    current.next = static_cast<uint32_t>(id) + 1;
    return true;
}

std::error_code ConnectionIdLedger::reserve(const std::array<uint8_t, 16>& key, uint16_t device, uint32_t channel) {
    const Digest name = digest(key, device, channel);
    std::lock_guard lock(mutex);
    Entry& current = entry(name);
    if (!store || current.next < current.reserved || current.next >= CONNECTION_ID_COUNT) return {};
    return extend(name, current, current.next);
}

}  // namespace protocol_encryption
