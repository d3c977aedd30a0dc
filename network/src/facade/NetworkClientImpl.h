#pragma once
#include <atomic>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QavraNetwork/NetworkApi.h"
#include "QavraNetwork/ValidationErrorCode.h"
#include "companion/AuxiliaryControllerAddress.h"
#include "rest/AuthServerRestInvoker.h"
#include "tcp/TcpClient.h"
#include "udp/UdpClient.h"
#include "util/LockedQueue.h"

namespace qavra_network {

class AuthenticationManager;
class AuxiliaryController;
class AuxiliaryControllerStatistics;
class LanExerciseDeviceService;
class LanExerciseDeviceStatistics;
namespace vop {
class VopServer;
}
class EventLoop;
class FeatureGateWorldAttributeListener;
class NetworkClockService;
class ProfileRequestDebouncer;
class RelaySessionService;
class WorkoutManager;
class WorldAttributeService;
class WorldClockService;
class AchievementsRestInvoker;
class ActionsRestInvoker;
class ActivityFeedServiceRestInvoker;
class ActivityRecommendationRestInvoker;
class AssetPatchingRestInvoker;
class AuthServerRestInvoker;
class ClubsRestInvoker;
class CoachServiceRestInvoker;
class DLockRestInvoker;
class EventCoreRestInvoker;
class EventFeedRestInvoker;
class FirmwareUpdateRestInvoker;
class FitnessServiceRestInvoker;
class GenericAuthenticatedRestInvoker;
class GenericRestInvoker;
class HFileRestInvoker;
class HeadUnitBffRestInvoker;
class MembershipServiceRestInvoker;
class PlayerPlaybackRestInvoker;
class PowerCurveRestInvoker;
class PrivateEventsRestInvoker;
class ProfileRestInvoker;
class QavraWorkoutsRestInvoker;
class QuestRestInvoker;
class RaceResultRestInvoker;
class RelayServerRestInvoker;
class RestServerRestInvoker;
class RodozedirudRestInvoker;
class RouteResultsRestInvoker;
class RoutesRestInvoker;
class ScoringRestInvoker;
class SegmentResultsRestInvoker;
class UserGameStorageServiceRestInvoker;
class WebRestInvoker;
class WorkoutServiceRestInvoker;
class ExperimentsRestInvoker;
class GenericHttpConnectionManager;
class GlobalState;
class HcSniffer;
class HttpConnectionFactory;
class MachineIdProvider;
class QavraHttpConnectionManager;
class ResourcesStatistics;
class TcpStatistics;
class TelemetryService;
class UdpStatistics;
class WorldAttributeStatistics;
class WorldClockStatistics;

// Any thread. A shared pointer that log-in, log-out and the own profile replace while callers read it: a
// reader works on the copy it took.
template <typename T>
class SharedSlot {
public:
    std::shared_ptr<T> load() const {
        std::lock_guard lock(mutex);
        return value;
    }
    void store(std::shared_ptr<T> newValue) {
        std::lock_guard lock(mutex);
        value.swap(newValue);
    }

private:
    mutable std::mutex mutex;
    std::shared_ptr<T> value;
};

// The facade: builds, holds and wires the library's services and answers every public call, with its guard
// when the service is missing. Constructor, initialize and destructor run on the initialising thread (never
// beside other calls); request methods run on any caller's thread and only read what initialize built.
class NetworkClientImpl : public UdpClient::Listener, public TcpClient::Listener {
public:
    NetworkClientImpl(std::shared_ptr<MachineIdProvider> machineIdProvider,
                      std::shared_ptr<HttpConnectionFactory> connectionFactory);
    ~NetworkClientImpl() override;
    NetworkClientImpl(const NetworkClientImpl&) = delete;
    NetworkClientImpl& operator=(const NetworkClientImpl&) = delete;

    static int globalInitialize();
    static void globalCleanup();

    // Failures are exceptions; what the earlier steps built stays in place.
    void initialize(const std::string& serverUrl, const std::string& caBundlePath,
                    const std::function<void(char*)>& loggingFunction, const std::string& clientVersion,
                    const NetworkClientOptions& options);
    const NetworkClientOptions& getOptions() const { return options; }
    void logLibSummary();
    void registerLoggingFunction(const std::function<void(char*)>& loggingFunction);
    static const std::string& getVersion();

    void handleDisconnectRequested(bool disconnect) override;
    void handleWorldAndMapRevisionChanged(long long worldId, unsigned int mapRevisionId, int roadId) override;
    // Any thread; the address is queued and taken by the next pairing check.
    void handleAuxiliaryControllerAddress(const AuxiliaryControllerAddress& address) override;

    void onLoggedIn(const AuthServerRestInvoker::OnLoggedInInfo& info);
    void onLoggedOut();
    void onMyPlayerProfileReceived(const std::shared_ptr<const NetworkResponse<qavra::protobuf::PlayerProfile>>& response);
    NetworkResponseFuture<std::string> noLogInAttempted();
    void defineSecretKey();
    std::string getSecretKey();
    void resetStatus();
    static bool isPlayerIdInvalid(long long playerId);
    // Game thread: starts or reconnects the companion link with the newest address, under its retry times.
    void checkAuxiliaryControllerPairing();

