/*
 * Exercises UdpStatistics from outside: the tests build protobuf messages, feed them in as
 * received or sent traffic with an explicit world time, and check what comes out. Results leave by
 * two routes. getSample() closes a window, so most of its values start again from nothing, while
 * getConnectionMetrics() copies lifetime figures into a ConnectivityInfo and can be called
 * repeatedly. Order therefore matters within a test: what is fed in before a getSample() call
 * belongs to that sample, and a second call reports only what came later plus the few values that
 * are carried over. Time comes only from the numbers passed in, so age limits can be hit to the
 * millisecond.
 */
#include <gtest/gtest.h>
#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "QavraNetwork/ConnectivityInfo.h"
#include "qavra_protocol.pb.h"
#include "udp/PlayerStateHelper.h"
#include "udp/UdpStatistics.h"

using qavra::protobuf::ClientToServer;
using qavra::protobuf::PlayerState;
using qavra::protobuf::ServerToClient;
using qavra_network::ConnectivityInfo;
using qavra_network::UdpStatistics;

namespace {

constexpr long long OWN_ID = 1;
constexpr long long RIDER_A = 100;
constexpr long long RIDER_B = 200;
const std::string HOST = "relay-1";

// Only id, time and position are set, and position defaults to the origin. Tests that ignore
// distance therefore place riders exactly where the player is.
PlayerState rider(long long id, uint64_t asOf, float x = 0, float z = 0) {
    PlayerState state;
    state.set_player_id(id);
    state.set_as_of(asOf);
    state.set_x(x);
    state.set_z(z);
    return state;
}

// The states are taken by value so they can be moved into the message. The send time is a constant
// because the tests steer time through the world time argument and each state's as_of instead.
ServerToClient datagram(uint32_t sequenceNumber, std::vector<PlayerState> states = {}) {
    ServerToClient message;
    message.set_send_time(1);
    message.set_sequence_number(sequenceNumber);
    for (auto& state : states) *message.add_player_state() = std::move(state);
    return message;
}

// Id and send time are copied out of the state before it is moved into the message. Moving first
// would leave them to be read from a moved-from object.
ClientToServer ownMessage(PlayerState state) {
    ClientToServer message;
    message.set_player_id(state.player_id());
    message.set_send_time(state.as_of());
    *message.mutable_player_state() = std::move(state);
    return message;
}

// The player's own state at time t, watching `focused` (0: nobody).
ClientToServer watching(long long focused, uint64_t t) {
    PlayerState state = rider(OWN_ID, t);
    // Watching nobody is expressed as the player focusing on their own id, so the field is filled
    // in either way. Passing 0 thus produces OWN_ID here, not a zero in the message.
    state.set_focused_player_id(focused == 0 ? OWN_ID : focused);
    return ownMessage(std::move(state));
}

// Feeds empty datagrams in list order, all at world time 1000, so that only host and sequence
// number vary. The list order is the arrival order, which is what makes a datagram late or
// repeated.
void receive(UdpStatistics& statistics, const std::vector<std::pair<std::string, uint32_t>>& datagrams) {
    for (const auto& [host, sequenceNumber] : datagrams) {
        statistics.inspectServerToClient(datagram(sequenceNumber), 1000, host);
    }
}

}  // namespace

