/*
 * Keeps the relay session alive by renewing it shortly before its lifetime ends. start() arms a
 * timer on the event loop; its expiry sends the request, a waiter polls for the response, and the
 * response handler arms the timer again. The next wait is armed only after a response, so renewals
 * do not overlap. After start() the cycle and its copy of the encryption info stay on the loop's
 * thread, and new session data goes out through the global state.
 */
#include "service/RelaySessionService.h"

#include "util/Logger.h"

namespace qavra_network {

RelaySessionService::RelaySessionService(const std::shared_ptr<EventLoop>& eventLoop,
                                         std::shared_ptr<GlobalState> globalState,
                                         std::shared_ptr<RelayServerRestInvoker> relayClient,
                                         std::shared_ptr<WorldClockService> worldClock, bool disabled,
                                         std::chrono::seconds renewalAdvanceLimit, std::chrono::seconds retryDelay,
                                         std::shared_ptr<const SteadyClock> clock)
    : eventLoop(eventLoop),
      globalState(std::move(globalState)),
      relayClient(std::move(relayClient)),
      worldClock(std::move(worldClock)),
      disabled(disabled),
      renewalAdvanceLimit(renewalAdvanceLimit),
      retryDelay(retryDelay),
      renewWaiter(eventLoop->getIoService()),
      renewalTimer(eventLoop->getIoService(), std::move(clock)) {}

// The timer and the waiter belong to the loop, so destruction must happen on its thread or after
// it has stopped.
RelaySessionService::~RelaySessionService() {
    renewalTimer.cancel();
}

void RelaySessionService::start() {
    // The exchange lets only the first call through, even if several threads call at once.
    if (started.exchange(true) || disabled) return;
    // The delay counts from this call; the timer belongs to the loop, so it is armed there.
    auto info = globalState->getEncryptionInfo();
    const auto deadline =
        renewalTimer.now() + calculateRenewRelaySessionInAdvance(std::chrono::minutes(info.relaySessionExpiresIn));
    eventLoop->post([this, info = std::move(info), deadline] {
        encryptionInfo = info;
        renewalTimer.expiresAt(deadline, [this] { renewRelaySession(); });
    });
}

// Gives the wait before renewal: the lifetime minus a tenth of it, at least one minute, capped by
// the limit in whole minutes. With a limit of 300 seconds, 60 minutes has a tenth of 6, capped to
// 5, giving 55 minutes or 3300 seconds; 15 minutes has a tenth of 1, giving 840 seconds.
std::chrono::seconds RelaySessionService::calculateRenewRelaySessionInAdvance(std::chrono::minutes lifetime) const {
    const long long minutes = lifetime.count();
    const auto tenth = static_cast<long long>(static_cast<double>(minutes) * 0.1);
    const long long limit = renewalAdvanceLimit.count() / 60;
    const long long advance = tenth > limit ? limit : (tenth >= 2 ? tenth : 1);
    return std::chrono::seconds((minutes - advance) * 60);
}

void RelaySessionService::scheduleRelaySession(std::chrono::milliseconds delay) {
    renewalTimer.expiresAfter(delay, [this] { renewRelaySession(); });
}

void RelaySessionService::renewRelaySession() {
    if (!relayClient) {
        // Without a client the cycle keeps ticking at the retry interval instead of ending.
        scheduleRelaySession(retryDelay);
        return;
    }
    renewWaiter.waitAsync(relayClient->renewRelaySession(encryptionInfo.relaySessionId, encryptionInfo.secret),
                          POLL_FOR_REST_RESPONSE_DELAY,
                          [this](const RenewResponsePtr& response) { onRenewRelaySession(response); });
}

void RelaySessionService::onRenewRelaySession(const RenewResponsePtr& response) {
    if (response->get_outcome() != NetworkRequestOutcome::OK) {
        Logger::error("Failed to renew relay session: [%d] %s", static_cast<int>(response->get_outcome()),
                      response->get_error_message().c_str());
        // The stored id and secret are untouched, so the retry repeats the request with the same
        // session.
        scheduleRelaySession(retryDelay);
        return;
    }
    const auto& reply = response->get_payload();
    const std::chrono::minutes lifetime(reply.relay_session_expires_in());
    const auto delay = calculateRenewRelaySessionInAdvance(lifetime);
    encryptionInfo.relaySessionExpiresIn = lifetime.count();
    // The next renewal sends this new id with the unchanged secret. Both fields must be set before
    // the struct is handed to the global state, which passes it on to its listeners.
    encryptionInfo.relaySessionId = reply.relay_session_id();
    globalState->updateEncryptionInfo(encryptionInfo);
    scheduleRelaySession(delay);
}

}  // namespace qavra_network
