// The UDP relay client against a real loopback relay (tests/peers/relay_udp_server.py), which opens and seals
// datagrams with its own model of the frame codec; the client's timers read a clock the test moves.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "FakeSteadyClock.h"
#include "LogCapture.h"
#include "SnifferProbe.h"
#include "peers/BackendServer.h"
#include "peers/PeerControl.h"
#include "service/EventLoop.h"
#include "service/GlobalState.h"
#include "service/WorldClockService.h"
#include "support/PeerProcess.h"
#include "support/TestEnv.h"
#include "support/TestKey.h"
#include "udp/PlayerStateHelper.h"
#include "udp/UdpClient.h"
#include "udp/UdpStatistics.h"

using namespace qavra_network;
using namespace std::chrono_literals;
using qavra::protobuf::ClientToServer;
using qavra::protobuf::PlayerState;
using qavra::protobuf::ServerToClient;
using qavra::protobuf::UdpConfigVOD;

namespace {

constexpr uint32_t RELAY_ID = 4242;
constexpr long long PLAYER = 1001;
constexpr long long WORLD = 7;
constexpr unsigned MAP = 12;

// True once the condition holds, false after a generous while.
bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// One datagram as the relay received it.
struct Datagram {
    int port = 0;
    int flags = -1;
    long long relayId = -1;     // -1: not in the header
    long long connection = -1;  // -1: not in the header
    long long counter = -1;
    std::string error;
    std::string plaintext;
    std::string iv;

    ClientToServer message() const {
        ClientToServer m;
        EXPECT_FALSE(plaintext.empty());
        if (!plaintext.empty()) {
            EXPECT_EQ(plaintext[0], '\x01');
            EXPECT_TRUE(m.ParseFromString(plaintext.substr(1)));
        }
        return m;
    }
};

// The loopback relay: answers every state for a world with a world update unless told otherwise.
class RelayUdpServer {
public:
    explicit RelayUdpServer(uint32_t relayId = RELAY_ID) {
        Json::Value ready = qavra::test::parseJsonText(
            process.start({qavra::test::python(), qavra::test::peerScript("relay_udp_server.py"), "--key-hex",
                           hex(qavra::test::perTestKey()), "--relay-id", std::to_string(relayId), "--proto-dir",
                           (qavra::test::binaryDir() / "python_proto").string()}));
        port = ready["udp_port"].asInt();
        controlPort = ready["control_port"].asInt();
    }

    std::vector<Datagram> received() {
        std::vector<Datagram> out;
        const Json::Value record = qavra::test::controlJson(controlPort, "GET", "/received");
        for (const auto& r : record["datagrams"]) {
            Datagram d;
            d.port = r["port"].asInt();
            d.flags = r["flags"].isNull() ? -1 : r["flags"].asInt();
            d.relayId = r["relay_id"].isNull() ? -1 : r["relay_id"].asInt64();
            d.connection = r["connection"].isNull() ? -1 : r["connection"].asInt64();
            d.counter = r["counter"].isNull() ? -1 : r["counter"].asInt64();
            d.error = r["error"].isNull() ? "" : r["error"].asString();
            d.plaintext = qavra::test::base64Decode(r["plaintext_b64"].asString());
            d.iv = r["iv"].isNull() ? "" : r["iv"].asString();
            out.push_back(std::move(d));
        }
        return out;
    }
    std::vector<Datagram> waitFor(size_t n) {
        std::vector<Datagram> seen;
        eventually([&] { return (seen = received()).size() >= n; });
        return seen;
    }
    void configure(const Json::Value& settings) { qavra::test::controlJson(controlPort, "POST", "/config", settings); }
    void send(const ServerToClient& message) { sendBytes(message.SerializePartialAsString(), true); }
    void sendBytes(const std::string& bytes, bool sealed, bool counter = true) {
        Json::Value body;
        body["plaintext_b64"] = qavra::test::base64Encode(bytes);
        body["sealed"] = sealed;
        body["counter"] = counter;
        qavra::test::controlJson(controlPort, "POST", "/send", body);
    }
    // Sealed under the relay's next frame counter without naming it: the client opens it only with the counter
    // it expects next.
    void sendWithoutCounter(const ServerToClient& message) {
        sendBytes(message.SerializePartialAsString(), true, false);
    }
    // Seals the message now and keeps it for release; answers its index.
    int hold(const ServerToClient& message) {
        Json::Value body;
        body["plaintext_b64"] = qavra::test::base64Encode(message.SerializePartialAsString());
        body["hold"] = true;
        return qavra::test::controlJson(controlPort, "POST", "/send", body)["held"].asInt();
    }
    // Sends held datagrams byte for byte, in this order.
    void release(const std::vector<int>& order) {
        Json::Value body;
        body["order"] = Json::Value(Json::arrayValue);
        for (int index : order) body["order"].append(index);
        qavra::test::controlJson(controlPort, "POST", "/release", body);
    }

    int port = 0;

private:
    qavra::test::PeerProcess process;
    int controlPort = 0;
};

// Fixed world time; 0 means not initialised.
class FixedWorldClock : public WorldClockService {
public:
    explicit FixedWorldClock(std::shared_ptr<EventLoop> loop) : WorldClockService(std::move(loop), nullptr) {}
    bool isInitialized() const override { return time.load() != 0; }
    long long getWorldTime() const override { return time.load(); }
    std::atomic<long long> time{0};
};

// Called on the UDP loop; the test reads what it heard.
class ListenerProbe : public UdpClient::Listener {
public:
    void handleDisconnectRequested(bool disconnected) override {
        std::lock_guard lock(mutex);
        disconnections.push_back(disconnected);
    }
    void handleWorldAndMapRevisionChanged(long long worldId, unsigned mapRevisionId, int roadId) override {
        std::lock_guard lock(mutex);
        places.emplace_back(worldId, mapRevisionId, roadId);
    }
    std::vector<bool> disconnectionsSoFar() {
        std::lock_guard lock(mutex);
        return disconnections;
    }
    std::vector<std::tuple<long long, unsigned, int>> placesSoFar() {
        std::lock_guard lock(mutex);
        return places;
    }

private:
    std::mutex mutex;
    std::vector<bool> disconnections;
    std::vector<std::tuple<long long, unsigned, int>> places;
};

struct Address {
    int port;
    float x;
    float z;
};

void addSet(UdpConfigVOD& config, unsigned world, unsigned map, const std::vector<Address>& addresses,
            const std::string& host = "127.0.0.1") {
    auto* set = config.add_addresses_by_world_and_map_revision();
    set->set_world_id(world);
    set->set_map_revision_id(map);
    for (const auto& a : addresses) {
        auto* address = set->add_relay_address_with_focus();
        address->set_udp_host_name(host);
        address->set_udp_secure_port(static_cast<unsigned>(a.port));
        address->set_focus_x(a.x);
        address->set_focus_z(a.z);
    }
}

PlayerState stateAt(float x, float z) {
    PlayerState state;
    state.set_player_id(PLAYER);
    PlayerStateHelper::setMapRevisionId(state, MAP);
    state.set_x(x);
    state.set_z(z);
    return state;
}

ServerToClient update(long long world, uint64_t sendTime) {
    ServerToClient message;
    message.set_world_id(world);
    message.set_send_time(sendTime);
    return message;
}

class UdpClientTest : public ::testing::Test {
protected:
    // Debug lines too, so that a failure shows the client's whole story.
    void SetUp() override {
        savedLevel = Logger::getLogLevel();
        savedSkip = Logger::getSkipDuration();
        Logger::setLogLevel(LogLevel::Debug);
    }
    void TearDown() override {
        if (HasFailure()) {
            const auto lines = log.take();
            std::cerr << lines.size() << " log lines\n";
            for (const auto& line : lines) std::cerr << line << "\n";
        }
        if (client) client->shutdown();
        client.reset();
        sessionLoop->enqueueShutdown();
        Logger::setLogLevel(savedLevel);
        Logger::setSkipDuration(savedSkip);
    }