// Loss is a fraction of the sequence numbers expected between the window's lowest and highest, not
// a percentage from 0 to 100. For 5, 6, 8 four numbers are expected and three came, giving 1 / 4 =
// 0.25.
TEST(UdpStatistics, DatagramWindowCountsLossRepetitionAndReordering) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, uint32_t>> datagrams;
        uint32_t received, repeated, outOfOrder;
        double lost, outOfOrderFraction;
    };
    // In the second gap case the late 7 fills the hole, so loss drops to 0 and one of four
    // distinct datagrams is out of order: 0.25. The repeated 6 adds to neither total. In the host
    // change case relay-a expects 4..7 and got three, relay-b expects 100..101 and got both, so
    // one of six is lost. The jump from 7 to 100 must not count as loss.
    for (const auto& c : std::vector<Case>{
             {"nothing received", {}, 0, 0, 0, 0.0, 0.0},
             {"one gap in 5..8", {{HOST, 5}, {HOST, 6}, {HOST, 8}}, 3, 0, 0, 0.25, 0.0},
             {"late 7 and a second 6", {{HOST, 5}, {HOST, 6}, {HOST, 8}, {HOST, 7}, {HOST, 6}}, 4, 1, 1, 0.0, 0.25},
             {"below the window's base is repeated", {{HOST, 10}, {HOST, 9}, {HOST, 11}}, 2, 1, 0, 0.0, 0.0},
             {"a new host restarts the window; the old sub-window still counts",
              {{"relay-a", 4}, {"relay-a", 5}, {"relay-a", 7}, {"relay-b", 100}, {"relay-b", 101}},
              5,
              0,
              0,
              1.0 / 6.0,
              0.0},
         }) {
        // A new object for each case, since windows, hosts and counters would otherwise leak from
        // one row into the next.
        UdpStatistics statistics;
        receive(statistics, c.datagrams);
        const auto sample = statistics.getSample();
        EXPECT_EQ(sample.datagramsReceived, c.received) << c.name;
        EXPECT_EQ(sample.repeatedDatagramsReceived, c.repeated) << c.name;
        EXPECT_EQ(sample.outOfOrderDatagramsReceived, c.outOfOrder) << c.name;
        EXPECT_DOUBLE_EQ(sample.datagramLostPercentage, c.lost) << c.name;
        EXPECT_DOUBLE_EQ(sample.datagramOutOfOrderPercentage, c.outOfOrderFraction) << c.name;
    }
}

// Nobody samples (telemetry off) while datagrams keep coming: the window stays small and the counts stay exact.
TEST(UdpStatistics, DatagramWindowStaysBoundedWithoutSampling) {
    UdpStatistics statistics;
    uint32_t received = 0;
    // The last number must not be a multiple of ten. If it were skipped, the highest number
    // received would be lower and the expected count used for the loss check below would be one
    // too large.
    const uint32_t last = 100001;  // received: the expected count runs up to it
    for (uint32_t sequence = 1; sequence <= last; ++sequence) {
        if (sequence % 10 == 0) continue;  // every tenth lost
        // Every hundredth pair swapped: out of order but within the window.
        const uint32_t taken = sequence % 100 == 51 ? sequence + 1 : (sequence % 100 == 52 ? sequence - 1 : sequence);
        statistics.inspectServerToClient(datagram(taken), 1000, HOST);
        ++received;
        // Checked after every datagram, not just at the end, because growth in the middle of the
        // run is what has to be caught. The break that follows stops at the first excess instead
        // of reporting a failure for each remaining datagram.
        EXPECT_LE(statistics.trackedSequenceNumbers(), 4097u) << sequence;
        if (statistics.trackedSequenceNumbers() > 4097u) break;
    }
    const auto sample = statistics.getSample();
    EXPECT_EQ(sample.datagramsReceived, received);
    EXPECT_EQ(sample.repeatedDatagramsReceived, 0u);
    // Each swap delivers 52 before 51, so one datagram per hundred is late: 51, 151, up to 99951
    // makes 1000, which equals 100001 / 100 in integer division. Neither number of a pair is a
    // multiple of ten, so swaps and losses do not interfere.
    EXPECT_EQ(sample.outOfOrderDatagramsReceived, last / 100);
    // 10000 of the 100001 numbers are skipped, leaving 90001 received. The exact match shows that
    // dropping old sequence numbers from the tracked set loses nothing from the counts.
    EXPECT_DOUBLE_EQ(sample.datagramLostPercentage, 1.0 - static_cast<double>(received) / last);
}

// Sampling at 6 makes 7 the start of the next window. The second 6 is then a repetition and not a
// new arrival, and with 8 received out of the expected 7..8 the loss is 1 / 2.
TEST(UdpStatistics, NextWindowStartsAfterTheHighestSequenceNumberSampled) {
    UdpStatistics statistics;
    receive(statistics, {{HOST, 5}, {HOST, 6}});
    statistics.getSample();
    receive(statistics, {{HOST, 6}, {HOST, 8}});
    const auto sample = statistics.getSample();
    EXPECT_EQ(sample.datagramsReceived, 1U);
    EXPECT_EQ(sample.repeatedDatagramsReceived, 1U);
    EXPECT_DOUBLE_EQ(sample.datagramLostPercentage, 0.5);

    // A window without datagrams expects none, so its loss is 0 rather than the result of a
    // division by zero.
    const auto quiet = statistics.getSample();
    EXPECT_EQ(quiet.datagramsReceived, 0U);
    EXPECT_DOUBLE_EQ(quiet.datagramLostPercentage, 0.0);
}

