#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "SnifferProbe.h"
#include "peers/PeerControl.h"
#include "service/EventLoop.h"
#include "service/GlobalState.h"
#include "service/WorldAttributeService.h"
#include "service/WorldClockService.h"
#include "sniffer/HcSniffer.h"
#include "support/ClosedPort.h"
#include "support/PeerProcess.h"
#include "support/TestEnv.h"
#include "support/TestKey.h"
#include "tcp/TcpClient.h"
#include "tcp/TcpStatistics.h"

using namespace std::chrono_literals;
using qavra_network::NetworkRequestOutcome;
using qavra_network::TcpClient;
namespace pb = qavra::protobuf;

namespace {

constexpr uint32_t RELAY_ID = 0x0A0B0C0D;

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

std::string unhex(const std::string& s) {
    std::string b;
    for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

// Waits for a condition that the code under test brings about by itself; the test's time limit bounds it.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// The loopback relay peer (tests/peers/relay_tcp_server.py) and its control port.
class RelayPeer {
public:
    explicit RelayPeer(int listeners = 1) {
        const auto ready = qavra::test::parseJsonText(
            process.start({qavra::test::python(), qavra::test::peerScript("relay_tcp_server.py"), "--key",
                           hex(qavra::test::perTestKey()), "--listeners", std::to_string(listeners)}));
        for (const auto& port : ready["ports"]) ports.push_back(static_cast<unsigned short>(port.asUInt()));
        control = ready["control_port"].asInt();
    }

    struct Frame {
        int listener, connection, flags, command;
        Json::Value relayId, connectionId;
        pb::ClientToServer message;
        std::string iv;
    };

    Json::Value events() { return qavra::test::controlJson(control, "GET", "/records")["events"]; }
    std::vector<Frame> frames() {
        std::vector<Frame> out;
        for (const auto& e : events()) {
            if (e["kind"].asString() != "frame") continue;
            Frame f{e["listener"].asInt(),
                    e["connection"].asInt(),
                    e["flags"].asInt(),
                    e["command"].asInt(),
                    e["relay_id"],
                    e["connection_id"],
                    {},
                    e["iv"].asString()};
            f.message.ParsePartialFromString(unhex(e["c2s"].asString()));
            out.push_back(f);
        }
        return out;
    }
    int count(const std::string& kind) {
        int n = 0;
        for (const auto& e : events()) n += e["kind"].asString() == kind;
        return n;
    }
    // Waits until at least n frames arrived and returns them all.
    std::vector<Frame> waitFrames(size_t n) {
        std::vector<Frame> got;
        eventually([&] { return (got = frames()).size() >= n; });
        return got;
    }
    void behaviour(const Json::Value& body) { qavra::test::controlJson(control, "POST", "/behaviour", body); }
    void send(const pb::ServerToClient& message) {
        Json::Value body;
        body["s2c"] = hex(message.SerializePartialAsString());
        qavra::test::controlJson(control, "POST", "/send", body);
    }
    void sendKey(const std::string& key, const std::string& value) {
        Json::Value body;
        body[key] = value;
        qavra::test::controlJson(control, "POST", "/send", body);
    }
    void keepAlive() {
        Json::Value body;
        body["keepalive"] = true;
        qavra::test::controlJson(control, "POST", "/send", body);
    }
    void closeAll() { qavra::test::controlJson(control, "POST", "/close", Json::Value(Json::objectValue)); }

    std::vector<unsigned short> ports;

private:
    qavra::test::PeerProcess process;
    int control = 0;
};

pb::TcpConfig addresses(const std::vector<std::tuple<int, unsigned, unsigned>>& list) {
    pb::TcpConfig config;
    for (const auto& [port, world, map] : list) {
        auto* address = config.add_tcp_addresses();
        address->set_tcp_host_name("127.0.0.1");
        address->set_tcp_secure_port(port);
        if (world) address->set_world_id(world);
        if (map) address->set_map_revision_id(map);
    }
    return config;
}

class FakeConfigSource : public qavra_network::TcpConfigSource {
public:
    qavra_network::NetworkResponseFuture<pb::TcpConfig> fetchTcpConfig() override {
        std::lock_guard lock(mutex);
        ++calls;
        std::promise<qavra_network::NetworkResponsePtr<pb::TcpConfig>> promise;
        if (answer)
            promise.set_value(std::make_shared<const qavra_network::NetworkResponse<pb::TcpConfig>>(
                std::make_shared<pb::TcpConfig>(*answer)));
        else
            promise.set_value(std::make_shared<const qavra_network::NetworkResponse<pb::TcpConfig>>(
                NetworkRequestOutcome::HTTP_STATUS_SERVICE_UNAVAILABLE, "down"));
        return promise.get_future();
    }
    void set(const pb::TcpConfig& config) {
        std::lock_guard lock(mutex);
        answer = std::make_unique<pb::TcpConfig>(config);
    }
    int callCount() {
        std::lock_guard lock(mutex);
        return calls;
    }

private:
    std::mutex mutex;
    std::unique_ptr<pb::TcpConfig> answer;
    int calls = 0;
};

// Answers every leaderboard request at once: a board named after the segment, or a failure for segment 404.
class FakeLeaderboards : public qavra_network::SegmentLeaderboardSource {
public:
    qavra_network::NetworkResponseFuture<pb::SegmentResults> getLeaderboard(long long segmentId) override {
        requests.fetch_add(1);
        std::promise<TcpClient::LeaderboardResponse> promise;
        if (segmentId == 404) {
            promise.set_value(std::make_shared<const qavra_network::NetworkResponse<pb::SegmentResults>>(
                NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND, "no such segment"));
        } else {
            auto results = std::make_shared<pb::SegmentResults>();
            results->set_segment_id(segmentId);
            promise.set_value(std::make_shared<const qavra_network::NetworkResponse<pb::SegmentResults>>(results));
        }
        return promise.get_future();
    }
    std::atomic<int> requests{0};
};

class AddressListener : public TcpClient::Listener {
public:
    void handleAuxiliaryControllerAddress(const qavra_network::AuxiliaryControllerAddress& address) override {
        std::lock_guard lock(mutex);
        received.push_back(address);
    }
    std::vector<qavra_network::AuxiliaryControllerAddress> taken() {
        std::lock_guard lock(mutex);
        return received;
    }

private:
    std::mutex mutex;
    std::vector<qavra_network::AuxiliaryControllerAddress> received;
};

class UdpConfigProbe : public qavra_network::GlobalState::UdpConfigListener {
public:
    void handleUdpConfigChange(const pb::UdpConfigVOD& config, unsigned long long) override {
        std::lock_guard lock(mutex);
        configs.push_back(config);
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return configs.size();
    }
    pb::UdpConfigVOD last() {
        std::lock_guard lock(mutex);
        return configs.back();
    }

private:
    std::mutex mutex;
    std::vector<pb::UdpConfigVOD> configs;
};

// One login session around a TCP client.
struct Session {
    explicit Session(const pb::TcpConfig& config, std::chrono::milliseconds inactivity = 30s,
                     std::chrono::milliseconds delay = 200ms, int maxSubscriptions = -1,
                     const std::string& secret = qavra::test::perTestKey()) {
        pb::PerSessionInfo info;
        info.set_relay_server_url("http://127.0.0.1:1/relay");
        *info.mutable_tcp_config() = config;
        if (maxSubscriptions >= 0) info.set_maximum_allowed_segment_subscriptions(maxSubscriptions);
        qavra_network::GlobalState::EncryptionInfo encryption;
        encryption.secret = secret;
        encryption.relaySessionId = RELAY_ID;
        state = std::make_shared<qavra_network::GlobalState>(loop, info, "session", encryption);
        state->setPlayerId(4242);
        state->registerUdpConfigListener(udpProbe);
        sniffer->setAuxiliaryController(snifferProbe);
        this->inactivity = inactivity;
        this->delay = delay;
        start();
    }
    // A client of this session; the one before it, if any, is shut down first.
    void start() {
        client.reset();
        client = std::make_shared<TcpClient>(state, clock, attributes, statistics, configSource, leaderboards, sniffer,
                                             listener, inactivity, delay);
    }
    ~Session() {
        client.reset();
        sniffer->shutdown();
    }

    std::shared_ptr<qavra_network::EventLoop> loop = std::make_shared<qavra_network::EventLoop>();
    std::shared_ptr<qavra_network::GlobalState> state;
    std::shared_ptr<qavra_network::WorldClockService> clock = std::make_shared<qavra_network::WorldClockService>(
        loop, std::make_shared<qavra_network::WorldClockStatistics>());
    std::shared_ptr<qavra_network::WorldAttributeService> attributes =
        std::make_shared<qavra_network::WorldAttributeService>(
            std::make_shared<qavra_network::WorldAttributeStatistics>());
    std::shared_ptr<qavra_network::TcpStatistics> statistics = std::make_shared<qavra_network::TcpStatistics>();
    std::shared_ptr<FakeConfigSource> configSource = std::make_shared<FakeConfigSource>();
    std::shared_ptr<FakeLeaderboards> leaderboards = std::make_shared<FakeLeaderboards>();
    std::shared_ptr<SnifferProbe> snifferProbe = std::make_shared<SnifferProbe>(true);
    std::shared_ptr<qavra_network::HcSniffer> sniffer = std::make_shared<qavra_network::HcSniffer>();
    std::shared_ptr<UdpConfigProbe> udpProbe = std::make_shared<UdpConfigProbe>();
    AddressListener listener;
    std::chrono::milliseconds inactivity{};
    std::chrono::milliseconds delay{};
    std::shared_ptr<TcpClient> client;
};

pb::ServerToClient serverMessage() {
    pb::ServerToClient message;
    message.set_send_time(1000);
    return message;
}

template <typename T>
T await(std::future<T>& future) {
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
}

}  // namespace

TEST(TcpClient, HelloFramingAndServerMessages) {
    RelayPeer peer;
    Session session(addresses({{peer.ports[0], 0, 0}}));

    auto frames = peer.waitFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    const auto& hello = frames[0];
    EXPECT_EQ(hello.command, 0);
    EXPECT_EQ(hello.flags, 6);  // relay id and connection id in the first frame
    EXPECT_EQ(hello.relayId.asUInt(), RELAY_ID);
    EXPECT_EQ(hello.connectionId.asInt(), 0);
    EXPECT_EQ(hello.message.player_id(), 4242);
    EXPECT_EQ(hello.message.send_time(), 0u);
    EXPECT_EQ(hello.message.sequence_number(), 1u);
    EXPECT_EQ(hello.message.largest_world_attribute_timestamp(), 0u);
    EXPECT_EQ(hello.message.subscribe_to_segment_id_size(), 0);

    // The sniffed copy of a sent frame carries the plaintext prefix.
    auto copies = session.snifferProbe->waitFor(1);
    const std::string sent = copies[0]->tcp_client_to_server();
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(sent[2]), 0x02);
    EXPECT_EQ(sent[3], 0);
    EXPECT_EQ(((static_cast<unsigned char>(sent[0]) << 8) | static_cast<unsigned char>(sent[1])), sent.size() - 2);
    EXPECT_EQ(copies[0]->dest_port(), peer.ports[0]);