    void makeClient(std::shared_ptr<HcSniffer> sniffer = nullptr) {
        client = std::make_shared<UdpClient>(state, worldClock, statistics, nullptr, nullptr, sniffer, listener, false,
                                             UdpClient::DEFAULT_CONNECTION_TIMEOUT,
                                             UdpClient::DEFAULT_SEND_INTERVAL_WHILE_THROTTLING, clock);
        state->registerUdpConfigListener(client);
        state->registerEncryptionListener(client);
    }
    // The client on the generic set of one relay; answers the outcome of the first state that went out.
    NetworkRequestOutcome connectTo(RelayUdpServer& relay, const PlayerState& state0 = stateAt(0, 0)) {
        UdpConfigVOD config;
        addSet(config, 0, 0, {{relay.port, 0, 0}});
        state->setUdpConfig(config, 0);
        NetworkRequestOutcome outcome = NetworkRequestOutcome::UDP_CLIENT_STOPPED;
        eventually([&] {
            outcome = client->sendPlayerState(WORLD, state0);
            return outcome != NetworkRequestOutcome::UDP_CLIENT_STOPPED;
        });
        return outcome;
    }
    // The client connected to a relay that answers nothing on its own (the test says what it sends), at world
    // time 1000000; answers what the relay received of the connection so far.
    std::vector<Datagram> connectQuietly() {
        makeClient();
        worldClock->time = 1000000;
        Json::Value quiet;
        quiet["auto_reply"] = false;
        relay.configure(quiet);
        EXPECT_EQ(connectTo(relay), NetworkRequestOutcome::OK);
        return relay.waitFor(1);
    }
    // The send times of the messages queued up to the one with this send time, which marks the end: everything
    // the relay sent before it has been handled.
    std::vector<uint64_t> takeThrough(uint64_t marker) {
        std::vector<uint64_t> taken;
        eventually([&] {
            std::shared_ptr<const ServerToClient> message;
            while (client->popServerToClient(message)) {
                taken.push_back(message->send_time());
                if (message->send_time() == marker) return true;
            }
            return false;
        });
        return taken;
    }
    std::vector<std::shared_ptr<const ServerToClient>> waitForQueued(size_t n) {
        std::vector<std::shared_ptr<const ServerToClient>> out;
        eventually([&] {
            std::shared_ptr<const ServerToClient> message;
            while (client->popServerToClient(message)) out.push_back(message);
            return out.size() >= n;
        });
        return out;
    }

    LogLevel savedLevel = LogLevel::Info;
    std::chrono::seconds savedSkip{0};
    LogCapture log;
    std::shared_ptr<EventLoop> sessionLoop = std::make_shared<EventLoop>();
    std::shared_ptr<GlobalState> state =
        std::make_shared<GlobalState>(sessionLoop, qavra::protobuf::PerSessionInfo(), "session-1",
                                      GlobalState::EncryptionInfo{qavra::test::perTestKey(), RELAY_ID, 60});
    std::shared_ptr<FakeSteadyClock> clock = std::make_shared<FakeSteadyClock>();
    std::shared_ptr<FixedWorldClock> worldClock = std::make_shared<FixedWorldClock>(sessionLoop);
    std::shared_ptr<UdpStatistics> statistics = std::make_shared<UdpStatistics>();
    ListenerProbe listener;
    RelayUdpServer relay;
    std::shared_ptr<UdpClient> client;
};

TEST_F(UdpClientTest, StatesThatCannotGoOutAreRefusedAtOnce) {
    makeClient();
    PlayerState noMap;
    noMap.set_player_id(PLAYER);
    struct Case {
        long long world;
        PlayerState state;
        NetworkRequestOutcome expected;
    };
    for (const auto& [world, playerState, expected] :
         std::vector<Case>{{0, stateAt(1, 2), NetworkRequestOutcome::NO_WORLD_SELECTED},
                           {-4, stateAt(1, 2), NetworkRequestOutcome::INVALID_WORLD_ID},
                           {WORLD, noMap, NetworkRequestOutcome::NO_MAP_REVISION_ID_SELECTED},
                           {WORLD, stateAt(1, 2), NetworkRequestOutcome::UDP_CLIENT_STOPPED}}) {
        EXPECT_EQ(client->sendPlayerState(world, playerState), expected) << world;
    }
    EXPECT_TRUE(relay.received().empty());
}

TEST_F(UdpClientTest, StatesGoOutSealedAndWorldUpdatesComeBack) {
    makeClient();
    // Before the world clock runs, a bare message still goes out.
    EXPECT_EQ(connectTo(relay), NetworkRequestOutcome::WORLD_CLOCK_NOT_INITIALIZED_YET);
    auto seen = relay.waitFor(1);
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0].error, "");
    EXPECT_EQ(seen[0].flags, 7);
    EXPECT_EQ(seen[0].relayId, RELAY_ID);
    EXPECT_EQ(seen[0].connection, 0);
    EXPECT_EQ(seen[0].counter, 0);
    const auto bare = seen[0].message();
    EXPECT_EQ(bare.world_id(), WORLD);
    EXPECT_EQ(bare.player_id(), PLAYER);
    EXPECT_EQ(bare.sequence_number(), 1u);
    EXPECT_EQ(bare.send_time(), 0u);
    EXPECT_FALSE(bare.has_player_state());

    // The relay's answer for the world reaches the game's queue; the client moved to the world.
    const auto queued = waitForQueued(1);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]->world_id(), WORLD);
    EXPECT_EQ(queued[0]->last_message_received(), 1u);
    EXPECT_EQ(state->getWorldId(), WORLD);
    EXPECT_EQ(listener.placesSoFar().back(), std::make_tuple(WORLD, MAP, -1));

    worldClock->time = 5000000;
    client->setPlayerProfileUpdated(4000000);
    EXPECT_EQ(client->sendPlayerState(WORLD, stateAt(3, 4)), NetworkRequestOutcome::OK);
    seen = relay.waitFor(2);
    ASSERT_EQ(seen.size(), 2u);
    // Once a server datagram opened, the header carries the counter alone.
    EXPECT_EQ(seen[1].flags, 1);
    EXPECT_EQ(seen[1].counter, 1);
    const auto full = seen[1].message();
    EXPECT_EQ(full.sequence_number(), 2u);
    EXPECT_EQ(full.send_time(), 5000000u);
    EXPECT_EQ(full.player_state().as_of(), 5000000u);
    EXPECT_EQ(full.player_state().profile_updated_at(), 4000000u);
    EXPECT_EQ(full.player_state().x(), 3.0f);
    EXPECT_EQ(waitForQueued(1).size(), 1u);
    EXPECT_EQ(client->getLatestClientToServer().sequence_number(), 2u);
}

