#pragma once
#include <atomic>
#include <chrono>
#include <memory>

#include "QavraNetwork/NetworkResponse.h"
#include "qavra_protocol.pb.h"
#include "rest/RelayServerRestInvoker.h"
#include "service/ClockTimer.h"
#include "service/EventLoop.h"
#include "service/FutureWaiter.h"
#include "service/GlobalState.h"
#include "service/WorldClockService.h"
#include "util/SteadyClock.h"

namespace qavra_network {

// Runs on the login's service loop: start() may be called from any thread and posts its work there; timers,
// requests and replies are handled on that loop's thread. Destroy it after the loop has stopped (or on it).
// Renews the session's relay session shortly before it expires and hands the new id to the encryption
// listeners through the session state.
class RelaySessionService {
public:
    static constexpr std::chrono::seconds REST_REQUEST_TIME_IN_ADVANCE{300};
    static constexpr std::chrono::seconds FETCH_RETRY_DELAY{10};
    static constexpr std::chrono::milliseconds POLL_FOR_REST_RESPONSE_DELAY{100};

    using RenewResponsePtr = std::shared_ptr<const NetworkResponse<qavra::protobuf::RelaySessionRenewResponse>>;

    // clock: what the renewal timer reads; nullptr is the steady clock (tests hand in their own).
    RelaySessionService(const std::shared_ptr<EventLoop>& eventLoop, std::shared_ptr<GlobalState> globalState,
                        std::shared_ptr<RelayServerRestInvoker> relayClient,
                        std::shared_ptr<WorldClockService> worldClock, bool disabled,
                        std::chrono::seconds renewalAdvanceLimit = REST_REQUEST_TIME_IN_ADVANCE,
                        std::chrono::seconds retryDelay = FETCH_RETRY_DELAY,
                        std::shared_ptr<const SteadyClock> clock = nullptr);
    virtual ~RelaySessionService();
    RelaySessionService(const RelaySessionService&) = delete;
    RelaySessionService& operator=(const RelaySessionService&) = delete;

    // Begins the renewal cycle; later calls, and every call on a disabled service, do nothing more.
    void start();

    // Delay from now until the renewal of a relay session of this lifetime (a year at most); a delay under the
    // retry delay is not used as it is: the renewal counts as failed.
    virtual std::chrono::seconds calculateRenewRelaySessionInAdvance(std::chrono::minutes lifetime) const;
    virtual void onRenewRelaySession(const RenewResponsePtr& response);

private:
    void scheduleRelaySession(std::chrono::milliseconds delay);
    void renewRelaySession();

    // Declared first so that it is released last: the timer and the waiter are built on its context.
    const std::shared_ptr<EventLoop> eventLoop;
    const std::shared_ptr<GlobalState> globalState;
    const std::shared_ptr<RelayServerRestInvoker> relayClient;
    const std::shared_ptr<WorldClockService> worldClock;
    const bool disabled;
    const std::chrono::seconds renewalAdvanceLimit;
    const std::chrono::seconds retryDelay;
    std::atomic<bool> started{false};
    // Loop thread only.
    FutureWaiter<RenewResponsePtr> renewWaiter;
    ClockTimer renewalTimer;
    GlobalState::EncryptionInfo encryptionInfo;
};

}  // namespace qavra_network
