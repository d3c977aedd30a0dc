/*
 * Builds the library's HTTP queues, statistics, telemetry and LAN service in one initialize call,
 * takes them down in a fixed order in the destructor, and answers simple public calls in between.
 * The queues rest on the connection factory given to the constructor, and telemetry is built last
 * from statistics the services share with it. The public calls forward to a service pointer and
 * give a neutral answer, such as 0, false or an empty value, while that pointer is null. Session
 * data is read through a copied shared pointer, so a log-out on another thread cannot free it
 * mid-call. The macros at the end generate fixed-answer bodies for the remaining API methods.
 */
#include "facade/NetworkClientImpl.h"

#include <google/protobuf/stubs/common.h>

#include <chrono>
#include <utility>

#include "LibInfo.h"
#include "facade/GuardAnswers.h"
#include "http/CurlHttpConnectionFactory.h"
#include "http/GenericHttpConnectionManager.h"
#include "http/HttpConnectionFactory.h"
#include "http/QavraHttpConnectionManager.h"
#include "http/oauth2/QavraAuthenticationManager.h"
#include "machine-id/MachineIdProvider.h"
#include "companion/AuxiliaryController.h"
#include "companion/AuxiliaryControllerStatistics.h"
#include "debouncer/ProfileRequestDebouncer.h"
#include "lan/LanExerciseDeviceService.h"
#include "lan/LanExerciseDeviceStatistics.h"
#include "vop/VopServer.h"
#include "resources/ResourcesStatistics.h"
#include "rest/WorkoutManager.h"
#include "service/EventLoop.h"
#include "rest/ExperimentsRestInvoker.h"
#include "service/GlobalState.h"
#include "service/WorldAttributeService.h"
#include "service/WorldClockStatistics.h"
#include "session/RelaySessionService.h"
#include "sniffer/HcSniffer.h"
#include "telemetry/TelemetryRestInvoker.h"
#include "telemetry/TelemetryService.h"
#include "tcp/TcpStatistics.h"
#include "udp/UdpStatistics.h"
#include "util/DateTime.h"
#include "util/Logger.h"
#include "util/SteadyClock.h"
#include "util/TimeZoneProvider.h"

