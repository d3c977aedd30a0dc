#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace protocol_encryption {

class ConnectionIdStore;

// Thread-safe. Hands out the connection ids of one key and direction across every codec that ever uses them,
// so that no (key, IV) pair repeats when a client is rebuilt with the key of an earlier one. Ids only grow;
// once all 65536 of a key are spent, that key can start no further connection. Keys are kept as digests.
// With a store the ledger also holds across processes: before it hands out an id it has a mark a few ids
// ahead on disk, so a process that ends anywhere may leave ids unused but no later one uses them again.
class ConnectionIdLedger {
public:
    // Ids reserved on disk at a time: a process that stops early wastes fewer than this many.
    static constexpr uint32_t RESERVATION_BLOCK = 4;

    // In memory only: for keys that never outlive the process.
    ConnectionIdLedger() = default;
    explicit ConnectionIdLedger(std::shared_ptr<ConnectionIdStore> store);

    // The in-memory ledger every codec uses unless it is given another one.
    static std::shared_ptr<ConnectionIdLedger> processWide();
    // The process's ledger over the store file at this path.
    static std::shared_ptr<ConnectionIdLedger> durable(const std::filesystem::path& path);

    // The lowest id never handed out for this key and direction. False when none is left, or, with `error`
    // set, when the store could not record it.
    bool next(const std::array<uint8_t, 16>& key, uint16_t device, uint32_t channel, uint16_t& id,
              std::error_code& error);
    // Takes an id the peer moved to. False when that id (or a higher one) was handed out already, or, with
    // `error` set, when the store could not record it.
    bool claim(const std::array<uint8_t, 16>& key, uint16_t device, uint32_t channel, uint16_t id,
               std::error_code& error);
    // Makes sure the next id of this key is recorded, so that handing it out writes nothing; the store's error
    // when it cannot be.
    std::error_code reserve(const std::array<uint8_t, 16>& key, uint16_t device, uint32_t channel);

private:
    using Digest = std::array<uint8_t, 32>;
    // Ids from `next` up to `reserved` (exclusive) belong to this ledger.
    struct Entry {
        uint32_t next = 0;
        uint32_t reserved = 0;
    };
    static Digest digest(const std::array<uint8_t, 16>& key, uint16_t device, uint32_t channel);
    // The caller holds the mutex.
    Entry& entry(const Digest& digest);
    std::error_code extend(const Digest& digest, Entry& entry, uint32_t from);

    const std::shared_ptr<ConnectionIdStore> store;
    std::mutex mutex;
    std::map<Digest, Entry> entries;
};

}  // namespace protocol_encryption
