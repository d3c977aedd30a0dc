/*
 * Checks two sources of telemetry figures. The first group registers named providers with a
 * GameClientStatistics, asks it for one JSON object and looks at which members come out, in which
 * order the providers ran and what a null or a thrown exception does to the result. The second
 * group puts a provider with fixed figures behind ResourcesStatistics, so that copies and unit
 * conversions can be compared with exact numbers, and ends with a run on the real machine, where
 * just signs and relations can be checked.
 */
#include <gtest/gtest.h>
#include <json/value.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "resources/ResourcesStatistics.h"
#include "service/GameClientStatistics.h"

using namespace std::chrono_literals;
using qavra_network::GameClientStatistics;
using qavra_network::ResourcesProvider;
using qavra_network::ResourcesStatistics;

namespace {

// The value is copied into the closure, so the provider can be called repeatedly after the
// argument is gone and yields the same value whatever the interval.
GameClientStatistics::Provider constant(Json::Value value) {
    return [value](std::chrono::seconds) { return value; };
}

std::vector<std::string> memberNames(const Json::Value& json) {
    return json.getMemberNames();
}

}  // namespace

TEST(GameClientStatistics, NamesAreUniqueAndTheFirstRegistrationStays) {
    GameClientStatistics statistics;
    EXPECT_TRUE(statistics.registerTelemetryJson("fps", constant(60)));
    // A refused registration must leave the first provider in place: the sample still gives 60,
    // and 30 comes only after the name was deregistered and registered anew.
    EXPECT_FALSE(statistics.registerTelemetryJson("fps", constant(30)));
    EXPECT_EQ(statistics.toJson(10s)["fps"].asInt(), 60);

    EXPECT_FALSE(statistics.deregisterTelemetryJson("never"));
    EXPECT_TRUE(statistics.deregisterTelemetryJson("fps"));
    EXPECT_FALSE(statistics.deregisterTelemetryJson("fps"));
    EXPECT_TRUE(statistics.registerTelemetryJson("fps", constant(30)));
    EXPECT_EQ(statistics.toJson(10s)["fps"].asInt(), 30);
}

TEST(GameClientStatistics, ProvidersAreCalledInRegistrationOrderWithTheInterval) {
    GameClientStatistics statistics;
    // JsonCpp keeps object members sorted by name, so the resulting object cannot show the order
    // of the calls. The providers note it here instead, "a@30" standing for provider a called with
    // 30 s.
    std::vector<std::string> calls;
    auto recording = [&calls](const std::string& name, Json::Value value) -> GameClientStatistics::Provider {
        return [&calls, name, value](std::chrono::seconds interval) {
            calls.push_back(name + "@" + std::to_string(interval.count()));
            return value;
        };
    };
    ASSERT_TRUE(statistics.registerTelemetryJson("b", recording("b", 1)));
    ASSERT_TRUE(statistics.registerTelemetryJson("a", recording("a", 2)));
    ASSERT_TRUE(statistics.registerTelemetryJson("c", recording("c", 3)));
    // Taking b out and putting it back turns b, a, c into a, c, b. Had b kept its old place, the
    // record would begin with "b@30".
    ASSERT_TRUE(statistics.deregisterTelemetryJson("b"));
    ASSERT_TRUE(statistics.registerTelemetryJson("b", recording("b", 4)));

    Json::Value expected(Json::objectValue);
    expected["a"] = 2;
    expected["c"] = 3;
    expected["b"] = 4;
    EXPECT_EQ(statistics.toJson(30s), expected);
    EXPECT_EQ(calls, (std::vector<std::string>{"a@30", "c@30", "b@30"})) << "a re-registered name goes last";
}

TEST(GameClientStatistics, NullAddsNoMemberButZeroAndEmptyObjectsDo) {
    GameClientStatistics statistics;
    EXPECT_EQ(statistics.toJson(0s), Json::Value(Json::objectValue)) << "no providers: the empty object";
    ASSERT_TRUE(statistics.registerTelemetryJson("null", constant(Json::Value())));
    EXPECT_EQ(statistics.toJson(0s), Json::Value(Json::objectValue));
    ASSERT_TRUE(statistics.registerTelemetryJson("zero", constant(0)));
    ASSERT_TRUE(statistics.registerTelemetryJson("empty", constant(Json::Value(Json::objectValue))));
    const Json::Value json = statistics.toJson(0s);
    // Member names come back sorted, hence "empty" before "zero" although zero was registered
    // first. The null provider is registered too, but has no member.
    EXPECT_EQ(memberNames(json), (std::vector<std::string>{"empty", "zero"}));
    EXPECT_EQ(json["zero"], Json::Value(0));
    EXPECT_EQ(json["empty"], Json::Value(Json::objectValue));
}