namespace qavra_network {

namespace {

template <typename T>
NetworkResponseFuture<T> notInitializedResponse() {
    return guard::answer<NetworkResponseFuture<T>>(guard::Answer::INIT);
}

constexpr uint16_t LAN_DISCOVERY_PORT = 5353;

// How long the destructor lets all the queues together run out once every transfer is aborted.
constexpr auto QUEUE_DRAIN_LIMIT = std::chrono::seconds(5);
using Deadline = std::chrono::steady_clock::time_point;

// Leaves the connection untouched and answers at once, so its future becomes ready as soon as a
// worker reaches it.
std::shared_ptr<const NetworkResponse<void>> markQueueEnd(HttpConnection&) {
    return std::make_shared<const NetworkResponse<void>>();
}

// A queue shut down with requests still waiting would drop them, and every caller blocked on one of their
// futures would get a broken-promise exception instead of an answer. With the transfers aborted the waiting
// requests end at once; a marker queued behind them shows when the workers have taken them all (the queue is
// first in, first out, and a taken task completes before its worker is joined). A queue whose workers never
// started holds no request, and the marker would only start them.
void letQueuedRequestsEnd(const std::shared_ptr<QavraHttpConnectionManager>& manager, Deadline deadline) {
    // The manager is null when the facade was constructed but never initialized; the destructor
    // still comes through here.
    if (!manager || !manager->hasStartedWorkers()) return;
    // The result of the wait is ignored: on a time-out the destructor moves on and shuts the queue
    // down with whatever it still holds. Once the deadline has passed, this returns without
    // waiting.
    manager->pushRequestTask<void>(markQueueEnd, false, true, false).wait_until(deadline);
}

void letQueuedRequestsEnd(const std::shared_ptr<GenericHttpConnectionManager>& manager, Deadline deadline) {
    if (!manager || !manager->hasStartedWorkers()) return;
    manager->pushRequestTask<void>(markQueueEnd).wait_until(deadline);
}

}  // namespace

// Only stores the two collaborators; the services come with initialize. Neither pointer may be
// null: initialize uses both unchecked, and the destructor calls the factory even if initialize
// never ran.
NetworkClientImpl::NetworkClientImpl(std::shared_ptr<MachineIdProvider> machineIdProvider,
                                     std::shared_ptr<HttpConnectionFactory> connectionFactory)
    : machineIdProvider(std::move(machineIdProvider)), connectionFactory(std::move(connectionFactory)) {
    // Ends the process if the linked protobuf library does not fit the headers this was compiled
    // with.
    GOOGLE_PROTOBUF_VERIFY_VERSION;
}

NetworkClientImpl::~NetworkClientImpl() {
    // From here on a log-in answer builds no session and nothing starts a relay connection; one already being
    // built is complete once the lock is ours, and is taken down below with the rest.
    {
        // Held only for the flag. Log-in replies are handled on queue workers under this same
        // mutex, so keeping it while the queues drain below would leave this thread and a worker
        // waiting for each other.
        std::lock_guard lock(sessionMutex);
        shuttingDown = true;
    }
    forbidTcpClient();
    // The local links go first: none of them may call the game or reach a peer once the facade is gone.
    shutdownVopServer();
    lanExerciseDeviceService.reset();
    {
        std::lock_guard lock(companionMutex);
        shutdownAuxiliaryController();
    }
    // Transfers in flight end at once, so the queues below join their workers without waiting for the network.
    connectionFactory->shutdown();
    if (sniffer) sniffer->shutdown();
    if (telemetry) telemetry->shutdown();
    shutdownServiceEventLoop();
    // One deadline for all five queues, not one each: if the first takes 4 of the 5 seconds, the
    // other four share the last second.
    const Deadline deadline = std::chrono::steady_clock::now() + QUEUE_DRAIN_LIMIT;
    // Every queue is drained before any is shut down. The two manager types need separate loops
    // because a braced list holds a single element type.
    for (const auto& manager : {partnerWorkoutManager, telemetryManager, absoluteUrlManager}) {
        letQueuedRequestsEnd(manager, deadline);
    }
    for (const auto& manager : {sequentialManager, concurrentManager}) letQueuedRequestsEnd(manager, deadline);
    for (const auto& manager : {partnerWorkoutManager, telemetryManager}) {
        if (manager) manager->shutdown();
    }
    for (const auto& manager : {sequentialManager, concurrentManager}) {
        if (manager) manager->shutdown();
    }
    // The absolute-URL queue shuts its worker down when its last holder lets it go.
    shutdownTcpClient();
    // Taken again only after the queue shutdowns, so no worker being joined can be waiting for it.
    // It is released when the body ends, before the mutex itself is destroyed with the other
    // members.
    std::lock_guard lock(sessionMutex);
    shutdownUdpClient();
    shutdownServiceEventLoop();
}

// The result is the constant 0 and says nothing about success.
int NetworkClientImpl::globalInitialize() {
    CurlHttpConnectionFactory::globalInitialize();
    return 0;
}

void NetworkClientImpl::globalCleanup() {
    CurlHttpConnectionFactory::globalCleanup();
}

// Can run again on the same object: queues, authentication and telemetry are replaced, and the
// links of the earlier run are stopped near the end. The order matters, since each step hands
// pointers made earlier to the objects it builds. A second run must not overlap other calls,
// because they read these members without a lock.
void NetworkClientImpl::initialize(const std::string& serverUrl, const std::string& caBundlePath,
                                   const std::function<void(char*)>& loggingFunction, const std::string& clientVersion,
                                   const NetworkClientOptions& newOptions) {
    options = newOptions;
    Logger::setLogLevel(options.getLogLevel());
    configureVopServer(options.getVopServerConfig());
    sniffer = std::make_shared<HcSniffer>();
    connectionFactory->initialize(clientVersion, options.getGameSemanticVersion(), machineIdProvider->getValue(),
                                  sniffer);
    // Both times start from now instead of their default 0, which would read as a moment decades
    // ago.
    lastAuxiliaryControllerAddressTime = std::time(nullptr);
    lastPairingAttemptTime = lastAuxiliaryControllerAddressTime;
    // Registered just before the summary, so that the version and machine id reach the new
    // function.
    Logger::registerLoggingFunction(loggingFunction);
    logLibSummary();

    // Kept as given: 0 is libcurl's "no limit", which a caller may mean; it is only made visible.
    for (auto [name, seconds] : {std::pair{"Request", options.getTimeoutInSeconds()},
                                 std::pair{"Upload", options.getUploadTimeoutInSeconds()}}) {
        if (seconds == 0) Logger::warn("%s time-out 0: such transfers have no time limit", name);
    }
    const bool skipCheck = options.shouldSkipSslCertificateCheck();
    // This queue and the telemetry one are built without the configured time-outs; only the
    // absolute-URL queue and the two authenticated queues receive them.
    partnerWorkoutManager = std::make_shared<GenericHttpConnectionManager>(connectionFactory, caBundlePath, skipCheck);
    absoluteUrlManager = std::make_shared<GenericHttpConnectionManager>(
        connectionFactory, caBundlePath, skipCheck, options.getTimeoutInSeconds(), options.getUploadTimeoutInSeconds(),
        HttpConnection::CONCURRENT);
    telemetryManager = std::make_shared<GenericHttpConnectionManager>(connectionFactory, caBundlePath, skipCheck);
    // Must exist before the loop below: both authenticated queues get this same pointer, so they
    // share one log-in state.
    authenticationManager = std::make_shared<QavraAuthenticationManager>(std::make_shared<SteadyClock>(), serverUrl);
    const auto timeZone = time_zone_provider::getLocalTimeZone();
    Logger::info("Timezone: %s", timeZone.c_str());
    // The pairs hold the addresses of the two members, so the assignment in the body fills the
    // members themselves. The queues differ only in their mode.
    for (auto [manager, mode] : {std::pair{&sequentialManager, HttpConnection::SEQUENTIAL},
                                 std::pair{&concurrentManager, HttpConnection::CONCURRENT}}) {
        *manager = std::make_shared<QavraHttpConnectionManager>(
            connectionFactory, caBundlePath, skipCheck, authenticationManager, displacedFlag,
            options.getTimeoutInSeconds(), options.getUploadTimeoutInSeconds(), mode,
            HttpConnectionManager::INITIAL_CONNECTIONS_COUNT, timeZone);
    }

    buildRestClients(serverUrl);

    // These five are new on every initialize, unlike the two world statistics below. All must
    // exist before the telemetry sources are put together, because those take the pointers as they
    // are at that moment; a counter replaced later would no longer be the one telemetry reads.
    udpStatistics = std::make_shared<UdpStatistics>();
    tcpStatistics = std::make_shared<TcpStatistics>();
    lanExerciseDeviceStatistics = std::make_shared<LanExerciseDeviceStatistics>();
    auxiliaryControllerStatistics = std::make_shared<AuxiliaryControllerStatistics>();
    resourcesStatistics = std::make_shared<ResourcesStatistics>();
    // Made once: the statistics outlive every log-in so that telemetry keeps one series per library client.
    if (!worldClockStatistics) worldClockStatistics = std::make_shared<WorldClockStatistics>();
    if (!worldAttributeStatistics) worldAttributeStatistics = std::make_shared<WorldAttributeStatistics>();
    // Stops the service of an earlier initialize before its pointer is overwritten.
    if (telemetry) telemetry->shutdown();
    auto telemetryInvoker = std::make_shared<TelemetryRestInvoker>(telemetryManager, sequentialManager, serverUrl);
    telemetry = std::make_shared<TelemetryService>(
        telemetryInvoker,
        TelemetryService::Sources{connectionFactory->getHttpStatistics(), udpStatistics, tcpStatistics,
                                  worldClockStatistics, worldAttributeStatistics, resourcesStatistics,
                                  lanExerciseDeviceStatistics, auxiliaryControllerStatistics},
        machineIdProvider, clientVersion);
    buildTelemetryRestClients(serverUrl, clientVersion);

    {
        std::lock_guard lock(companionMutex);
        shutdownAuxiliaryController();
    }
    // Does its work on a repeated initialize, when links of the previous run may still be up. The
    // reset also leaves the LAN service null in HTTP-only mode, where the block below is skipped.
    shutdownTcpClient();
    shutdownUdpClient();
    lanExerciseDeviceService.reset();
    if (!options.isHttpOnly()) {
        lanExerciseDeviceService = std::make_shared<LanExerciseDeviceService>(
            lanExerciseDeviceStatistics, LAN_DISCOVERY_PORT, false,
            LanExerciseDeviceService::DEFAULT_DISCOVERY_DEVICES_INTERVAL,
            LanExerciseDeviceService::DEFAULT_SEND_MESSAGES_INTERVAL, LanExerciseDeviceService::DEFAULT_CONNECTING_TIMEOUT,
            LanExerciseDeviceService::DEFAULT_INACTIVITY_TIMEOUT);
    }
    initializeAuxiliaryControllerFromOptions();
    Logger::info("WEX initialized");
    // Set last, so an exception in any step of a first initialize leaves it false. The old value
    // that exchange returns is not needed.
    initialized.exchange(true);
}

void NetworkClientImpl::logLibSummary() {
    Logger::info("WEX %s", LibInfo::VERSION.c_str());
    Logger::info("Machine Id: %s", machineIdProvider->getValue().c_str());
}

void NetworkClientImpl::registerLoggingFunction(const std::function<void(char*)>& loggingFunction) {
    Logger::registerLoggingFunction(loggingFunction);
    // Repeated for every new function, so that each log names the library version and machine it
    // came from.
    logLibSummary();
}

const std::string& NetworkClientImpl::getVersion() {
    return LibInfo::VERSION;
}


long long NetworkClientImpl::getPlayerId() {
    // The local copy keeps the state alive even if a log-out empties the slot before the next
    // line. Without a session the id is 0.
    const auto state = sessionState.load();
    return state ? state->getPlayerId() : 0;
}

std::string NetworkClientImpl::getSessionId() {
    const auto state = sessionState.load();
    return state ? state->getSessionInfo().sessionId : std::string();
}

std::string NetworkClientImpl::toIso8601(long seconds) {
    return DateTime::toStringUtc(DateTime::TimePoint(std::chrono::seconds(seconds)), DateTime::ISO_8601_FORMAT_UTC);
}

long NetworkClientImpl::fromIso8601(const std::string& text) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(DateTime::fromIso8601StringUtc(text).time_since_epoch())
            .count());
}

