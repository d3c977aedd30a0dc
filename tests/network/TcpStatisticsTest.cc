/*
 * Checks the two ways figures leave TcpStatistics: getSample(), which hands out the counts since
 * the previous sample and starts a new window, and getConnectionMetrics(), which copies totals
 * that sampling does not reset into a ConnectivityInfo. Counters and hand-built server messages go
 * in, and JSON objects or whole records are compared on the way out. World time and host are plain
 * arguments, so delays are exact numbers and no clock or socket is needed. The last test shares
 * one record between the UDP and TCP statistics.
 */
#include <gtest/gtest.h>
#include <json/value.h>

#include <string>
#include <vector>

#include "QavraNetwork/ConnectivityInfo.h"
#include "qavra_protocol.pb.h"
#include "tcp/TcpStatistics.h"
#include "udp/UdpStatistics.h"

using qavra::protobuf::ServerToClient;
using qavra_network::ConnectivityInfo;
using qavra_network::TcpStatistics;

namespace {

// Json::Value equality compares the stored type as well as the number, so the signed min, avg and
// max and the unsigned n must match what toJson() stores.
Json::Value summary(Json::Int64 min, Json::Int64 avg, Json::Int64 max, Json::UInt n) {
    Json::Value json(Json::objectValue);
    json["min"] = min;
    json["avg"] = avg;
    json["max"] = max;
    json["n"] = n;
    return json;
}

// In attributeTimes a 0 still adds an attribute but leaves value_as_of unset; a negative rank
// leaves the placements out altogether, while rank 0 is a real rank and creates them.
ServerToClient serverMessage(unsigned long long sendTime, std::vector<unsigned long long> attributeTimes = {},
                             int rank = -1) {
    ServerToClient message;
    message.set_send_time(sendTime);
    for (unsigned long long asOf : attributeTimes) {
        auto* attribute = message.add_world_attribute();
        attribute->set_world_id(1);
        attribute->set_type(1);
        if (asOf != 0) attribute->set_value_as_of(asOf);
    }
    if (rank >= 0) message.mutable_event_subgroup_placements()->set_focused_player_rank(static_cast<unsigned>(rank));
    return message;
}

// Every counter once or more, so each reaches the sample and the metrics with its own value.
void countEverything(TcpStatistics& statistics) {
    statistics.setTcpEnable(true);
    statistics.setEncryptionEnabled(true);
    statistics.increaseConnectionTimeoutCount();
    for (int i = 0; i < 2; ++i) statistics.increaseCommunicationErrorCount();
    for (int i = 0; i < 3; ++i) statistics.increaseParseErrorCount();
    // These counts start again at 1 because they are read through encryptionToJson(), apart from
    // the connection counts; within each group the values differ, so two swapped counters show up.
    statistics.increaseEncryptionNewConnectionError();
    for (int i = 0; i < 2; ++i) statistics.increaseEncryptionDecodeError();
    for (int i = 0; i < 3; ++i) statistics.increaseEncryptionEncodeError();
    for (int i = 0; i < 4; ++i) statistics.increaseEncryptionEncodeBufferTruncate();
    statistics.registerNetUseIn(1000);
    statistics.registerNetUseOut(300);
}

}  // namespace

TEST(TcpStatistics, SampleJsonCarriesTheWindowsFigures) {
    TcpStatistics statistics;
    countEverything(statistics);
    // Worked out at world time 10000: one leg is 10000 - 9900 = 100, and the attributes are 1000
    // and 500 old, giving min 500, avg 750, max 1000, n 2.
    statistics.inspectServerToClient(serverMessage(9900, {9000, 9500}, 4), 10000, "relay-a");

    const auto sample = statistics.getSample();
    Json::Value expected(Json::objectValue);
    expected["enabled"] = true;
    expected["connectionTimeoutCount"] = 1U;
    expected["communicationErrorCount"] = 2U;
    expected["parseErrorCount"] = 3U;
    expected["netIn"] = Json::UInt64(1000);
    expected["netOut"] = Json::UInt64(300);
    expected["latestHost"] = "relay-a";
    expected["worldAttributeDelay"] = summary(500, 750, 1000, 2);
    expected["raceRank"] = 4U;
    expected["oneLegLatency"] = summary(100, 100, 100, 1);
    EXPECT_EQ(sample.toJson(), expected) << sample.toJson().toStyledString();

    Json::Value encryption(Json::objectValue);
    encryption["enabled"] = true;
    encryption["newConnectionErrorCount"] = 1U;
    encryption["decodeErrorCount"] = 2U;
    encryption["encodeErrorCount"] = 3U;
    encryption["encodeBufferTruncate"] = 4U;
    EXPECT_EQ(sample.encryptionToJson(), encryption);
}

TEST(TcpStatistics, SecondSampleWithNothingInBetweenIsEmptyButKeepsHostAndFlags) {
    TcpStatistics statistics;
    countEverything(statistics);
    statistics.inspectServerToClient(serverMessage(9900, {9000}, 2), 10000, "relay-a");
    // Only the side effect matters: the call closes the window that countEverything() filled.
    statistics.getSample();

    const auto second = statistics.getSample();
    // Plain counters stay as zeros, while worldAttributeDelay, raceRank and oneLegLatency must
    // vanish when the window saw no message.
    Json::Value expected(Json::objectValue);
    expected["enabled"] = true;
    expected["connectionTimeoutCount"] = 0U;
    expected["communicationErrorCount"] = 0U;
    expected["parseErrorCount"] = 0U;
    expected["netIn"] = Json::UInt64(0);
    expected["netOut"] = Json::UInt64(0);
    expected["latestHost"] = "relay-a";
    EXPECT_EQ(second.toJson(), expected) << second.toJson().toStyledString();

    Json::Value encryption(Json::objectValue);
    encryption["enabled"] = true;
    EXPECT_EQ(second.encryptionToJson(), encryption) << "no codec errors: the single key";
}