// True once some datagram the relay opened carries a player state at this x.
bool sawStateAt(RelayUdpServer& server, float x) {
    for (const auto& d : server.received())
        if (d.error.empty() && d.message().has_player_state() && d.message().player_state().x() == x) return true;
    return false;
}

TEST_F(UdpClientTest, RelayIsChosenByThePositionOfThePlayerOrOfTheWatchedRider) {
    RelayUdpServer east;
    makeClient();
    worldClock->time = 1000000;
    UdpConfigVOD config;
    addSet(config, 0, 0, {{relay.port, 0, 0}});
    addSet(config, WORLD, MAP, {{relay.port, 0, 0}, {east.port, 1000, 1000}});
    state->setUdpConfig(config, 0);

    // Entering the world chooses by the player's position.
    ASSERT_TRUE(
        eventually([&] { return client->sendPlayerState(WORLD, stateAt(990, 1010)) == NetworkRequestOutcome::OK; }));
    ASSERT_TRUE(eventually([&] { return sawStateAt(east, 990); }));
    // Riding on keeps the server; a new configuration chooses again by the latest position.
    EXPECT_EQ(client->sendPlayerState(WORLD, stateAt(10, -5)), NetworkRequestOutcome::OK);
    ASSERT_TRUE(eventually([&] { return sawStateAt(east, 10); }));
    state->setUdpConfig(config, 1000000);
    ASSERT_TRUE(eventually([&] {
        client->sendPlayerState(WORLD, stateAt(11, -5));
        return sawStateAt(relay, 11);
    }));

    // Watching a rider near the other server moves there, by the rider's latest known position.
    PlayerState rider;
    rider.set_player_id(55);
    rider.set_as_of(1000000);
    rider.set_x(995);
    rider.set_z(995);
    Json::Value riders;
    riders["player_states_b64"].append(qavra::test::base64Encode(rider.SerializeAsString()));
    relay.configure(riders);
    EXPECT_EQ(client->sendPlayerState(WORLD, stateAt(12, -5)), NetworkRequestOutcome::OK);
    ASSERT_TRUE(eventually([&] {
        std::shared_ptr<const ServerToClient> message;
        while (client->popServerToClient(message))
            if (message->player_state_size() == 1) return true;
        return false;
    }));
    auto watching = stateAt(13, -5);
    watching.set_focused_player_id(55);
    EXPECT_EQ(client->sendPlayerState(WORLD, watching), NetworkRequestOutcome::OK);
    EXPECT_TRUE(eventually([&] { return sawStateAt(east, 13); }));
}

TEST_F(UdpClientTest, SilenceReconnectsAndAfterThreeAttemptsWaitsLonger) {
    makeClient();
    worldClock->time = 1000000;
    ASSERT_EQ(connectTo(relay), NetworkRequestOutcome::OK);
    waitForQueued(1);  // the answer re-armed the silence timer before the clock moves
    Json::Value silent;
    silent["silent"] = true;
    relay.configure(silent);

    for (int attempt = 1; attempt <= 3; ++attempt) {
        clock->advance(10s);
        const std::string line = "UDP connection timeout (" + std::to_string(attempt) +
                                 " so far), reconnection attempt " + std::to_string(attempt);
        EXPECT_TRUE(eventually([&] { return log.contains(line); })) << line;
        // A state sent now leaves the loop after the reconnection (and its new timer) is complete. Each
        // reconnection starts a new codec connection, so relay and connection id are named again.
        EXPECT_EQ(client->sendPlayerState(WORLD, stateAt(1, 1)), NetworkRequestOutcome::OK);
        const auto seen = relay.waitFor(static_cast<size_t>(attempt) + 1);
        ASSERT_EQ(seen.size(), static_cast<size_t>(attempt) + 1);
        EXPECT_EQ(seen.back().flags, 7);
        EXPECT_EQ(seen.back().connection, attempt);
        EXPECT_EQ(seen.back().counter, 0);
    }

    clock->advance(10s);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(log.contains("UDP connection timeout (4 so far)"));
    clock->advance(20s);
    EXPECT_TRUE(eventually([&] { return log.contains("UDP connection timeout (4 so far), reconnection attempt 4"); }));
    EXPECT_EQ(statistics->getSample().connectionTimeout, 4u);
}

// While the client replaces its connection (silence, or asked to), a state sent at that very moment is taken and
// goes out on the new connection: the client never looks stopped between closing one socket and opening the next.
TEST_F(UdpClientTest, AStateSentWhileTheConnectionIsReplacedGoesOutOnTheNewOne) {
    makeClient();
    worldClock->time = 1000000;
    ASSERT_EQ(connectTo(relay), NetworkRequestOutcome::OK);
    waitForQueued(1);
    const std::vector<std::pair<std::string, std::function<void()>>> replacements = {
        {"silence", [&] { clock->advance(10s); }},
        {"forced", [&] { client->forceReconnect(); }},
    };
    long long connection = 0;
    float x = 0;
    for (const auto& [name, replace] : replacements) {
        SCOPED_TRACE(name);
        x += 1;
        const size_t before = relay.received().size();
        // The line connect() logs comes after the old socket closed and before the new one opens.
        std::promise<NetworkRequestOutcome> midway;
        bool sent = false;
        log.onLine([&, x = x](const std::string& line) {
            if (sent || line.find("Connecting to UDP server") == std::string::npos) return;
            sent = true;
            midway.set_value(client->sendPlayerState(WORLD, stateAt(x, 1)));
        });
        replace();
        auto outcome = midway.get_future();
        ASSERT_EQ(outcome.wait_for(15s), std::future_status::ready);
        log.onLine({});
        EXPECT_EQ(outcome.get(), NetworkRequestOutcome::OK);
        ++connection;
        ASSERT_TRUE(eventually([&] { return sawStateAt(relay, x); }));
        const auto seen = relay.received();
        ASSERT_GT(seen.size(), before);
        EXPECT_EQ(seen.back().connection, connection);
        EXPECT_EQ(seen.back().message().player_state().x(), x);
    }
}

