#pragma once
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "QavraNetwork/EnumNames.h"
#include "QavraNetwork/NetworkResponse.h"
#include "encryption/Codec.h"
#include "qavra_protocol.pb.h"
#include "service/EventLoop.h"
#include "service/FutureWaiter.h"
#include "service/GlobalState.h"
#include "service/TcpAddressService.h"
#include "service/WorldAttributeService.h"
#include "service/WorldClockService.h"
#include "sniffer/HcSniffer.h"
#include "tcp/TcpClientSources.h"
#include "tcp/TcpStatistics.h"
#include "util/LockedQueue.h"

namespace qavra_network {

QAVRA_ENUM_WITH_NAMES(TcpCommand, uint8_t, HELLO_MESSAGE = 0, SEGMENT_RESULTS, );
QAVRA_DECLARE_ENUM_NAME_MAP(TcpCommand);

// Everything runs on the client's own event loop; other threads only post (popServerToClient is the game's
// single consumer side of the queue, and shutdown joins the loop).
// The encrypted TCP connection to the relay server of the live session.
class TcpClient : public GlobalState::EncryptionListener {
public:
    static constexpr std::chrono::milliseconds DEFAULT_INACTIVITY_TIMEOUT{35000};
    static constexpr std::chrono::milliseconds DEFAULT_RECONNECTION_DELAY{5000};
    static constexpr std::chrono::milliseconds SEGMENT_RESULTS_ACK_WAIT_TIMEOUT{5000};
    static constexpr uint32_t SEGMENT_RESULTS_ACK_RETRIES = 1;
    static constexpr std::chrono::milliseconds POLL_FOR_REST_RESPONSE_DELAY{100};
    static constexpr size_t SEND_BUFFER_SIZE = 1492;
    static constexpr size_t RECEIVE_BUFFER_SIZE = 65535;

    using LeaderboardResponse = NetworkResponsePtr<qavra::protobuf::SegmentResults>;

    class Listener {
    public:
        virtual void handleAuxiliaryControllerAddress(const AuxiliaryControllerAddress& address) = 0;
        virtual ~Listener() = default;
    };

    // One per subscribed segment; touched on the client's loop only.
    struct SegmentSubscription {
        SegmentSubscription(asio::io_context& io, std::shared_ptr<std::promise<LeaderboardResponse>> promise)
            : promise(std::move(promise)), ackTimer(io), leaderboardWaiter(io) {}
        void setPromiseValue(long long segmentId, const LeaderboardResponse& response);

        std::shared_ptr<std::promise<LeaderboardResponse>> promise;
        asio::steady_timer ackTimer;
        FutureWaiter<LeaderboardResponse> leaderboardWaiter;
        bool waitingAck = false;
        bool requestPending = false;
        bool resubscribing = false;
        uint32_t retries = 0;
        bool answered = false;
        uint64_t ackGeneration = 0;  // tells a stale timer expiry from the current wait
    };

    // relayServer and segmentResults may be null (no configuration refresh, leaderboards answered as failed).
    TcpClient(std::shared_ptr<GlobalState> sessionState, std::shared_ptr<WorldClockService> worldClock,
              std::shared_ptr<WorldAttributeService> worldAttributes, std::shared_ptr<TcpStatistics> statistics,
              std::shared_ptr<TcpConfigSource> relayServer, std::shared_ptr<SegmentLeaderboardSource> segmentResults,
              std::shared_ptr<HcSniffer> sniffer, Listener& listener, std::chrono::milliseconds inactivityTimeout,
              std::chrono::milliseconds reconnectionDelay);
    ~TcpClient() override;
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    bool popServerToClient(std::shared_ptr<const qavra::protobuf::ServerToClient>& out);
    std::future<LeaderboardResponse> subscribeToSegmentAndGetLeaderboard(long long segmentId);
    void unsubscribeFromSegment(long long segmentId);
    void handleWorldAndMapRevisionChanged(long long worldId, unsigned mapRevisionId, int roadId);
    void handleTcpConfigChanged(const qavra::protobuf::TcpConfig& config);
    void handleEncryptionChange(const GlobalState::EncryptionInfo& info) override;
    void shutdown();

private:
    using Action = std::function<void()>;
    struct OutgoingFrame {
        std::vector<uint8_t> bytes;
        TcpCommand command;
        Action onSuccess;
        Action onFailure;
    };