void NetworkClientImpl::setLanguageType(LanguageType language) {
    connectionFactory->setLanguageType(language);
}

std::optional<std::string> NetworkClientImpl::getAuthHeader() {
    // An expired token yields no header instead of a stale one; nothing here asks for a new token.
    if (!authenticationManager || authenticationManager->isAccessTokenInvalidOrExpired()) return std::nullopt;
    return authenticationManager->getAccessTokenHeader();
}

ResourceInfo NetworkClientImpl::getResourceInfo() {
    return resourcesStatistics ? resourcesStatistics->getInfo() : ResourceInfo{};
}

// Asks the authentication manager; the loggedIn member plays no part in this answer.
bool NetworkClientImpl::isLoggedIn() {
    return authenticationManager && authenticationManager->isLoggedIn();
}

void NetworkClientImpl::resetCredentials() {
    // Touches the authentication manager only. The session state and the relay connections are not
    // taken down here.
    if (authenticationManager) authenticationManager->resetCredentials();
}

bool NetworkClientImpl::consumeFeatureGateUpdate(std::unordered_set<std::string>& gates) {
    return authenticationManager && authenticationManager->consumeFeatureGateUpdate(gates);
}

NetworkResponseFuture<qavra::protobuf::experimentation::FeatureResponse> NetworkClientImpl::getFeatureResponse(
    const qavra::protobuf::experimentation::FeatureRequest& request) {
    // The client is null until initialize has built it; the caller then gets the guard's answer
    // and no request is queued.
    if (!experimentsClient) return notInitializedResponse<qavra::protobuf::experimentation::FeatureResponse>();
    return experimentsClient->getFeatureResponse(request);
}