    long long getPlayerId();
    // A copy: the session state that holds the id goes at log-out.
    std::string getSessionId();
    NetworkResponseFuture<std::string> logInWithClientCredentials(const std::string& clientId,
                                                                  const std::string& clientSecret,
                                                                  const std::vector<std::string>& analyticsPairs,
                                                                  const LoginOptions& loginOptions);

    static std::string toIso8601(long seconds);
    static long fromIso8601(const std::string& text);
    static ValidationErrorCode validateProperty(ProfileProperties property, const std::string& value);
    static std::list<ValidationErrorCode> parseValidationErrorMessage(const std::string& errorMessage);

#define QAVRA_DECLARE_IMPL_METHOD(name, method, R, guard, ...) R method(QAVRA_API_PARAMS(__VA_ARGS__));
    QAVRA_NETWORK_API(QAVRA_DECLARE_IMPL_METHOD)
#undef QAVRA_DECLARE_IMPL_METHOD

    static constexpr uint32_t MAX_PLAYER_IDS_PER_REQUEST = 100;
    static constexpr std::size_t MAX_COMPRESSED_CSV_SIZE_IN_BYTES = 78'643'200;

    // Fill a user-file record or a CSV upload with the gzip stream of a local file: OK or ERROR_READING_FILE
    // (the record or the bytes are then left as they were).
    static NetworkRequestOutcome generateHFileGzip(qavra::protobuf::HFileProto& file, const std::string& name,
                                                   const std::string& folder, const std::string& path);
    static NetworkRequestOutcome generateCsvActivityStreamPayload(const std::string& path, std::vector<uint8_t>& out);

    // HTTP worker of the request, before its future is ready.
    void onUpdatedPlayerProfileReceived(bool useMetric, bool notifyWorld, bool hasPowerSourceType,
                                        uint32_t powerSourceType);
    void onSaveActivityReceived(const NetworkResponse<long long>& response);

private:
    std::function<void()> profileUpdatedCallback(const qavra::protobuf::PlayerProfile& profile, bool notifyWorld);
    void shutdownVopServer();
    void startVopServer(const VopServerConfig& config);
    // The REST clients that live as long as the library client; the game API and structured-events clients
    // need telemetry and come after it.
    void buildRestClients(const std::string& serverUrl);
    void buildTelemetryRestClients(const std::string& serverUrl, const std::string& clientVersion);
    void initializeAuxiliaryControllerFromOptions();
    // The caller holds companionMutex.
    void shutdownAuxiliaryController();
    void shutdownServiceEventLoop();
    void shutdownUdpClient();
    void shutdownTcpClient();
    // Stops the TCP client and lets none start until the next log-in.
    void forbidTcpClient();
    void startTcpClient();
    void initializeWorkoutManager(const qavra::protobuf::PlayerProfile& profile);
    // The batching of profile look-ups that each session owns.
    void buildProfileRequestDebouncer();
    void releaseProfileRequestDebouncer();
    std::shared_ptr<AuxiliaryController> pairedController() const;

