#pragma once
#include <array>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "QavraNetwork/NetworkRequestOutcome.h"
#include "encryption/Codec.h"
#include "qavra_protocol.pb.h"
#include "rest/RelayServerRestInvoker.h"
#include "service/ClockTimer.h"
#include "service/EventLoop.h"
#include "service/GlobalState.h"
#include "service/RelayAddressService.h"
#include "service/WorldAttributeService.h"
#include "service/WorldClockService.h"
#include "sniffer/HcSniffer.h"
#include "udp/ReplayWindow.h"
#include "udp/UdpStatistics.h"
#include "util/LockedQueue.h"
#include "util/PeriodicLogger.h"
#include "util/SteadyClock.h"

namespace qavra_network {

class TelemetryService;

// Socket, timers, codec, server choice and the profile table belong to the client's own UDP loop; the game's
// thread calls sendPlayerState and the two pops (the single consumer of each queue); the session loop and the
// world-attribute notifier call the listener operations, which post or touch atomics only.
// The encrypted UDP relay channel of a live world session: player states out, world updates in.
class UdpClient : public GlobalState::UdpConfigListener,
                  public GlobalState::EncryptionListener,
                  public WorldAttributeService::Listener {
public:
    // Called on the UDP loop.
    class Listener {
    public:
        virtual void handleDisconnectRequested(bool disconnected) = 0;
        virtual void handleWorldAndMapRevisionChanged(long long worldId, unsigned int mapRevisionId, int roadId) = 0;
        virtual ~Listener() = default;
    };

    static constexpr uint8_t UDP_MESSAGE_V2 = 1;
    static constexpr long long DISCONNECTED_WORLD = -1;
    static constexpr std::chrono::seconds DEFAULT_CONNECTION_TIMEOUT{10};
    static constexpr std::chrono::seconds DEFAULT_RECONNECTION_INTERVAL{30};
    static constexpr unsigned DEFAULT_MAXIMUM_RECONNECTION_ATTEMPTS = 3;
    static constexpr std::chrono::seconds DEFAULT_GAME_INTERPOLATION_TIMEOUT{5};
    static constexpr uint64_t SERVER_PROFILE_CACHE_UPDATE_PERIOD_IN_MILLIS = 2000;
    static constexpr std::chrono::milliseconds DEFAULT_SEND_INTERVAL_WHILE_THROTTLING{2000};
    static constexpr std::chrono::seconds METRICS_LOG_INTERVAL{60};
    static constexpr std::size_t MAX_DATAGRAM_SIZE = 1492;
    static constexpr uint64_t FAN_VIEW_INFO_AGED_MILLIS = 2000;

    // clock: what the timers and the displaced-message throttle read (nullptr: the steady clock).
    UdpClient(std::shared_ptr<GlobalState> globalState, std::shared_ptr<WorldClockService> worldClock,
              std::shared_ptr<UdpStatistics> statistics, std::shared_ptr<RelayServerRestInvoker> relayClient,
              std::shared_ptr<TelemetryService> telemetry, std::shared_ptr<HcSniffer> sniffer, Listener& listener,
              bool resendLatestOnConnect, std::chrono::seconds connectionTimeout,
              std::chrono::milliseconds throttledSendInterval, std::shared_ptr<const SteadyClock> clock = nullptr);
    ~UdpClient() override;
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    void shutdown();
    void reset();
    NetworkRequestOutcome sendPlayerState(long long worldId, const qavra::protobuf::PlayerState& state);
    bool popServerToClient(std::shared_ptr<const qavra::protobuf::ServerToClient>& out);
    bool popPlayerIdWithUpdatedProfile(long long& out);
    void setPlayerProfileUpdated(unsigned long long worldTime) { profileUpdatedTime.store(worldTime); }
    bool getExpungeReasonToBeInformed() const { return pendingExpungeReason.load() != 0; }
    // The latest message the loop has sent (any thread).
    qavra::protobuf::ClientToServer getLatestClientToServer();
    void forceReconnect();

    void handleUdpConfigChange(const qavra::protobuf::UdpConfigVOD& config, unsigned long long worldTime) override;
    void handleEncryptionChange(const GlobalState::EncryptionInfo& info) override;
    void handleWorldAttribute(const qavra::protobuf::WorldAttribute& attribute) override;

private:
    enum class FanViewRequest { NONE = 0, PENDING = 1, DONE = 2 };
    struct Outgoing {
        qavra::protobuf::ClientToServer message;
        unsigned mapRevisionId = 0;
        int roadId = -1;
    };
    using QueuedMessage = std::pair<std::shared_ptr<const qavra::protobuf::ServerToClient>, SteadyClock::TimePoint>;

    SteadyClock::TimePoint now() const { return clock ? clock->now() : std::chrono::steady_clock::now(); }
    void post(std::function<void()> task);
    void sendDisplacedMessage(const qavra::protobuf::PlayerState& state, unsigned mapRevisionId, int roadId);
    void sendMessage(Outgoing outgoing);
    void transmit(const Outgoing& outgoing);
    // Whether a plaintext of this size still fits one datagram once sealed; logs and counts when not.
    bool fitsDatagram(std::size_t plaintextSize);
    // Seals the plaintext in the send buffer and sends it; false when it could not be sealed.
    bool sealAndSend(std::size_t plaintextSize);
    void handleRelayAddress(unsigned long long worldTime);
    RelayHostAndPort selectHostAndPorts(unsigned long long worldTime);
    bool resolveAndSetEndpoint(const std::string& host, unsigned short port);
    void connect();
    // Closes the socket and connects again; socketOpen then says how the new connection went.
    void replaceConnection();
    void disconnect();
    void closeSocket();
    void receive();
    void onReceive(const std::error_code& error, std::size_t size);
    void processDatagram(std::size_t size);
    // Counts and logs a datagram the codec could not open (or would not take), by who sent it.
    void reportUnopened();
    // The codec opens nothing more on this connection, the relay's datagrams neither. Refused datagrams do not
    // re-arm the connection timer, so silence replaces the connection, as it does one the relay left: forged
    // datagrams alone thus get MAX_FAILED_OPENS tries per connection time-out.
    void reportConnectionLost();
    void handleServerToClient(std::shared_ptr<qavra::protobuf::ServerToClient> message);
    void handlePlayerProfileUpdates(uint64_t sendTime, const qavra::protobuf::PlayerState& state);
    void handlePositionChanges(const qavra::protobuf::ClientToServer& message);
    void handleWorldAndMapRevisionChanges(unsigned long long worldTime, long long worldId, unsigned mapRevisionId,
                                          int roadId);
    void handleFanViewedPlayerChanges(unsigned long long worldTime);
    void reconnect(bool timedOut);
    void armConnectionTimer(std::chrono::nanoseconds delay);
    void armInterpolationTimer();
    void armMetricsTimer();
    void sniff(const std::string& plaintext, bool clientToServer);
    void stop();

    const std::shared_ptr<GlobalState> globalState;
    const std::shared_ptr<WorldClockService> worldClock;
    const std::shared_ptr<UdpStatistics> statistics;
    const std::shared_ptr<RelayServerRestInvoker> relayClient;
    const std::shared_ptr<TelemetryService> telemetry;
    const std::shared_ptr<HcSniffer> sniffer;
    Listener& listener;
    const std::shared_ptr<const SteadyClock> clock;
    const bool resendLatestOnConnect;
    const std::chrono::seconds connectionTimeout;
    const std::chrono::milliseconds throttledSendInterval;
    const std::chrono::seconds reconnectionInterval = DEFAULT_RECONNECTION_INTERVAL;
    const unsigned maximumReconnectionAttempts = DEFAULT_MAXIMUM_RECONNECTION_ATTEMPTS;

    // Declared before everything built on its context, so that it is released after them.
    std::shared_ptr<EventLoop> loop;

    // UDP loop only from here on, unless marked otherwise.
    RelayAddressService addressService;
    long long worldId = 0;
    unsigned mapRevisionId = 0;
    int roadId = -1;
    bool positionDependent = false;
    RelayHostAndPort currentServer;
    asio::ip::udp::resolver::results_type endpoints;
    asio::ip::udp::resolver resolver;
    asio::ip::udp::socket socket;
    std::array<uint8_t, MAX_DATAGRAM_SIZE> receiveBuffer{};
    std::array<uint8_t, MAX_DATAGRAM_SIZE> sendBuffer{};
    std::vector<uint8_t> decodeBuffer;
    std::vector<uint8_t> encodeBuffer;
    asio::ip::udp::endpoint senderEndpoint;
    bool receiving = false;
    // Set on the loop by stop(); no receive starts after it.
    bool stopped = false;
    // Set by the first shutdown(), on any thread; later calls only wait for the loop.
    std::atomic<bool> shutdownRequested{false};
    ClockTimer connectionTimer;
    ClockTimer interpolationTimer;
    ClockTimer metricsTimer;
    unsigned timeoutsSoFar = 0;
    unsigned reconnectionAttempts = 0;
    std::unordered_map<long long, uint64_t> profileUpdates;
    uint32_t serverToClientReceived = 0;
    uint32_t receiveErrors = 0;
    uint32_t clientToServerSent = 0;
    uint32_t sendErrors = 0;
    PeriodicLogger anotherWorldLogger;
    long long ownPlayerId = 0;
    float ownX = 0;
    float ownZ = 0;
    uint64_t focusedPlayerId = 0;
    float focusX = 0;
    float focusZ = 0;
    long long fanViewedPlayerLastUsed = 0;
    long long fanViewedPlayerRequested = 0;
    FanViewRequest fanViewRequest = FanViewRequest::NONE;
    NetworkResponseFuture<qavra::protobuf::PlayerState> fanViewFuture;
    protocol_encryption::UdpRelayClientCodec codec;
    GlobalState::EncryptionInfo encryptionInfo;
    // Without a usable relay key the client never connects: nothing it sealed could be kept secret.
    bool hasKey = false;
    bool missingKeyLogged = false;
    // The current connection was reported lost to datagrams that failed verification.
    bool connectionLostReported = false;
    // Server datagrams already taken, by frame counter, under the connection id they were opened with.
    ReplayWindow replayWindow;
    std::optional<uint16_t> replayWindowConnectionId;
    RelayHostAndPort connectedServer;
    asio::ip::udp::endpoint connectedEndpoint;
    std::string codecError;
    // Written on the loop; getLatestClientToServer reads it from any thread.
    std::mutex latestMutex;
    bool hasLatest = false;
    Outgoing latest;

    // Written on the loop, read by sendPlayerState.
    std::atomic<bool> displaced{false};
    std::atomic<int> pendingExpungeReason{0};
    std::atomic<bool> socketOpen{false};
    // Written by the facade and the world-attribute notifier, read by sendPlayerState.
    std::atomic<uint64_t> profileUpdatedTime{0};
    // The caller's thread only.
    uint32_t sequenceNumber = 1;
    SteadyClock::TimePoint nextDisplacedSendTime{};
    // One producer (the loop), one consumer (the game's thread).
    LockedQueue<QueuedMessage> serverToClientQueue;
    LockedQueue<long long> updatedProfileQueue;
};

}  // namespace qavra_network