// Unlike a sample, the connection metrics do not close a window. The loss figure is a running
// total that can also fall, because a number counted as lost may still arrive.
TEST(UdpStatistics, LostDatagramsInConnectionMetrics) {
    UdpStatistics statistics;
    receive(statistics, {{HOST, 5}, {HOST, 6}, {HOST, 8}});
    ConnectivityInfo info;
    statistics.getConnectionMetrics(info);
    EXPECT_EQ(info.udpDatagramsLost, 1U);
    EXPECT_EQ(info.udpDatagramsReceived, 3U);

    statistics.getConnectionMetrics(info);
    EXPECT_EQ(info.udpDatagramsLost, 1U) << "no datagram in between: unchanged";

    receive(statistics, {{HOST, 7}});
    statistics.getConnectionMetrics(info);
    EXPECT_EQ(info.udpDatagramsLost, 0U) << "the late 7 was not lost after all";
    EXPECT_EQ(info.udpOutOfOrderDatagrams, 1U);

    // A relay-host change settles the old host's losses; the new host's numbering starts afresh.
    receive(statistics, {{HOST, 10}, {"relay-2", 500}, {"relay-2", 501}});
    statistics.getConnectionMetrics(info);
    EXPECT_EQ(info.udpDatagramsLost, 1U);  // 9, then nothing lost on relay-2

    // The figure is written as a total, not as a difference since the previous call. It therefore
    // does not depend on what the record held before or on which record was filled last.
    ConnectivityInfo fresh;
    statistics.getConnectionMetrics(fresh);
    EXPECT_EQ(fresh.udpDatagramsLost, 1U) << "a fresh record gets the lifetime figure too";
}