NetworkResponseFuture<qavra::protobuf::experimentation::FeatureResponse>
NetworkClientImpl::getFeatureResponseByMachineId(const qavra::protobuf::experimentation::FeatureRequest& request) {
    if (!experimentsClient) return notInitializedResponse<qavra::protobuf::experimentation::FeatureResponse>();
    return experimentsClient->getFeatureResponseByMachineId(request);
}

// A separate step after initialize, which creates the service and stores the options read here.
// Called earlier, it does nothing and reports nothing.
void NetworkClientImpl::initializeTelemetry() {
    if (telemetry) telemetry->initialize(options.getGameSemanticVersion());
}

bool NetworkClientImpl::updateTelemetrySampleInterval(std::chrono::seconds interval) {
    return telemetry && telemetry->updateSampleInterval(interval);
}

// False also means that telemetry does not exist yet. The provider is not kept in that case, so
// the caller has to register it again after initialize.
bool NetworkClientImpl::registerTelemetryJson(const std::string& name, const TelemetryJsonProvider& provider) {
    return telemetry && telemetry->getGameClientStatistics()->registerTelemetryJson(name, provider);
}

bool NetworkClientImpl::deregisterTelemetryJson(const std::string& name) {
    return telemetry && telemetry->getGameClientStatistics()->deregisterTelemetryJson(name);
}

