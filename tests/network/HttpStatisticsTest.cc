#include <gtest/gtest.h>

#include <thread>

#include "http/HttpStatistics.h"

namespace qavra_network {
namespace {

using namespace std::chrono_literals;

TEST(HttpStatistics, DisableStopsOnlyThePerLabelFigures) {
    HttpStatistics statistics;
    statistics.addRequestStatusCode("Before", 200);
    statistics.disable();
    statistics.addRequestElapsedTime("After", 5ms);
    statistics.addRequestErrorCode("After", 28);
    statistics.addRequestStatusCode("After", 200);
    statistics.addRequestSize("After", 100);
    statistics.addResponseSize("After", 40);
    statistics.addRequestLockTime(1ms);
    statistics.addWaitingTime(2ms);
    statistics.enqueueEndpointEvent("After", 1, 200, 0, 5);

    const auto sample = statistics.getStatisticsAndReset();
    EXPECT_EQ(sample.endpoints.size(), 1u);
    EXPECT_TRUE(sample.endpoints.count("Before"));
    EXPECT_EQ(sample.netOut, 100u);
    EXPECT_EQ(sample.netIn, 40u);
    EXPECT_EQ(sample.requestLock.getSampleCount(), 1u);
    EXPECT_EQ(sample.waitingTime.getSampleCount(), 1u);
    EXPECT_EQ(statistics.getEndpointEventsQueue().size_approx(), 1u);
    // Still disabled in the next window.
    statistics.addRequestStatusCode("Later", 200);
    EXPECT_TRUE(statistics.getStatisticsAndReset().endpoints.empty());
}

TEST(HttpStatistics, SampleJsonAndAnEmptyWindow) {
    HttpStatistics statistics;
    statistics.addRequestElapsedTime("Load Achievements", 10ms);
    statistics.addRequestSize("Load Achievements", 230);
    statistics.addResponseSize("Load Achievements", 512);
    statistics.addRequestStatusCode("Load Achievements", 200);
    statistics.addRequestElapsedTime("Load Achievements", 20ms);
    statistics.addRequestErrorCode("Load Achievements", 28);
    statistics.addRequestStatusCode("load achievements", 404);

    const auto json = statistics.getStatisticsAndReset().toJson();
    const auto& load = json["endpoints"]["Load Achievements"];
    EXPECT_EQ(load["errorCode"]["28"].asUInt(), 1u);
    EXPECT_EQ(load["statusCode"]["200"].asUInt(), 1u);
    EXPECT_EQ(load["netIn"].asUInt64(), 512u);
    EXPECT_EQ(load["netOut"].asUInt64(), 230u);
    EXPECT_EQ(load["requestTime"]["n"].asUInt(), 2u);
    EXPECT_EQ(json["endpoints"].size(), 2u) << "labels differing in case stay apart";
    EXPECT_EQ(json["netIn"].asUInt64(), 512u);
    EXPECT_TRUE(json["queues"]["qavra"]["waitingTime"].isObject());
    EXPECT_TRUE(json["requestLock"].isObject());

    const auto empty = statistics.getStatisticsAndReset().toJson();
    EXPECT_TRUE(empty["endpoints"].isObject());
    EXPECT_EQ(empty["endpoints"].size(), 0u);
    EXPECT_EQ(empty["netIn"].asUInt64(), 0u);
    EXPECT_EQ(empty["requestLock"]["n"].asUInt(), 0u);
    EXPECT_EQ(empty["queues"]["qavra"]["waitingTime"]["n"].asUInt(), 0u);
    const auto fresh = HttpStatistics::EndpointStatistics().toJson();
    EXPECT_TRUE(fresh["errorCode"].isObject());
    EXPECT_EQ(fresh["errorCode"].size(), 0u);
}

// Without a consumer the queue stops growing at its bound, and draining makes room again.
TEST(HttpStatistics, EndpointEventQueueIsBounded) {
    HttpStatistics statistics;
    for (int i = 0; i < 5000; ++i) statistics.enqueueEndpointEvent("L", static_cast<unsigned>(i), 200, 0, 1);
    auto& queue = statistics.getEndpointEventsQueue();
    EXPECT_EQ(queue.size_approx(), HttpStatistics::MAX_ENDPOINT_EVENTS);
    HttpStatistics::EndpointEvent event;
    ASSERT_TRUE(queue.try_dequeue(event));
    EXPECT_EQ(event.requestId, 0u) << "the oldest events are kept";
    while (queue.try_dequeue(event)) {
    }
    statistics.enqueueEndpointEvent("L", 9, 200, 0, 1);
    EXPECT_EQ(queue.size_approx(), 1u);
}

TEST(HttpStatistics, ConcurrentProducersAndSampler) {
    HttpStatistics statistics;
    std::vector<std::thread> threads;
    std::atomic<unsigned> sampled{0};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            const auto sample = statistics.getStatisticsAndReset();
            for (const auto& [label, entry] : sample.endpoints) {
                for (const auto& [status, count] : entry.statusCodes) sampled += count;
            }
        }
    });
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                statistics.addRequestStatusCode("L", 200);
                statistics.addRequestSize("L", 1);
                statistics.enqueueEndpointEvent("L", 1, 200, 0, 1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    done = true;
    sampler.join();
    const auto last = statistics.getStatisticsAndReset();
    if (const auto entry = last.endpoints.find("L"); entry != last.endpoints.end()) {
        for (const auto& [status, count] : entry->second.statusCodes) sampled += count;
    }
    EXPECT_EQ(sampled.load(), 2000u);
}

}  // namespace
}  // namespace qavra_network