    peer.keepAlive();

    pb::ServerToClient attributesOnly = serverMessage();
    auto* attribute = attributesOnly.add_world_attribute();
    attribute->set_timestamp(500);
    attribute->set_type(1);
    attribute->set_world_id(1);
    peer.send(attributesOnly);

    pb::ServerToClient placements = serverMessage();
    placements.mutable_event_subgroup_placements()->set_focused_player_rank(7);
    peer.send(placements);

    pb::ServerToClient companion = serverMessage();
    companion.set_auxiliary_controller_ip_address("192.0.2.5");
    companion.set_auxiliary_controller_ip_port(1111);
    companion.set_auxiliary_controller_ip_protocol(pb::UDP);
    companion.set_auxiliary_controller_ip_secure_port(2222);
    companion.set_auxiliary_controller_secret_key(std::string(16, 'S'));
    auto* udp = companion.mutable_udp_config_vod();
    udp->set_udp_secure_port(3999);
    peer.send(companion);

    std::shared_ptr<const pb::ServerToClient> queued;
    ASSERT_TRUE(eventually([&] { return session.client->popServerToClient(queued); }));
    EXPECT_EQ(queued->event_subgroup_placements().focused_player_rank(), 7u);  // only this one is queued
    ASSERT_TRUE(eventually([&] { return !session.listener.taken().empty() && session.udpProbe->count() == 1; }));
    EXPECT_FALSE(session.client->popServerToClient(queued));
    const auto address = session.listener.taken()[0];
    EXPECT_EQ(address.ip_address, "192.0.2.5");
    EXPECT_EQ(address.ip_port, 1111u);
    EXPECT_EQ(address.ip_protocol, pb::UDP);
    EXPECT_EQ(address.ip_secure_port, 2222u);
    EXPECT_EQ(address.secret_key, std::string(16, 'S'));
    EXPECT_EQ(session.udpProbe->last().udp_secure_port(), 3999u);