    const uint32_t maxPlayerIdsPerRequest = MAX_PLAYER_IDS_PER_REQUEST;
    const std::shared_ptr<MachineIdProvider> machineIdProvider;
    const std::shared_ptr<HttpConnectionFactory> connectionFactory;
    // Shared with both authenticated queues, which refuse requests while it is set.
    const std::shared_ptr<std::atomic<bool>> displacedFlag = std::make_shared<std::atomic<bool>>(false);
    std::time_t lastAuxiliaryControllerAddressTime = 0;
    std::time_t lastPairingAttemptTime = 0;
    SharedSlot<GlobalState> sessionState;
    std::shared_ptr<GenericHttpConnectionManager> partnerWorkoutManager;
    std::shared_ptr<GenericHttpConnectionManager> absoluteUrlManager;
    std::shared_ptr<GenericHttpConnectionManager> telemetryManager;
    std::shared_ptr<AuthenticationManager> authenticationManager;
    std::shared_ptr<QavraHttpConnectionManager> sequentialManager;
    std::shared_ptr<QavraHttpConnectionManager> concurrentManager;
    std::shared_ptr<ActivityFeedServiceRestInvoker> activityFeedServiceClient;
    std::shared_ptr<ActivityRecommendationRestInvoker> activityRecommendationClient;
    std::shared_ptr<AchievementsRestInvoker> achievementsClient;
    std::shared_ptr<AssetPatchingRestInvoker> assetPatchingClient;
    std::shared_ptr<AuthServerRestInvoker> authServerClient;
    std::shared_ptr<ClubsRestInvoker> clubsClient;
    std::shared_ptr<CoachServiceRestInvoker> coachServiceClient;
    std::shared_ptr<DLockRestInvoker> dLockClient;
    std::shared_ptr<EventCoreRestInvoker> eventCoreClient;
    std::shared_ptr<EventFeedRestInvoker> eventFeedClient;
    std::shared_ptr<ExperimentsRestInvoker> experimentsClient;
    std::shared_ptr<FitnessServiceRestInvoker> fitnessServiceClient;
    std::shared_ptr<FirmwareUpdateRestInvoker> firmwareUpdateClient;
    std::shared_ptr<GenericRestInvoker> genericClient;
    std::shared_ptr<GenericAuthenticatedRestInvoker> genericAuthenticatedClient;
    std::shared_ptr<HeadUnitBffRestInvoker> headUnitBffClient;
    std::shared_ptr<MembershipServiceRestInvoker> membershipServiceClient;
    std::shared_ptr<PrivateEventsRestInvoker> privateEventsClient;
    std::shared_ptr<QuestRestInvoker> questClient;
    std::shared_ptr<RaceResultRestInvoker> raceResultClient;
    std::shared_ptr<RestServerRestInvoker> restServerClient;
    // Replaced at every log-in with the session's relay server address. Shared with the companion link's
    // bad-pairing callback, which may run after the facade is gone.
    const std::shared_ptr<SharedSlot<RelayServerRestInvoker>> relayServerClient =
        std::make_shared<SharedSlot<RelayServerRestInvoker>>();
    std::shared_ptr<RouteResultsRestInvoker> routeResultsClient;
    std::shared_ptr<RoutesRestInvoker> routesClient;
    std::shared_ptr<SegmentResultsRestInvoker> segmentResultsClient;
    std::shared_ptr<PowerCurveRestInvoker> powerCurveClient;
    std::shared_ptr<HFileRestInvoker> hFileClient;
    std::shared_ptr<QavraWorkoutsRestInvoker> ownWorkoutsClient;
    std::shared_ptr<UserGameStorageServiceRestInvoker> userGameStorageClient;
    std::shared_ptr<PlayerPlaybackRestInvoker> playerPlaybackClient;
    std::shared_ptr<ScoringRestInvoker> scoringClient;
    std::shared_ptr<WorkoutServiceRestInvoker> workoutServiceClient;
    std::shared_ptr<ProfileRestInvoker> profileClient;
    std::shared_ptr<ActionsRestInvoker> actionsClient;
    std::shared_ptr<WebRestInvoker> webClient;
    std::shared_ptr<RodozedirudRestInvoker> rodozedirudClient;
    SharedSlot<EventLoop> serviceEventLoop;
    SharedSlot<NetworkClockService> networkClock;
    SharedSlot<WorldClockService> worldClock;
    SharedSlot<RelaySessionService> relaySession;
    SharedSlot<RelaySessionService> secondRelaySession;
    SharedSlot<WorldAttributeService> worldAttributes;
    SharedSlot<FeatureGateWorldAttributeListener> featureGateListener;
    std::shared_ptr<LanExerciseDeviceStatistics> lanExerciseDeviceStatistics;
    std::shared_ptr<AuxiliaryControllerStatistics> auxiliaryControllerStatistics;
    // Not in HTTP-only mode.
    std::shared_ptr<LanExerciseDeviceService> lanExerciseDeviceService;
    // Replaced at every log-in; its owner stops the session's loop before letting it go.
    SharedSlot<ProfileRequestDebouncer> profileRequestDebouncer;
    SharedSlot<WorkoutManager> workoutManager;
    SharedSlot<AuxiliaryController> auxiliaryController;
    SharedSlot<UdpClient> udpClient;
    SharedSlot<TcpClient> tcpClient;
    // Reconfigured by the caller at any time while the game pops and pushes its events.
    SharedSlot<vop::VopServer> vopServer;
    std::mutex vopConfigMutex;
    // The newest companion address not yet taken by the pairing check, guarded by addressMutex. The check keeps
    // only the newest of all that arrived since it last ran, so one slot holds what a queue would: and the relay
    // server repeating the address while the link is paired (the check then takes nothing) costs no memory.
    std::optional<AuxiliaryControllerAddress> pendingAddress;
    std::mutex addressMutex;
    std::mutex pairingMutex;
    AuxiliaryControllerAddress lastAddress;
    // Log-in replies handled on two workers at once must not build two sessions into each other.
    std::mutex sessionMutex;
    // Guarded by sessionMutex: set first by the destructor.
    bool shuttingDown = false;
    std::mutex companionMutex;
    std::mutex tcpMutex;
    // Guarded by tcpMutex: set by a log-in, cleared once a log-out or the destructor begins, so that a lifted
    // displacement arriving then starts no relay connection that nothing would stop.
    bool tcpAllowed = false;
    std::shared_ptr<ResourcesStatistics> resourcesStatistics;
    std::shared_ptr<UdpStatistics> udpStatistics;
    std::shared_ptr<TcpStatistics> tcpStatistics;
    std::shared_ptr<WorldClockStatistics> worldClockStatistics;
    std::shared_ptr<WorldAttributeStatistics> worldAttributeStatistics;
    std::shared_ptr<TelemetryService> telemetry;
    std::shared_ptr<HcSniffer> sniffer;
    std::atomic<bool> initialized{false};
    std::atomic<bool> loggedIn{false};
    NetworkClientOptions options;
};

}  // namespace qavra_network