TEST_F(UdpClientTest, DisplacementThrottlesAndEndsWithTheFirstOrdinaryMessage) {
    makeClient();
    worldClock->time = 1000000;
    ASSERT_EQ(connectTo(relay), NetworkRequestOutcome::OK);
    waitForQueued(1);
    relay.configure([] {
        Json::Value v;
        v["auto_reply"] = false;
        return v;
    }());

    auto request = update(WORLD, 1000100);
    request.set_disconnection_requested(true);
    relay.send(request);
    relay.send(request);
    ASSERT_TRUE(eventually([&] { return !listener.disconnectionsSoFar().empty(); }));
    const size_t before = relay.received().size();
    EXPECT_EQ(client->sendPlayerState(WORLD, stateAt(1, 1)),
              NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS);
    EXPECT_EQ(client->sendPlayerState(WORLD, stateAt(1, 1)),
              NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS);
    clock->advance(2s);
    EXPECT_EQ(client->sendPlayerState(WORLD, stateAt(1, 1)),
              NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS);
    const auto seen = relay.waitFor(before + 2);
    ASSERT_EQ(seen.size(), before + 2);
    const auto displacedMessage = seen[before].message();
    EXPECT_EQ(displacedMessage.world_id(), UdpClient::DISCONNECTED_WORLD);
    EXPECT_EQ(displacedMessage.player_id(), PLAYER);
    EXPECT_EQ(displacedMessage.send_time(), 0u);
    EXPECT_FALSE(displacedMessage.has_sequence_number());
    EXPECT_EQ(listener.disconnectionsSoFar(), std::vector<bool>{true});
    std::shared_ptr<const ServerToClient> none;
    EXPECT_FALSE(client->popServerToClient(none));

    relay.send(update(WORLD, 1000200));
    ASSERT_EQ(waitForQueued(1).size(), 1u);
    EXPECT_EQ(listener.disconnectionsSoFar(), (std::vector<bool>{true, false}));
    EXPECT_EQ(client->sendPlayerState(WORLD, stateAt(1, 1)), NetworkRequestOutcome::OK);
}

TEST_F(UdpClientTest, ServerMessagesThatAreNotQueued) {
    makeClient();
    worldClock->time = 1000000;
    ASSERT_EQ(connectTo(relay), NetworkRequestOutcome::OK);
    waitForQueued(1);
    relay.configure([] {
        Json::Value v;
        v["auto_reply"] = false;
        return v;
    }());

    auto expunged = update(WORLD, 1000100);
    expunged.set_expunge_reason(qavra::protobuf::WORLD_FULL);
    relay.send(expunged);
    ASSERT_TRUE(eventually([&] { return client->getExpungeReasonToBeInformed(); }));
    relay.send(update(WORLD + 1, 1000100));  // another world
    relay.sendBytes("not a frame at all", false);
    relay.sendBytes("not protobuf", true);
    relay.send(update(WORLD, 1000300));  // the marker: everything before it has been handled
    const auto queued = waitForQueued(1);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]->send_time(), 1000300u);
    EXPECT_TRUE(log.contains("Received datagram about another world"));
    EXPECT_TRUE(log.contains("Failed to parse UDP StC (12 bytes)"));
    const auto sample = statistics->getSample();
    EXPECT_EQ(sample.decodeErrorCount, 1u);
    EXPECT_EQ(sample.parseErrorCount, 1u);
    EXPECT_EQ(sample.expungeReasonReceived, 1u);

    const size_t before = relay.received().size();
    EXPECT_EQ(client->sendPlayerState(WORLD, stateAt(1, 1)), NetworkRequestOutcome::WORLD_FULL);
    EXPECT_EQ(client->sendPlayerState(WORLD, stateAt(2, 2)), NetworkRequestOutcome::OK);
    const auto seen = relay.waitFor(before + 1);
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().message().player_state().x(), 2.0f);
}

TEST_F(UdpClientTest, ProfileUpdatesAreReportedOnceWhenOldEnough) {
    makeClient();
    worldClock->time = 1000000;
    ASSERT_EQ(connectTo(relay), NetworkRequestOutcome::OK);
    waitForQueued(1);
    relay.configure([] {
        Json::Value v;
        v["auto_reply"] = false;
        return v;
    }());
    auto withProfile = [](uint64_t sendTime, uint64_t updatedAt) {
        auto message = update(WORLD, sendTime);
        auto* rider = message.add_player_state();
        rider->set_player_id(55);
        rider->set_profile_updated_at(updatedAt);
        return message;
    };
    relay.send(withProfile(2000000, 1999000));  // too fresh
    relay.send(withProfile(2005000, 1999000));
    relay.send(withProfile(2006000, 1999000));  // already reported
    waitForQueued(3);
    long long id = 0;
    ASSERT_TRUE(client->popPlayerIdWithUpdatedProfile(id));
    EXPECT_EQ(id, 55);
    EXPECT_FALSE(client->popPlayerIdWithUpdatedProfile(id));
}

TEST_F(UdpClientTest, RenewedRelaySessionReconnectsWithTheNewId) {
    makeClient();
    worldClock->time = 1000000;
    ASSERT_EQ(connectTo(relay), NetworkRequestOutcome::OK);
    waitForQueued(1);
    Json::Value renewed;
    renewed["relay_id"] = 777;
    relay.configure(renewed);
    const size_t before = relay.received().size();

    state->updateEncryptionInfo({qavra::test::perTestKey(), 777, 60});
    ASSERT_TRUE(eventually([&] { return log.contains("Connecting to UDP server with relay id 777..."); }));
    EXPECT_EQ(client->sendPlayerState(WORLD, stateAt(1, 1)), NetworkRequestOutcome::OK);
    const auto seen = relay.waitFor(before + 1);
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().error, "");
    EXPECT_EQ(seen.back().relayId, 777);
    EXPECT_EQ(seen.back().connection, 1);
    EXPECT_EQ(waitForQueued(1).size(), 1u);
}