    std::shared_ptr<const pb::WorldAttribute> taken;
    ASSERT_TRUE(session.attributes->popWorldAttribute(taken));
    EXPECT_EQ(taken->timestamp(), 500u);

    // Received copies are the bare ServerToClient.
    copies = session.snifferProbe->waitFor(4);
    pb::ServerToClient parsed;
    ASSERT_TRUE(parsed.ParseFromString(copies[1]->tcp_server_to_client()));
    EXPECT_EQ(parsed.world_attribute(0).timestamp(), 500u);
    EXPECT_EQ(copies[1]->source_port(), peer.ports[0]);

    const auto sample = session.statistics->getSample();
    EXPECT_TRUE(sample.enabled);
    EXPECT_TRUE(sample.encryptionEnabled);
    EXPECT_EQ(sample.communicationErrorCount, 0u);
    EXPECT_EQ(sample.decodeErrorCount, 0u);
    EXPECT_EQ(sample.netOut, sent.size() - 2 + 2 + 7 + 4);  // length field, header 7, tag 4
    EXPECT_GT(sample.netIn, 2u);
}

TEST(TcpClient, ReconnectsAfterErrorsAndInactivityWithNewConnectionIds) {
    RelayPeer peer;
    Session session(addresses({{peer.ports[0], 0, 0}}), 1500ms, 200ms);
    peer.waitFrames(1);

    pb::ServerToClient attributes = serverMessage();
    auto* attribute = attributes.add_world_attribute();
    attribute->set_timestamp(777);
    attribute->set_type(1);
    attribute->set_world_id(1);
    peer.send(attributes);
    ASSERT_TRUE(eventually([&] { return session.attributes->getLargestWorldAttributeTimestamp() == 777; }));

    // Keep-alives faster than the time-out keep the connection.
    for (int i = 0; i < 20; ++i) {
        peer.keepAlive();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(peer.count("accept"), 1);

    // The server ends the connection: the client comes back after the delay, greeting again as connection 1.
    peer.closeAll();
    auto frames = peer.waitFrames(2);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[1].flags, 6);
    EXPECT_EQ(frames[1].connectionId.asInt(), 1);
    EXPECT_EQ(frames[1].message.sequence_number(), 2u);
    EXPECT_EQ(frames[1].message.largest_world_attribute_timestamp(), 777u);

    // Silence: the inactivity time-out reconnects and is counted.
    frames = peer.waitFrames(3);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[2].connectionId.asInt(), 2);
    EXPECT_EQ(frames[2].message.sequence_number(), 3u);
    auto sample = session.statistics->getSample();
    EXPECT_GE(sample.connectionTimeoutCount, 1u);
    EXPECT_GE(sample.communicationErrorCount, 1u);

    // A frame that does not decode, then one that decodes but does not parse: each is counted and reconnects.
    const int before = static_cast<int>(peer.frames().size());
    peer.sendKey("raw", "00deadbeefdeadbeef");
    frames = peer.waitFrames(before + 1);
    pb::ServerToClient unparsable;  // no send_time, which the schema requires
    unparsable.set_world_id(1);
    peer.send(unparsable);
    frames = peer.waitFrames(before + 2);
    ASSERT_GE(frames.size(), static_cast<size_t>(before + 2));
    EXPECT_EQ(frames.back().flags, 6);
    sample = session.statistics->getSample();
    EXPECT_EQ(sample.decodeErrorCount, 1u);
    EXPECT_EQ(sample.parseErrorCount, 1u);
    EXPECT_EQ(peer.count("bad_frame"), 0);
}

