/*
 * Sets up what depends on the player's identity: when the own profile arrives with a new player
 * id, the phone companion controller, the workout manager and the TCP client are prepared for that
 * id. A phone address comes from the options or through handleAuxiliaryControllerAddress, and
 * waits in pendingAddress until checkAuxiliaryControllerPairing takes it. That check runs at
 * initialization and again from sendPlayerState, so later pairing retries depend on player states
 * being sent while logged in. Separate mutexes cover the controller's replacement, the pending
 * address, the pairing attempts and the TCP start.
 */
#include <cstdint>

#include "companion/AuxiliaryController.h"
#include "facade/GuardAnswers.h"
#include "facade/NetworkClientImpl.h"
#include "http/GenericHttpConnectionManager.h"
#include "http/HttpHelper.h"
#include "rest/QavraWorkoutsRestInvoker.h"
#include "rest/RelayServerRestInvoker.h"
#include "rest/RestServerRestInvoker.h"
#include "rest/SegmentResultsRestInvoker.h"
#include "rest/TrainingPeaksRestInvoker.h"
#include "rest/WorkoutManager.h"
#include "service/GlobalState.h"
#include "sniffer/HcSniffer.h"
#include "tcp/TcpClientSources.h"
#include "telemetry/TelemetryService.h"
#include "util/Base64.h"
#include "util/Logger.h"