TEST_F(UdpClientTest, ResetReturnsToNoWorld) {
    makeClient();
    worldClock->time = 1000000;
    ASSERT_EQ(connectTo(relay), NetworkRequestOutcome::OK);
    ASSERT_TRUE(eventually([&] { return state->getWorldId() == WORLD; }));
    client->reset();
    ASSERT_TRUE(eventually([&] { return state->getWorldId() == 0; }));
    // The game hears of the move after the state shows it, on the client's own thread.
    ASSERT_TRUE(eventually([&] {
        const auto places = listener.placesSoFar();
        return !places.empty() && places.back() == std::make_tuple(0LL, 0u, -1);
    }));
}

TEST_F(UdpClientTest, CompanionCopiesCarryThePlaintextBothWays) {
    auto sniffer = std::make_shared<HcSniffer>();
    auto probe = std::make_shared<SnifferProbe>();
    sniffer->setAuxiliaryController(probe);
    makeClient(sniffer);
    worldClock->time = 1000000;
    ASSERT_EQ(connectTo(relay), NetworkRequestOutcome::OK);
    const auto sent = relay.waitFor(1);
    ASSERT_GE(sent.size(), 1u);
    waitForQueued(1);
    ASSERT_TRUE(eventually([&] { return probe->taken().size() >= 2; }));

    bool sawOut = false;
    bool sawIn = false;
    for (const auto& copy : probe->taken()) {
        if (copy->has_udp_client_to_server()) {
            sawOut = sawOut || copy->udp_client_to_server() == sent[0].plaintext;
            EXPECT_EQ(copy->dest_ip(), "127.0.0.1");
            EXPECT_EQ(copy->dest_port(), static_cast<unsigned>(relay.port));
        } else {
            ServerToClient in;
            EXPECT_TRUE(in.ParseFromString(copy->udp_server_to_client()));
            sawIn = sawIn || in.world_id() == WORLD;
            EXPECT_EQ(copy->source_port(), static_cast<unsigned>(relay.port));
        }
    }
    EXPECT_TRUE(sawOut);
    EXPECT_TRUE(sawIn);
    client->shutdown();
    sniffer->shutdown();
}

// Reconnections and a client rebuilt on the session's key go on with new connection ids: no datagram of the
// session is sealed under an IV used before.
TEST_F(UdpClientTest, NoIvRepeatsAcrossReconnectionsAndClientsOfOneKey) {
    worldClock->time = 1000000;
    size_t seen = 0;
    for (int generation = 0; generation < 2; ++generation) {
        if (client) client->shutdown();
        client.reset();
        makeClient();
        ASSERT_EQ(connectTo(relay), NetworkRequestOutcome::OK);
        seen = relay.waitFor(seen + 1).size();
        client->forceReconnect();
        // Posted behind the reconnection, so it is the new connection's first datagram.
        EXPECT_EQ(client->sendPlayerState(WORLD, stateAt(1, 1)), NetworkRequestOutcome::OK);
        const auto after = relay.waitFor(seen + 1);
        ASSERT_EQ(after.size(), seen + 1);
        EXPECT_NE(after.back().connection, after[seen - 1].connection);
        seen = after.size();
    }
    const auto datagrams = relay.received();
    std::set<std::string> ivs;
    std::set<long long> connections;
    for (const auto& d : datagrams) {
        EXPECT_EQ(d.error, "");
        ivs.insert(d.iv);
        if (d.connection >= 0) connections.insert(d.connection);
    }
    EXPECT_EQ(ivs.size(), datagrams.size());
    EXPECT_EQ(connections, (std::set<long long>{0, 1, 2, 3}));
}

// Without a usable relay secret the client stays stopped: nothing is sealed, no "(secure)" line, and the game
// hears that the client is stopped.
TEST_F(UdpClientTest, UnusableKeyKeepsTheClientStopped) {
    for (const std::string& secret :
         {std::string(), std::string("short"), std::string(16, '\0'), qavra::test::perTestKey() + "x"}) {
        state = std::make_shared<GlobalState>(sessionLoop, qavra::protobuf::PerSessionInfo(), "session-2",
                                              GlobalState::EncryptionInfo{secret, RELAY_ID, 60});
        if (client) client->shutdown();
        client.reset();
        log.take();
        statistics->getSample();
        makeClient();
        UdpConfigVOD config;
        addSet(config, 0, 0, {{relay.port, 0, 0}});
        state->setUdpConfig(config, 0);
        worldClock->time = 1000000;
        ASSERT_TRUE(eventually([&] {
            client->sendPlayerState(WORLD, stateAt(1, 1));
            return log.contains("UDP has no usable relay key; not connecting");
        })) << secret.size();
        EXPECT_EQ(client->sendPlayerState(WORLD, stateAt(1, 1)), NetworkRequestOutcome::UDP_CLIENT_STOPPED);
        EXPECT_TRUE(log.contains("UDP relay key refused")) << secret.size();
        EXPECT_FALSE(log.contains("(secure)")) << secret.size();
        EXPECT_GE(statistics->getSample().newConnectionErrorCount, 1u);
        EXPECT_TRUE(relay.received().empty()) << secret.size();
    }
}

// A state padded with a field the schema does not name, so that the datagram has the size the test wants.
PlayerState paddedState(std::size_t padding) {
    PlayerState state = stateAt(2, 2);
    std::string field("\xc2\x3e", 2);  // field 1000, length-delimited
    std::size_t length = padding;
    do {
        uint8_t byte = length & 0x7f;
        length >>= 7;
        if (length) byte |= 0x80;
        field.push_back(static_cast<char>(byte));
    } while (length);
    field.append(padding, 'p');
    EXPECT_TRUE(state.MergeFromString(field));
    return state;
}

