#pragma once
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "QavraNetwork/ConnectivityInfo.h"
#include "QavraNetwork/Optional.h"
#include "qavra_protocol.pb.h"
#include "util/LruCache.h"
#include "util/NumericStatistics.h"

namespace qavra_network {

// Made once per library client and shared across logins. Writers: the UDP client's loop (events,
// inspections, reset), the game's thread (queue figures), the login thread (displaced flag) and telemetry's
// loop (sampling, settings); each takes the mutex. The player-state cache and the fan-viewed player are
// written only on the UDP client's loop, which alone reads them through the two fan-view queries.
class UdpStatistics {
public:
    static constexpr std::size_t PLAYER_STATE_CACHE_MAX_ENTRIES = 2500;

    // The latest known state of one rider.
    struct PlayerStateInfo {
        static constexpr uint64_t PLAYER_STATE_STARVATION_TIMEOUT = 5000;
        static constexpr uint64_t PLAYER_STATE_AGED_TIMEOUT = 2000;

        bool isStarved(uint64_t now) const { return now - time >= PLAYER_STATE_STARVATION_TIMEOUT; }
        bool isAged(uint64_t now) const { return now - time >= PLAYER_STATE_AGED_TIMEOUT; }

        long long playerId = 0;
        uint64_t time = 0;  // the state's as_of, world time in ms
        float x = 0;
        float z = 0;
    };

    // What the player saw of the rider watched in fan view during one window.
    struct FanViewStats {
        Json::Value toJson() const;

        uint32_t userCount = 0;
        uint32_t starvationCount = 0;
        uint32_t missingCount = 0;
        bool carriedOver = false;
        bool active = false;
        uint64_t duration = 0;  // ms while collecting, seconds in a sample
        uint64_t startTime = 0;
        uint64_t latestWorldTime = 0;
        long long profileId = 0;
        float x = 0;
        float z = 0;
        bool hasPosition = false;
        Optional<double> distance;
        Optional<int> speed;
        Optional<unsigned int> power;
        Optional<unsigned int> cadence;
        Optional<unsigned int> heartRate;
        Optional<unsigned int> elevation;
    };

    struct Sample {
        Json::Value toJson() const;
        Json::Value encryptionToJson() const;

        uint32_t connectionTimeout = 0;
        uint32_t connectionError = 0;
        uint32_t parseErrorCount = 0;
        uint32_t sendErrorCount = 0;
        uint32_t cumulativeConnectionTimeoutCount = 0;
        uint32_t cumulativeConnectionErrorCount = 0;
        uint32_t gameInterpolationTimeout = 0;
        uint32_t cumulativeGameInterpolationTimeoutCount = 0;
        uint32_t datagramsReceived = 0;
        uint32_t repeatedDatagramsReceived = 0;
        uint32_t outOfOrderDatagramsReceived = 0;
        double datagramLostPercentage = 0;
        double datagramOutOfOrderPercentage = 0;
        bool encryptionEnabled = false;
        uint32_t wrongServerCount = 0;
        uint32_t wrongServerIpV6Count = 0;
        uint32_t newConnectionErrorCount = 0;
        uint32_t decodeErrorCount = 0;
        uint32_t encodeErrorCount = 0;
        FanViewStats fanView;
        uint64_t netIn = 0;
        uint64_t netOut = 0;
        uint32_t playerStatesReceived = 0;
        uint32_t playerStatesSent = 0;
        uint32_t expungeReasonReceived = 0;
        Optional<uint32_t> totalPlayersInTheWorld;
        Optional<bool> isLurking;
        Optional<int64_t> subgroupId;
        uint32_t subgroupIdChangesCount = 0;
        Optional<qavra::protobuf::Sport> sport;
        Optional<uint32_t> mapId;
        Optional<uint8_t> workoutMode;
        Optional<bool> hasPhoneConnected;
        NumericStatistics<long long> serverToClientQueueDelay;
        NumericStatistics<unsigned long> serverToClientQueueSize;
        std::string latestHost;
        Optional<int32_t> speed;
        Optional<uint32_t> power;
        Optional<uint32_t> cadence;
        Optional<uint32_t> heartRate;
        Optional<int64_t> tripDurationP50;
        Optional<int64_t> tripDurationP90;
        Optional<std::string> position;
        Optional<uint32_t> elevation;
        uint32_t seenPlayers = 0;
        uint32_t allSeenPlayers = 0;
        bool disconnectedDueToSimultaneousLogin = false;
    };

    UdpStatistics();
    UdpStatistics(const UdpStatistics&) = delete;
    UdpStatistics& operator=(const UdpStatistics&) = delete;

    void incrementConnectionTimeoutCount();
    void incrementConnectionErrorCount();
    void increaseParseErrorCount();
    void increaseSendErrorCount();
    void incrementGameInterpolationTimeoutCount();
    void incrementExpungeReasonReceived();

    void setEncryptionEnabled(bool enabled);
    void increaseEncryptionWrongServer();
    void increaseEncryptionWrongServerIpV6();
    void increaseEncryptionNewConnectionError();
    void increaseEncryptionDecodeError();
    void increaseEncryptionEncodeError();

    void setDisconnectedDueToSimultaneousLogin(bool displaced);

    void inspectClientToServer(const qavra::protobuf::ClientToServer& message, unsigned long long worldTime);
    void inspectServerToClient(const qavra::protobuf::ServerToClient& message, unsigned long long worldTime,
                               const std::string& host);
    void registerServerToClientQueueStatistics(long long delayMs, unsigned long queueSize);
    void registerPlayerStateInfo(const qavra::protobuf::PlayerState& state);
    // A datagram the client dropped as one it had taken before.
    void increaseRepeatedDatagramCount();
    // The client's new connection may number its datagrams afresh (another server on the same host): the
    // datagram window starts again, as for a new host.
    void restartDatagramWindow();
    // Back to no world: the fan view is forgotten.
    void reset();