// Raises every kind of counter once or twice and then compares whole results, so a value that is
// missing, extra or of the wrong type fails the test. The two samples that follow separate the
// counts of one window from the cumulative ones, and the metrics at the end show that sampling did
// not reset the lifetime totals.
TEST(UdpStatistics, CountersSamplesAndMetrics) {
    UdpStatistics statistics;
    statistics.incrementConnectionTimeoutCount();
    statistics.incrementConnectionTimeoutCount();
    statistics.incrementConnectionErrorCount();
    statistics.increaseParseErrorCount();
    statistics.increaseSendErrorCount();
    statistics.incrementGameInterpolationTimeoutCount();
    statistics.incrementExpungeReasonReceived();
    statistics.setEncryptionEnabled(true);
    statistics.increaseEncryptionWrongServer();
    statistics.increaseEncryptionWrongServerIpV6();
    statistics.increaseEncryptionNewConnectionError();
    statistics.increaseEncryptionDecodeError();
    statistics.increaseEncryptionEncodeError();
    // The first argument is the delay and the second the queue size. Delays 30 and 10 give min 10,
    // avg 20, max 30, and sizes 4 and 2 give 2, 3, 4. The larger pair comes first so that min and
    // max cannot simply follow the order of arrival.
    statistics.registerServerToClientQueueStatistics(30, 4);
    statistics.registerServerToClientQueueStatistics(10, 2);
    statistics.setDisconnectedDueToSimultaneousLogin(true);
    auto players = datagram(1, {rider(RIDER_A, 900), rider(RIDER_B, 900)});
    players.set_number_of_players_in_world(57);
    statistics.inspectServerToClient(players, 1000, HOST);
    statistics.inspectClientToServer(watching(0, 1000), 1000);

    const auto first = statistics.getSample();
    // Json::Value equality compares the type as well as the number, so the U suffixes matter: the
    // queue delays are signed, the queue sizes and counts unsigned. Changing the signedness of a
    // reported field breaks this comparison even when its value stays the same.
    Json::Value expected(Json::objectValue);
    expected["connectionTimeout"] = 2U;
    expected["connectionError"] = 1U;
    expected["parseErrorCount"] = 1U;
    expected["sendErrorCount"] = 1U;
    expected["cumulativeConnectionTimeoutCount"] = 2U;
    expected["cumulativeConnectionErrorCount"] = 1U;
    expected["gameInterpolationTimeout"] = 1U;
    expected["cumulativeGameInterpolationTimeoutCount"] = 1U;
    expected["datagramsReceived"] = 1U;
    expected["repeatedDatagramsReceived"] = 0U;
    expected["outOfOrderDatagramsReceived"] = 0U;
    expected["datagramLostPercentage"] = 0.0;
    expected["datagramOutOfOrderPercentage"] = 0.0;
    // Traffic is measured by the serialized size of the message. Building the same message again
    // gives the same size, so the expectation needs no fixed byte count.
    expected["netIn"] = Json::UInt64(players.ByteSizeLong());
    expected["netOut"] = Json::UInt64(watching(0, 1000).ByteSizeLong());
    expected["playerStatesReceived"] = 2U;
    expected["playerStatesSent"] = 1U;
    expected["expungeReasonReceived"] = 1U;
    expected["latestHost"] = HOST;
    // Both players in the datagram are received but neither is seen, because no innermost distance
    // has been set.
    expected["seenPlayers"] = 0U;
    expected["allSeenPlayers"] = 0U;
    expected["disconnectedDueToSimultaneousLogin"] = true;
    expected["totalPlayersInTheWorld"] = 57U;
    expected["subgroupIdChangesCount"] = 0U;
    expected["position"] = "0.000000,0.000000";
    Json::Value delay(Json::objectValue);
    delay["min"] = 10;
    delay["avg"] = 20;
    delay["max"] = 30;
    delay["n"] = 2U;
    expected["serverToClientQueueDelay"] = delay;
    Json::Value size(Json::objectValue);
    size["min"] = 2U;
    size["avg"] = 3U;
    size["max"] = 4U;
    size["n"] = 2U;
    expected["serverToClientQueueSize"] = size;
    EXPECT_EQ(first.toJson(), expected) << first.toJson().toStyledString();

    Json::Value encryption(Json::objectValue);
    encryption["enabled"] = true;
    for (const char* key : {"wrongServerCount", "wrongServerIpV6Count", "newConnectionErrorCount", "decodeErrorCount",
                            "encodeErrorCount"}) {
        encryption[key] = 1U;
    }
    EXPECT_EQ(first.encryptionToJson(), encryption);

    // One more timeout after the first sample: the new window reports 1, while the cumulative
    // count goes from 2 to 3.
    statistics.incrementConnectionTimeoutCount();
    const auto second = statistics.getSample();
    const Json::Value json = second.toJson();
    EXPECT_EQ(json["connectionTimeout"].asUInt(), 1U);
    EXPECT_EQ(json["cumulativeConnectionTimeoutCount"].asUInt(), 3U);
    EXPECT_EQ(json["gameInterpolationTimeout"].asUInt(), 0U);
    EXPECT_EQ(json["cumulativeGameInterpolationTimeoutCount"].asUInt(), 1U);
    EXPECT_EQ(json["netIn"].asUInt64(), 0U);
    // Values without a reading in the window are left out of the JSON altogether instead of being
    // reported as 0, whereas plain counters stay present with 0.
    EXPECT_FALSE(json.isMember("totalPlayersInTheWorld"));
    EXPECT_FALSE(json.isMember("serverToClientQueueDelay"));
    EXPECT_FALSE(json.isMember("serverToClientQueueSize"));
    EXPECT_EQ(second.encryptionToJson()["decodeErrorCount"].asUInt(), 0U);
    // The encryption flag is a setting and not a count, so it survives the window while the error
    // counters beside it return to 0.
    EXPECT_TRUE(second.encryptionToJson()["enabled"].asBool());

    ConnectivityInfo info;
    // A TCP value is set beforehand to show that filling in the UDP figures leaves the rest of the
    // record alone. The comparison covers the whole record.
    info.tcpNetIn = 5;
    statistics.getConnectionMetrics(info);
    ConnectivityInfo metrics;
    metrics.tcpNetIn = 5;
    metrics.udpConnectionTimeoutCount = 3;
    metrics.udpSendErrorCount = 1;
    metrics.udpParseErrorCount = 1;
    metrics.udpDatagramsReceived = 1;
    metrics.udpNetIn = players.ByteSizeLong();
    metrics.udpNetOut = watching(0, 1000).ByteSizeLong();
    metrics.disconnectedDueToSimultaneousLogin = true;
    EXPECT_EQ(info, metrics);
    EXPECT_EQ(statistics.getParseErrorCount(), 1U);
}