// A state within the plaintext limit whose sealed datagram would not fit is refused before sealing, with a log
// line and a count; the next state still goes out with the next counter.
TEST_F(UdpClientTest, DatagramTooBigOnceSealedIsRefusedAndCounted) {
    makeClient();
    worldClock->time = 1000000;
    Json::Value quiet;
    quiet["auto_reply"] = false;  // keeps the 11-byte header of a connection the server never answered
    relay.configure(quiet);
    ASSERT_EQ(connectTo(relay), NetworkRequestOutcome::OK);
    const auto before = relay.waitFor(1);
    statistics->getSample();

    // Find a padding whose plaintext lies between 1478 and 1492 bytes.
    std::size_t padding = 1400;
    std::size_t plaintext = 0;
    for (; padding < 1500; ++padding) {
        ClientToServer probe;
        probe.set_world_id(WORLD);
        probe.set_player_id(PLAYER);
        probe.set_sequence_number(1000);
        probe.set_send_time(1000000);
        *probe.mutable_player_state() = paddedState(padding);
        probe.mutable_player_state()->set_as_of(1000000);
        plaintext = probe.ByteSizeLong() + 1;
        if (plaintext >= 1482 && plaintext <= 1488) break;
    }
    ASSERT_LT(padding, 1500u);
    EXPECT_EQ(client->sendPlayerState(WORLD, paddedState(padding)), NetworkRequestOutcome::OK);
    ASSERT_TRUE(eventually([&] { return log.contains("UDP message is too big"); }));
    const std::size_t sent = client->getLatestClientToServer().ByteSizeLong() + 1;
    EXPECT_LE(sent, UdpClient::MAX_DATAGRAM_SIZE) << "within the plaintext limit";
    EXPECT_GT(sent + 11 + 4, UdpClient::MAX_DATAGRAM_SIZE) << "too big once sealed";
    EXPECT_EQ(statistics->getSample().encodeErrorCount, 1u);

    EXPECT_EQ(client->sendPlayerState(WORLD, stateAt(3, 3)), NetworkRequestOutcome::OK);
    const auto after = relay.waitFor(before.size() + 1);
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after.back().error, "");
    EXPECT_EQ(after.back().counter, before.back().counter + 1);
}

// The relay is named by a host name; a datagram from the address that name resolved to is the relay's own, so
// one that does not decode is a decode error, not a stray sender.
TEST_F(UdpClientTest, UndecodableDatagramFromTheRelayIsADecodeErrorWhateverItsName) {
    makeClient();
    worldClock->time = 1000000;
    UdpConfigVOD config;
    addSet(config, 0, 0, {{relay.port, 0, 0}}, "127.1");  // another spelling of 127.0.0.1
    state->setUdpConfig(config, 0);
    ASSERT_TRUE(eventually(
        [&] { return client->sendPlayerState(WORLD, stateAt(0, 0)) != NetworkRequestOutcome::UDP_CLIENT_STOPPED; }));
    ASSERT_FALSE(waitForQueued(1).empty());
    statistics->getSample();

    relay.sendBytes("not a frame at all", false);
    relay.send(update(WORLD, 1000300));  // the marker: everything before it has been handled
    ASSERT_TRUE(eventually([&] {
        std::shared_ptr<const ServerToClient> message;
        while (client->popServerToClient(message))
            if (message->send_time() == 1000300u) return true;
        return false;
    }));
    const auto sample = statistics->getSample();
    EXPECT_EQ(sample.decodeErrorCount, 1u);
    EXPECT_EQ(sample.wrongServerCount, 0u);
    EXPECT_EQ(sample.wrongServerIpV6Count, 0u);
}

// A datagram is handled once: an exact repeat (a replay opens as well as the original) is dropped and counted,
// while one that comes late but was never seen is still taken.
TEST_F(UdpClientTest, RepeatedDatagramIsDroppedAndLateOneTaken) {
    ASSERT_FALSE(connectQuietly().empty());
    statistics->getSample();

    for (uint32_t sequence : {100u, 101u, 102u}) {
        ServerToClient message = update(WORLD, 1000000 + sequence);
        message.set_sequence_number(sequence);
        relay.hold(message);
    }
    relay.release({0, 2, 2, 1, 0, 2});
    ServerToClient marker = update(WORLD, 1000999);
    marker.set_sequence_number(103);
    relay.send(marker);

    std::vector<uint64_t> taken;
    ASSERT_TRUE(eventually([&] {
        std::shared_ptr<const ServerToClient> message;
        while (client->popServerToClient(message)) taken.push_back(message->send_time() - 1000000);
        return !taken.empty() && taken.back() == 999;
    }));
    EXPECT_EQ(taken, (std::vector<uint64_t>{100, 102, 101, 999}));
    const auto sample = statistics->getSample();
    EXPECT_EQ(sample.repeatedDatagramsReceived, 3u);
    EXPECT_EQ(sample.outOfOrderDatagramsReceived, 1u);
}

// A world update whose send time names it.
ServerToClient numbered(uint32_t sequence, uint64_t name) {
    ServerToClient message = update(WORLD, name);
    message.set_sequence_number(sequence);
    return message;
}

// A datagram once taken is never taken again, however many newer ones came between; one sealed before the
// window's left edge is dropped though it never came, while one inside the window is still taken late. Each drop
// counts as a repeated datagram.
TEST_F(UdpClientTest, ReplayedOrFarLateDatagramsAreDroppedAfterThousandsOfNewerOnes) {
    ASSERT_FALSE(connectQuietly().empty());
    statistics->getSample();

    constexpr int NEWER = 5000;
    constexpr uint64_t PROBE_NAMES = 1000000;
    constexpr uint64_t NEWER_NAMES = 2000000;
    constexpr uint64_t MARKER = 3000000;
    struct Probe {
        const char* name;
        int sealedAfter;  // newer datagrams sent before it was sealed
        bool takenBefore;
        bool takenAgain;
    };
    const std::vector<Probe> probes{
        {"taken before them, replayed", 0, true, false},
        {"sealed before them, never sent: below the window", 0, false, false},
        {"sealed 600 before the last, never sent: inside the window", NEWER - 600, false, true},
        {"taken 600 before the last, replayed", NEWER - 600, true, false},
    };
    uint32_t sequence = 0;
    std::vector<int> held;
    for (int sent = 0; sent <= NEWER; ++sent) {
        for (std::size_t p = 0; p < probes.size(); ++p) {
            if (probes[p].sealedAfter != sent) continue;
            held.push_back(relay.hold(numbered(++sequence, PROBE_NAMES + p)));
            if (probes[p].takenBefore) relay.release({held.back()});
        }
        if (sent < NEWER) relay.send(numbered(++sequence, NEWER_NAMES + static_cast<uint64_t>(sent)));
    }
    relay.release(held);
    relay.send(numbered(++sequence, MARKER));

    const std::vector<uint64_t> taken = takeThrough(MARKER);
    ASSERT_FALSE(taken.empty());
    ASSERT_EQ(taken.back(), MARKER);
    EXPECT_EQ(std::count_if(taken.begin(), taken.end(), [&](uint64_t name) { return name >= NEWER_NAMES; }), NEWER + 1);
    std::size_t dropped = 0;
    for (std::size_t p = 0; p < probes.size(); ++p) {
        EXPECT_EQ(std::count(taken.begin(), taken.end(), PROBE_NAMES + p),
                  int{probes[p].takenBefore} + int{probes[p].takenAgain})
            << probes[p].name;
        dropped += probes[p].takenAgain ? 0 : 1;
    }
    EXPECT_EQ(statistics->getSample().repeatedDatagramsReceived, dropped);
}

