/*
 * Filters incoming world attributes by timestamp, queues the newer ones for popWorldAttribute and
 * hands each to the listeners; the others are logged and counted by type. Registrations and
 * removals wait in pending lists under a mutex until notify merges them into the list it walks, so
 * listeners are called without that lock held.
 */
#include "service/WorldAttributeService.h"

#include <algorithm>
#include <string>

#include "util/Logger.h"

namespace qavra_network {

// The type numbers become string keys, as in {"discarded":{"5":2}}; with nothing discarded the
// inner object is still there, but empty.
Json::Value WorldAttributeStatistics::Sample::toJson() const {
    Json::Value counts(Json::objectValue);
    for (const auto& [type, count] : discarded)
        counts[std::to_string(type)] = Json::Value(static_cast<Json::UInt>(count));
    Json::Value json(Json::objectValue);
    json["discarded"] = counts;
    return json;
}

void WorldAttributeStatistics::increaseDiscardedWa(int type) {
    std::lock_guard lock(mutex);
    ++discarded[type];
}

WorldAttributeStatistics::Sample WorldAttributeStatistics::getSample() {
    std::lock_guard lock(mutex);
    Sample sample;
    // Swapping with the empty map hands over the counts and starts the new window under one lock,
    // so no count is lost or reported twice.
    sample.discarded.swap(discarded);
    return sample;
}

WorldAttributeService::WorldAttributeService(std::shared_ptr<WorldAttributeStatistics> statistics)
    : statistics(std::move(statistics)) {}

void WorldAttributeService::handleServerToClient(const qavra::protobuf::ServerToClient& message) {
    // Each attribute is compared with the largest timestamp from before this message, not with its
    // neighbours. With 100 stored, a message holding 105, 103 and 100 has the first two accepted
    // and the last discarded, and 105 is stored. An attribute without a timestamp is discarded
    // too.
    const unsigned long long previous = largestTimestamp.load();
    unsigned long long largest = previous;
    for (const auto& attribute : message.world_attribute()) {
        if (!attribute.has_timestamp() || previous >= attribute.timestamp()) {
            logWorldAttribute(attribute, true);
            continue;
        }
        logWorldAttribute(attribute, false);
        attributes.enqueue(std::make_shared<const qavra::protobuf::WorldAttribute>(attribute));
        largest = std::max<unsigned long long>(largest, attribute.timestamp());
        notify(attribute);
    }
    // Stored after the loop, so a listener that reads the largest timestamp during its call still
    // sees the value from before the message.
    largestTimestamp.store(largest);
}

bool WorldAttributeService::popWorldAttribute(std::shared_ptr<const qavra::protobuf::WorldAttribute>& out) {
    return attributes.try_dequeue(out);
}

void WorldAttributeService::registerListener(const std::shared_ptr<Listener>& listener) {
    std::lock_guard lock(pendingMutex);
    pendingAdditions.emplace_back(listener);
}

void WorldAttributeService::removeListener(const std::shared_ptr<Listener>& listener) {
    std::lock_guard lock(pendingMutex);
    pendingRemovals.emplace_back(listener);
}

void WorldAttributeService::notify(const qavra::protobuf::WorldAttribute& attribute) {
    {
        std::lock_guard lock(pendingMutex);
        // Additions go in before removals, so a listener registered and removed since the last
        // notification ends up gone. Each removal erases one entry: a listener registered twice
        // needs two removals.
        listeners.splice(listeners.end(), pendingAdditions);
        for (const auto& removal : pendingRemovals) {
            const auto gone = removal.lock();
            if (!gone) continue;
            const auto found = std::find_if(listeners.begin(), listeners.end(),
                                            [&](const std::weak_ptr<Listener>& entry) { return entry.lock() == gone; });
            if (found != listeners.end()) listeners.erase(found);
        }
        pendingRemovals.clear();
    }
    // The mutex is released by now, so a listener may register or remove from inside its call
    // without deadlock. The locked pointer keeps the listener alive until the call returns.
    for (auto it = listeners.begin(); it != listeners.end();) {
        if (auto live = it->lock()) {
            live->handleWorldAttribute(attribute);
            ++it;
        } else {
            it = listeners.erase(it);
        }
    }
}

// Also does the counting: a discarded attribute reaches the statistics only through this call.
void WorldAttributeService::logWorldAttribute(const qavra::protobuf::WorldAttribute& wa, bool discarded) {
    const std::string format = std::string(discarded ? "Discarded world attribute " : "Received world attribute ") +
                               "[type=%d, ts=%llu, world=%lld, mapRev=%u, player=%lld xyz=(%d,%d,%d)]";
    Logger::debug(format.c_str(), wa.type(), static_cast<unsigned long long>(wa.timestamp()),
                  static_cast<long long>(wa.world_id()), wa.map_revision_id(),
                  static_cast<long long>(wa.for_player_id()), wa.x(), wa.y(), wa.z());
    if (discarded && statistics) statistics->increaseDiscardedWa(wa.type());
}

}  // namespace qavra_network