TEST(UdpStatistics, OwnRideValuesLastOneWindowExceptTheElevation) {
    // Each own-state field gets a distinct value that differs from its default, so a field that is
    // mixed up or not read shows in the first sample.
    UdpStatistics statistics;
    PlayerState own = rider(OWN_ID, 1000, -3.25f, 12.5f);
    own.set_lurking(true);
    own.set_current_event_subgroup_id(77);
    own.set_current_sport(qavra::protobuf::CYCLING);
    qavra_network::PlayerStateHelper::setMapRevisionId(own, 300);
    qavra_network::PlayerStateHelper::setHasPhoneConnected(own, true);
    qavra_network::PlayerStateHelper::setWorkoutMode(own, 3);
    own.set_elevation_climbed_in_meters(420);
    statistics.inspectClientToServer(ownMessage(own), 1000);

    const Json::Value first = statistics.getSample().toJson();
    EXPECT_EQ(first["isLurking"], Json::Value(true));
    EXPECT_EQ(first["subgroupId"].asInt64(), 77);
    EXPECT_EQ(first["subgroupIdChangesCount"].asUInt(), 1U);
    EXPECT_EQ(first["sport"], Json::Value("CYCLING"));
    EXPECT_EQ(first["mapId"].asUInt(), 300U);
    EXPECT_EQ(first["hasPhoneConnected"], Json::Value(true));
    EXPECT_EQ(first["workoutMode"].asUInt(), 3U);
    // The position is written with z first and x second: x is -3.25 and z is 12.5 here.
    EXPECT_EQ(first["position"], Json::Value("12.500000,-3.250000"));
    EXPECT_EQ(first["elevation"].asUInt(), 420U);

    const Json::Value quiet = statistics.getSample().toJson();
    EXPECT_EQ(quiet["elevation"].asUInt(), 420U) << "the last elevation survives a window without states";
    for (const char* key :
         {"isLurking", "subgroupId", "sport", "mapId", "workoutMode", "hasPhoneConnected", "position"}) {
        EXPECT_FALSE(quiet.isMember(key)) << key;
    }
    EXPECT_EQ(quiet["subgroupIdChangesCount"].asUInt(), 0U);

    // The same subgroup again is no change; leaving it is one.
    statistics.inspectClientToServer(ownMessage(own), 2000);
    // This state has no subgroup set, which counts as leaving 77. The 77 sent just before is
    // compared with the one from two samples ago, so the last subgroup is remembered even though a
    // quiet window does not report it.
    statistics.inspectClientToServer(ownMessage(rider(OWN_ID, 3000)), 3000);
    EXPECT_EQ(statistics.getSample().subgroupIdChangesCount, 1U);
}

// The readings taken are 10, 20, 30 and 40. With an even number the upper of the two middle values
// is reported, so the median is 30 and not 25. Had the two 999s been taken as well, it would be
// 40.
TEST(UdpStatistics, PerSecondValuesAreTakenOncePerSecondOfWorldTimeAndReportedAsMedians) {
    UdpStatistics statistics;
    statistics.setSampleInterval(std::chrono::seconds(10));
    struct Sent {
        uint64_t t;
        int speed;
    };
    // The 999s arrive between two whole seconds and must be skipped.
    for (auto [t, speed] :
         std::vector<Sent>{{1000, 10}, {1500, 999}, {2000, 20}, {2999, 999}, {3000, 30}, {4000, 40}}) {
        PlayerState state = rider(OWN_ID, t);
        state.set_speed_in_millimeters_per_hour(speed);
        state.set_power_output(static_cast<uint32_t>(speed * 2));
        state.set_cadence(90);
        state.set_heart_rate_in_bpm(static_cast<uint32_t>(speed + 100));
        statistics.inspectClientToServer(ownMessage(state), t);
    }
    const auto sample = statistics.getSample();
    EXPECT_EQ(sample.speed.getValue(), 30);
    EXPECT_EQ(sample.power.getValue(), 60U);
    EXPECT_EQ(sample.cadence.getValue(), 90U);
    EXPECT_EQ(sample.heartRate.getValue(), 130U);
    // All six states count as sent; the limit of one per second applies to the ride values and not
    // to the traffic counters.
    EXPECT_EQ(sample.playerStatesSent, 6U);

    const auto empty = statistics.getSample();
    EXPECT_FALSE(empty.speed.hasValue());
    EXPECT_FALSE(empty.toJson().isMember("power"));
}