TEST(TcpClient, FollowsConfigurationWorldAndEncryptionChanges) {
    RelayPeer peer(2);
    FakeConfigSource* source = nullptr;
    // Two dead addresses first: after both were tried, a fresh configuration is fetched and leads to the peer.
    qavra::test::ClosedPort closed[2];
    Session session(addresses({{closed[0].port(), 0, 0}, {closed[1].port(), 0, 0}}));
    source = session.configSource.get();
    source->set(addresses({{peer.ports[0], 0, 0}, {peer.ports[1], 7, 3}}));
    auto frames = peer.waitFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].listener, 0);
    EXPECT_GE(source->callCount(), 1);
    EXPECT_GE(frames[0].connectionId.asInt(), 2);  // one connection id per attempt

    // Entering (7,3) leaves the generic server for the specific cluster, without fetching a configuration.
    const int calls = source->callCount();
    session.client->handleWorldAndMapRevisionChanged(7, 3, -1);
    frames = peer.waitFrames(2);
    EXPECT_EQ(frames[1].listener, 1);
    // A world with no cluster of its own is served by the generic cluster again.
    session.client->handleWorldAndMapRevisionChanged(8, 1, -1);
    frames = peer.waitFrames(3);
    EXPECT_EQ(frames[2].listener, 0);
    // Another such world keeps the connection: the next frame still goes over it.
    session.client->handleWorldAndMapRevisionChanged(9, 2, -1);
    session.client->unsubscribeFromSegment(1);
    frames = peer.waitFrames(4);
    EXPECT_EQ(frames[3].command, 1);
    EXPECT_EQ(frames[3].connection, frames[2].connection);
    EXPECT_EQ(source->callCount(), calls);

    // A configuration from the server that drops the current server moves the client.
    pb::ServerToClient moved = serverMessage();
    *moved.mutable_tcp_config() = addresses({{peer.ports[1], 0, 0}});
    peer.send(moved);
    frames = peer.waitFrames(5);
    EXPECT_EQ(frames[4].listener, 1);
    EXPECT_EQ(frames[4].command, 0);

    // The facade's configuration path: back to the first listener.
    session.client->handleTcpConfigChanged(addresses({{peer.ports[0], 0, 0}}));
    frames = peer.waitFrames(6);
    EXPECT_EQ(frames[5].listener, 0);

    // A new relay session reconnects and the first frame names it.
    qavra_network::GlobalState::EncryptionInfo renewed;
    renewed.secret = qavra::test::perTestKey();
    renewed.relaySessionId = 0x01020304;
    session.client->handleEncryptionChange(renewed);
    frames = peer.waitFrames(7);
    EXPECT_EQ(frames[6].flags, 6);
    EXPECT_EQ(frames[6].relayId.asUInt(), 0x01020304u);
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].message.sequence_number(), i + 1) << i;
}