TEST(TcpStatistics, ServerMessageDelays) {
    struct Case {
        const char* name;
        unsigned long long worldTime;
        ServerToClient message;
        Json::Value oneLegLatency;  // null: no key
        Json::Value worldAttributeDelay;
        bool raceRank;
    };
    // A null Json::Value stands for a missing key: json.get() returns it as the default, so one
    // comparison covers both absence and value.
    const Json::Value none;
    for (const auto& c : std::vector<Case>{
             {"before the world clock runs only the host changes", 0, serverMessage(500, {100}, 3), none, none, false},
             {"send time later than world time", 1000, serverMessage(1001), none, none, false},
             {"send time 0", 1000, serverMessage(0), none, none, false},
             {"send time equal to world time", 1000, serverMessage(1000), summary(0, 0, 0, 1), none, false},
             {"attribute later than world time is skipped", 1000, serverMessage(0, {1200, 400}), none,
              summary(600, 600, 600, 1), false},
             {"attribute without value_as_of adds the whole world time", 1000, serverMessage(0, {0}), none,
              summary(1000, 1000, 1000, 1), false},
             {"placements set the race rank", 1000, serverMessage(0, {}, 0), none, none, true},
         }) {
        // A fresh object for each row keeps the delays of one message out of the next row's min,
        // avg and max.
        TcpStatistics statistics;
        statistics.inspectServerToClient(c.message, c.worldTime, "relay-b");
        const Json::Value json = statistics.getSample().toJson();
        EXPECT_EQ(json["latestHost"].asString(), "relay-b") << c.name;
        EXPECT_EQ(json.get("oneLegLatency", none), c.oneLegLatency) << c.name;
        EXPECT_EQ(json.get("worldAttributeDelay", none), c.worldAttributeDelay) << c.name;
        EXPECT_EQ(json.isMember("raceRank"), c.raceRank) << c.name;
    }
}

TEST(TcpStatistics, ConnectionMetricsKeepCountingAcrossSamplesAndTouchOnlyTcpFields) {
    TcpStatistics statistics;
    countEverything(statistics);
    // Closes the first window between two equal rounds, so totals double while the next sample
    // holds one round.
    statistics.getSample();
    countEverything(statistics);

    ConnectivityInfo info;
    // Values in fields that belong to others; the comparison of the whole record below fails if
    // the TCP side clears or overwrites them.
    info.udpDatagramsLost = 77;
    info.averageOneLegLatency = 12;
    statistics.getConnectionMetrics(info);

    ConnectivityInfo expected;
    expected.udpDatagramsLost = 77;
    expected.averageOneLegLatency = 12;
    expected.tcpConnectionTimeoutCount = 2;
    expected.tcpCommunicationErrorCount = 4;
    expected.tcpParseErrorCount = 6;
    expected.tcpNetIn = 2000;
    expected.tcpNetOut = 600;
    EXPECT_EQ(info, expected);
    EXPECT_EQ(statistics.getParseErrorCount(), 6U);

    // The window still only holds the second round.
    const Json::Value json = statistics.getSample().toJson();
    EXPECT_EQ(json["parseErrorCount"].asUInt(), 3U);
    EXPECT_EQ(json["netIn"].asUInt64(), 1000U);
}

TEST(ConnectivityInfo, FilledByBothChannelsInTurnEachKeepingTheOthersFields) {
    qavra_network::UdpStatistics udp;
    TcpStatistics tcp;
    ConnectivityInfo info;
    EXPECT_EQ(info, ConnectivityInfo{}) << "a new record is all zeros";

    // Telemetry's order: UDP first, then TCP, into one working record that outlives every login.
    for (int pass = 1; pass <= 2; ++pass) {
        udp.incrementConnectionTimeoutCount();
        // True on the first pass and false on the second, so the flag in the shared record has to
        // be overwritten, not merely set once.
        udp.setDisconnectedDueToSimultaneousLogin(pass == 1);
        tcp.increaseCommunicationErrorCount();
        tcp.registerNetUseOut(10);
        // Sampling before the metrics are read proves that the totals survive it: the counts below
        // reach 1 and then 2, the bytes 10 and then 20.
        udp.getSample();
        tcp.getSample();
        udp.getConnectionMetrics(info);
        tcp.getConnectionMetrics(info);
        EXPECT_EQ(info.udpConnectionTimeoutCount, static_cast<uint32_t>(pass));
        EXPECT_EQ(info.tcpCommunicationErrorCount, static_cast<uint32_t>(pass));
        EXPECT_EQ(info.tcpNetOut, 10U * static_cast<uint64_t>(pass));
        EXPECT_EQ(info.disconnectedDueToSimultaneousLogin, pass == 1);
        EXPECT_EQ(info.averageOneLegLatency, 0) << "left to the world clock";
    }
}
