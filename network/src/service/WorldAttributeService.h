#pragma once
#include <json/value.h>
#include "util/LockedQueue.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "qavra_protocol.pb.h"

namespace qavra_network {

// Made once per library client, shared across logins. Writer: the TCP client's loop; reader: telemetry's loop.
// Every operation holds the mutex.
// Counts the world attributes dropped as not newer than those already accepted, by type.
class WorldAttributeStatistics {
public:
    struct Sample {
        std::unordered_map<int, uint32_t> discarded;
        Json::Value toJson() const;
    };

    void increaseDiscardedWa(int type);
    // The window since the previous sample; starts a new one.
    Sample getSample();

private:
    std::mutex mutex;
    std::unordered_map<int, uint32_t> discarded;
};

// One login session. handleServerToClient, the listener calls and the largest timestamp belong to the TCP
// client's loop; the game's thread pops the queue; registration and removal may come from any thread and take
// effect at the next notification.
class WorldAttributeService {
public:
    class Listener {
    public:
        virtual void handleWorldAttribute(const qavra::protobuf::WorldAttribute& attribute) = 0;
        virtual ~Listener() = default;
    };

    explicit WorldAttributeService(std::shared_ptr<WorldAttributeStatistics> statistics);
    WorldAttributeService(const WorldAttributeService&) = delete;
    WorldAttributeService& operator=(const WorldAttributeService&) = delete;

    void handleServerToClient(const qavra::protobuf::ServerToClient& message);
    bool popWorldAttribute(std::shared_ptr<const qavra::protobuf::WorldAttribute>& out);
    void registerListener(const std::shared_ptr<Listener>& listener);
    void removeListener(const std::shared_ptr<Listener>& listener);
    unsigned long long getLargestWorldAttributeTimestamp() const { return largestTimestamp.load(); }
    void logWorldAttribute(const qavra::protobuf::WorldAttribute& attribute, bool discarded);

private:
    void notify(const qavra::protobuf::WorldAttribute& attribute);

    std::shared_ptr<WorldAttributeStatistics> statistics;
    LockedQueue<std::shared_ptr<const qavra::protobuf::WorldAttribute>> attributes;
    // Atomic so that a facade thread may read it for diagnostics; written on the TCP loop only.
    std::atomic<unsigned long long> largestTimestamp{0};
    std::list<std::weak_ptr<Listener>> listeners;  // TCP loop only
    // Registrations come from several facade threads, so the pending queues are guarded rather than SPSC.
    std::mutex pendingMutex;
    std::list<std::weak_ptr<Listener>> pendingAdditions;
    std::list<std::weak_ptr<Listener>> pendingRemovals;
};

}  // namespace qavra_network
