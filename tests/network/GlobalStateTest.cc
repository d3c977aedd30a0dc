/*
 * Exercises the shared state of a session together with the event loop that carries its change
 * notices. The fixture gives each test a fresh loop, state and recorder. Setters store their value
 * at once, while listeners are called later on the loop's thread, so a test drains the loop before
 * it looks at what the recorder collected. Stopping the loop cuts off notices that are still
 * queued.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service/EventLoop.h"
#include "service/GlobalState.h"

using namespace qavra_network;

namespace {
// Implements all three listener interfaces, so a test registers it just for the kind of change it
// looks at. It takes no lock and relies on drain() to order the loop's writes before the test's
// reads.
struct Recorder : GlobalState::WorldIdListener, GlobalState::UdpConfigListener, GlobalState::EncryptionListener {
    void handleWorldIdChange(long long worldId) override {
        worlds.push_back(worldId);
        threads.push_back(std::this_thread::get_id());
    }
    void handleUdpConfigChange(const qavra::protobuf::UdpConfigVOD& config, unsigned long long worldTime) override {
        udp.emplace_back(config.udp_secure_port(), worldTime);
    }
    void handleEncryptionChange(const GlobalState::EncryptionInfo& info) override { encryption.push_back(info); }

    // Touched on the loop thread only; the test reads them after draining the loop.
    std::vector<long long> worlds;
    std::vector<std::thread::id> threads;
    std::vector<std::pair<uint32_t, unsigned long long>> udp;
    std::vector<GlobalState::EncryptionInfo> encryption;
};

class GlobalStateTest : public ::testing::Test {
protected:
    GlobalStateTest() {
        qavra::protobuf::PerSessionInfo info;
        info.set_relay_server_url("https://relay.example.test");
        state = std::make_shared<GlobalState>(loop, info, "session-1",
                                              GlobalState::EncryptionInfo{"0123456789abcdef", 11, 60});
    }
    // Stops the loop before the members go: the recorder is declared last and so destroyed first,
    // and no handler should still be running then.
    ~GlobalStateTest() override { loop->shutdown(); }

    // Everything posted before has run once this returns.
    std::thread::id drain() {
        // The handler refers to this local, so the call has to block until it has run. Once the
        // loop has stopped, the handler would not run and get() would wait forever.
        std::promise<std::thread::id> done;
        loop->post([&] { done.set_value(std::this_thread::get_id()); });
        return done.get_future().get();
    }

    std::shared_ptr<EventLoop> loop = std::make_shared<EventLoop>();
    std::shared_ptr<GlobalState> state;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};
}  // namespace

TEST_F(GlobalStateTest, PlainValues) {
    EXPECT_EQ(state->getSessionInfo().sessionId, "session-1");
    EXPECT_EQ(state->getPerSessionInfo().relay_server_url(), "https://relay.example.test");
    EXPECT_EQ(state->getPlayerId(), 0);
    EXPECT_FALSE(state->isInWorld());
    state->setPlayerId(42);
    state->setWorldId(7);
    EXPECT_EQ(state->getWorldId(), 7);  // stored before any listener hears of it
    EXPECT_TRUE(state->isInWorld());
    EXPECT_EQ(state->getPlayerId(), 42);

    state->setPublicId("pub");
    EXPECT_EQ(state->getPublicId(), "pub");
    state->setRideId("ride-1");
    state->setActivityId(42);
    EXPECT_EQ(state->getRideAndActivityIds(), std::make_pair(std::string("ride-1"), std::string("42")));
    state->clearActivityId();
    EXPECT_EQ(state->getRideAndActivityIds().second, "");
    state->clearRideId();
    EXPECT_EQ(state->getRideId(), "");

    qavra::protobuf::EconomyConfig economy;
    economy.set_last_xp_gap(9);
    state->setEconomyConfig(economy);
    EXPECT_EQ(state->getEconomyConfig().last_xp_gap(), 9u);
}

TEST_F(GlobalStateTest, WorldIdListenersHearLaterChangesInOrderOnTheLoop) {
    state->setWorldId(3);  // before the registration: not heard
    state->registerWorldIdListener(recorder);
    state->registerWorldIdListener(recorder);  // twice: called twice
    state->setWorldId(5);
    state->setWorldId(6);
    const auto loopThread = drain();
    // Two registrations and two changes give four calls, grouped by change and not by listener.
    EXPECT_EQ(recorder->worlds, (std::vector<long long>{5, 5, 6, 6}));
    for (auto id : recorder->threads) EXPECT_EQ(id, loopThread);
}

TEST_F(GlobalStateTest, GoneListenersAreSkipped) {
    auto other = std::make_shared<Recorder>();
    state->registerWorldIdListener(recorder);
    state->registerWorldIdListener(other);
    state->setWorldId(1);
    drain();
    // Drops the test's own reference after change 1 was delivered; change 2 must still reach the
    // remaining recorder exactly once.
    other.reset();
    state->setWorldId(2);
    drain();
    EXPECT_EQ(recorder->worlds, (std::vector<long long>{1, 2}));
}

TEST_F(GlobalStateTest, EncryptionUpdateKeepsSecretAndNotifiesWithTheGivenRecord) {
    state->registerEncryptionListener(recorder);
    state->updateEncryptionInfo({"ignored-secret!!", 12, 90});
    EXPECT_EQ(state->getRelaySessionId(), 12u);
    const auto info = state->getEncryptionInfo();
    EXPECT_EQ(info.secret, "0123456789abcdef");
    EXPECT_EQ(info.relaySessionExpiresIn, 90);
    drain();
    ASSERT_EQ(recorder->encryption.size(), 1u);
    EXPECT_EQ(recorder->encryption[0].secret, "ignored-secret!!");
    EXPECT_EQ(recorder->encryption[0].relaySessionId, 12u);

    state->setEncryptionInfo({"new-secret-bytes", 13, 5});  // silent
    drain();
    // Replacing the whole record, secret included, adds no second entry even after a drain.
    EXPECT_EQ(recorder->encryption.size(), 1u);
    EXPECT_EQ(state->getEncryptionInfo().secret, "new-secret-bytes");
}

TEST_F(GlobalStateTest, UdpConfigIsForwardedWithTheValueCapturedAtTheChange) {
    state->registerUdpConfigListener(recorder);
    qavra::protobuf::UdpConfigVOD config;
    config.set_udp_secure_port(4000);
    state->setUdpConfig(config, 100);
    // Reusing the message shows that the first notice carries its own value: had it referred to
    // config, it could read 4001 instead of 4000.
    config.set_udp_secure_port(4001);
    state->setUdpConfig(config, 200);
    drain();
    EXPECT_EQ(recorder->udp, (std::vector<std::pair<uint32_t, unsigned long long>>{{4000, 100}, {4001, 200}}));
}

TEST_F(GlobalStateTest, NothingIsHeardAfterTheLoopStops) {
    state->registerWorldIdListener(recorder);
    drain();
    // Log-out: changes made just before the loop stops are dropped.
    std::promise<void> release;
    auto gate = release.get_future().share();
    // Keeps the loop inside a handler, so that the notice for 9 stays queued behind it.
    loop->post([gate] { gate.wait(); });
    state->setWorldId(9);
    // Needs its own thread, because the running handler waits for the release below; a shutdown()
    // called here that waited for it would block the test.
    std::thread stopper([&] { loop->shutdown(); });
    while (!loop->getIoService().stopped()) std::this_thread::yield();
    // The gate may open only once the context is stopped; earlier, the loop could still pick up
    // the queued notice.
    release.set_value();
    stopper.join();
    state.reset();
    EXPECT_TRUE(recorder->worlds.empty());
}
