// Counters written from several threads while another samples: nothing may be lost or counted twice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "QavraNetwork/ConnectivityInfo.h"
#include "qavra_protocol.pb.h"
#include "resources/ResourcesStatistics.h"
#include "service/GameClientStatistics.h"
#include "tcp/TcpStatistics.h"
#include "udp/UdpStatistics.h"

using namespace std::chrono_literals;
using qavra_network::ConnectivityInfo;
using qavra_network::GameClientStatistics;
using qavra_network::ResourcesStatistics;
using qavra_network::TcpStatistics;
using qavra_network::UdpStatistics;

namespace {

constexpr int WRITERS = 4;
// Each test makes 4 * 2000 = 8000 write calls, and the expected totals are derived from these two
// constants.
constexpr int ROUNDS = 2000;

// Runs the writers while the sampler keeps sampling, then samples once more after they are done.
template <typename Write, typename Sample>
void writeWhileSampling(Write write, Sample sample) {
    std::atomic<bool> writing{true};
    // The sample callable runs on this one thread while the writers are active, so it may add to
    // plain local variables without a lock. The write callable runs on four threads at once and
    // must only touch things that tolerate that.
    std::thread sampler([&] {
        while (writing.load()) sample();
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
        // The writer number is captured by value because the loop variable changes while earlier
        // threads are already running.
        writers.emplace_back([&write, w] {
            for (int i = 0; i < ROUNDS; ++i) write(w, i);
        });
    }
    // The order matters: the flag may drop only once the writers are done, and the sampler must be
    // joined before the last sample runs on the calling thread. That sample collects whatever was
    // written after the sampler's final pass, and the joins make the plain totals visible here
    // without a race.
    for (auto& writer : writers) writer.join();
    writing = false;
    sampler.join();
    sample();
}

}  // namespace

TEST(StatisticsThreads, TcpWindowsAddUpToTheTotals) {
    TcpStatistics statistics;
    uint64_t timeouts = 0, parseErrors = 0, decodeErrors = 0, bytesIn = 0, latencies = 0;
    qavra::protobuf::ServerToClient message;
    message.set_send_time(500);
    writeWhileSampling(
        [&](int, int) {
            statistics.increaseConnectionTimeoutCount();
            statistics.increaseParseErrorCount();
            statistics.increaseEncryptionDecodeError();
            statistics.registerNetUseIn(3);
            statistics.inspectServerToClient(message, 1000, "relay");
        },
        [&] {
            // Each sample is expected to cover only what came in since the one before, so the sums
            // over all windows must equal the number of writes. An increment lost between reading
            // and resetting makes a sum too small, one reported in two windows makes it too large.
            const auto sample = statistics.getSample();
            timeouts += sample.connectionTimeoutCount;
            parseErrors += sample.parseErrorCount;
            decodeErrors += sample.decodeErrorCount;
            bytesIn += sample.netIn;
            latencies += sample.oneLegLatency.count;
            ConnectivityInfo info;
            statistics.getConnectionMetrics(info);
        });
    constexpr uint64_t TOTAL = WRITERS * ROUNDS;
    EXPECT_EQ(timeouts, TOTAL);
    EXPECT_EQ(parseErrors, TOTAL);
    EXPECT_EQ(decodeErrors, TOTAL);
    EXPECT_EQ(bytesIn, 3 * TOTAL);
    EXPECT_EQ(latencies, TOTAL);
    ConnectivityInfo info;
    statistics.getConnectionMetrics(info);
    // Unlike the samples, this count is expected to run on across windows: one call at the end
    // gives all 8000 although getSample has been called many times.
    EXPECT_EQ(info.tcpConnectionTimeoutCount, TOTAL);
}

TEST(StatisticsThreads, UdpWindowsAddUpToTheTotals) {
    UdpStatistics statistics;
    uint64_t timeouts = 0, sendErrors = 0, received = 0, statesSent = 0, queueSamples = 0;
    // One writer feeds datagrams in order like the UDP loop; the others report events like other threads.
    writeWhileSampling(
        [&](int writer, int i) {
            statistics.incrementConnectionTimeoutCount();
            statistics.increaseSendErrorCount();
            statistics.registerServerToClientQueueStatistics(i, 1);
            // Sequence numbers must arrive in order from one source; four writers would repeat and
            // interleave them, and the loss count expected below would no longer be zero.
            if (writer == 0) {
                qavra::protobuf::ServerToClient message;
                message.set_send_time(1);
                // Rounds 0 to 1999 give the numbers 1 to 2000 without a gap.
                message.set_sequence_number(static_cast<uint32_t>(i + 1));
                statistics.inspectServerToClient(message, 1000, "relay");
                qavra::protobuf::ClientToServer own;
                own.set_player_id(1);
                own.set_send_time(static_cast<uint64_t>(i));
                own.mutable_player_state()->set_player_id(1);
                // The focus moves between player 7 and the player's own id 1: rounds 0, 3 and 6
                // name 7, rounds 1, 2, 4 and 5 name 1.
                own.mutable_player_state()->set_focused_player_id(i % 3 == 0 ? 7 : 1);
                statistics.inspectClientToServer(own, static_cast<uint64_t>(i) * 100);
                statistics.getLatestInfoFromFanViewedPlayer();
            }
        },
        [&] {
            const auto sample = statistics.getSample();
            timeouts += sample.connectionTimeout;
            sendErrors += sample.sendErrorCount;
            received += sample.datagramsReceived;
            statesSent += sample.playerStatesSent;
            queueSamples += sample.serverToClientQueueDelay.count;
            sample.toJson();
            ConnectivityInfo info;
            statistics.getConnectionMetrics(info);
            statistics.setSampleInterval(1s);
        });
    constexpr uint64_t TOTAL = WRITERS * ROUNDS;
    EXPECT_EQ(timeouts, TOTAL);
    EXPECT_EQ(sendErrors, TOTAL);
    EXPECT_EQ(queueSamples, TOTAL);
    // Only writer 0 feeds datagrams and player states, so these two totals are 2000, not 8000.
    EXPECT_EQ(received, static_cast<uint64_t>(ROUNDS));
    EXPECT_EQ(statesSent, static_cast<uint64_t>(ROUNDS));
    ConnectivityInfo info;
    statistics.getConnectionMetrics(info);
    EXPECT_EQ(info.udpDatagramsLost, 0U);
    EXPECT_EQ(info.udpDatagramsReceived, static_cast<uint32_t>(ROUNDS));
}

TEST(StatisticsThreads, GameProvidersAndResourcesFromSeveralThreads) {
    GameClientStatistics game;
    auto resources = std::make_shared<ResourcesStatistics>();
    // Atomic because all four writers increment it, whereas the totals in the other tests are
    // touched by one thread at a time.
    std::atomic<int> registered{0};
    writeWhileSampling(
        [&](int writer, int i) {
            // One name per writer, removed again before its next round, so no registration meets a
            // name still in use and all 8000 must succeed.
            const std::string name = "p" + std::to_string(writer);
            if (game.registerTelemetryJson(name, [i](std::chrono::seconds) { return Json::Value(i); })) ++registered;
            game.deregisterTelemetryJson(name);
            // Rounds 0, 200 and so on up to 1800 make ten calls per writer.
            if (i % 200 == 0) resources->getInfo();
        },
        [&] {
            game.toJson(1s);
            resources->getSample();
        });
    EXPECT_EQ(registered.load(), WRITERS * ROUNDS);
    // Every provider has been removed by now, so the result must be an empty object, which JsonCpp
    // does not treat as equal to a null value.
    EXPECT_EQ(game.toJson(1s), Json::Value(Json::objectValue));
}
