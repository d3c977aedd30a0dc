/*
 * Checks how traffic, errors and link details of the companion connection are gathered and
 * reported as JSON. Setters and counters feed one statistics object, and getSample takes a
 * snapshot that carries the counts away but leaves the link description in place. Because sampling
 * consumes the counts, the tests keep a sample in a variable whenever they need to look at it more
 * than once. The last test does the same while several threads are counting.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "companion/AuxiliaryControllerStatistics.h"

namespace qavra_network {
namespace {

qavra::protobuf::ClientInfo client(const std::string& version) {
    qavra::protobuf::ClientInfo info;
    info.set_appversion(version);
    info.set_osversion("17.1");
    info.set_devicemodel("phone-x");
    info.set_platform("ios");
    return info;
}

TEST(CompanionStatistics, NothingToReportUntilPairedOrTraffic) {
    AuxiliaryControllerStatistics statistics;
    auto sample = statistics.getSample();
    EXPECT_TRUE(sample.isEmptySample());
    EXPECT_TRUE(sample.toJson().isNull());
    // Even an empty sample, whose main JSON is null, renders its encryption part as an object
    // holding the enabled flag.
    Json::Value enabledOnly(Json::objectValue);
    enabledOnly["enabled"] = false;
    EXPECT_EQ(sample.encryptionToJson(), enabledOnly);

    // The two checks below each take their own sample; the first consumes the three bytes, which
    // leaves the second empty.
    statistics.registerNetUseIn(3);
    EXPECT_FALSE(statistics.getSample().isEmptySample()) << "traffic alone is worth reporting";
    EXPECT_TRUE(statistics.getSample().isEmptySample()) << "and is gone after its sample";
}

TEST(CompanionStatistics, CommObjectNamesTheProtocol) {
    struct Case {
        std::vector<int> protocolsSet;
        const char* expected;
    };
    // Protocol numbers are applied in order before sampling. With none set the name is UDP;
    // setting 3 after 2 still reads TCP, while 0 after 2 gives an empty name.
    for (const auto& [protocols, expected] : std::vector<Case>{{{}, "UDP"},
                                                               {{2}, "TCP"},
                                                               {{2, 3}, "TCP"},
                                                               {{2, 0}, ""},
                                                               {{1}, "UDP"}}) {
        AuxiliaryControllerStatistics statistics;
        for (int protocol : protocols) statistics.setProtocol(static_cast<IPProtocol>(protocol));
        // Pairing alone makes the sample reportable, so toJson yields an object although no byte
        // was counted.
        statistics.setPaired(true);
        const Json::Value json = statistics.getSample().toJson();
        ASSERT_TRUE(json.isObject());
        EXPECT_EQ(json["comm"]["protocol"].asString(), expected) << protocols.size();
        EXPECT_EQ(json["comm"]["netIn"].asUInt64(), 0u);
        EXPECT_EQ(json["comm"]["netOut"].asUInt64(), 0u);
        // Client info that was never set must render exactly like a default message.
        EXPECT_EQ(json["info"], AuxiliaryControllerStatistics::hcInfoToJson({}));
    }
}

TEST(CompanionStatistics, SampleResetsCountsButKeepsTheLinkDescription) {
    AuxiliaryControllerStatistics statistics;
    statistics.setProtocol(qavra::protobuf::TCP);
    statistics.setPaired(true);
    statistics.setHcInfo(client("5.1"));
    statistics.setEncryptionEnabled(true);
    statistics.registerNetUseIn(10);
    // This amount exceeds the 32-bit maximum of 4294967295, so the expected sum of 5000000010
    // shows that the total is kept in 64 bits.
    statistics.registerNetUseIn(5000000000ULL);
    statistics.registerNetUseOut(7);
    statistics.increaseEncryptionDecodeError();
    statistics.increaseEncryptionDecodeError();
    statistics.increaseEncryptionEncodeError();
    statistics.increaseEncryptionNewConnectionError();

    // One snapshot serves both JSON forms; a second getSample call here would find the counters
    // already reset.
    const auto first = statistics.getSample();
    const Json::Value json = first.toJson();
    EXPECT_EQ(json["comm"]["netIn"].asUInt64(), 5000000010ULL);
    EXPECT_EQ(json["comm"]["netOut"].asUInt64(), 7u);
    EXPECT_EQ(json["comm"]["protocol"].asString(), "TCP");
    EXPECT_EQ(json["info"]["appVersion"].asString(), "5.1");
    EXPECT_EQ(json["info"]["osVersion"].asString(), "17.1");
    EXPECT_EQ(json["info"]["deviceModel"].asString(), "phone-x");
    EXPECT_EQ(json["info"]["platform"].asString(), "ios");
    const Json::Value encryption = first.encryptionToJson();
    EXPECT_TRUE(encryption["enabled"].asBool());
    EXPECT_EQ(encryption["decodeErrorCount"].asUInt(), 2u);
    EXPECT_EQ(encryption["encodeErrorCount"].asUInt(), 1u);
    EXPECT_EQ(encryption["newConnectionErrorCount"].asUInt(), 1u);

    // Nothing is registered between the two samples, so whatever shows up here was kept on
    // purpose: pairing, protocol, client and the encryption flag.
    const auto second = statistics.getSample();
    EXPECT_EQ(second.bytesIn, 0u);
    EXPECT_EQ(second.bytesOut, 0u);
    EXPECT_TRUE(second.paired);
    EXPECT_EQ(second.protocol, qavra::protobuf::TCP);
    EXPECT_EQ(second.phoneClient.appversion(), "5.1");
    Json::Value enabledOnly(Json::objectValue);
    enabledOnly["enabled"] = true;
    EXPECT_EQ(second.encryptionToJson(), enabledOnly) << "zero counters are left out";
}

TEST(CompanionStatistics, ConcurrentCountsAreNeitherLostNorCountedTwice) {
    AuxiliaryControllerStatistics statistics;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 20000;
    uint64_t sampledIn = 0;
    uint64_t sampledOut = 0;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&statistics] {
            for (int i = 0; i < kPerThread; ++i) {
                statistics.registerNetUseIn(1);
                statistics.registerNetUseOut(2);
            }
        });
    }
    // Samples are taken while the writers run, so how the counts split between them varies from
    // run to run. Only the grand total is fixed: 4 * 20000 = 80000 bytes in and twice that,
    // 160000, out.
    for (int i = 0; i < 200; ++i) {
        const auto sample = statistics.getSample();
        sampledIn += sample.bytesIn;
        sampledOut += sample.bytesOut;
    }
    for (auto& writer : writers) writer.join();
    // The final sample must follow the joins, otherwise counts added after it would be missing
    // from the sums.
    const auto last = statistics.getSample();
    EXPECT_EQ(sampledIn + last.bytesIn, uint64_t{kThreads} * kPerThread);
    EXPECT_EQ(sampledOut + last.bytesOut, uint64_t{kThreads} * kPerThread * 2);
}

}  // namespace
}  // namespace qavra_network