TEST(GameClientStatistics, EmptyOrThrowingProvidersNeverStopASample) {
    LogCapture capture;
    GameClientStatistics statistics;
    EXPECT_FALSE(statistics.registerTelemetryJson("empty", {}));
    // The throwing provider is registered before the working one, so finding "ok" in the result
    // shows that the sample went on past the exception and left out just the failing name.
    ASSERT_TRUE(statistics.registerTelemetryJson(
        "broken", [](std::chrono::seconds) -> Json::Value { throw std::runtime_error("no frame yet"); }));
    ASSERT_TRUE(statistics.registerTelemetryJson("ok", constant("fine")));
    const Json::Value json = statistics.toJson(5s);
    EXPECT_EQ(memberNames(json), (std::vector<std::string>{"ok"}));
    EXPECT_TRUE(capture.contains("broken")) << "the failing provider is named in the log";
}

namespace {

// Figures fixed by the test instead of read from the machine.
class FixedResources : public ResourcesProvider {
public:
    void calculateResources() override {
        ++calculations;
        // Chosen to convert without a remainder: 157286400 is 150 * 1048576 and 17179869184 is 16
        // * 1073741824, so the sample must show exactly 150 and 16.
        processMemory = 157286400;
        totalMemory = 17179869184ULL;
        usedMemory = 6000000000ULL;
        freeMemory = 11000000000ULL;
        cpuUsage = 37;
        logicalCpuCount = 8;
        physicalCpuCount = 4;
        totalStorage = 500000000000ULL;
        freeStorage = 200000000000ULL;
    }
    int calculations = 0;
};

}  // namespace

TEST(ResourcesStatistics, SampleConvertsToMebibytesAndGibibytes) {
    auto provider = std::make_shared<FixedResources>();
    ResourcesStatistics statistics(provider);
    const auto sample = statistics.getSample();
    EXPECT_EQ(provider->calculations, 1) << "every sample recalculates";

    Json::Value expected(Json::objectValue);
    // JsonCpp compares the type along with the number, so the U suffixes and the 16.0 matter: a
    // signed 150 or an integer 16 would not be equal.
    expected["memory"] = 150U;
    expected["memorySize"] = 16.0;
    expected["cpu"] = 37U;
    expected["logicalCpu"] = 8U;
    expected["physicalCpu"] = 4U;
    EXPECT_EQ(sample.toJson(), expected) << sample.toJson().toStyledString();
}

TEST(ResourcesStatistics, InfoCopiesTheRawByteFigures) {
    auto provider = std::make_shared<FixedResources>();
    ResourcesStatistics statistics(provider);
    const auto info = statistics.getInfo();
    EXPECT_EQ(provider->calculations, 1);
    EXPECT_EQ(info.processMemory, 157286400U);
    EXPECT_EQ(info.usedMemory, 6000000000U);
    EXPECT_EQ(info.freeMemory, 11000000000U);
    EXPECT_EQ(info.totalMemory, 17179869184U);
    EXPECT_EQ(info.totalStorage, 500000000000U);
    EXPECT_EQ(info.freeStorage, 200000000000U);
}

TEST(ResourcesStatistics, ThisMachineReportsNonZeroFigures) {
    ResourcesStatistics statistics;
    const auto info = statistics.getInfo();
    EXPECT_GT(info.processMemory, 0U);
    EXPECT_GT(info.totalMemory, 0U);
    EXPECT_GT(info.freeMemory, 0U);
    EXPECT_GT(info.totalStorage, 0U);
    const auto sample = statistics.getSample();
    EXPECT_GT(sample.memory, 0U);
    EXPECT_GT(sample.memorySize, 0.0f);
    EXPECT_GE(sample.logicalCpu, sample.physicalCpu);
    EXPECT_GT(sample.physicalCpu, 0U);
}