// A rider is counted as seen only when a radius is set and the player's own state is younger than
// 2000 ms, since distance is measured from that state. The rows step across the limit with 1999
// and 2000 ms.
TEST(UdpStatistics, RidersInsideTheInnermostRing) {
    struct Case {
        const char* name;
        unsigned radius;
        bool ownStateSent;
        uint64_t ownAsOf;
        uint64_t worldTime;
        uint32_t seen;
    };
    for (const auto& c : std::vector<Case>{
             {"radius unset", 0, true, 10000, 10500, 0},
             {"own state not sent yet", 100, false, 0, 10500, 0},
             {"own state 2000 ms old", 100, true, 10000, 12000, 0},
             {"own state 1999 ms old", 100, true, 10000, 11999, 1},
             {"fresh own state", 100, true, 10000, 10500, 1},
         }) {
        UdpStatistics statistics;
        statistics.setInnermostDistance(c.radius);
        if (c.ownStateSent) statistics.inspectClientToServer(ownMessage(rider(OWN_ID, c.ownAsOf)), c.ownAsOf);
        // 50 away is inside a radius of 100; exactly 100 away is not.
        statistics.inspectServerToClient(
            datagram(1, {rider(RIDER_A, c.worldTime - 100, 30, 40), rider(RIDER_B, c.worldTime - 100, 100, 0)}),
            c.worldTime, HOST);
        const auto sample = statistics.getSample();
        EXPECT_EQ(sample.seenPlayers, c.seen) << c.name;
        EXPECT_EQ(sample.allSeenPlayers, c.seen) << c.name;
        // The trip duration comes from the riders counted as seen, so without any it has no value
        // at all.
        EXPECT_EQ(sample.tripDurationP50.hasValue(), c.seen != 0) << c.name;
        if (c.seen != 0) {
            EXPECT_EQ(sample.tripDurationP50.getValue(), 100) << c.name;
        }
    }
    // The distance is kept squared: 300 becomes 90000. Before it is set it is 0, which no squared
    // distance can be below, so nobody is inside.
    UdpStatistics statistics;
    EXPECT_EQ(statistics.getInnermostSquaredDistance(), 0.0);
    statistics.setInnermostDistance(300);
    EXPECT_EQ(statistics.getInnermostSquaredDistance(), 90000.0);
}

TEST(UdpStatistics, TripDurationPercentilesAndSeenPlayersAcrossWindows) {
    UdpStatistics statistics;
    statistics.setInnermostDistance(1000);
    statistics.inspectClientToServer(ownMessage(rider(OWN_ID, 5000)), 5000);
    std::vector<PlayerState> states;
    // Ages run from 10 to 100 ms in steps of 10, with ids 101 to 110. All riders stand at the
    // player's position and are thus inside the ring.
    for (int i = 1; i <= 10; ++i) states.push_back(rider(RIDER_A + i, 5000 - 10 * static_cast<uint64_t>(i)));
    statistics.inspectServerToClient(datagram(1, states), 5000, HOST);

    const auto first = statistics.getSample();
    // The percentile picks an existing value at index count times fraction, without interpolation:
    // index 5 of the sorted ten is 60, index 9 is 100.
    EXPECT_EQ(first.tripDurationP50.getValue(), 60);
    EXPECT_EQ(first.tripDurationP90.getValue(), 100);
    EXPECT_EQ(first.seenPlayers, 10U);

    // Rider 101 is seen again and rider 200 is new, so the window has 2 while the lifetime set
    // grows from 10 to 11. No own state is sent in this window, so the one from before the sample
    // still serves as the centre.
    statistics.inspectServerToClient(datagram(2, {rider(RIDER_A + 1, 5000), rider(RIDER_B, 5000)}), 5000, HOST);
    const auto second = statistics.getSample();
    EXPECT_EQ(second.seenPlayers, 2U);
    EXPECT_EQ(second.allSeenPlayers, 11U);
    EXPECT_EQ(second.tripDurationP90.getValue(), 0);
}

// Shared setup for watching another rider. The sample interval is fixed at 10 s because a watch
// that lasts through a whole window is measured against it.
class FanView : public ::testing::Test {
protected:
    void SetUp() override { statistics.setSampleInterval(std::chrono::seconds(10)); }

    // A server message carrying rider `id`'s state as of `asOf`, handled at world time `now`.
    void riderSeen(long long id, uint64_t asOf, uint64_t now) {
        // The number is raised for each message, so that none is taken for a repeated datagram.
        statistics.inspectServerToClient(datagram(++sequence, {rider(id, asOf)}), now, HOST);
    }

