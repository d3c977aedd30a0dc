/*
 * Opens and closes the user's session for the network client. Each log-in form hands its
 * credentials to the authentication manager, then either answers at once or lets the auth server
 * client log in and call onLoggedIn with the session data. That callback replaces the previous
 * session's clock, event loop, state, relay sessions and UDP client, and raises loggedIn last.
 * logOut leaves the world and lowers the flag before its request, and onLoggedOut then empties the
 * holders. Both callbacks work under sessionMutex, while the TCP client has its own tcpMutex.
 */
#include "debouncer/ProfileRequestDebouncer.h"
#include "facade/GuardAnswers.h"
#include "facade/NetworkClientImpl.h"
#include "http/HttpHelper.h"
#include "http/QavraHttpConnectionManager.h"
#include "http/oauth2/AuthenticationManager.h"
#include "http/NetworkResponseHelper.h"
#include "rest/ProfileRestInvoker.h"
#include "rest/RelayServerRestInvoker.h"
#include "rest/RestServerRestInvoker.h"
#include "rest/WebRestInvoker.h"
#include "service/EventLoop.h"
#include "service/GlobalState.h"
#include "service/WorldAttributeService.h"
#include "service/WorldClockService.h"
#include "session/FeatureGateWorldAttributeListener.h"
#include "session/RelaySessionService.h"
#include "telemetry/TelemetryService.h"
#include "udp/UdpStatistics.h"
#include "util/Logger.h"

