/*
 * Keeps a relay session alive by renewing it shortly before it expires. start works out the first
 * delay from the global encryption info and arms the timer on the event loop; the timer sends the
 * renewal, and its response either publishes the new session or keeps the old one, then arms the
 * timer again. After start, the working copy of the encryption info is used in the loop's
 * callbacks.
 */
#include "session/RelaySessionService.h"

#include <algorithm>

#include "util/Logger.h"

namespace qavra_network {

namespace {
// Longer lifetimes renew after a year: far enough, and clear of the timers' nanosecond range.
constexpr long long LONGEST_DELAY_MINUTES = 365LL * 24 * 60;
}  // namespace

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

RelaySessionService::~RelaySessionService() {
    renewalTimer.cancel();
}

void RelaySessionService::start() {
    // The exchange lets only the first call through, even when several threads call at once; a
    // second timer chain would renew the same session twice.
    if (started.exchange(true) || disabled) return;
    // The delay counts from this call; the timer belongs to the loop, so it is armed there.
    auto info = globalState->getEncryptionInfo();
    if (info.secret.empty()) {
        Logger::debug("No relay session to renew");
        return;
    }
    auto delay = calculateRenewRelaySessionInAdvance(std::chrono::minutes(info.relaySessionExpiresIn));
    if (delay < retryDelay) {
        // Renewing at once would start a renewal, and a reconnection of both relay channels, at every reply.
        Logger::warn("Relay session lifetime of %lld minutes is too short; renewing in %lld s",
                     static_cast<long long>(info.relaySessionExpiresIn), static_cast<long long>(retryDelay.count()));
        delay = retryDelay;
    }
    const auto deadline = renewalTimer.now() + delay;
    eventLoop->post([this, info = std::move(info), deadline] {
        encryptionInfo = info;
        renewalTimer.expiresAt(deadline, [this] { renewRelaySession(); });
    });
}

// The advance is a tenth of the lifetime, at least 1 minute for short lifetimes and cut to the
// limit for long ones. With a limit of 300 s, 60 minutes give a tenth of 6, cut to 5, so a delay
// of 55 minutes; 15 minutes give an advance of 1 and a delay of 14. A lifetime of 1 minute gives 0
// and one of 0 gives -60 s, so callers must compare the result with their own minimum.
std::chrono::seconds RelaySessionService::calculateRenewRelaySessionInAdvance(std::chrono::minutes lifetime) const {
    // Clamped first so that the subtraction and the conversion to seconds cannot overflow on an
    // extreme lifetime. Ten years become two here, and the result is then capped at one year.
    const long long minutes =
        std::clamp<long long>(lifetime.count(), -LONGEST_DELAY_MINUTES, 2 * LONGEST_DELAY_MINUTES);
    const auto tenth = static_cast<long long>(static_cast<double>(minutes) * 0.1);
    const long long limit = renewalAdvanceLimit.count() / 60;
    const long long advance = tenth > limit ? limit : (tenth >= 2 ? tenth : 1);
    return std::chrono::seconds(std::min(minutes - advance, LONGEST_DELAY_MINUTES) * 60);
}

void RelaySessionService::scheduleRelaySession(std::chrono::milliseconds delay) {
    renewalTimer.expiresAfter(delay, [this] { renewRelaySession(); });
}

void RelaySessionService::renewRelaySession() {
    // Without a client nothing can be sent, but the timer is armed again so the chain does not
    // end.
    if (!relayClient) {
        scheduleRelaySession(retryDelay);
        return;
    }
    renewWaiter.waitAsync(relayClient->renewRelaySession(encryptionInfo.relaySessionId, encryptionInfo.secret),
                          POLL_FOR_REST_RESPONSE_DELAY,
                          [this](const RenewResponsePtr& response) { onRenewRelaySession(response); });
}

void RelaySessionService::onRenewRelaySession(const RenewResponsePtr& response) {
    // The stored id and secret stay as they are, so the retry asks again for the same session.
    if (response->get_outcome() != NetworkRequestOutcome::OK) {
        Logger::error("Failed to renew relay session: [%d] %s", static_cast<int>(response->get_outcome()),
                      response->get_error_message().c_str());
        scheduleRelaySession(retryDelay);
        return;
    }
    const auto& reply = response->get_payload();
    const std::chrono::minutes lifetime(reply.relay_session_expires_in());
    const auto delay = calculateRenewRelaySessionInAdvance(lifetime);
    // With a retry delay of 60 s, a lifetime of 1 minute gives a delay of 0 and is refused, while
    // 2 minutes give 60 s and are taken. Unlike start, which only lengthens the delay, this drops
    // the reply and retries with the old id.
    if (!reply.has_relay_session_id() || delay < retryDelay) {
        // Taken, such a session would be renewed again at once, each time reconnecting both relay channels.
        scheduleRelaySession(retryDelay);
        Logger::error("Failed to renew relay session: lifetime of %lld minutes for relay session %u",
                      static_cast<long long>(lifetime.count()), static_cast<unsigned>(reply.relay_session_id()));
        return;
    }
    // Only the lifetime and the id change; the secret is kept, so the next renewal sends the new
    // id with the same secret.
    encryptionInfo.relaySessionExpiresIn = lifetime.count();
    encryptionInfo.relaySessionId = reply.relay_session_id();
    globalState->updateEncryptionInfo(encryptionInfo);
    scheduleRelaySession(delay);
}

}  // namespace qavra_network