TEST(TcpClient, SegmentSubscriptionsLimitsAndAnswers) {
    RelayPeer peer;
    Session session(addresses({{peer.ports[0], 0, 0}}));
    peer.waitFrames(1);

    auto first = session.client->subscribeToSegmentAndGetLeaderboard(101);
    auto response = await(first);
    ASSERT_EQ(response->get_outcome(), NetworkRequestOutcome::OK) << response->get_error_message();
    EXPECT_EQ(response->get_payload().segment_id(), 101);
    auto frames = peer.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].command, 1);
    EXPECT_EQ(frames[1].flags, 0);
    ASSERT_EQ(frames[1].message.subscribe_to_segment_id_size(), 1);
    EXPECT_EQ(frames[1].message.subscribe_to_segment_id(0), 101);
    EXPECT_EQ(frames[1].message.player_id(), 4242);

    // A failed leaderboard request reaches the game unchanged.
    auto missing = session.client->subscribeToSegmentAndGetLeaderboard(404);
    response = await(missing);
    EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND);
    EXPECT_EQ(response->get_error_message(), "no such segment");

    auto third = session.client->subscribeToSegmentAndGetLeaderboard(303);
    EXPECT_EQ(await(third)->get_outcome(), NetworkRequestOutcome::OK);

    // The table is full: a fourth segment and a repeat of a subscribed one are refused at once.
    for (long long segment : {505LL, 101LL}) {
        auto refused = session.client->subscribeToSegmentAndGetLeaderboard(segment);
        response = await(refused);
        EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::TOO_MANY_SEGMENT_RESULTS_SUBSCRIPTIONS) << segment;
        EXPECT_EQ(response->get_error_message(), "Too many segment subscriptions");
    }
    EXPECT_EQ(peer.frames().size(), 4u);

    // Unsubscribing frees a place; an unknown segment still sends its frame.
    session.client->unsubscribeFromSegment(303);
    session.client->unsubscribeFromSegment(999);
    frames = peer.waitFrames(6);
    EXPECT_EQ(frames[4].message.unsubscribe_from_segment_id(0), 303);
    EXPECT_EQ(frames[5].message.unsubscribe_from_segment_id(0), 999);

    // A new connection renews every subscription in its hello; the acknowledgements fetch nothing new.
    const int requests = session.leaderboards->requests.load();
    peer.closeAll();
    frames = peer.waitFrames(7);
    ASSERT_EQ(frames[6].command, 0);
    std::vector<long long> renewed(frames[6].message.subscribe_to_segment_id().begin(),
                                   frames[6].message.subscribe_to_segment_id().end());
    std::sort(renewed.begin(), renewed.end());
    EXPECT_EQ(renewed, (std::vector<long long>{101, 404}));
    // Round trip over the new connection, after the hello's acknowledgements.
    auto fresh = session.client->subscribeToSegmentAndGetLeaderboard(606);
    EXPECT_EQ(await(fresh)->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(session.leaderboards->requests.load(), requests + 1);

    // A segment never acknowledged stays open until the client shuts down.
    Json::Value never;
    never["ack_after"] = 0;
    peer.behaviour(never);
    session.client->unsubscribeFromSegment(606);
    auto open = session.client->subscribeToSegmentAndGetLeaderboard(707);
    peer.waitFrames(10);
    session.client->shutdown();
    response = await(open);
    EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::REQUEST_ABORTED);
    EXPECT_EQ(response->get_error_message(), "Shutdown TCP connection");
    auto late = session.client->subscribeToSegmentAndGetLeaderboard(808);
    EXPECT_EQ(await(late)->get_outcome(), NetworkRequestOutcome::REQUEST_ABORTED);
}