namespace qavra_network {

namespace {

// The game API server issues the partner's tokens.
class GameServerPartnerTokens : public PartnerAccessTokenSource {
public:
    explicit GameServerPartnerTokens(std::shared_ptr<RestServerRestInvoker> server) : server(std::move(server)) {}
    NetworkResponseFuture<PartnerAccessToken> partnerAccessToken(const std::string& partner) override {
        return server->partnerAccessToken(partner);
    }

private:
    const std::shared_ptr<RestServerRestInvoker> server;
};

// A null controller counts as not paired. The flags are read one after the other, so the answer
// describes a moment that may already have passed.
bool isConnectedAndPaired(const std::shared_ptr<AuxiliaryController>& controller) {
    return controller && controller->connected_.load() && controller->paired_.load();
}

// A new address is tried at once; a fresh one every second, an older one every 15 seconds.
constexpr double FRESH_ADDRESS_AGE = 30;
constexpr double FRESH_ADDRESS_RETRY = 1;
constexpr double OLD_ADDRESS_RETRY = 15;
// Compared with the configured delay to decide whether to log it; it is not a fallback value.
constexpr unsigned long DEFAULT_TCP_RECONNECTION_DELAY = 5;

}  // namespace

NetworkResponseFuture<qavra::protobuf::PlayerProfile> NetworkClientImpl::myProfile() {
    if (!restServerClient) {
        return guard::answer<NetworkResponseFuture<qavra::protobuf::PlayerProfile>>(guard::Answer::INIT);
    }
    return restServerClient->myProfile([this](const auto& response) { onMyPlayerProfileReceived(response); });
}

// A null or failed response changes nothing. A good one refreshes telemetry and the metric
// setting, while the rebuilding in between runs when the player id differs from the session's, so
// asking for the same profile again does not tear down the links.
void NetworkClientImpl::onMyPlayerProfileReceived(
    const std::shared_ptr<const NetworkResponse<qavra::protobuf::PlayerProfile>>& response) {
    if (!response || response->get_outcome() != NetworkRequestOutcome::OK) return;
    const auto& profile = response->get_payload();
    Logger::info("Player ID: %lld", static_cast<long long>(profile.player_id()));
    Logger::info("Analytics ID: %s", profile.mixpanel_distinct_id().c_str());
    telemetry->setProfileInfo(profile);
    const auto state = sessionState.load();
    if (!state) return;

    if (profile.player_id() != state->getPlayerId()) {
        state->setPlayerId(profile.player_id());
        if (profile.has_public_id()) state->setPublicId(profile.public_id());
        // Holds the relay client slot weakly and looks up its content when fired. The callback
        // therefore neither keeps the slot alive nor uses a relay client that has since been
        // replaced.
        std::function<void()> badPairing = [slot = std::weak_ptr(relayServerClient)] {
            const auto relayClients = slot.lock();
            if (!relayClients) return;
            if (const auto relayClient = relayClients->load()) {
                relayClient->setPhoneAddress("", 0, qavra::protobuf::TCP, 0, "");
            }
        };
        {
            std::lock_guard lock(companionMutex);
            auto controller = auxiliaryController.load();
            const bool fromOptions = !options.getPhoneAddressHost().empty();
            // A controller made from the options can be paired before the profile arrives, but it
            // then has a null world clock and an empty bad-pairing callback. If it serves this
            // same player it is kept and given both now, which spares the phone a new pairing.
            if (fromOptions && isConnectedAndPaired(controller) &&
                controller->game_player_id_ == profile.player_id()) {
                Logger::debug("Reusing AuxiliaryController instance");
                controller->complete_after_login(worldClock.load(), badPairing);
            } else {
                shutdownAuxiliaryController();
                controller = std::make_shared<AuxiliaryController>(profile.player_id(), worldClock.load(),
                                                                   auxiliaryControllerStatistics, badPairing,
                                                                   fromOptions);
                auxiliaryController.store(controller);
            }
            sniffer->setAuxiliaryController(controller);
            state->registerWorldIdListener(controller);
        }
        initializeWorkoutManager(profile);
        // startTcpClient returns early while a client exists, so the old one has to go first.
        shutdownTcpClient();
        startTcpClient();
    }
    // Outside the id check, because the unit setting can change while the player stays the same.
    if (const auto controller = auxiliaryController.load()) controller->use_metric_.store(profile.use_metric());
}

// Builds a new manager rather than changing the published one. Own workouts are registered
// unconditionally; TrainingPeaks is added when the profile has the account connected and the
// session info carries its base URL. With the account connected but no URL, the player gets own
// workouts alone.
void NetworkClientImpl::initializeWorkoutManager(const qavra::protobuf::PlayerProfile& profile) {
    auto manager = std::make_shared<WorkoutManager>();
    manager->addWorkoutRestInvoker(model::WorkoutPartnerEnum::OWN_WORKOUTS, ownWorkoutsClient);
    const auto state = sessionState.load();
    if (state && state->getPerSessionInfo().has_partners_urls() && profile.connected_training_peaks_account() &&
        state->getPerSessionInfo().partners_urls().has_training_peaks_base_url()) {
        manager->addWorkoutRestInvoker(
            model::WorkoutPartnerEnum::TRAINING_PEAKS,
            std::make_shared<TrainingPeaksRestInvoker>(
                partnerWorkoutManager, std::make_shared<GameServerPartnerTokens>(restServerClient),
                HttpHelper::sanitizeUrl(state->getPerSessionInfo().partners_urls().training_peaks_base_url())));
    }
    // Published only complete: the manager has no lock of its own.
    workoutManager.store(manager);
}

void NetworkClientImpl::startTcpClient() {
    // Makes the test for an existing client and the later store one step, so two callers cannot
    // both create one.
    std::lock_guard lock(tcpMutex);
    if (!tcpAllowed || tcpClient.load() || options.isHttpOnly()) return;
    const auto delay = options.getTcpReconnectionDelayInSeconds();
    if (delay != DEFAULT_TCP_RECONNECTION_DELAY) {
        Logger::info("TCP reconnection delay set to %d seconds", static_cast<int>(delay));
    }
    const auto state = sessionState.load();
    if (!state) return;
    // Uses the relay client present at this moment and the delay converted to milliseconds: 5
    // seconds become 5000.
    auto tcp = std::make_shared<TcpClient>(
        state, worldClock.load(), worldAttributes.load(), tcpStatistics, makeTcpConfigSource(relayServerClient->load()),
        makeSegmentLeaderboardSource(segmentResultsClient), sniffer, *this, TcpClient::DEFAULT_INACTIVITY_TIMEOUT,
        std::chrono::milliseconds(std::chrono::seconds(delay)));
    state->registerEncryptionListener(tcp);
    tcpClient.store(tcp);
}

// Makes at most one attempt per call. A newly delivered address is tried at once, an earlier one
// at a pace set by its age. With the last attempt 2 seconds ago, an address 10 seconds old is
// tried, since 2 exceeds 1; one 40 seconds old waits until the gap exceeds 15.
void NetworkClientImpl::checkAuxiliaryControllerPairing() {
    std::lock_guard lock(pairingMutex);
    const auto controller = auxiliaryController.load();
    if (!controller || isConnectedAndPaired(controller)) return;
    const std::time_t now = std::time(nullptr);
    std::optional<AuxiliaryControllerAddress> newest;
    {
        std::lock_guard lock(addressMutex);
        // Swapping with an empty optional takes the address and clears the slot together, so it
        // counts as new once. The lock ends right after, so whoever delivers an address does not
        // wait for a connection attempt.
        newest.swap(pendingAddress);
    }
    const bool taken = newest.has_value();
    if (taken) {
        lastAddress = *newest;
        lastAuxiliaryControllerAddressTime = std::time(nullptr);
    }
    const double age = std::difftime(now, lastAuxiliaryControllerAddressTime);
    // A newly delivered empty address has already replaced the earlier one, so it also ends the
    // retries.
    if (lastAddress.ip_address.empty()) return;
    if (!taken) {
        const double sinceAttempt = std::difftime(now, lastPairingAttemptTime);
        if (sinceAttempt <= (age < FRESH_ADDRESS_AGE ? FRESH_ADDRESS_RETRY : OLD_ADDRESS_RETRY)) return;
    }
    if (controller->stopped_.load()) {
        controller->start(lastAddress);
    } else {
        controller->reconnect(lastAddress);
    }
    // Read again after the call, so the pause counts from its return.
    lastPairingAttemptTime = std::time(nullptr);
}

// The UDP result decides: if it is not OK, the phone gets nothing. Otherwise a paired phone
// receives a copy, but just for the session's own player id.
NetworkRequestOutcome NetworkClientImpl::sendPlayerState(long long worldId, const qavra::protobuf::PlayerState& state) {
    if (!loggedIn.load()) return NetworkRequestOutcome::NOT_LOGGED_IN;
    checkAuxiliaryControllerPairing();
    const auto udp = udpClient.load();
    const auto result = udp ? udp->sendPlayerState(worldId, state) : NetworkRequestOutcome::UDP_CLIENT_STOPPED;
    if (result != NetworkRequestOutcome::OK) return result;
    const auto controller = auxiliaryController.load();
    const auto session = sessionState.load();
    if (isConnectedAndPaired(controller) && session && state.player_id() == session->getPlayerId()) {
        controller->send_player_state(state);
    }
    return result;
}

// Besides stopping or starting TCP, this sets displacedFlag, which the segment subscription calls
// read to report a simultaneous log-in.
void NetworkClientImpl::handleDisconnectRequested(bool disconnect) {
    if (disconnect) {
        shutdownTcpClient();
        displacedFlag->store(true);
    } else {
        startTcpClient();
        displacedFlag->store(false);
    }
}

void NetworkClientImpl::handleWorldAndMapRevisionChanged(long long worldId, unsigned int mapRevisionId, int roadId) {
    if (const auto tcp = tcpClient.load()) tcp->handleWorldAndMapRevisionChanged(worldId, mapRevisionId, roadId);
}

// Stores the address and leaves connecting to the next pairing check. If two arrive between
// checks, the later one wins.
void NetworkClientImpl::handleAuxiliaryControllerAddress(const AuxiliaryControllerAddress& address) {
    std::lock_guard lock(addressMutex);
    pendingAddress = address;
}

void NetworkClientImpl::initializeAuxiliaryControllerFromOptions() {
    {
        // Released before the secret is examined and pairing begins, as those steps do not replace
        // the controller.
        std::lock_guard lock(companionMutex);
        if (options.getPhoneAddressHost().empty()) {
            shutdownAuxiliaryController();
            return;
        }
        const std::function<void()> badPairing = [] {};
        const auto existing = auxiliaryController.load();
        if (isConnectedAndPaired(existing) && existing->game_player_id_ == options.getPhoneAddressPlayerId()) {
            Logger::debug("Reusing AuxiliaryController instance (on init)");
            existing->complete_after_login(nullptr, badPairing);
        } else {
            shutdownAuxiliaryController();
            auto controller = std::make_shared<AuxiliaryController>(
                options.getPhoneAddressPlayerId(), nullptr, auxiliaryControllerStatistics, badPairing, true);
            auxiliaryController.store(controller);
            sniffer->setAuxiliaryController(controller);
        }
    }
    const std::string secretText = options.getPhoneAddressSecret();
    const auto key = base64::decode(secretText);
    // The decoder stops quietly at a mistyped character; only the exact text of a key of 16 bytes or more (the
    // first 16 are used) is taken, so that a typo never turns into a shorter key or a plaintext link.
    const std::string canonical =
        key.empty() ? std::string() : base64::encode(key.data(), static_cast<unsigned>(key.size()));
    // Without padding, find gives npos and substr keeps the whole text. A 16-byte key encodes to
    // 24 characters ending in two padding signs; its 22-character form is accepted too.
    const std::string unpadded = canonical.substr(0, canonical.find('='));
    if (!secretText.empty() && (key.size() < 16 || (secretText != canonical && secretText != unpadded))) {
        Logger::error("Phone address secret is not the Base64 text of a key of at least 16 bytes; not connecting "
                      "to the phone");
        if (const auto controller = auxiliaryController.load()) controller->report_unusable_key();
        checkAuxiliaryControllerPairing();
        return;
    }
    handleAuxiliaryControllerAddress(AuxiliaryControllerAddress(
        options.getPhoneAddressHost(), options.getPhoneAddressPort(), qavra::protobuf::TCP,
        options.getPhoneAddressPort(), std::string(key.begin(), key.end())));
    checkAuxiliaryControllerPairing();
}

// Takes no lock, because the callers here already hold companionMutex. The sniffer lets go of the
// controller before it is stopped.
void NetworkClientImpl::shutdownAuxiliaryController() {
    if (const auto controller = auxiliaryController.load()) {
        if (sniffer) sniffer->clearAuxiliaryController();
        controller->stop();
        auxiliaryController.store(nullptr);
    }
}

}  // namespace qavra_network
