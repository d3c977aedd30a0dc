// Relay session renewal against the loopback backend, with the renewal timer on a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeSteadyClock.h"
#include "LogCapture.h"
#include "RelayBackend.h"
#include "service/EventLoop.h"
#include "service/GlobalState.h"
#include "session/RelaySessionService.h"

using namespace qavra_network;
using namespace std::chrono_literals;
using qavra::test::ScriptedAnswer;

namespace {

const std::string RENEW_PATH = "/relay/session/renew";
// The length is given because the last byte is zero: a plain literal would stop before it and hold
// 15 bytes instead of 16.
const std::string SECRET("\x10\x20\x30\x40\x50\x60\x70\x80\x90\xa0\xb0\xc0\xd0\xe0\xf0\x00", 16);

// Runs on the session loop; the test reads what it heard.
class EncryptionProbe : public GlobalState::EncryptionListener {
public:
    void handleEncryptionChange(const GlobalState::EncryptionInfo& info) override {
        // The session loop writes while the test thread polls, so both sides take the lock.
        std::lock_guard lock(mutex);
        heard.push_back(info);
    }
    // Returns a copy made under the lock, which the test can inspect while more changes arrive.
    std::vector<GlobalState::EncryptionInfo> snapshot() {
        std::lock_guard lock(mutex);
        return heard;
    }

private:
    std::mutex mutex;
    std::vector<GlobalState::EncryptionInfo> heard;
};

// Builds the backend's answer to a renewal. The lifetime is in minutes, as in the log-in's
// encryption info.
std::string renewReply(uint32_t id, int expiresIn) {
    qavra::protobuf::RelaySessionRenewResponse reply;
    reply.set_relay_session_id(id);
    reply.set_relay_session_expires_in(expiresIn);
    return reply.SerializeAsString();
}

// A body that does not parse is reported as a failure but still returned, so the caller's
// comparisons run on whatever was decoded.
qavra::protobuf::RelaySessionRenewRequest sentRenewal(const qavra::test::RecordedRequest& request) {
    qavra::protobuf::RelaySessionRenewRequest sent;
    EXPECT_TRUE(sent.ParseFromString(request.body));
    return sent;
}

class RelaySessionServiceTest : public ::testing::Test {
protected:
    void TearDown() override {
        // As at log-out: the loop stops first, then the services go.
        loop->enqueueShutdown();
        // With the loop stopped, no timer or reply handler can run on it while the services are
        // being destroyed.
        services.clear();
    }

    // Has to run before makeService, which passes the state on. It also registers the probe, so
    // changes from here on are recorded.
    void makeState(int64_t lifetimeMinutes, uint32_t relaySessionId = 42) {
        state = std::make_shared<GlobalState>(loop, qavra::protobuf::PerSessionInfo(), "session-1",
                                              GlobalState::EncryptionInfo{SECRET, relaySessionId, lifetimeMinutes});
        state->registerEncryptionListener(probe);
    }
    // A null client means the fixture's own, so a service without any client cannot be made here.
    // The returned reference stays valid when more services are added, because the vector moves
    // the pointers and not the services.
    RelaySessionService& makeService(bool disabled = false, std::shared_ptr<RelayServerRestInvoker> client = nullptr) {
        services.push_back(std::make_unique<RelaySessionService>(
            loop, state, client ? client : relay.client, nullptr, disabled,
            RelaySessionService::REST_REQUEST_TIME_IN_ADVANCE, RelaySessionService::FETCH_RETRY_DELAY, clock));
        return *services.back();
    }
    // Nothing more reaches the renewal path for a while of real time (the clock stands still meanwhile).
    void expectNoMoreRenewals(size_t sofar) {
        // Absence can only be observed by waiting. The 300 ms are real time, enough for a request
        // that is already due to reach the backend.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(relay.backend.requestsFor("POST", RENEW_PATH).size(), sofar);
    }
    // Returns after 20 seconds even if fewer than n changes were heard, so callers that need the
    // exact number check it themselves.
    std::vector<GlobalState::EncryptionInfo> waitForHeard(size_t n) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (probe->snapshot().size() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        return probe->snapshot();
    }