// The id goes to two independent holders. Without a session only telemetry receives it, and it is
// not saved here for a session that starts later.
void NetworkClientImpl::setRideId(const std::string& id) {
    if (const auto state = sessionState.load()) state->setRideId(id);
    if (telemetry) telemetry->setRideSessionId(id);
}

void NetworkClientImpl::clearRideId() {
    if (const auto state = sessionState.load()) state->clearRideId();
    if (telemetry) telemetry->clearRideSessionId();
}

double NetworkClientImpl::getConnectionQuality() {
    return telemetry ? telemetry->getConnectionQuality() : 0;
}

// Before initialize the caller's structure keeps the values it came with.
void NetworkClientImpl::getConnectionMetrics(ConnectivityInfo& info) {
    if (telemetry) telemetry->getConnectionMetrics(info);
}

void NetworkClientImpl::sendAnalyticsEvent(const std::string& name, const std::vector<std::string>& properties) {
    if (telemetry) telemetry->sendAnalyticsEvent(name, properties);
}

// Every other method's service belongs to a subsystem that has not joined the facade yet: it answers as its
// service's absence requires.
#define QAVRA_IMPL_STUB(method, R, answerKind, ...)         \
    R NetworkClientImpl::method(__VA_ARGS__) {              \
        return guard::answer<R>(guard::Answer::answerKind); \
    }
// Each suffix is an answer kind from the API list. An entry of kind LOGIN with parameters A and B
// becomes QAVRA_IMPL_STUB_LOGIN(method, R, A, B), whose body returns the answer for
// guard::Answer::LOGIN. A new kind needs its own wrapper here, or the pasted name is undefined and
// the build fails.
#define QAVRA_IMPL_STUB_INIT(method, R, ...) QAVRA_IMPL_STUB(method, R, INIT, __VA_ARGS__)
#define QAVRA_IMPL_STUB_LOGIN(method, R, ...) QAVRA_IMPL_STUB(method, R, LOGIN, __VA_ARGS__)
#define QAVRA_IMPL_STUB_PROFILE(method, R, ...) QAVRA_IMPL_STUB(method, R, PROFILE, __VA_ARGS__)
#define QAVRA_IMPL_STUB_WORLD(method, R, ...) QAVRA_IMPL_STUB(method, R, WORLD, __VA_ARGS__)
#define QAVRA_IMPL_STUB_PAIRED(method, R, ...) QAVRA_IMPL_STUB(method, R, PAIRED, __VA_ARGS__)
#define QAVRA_IMPL_STUB_UDP_STOPPED(method, R, ...) QAVRA_IMPL_STUB(method, R, UDP_STOPPED, __VA_ARGS__)
#define QAVRA_IMPL_STUB_DEFAULT(method, R, ...) QAVRA_IMPL_STUB(method, R, DEFAULT, __VA_ARGS__)
// Expands to nothing: a method of this kind has a hand-written body, as isLoggedIn has above.
// Without one, a call to it fails to link.
#define QAVRA_IMPL_STUB_OWN(method, R, ...)
// __VA_OPT__ adds the comma only when there are parameters, so a method without any does not pass
// on an empty argument.
#define QAVRA_DEFINE_IMPL_STUB(name, method, R, answerKind, ...) \
    QAVRA_IMPL_STUB_##answerKind(method, R __VA_OPT__(, ) __VA_ARGS__)
// The header declares the methods from this same list, so declarations and stubs cannot drift
// apart. Giving a method a real body means changing its entry to OWN as well; otherwise it is
// defined twice.
QAVRA_NETWORK_API(QAVRA_DEFINE_IMPL_STUB)
#undef QAVRA_DEFINE_IMPL_STUB

}  // namespace qavra_network