TEST(TcpClient, UnacknowledgedSubscriptionIsRetriedOnceThenAnsweredTimedOut) {
    RelayPeer peer;
    Json::Value behaviour;
    behaviour["segments"]["11"] = 0;  // never acknowledged
    behaviour["segments"]["12"] = 2;  // only the retry is acknowledged
    peer.behaviour(behaviour);
    Session session(addresses({{peer.ports[0], 0, 0}}), 60s, 200ms, 5);
    peer.waitFrames(1);

    auto never = session.client->subscribeToSegmentAndGetLeaderboard(11);
    auto late = session.client->subscribeToSegmentAndGetLeaderboard(12);
    auto response = await(late);
    EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(response->get_payload().segment_id(), 12);
    response = await(never);
    EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::REQUEST_TIMED_OUT);
    EXPECT_EQ(response->get_error_message(), "Ack not received");

    int sent11 = 0, sent12 = 0;
    for (const auto& frame : peer.frames())
        for (long long id : frame.message.subscribe_to_segment_id()) {
            sent11 += id == 11;
            sent12 += id == 12;
        }
    EXPECT_EQ(sent11, 2);
    EXPECT_EQ(sent12, 2);

    // The timed-out entry is gone: subscribing again starts afresh (it is sent a third time).
    auto again = session.client->subscribeToSegmentAndGetLeaderboard(11);
    peer.waitFrames(6);
    session.client->unsubscribeFromSegment(11);
    response = await(again);
    EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::REQUEST_ABORTED);
    EXPECT_EQ(response->get_error_message(), "Unsubscribe from segment");
}