    RelayBackend relay;
    LogCapture log;
    // Drives the renewal timer only. The polling helpers use the real steady clock, or their
    // timeouts would never come.
    std::shared_ptr<FakeSteadyClock> clock = std::make_shared<FakeSteadyClock>();
    std::shared_ptr<EventLoop> loop = std::make_shared<EventLoop>();
    std::shared_ptr<EncryptionProbe> probe = std::make_shared<EncryptionProbe>();
    std::shared_ptr<GlobalState> state;
    std::vector<std::unique_ptr<RelaySessionService>> services;
};

TEST_F(RelaySessionServiceTest, RenewalDelayFollowsTheLifetime) {
    makeState(60);
    auto& service = makeService();
    struct Case {
        long long lifetime;
        long long delaySeconds;
    };
    // The values follow one rule: renew ahead by a tenth of the lifetime in whole minutes, at
    // least one and at most five. So 120 minutes give 115, 30 give 27, and 15 give 14 because 1.5
    // is cut to 1. A lifetime of 0 still subtracts the minute and becomes -60 seconds.
    for (const auto& [lifetime, delay] : std::vector<Case>{{120, 115 * 60},
                                                           {60, 55 * 60},
                                                           {50, 45 * 60},
                                                           {30, 27 * 60},
                                                           {20, 18 * 60},
                                                           {15, 14 * 60},
                                                           {10, 9 * 60},
                                                           {5, 4 * 60},
                                                           {1, 0},
                                                           {0, -60},
                                                           // Renewed after a year at most, clear of overflow.
                                                           {2147483647, 365LL * 24 * 3600},
                                                           {366LL * 24 * 60, 365LL * 24 * 3600}}) {
        EXPECT_EQ(service.calculateRenewRelaySessionInAdvance(std::chrono::minutes(lifetime)).count(), delay)
            << lifetime;
    }
    // With 600 seconds the upper limit becomes ten minutes: 120 would allow twelve and is held to
    // 110, while 60 stays at its tenth and gives 54. The service is never started, only asked for
    // its calculation.
    RelaySessionService wider(loop, state, relay.client, nullptr, true, std::chrono::seconds(600));
    EXPECT_EQ(wider.calculateRenewRelaySessionInAdvance(std::chrono::minutes(120)).count(), 110 * 60);
    EXPECT_EQ(wider.calculateRenewRelaySessionInAdvance(std::chrono::minutes(60)).count(), 54 * 60);
}

TEST_F(RelaySessionServiceTest, RenewsBeforeExpiryAndHandsTheNewIdToTheListeners) {
    makeState(60);
    // The two replies carry different ids, so each step below can tell which reply is in force.
    relay.backend.script("POST", RENEW_PATH,
                         {ScriptedAnswer().body(renewReply(7, 60)), ScriptedAnswer().body(renewReply(8, 30))});
    makeService().start();

    // A lifetime of 60 minutes is renewed after 55. Stopping one second short and then adding it
    // pins the moment from both sides.
    clock->advance(55min - 1s);
    expectNoMoreRenewals(0);
    clock->advance(1s);
    auto seen = relay.waitForRequests("POST", RENEW_PATH, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(sentRenewal(seen[0]).relay_session_id(), 42u);
    EXPECT_EQ(sentRenewal(seen[0]).relay_secret(), SECRET);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-protobuf-lite");

    // Waits until the reply has been handled before the clock moves again, since the next delay
    // starts from that point.
    const auto heard = waitForHeard(1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].relaySessionId, 7u);
    EXPECT_EQ(heard[0].relaySessionExpiresIn, 60);
    EXPECT_EQ(heard[0].secret, SECRET);
    // The shared state must agree with what the listener heard: new id and lifetime, unchanged
    // secret.
    EXPECT_EQ(state->getEncryptionInfo().relaySessionId, 7u);
    EXPECT_EQ(state->getEncryptionInfo().relaySessionExpiresIn, 60);
    EXPECT_EQ(state->getEncryptionInfo().secret, SECRET);

    // The next one follows the reply's lifetime, with the reply's id and the login's secret.
    clock->advance(55min - 1s);
    expectNoMoreRenewals(1);
    clock->advance(1s);
    seen = relay.waitForRequests("POST", RENEW_PATH, 2);
    ASSERT_EQ(seen.size(), 2u);
    // The second request carries id 7 from the first reply, not the log-in's 42. A renewal that
    // kept the old id would fail here.
    EXPECT_EQ(sentRenewal(seen[1]).relay_session_id(), 7u);
    EXPECT_EQ(sentRenewal(seen[1]).relay_secret(), SECRET);
    EXPECT_EQ(waitForHeard(2).back().relaySessionId, 8u);
}

TEST_F(RelaySessionServiceTest, FailedRenewalIsLoggedAndRetriedWithTheSameIdAndSecret) {
    makeState(15);
    qavra::protobuf::HErrorMessageProtobuf error;
    error.set_message("relay busy");
    // The first answer fails with a message the log must show, the second lets the retry succeed.
    relay.backend.script(
        "POST", RENEW_PATH,
        {ScriptedAnswer().status(503).body(error.SerializeAsString()), ScriptedAnswer().body(renewReply(9, 60))});
    makeService().start();

    clock->advance(14min);  // 15 minutes renew one minute ahead, not 1.5
    ASSERT_EQ(relay.waitForRequests("POST", RENEW_PATH, 1).size(), 1u);
    const auto until = std::chrono::steady_clock::now() + 20s;
    // The failure is handled on another thread, so the test waits for its log line before moving
    // the clock. Otherwise the retry delay could start later than the test assumes.
    while (!log.contains("Failed to renew relay session: [503] relay busy") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(log.contains("Failed to renew relay session: [503] relay busy"));
    // A failed renewal leaves the stored id alone, and the retry is built from it.
    EXPECT_EQ(state->getEncryptionInfo().relaySessionId, 42u);

    // The retry delay is ten seconds: nothing after nine, the request after one more.
    clock->advance(9s);
    expectNoMoreRenewals(1);
    clock->advance(1s);
    const auto seen = relay.waitForRequests("POST", RENEW_PATH, 2);
    ASSERT_EQ(seen.size(), 2u);
    // Equal bodies mean that id and secret are both the same as in the first attempt.
    EXPECT_EQ(seen[1].body, seen[0].body);
    EXPECT_EQ(waitForHeard(1).back().relaySessionId, 9u);
}

// A lifetime too short for the retry delay (or none at all) would renew again at once, each time reconnecting
// both relay channels: it counts as a failed renewal instead, retried after the retry delay.
TEST_F(RelaySessionServiceTest, ShortOrMissingLifetimesCountAsFailedRenewals) {
    makeState(1);
    // An empty reply decodes to id 0 with lifetime 0, the next has an id but no lifetime, and the
    // third lives one minute, which leaves a delay of 0. Only the fourth, with 60 minutes, is
    // accepted.
    relay.backend.script("POST", RENEW_PATH,
                         {ScriptedAnswer().body(""), ScriptedAnswer().body(renewReply(12, 0)),
                          ScriptedAnswer().body(renewReply(13, 1)), ScriptedAnswer().body(renewReply(11, 60))});
    makeService().start();
    // Even the log-in's own short lifetime waits for the retry delay.
    expectNoMoreRenewals(0);
    const std::vector<std::string> failures{"lifetime of 0 minutes for relay session 0",
                                            "lifetime of 0 minutes for relay session 12",
                                            "lifetime of 1 minutes for relay session 13"};
    // Each round covers ten seconds of the test clock, so the three rejected replies arrive at 10,
    // 20 and 30 seconds. Before round i exactly i requests have been seen.
    for (size_t i = 0; i < failures.size(); ++i) {
        clock->advance(9s);
        expectNoMoreRenewals(i);
        clock->advance(1s);
        ASSERT_EQ(relay.waitForRequests("POST", RENEW_PATH, i + 1).size(), i + 1);
        const auto until = std::chrono::steady_clock::now() + 20s;
        // Waiting for the log line makes sure this reply was judged before the next round moves
        // the clock.
        while (!log.contains(failures[i]) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(log.contains("Failed to renew relay session: " + failures[i]));
        EXPECT_TRUE(probe->snapshot().empty()) << "nothing reconnects for a renewal that failed";
        // Ids 0, 12 and 13 from the rejected replies are never used: each attempt still names the
        // log-in's session.
        EXPECT_EQ(sentRenewal(relay.backend.requestsFor("POST", RENEW_PATH)[i]).relay_session_id(), 42u);
    }
    clock->advance(10s);
    const auto heard = waitForHeard(1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].relaySessionId, 11u);
    // The fourth renewal was accepted for 60 minutes, so the next is 55 minutes away and the total
    // stays at four.
    expectNoMoreRenewals(4);
}

// The longest lifetimes renew late, not at once through an overflowing deadline.
TEST_F(RelaySessionServiceTest, LongestLifetimesRenewAfterAYear) {
    // The largest 32-bit number of minutes, over four thousand years. In nanoseconds it does not
    // fit 64 bits, which is why the delay is capped at 365 days.
    makeState(2147483647);
    relay.backend.script("POST", RENEW_PATH,
                         {ScriptedAnswer().body(renewReply(7, 2147483647)), ScriptedAnswer().body(renewReply(8, 60))});
    makeService().start();
    clock->advance(24h * 365 - 1s);
    expectNoMoreRenewals(0);
    clock->advance(1s);
    ASSERT_EQ(relay.waitForRequests("POST", RENEW_PATH, 1).size(), 1u);
    ASSERT_EQ(waitForHeard(1).size(), 1u);
    // The same cap applies to a lifetime that comes from a reply, so the second renewal is also a
    // full year after the first.
    clock->advance(24h * 365 - 1s);
    expectNoMoreRenewals(1);
    clock->advance(1s);
    EXPECT_EQ(relay.waitForRequests("POST", RENEW_PATH, 2).size(), 2u);
}

// A session without a relay session has nothing to renew.
TEST_F(RelaySessionServiceTest, NoRenewalWithoutARelaySession) {
    // Built by hand because makeState puts in the fixture's secret. Here secret, id and lifetime
    // are all empty or zero.
    state = std::make_shared<GlobalState>(loop, qavra::protobuf::PerSessionInfo(), "session-1",
                                          GlobalState::EncryptionInfo{"", 0, 0});
    // A valid answer stands ready, so a renewal sent by mistake would succeed and be counted.
    relay.backend.setDefault("POST", RENEW_PATH, ScriptedAnswer().body(renewReply(5, 60)));
    makeService().start();
    // Far beyond the ten-second retry delay, so a service that treated this as a failed renewal
    // would have sent a request by now.
    clock->advance(1h);
    expectNoMoreRenewals(0);
}

TEST_F(RelaySessionServiceTest, DisabledServiceNeverRenewsAndStartRunsOneCycle) {
    makeState(1);
    relay.backend.setDefault("POST", RENEW_PATH, ScriptedAnswer().body(renewReply(5, 60)));
    // Shares state, client and clock with the enabled service below, so any request of its own
    // would add to the same count.
    auto& disabled = makeService(true);
    disabled.start();
    auto& service = makeService();
    service.start();
    // The second start must not set up another timer, which would show as a second request once
    // the clock moves.
    service.start();
    clock->advance(RelaySessionService::FETCH_RETRY_DELAY);  // a lifetime of 1 waits for the retry delay

    ASSERT_EQ(relay.waitForRequests("POST", RENEW_PATH, 1).size(), 1u);
    ASSERT_EQ(waitForHeard(1).size(), 1u);
    // One request in total covers both claims: none from the disabled service and just one from
    // the service started twice. The accepted reply puts the next renewal 55 minutes ahead, out of
    // reach while the clock stands still.
    expectNoMoreRenewals(1);
    EXPECT_EQ(probe->snapshot().size(), 1u);
}

TEST_F(RelaySessionServiceTest, WithoutRelayClientItRetriesQuietly) {
    makeState(1);
    // Constructed directly because makeService would replace the null client with the fixture's.
    services.push_back(std::make_unique<RelaySessionService>(loop, state, nullptr, nullptr, false,
                                                             RelaySessionService::REST_REQUEST_TIME_IN_ADVANCE,
                                                             RelaySessionService::FETCH_RETRY_DELAY, clock));
    services.back()->start();
    clock->advance(1h);
    // Gives the loop real time to act on the moved clock before the test looks for effects.
    std::this_thread::sleep_for(100ms);
    // Without a client there is neither a change for the listeners nor the warning that a refused
    // renewal logs.
    EXPECT_TRUE(probe->snapshot().empty());
    EXPECT_FALSE(log.contains("Failed to renew relay session"));
}

}  // namespace