    UdpStatistics statistics;
    uint32_t sequence = 0;
};

TEST_F(FanView, WatchingOneRiderForTwoWholeWindows) {
    riderSeen(RIDER_A, 900, 1000);
    // Six states one second apart span five seconds: the first one starts the watch and adds no
    // time itself. The rider's state is 100 ms old at that moment, so the rider is not missing.
    for (uint64_t t = 1000; t <= 6000; t += 1000) statistics.inspectClientToServer(watching(RIDER_A, t), t);
    const auto first = statistics.getSample().fanView;
    EXPECT_EQ(first.userCount, 1U);
    EXPECT_EQ(first.duration, 5U);
    EXPECT_EQ(first.missingCount, 0U);
    EXPECT_EQ(first.profileId, RIDER_A);

    for (uint64_t t = 7000; t <= 16000; t += 1000) {
        // The rider's state is refreshed before each own state, which keeps it 100 ms old and
        // rules out starvation during the long watch.
        riderSeen(RIDER_A, t - 100, t);
        statistics.inspectClientToServer(watching(RIDER_A, t), t);
    }
    const auto second = statistics.getSample().fanView;
    // A watch carried over from the previous window counts its rider again, although no new watch
    // began. From 6000 to 16000 is the full ten seconds.
    EXPECT_EQ(second.userCount, 1U);
    EXPECT_EQ(second.duration, 10U) << "a carried-over watch reports the whole interval";
    EXPECT_EQ(second.starvationCount, 0U);
}

// Missing is decided when the watch begins, for a rider never seen or with a state at least 2000
// ms old. Starvation is decided when it ends, for a state at least 5000 ms old. A rider who was
// never seen counts as missing but not as starved as well.
TEST_F(FanView, MissingAndStarvedRiders) {
    struct Case {
        const char* name;
        uint64_t cachedAsOf;  // of rider A; 0: never seen
        uint64_t startWatching;
        uint64_t stopWatching;
        uint32_t missing, starved;
    };
    for (const auto& c : std::vector<Case>{
             {"fresh rider", 10000, 10000, 11000, 0, 0},
             {"never seen", 0, 10000, 11000, 1, 0},
             {"1999 ms old", 10000, 11999, 12000, 0, 0},
             {"2000 ms old", 10000, 12000, 13000, 1, 0},
             {"left 4999 ms after its state", 10000, 10000, 14999, 0, 0},
             {"left 5000 ms after its state", 10000, 10000, 15000, 0, 1},
         }) {
        // A local object instead of the fixture's, because the rider cached by one row would make
        // the rider of the "never seen" row known.
        UdpStatistics fresh;
        if (c.cachedAsOf != 0) {
            fresh.inspectServerToClient(datagram(1, {rider(RIDER_A, c.cachedAsOf)}), c.cachedAsOf, HOST);
        }
        fresh.inspectClientToServer(watching(RIDER_A, c.startWatching), c.startWatching);
        fresh.inspectClientToServer(watching(0, c.stopWatching), c.stopWatching);
        const auto fan = fresh.getSample().fanView;
        EXPECT_EQ(fan.missingCount, c.missing) << c.name;
        EXPECT_EQ(fan.starvationCount, c.starved) << c.name;
    }
}

TEST_F(FanView, AbsentWhenNobodyWasWatched) {
    statistics.inspectClientToServer(watching(0, 1000), 1000);
    EXPECT_FALSE(statistics.getSample().toJson().isMember("fanView"));

    statistics.inspectClientToServer(watching(RIDER_A, 2000), 2000);
    statistics.inspectClientToServer(watching(0, 3000), 3000);
    // Each getSample() call here closes a window, so these two lines cannot be swapped or merged:
    // the first takes the window with the watch, the second the empty one after it.
    EXPECT_TRUE(statistics.getSample().toJson().isMember("fanView")) << "watched during the window";
    EXPECT_FALSE(statistics.getSample().toJson().isMember("fanView")) << "nothing carried over";
}