    void startUp();
    void applyTcpConfig(const qavra::protobuf::TcpConfig& config);
    void reconnect(bool refreshTcpConfigIfNeeded);
    void disconnect();
    void waitDisconnection(bool refreshTcpConfigIfNeeded);
    void onDisconnected(bool refreshTcpConfigIfNeeded);
    void resolveEndpointAndConnect();
    void sayHello();
    void sendClientToServer(TcpCommand command, qavra::protobuf::ClientToServer& message, Action onSuccess,
                            Action onFailure);
    void writeNext();
    void dropQueuedFrames();
    void readHeader();
    void readPayload(size_t length);
    bool processPayload(size_t length);
    void handleCommunicationError(const std::error_code& error, const std::string& text);
    void startInactivityTimer();
    void sniff(bool clientToServer, const uint8_t* data, size_t length);

    void processSegmentSubscription(long long segmentId, std::shared_ptr<std::promise<LeaderboardResponse>> promise);
    void sendSubscribeToSegment(long long segmentId, const std::shared_ptr<SegmentSubscription>& subscription);
    void startAckTimer(long long segmentId, const std::shared_ptr<SegmentSubscription>& subscription);
    void requestLeaderboard(long long segmentId, const std::shared_ptr<SegmentSubscription>& subscription);
    void processSubscribedSegment(const qavra::protobuf::ServerToClient& message);
    void processSegmentUnsubscription(long long segmentId);
    void segmentSubscriptionsShutdown();

    // Messages for the game (only those with event-subgroup placements, a few a second at most).
    LockedQueue<std::shared_ptr<const qavra::protobuf::ServerToClient>> serverToClientQueue;
    std::shared_ptr<GlobalState> sessionState;
    std::shared_ptr<WorldClockService> worldClock;
    std::shared_ptr<WorldAttributeService> worldAttributes;
    std::shared_ptr<TcpStatistics> statistics;
    std::shared_ptr<TcpConfigSource> relayServer;
    std::shared_ptr<SegmentLeaderboardSource> segmentResults;
    std::shared_ptr<HcSniffer> sniffer;
    Listener& listener;
    const std::chrono::milliseconds inactivityTimeout;
    const std::chrono::milliseconds reconnectionDelay;
    std::shared_ptr<EventLoop> eventLoop;
    FutureWaiter<NetworkResponsePtr<qavra::protobuf::TcpConfig>> configurationWaiter;
    TcpAddressService addressService;
    long long worldId = 0;
    unsigned mapRevisionId = 0;
    int roadId = -1;
    std::string currentHost;
    unsigned short currentPort = 0;
    asio::ip::tcp::resolver::results_type endpoints;
    asio::ip::tcp::socket socket;
    std::vector<uint8_t> receiveBuffer;
    std::vector<uint8_t> decodedPayload;
    std::vector<uint8_t> encodeScratch;
    uint8_t headerBuffer[2] = {0, 0};
    asio::steady_timer inactivityTimer;
    asio::steady_timer reconnectionTimer;
    asio::steady_timer disconnectionTimer;
    uint32_t nextSequenceNumber = 1;
    std::unordered_map<long long, std::shared_ptr<SegmentSubscription>> segmentSubscriptions;
    uint32_t maxSegmentSubscriptions = 3;
    protocol_encryption::TcpRelayClientCodec codec;
    GlobalState::EncryptionInfo encryptionInfo;
    // Without a usable relay key the client never connects: nothing it sealed could be kept secret.
    bool hasKey = false;
    std::string codecError;

    // Frames wait here while one is being written, so no frame overwrites another in flight.
    std::deque<OutgoingFrame> outgoing;
    bool writing = false;
    // A connection is established and greeted in this order; frames are only sent once it is connected.
    bool connected = false;
    bool pendingRefresh = false;
    // Set on the loop when it runs the stop; the loop's handlers then do nothing more.
    bool stopped = false;
    // Raised by every disconnection, so completions of an earlier connection change nothing.
    uint64_t connectionGeneration = 0;
    // Set by the first shutdown(), on any thread; callers' requests are refused from then on.
    std::atomic<bool> shutdownRequested{false};
};

}  // namespace qavra_network
