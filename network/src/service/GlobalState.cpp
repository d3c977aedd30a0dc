/*
 * Stores the shared values of a session and announces some changes to listeners. Getters return
 * copies made under the mutex that guards the value, so callers never hold a reference into
 * changing state. World id, UDP configuration and relay session changes are posted to the event
 * loop, where the listener lists are also filled; a listener therefore hears of changes posted
 * after its registration. The posted handlers hold a plain pointer to this object, which must stay
 * alive until they have run.
 */
#include "service/GlobalState.h"

namespace qavra_network {

namespace {
// Replaces a null clock with a real one, so the constructor can read the time without a check.
std::shared_ptr<const SteadyClock> orRealClock(std::shared_ptr<const SteadyClock> clock) {
    return clock ? std::move(clock) : std::make_shared<const SteadyClock>();
}
}  // namespace

GlobalState::GlobalState(std::shared_ptr<EventLoop> loop, const qavra::protobuf::PerSessionInfo& perSessionInfo,
                         const std::string& sessionId, const EncryptionInfo& encryptionInfo,
                         std::shared_ptr<const SteadyClock> clock)
    : clock(orRealClock(std::move(clock))),
      eventLoop(std::move(loop)),
      perSessionInfo(perSessionInfo),
      sessionInfo{sessionId, this->clock->now()},
      encryptionInfo(encryptionInfo) {}

void GlobalState::setWorldId(long long id) {
    worldId.store(id);
    // The handler carries the id itself rather than reading worldId later. Two quick changes, say
    // to 5 and then 6 from one thread, are thus announced as 5 and 6, although worldId may already
    // be 6 at the first call.
    eventLoop->post([this, id] { worldIdListeners.notify([id](WorldIdListener& l) { l.handleWorldIdChange(id); }); });
}

void GlobalState::setPublicId(const std::string& id) {
    std::lock_guard lock(publicIdMutex);
    publicId = id;
}

std::string GlobalState::getPublicId() const {
    std::lock_guard lock(publicIdMutex);
    return publicId;
}

void GlobalState::setRideId(std::string_view id) {
    std::lock_guard lock(rideAndActivityMutex);
    rideId = id;
}

void GlobalState::clearRideId() {
    std::lock_guard lock(rideAndActivityMutex);
    rideId.clear();
}

std::string GlobalState::getRideId() const {
    std::lock_guard lock(rideAndActivityMutex);
    return rideId;
}

void GlobalState::setActivityId(long long id) {
    std::lock_guard lock(rideAndActivityMutex);
    // Kept as decimal text: 42 becomes "42", and 0 becomes "0" rather than empty. An empty string
    // means that no activity id is set, which is the state clearActivityId() restores.
    activityId = std::to_string(id);
}

void GlobalState::clearActivityId() {
    std::lock_guard lock(rideAndActivityMutex);
    activityId.clear();
}

std::pair<std::string, std::string> GlobalState::getRideAndActivityIds() const {
    // One lock for both strings gives a snapshot of the pair; two separate getters could mix
    // values from before and after a change.
    std::lock_guard lock(rideAndActivityMutex);
    return {rideId, activityId};
}

void GlobalState::setEconomyConfig(const qavra::protobuf::EconomyConfig& config) {
    std::lock_guard lock(economyConfigMutex);
    economyConfig = config;
}

qavra::protobuf::EconomyConfig GlobalState::getEconomyConfig() const {
    std::lock_guard lock(economyConfigMutex);
    return economyConfig;
}

void GlobalState::setEncryptionInfo(const EncryptionInfo& info) {
    std::lock_guard lock(encryptionInfoMutex);
    encryptionInfo = info;
}

// Takes over the relay session id and its lifetime but leaves the stored secret as it is.
// Listeners get the caller's whole struct, including the secret in it, so the caller should pass a
// complete one.
void GlobalState::updateEncryptionInfo(const EncryptionInfo& info) {
    std::lock_guard lock(encryptionInfoMutex);
    encryptionInfo.relaySessionId = info.relaySessionId;
    encryptionInfo.relaySessionExpiresIn = info.relaySessionExpiresIn;
    // Posted under the lock, so that notifications keep the order of the updates.
    eventLoop->post([this, info] {
        encryptionListeners.notify([&info](EncryptionListener& l) { l.handleEncryptionChange(info); });
    });
}

GlobalState::EncryptionInfo GlobalState::getEncryptionInfo() const {
    std::lock_guard lock(encryptionInfoMutex);
    return encryptionInfo;
}

uint32_t GlobalState::getRelaySessionId() const {
    std::lock_guard lock(encryptionInfoMutex);
    return encryptionInfo.relaySessionId;
}

void GlobalState::setUdpConfig(const qavra::protobuf::UdpConfigVOD& config, unsigned long long worldTime) {
    // The configuration is not stored here. The handler owns a copy, since the caller's object may
    // be gone when the loop reaches it, and a listener added later does not receive it.
    eventLoop->post([this, config, worldTime] {
        udpConfigListeners.notify(
            [&config, worldTime](UdpConfigListener& l) { l.handleUdpConfigChange(config, worldTime); });
    });
}

void GlobalState::registerWorldIdListener(const std::weak_ptr<WorldIdListener>& listener) {
    eventLoop->post([this, listener] { worldIdListeners.add(listener); });
}

void GlobalState::registerUdpConfigListener(const std::weak_ptr<UdpConfigListener>& listener) {
    eventLoop->post([this, listener] { udpConfigListeners.add(listener); });
}

void GlobalState::registerEncryptionListener(const std::weak_ptr<EncryptionListener>& listener) {
    eventLoop->post([this, listener] { encryptionListeners.add(listener); });
}

}  // namespace qavra_network