    // UDP client's loop only. The pointer stays valid until that loop handles the next server message.
    long long getLatestFanViewedPlayerId() const;
    const PlayerStateInfo* getLatestInfoFromFanViewedPlayer() const;

    // The window since the previous sample; starts a new one.
    Sample getSample();
    // Lifetime figures; writes only the UDP fields and the displaced flag.
    void getConnectionMetrics(ConnectivityInfo& info);
    void setSampleInterval(std::chrono::seconds interval);
    void setInnermostDistance(unsigned int radius);
    double getInnermostSquaredDistance() const;
    unsigned getParseErrorCount() const;
    // How many sequence numbers the datagram window holds (it is bounded however long nobody samples).
    std::size_t trackedSequenceNumbers() const;

private:
    void registerFanView(const qavra::protobuf::PlayerState& state, uint64_t worldTime);
    void registerReceivedDatagram(uint32_t sequenceNumber, const std::string& host);
    void resetServerToClientSequenceNumber();
    void countLostDatagrams();
    bool isInsideInnermostRing(const qavra::protobuf::PlayerState& state, uint64_t worldTime) const;
    void storePlayerStateInfo(const qavra::protobuf::PlayerState& state);
    void registerFanViewLatestPlayerStateInfo(const qavra::protobuf::PlayerState& state);
    void computeFanView();
    void resetFields();
    void resetFanViewFields();

    mutable std::mutex mutex;

    // Lifetime counters and their values at the last sample.
    uint32_t connectionTimeoutCount = 0;
    uint32_t connectionErrorCount = 0;
    uint32_t parseErrorCount = 0;
    uint32_t sendErrorCount = 0;
    uint32_t cumulativeGameInterpolationTimeoutCount = 0;
    uint32_t sampledConnectionTimeoutCount = 0;
    uint32_t sampledConnectionErrorCount = 0;
    uint32_t sampledParseErrorCount = 0;
    uint32_t sampledSendErrorCount = 0;
    uint32_t sampledRepeatedDatagrams = 0;
    uint32_t sampledOutOfOrderDatagrams = 0;
    uint64_t sampledNetIn = 0;
    uint64_t sampledNetOut = 0;
    uint32_t gameInterpolationTimeoutCount = 0;  // window
    uint32_t expungeReasonReceivedCount = 0;     // window

    // The datagram window: sequence numbers since `base` (exclusive); highest 0 means empty. Once it spans
    // more than SEQUENCE_WINDOW_SPAN numbers, its older half is counted into the totals and dropped.
    static constexpr uint32_t SEQUENCE_WINDOW_SPAN = 4096;
    void foldSequenceWindow();
    std::unordered_set<uint32_t> windowSequenceNumbers;
    uint32_t highestSequenceNumber = 0;
    uint32_t baseSequenceNumber = 0;
    uint32_t expectedDatagramsTotal = 0;  // finished sub-windows of this sample
    uint32_t receivedDatagramsTotal = 0;
    uint32_t datagramsReceived = 0;  // lifetime, distinct
    uint32_t repeatedDatagrams = 0;
    uint32_t outOfOrderDatagrams = 0;
    uint32_t datagramsLost = 0;
    uint32_t highestSinceLostCount = 0;
    uint32_t firstSinceLostCount = 0;  // 0: none yet
    uint32_t receivedAtLostCount = 0;

    uint64_t netIn = 0;
    uint64_t netOut = 0;
    uint32_t playerStatesReceived = 0;
    uint32_t playerStatesSent = 0;
    std::string latestHost;

    std::unordered_set<long long> windowSeenPlayers;
    std::unordered_set<long long> allSeenPlayers;
    std::vector<int64_t> tripDurations;

    LruCache<long long, PlayerStateInfo> playerStateCache{PLAYER_STATE_CACHE_MAX_ENTRIES};

    long long ownPlayerId = 0;
    uint64_t ownAsOf = 0;
    float ownX = 0;
    float ownZ = 0;

    double innermostSquaredDistance = 0;  // no rider is inside until telemetry sets a radius
    std::chrono::seconds sampleInterval{0};
    uint64_t nextPerSecondSampleTime = 0;
    std::vector<int32_t> speeds;
    std::vector<uint32_t> powers;
    std::vector<uint32_t> cadences;
    std::vector<uint32_t> heartRates;

    Optional<bool> lurking;
    Optional<int64_t> subgroupId;
    Optional<qavra::protobuf::Sport> sport;
    Optional<uint32_t> mapRevisionId;
    Optional<uint8_t> workoutMode;
    Optional<bool> phoneConnected;
    Optional<std::string> position;
    Optional<uint32_t> elevation;
    int64_t lastSubgroupIdSeen = 0;
    uint32_t subgroupIdChangesCount = 0;
    Optional<uint32_t> playersInWorld;

    NumericStatistics<long long> queueDelay;
    NumericStatistics<unsigned long> queueSize;

    bool encryptionEnabled = false;
    uint32_t wrongServerCount = 0;
    uint32_t wrongServerIpV6Count = 0;
    uint32_t newConnectionErrorCount = 0;
    uint32_t decodeErrorCount = 0;
    uint32_t encodeErrorCount = 0;

    bool displaced = false;

    // Atomic so telemetry's reads under the mutex and the loop's lock-free reads never race with a write.
    std::atomic<long long> fanViewedPlayerId{0};
    FanViewStats fanView;
};

}  // namespace qavra_network