TEST(TcpClient, NoClusterMeansRetryingWithoutFetching) {
    Session session(pb::TcpConfig(), 30s, 100ms);
    qavra::test::ClosedPort closed;
    session.configSource->set(addresses({{closed.port(), 0, 0}}));
    // Without addresses nothing happens until something asks for a reconnection; then every attempt resolves
    // an empty host, fails and is retried, and no configuration is fetched (no cluster, so no last address).
    session.client->handleWorldAndMapRevisionChanged(1, 1, -1);
    unsigned errors = 0;
    ASSERT_TRUE(eventually([&] { return (errors += session.statistics->getSample().communicationErrorCount) >= 3; }));
    EXPECT_EQ(session.configSource->callCount(), 0);
    EXPECT_EQ(qavra_network::getTcpCommandMap().at(qavra_network::TcpCommand::SEGMENT_RESULTS),
              "TcpCommand::SEGMENT_RESULTS");
    EXPECT_EQ(qavra_network::getTcpCommandMap().at(qavra_network::TcpCommand::HELLO_MESSAGE),
              "TcpCommand::HELLO_MESSAGE");
}

TEST(TcpClient, EarlierRequestsAreNeverLeftUnanswered) {
    RelayPeer peer;
    Json::Value behaviour;
    behaviour["segments"]["21"] = 0;  // subscribe frames for 21 are never acknowledged; hellos are
    peer.behaviour(behaviour);
    Session session(addresses({{peer.ports[0], 0, 0}}), 60s, 200ms, 5);
    peer.waitFrames(1);

    // A second request for the same segment takes over; the first one is told so instead of waiting forever.
    auto first = session.client->subscribeToSegmentAndGetLeaderboard(21);
    auto second = session.client->subscribeToSegmentAndGetLeaderboard(21);
    auto response = await(first);
    EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::REQUEST_ABORTED);
    EXPECT_EQ(response->get_error_message(), "Replaced by a newer request");

    // The renewal in the next hello is acknowledged while the game still waits: the leaderboard is fetched.
    peer.waitFrames(3);
    peer.closeAll();
    response = await(second);
    ASSERT_EQ(response->get_outcome(), NetworkRequestOutcome::OK) << response->get_error_message();
    EXPECT_EQ(response->get_payload().segment_id(), 21);
    const auto frames = peer.frames();
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames[3].command, 0);
    EXPECT_EQ(frames[3].message.subscribe_to_segment_id(0), 21);
}

