#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "FakeSteadyClock.h"
#include "LogCapture.h"
#include "http/oauth2/QavraAuthenticationManager.h"
#include "service/EventLoop.h"
#include "service/WorldAttributeService.h"
#include "service/WorldClockService.h"
#include "session/FeatureGateWorldAttributeListener.h"

using namespace qavra_network;
using namespace std::chrono_literals;
using qavra::protobuf::ServerToClient;

namespace {

class WorldClockTest : public ::testing::Test {
protected:
    ~WorldClockTest() override {
        service.reset();
        loop->enqueueShutdown();
    }
    // Accepted samples with the given offsets and a small latency, straight into the filter.
    void feed(const std::vector<long long>& offsets, long long oneLeg = 10) {
        for (long long offset : offsets) service->adjustClock(offset, oneLeg);
    }
    long long now() { return clock->nowInMilliseconds(); }

    LogCapture log;
    std::shared_ptr<FakeSteadyClock> clock = std::make_shared<FakeSteadyClock>();
    std::shared_ptr<EventLoop> loop = std::make_shared<EventLoop>();
    std::shared_ptr<WorldClockStatistics> statistics = std::make_shared<WorldClockStatistics>();
    std::unique_ptr<WorldClockService> service = std::make_unique<WorldClockService>(loop, statistics, clock);
};

TEST_F(WorldClockTest, FirstMedianAtTheFourthSampleThenAtPowersOfTwo) {
    feed({10, 20, 30});
    EXPECT_FALSE(service->isInitialized());
    EXPECT_EQ(service->getWorldTime(), 0);
    feed({40});
    ASSERT_TRUE(service->isInitialized());
    EXPECT_EQ(service->getWorldTime(), now() - 30);
    // Samples five to seven change nothing; the eighth takes the median of all eight.
    feed({1000, 1000, 1000});
    EXPECT_EQ(service->getWorldTime(), now() - 30);
    clock->advance(1000ms);  // let the readout pass the raised offset
    feed({1000});
    EXPECT_EQ(service->getWorldTime(), now() - 1000);
    const auto sample = statistics->getSample();
    EXPECT_EQ(sample.clockDrift.count, 1u);  // the initialising value is no drift
    EXPECT_EQ(sample.clockDrift.total, 970);
}

TEST_F(WorldClockTest, LatencyThresholdAppliesOnlyOnceInitialised) {
    struct Case {
        bool initialised;
        long long oneLeg;
        bool stored;
    };
    for (const Case c :
         {Case{false, 800, true}, Case{true, 800, false}, Case{true, 499, true}, Case{true, 500, false}}) {
        service = std::make_unique<WorldClockService>(loop, statistics, clock);
        if (c.initialised) feed({5, 5, 5, 5});
        // Three more accepted samples and then this one reach the next median only if it is stored.
        feed({70, 70, 70});
        const long long before = service->getWorldTime();
        service->adjustClock(70, c.oneLeg);
        EXPECT_EQ(service->getRoundTripLatencyInMilliseconds(), 2 * c.oneLeg);
        if (!c.initialised) {
            EXPECT_TRUE(service->isInitialized()) << c.oneLeg;  // the fourth sample: median 70
        } else {
            clock->advance(100ms);
            EXPECT_EQ(service->getWorldTime() == now() - 70, c.stored) << c.oneLeg << " " << before;
        }
    }
}

TEST_F(WorldClockTest, SequenceNumberSamplesAndTheirRecord) {
    service->storeSequenceNumberSendTime(17);
    const long long sentAt = now();
    clock->advance(120ms);
    ServerToClient message;
    message.set_send_time(5000);
    message.set_last_message_received(17);
    long long offset = 0, oneLeg = 0;
    ASSERT_TRUE(service->calculateOneLegLatency(message, offset, oneLeg));
    EXPECT_EQ(oneLeg, 60);
    EXPECT_EQ(offset, sentAt + 60 - 5000);

    // Recording 150 erases 50; recording 5 erases nothing.
    service->storeSequenceNumberSendTime(50);
    service->storeSequenceNumberSendTime(150);
    message.set_last_message_received(50);
    EXPECT_FALSE(service->calculateOneLegLatency(message, offset, oneLeg));
    service->storeSequenceNumberSendTime(5);
    message.set_last_message_received(17);
    EXPECT_TRUE(service->calculateOneLegLatency(message, offset, oneLeg));

    // A clock difference is measured against our own world time: before the clock is set it gives no sample
    // (it would be garbage near 2^62) and leaves the sequence numbers in use.
    ServerToClient withDiff;
    withDiff.set_send_time(5000);
    withDiff.set_client_to_server_clock_diff(40);
    EXPECT_FALSE(service->calculateOneLegLatency(withDiff, offset, oneLeg));
    service->handleServerToClient(withDiff);
    EXPECT_EQ(service->getRoundTripLatencyInMilliseconds(), 0);
    EXPECT_FALSE(service->isInitialized());
    EXPECT_TRUE(service->calculateOneLegLatency(message, offset, oneLeg));

    // Once the clock runs and the server reports the difference, sequence numbers give no more samples.
    feed({100, 100, 100, 100});
    ASSERT_TRUE(service->isInitialized());
    withDiff.set_send_time(static_cast<uint64_t>(service->getWorldTime()) - 30);
    ASSERT_TRUE(service->calculateOneLegLatency(withDiff, offset, oneLeg));
    EXPECT_EQ(oneLeg, 35);
    EXPECT_FALSE(service->calculateOneLegLatency(message, offset, oneLeg));
}

// Whatever send time a server puts in its datagrams, the clock, the world time and the statistics stay defined:
// no signed arithmetic overflows (the sanitizer build checks the operations themselves).
TEST_F(WorldClockTest, ServerTimesAtTheEdgesNeverOverflow) {
    struct Case {
        const char* name;
        uint64_t first;   // send time of the four samples that set the clock
        uint64_t second;  // send time of the four that move it
    };
    for (const Case& c : {Case{"2^63", 1ULL << 63, 0}, Case{"2^64 - 1", UINT64_MAX, 1ULL << 62},
                          Case{"0 then 2^63", 0, 1ULL << 63}, Case{"ordinary", 1700000000000ULL, 1700000000500ULL}}) {
        service = std::make_unique<WorldClockService>(loop, statistics, clock);
        statistics->getSample();
        uint32_t sequence = 1;
        auto round = [&](uint64_t sendTime) {
            const uint32_t firstOfRound = sequence;
            for (int i = 0; i < 4; ++i) service->storeSequenceNumberSendTime(sequence++);
            clock->advance(20ms);
            for (uint32_t s = firstOfRound; s < sequence; ++s) {
                ServerToClient message;
                message.set_send_time(sendTime);
                message.set_last_message_received(s);
                service->handleServerToClient(message);
            }
        };
        round(c.first);
        ASSERT_TRUE(service->isInitialized()) << c.name;
        // 20 ms after sending, 10 ms one way: the world time is the server's send time plus 10 ms, modulo 2^64.
        EXPECT_EQ(static_cast<uint64_t>(service->getWorldTime()), c.first + 10) << c.name;
        EXPECT_EQ(service->getRoundTripLatencyInMilliseconds(), 20) << c.name;
        round(c.second);
        clock->advance(1000ms);
        (void)service->getWorldTime();
        const auto sample = statistics->getSample();
        EXPECT_EQ(sample.oneLegLatency.count, 8u) << c.name;
        EXPECT_EQ(sample.oneLegLatency.total, 80) << c.name;
    }

    // A clock difference near 2^64 gives the longest one-way latency; twice that is still no overflow.
    ServerToClient withDiff;
    withDiff.set_send_time(0);
    withDiff.set_client_to_server_clock_diff(UINT64_MAX - static_cast<uint64_t>(service->getWorldTime()));
    service->handleServerToClient(withDiff);
    EXPECT_EQ(service->getRoundTripLatencyInMilliseconds(), std::numeric_limits<long long>::max());
}

TEST_F(WorldClockTest, WorldTimeNeverGoesBack) {
    feed({100, 100, 100, 100});
    const long long first = service->getWorldTime();
    clock->advance(5s);
    EXPECT_EQ(service->getWorldTime(), first + 5000);
    feed({130, 130, 130, 130});  // the eighth sample raises the offset by 30 ms
    EXPECT_EQ(service->getWorldTime(), first + 5000);
    clock->advance(20ms);
    EXPECT_EQ(service->getWorldTime(), first + 5000);
    clock->advance(15ms);
    EXPECT_EQ(service->getWorldTime(), first + 5005);
}

TEST_F(WorldClockTest, FullRingTakesAMedianAndRestarts) {
    // Zeros never set the clock, so every median up to the full ring leaves it uninitialised.
    feed(std::vector<long long>(1023, 0));
    EXPECT_FALSE(service->isInitialized());
    feed({0});  // the 1,024th: median 0, ring restarts
    EXPECT_FALSE(service->isInitialized());
    // The 1,025th lands in the first slot; a median needs bit 10 of the count again.
    feed(std::vector<long long>(1023, 77));
    EXPECT_FALSE(service->isInitialized());
    feed({77});
    EXPECT_TRUE(service->isInitialized());
    EXPECT_EQ(service->getWorldTime(), now() - 77);
}

TEST_F(WorldClockTest, StatisticsWindowAndConnectionMetrics) {
    EXPECT_EQ(statistics->getSample().toJson(), Json::Value(Json::objectValue));
    statistics->registerOneLegLatency(10);
    statistics->registerOneLegLatency(31);
    auto json = statistics->getSample().toJson();
    EXPECT_EQ(json["oneLegLatency"]["avg"].asInt64(), 20);
    EXPECT_EQ(json["oneLegLatency"]["n"].asUInt(), 2u);
    EXPECT_FALSE(json.isMember("clockDrift"));
    EXPECT_EQ(statistics->getSample().toJson(), Json::Value(Json::objectValue));
    ConnectivityInfo info;
    statistics->getConnectionMetrics(info);
    EXPECT_EQ(info.averageOneLegLatency, 20);
    EXPECT_EQ(info.maxOneLegLatency, 31);
}

TEST(NetworkClockTest, WholeSecondsSinceLogin) {
    auto clock = std::make_shared<FakeSteadyClock>();
    NetworkClockService network(1000, clock);
    clock->advance(999ms);
    EXPECT_EQ(network.getNetworkTimeInSeconds(), 1000);
    clock->advance(1ms);
    EXPECT_EQ(network.getNetworkTimeInSeconds(), 1001);
}

// World attributes -----------------------------------------------------------------------------------------------

class RecordingListener : public WorldAttributeService::Listener {
public:
    void handleWorldAttribute(const qavra::protobuf::WorldAttribute& attribute) override {
        timestamps.push_back(attribute.timestamp());
    }
    std::vector<unsigned long long> timestamps;
};

class CountingRefreshListener : public AuthenticationManager::TokenRefreshListener {
public:
    void onTokenRefreshRequested() override { ++refreshes; }
    int refreshes = 0;
};

ServerToClient withAttributes(const std::vector<std::pair<int, long long>>& typeAndTimestamp) {
    ServerToClient message;
    message.set_send_time(1);
    for (const auto& [type, timestamp] : typeAndTimestamp) {
        auto* wa = message.add_world_attribute();
        wa->set_world_id(1);
        wa->set_type(type);
        if (timestamp >= 0) wa->set_timestamp(static_cast<unsigned long long>(timestamp));
    }
    return message;
}

TEST(WorldAttributeTest, AcceptsOnlyNewerThanEarlierMessages) {
    auto statistics = std::make_shared<WorldAttributeStatistics>();
    WorldAttributeService service(statistics);
    auto listener = std::make_shared<RecordingListener>();
    service.registerListener(listener);
    service.handleServerToClient(withAttributes({{4, 100}, {4, -1}}));
    service.handleServerToClient(withAttributes({{9, 100}}));
    service.handleServerToClient(withAttributes({{2, 120}, {2, 110}, {2, 110}}));
    EXPECT_EQ(listener->timestamps, (std::vector<unsigned long long>{100, 120, 110, 110}));
    EXPECT_EQ(service.getLargestWorldAttributeTimestamp(), 120u);
    std::shared_ptr<const qavra::protobuf::WorldAttribute> popped;
    std::vector<unsigned long long> queued;
    while (service.popWorldAttribute(popped)) queued.push_back(popped->timestamp());
    EXPECT_EQ(queued, listener->timestamps);
    Json::Value expected;
    expected["discarded"]["4"] = 1u;  // no timestamp
    expected["discarded"]["9"] = 1u;  // not newer
    EXPECT_EQ(statistics->getSample().toJson(), expected);
    EXPECT_EQ(statistics->getSample().toJson()["discarded"], Json::Value(Json::objectValue));
}

TEST(WorldAttributeTest, ListenersJoinAndLeaveAtTheNextAttribute) {
    WorldAttributeService service(std::make_shared<WorldAttributeStatistics>());
    auto early = std::make_shared<RecordingListener>();
    auto late = std::make_shared<RecordingListener>();
    service.registerListener(early);
    service.handleServerToClient(withAttributes({{1, 10}}));
    service.registerListener(late);
    service.removeListener(early);
    service.handleServerToClient(withAttributes({{1, 20}}));
    EXPECT_EQ(early->timestamps, (std::vector<unsigned long long>{10}));
    EXPECT_EQ(late->timestamps, (std::vector<unsigned long long>{20}));
}

TEST(WorldAttributeTest, TokenRefreshOnlyForAcceptedRefreshAttributes) {
    auto authentication =
        std::make_shared<QavraAuthenticationManager>(std::make_shared<FakeSteadyClock>(), "https://127.0.0.1:1");
    auto refreshes = std::make_shared<CountingRefreshListener>();
    authentication->registerTokenRefreshListener(refreshes);
    WorldAttributeService service(std::make_shared<WorldAttributeStatistics>());
    auto featureGate = std::make_shared<FeatureGateWorldAttributeListener>(authentication);
    service.registerListener(featureGate);
    const int refresh = qavra::protobuf::WorldAttribute::REFRESH_PLAYER_TOKEN;
    service.handleServerToClient(withAttributes({{refresh, 50}, {4, 60}}));
    service.handleServerToClient(withAttributes({{refresh, 40}}));  // old: discarded, no refresh
    EXPECT_EQ(refreshes->refreshes, 1);

    LogCapture log;
    FeatureGateWorldAttributeListener without(nullptr);
    EXPECT_TRUE(log.contains("FeatureGateWorldAttributeListener cannot be initialized; authenticationManager is null"));
    qavra::protobuf::WorldAttribute wa;
    wa.set_world_id(1);
    wa.set_type(refresh);
    without.handleWorldAttribute(wa);  // ignored, no crash
}

}  // namespace
