/*
 * Declares the state shared by the services of a session, together with the interfaces through
 * which they learn of changes. Simple ids are atomics, larger values sit behind a mutex per group,
 * and what is fixed at construction is const and read without a lock. Setters may be called from
 * any thread, while listener callbacks arrive later on the event loop. None of the value mutexes
 * is held during a callback, so a listener may call the getters and setters.
 */
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "qavra_protocol.pb.h"
#include "service/EventLoop.h"
#include "service/ServiceListeners.h"
#include "util/SteadyClock.h"

namespace qavra_network {

// Thread-safe: values from any thread; listener lists live on the session's service loop, which also runs
// every registration and notification, in the order they were made.
// The state of one logged-in session.
class GlobalState {
public:
    struct EncryptionInfo {
        std::string secret;  // 16 raw bytes
        // Changes with a renewal, unlike the secret, which updateEncryptionInfo() leaves alone.
        uint32_t relaySessionId = 0;
        int64_t relaySessionExpiresIn = 0;  // minutes
    };

    struct SessionInfo {
        std::string sessionId;
        // Read from the session's clock at construction, so compare it with times from that same
        // clock.
        SteadyClock::TimePoint startTime;
    };

    class WorldIdListener {
    public:
        virtual void handleWorldIdChange(long long worldId) = 0;
        virtual ~WorldIdListener() = default;
    };
    class UdpConfigListener {
    public:
        virtual void handleUdpConfigChange(const qavra::protobuf::UdpConfigVOD& config,
                                           unsigned long long worldTime) = 0;
        virtual ~UdpConfigListener() = default;
    };
    class EncryptionListener {
    public:
        // The reference is to a copy owned by the posted handler; a listener that needs the data
        // after returning must copy it.
        virtual void handleEncryptionChange(const EncryptionInfo& info) = 0;
        virtual ~EncryptionListener() = default;
    };

    GlobalState(std::shared_ptr<EventLoop> loop, const qavra::protobuf::PerSessionInfo& perSessionInfo,
                const std::string& sessionId, const EncryptionInfo& encryptionInfo,
                std::shared_ptr<const SteadyClock> clock = nullptr);
    GlobalState(const GlobalState&) = delete;
    GlobalState& operator=(const GlobalState&) = delete;

    void setPlayerId(long long id) { playerId.store(id); }
    long long getPlayerId() const { return playerId.load(); }

    void setWorldId(long long id);
    long long getWorldId() const { return worldId.load(); }
    // World id 0 stands for being in no world. It is also the initial value, and setting it
    // notifies listeners like any other id.
    bool isInWorld() const { return worldId.load() != 0; }

    void setPublicId(const std::string& id);
    std::string getPublicId() const;

    void setRideId(std::string_view id);
    void clearRideId();
    std::string getRideId() const;
    void setActivityId(long long id);
    void clearActivityId();
    std::pair<std::string, std::string> getRideAndActivityIds() const;

    void setEconomyConfig(const qavra::protobuf::EconomyConfig& config);
    qavra::protobuf::EconomyConfig getEconomyConfig() const;

    // Replaces all fields, secret included, without telling the listeners; updateEncryptionInfo()
    // is the one that notifies.
    void setEncryptionInfo(const EncryptionInfo& info);
    void updateEncryptionInfo(const EncryptionInfo& info);
    EncryptionInfo getEncryptionInfo() const;
    // Spares the caller a copy of the whole struct, secret included.
    uint32_t getRelaySessionId() const;

    // May hand out a reference without locking because the member is const for the life of this
    // object.
    const qavra::protobuf::PerSessionInfo& getPerSessionInfo() const { return perSessionInfo; }
    const SessionInfo& getSessionInfo() const { return sessionInfo; }

    void setUdpConfig(const qavra::protobuf::UdpConfigVOD& config, unsigned long long worldTime);

    void registerWorldIdListener(const std::weak_ptr<WorldIdListener>& listener);
    void registerUdpConfigListener(const std::weak_ptr<UdpConfigListener>& listener);
    void registerEncryptionListener(const std::weak_ptr<EncryptionListener>& listener);

private:
    // Must stay declared before sessionInfo: members are initialised in declaration order, and the
    // start time is read from this clock.
    std::shared_ptr<const SteadyClock> clock;
    const std::shared_ptr<EventLoop> eventLoop;
    const qavra::protobuf::PerSessionInfo perSessionInfo;
    const SessionInfo sessionInfo;

    mutable std::mutex economyConfigMutex;
    qavra::protobuf::EconomyConfig economyConfig;

    // Also held while an update is posted, which ties the order of notifications to the order of
    // updates.
    mutable std::mutex encryptionInfoMutex;
    EncryptionInfo encryptionInfo;
    ServiceListeners<EncryptionListener> encryptionListeners;

    std::atomic<long long> playerId{0};

    mutable std::mutex publicIdMutex;
    std::string publicId;

    mutable std::mutex rideAndActivityMutex;
    std::string rideId;
    std::string activityId;

    std::atomic<long long> worldId{0};
    ServiceListeners<WorldIdListener> worldIdListeners;
    ServiceListeners<UdpConfigListener> udpConfigListeners;
};

}  // namespace qavra_network