// A telemetry sample starts a new window of the statistics, not of the datagrams taken: a replay just after one
// is dropped as well.
TEST_F(UdpClientTest, ReplayJustAfterATelemetrySampleIsDropped) {
    ASSERT_FALSE(connectQuietly().empty());

    const int captured = relay.hold(numbered(1, 1));
    relay.release({captured});
    relay.send(numbered(2, 2));
    EXPECT_EQ(takeThrough(2), (std::vector<uint64_t>{1, 2}));
    statistics->getSample();

    relay.release({captured});
    relay.send(numbered(3, 3));
    EXPECT_EQ(takeThrough(3), (std::vector<uint64_t>{3}));
    EXPECT_EQ(statistics->getSample().repeatedDatagramsReceived, 1u);
}

// Each connection numbers its datagrams afresh under a connection id of its own: after a reconnection the relay's
// datagrams carry the counters and sequence numbers of the old connection's and are taken, while a datagram
// sealed for the old connection does not open on the new one.
TEST_F(UdpClientTest, NewConnectionStartsANewReplayWindow) {
    const std::size_t seen = connectQuietly().size();
    ASSERT_FALSE(HasFailure());
    const int late = relay.hold(numbered(1, 101));
    relay.send(numbered(2, 102));
    EXPECT_EQ(takeThrough(102), (std::vector<uint64_t>{102}));
    statistics->getSample();

    client->forceReconnect();
    // Posted behind the reconnection: the relay hears the new connection before it answers.
    EXPECT_EQ(client->sendPlayerState(WORLD, stateAt(1, 1)), NetworkRequestOutcome::OK);
    ASSERT_EQ(relay.waitFor(seen + 1).size(), seen + 1);
    relay.send(numbered(1, 201));
    relay.send(numbered(2, 202));
    relay.release({late});
    relay.send(numbered(3, 203));
    EXPECT_EQ(takeThrough(203), (std::vector<uint64_t>{201, 202, 203}));
    const auto sample = statistics->getSample();
    EXPECT_EQ(sample.repeatedDatagramsReceived, 0u);
    EXPECT_EQ(sample.decodeErrorCount, 1u);
}

// The window refuses a replay before the codec records anything of it: the relay's next datagram, which leaves
// its counter for the client to know, still opens.
TEST_F(UdpClientTest, RefusedReplayChangesNothingForTheDatagramsAfterIt) {
    ASSERT_FALSE(connectQuietly().empty());
    relay.send(numbered(1, 1));
    const int captured = relay.hold(numbered(2, 2));
    relay.release({captured});
    relay.send(numbered(3, 3));
    EXPECT_EQ(takeThrough(3), (std::vector<uint64_t>{1, 2, 3}));
    statistics->getSample();

    relay.release({captured});
    relay.sendWithoutCounter(numbered(4, 4));
    relay.send(numbered(5, 5));
    EXPECT_EQ(takeThrough(5), (std::vector<uint64_t>{4, 5}));
    const auto sample = statistics->getSample();
    EXPECT_EQ(sample.repeatedDatagramsReceived, 1u);
    EXPECT_EQ(sample.decodeErrorCount, 0u);
}

// Anyone who sees the player's address and the relay's can send datagrams the client must try: a zero flags
// byte and 24 bytes reach the tag check without key, connection id or counter. Past the codec's limit the
// connection opens nothing more and is reported lost; it is replaced, as a silent one is, when the connection
// timer expires, and the new connection counts afresh. The session goes on without a new log-in, however often.
TEST_F(UdpClientTest, ForgedDatagramsCostTheConnectionTheyCameOnNotTheSession) {
    std::size_t seen = connectQuietly().size();
    ASSERT_FALSE(HasFailure());
    relay.send(numbered(1, 1));
    ASSERT_EQ(takeThrough(1), (std::vector<uint64_t>{1}));
    uint32_t decodeErrors = 0;
    auto decodeErrorsReach = [&](uint32_t n) {
        return eventually([&] {
            decodeErrors += statistics->getSample().decodeErrorCount;
            return decodeErrors >= n;
        });
    };
    const std::string forged = std::string(1, '\0') + std::string(24, '\x5a');
    uint32_t sequence = 1;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        const long long connection = round - 1;
        decodeErrors = 0;
        for (uint32_t i = 0; i < protocol_encryption::Codec::MAX_FAILED_OPENS; ++i) relay.sendBytes(forged, false);
        relay.send(numbered(++sequence, 100 * round));  // genuine, and refused now
        ASSERT_TRUE(decodeErrorsReach(protocol_encryption::Codec::MAX_FAILED_OPENS + 1));
        EXPECT_TRUE(log.contains("UDP connection " + std::to_string(connection) +
                                 " lost after 16 datagrams failed verification"));
        std::shared_ptr<const ServerToClient> refused;
        EXPECT_FALSE(client->popServerToClient(refused));

        clock->advance(UdpClient::DEFAULT_CONNECTION_TIMEOUT);
        const std::string line = "UDP connection timeout (" + std::to_string(round) + " so far)";
        ASSERT_TRUE(eventually([&] { return log.contains(line); })) << line;
        // Posted behind the reconnection: the relay hears the new connection before it answers.
        EXPECT_EQ(client->sendPlayerState(WORLD, stateAt(1, 1)), NetworkRequestOutcome::OK);
        const auto after = relay.waitFor(seen + 1);
        ASSERT_EQ(after.size(), seen + 1);
        EXPECT_EQ(after.back().connection, connection + 1);
        seen = after.size();
        sequence = 0;  // the relay numbers the new connection's datagrams afresh
        relay.send(numbered(++sequence, 100 * round + 1));
        EXPECT_EQ(takeThrough(100 * round + 1), (std::vector<uint64_t>{100u * round + 1}));
    }
}