// A client rebuilt on the session's key (as after a displacement) goes on with the connection ids after those of
// the client before it: the relay sees no IV twice under one key.
TEST(TcpClient, NoIvRepeatsAcrossConnectionsAndClientsOfOneKey) {
    RelayPeer peer;
    Session session(addresses({{peer.ports[0], 0, 0}}));
    size_t seen = peer.waitFrames(1).size();
    auto subscription = session.client->subscribeToSegmentAndGetLeaderboard(101);
    EXPECT_EQ(await(subscription)->get_outcome(), NetworkRequestOutcome::OK);
    for (int generation = 0; generation < 2; ++generation) {
        if (generation == 1) session.start();
        if (generation == 0) peer.closeAll();
        seen = peer.waitFrames(seen + 1).size();
        auto again = session.client->subscribeToSegmentAndGetLeaderboard(202 + generation);
        EXPECT_EQ(await(again)->get_outcome(), NetworkRequestOutcome::OK);
        seen = peer.frames().size();
    }
    const auto frames = peer.frames();
    ASSERT_GE(frames.size(), 5u);
    std::set<std::string> ivs;
    std::vector<int> hellos;
    for (const auto& frame : frames) {
        EXPECT_FALSE(frame.iv.empty());
        ivs.insert(frame.iv);
        if (frame.command == 0) hellos.push_back(frame.connectionId.asInt());
    }
    EXPECT_EQ(ivs.size(), frames.size());
    EXPECT_EQ(hellos, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(peer.count("bad_frame"), 0);
}

// Without a usable relay secret nothing is sealed and nothing connects; a refused key is counted and logged.
TEST(TcpClient, UnusableKeyKeepsTheClientStopped) {
    for (const std::string& secret :
         {std::string(), std::string("short"), std::string(16, '\0'), qavra::test::perTestKey() + "x"}) {
        LogCapture log;
        RelayPeer peer;
        Session session(addresses({{peer.ports[0], 0, 0}}), 30s, 200ms, -1, secret);
        ASSERT_TRUE(eventually([&] { return log.contains("TCP has no usable relay key; not connecting"); }))
            << secret.size();
        EXPECT_TRUE(log.contains("TCP relay key refused")) << secret.size();
        EXPECT_FALSE(log.contains("(secure)")) << secret.size();
        EXPECT_GE(session.statistics->getSample().newConnectionErrorCount, 1u);
        EXPECT_EQ(peer.count("accept"), 0) << secret.size();
    }
}

// A hello that cannot fit the send buffer is refused before it is sealed, counted, and the client starts over
// instead of waiting forever on a connection that it never reads nor times.
TEST(TcpClient, OversizeHelloIsRefusedAndTheClientGoesOn) {
    RelayPeer peer;
    Session session(addresses({{peer.ports[0], 0, 0}}), 30s, 200ms, 400);
    peer.waitFrames(1);
    // Segment ids of 9-byte varints; enough of them to push the hello past the first frame's 1477 bytes.
    std::vector<std::future<TcpClient::LeaderboardResponse>> answers;
    for (int i = 0; i < 200; ++i)
        answers.push_back(session.client->subscribeToSegmentAndGetLeaderboard((1LL << 62) + i));
    for (auto& answer : answers) EXPECT_EQ(await(answer)->get_outcome(), NetworkRequestOutcome::OK);
    const int accepted = peer.count("accept");
    const size_t framesBefore = peer.frames().size();

    peer.closeAll();
    // Each refused hello leads to another connection after the reconnection delay.
    EXPECT_TRUE(eventually([&] { return peer.count("accept") >= accepted + 3; }));
    EXPECT_GE(session.statistics->getSample().encodeBufferTruncateCount, 2u);
    EXPECT_EQ(peer.frames().size(), framesBefore) << "no refused hello reaches the relay";
    EXPECT_EQ(peer.count("bad_frame"), 0);
}