TEST_F(FanView, TheWatchedRidersOwnValuesDistanceAndJson) {
    statistics.inspectClientToServer(ownMessage(rider(OWN_ID, 900, 0, 0)), 900);
    statistics.inspectClientToServer(watching(RIDER_A, 1000), 1000);
    PlayerState a = rider(RIDER_A, 1000, 3, 4);
    // The watched rider focuses on their own id, as a rider who watches nobody does. The other
    // rider below has A as focus, so values looked up by focused id instead of player id would
    // pick up the wrong 999 W.
    a.set_focused_player_id(RIDER_A);
    a.set_speed_in_millimeters_per_hour(36000000);
    a.set_power_output(250);
    a.set_cadence(88);
    a.set_heart_rate_in_bpm(150);
    a.set_elevation_climbed_in_meters(12);
    // Someone else watching A is not A: their values must not become A's.
    PlayerState other = rider(RIDER_B, 1000, 500, 500);
    other.set_focused_player_id(RIDER_A);
    other.set_power_output(999);
    statistics.inspectServerToClient(datagram(1, {a, other}), 1000, HOST);
    // A second own state is needed to give the watch a length, 1000 to 3000 being 2 s. It also
    // puts the player at the origin, from where A at (3, 4) is 5 away.
    statistics.inspectClientToServer(watching(RIDER_A, 3000), 3000);

    // An assertion that ends the test, because the next line dereferences the pointer.
    ASSERT_NE(statistics.getLatestInfoFromFanViewedPlayer(), nullptr);
    EXPECT_EQ(statistics.getLatestInfoFromFanViewedPlayer()->playerId, RIDER_A);
    EXPECT_EQ(statistics.getLatestFanViewedPlayerId(), RIDER_A);

    const auto sample = statistics.getSample();
    Json::Value expected(Json::objectValue);
    expected["userCount"] = 1U;
    expected["starvationCount"] = 0U;
    expected["missingCount"] = 1U;  // A had not been seen when watching began
    expected["profileId"] = Json::Int64(RIDER_A);
    expected["speed"] = 36000000;
    expected["power"] = 250U;
    expected["cadence"] = 88U;
    expected["heartRate"] = 150U;
    expected["elevation"] = 12U;
    expected["duration"] = Json::UInt64(2);
    expected["position"] = "4.000000,3.000000";
    expected["distance"] = 5.0;
    EXPECT_EQ(sample.toJson()["fanView"], expected) << sample.toJson()["fanView"].toStyledString();
}

TEST_F(FanView, TimeWatchingNobodyAddsNoDuration) {
    statistics.inspectClientToServer(watching(RIDER_A, 1000), 1000);
    statistics.inspectClientToServer(watching(0, 3000), 3000);
    // The change from nobody to B starts a new watch at 8000. The time since 3000 belongs to no
    // rider, and A and B count as two users.
    statistics.inspectClientToServer(watching(RIDER_B, 8000), 8000);
    statistics.inspectClientToServer(watching(RIDER_B, 9000), 9000);
    const auto fan = statistics.getSample().fanView;
    EXPECT_EQ(fan.userCount, 2U);
    EXPECT_EQ(fan.duration, 3U) << "2 s on A and 1 s on B, not the 5 s in between";
}

TEST_F(FanView, ResetForgetsTheWatchedRider) {
    statistics.inspectClientToServer(watching(RIDER_A, 1000), 1000);
    // The reset comes without a sample in between, so the watch begun above would still appear in
    // the next sample if it were not cleared.
    statistics.reset();
    EXPECT_EQ(statistics.getLatestFanViewedPlayerId(), 0);
    EXPECT_EQ(statistics.getLatestInfoFromFanViewedPlayer(), nullptr);
    EXPECT_FALSE(statistics.getSample().toJson().isMember("fanView"));
}

TEST(UdpStatisticsCache, OlderStatesNeverReplaceNewerOnes) {
    UdpStatistics statistics;
    // The watch is set up first because the cached state can be read only through the accessor for
    // the watched rider.
    statistics.inspectClientToServer(watching(RIDER_A, 1000), 1000);
    statistics.registerPlayerStateInfo(rider(RIDER_A, 5000, 1, 2));
    // Datagrams can arrive out of order, so a state from 4000 may follow one from 5000. Time and
    // position must both stay those of the newer state, not a mixture of the two.
    statistics.registerPlayerStateInfo(rider(RIDER_A, 4000, 9, 9));
    const auto* info = statistics.getLatestInfoFromFanViewedPlayer();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->time, 5000U);
    EXPECT_EQ(info->x, 1.0f);
    EXPECT_EQ(info->z, 2.0f);
}