// A displaced client is not reconnected on silence, but one whose connection opens nothing more is: it would
// otherwise never hear that the other login has ceased.
TEST_F(UdpClientTest, DisplacedClientLosingItsConnectionToForgeriesHearsTheDisplacementEnd) {
    std::size_t seen = connectQuietly().size();
    ASSERT_FALSE(HasFailure());
    auto request = update(WORLD, 1000100);
    request.set_disconnection_requested(true);
    relay.send(request);
    ASSERT_TRUE(eventually([&] { return !listener.disconnectionsSoFar().empty(); }));
    for (uint32_t i = 0; i < protocol_encryption::Codec::MAX_FAILED_OPENS; ++i)
        relay.sendBytes(std::string(25, '\0'), false);
    ASSERT_TRUE(eventually([&] { return log.contains("UDP connection 0 lost"); }));

    clock->advance(UdpClient::DEFAULT_CONNECTION_TIMEOUT);
    ASSERT_TRUE(eventually([&] { return log.contains("UDP connection timeout (1 so far)"); }));
    EXPECT_EQ(client->sendPlayerState(WORLD, stateAt(1, 1)),
              NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS);
    const auto after = relay.waitFor(seen + 1);
    ASSERT_EQ(after.size(), seen + 1);
    EXPECT_EQ(after.back().connection, 1);
    EXPECT_EQ(after.back().message().world_id(), UdpClient::DISCONNECTED_WORLD);
    relay.send(update(WORLD, 1000200));
    ASSERT_EQ(waitForQueued(1).size(), 1u);
    EXPECT_EQ(listener.disconnectionsSoFar(), (std::vector<bool>{true, false}));
}

// After a reconnection the relay's datagrams sealed for the connection before, still on their way, fail to verify
// on the new one. They are the relay's own, so however many reconnections a session has, they never add up to a
// lost connection.
TEST_F(UdpClientTest, DatagramsOfTheConnectionBeforeNeverAddUpToALoss) {
    std::size_t seen = connectQuietly().size();
    ASSERT_FALSE(HasFailure());
    uint32_t sequence = 0;
    for (int reconnection = 1; reconnection <= 2 * static_cast<int>(protocol_encryption::Codec::MAX_FAILED_OPENS);
         ++reconnection) {
        SCOPED_TRACE(reconnection);
        const int late = relay.hold(numbered(++sequence, 1000 + reconnection));
        client->forceReconnect();
        EXPECT_EQ(client->sendPlayerState(WORLD, stateAt(1, 1)), NetworkRequestOutcome::OK);
        seen = relay.waitFor(seen + 1).size();
        relay.release({late});
        sequence = 0;
        relay.send(numbered(++sequence, 2000 + reconnection));
        ASSERT_EQ(takeThrough(2000 + reconnection), (std::vector<uint64_t>{2000u + reconnection}));
    }
    EXPECT_FALSE(log.contains("lost after"));
}

// What reaches the client's port besides the relay's new datagrams.
struct Intruder {
    const char* name;
    // captured: a datagram of the relay's that the client has taken
    void (*send)(RelayUdpServer& relay, int captured);
};

void PrintTo(const Intruder& intruder, std::ostream* out) {
    *out << intruder.name;
}

class UdpClientIntruderTest : public UdpClientTest, public ::testing::WithParamInterface<Intruder> {};

// Only a datagram that opens and is new to the connection shows that the relay is still there. Whatever else
// arrives, a relay gone quiet is replaced after the connection time-out, and the game's interpolation times out,
// just as if nothing had come.
TEST_P(UdpClientIntruderTest, OnlyNewDatagramsOfTheRelayKeepTheConnectionAlive) {
    ASSERT_FALSE(connectQuietly().empty());
    const int captured = relay.hold(numbered(1, 1));
    relay.release({captured});
    EXPECT_EQ(takeThrough(1), (std::vector<uint64_t>{1}));  // the last sign of the relay, at 0 s

    uint32_t dropped = 0;
    uint32_t interpolationTimeouts = 0;
    uint32_t connectionTimeouts = 0;
    auto tally = [&] {
        const auto sample = statistics->getSample();
        dropped += sample.repeatedDatagramsReceived + sample.decodeErrorCount + sample.wrongServerCount +
                   sample.wrongServerIpV6Count;
        interpolationTimeouts = sample.cumulativeGameInterpolationTimeoutCount;
        connectionTimeouts = sample.cumulativeConnectionTimeoutCount;
    };
    for (uint32_t sent = 1; sent <= 2; ++sent) {
        clock->advance(4s);
        GetParam().send(relay, captured);
        ASSERT_TRUE(eventually([&] {
            tally();
            return dropped == sent;
        }));
    }
    // 8 s: past the interpolation time-out.
    EXPECT_TRUE(eventually([&] {
        tally();
        return interpolationTimeouts == 1;
    }));
    clock->advance(2s);
    EXPECT_TRUE(eventually([&] { return log.contains("UDP connection timeout (1 so far), reconnection attempt 1"); }));
    tally();
    EXPECT_EQ(connectionTimeouts, 1u);
    EXPECT_EQ(interpolationTimeouts, 1u);
}

INSTANTIATE_TEST_SUITE_P(Intruders, UdpClientIntruderTest,
                         ::testing::Values(Intruder{"a datagram of the relay's sent again",
                                                    [](RelayUdpServer& relay, int captured) {
                                                        relay.release({captured});
                                                    }},
                                           Intruder{"bytes that do not open", [](RelayUdpServer& relay, int) {
                                                        relay.sendBytes("not a frame at all", false);
                                                    }}));

// A client without a usable key says so once, not at every renewal that makes it try again, until its key
// changes.
TEST_F(UdpClientTest, MissingKeyIsLoggedOnceUntilTheKeyChanges) {
    // Renewals come minutes apart: the logger's own skipping of repeated lines must not hide them here.
    Logger::setSkipDuration(std::chrono::seconds(0));
    state = std::make_shared<GlobalState>(sessionLoop, qavra::protobuf::PerSessionInfo(), "session-2",
                                          GlobalState::EncryptionInfo{"short", RELAY_ID, 60});
    makeClient();
    UdpConfigVOD config;
    addSet(config, 0, 0, {{relay.port, 0, 0}});
    state->setUdpConfig(config, 0);
    uint32_t attempts = 0;
    auto attemptsReach = [&](uint32_t n) {
        return eventually([&] {
            attempts += statistics->getSample().newConnectionErrorCount;
            return attempts >= n;
        });
    };
    std::vector<std::string> lines;
    auto logged = [&] {
        for (auto& line : log.take()) lines.push_back(std::move(line));
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("UDP has no usable relay key; not connecting") != std::string::npos;
        });
    };
    ASSERT_TRUE(attemptsReach(1));

    struct Renewal {
        const char* secret;
        long expectedLines;
    };
    uint32_t relayId = RELAY_ID;
    for (const auto& renewal :
         {Renewal{"short", 1}, Renewal{"short", 1}, Renewal{"short", 1}, Renewal{"other", 2}, Renewal{"other", 2}}) {
        state->updateEncryptionInfo(GlobalState::EncryptionInfo{renewal.secret, ++relayId, 60});
        ASSERT_TRUE(attemptsReach(attempts + 1)) << renewal.secret;
        EXPECT_EQ(logged(), renewal.expectedLines) << renewal.secret << " " << relayId;
    }
    EXPECT_TRUE(relay.received().empty());
}

}  // namespace