namespace qavra_network {

namespace {

using StringFuture = NetworkResponseFuture<std::string>;

// Carries a refusal's outcome and message over into a string future, because the credential
// setters answer with a void response while the log-in forms return a string one.
StringFuture answerOf(const std::shared_ptr<const NetworkResponse<void>>& refusal) {
    return NetworkResponseHelper::makeNetworkResponseFuture<std::string>(refusal->get_outcome(),
                                                                         refusal->get_error_message());
}

}  // namespace

// Every form first forgets a displacement: the new log-in is the one that holds the account now.
#define QAVRA_LOG_IN_PROLOGUE(service)                                                                     \
    displacedFlag->store(false);                                                                           \
    if (udpStatistics) udpStatistics->setDisconnectedDueToSimultaneousLogin(false);                        \
    if (!initialized.load() || !(service)) return guard::answer<StringFuture>(guard::Answer::INIT)

// Needs the authentication manager as well as the auth server client, since the JSON has to be
// accepted by the former before any log-in request is made.
StringFuture NetworkClientImpl::logInWithOauth2Credentials(const std::string& oauth2Json,
                                                           const std::vector<std::string>& analyticsPairs,
                                                           const LoginOptions& loginOptions, const std::string& clientId) {
    // A failed initialisation may have built the log-in clients but not what a session needs (telemetry, the
    // statistics): without the initialised flag no form logs in.
    QAVRA_LOG_IN_PROLOGUE(authenticationManager && authServerClient);
    const auto refusal = authenticationManager->setCredentials(oauth2Json, clientId);
    // A null response counts as acceptance. A response with an outcome other than OK goes back to
    // the caller unchanged, and no log-in request follows.
    if (refusal && refusal->get_outcome() != NetworkRequestOutcome::OK) return answerOf(refusal);
    // The callback holds a bare this, so the facade must outlive a pending log-in; onLoggedIn
    // tests shuttingDown for answers that come during destruction.
    return authServerClient->logIn(analyticsPairs, loginOptions, [this](const auto& info) { onLoggedIn(info); });
}

StringFuture NetworkClientImpl::logInWithEmailAndPassword(const std::string& email, const std::string& password,
                                                          const std::vector<std::string>& analyticsPairs,
                                                          const LoginOptions& loginOptions, const std::string& clientId) {
    QAVRA_LOG_IN_PROLOGUE(authServerClient);
    authenticationManager->setCredentials(email, password, clientId);
    // The credentials are already handed over at this point, so noLogIn skips only the log-in
    // request itself.
    if (loginOptions.noLogIn) return noLogInAttempted();
    return authServerClient->logIn(analyticsPairs, loginOptions, [this](const auto& info) { onLoggedIn(info); });
}

// Follows the same path as the e-mail form: credentials first, then the noLogIn test, then the
// request. The result of setClientCredentials is not consulted.
StringFuture NetworkClientImpl::logInWithClientCredentials(const std::string& clientId, const std::string& clientSecret,
                                                           const std::vector<std::string>& analyticsPairs,
                                                           const LoginOptions& loginOptions) {
    QAVRA_LOG_IN_PROLOGUE(authServerClient);
    authenticationManager->setClientCredentials(clientId, clientSecret);
    if (loginOptions.noLogIn) return noLogInAttempted();
    return authServerClient->logIn(analyticsPairs, loginOptions, [this](const auto& info) { onLoggedIn(info); });
}

// Passes the JSON and the e-mail pair together to one setCredentials overload. As in the JSON
// form, a refusal ends the attempt, and noLogIn is left to the auth server client, which receives
// the options.
StringFuture NetworkClientImpl::logIn(const std::string& oauth2Json, const std::string& email,
                                      const std::string& password, const std::vector<std::string>& analyticsPairs,
                                      const LoginOptions& loginOptions, const std::string& clientId) {
    QAVRA_LOG_IN_PROLOGUE(authServerClient);
    const auto refusal = authenticationManager->setCredentials(oauth2Json, email, password, clientId);
    if (refusal && refusal->get_outcome() != NetworkRequestOutcome::OK) return answerOf(refusal);
    return authServerClient->logIn(analyticsPairs, loginOptions, [this](const auto& info) { onLoggedIn(info); });
}

#undef QAVRA_LOG_IN_PROLOGUE

// Gives the noLogIn forms a future with its own outcome, so callers can tell a skipped log-in from
// a failed one.
StringFuture NetworkClientImpl::noLogInAttempted() {
    return NetworkResponseHelper::makeNetworkResponseFuture<std::string>(NetworkRequestOutcome::NO_LOG_IN_ATTEMPTED,
                                                                         "Good luck, soldier");
}

// Holds sessionMutex for the whole rebuild, so onLoggedOut cannot clear holders halfway through
// it.
void NetworkClientImpl::onLoggedIn(const AuthServerRestInvoker::OnLoggedInInfo& info) {
    std::lock_guard lock(sessionMutex);
    // An answer that arrives while the destructor drains the queues must build nothing it would not stop.
    if (shuttingDown) return;
    networkClock.store(std::make_shared<NetworkClockService>(info.perSessionInfo.network_time_in_seconds()));
    // The flag stays down from here until the last line, so code that tests loggedIn does not take
    // a partly built session for a usable one.
    loggedIn.exchange(false);
    // Must run while worldAttributes still holds the old session's service, because
    // shutdownUdpClient looks there to unregister the old UDP client.
    shutdownUdpClient();
    shutdownServiceEventLoop();

    auto loop = std::make_shared<EventLoop>();
    serviceEventLoop.store(loop);
    auto state = std::make_shared<GlobalState>(loop, info.perSessionInfo, info.sessionId, info.encryptionInfo);
    // Set before the state is published, so whoever loads sessionState finds the economy
    // configuration in place.
    state->setEconomyConfig(info.economyConfig);
    sessionState.store(state);
    sequentialManager->setGlobalState(state);
    concurrentManager->setGlobalState(state);
    if (telemetry) telemetry->setGlobalState(state);
    // Only a weak pointer is handed over here, so this reference does not keep the state alive
    // once the session drops it.
    profileClient->setGlobalState(std::weak_ptr<const GlobalState>(state));

    // The relay address comes with the log-in answer, so this client is rebuilt for each session;
    // the relay sessions and the UDP client below share the same instance.
    auto relayClient = std::make_shared<RelayServerRestInvoker>(
        sequentialManager, HttpHelper::sanitizeUrl(info.perSessionInfo.relay_server_url()));
    relayServerClient->store(relayClient);
    authenticationManager->registerTokenRefreshListener(
        std::weak_ptr<AuthenticationManager::TokenRefreshListener>(sequentialManager));
    authenticationManager->registerTokenRefreshListener(
        std::weak_ptr<AuthenticationManager::TokenRefreshListener>(concurrentManager));

    auto attributes = std::make_shared<WorldAttributeService>(worldAttributeStatistics);
    auto gateListener = std::make_shared<FeatureGateWorldAttributeListener>(authenticationManager);
    attributes->registerListener(gateListener);
    worldAttributes.store(attributes);
    featureGateListener.store(gateListener);

    auto clock = std::make_shared<WorldClockService>(loop, worldClockStatistics);
    worldClock.store(clock);
    // Both relay sessions share the loop, state, relay client and clock and differ only in the
    // final flag. Each is started before it is stored, so a reader never loads one that has not
    // been started.
    auto firstRelaySession = std::make_shared<RelaySessionService>(loop, state, relayClient, clock, false);
    firstRelaySession->start();
    relaySession.store(firstRelaySession);
    auto otherRelaySession = std::make_shared<RelaySessionService>(loop, state, relayClient, clock, true);
    otherRelaySession->start();
    secondRelaySession.store(otherRelaySession);

    // Has to follow the store of serviceEventLoop, since the debouncer takes its loop from that
    // holder.
    buildProfileRequestDebouncer();

    // With HTTP only, udpClient stays null, as shutdownUdpClient emptied it above. Otherwise the
    // client is registered with its sources before it is published.
    if (!options.isHttpOnly()) {
        auto udp = std::make_shared<UdpClient>(state, clock, udpStatistics, relayClient, telemetry, sniffer, *this,
                                               false, UdpClient::DEFAULT_CONNECTION_TIMEOUT,
                                               UdpClient::DEFAULT_SEND_INTERVAL_WHILE_THROTTLING);
        state->registerUdpConfigListener(udp);
        state->registerEncryptionListener(udp);
        attributes->registerListener(udp);
        udpClient.store(udp);
    }

    {
        // Reopens what forbidTcpClient closed at log-out. tcpMutex is taken inside sessionMutex
        // here, so code that needs both must keep that order to avoid a deadlock.
        std::lock_guard tcpLock(tcpMutex);
        tcpAllowed = true;
    }
    webClient->setBaseWebUrl(authenticationManager->getBaseWebUrl());
    Logger::info("Session ID: %s (secure)", info.sessionId.c_str());
    Logger::info("Logged in");
    loggedIn.exchange(true);
}

// Blocks the caller while a world is being left. TCP is forbidden first, even when nobody is
// logged in.
StringFuture NetworkClientImpl::logOut() {
    if (!initialized.load()) return guard::answer<StringFuture>(guard::Answer::INIT);
    forbidTcpClient();
    if (loggedIn.load()) {
        if (const auto state = sessionState.load()) {
            const long long worldId = state->getWorldId();
            if (worldId > 0) {
                // Waiting makes the leave request finish before the log-out request starts. With
                // world 42 it sends leaveWorld(42); with 0 it sends nothing. The outcome is not
                // examined, so a refused leave does not stop the log-out.
                if (const auto relayClient = relayServerClient->load()) relayClient->leaveWorld(worldId).wait();
            }
            state->setWorldId(0);
        }
        // The last sample is taken before onLoggedOut clears the user state in telemetry.
        if (telemetry->isEnabled()) telemetry->lastSampleMetrics();
    }
    loggedIn.exchange(false);
    return authServerClient->logOut([this] { onLoggedOut(); });
}

void NetworkClientImpl::onLoggedOut() {
    std::lock_guard lock(sessionMutex);
    // Comes before worldAttributes is cleared below; in the reverse order the UDP client would not
    // be removed from its listeners.
    shutdownUdpClient();
    initializeAuxiliaryControllerFromOptions();
    shutdownServiceEventLoop();
    sessionState.store(nullptr);
    if (telemetry) telemetry->clearUserState();
    networkClock.store(nullptr);
    worldAttributes.store(nullptr);
    worldClock.store(nullptr);
    relaySession.store(nullptr);
    secondRelaySession.store(nullptr);
    releaseProfileRequestDebouncer();
    relayServerClient->store(nullptr);
    Logger::info("Logged out");
}

// Does nothing when no loop is stored, which is the case at the first log-in, and empties the
// holder so that a repeated call finds nothing to stop.
void NetworkClientImpl::shutdownServiceEventLoop() {
    if (const auto loop = serviceEventLoop.load()) {
        loop->shutdown();
        serviceEventLoop.store(nullptr);
    }
}

// Unregisters the client from world attributes before stopping it, so that service no longer lists
// a stopped listener.
void NetworkClientImpl::shutdownUdpClient() {
    if (const auto udp = udpClient.load()) {
        if (const auto attributes = worldAttributes.load()) attributes->removeListener(udp);
        udp->shutdown();
        udpClient.store(nullptr);
    }
}

void NetworkClientImpl::forbidTcpClient() {
    {
        // The inner scope frees tcpMutex before shutdownTcpClient locks it again; a non-recursive
        // mutex held across that call would deadlock.
        std::lock_guard lock(tcpMutex);
        tcpAllowed = false;
    }
    shutdownTcpClient();
}

void NetworkClientImpl::shutdownTcpClient() {
    std::lock_guard lock(tcpMutex);
    if (const auto tcp = tcpClient.load()) {
        tcp->shutdown();
        tcpClient.store(nullptr);
    }
}

// Asks only for the auth server client, not for the initialized flag that the log-in forms demand.
NetworkResponseFuture<void> NetworkClientImpl::resetPassword(const std::string& email) {
    if (!authServerClient) return guard::answer<NetworkResponseFuture<void>>(guard::Answer::INIT);
    return authServerClient->resetPassword(email);
}

NetworkResponseFuture<void> NetworkClientImpl::createUser(const std::string& email, const std::string& password,
                                                          const std::string& firstName, const std::string& lastName,
                                                          bool consent) {
    if (!restServerClient) return guard::answer<NetworkResponseFuture<void>>(guard::Answer::INIT);
    return restServerClient->createUser(email, password, firstName, lastName, consent);
}

void NetworkClientImpl::defineSecretKey() {
    if (authServerClient) authServerClient->defineSecretKey();
}

std::string NetworkClientImpl::getSecretKey() {
    return authServerClient ? authServerClient->getSecretKey() : std::string();
}

// Clears the same two displacement marks as the log-in prologue, but without starting a log-in.
void NetworkClientImpl::resetStatus() {
    displacedFlag->store(false);
    if (udpStatistics) udpStatistics->setDisconnectedDueToSimultaneousLogin(false);
}

// Each session batches profile look-ups of its own, on the session's loop.
void NetworkClientImpl::buildProfileRequestDebouncer() {
    // The loop is read once, here, so a debouncer stays tied to the session it was built in.
    profileRequestDebouncer.store(std::make_shared<ProfileRequestDebouncer>(serviceEventLoop.load(), restServerClient,
                                                                            maxPlayerIdsPerRequest));
}

void NetworkClientImpl::releaseProfileRequestDebouncer() {
    profileRequestDebouncer.store(nullptr);
}

}  // namespace qavra_network
