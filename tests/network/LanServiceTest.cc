#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LanServiceFixture.h"
#include "LogCapture.h"
#include "MdnsWire.h"
#include "lan/LanExerciseDeviceService.h"
#include "lan/LanReporter.h"
#include "peers/PeerControl.h"
#include "support/PeerProcess.h"
#include "support/TestEnv.h"
#include "util/Logger.h"

using namespace qavra_network;
using namespace std::chrono_literals;
using namespace qavra::test;

namespace {

// The loopback responder and its devices.
struct DevicePeer {
    qavra::test::PeerProcess process;
    int controlPort = 0;
    uint16_t mdnsPort = 0;

    DevicePeer() {
        auto ready = qavra::test::parseJsonText(
            process.start({qavra::test::python(), qavra::test::peerScript("mdns_device.py")}));
        controlPort = ready["control_port"].asInt();
        mdnsPort = static_cast<uint16_t>(ready["mdns_port"].asUInt());
    }
    // More of the device in `options`: "listen", "addresses", "silent", "txt" (see the peer).
    uint16_t addDevice(const std::string& service, const std::string& instance, bool refuse = false,
                       Json::Value options = Json::Value(Json::objectValue)) {
        Json::Value body = std::move(options);
        body["service"] = service;
        body["instance"] = instance;
        if (!body.isMember("txt")) body["txt"]["serial"] = "SN-" + instance.substr(0, instance.find('.'));
        body["refuse"] = refuse;
        return static_cast<uint16_t>(controlJson(controlPort, "POST", "/device", body)["port"].asUInt());
    }
    Json::Value instanceBody(const std::string& instance) {
        Json::Value body;
        body["instance"] = instance;
        return body;
    }
    void listen(const std::string& instance) { controlJson(controlPort, "POST", "/listen", instanceBody(instance)); }
    void refuse(const std::string& instance) { controlJson(controlPort, "POST", "/refuse", instanceBody(instance)); }
    void goodbye(const std::string& instance) { controlJson(controlPort, "POST", "/goodbye", instanceBody(instance)); }
    uint16_t republish(const std::string& instance) {
        return static_cast<uint16_t>(
            controlJson(controlPort, "POST", "/republish", instanceBody(instance))["port"].asUInt());
    }
    void leaveUnanswered(int srvQueries) {
        Json::Value body;
        body["srv"] = srvQueries;
        controlJson(controlPort, "POST", "/unanswered", body);
    }
    // ptr false: queries with a PTR question go unanswered.
    void answering(bool on, bool ptr = true) {
        Json::Value body;
        body["on"] = on;
        body["ptr"] = ptr;
        controlJson(controlPort, "POST", "/answering", body);
    }
    void announce(const std::vector<std::string>& instances, const std::string& order) {
        Json::Value body;
        for (const auto& instance : instances) body["instances"].append(instance);
        body["order"] = order;
        controlJson(controlPort, "POST", "/announce", body);
    }
    void send(const std::string& instance, const std::string& service, const std::string& bytesHex,
              std::vector<int> chunks = {}) {
        Json::Value body;
        body["instance"] = instance;
        body["service"] = service;
        body["hex"] = bytesHex;
        body["chunks"] = Json::Value(Json::arrayValue);
        for (int c : chunks) body["chunks"].append(c);
        controlJson(controlPort, "POST", "/send", body);
    }
    // accepts: first wait (a while) for that many connections accepted by the device.
    Json::Value received(const std::string& instance, const std::string& service, int accepts = 0) {
        Json::Value body;
        body["instance"] = instance;
        body["service"] = service;
        body["accepts"] = accepts;
        return controlJson(controlPort, "POST", "/received", body);
    }
    int flood(const std::string& service, const std::string& prefix, int count, bool resolved) {
        Json::Value body;
        body["service"] = service;
        body["prefix"] = prefix;
        body["count"] = count;
        body["resolved"] = resolved;
        return controlJson(controlPort, "POST", "/flood", body)["sent"].asInt();
    }
    void setTxt(const std::string& instance, const std::map<std::string, std::string>& txt) {
        Json::Value body = instanceBody(instance);
        body["txt"] = Json::Value(Json::objectValue);
        for (const auto& [key, value] : txt) body["txt"][key] = value;
        controlJson(controlPort, "POST", "/txt", body);
    }
    // Answers with one large TXT record of the device each, keys never sent before.
    void txtFlood(const std::string& instance, int answers, int strings, int size) {
        Json::Value body = instanceBody(instance);
        body["answers"] = answers;
        body["strings"] = strings;
        body["size"] = size;
        controlJson(controlPort, "POST", "/txtflood", body);
    }
    void resetConnections(const std::string& instance, bool on) {
        Json::Value body;
        body["instance"] = instance;
        body["on"] = on;
        controlJson(controlPort, "POST", "/reset", body);
    }
    void close(const std::string& instance, const std::string& service) {
        Json::Value body;
        body["instance"] = instance;
        body["service"] = service;
        controlJson(controlPort, "POST", "/close", body);
    }
};

struct LanServiceTest : qavra::test::LanServiceFixture {
    DevicePeer peer;

    void makeService(std::chrono::seconds inactivity = 30s, std::chrono::seconds connecting = 3s,
                     LanExerciseDeviceService::ReconnectBackoff backoff = {}, std::chrono::seconds discovery = 1s,
                     LanExerciseDeviceService::QuerySpacing spacing = {}) {
        LanExerciseDeviceService::DiscoveryNetwork network;
        network.destination = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), peer.mdnsPort);
        network.listInterfaces = [] {
            return std::optional<std::vector<LanExerciseDeviceService::InterfaceAddress>>(
                {{"lo", asio::ip::address_v4::loopback(), asio::ip::make_address_v4("255.0.0.0")}});
        };
        service = std::make_unique<LanExerciseDeviceService>(statistics, 0, false, discovery, 20ms, connecting,
                                                             inactivity, network, backoff, spacing);
        watch();
    }

    // How many of the queries the responder has received are the SRV query for the instance.
    int srvQueries(const std::string& instance) {
        uint8_t expected[mdns::QUERY_BUFFER_SIZE];
        const size_t length = mdns::buildQuery(mdns::TYPE_SRV, {instance}, false, expected);
        const std::string wanted = hex(std::vector<uint8_t>(expected, expected + length));
        const Json::Value queries = controlJson(peer.controlPort, "GET", "/queries")["queries"];
        int count = 0;
        for (const auto& query : queries) count += query.asString() == wanted;
        return count;
    }

    // Sends an answer naming a new device and waits for its report: every answer sent to the service before it has
    // been handled by then.
    void fence(const std::string& prefix) {
        ASSERT_EQ(peer.flood(kWahoo, prefix, 1, false), 1);
        discover(kWahoo, prefix + "-0." + kWahoo);
    }

    int reportsOf(uint32_t handle, std::optional<NetworkRequestOutcome> outcome = std::nullopt) {
        std::lock_guard lock(reports.mutex);
        int count = 0;
        for (const auto& info : reports.statuses)
            count += info.handle == handle && (!outcome || info.outcome == *outcome);
        return count;
    }
};

}  // namespace

TEST_F(LanServiceTest, StartScanNeedsBothCallbacks) {
    LanExerciseDeviceService bare(statistics, 0, false, 1s, 100ms, 5s, 30s);
    EXPECT_FALSE(bare.startScan());
    bare.registerStatusCallback([](const LanExerciseDeviceInfo&) {});
    EXPECT_FALSE(bare.startScan());
}

TEST_F(LanServiceTest, DiscoversDevicesWithHandlesAttributesAndQueries) {
    const std::string qavraName = "Box." + kQavra;
    const std::string wahooName = "Box." + kWahoo;
    peer.addDevice(kQavra, qavraName);
    peer.addDevice(kWahoo, wahooName);
    makeService();
    ASSERT_TRUE(service->startScan());
    ASSERT_TRUE(service->startScan()) << "a second start is accepted and changes nothing";

    const uint32_t qavra = discover(kQavra, qavraName);
    const uint32_t wahoo = discover(kWahoo, wahooName);
    EXPECT_NE(qavra, wahoo);
    EXPECT_LE(std::max(qavra, wahoo), 2u) << "the same device seen again keeps its handle";
    {
        std::lock_guard lock(reports.mutex);
        for (const auto& info : reports.statuses) {
            EXPECT_EQ(info.status, kDiscovered);
            EXPECT_EQ(info.outcome, NetworkRequestOutcome::OK);
            EXPECT_EQ(info.attributes.at("serial"), "SN-Box");
        }
    }
    // The answers to every later query name both again and change nothing: the game hears of each device once. The
    // marker is first named by a later query, whose answers name the two devices before it.
    peer.addDevice(kWahoo, "Marker." + kWahoo);
    discover(kWahoo, "Marker." + kWahoo);
    EXPECT_EQ(reportsOf(qavra), 1);
    EXPECT_EQ(reportsOf(wahoo), 1);

    auto queries = controlJson(peer.controlPort, "GET", "/queries")["queries"];
    ASSERT_GE(queries.size(), 1u);
    uint8_t expected[mdns::QUERY_BUFFER_SIZE];
    const size_t length = mdns::buildQuery(mdns::TYPE_PTR, {kQavra, kWahoo}, false, expected);
    EXPECT_EQ(queries[0].asString(), hex(std::vector<uint8_t>(expected, expected + length)));

    service->stopScan();
    service.reset();
    auto json = statistics->getSample().toJson();
    ASSERT_FALSE(json.isNull());
    EXPECT_FALSE(json["scanning"].asBool());
    EXPECT_EQ(json["devices"].asUInt(), 3u);
    EXPECT_EQ(json["sockets"]["min"].asInt(), 1);
    EXPECT_GT(json["mdnsBytesIn"].asUInt64(), 0u);
    EXPECT_GE(json["mdnsBytesOut"].asUInt64(), 79u);
}

TEST_F(LanServiceTest, InvalidHandlesAreRefusedAndCounted) {
    makeService();
    EXPECT_EQ(service->connect(0, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::LAN_EXERCISE_DEVICE_INVALID_HANDLE);
    EXPECT_EQ(service->disconnect(1), NetworkRequestOutcome::LAN_EXERCISE_DEVICE_INVALID_HANDLE);
    EXPECT_EQ(service->sendMessage(7, {1, 2}), NetworkRequestOutcome::LAN_EXERCISE_DEVICE_INVALID_HANDLE);
    ASSERT_TRUE(service->startScan());  // the first query cycle hands the count over
    service.reset();
    EXPECT_EQ(statistics->getSample().toJson()["handleError"].asUInt(), 3u);
}

TEST_F(LanServiceTest, QavraFramesSplitAndCoalescedAndMessagesBothWays) {
    const std::string name = "Trainer." + kQavra;
    peer.addDevice(kQavra, name);
    // The statistics are checked after the device hangs up; its automatic reconnection (tested on its own
    // below) must not come back in the meantime.
    LanExerciseDeviceService::ReconnectBackoff noReconnection;
    noReconnection.wait = [](std::chrono::milliseconds) { return std::chrono::milliseconds(std::chrono::hours(24)); };
    makeService(30s, 3s, noReconnection);
    ASSERT_TRUE(service->startScan());
    const uint32_t handle = discover(kQavra, name);

    // Not connected yet: the message is dropped and reported with 34.
    EXPECT_EQ(service->sendMessage(handle, {9, 9}), NetworkRequestOutcome::OK);
    waitStatus(handle, kDiscovered, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_INVALID_STATUS);

    ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>(true)), NetworkRequestOutcome::OK);
    waitStatus(handle, kConnected, NetworkRequestOutcome::OK);

    // A frame split inside its header, then a header-only frame and a frame coalesced in one write.
    peer.send(name, kQavra, "8a9a0300414243" "8a9a0000" "8a9a020001ff", {1, 4, 1, 3});
    ASSERT_TRUE(reports.waitFor([&] { return reports.messages.size() >= 3; }));
    {
        std::lock_guard lock(reports.mutex);
        EXPECT_EQ(hex(reports.messages[0].second), "8a9a0300414243");
        EXPECT_EQ(hex(reports.messages[1].second), "8a9a0000");
        EXPECT_EQ(hex(reports.messages[2].second), "8a9a020001ff");
        EXPECT_EQ(reports.messages[0].first, handle);
    }

    // Messages go out as given, whole and in order.
    std::vector<uint8_t> big(3000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(service->sendMessage(handle, {1, 2, 3}), NetworkRequestOutcome::OK);
    EXPECT_EQ(service->sendMessage(handle, big), NetworkRequestOutcome::OK);
    const std::string expected = "010203" + hex(big);
    std::string got;
    for (int i = 0; i < 200 && got != expected; ++i) {
        std::this_thread::sleep_for(50ms);
        got = peer.received(name, kQavra)["hex"].asString();
    }
    EXPECT_EQ(got, expected);

    // The device hangs up: disconnected with OK.
    const size_t before = reportCount();
    peer.close(name, kQavra);
    waitStatus(handle, kDisconnected, NetworkRequestOutcome::OK, before);

    auto json = statistics->getSample().toJson();
    EXPECT_EQ(json["msgBytesIn"].asUInt64(), 7u + 4u + 6u);
    EXPECT_EQ(json["msgBytesOut"].asUInt64(), 3u + big.size());
    EXPECT_EQ(json["invalidStatus"].asUInt(), 1u);
    EXPECT_FALSE(json.isMember("device"));
}

// A caller told of a connection or a hang-up finds the statistics already saying so: the connected device is
// recorded before the report goes out.
TEST_F(LanServiceTest, ConnectedDeviceIsInTheStatisticsBeforeItsStatusIsReported) {
    const std::string name = "Meter." + kQavra;
    peer.addDevice(kQavra, name);
    LanExerciseDeviceService::ReconnectBackoff noReconnection;
    noReconnection.wait = [](std::chrono::milliseconds) { return std::chrono::milliseconds(std::chrono::hours(24)); };
    makeService(30s, 3s, noReconnection);
    std::vector<std::pair<LanExerciseDeviceStatus, bool>> seen;  // status, whether a device was recorded
    service->registerStatusCallback([this, &seen](const LanExerciseDeviceInfo& info) {
        std::lock_guard lock(reports.mutex);
        if (info.status == kConnected || info.status == kDisconnected) {
            seen.emplace_back(info.status, statistics->getSample().connectedDevice.has_value());
        }
        reports.statuses.push_back(info);
        reports.changed.notify_all();
    });
    ASSERT_TRUE(service->startScan());
    const uint32_t handle = discover(kQavra, name);
    ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
    waitStatus(handle, kConnected, NetworkRequestOutcome::OK);
    const size_t before = reportCount();
    peer.close(name, kQavra);
    waitStatus(handle, kDisconnected, NetworkRequestOutcome::OK, before);
    service.reset();

    const std::vector<std::pair<LanExerciseDeviceStatus, bool>> expected{{kConnected, true}, {kDisconnected, false}};
    EXPECT_EQ(seen, expected);
}

TEST_F(LanServiceTest, WahooFramesAndLongBodiesStayWhole) {
    const std::string name = "Kickr." + kWahoo;
    peer.addDevice(kWahoo, name);
    makeService();
    ASSERT_TRUE(service->startScan());
    const uint32_t handle = discover(kWahoo, name);
    ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
    waitStatus(handle, kConnected);

    std::vector<uint8_t> longBody(2000, 0x5A);
    const std::string longFrame = "01020304" "07d0" + hex(longBody);
    peer.send(name, kWahoo, "ffeeddcc0002abcd" + longFrame + "000000000000", {3, 5});
    ASSERT_TRUE(reports.waitFor([&] { return reports.messages.size() >= 3; }));
    std::lock_guard lock(reports.mutex);
    EXPECT_EQ(hex(reports.messages[0].second), "ffeeddcc0002abcd");
    EXPECT_EQ(hex(reports.messages[1].second), longFrame);
    EXPECT_EQ(hex(reports.messages[2].second), "000000000000");
}

TEST_F(LanServiceTest, InvalidQavraHeaderDisconnectsWithSendingError) {
    const std::string name = "Bad." + kQavra;
    peer.addDevice(kQavra, name);
    makeService();
    ASSERT_TRUE(service->startScan());
    const uint32_t handle = discover(kQavra, name);
    ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
    waitStatus(handle, kConnected);
    peer.send(name, kQavra, "8b9a0100ff");
    waitStatus(handle, kDisconnected, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_SENDING_MESSAGE);
    std::lock_guard lock(reports.mutex);
    EXPECT_TRUE(reports.messages.empty());
}

TEST_F(LanServiceTest, RefusedConnectionReportsRefusalThenTimesOut) {
    const std::string name = "Gone." + kQavra;
    peer.addDevice(kQavra, name, /*refuse=*/true);
    makeService(30s, 2s);
    ASSERT_TRUE(service->startScan());
    const uint32_t handle = discover(kQavra, name);
    ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
    const auto refused = waitStatus(handle, kDiscovered, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_CONNECTION_REFUSED);
    EXPECT_EQ(refused.name, name);
    waitStatus(handle, kDisconnected, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_CONNECTING);
    service.reset();
    EXPECT_GE(statistics->getSample().toJson()["connectionRefused"].asUInt(), 1u);
}

TEST_F(LanServiceTest, InactiveDeviceIsDroppedAndReconnectedByDiscovery) {
    const std::string name = "Quiet." + kQavra;
    peer.addDevice(kQavra, name);
    makeService(/*inactivity=*/1s);
    ASSERT_TRUE(service->startScan());
    const uint32_t handle = discover(kQavra, name);
    ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
    waitStatus(handle, kConnected);
    const size_t afterFirst = reportCount();
    waitStatus(handle, kDisconnected, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_CONNECTING, afterFirst);
    // No call from the game: the next answer connects it again.
    waitStatus(handle, kConnected, NetworkRequestOutcome::OK, afterFirst);
    int accepts = 0;
    for (int i = 0; i < 100 && accepts < 2; ++i) {  // the peer counts on its own accept thread
        accepts = peer.received(name, kQavra)["accepts"].asInt();
        if (accepts < 2) std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(accepts, 2);
    service.reset();
    EXPECT_GE(statistics->getSample().toJson()["connectionTimeout"].asUInt(), 1u);
}

TEST_F(LanServiceTest, GameDisconnectReportsOkAndDeviceIsDiscoveredAgain) {
    const std::string name = "Again." + kQavra;
    peer.addDevice(kQavra, name);
    makeService();
    ASSERT_TRUE(service->startScan());
    const uint32_t handle = discover(kQavra, name);
    ASSERT_EQ(service->connect(handle, 10s, 10s, Optional<bool>(false)), NetworkRequestOutcome::OK);
    waitStatus(handle, kConnected);
    // Connecting a connected device is refused with 34.
    const size_t connected = reportCount();
    ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
    waitStatus(handle, kConnected, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_INVALID_STATUS, connected);
    const size_t before = reportCount();
    EXPECT_EQ(service->disconnect(handle), NetworkRequestOutcome::OK);
    waitStatus(handle, kDisconnected, NetworkRequestOutcome::OK, before);
    const size_t afterDisconnect = reportCount();
    waitStatus(handle, kDiscovered, NetworkRequestOutcome::OK, afterDisconnect);
}

TEST_F(LanServiceTest, SpoofedAnswerFloodKeepsTheTableBoundedAndConnectedDevices) {
    const std::string real = "Real." + kQavra;
    peer.addDevice(kQavra, real);
    makeService();
    ASSERT_TRUE(service->startScan());
    const uint32_t handle = discover(kQavra, real);
    ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
    waitStatus(handle, kConnected);

    // Anyone on the network can answer: thousands of names, unresolved ones and ones with an address.
    ASSERT_EQ(peer.flood(kQavra, "Spoof", 3000, false), 3000);
    ASSERT_EQ(peer.flood(kWahoo, "Fake", 1000, true), 1000);
    // The responder names this one in every later answer, so it arrives even if the flood overflowed the socket;
    // the answers before it on the socket have all been handled by then.
    const std::string marker = "Marker." + kWahoo;
    peer.addDevice(kWahoo, marker);
    const uint32_t markerHandle = discover(kWahoo, marker);

    uint32_t highest = 0;
    size_t spoofReports = 0;
    {
        std::lock_guard lock(reports.mutex);
        for (const auto& info : reports.statuses) {
            highest = std::max(highest, info.handle);
            if (info.name.rfind("Spoof-", 0) == 0 || info.name.rfind("Fake-", 0) == 0) ++spoofReports;
            EXPECT_FALSE(info.handle == handle && info.status == kDisconnected) << "the connected device stays";
        }
    }
    EXPECT_GT(highest, 2 * LanExerciseDeviceService::MAX_DEVICES) << "the flood reached the service";
    EXPECT_EQ(markerHandle, highest);
    // Each spoofed name is reported once, by the answer that brought it, and never again.
    EXPECT_EQ(spoofReports, highest - 2);

    // The connected device keeps its handle and its traffic.
    peer.send(real, kQavra, "8a9a0100aa");
    ASSERT_TRUE(reports.waitFor([&] { return !reports.messages.empty(); }));
    {
        std::lock_guard lock(reports.mutex);
        EXPECT_EQ(reports.messages[0].first, handle);
    }
    service.reset();
    auto json = statistics->getSample().toJson();
    EXPECT_EQ(json["devices"].asUInt(), LanExerciseDeviceService::MAX_DEVICES);
    EXPECT_EQ(json["devicesEvicted"].asUInt(), highest - LanExerciseDeviceService::MAX_DEVICES)
        << "every device beyond the bound pushed an older one out";
}

// A handle whose device was pushed out of the table names nothing: calls on it are refused, not answered OK.
TEST_F(LanServiceTest, EvictedHandleIsRefused) {
    const std::string real = "Real." + kQavra;
    peer.addDevice(kQavra, real);
    makeService();
    ASSERT_TRUE(service->startScan());
    ASSERT_EQ(discover(kQavra, real), 1u);
    const int spoofed = static_cast<int>(LanExerciseDeviceService::MAX_DEVICES) + 4;
    ASSERT_EQ(peer.flood(kQavra, "Spoof", spoofed, false), spoofed);
    const std::string marker = "Marker." + kWahoo;
    peer.addDevice(kWahoo, marker);
    const uint32_t markerHandle = discover(kWahoo, marker);
    ASSERT_GT(markerHandle, LanExerciseDeviceService::MAX_DEVICES) << "the flood filled the table";

    // The oldest unresolved devices went first.
    const uint32_t evicted = 2;
    EXPECT_EQ(service->connect(evicted, 0s, 0s, Optional<bool>()),
              NetworkRequestOutcome::LAN_EXERCISE_DEVICE_INVALID_HANDLE);
    EXPECT_EQ(service->sendMessage(evicted, {1, 2}), NetworkRequestOutcome::LAN_EXERCISE_DEVICE_INVALID_HANDLE);
    EXPECT_EQ(service->disconnect(evicted), NetworkRequestOutcome::LAN_EXERCISE_DEVICE_INVALID_HANDLE);
    EXPECT_EQ(service->sendMessage(markerHandle, {1, 2}), NetworkRequestOutcome::OK) << "a handle in the table";
}

TEST_F(LanServiceTest, MessagesFromManyThreadsAllGoOutWhole) {
    const std::string name = "Busy." + kQavra;
    peer.addDevice(kQavra, name);
    makeService();
    ASSERT_TRUE(service->startScan());
    const uint32_t handle = discover(kQavra, name);
    ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
    waitStatus(handle, kConnected);

    constexpr int kThreads = 8;
    constexpr int kPerThread = 250;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                service->sendMessage(handle, {0xEE, uint8_t(t), uint8_t(i >> 8), uint8_t(i)});
            }
        });
    }
    for (auto& producer : producers) producer.join();

    const size_t expectedLength = kThreads * kPerThread * 4 * 2;  // hex digits
    std::string got;
    for (int i = 0; i < 400 && got.size() < expectedLength; ++i) {
        std::this_thread::sleep_for(50ms);
        got = peer.received(name, kQavra)["hex"].asString();
    }
    ASSERT_EQ(got.size(), expectedLength);
    // Each producer's messages arrive whole and in its own order.
    std::vector<int> next(kThreads, 0);
    for (size_t at = 0; at < got.size(); at += 8) {
        ASSERT_EQ(got.substr(at, 2), "ee") << "at byte " << at / 2;
        const int t = std::stoi(got.substr(at + 2, 2), nullptr, 16);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(std::stoi(got.substr(at + 4, 4), nullptr, 16), next[static_cast<size_t>(t)]++);
    }
}

TEST_F(LanServiceTest, DeviceResettingEveryConnectionIsReconnectedWithGrowingWaits) {
    const std::string name = "Flaky." + kQavra;
    peer.addDevice(kQavra, name);
    // The waits asked for are recorded and none is waited, so the test sees the back-off without a clock.
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> waits;
    LanExerciseDeviceService::ReconnectBackoff backoff;
    backoff.first = 100ms;
    backoff.longest = 1000ms;
    backoff.wait = [&](std::chrono::milliseconds wait) {
        std::lock_guard lock(mutex);
        waits.push_back(wait);
        return 0ms;
    };
    auto recorded = [&] {
        std::lock_guard lock(mutex);
        return waits;
    };
    makeService(30s, 3s, backoff);
    ASSERT_TRUE(service->startScan());
    const uint32_t handle = discover(kQavra, name);

    // The device resets a connection once it has seen a byte on it, so every connection is made before it breaks.
    // Each round: connected (by the game, then automatically), a byte, a reset, one reconnection asked for.
    peer.resetConnections(name, true);
    ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
    auto breakConnections = [&](size_t rounds) {
        for (size_t round = 0; round < rounds; ++round) {
            const size_t asked = recorded().size();
            ASSERT_TRUE(reports.waitFor([&] {
                return !reports.statuses.empty() && reports.statuses.back().status == kConnected;
            })) << "round " << round;
            ASSERT_EQ(service->sendMessage(handle, {0x01}), NetworkRequestOutcome::OK);
            for (int i = 0; i < 2000 && recorded().size() == asked; ++i) std::this_thread::sleep_for(5ms);
            ASSERT_EQ(recorded().size(), asked + 1) << "round " << round;
        }
    };
    breakConnections(7);
    EXPECT_EQ(recorded(), (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms, 1000ms}));

    // A connection that delivers a message starts the back-off afresh.
    peer.resetConnections(name, false);
    ASSERT_TRUE(reports.waitFor([&] {
        return !reports.statuses.empty() && reports.statuses.back().status == kConnected;
    }));
    peer.send(name, kQavra, "8a9a0000");
    ASSERT_TRUE(reports.waitFor([&] { return !reports.messages.empty(); }));
    peer.resetConnections(name, true);
    breakConnections(2);
    const auto all = recorded();
    ASSERT_EQ(all.size(), 9u);
    EXPECT_EQ(all[7], 100ms);
    EXPECT_EQ(all[8], 200ms);
}

TEST_F(LanServiceTest, AnswerWaitingOnASocketBeingRenewedIsStillHandled) {
    const std::string name = "Live." + kQavra;
    peer.addDevice(kQavra, name);
    // The interface list is read at each renewal before the old sockets go: an answer sent from there sits in
    // the old socket's queue while the new sockets are opened.
    std::atomic<int> listings{0};
    LanExerciseDeviceService::DiscoveryNetwork network;
    network.destination = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), peer.mdnsPort);
    network.listInterfaces = [&] {
        if (++listings == 2) {
            EXPECT_EQ(peer.flood(kWahoo, "Renewal", 1, true), 1);
        }
        return std::optional<std::vector<LanExerciseDeviceService::InterfaceAddress>>(
            {{"lo", asio::ip::address_v4::loopback()}});
    };
    service = std::make_unique<LanExerciseDeviceService>(statistics, 0, false, 1s, 20ms, 3s, 30s, network);
    service->registerStatusCallback([this](const LanExerciseDeviceInfo& info) {
        std::lock_guard lock(reports.mutex);
        reports.statuses.push_back(info);
        reports.changed.notify_all();
    });
    service->registerMessageReceivedCallback([](const LanExerciseDeviceInfo&, const std::vector<uint8_t>&) {});
    ASSERT_TRUE(service->startScan());
    discover(kQavra, name);  // a query has gone out, so the responder knows where to answer
    discover(kWahoo, "Renewal-0." + kWahoo);
    EXPECT_GE(listings.load(), 2);
}

// Real responders answer an SRV query with SRV, TXT and A records and no PTR, and may leave one unanswered that
// comes too soon after they multicast the record. With the scan stopped the query still goes out, is asked again,
// and its answer still resolves the device. The first label of the name holds a dot, which stays in it.
TEST_F(LanServiceTest, RefusedDeviceIsResolvedAgainAfterTheScanStopped) {
    const std::string name = "KICKR v5\\.2 1A2B." + kWahoo;
    Json::Value later;
    later["listen"] = false;  // bound, so the first connection is refused
    peer.addDevice(kWahoo, name, false, later);
    makeService();
    ASSERT_TRUE(service->startScan());
    const uint32_t handle = discover(kWahoo, name);
    service->stopScan();
    ASSERT_EQ(service->connect(handle, 20s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
    waitStatus(handle, kDiscovered, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_CONNECTION_REFUSED);

    peer.listen(name);
    peer.leaveUnanswered(1);
    const size_t before = reportCount();
    ASSERT_EQ(service->connect(handle, 20s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
    waitStatus(handle, kConnected, NetworkRequestOutcome::OK, before);
    auto queries = controlJson(peer.controlPort, "GET", "/queries")["queries"];
    uint8_t expected[mdns::QUERY_BUFFER_SIZE];
    const size_t length = mdns::buildQuery(mdns::TYPE_SRV, {name}, false, expected);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(queries[queries.size() - 1].asString(), hex(std::vector<uint8_t>(expected, expected + length)));
}

// DNS names compare without ASCII letter case: this responder writes the instance and the host in lower case in
// the records they own, and as the device wrote them where they are pointed to. The device is resolved from the
// answers to the scan and, once a refused connection has made it unresolved, from the answer to its SRV query alone;
// the game sees its name as the PTR record wrote it.
TEST_F(LanServiceTest, NamesMatchWithoutLetterCase) {
    const std::string name = "KICKR 1234." + kWahoo;
    Json::Value options;
    options["host"] = "KICKR-1234.local.";
    options["lower_owners"] = true;
    options["listen"] = false;  // bound, so the first connection is refused
    options["txt"]["serial"] = "1234";
    peer.addDevice(kWahoo, name, false, options);
    makeService();
    ASSERT_TRUE(service->startScan());
    const uint32_t handle = discover(kWahoo, name);
    service->stopScan();
    ASSERT_EQ(service->connect(handle, 20s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
    waitStatus(handle, kDiscovered, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_CONNECTION_REFUSED);

    peer.listen(name);
    const size_t before = reportCount();
    ASSERT_EQ(service->connect(handle, 20s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
    const auto connected = waitStatus(handle, kConnected, NetworkRequestOutcome::OK, before);
    EXPECT_EQ(connected.name, name);
    EXPECT_EQ(connected.attributes, (std::unordered_map<std::string, std::string>{{"serial", "1234"}}));
}

// A goodbye (TTL 0) reports nothing and leaves the device unresolved: a connection waits for the device to be
// published again and goes to its new port, not to the one it left.
TEST_F(LanServiceTest, GoodbyeWithdrawsTheDeviceUntilItComesBackOnANewPort) {
    const std::string name = "Leaving." + kQavra;
    const uint16_t oldPort = peer.addDevice(kQavra, name);
    makeService();
    ASSERT_TRUE(service->startScan());
    const uint32_t handle = discover(kQavra, name);

    // Each marker answer follows on the same socket what the responder sent before it.
    peer.answering(false);
    ASSERT_EQ(peer.flood(kWahoo, "Before", 1, false), 1);
    discover(kWahoo, "Before-0." + kWahoo);
    const size_t mark = reportCount();
    peer.goodbye(name);
    ASSERT_EQ(peer.flood(kWahoo, "After", 1, false), 1);
    discover(kWahoo, "After-0." + kWahoo);
    {
        std::lock_guard lock(reports.mutex);
        EXPECT_EQ(reports.find(mark, [&](const LanExerciseDeviceInfo& info) { return info.handle == handle; }), -1)
            << "a goodbye reports nothing";
    }

    ASSERT_EQ(service->connect(handle, 30s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
    const uint16_t newPort = peer.republish(name);
    ASSERT_NE(newPort, oldPort);
    peer.answering(true);
    waitStatus(handle, kConnected, NetworkRequestOutcome::OK, mark);
    const Json::Value ports = peer.received(name, kQavra, 1)["ports"];
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].asUInt(), newPort);
}

// Published again, a device answers the address query with SRV and A records alone, as python3-zeroconf does: the
// connection that answer starts is reported with the attributes the device gave before its goodbye.
TEST_F(LanServiceTest, DeviceBackAfterItsGoodbyeIsConnectedWithItsAttributes) {
    const std::string name = "Returning." + kQavra;
    Json::Value options;
    options["srv_alone"] = true;
    options["flush"] = true;
    options["txt"]["serial"] = "R";
    peer.addDevice(kQavra, name, false, options);
    makeService();
    ASSERT_TRUE(service->startScan());
    const uint32_t handle = discover(kQavra, name);

    // The marker answer follows the goodbye on the same socket.
    peer.answering(false);
    peer.goodbye(name);
    ASSERT_EQ(peer.flood(kWahoo, "After", 1, false), 1);
    discover(kWahoo, "After-0." + kWahoo);
    const size_t mark = reportCount();

    ASSERT_EQ(service->connect(handle, 30s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
    const uint16_t newPort = peer.republish(name);
    peer.answering(true, /*ptr=*/false);  // only the address query is answered
    const auto connected = waitStatus(handle, kConnected, NetworkRequestOutcome::OK, mark);
    EXPECT_EQ(connected.attributes, (std::unordered_map<std::string, std::string>{{"serial", "R"}}));
    const Json::Value ports = peer.received(name, kQavra, 1)["ports"];
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].asUInt(), newPort);
}

// A device whose responder sends no cache-flush bit comes back on another port without a goodbye: the new record
// joins the one held, and once the old port refuses, the device is reached on the new one, whether the record came
// while the old port was held (then it is tried without asking again) or only after the old port had failed.
TEST_F(LanServiceTest, DeviceBackOnAnotherPortWithoutTheBitIsReachedThere) {
    struct Case {
        const char* what;
        bool namedWhileHeld;
    };
    for (const Case& c : {Case{"named while the old port is held", true},
                          Case{"named once the old port has failed", false}}) {
        SCOPED_TRACE(c.what);
        const std::string label = c.namedWhileHeld ? "Early" : "Late";
        const std::string name = "Mover-" + label + "." + kQavra;
        const uint16_t oldPort = peer.addDevice(kQavra, name);
        size_t mark = reportCount();
        makeService();
        ASSERT_TRUE(service->startScan());
        const uint32_t handle = discover(kQavra, name);
        ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
        waitStatus(handle, kConnected, NetworkRequestOutcome::OK, mark);

        if (!c.namedWhileHeld) peer.answering(false);
        peer.refuse(name);
        const uint16_t newPort = peer.republish(name);
        ASSERT_NE(newPort, oldPort);
        if (c.namedWhileHeld) {
            peer.announce({name}, "avahi");
            fence("Moved-" + label);
        }
        mark = reportCount();
        ASSERT_EQ(service->disconnect(handle), NetworkRequestOutcome::OK);
        waitStatus(handle, kDisconnected, NetworkRequestOutcome::OK, mark);
        ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
        waitStatus(handle, kDisconnected, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_CONNECTION_REFUSED, mark);

        if (!c.namedWhileHeld) peer.answering(true);
        mark = reportCount();
        ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
        waitStatus(handle, kConnected, NetworkRequestOutcome::OK, mark);
        const Json::Value ports = peer.received(name, kQavra, 2)["ports"];
        ASSERT_EQ(ports.size(), 2u);
        EXPECT_EQ(ports[0].asUInt(), oldPort);
        EXPECT_EQ(ports[1].asUInt(), newPort);
        if (c.namedWhileHeld) {
            EXPECT_EQ(srvQueries(name), 0) << "the kept record is tried without asking again";
        }
        service.reset();
    }
}

// The host has two addresses and the device listens on one: whichever the responder names first, it is reached.
TEST_F(LanServiceTest, EveryAddressOfTheHostIsTriedInTurn) {
    const std::vector<std::vector<std::string>> orders = {{"127.0.0.2", "127.0.0.1"}, {"127.0.0.1", "127.0.0.2"}};
    std::vector<std::string> names;
    for (const auto& order : orders) {
        Json::Value options;
        for (const auto& address : order) options["addresses"].append(address);
        names.push_back("Turn-" + order[0] + "." + kQavra);
        peer.addDevice(kQavra, names.back(), false, options);
    }
    makeService();
    ASSERT_TRUE(service->startScan());
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const uint32_t handle = discover(kQavra, name);
        ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
        waitStatus(handle, kConnected, NetworkRequestOutcome::OK);
    }
}

// A device with a long TXT record answers in more than 1,024 bytes; nothing of it may be lost.
TEST_F(LanServiceTest, AnswerLongerThanAThousandBytesIsTakenWhole) {
    const std::string name = "Talkative." + kQavra;
    Json::Value options;
    for (const char* key : {"a", "b", "c", "d"}) options["txt"][key] = std::string(220, key[0]);
    peer.addDevice(kQavra, name, false, options);
    makeService();
    ASSERT_TRUE(service->startScan());
    const uint32_t handle = discover(kQavra, name);
    ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
    const auto connected = waitStatus(handle, kConnected, NetworkRequestOutcome::OK);
    for (const char* key : {"a", "b", "c", "d"}) {
        EXPECT_EQ(connected.attributes.count(key) ? connected.attributes.at(key) : "", std::string(220, key[0]));
    }
}

// Real responders put several devices in one message and start announcements with any record: each device gets
// the records that name it, and connects on its own port.
TEST_F(LanServiceTest, AnnouncementsInRealRespondersOrdersGiveEachDeviceItsOwnRecords) {
    struct Case {
        const char* order;
        std::vector<std::pair<std::string, std::string>> devices;  // service, instance
    };
    const std::vector<Case> cases = {
        {"zeroconf", {{kQavra, "Zc A." + kQavra}, {kQavra, "Zc B." + kQavra}}},
        {"avahi", {{kQavra, "Av A." + kQavra}, {kWahoo, "Av B." + kWahoo}}},
    };
    std::map<std::string, uint16_t> ports;
    for (const auto& c : cases) {
        Json::Value options;
        options["silent"] = true;
        options["host"] = std::string(c.order) + ".local.";  // the devices of one responder share its host
        for (const auto& [serviceType, instance] : c.devices) {
            ports[instance] = peer.addDevice(serviceType, instance, false, options);
        }
    }
    peer.addDevice(kQavra, "Beacon." + kQavra);
    makeService();
    ASSERT_TRUE(service->startScan());
    discover(kQavra, "Beacon." + kQavra);  // the responder knows where to send
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        std::vector<std::string> instances;
        for (const auto& device : c.devices) instances.push_back(device.second);
        peer.announce(instances, c.order);
        for (const auto& [serviceType, instance] : c.devices) {
            SCOPED_TRACE(instance);
            const uint32_t handle = discover(serviceType, instance);
            ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
            const auto connected = waitStatus(handle, kConnected, NetworkRequestOutcome::OK);
            const std::unordered_map<std::string, std::string> txt = {
                {"serial", "SN-" + instance.substr(0, instance.find('.'))}};
            EXPECT_EQ(connected.attributes, txt);
            const Json::Value accepted = peer.received(instance, serviceType, 1)["ports"];
            ASSERT_EQ(accepted.size(), 1u);
            EXPECT_EQ(accepted[0].asUInt(), ports[instance]);
        }
    }
}

// A responder that changes a device's TXT record sends it with the cache-flush bit: the new record is the device's
// whole set, so the game sees the keys it no longer has go.
TEST_F(LanServiceTest, TxtRecordWithTheCacheFlushBitReplacesTheAttributes) {
    const std::string name = "Changing." + kQavra;
    Json::Value options;
    options["flush"] = true;
    options["txt"]["serial"] = "1";
    options["txt"]["firmware"] = "1.0";
    peer.addDevice(kQavra, name, false, options);
    makeService();
    ASSERT_TRUE(service->startScan());
    const uint32_t handle = discover(kQavra, name);
    const auto first = waitStatus(handle, kDiscovered);
    EXPECT_EQ(first.attributes, (std::unordered_map<std::string, std::string>{{"serial", "1"}, {"firmware", "1.0"}}));

    peer.setTxt(name, {{"serial", "1"}, {"mode", "erg"}});
    const std::unordered_map<std::string, std::string> changed = {{"serial", "1"}, {"mode", "erg"}};
    EXPECT_TRUE(reports.waitFor([&] {
        return reports.find(0, [&](const LanExerciseDeviceInfo& info) {
            return info.handle == handle && info.attributes == changed;
        }) >= 0;
    })) << "the game never saw the new set alone";
}

// Anyone on the network can send TXT records for a device: a flood of large ones, each with keys not seen before,
// leaves the device's attributes within their bound, and the cut is logged once.
TEST_F(LanServiceTest, TxtFloodKeepsTheAttributesWithinTheirBoundAndLogsOnce) {
    const std::string name = "Flooded." + kQavra;
    peer.addDevice(kQavra, name);
    const auto savedSkip = Logger::getSkipDuration();
    const auto savedSink = Logger::getLoggingFunction();
    Logger::setSkipDuration(std::chrono::seconds(0));  // every line counted, repeats too
    std::mutex linesMutex;
    int cutLines = 0;
    Logger::registerLoggingFunction([&](char* text) {
        if (std::string(text).find("Attributes of " + name) == std::string::npos) return;
        std::lock_guard lock(linesMutex);
        ++cutLines;
    });
    makeService();
    ASSERT_TRUE(service->startScan());
    const uint32_t handle = discover(kQavra, name);

    // Answers of 34 strings of 255 bytes fit in the largest answer taken, 9,000 bytes.
    peer.txtFlood(name, 201, 34, 255);
    const std::string marker = "Marker." + kWahoo;
    peer.addDevice(kWahoo, marker);
    discover(kWahoo, marker);  // follows the flood on the same socket
    service.reset();
    Logger::registerLoggingFunction(savedSink);
    Logger::setSkipDuration(savedSkip);

    size_t largest = 0;
    size_t largestBytes = 0;
    {
        std::lock_guard lock(reports.mutex);
        for (const auto& info : reports.statuses) {
            if (info.handle != handle) continue;
            size_t bytes = 0;
            for (const auto& [key, value] : info.attributes) bytes += key.size() + value.size();
            largest = std::max(largest, info.attributes.size());
            largestBytes = std::max(largestBytes, bytes);
        }
    }
    EXPECT_GT(largest, 1u) << "the flood reached the device";
    EXPECT_LE(largest, LanAnswerApplier::MAX_ATTRIBUTES);
    EXPECT_LE(largestBytes, LanAnswerApplier::MAX_ATTRIBUTE_BYTES);
    std::lock_guard lock(linesMutex);
    EXPECT_EQ(cutLines, 1);
}

// A game may stop the service from a callback. Once that call has returned nothing more reaches the game, here
// not the second device of the same answer.
TEST_F(LanServiceTest, ShutdownFromAStatusCallbackEndsTheReports) {
    const std::vector<std::string> instances = {"First." + kQavra, "Second." + kQavra};
    Json::Value options;
    options["silent"] = true;
    options["host"] = "both.local.";
    for (const auto& instance : instances) peer.addDevice(kQavra, instance, false, options);
    peer.addDevice(kQavra, "Beacon." + kQavra);
    makeService();
    bool shutDown = false;  // loop thread, then read after the service is gone
    int afterShutdown = 0;
    service->registerStatusCallback([&](const LanExerciseDeviceInfo& info) {
        if (shutDown) {
            ++afterShutdown;
            return;
        }
        const bool named = info.name == instances[0] || info.name == instances[1];
        if (named) {
            service->shutdown();
            shutDown = true;
        }
        std::lock_guard lock(reports.mutex);
        reports.statuses.push_back(info);
        reports.changed.notify_all();
    });
    ASSERT_TRUE(service->startScan());
    discover(kQavra, "Beacon." + kQavra);  // the responder knows where to send
    peer.announce(instances, "zeroconf");  // both devices in one answer
    ASSERT_TRUE(reports.waitFor(
        [&] { return reports.statuses.size() > 0 && reports.statuses.back().name != "Beacon." + kQavra; }));
    service.reset();  // the loop is joined: every report it would make has been made
    EXPECT_EQ(afterShutdown, 0);
}

// A device dropped for inactivity is connected again by an answer that carries its records, once per discovery
// cycle however many such answers come; answers naming only other devices leave it alone. Its address refuses here,
// so every restart is seen: a connection attempt, or an SRV query once the refusal has made the address stale.
TEST_F(LanServiceTest, AnswersRestartADeviceOnlyWhenTheyNameItAndOncePerCycle) {
    const std::string name = "Dropped." + kQavra;
    peer.addDevice(kQavra, name);
    // The query at scan start opens the only discovery cycle of the test.
    makeService(/*inactivity=*/1s, 3s, {}, /*discovery=*/1h);
    const auto savedSkip = Logger::getSkipDuration();
    Logger::setSkipDuration(0s);  // every attempt's line counted, repeats too
    LogCapture log;
    ASSERT_TRUE(service->startScan());
    const uint32_t handle = discover(kQavra, name);
    ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
    waitStatus(handle, kConnected);
    peer.refuse(name);  // the open link stays; a new one is refused
    waitStatus(handle, kDisconnected, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_CONNECTING);

    uint8_t query[mdns::QUERY_BUFFER_SIZE];
    const size_t queryLength = mdns::buildQuery(mdns::TYPE_SRV, {name}, false, query);
    auto restarts = [&] {
        int attempts = 0;
        for (const auto& line : log.take()) {
            attempts += line.find("LAN Exercise Device: Connecting to device " + name) != std::string::npos;
        }
        return attempts + static_cast<int>(statistics->getSample().discoveryBytesOut / queryLength);
    };
    restarts();

    for (int i = 0; i < 20; ++i) peer.announce({name}, "zeroconf");
    fence("AfterOwn");
    EXPECT_EQ(restarts(), 1) << "answers naming the device, in one discovery cycle";

    ASSERT_EQ(peer.flood(kQavra, "Other", 200, false), 200);
    fence("AfterOthers");
    EXPECT_EQ(restarts(), 0) << "answers naming other devices";
    Logger::setSkipDuration(savedSkip);
}

// Whatever asks for a device's address, the SRV queries for its name keep their spacing: a second before the
// second one, and each wait twice the one before (RFC 6762, section 5.2).
TEST_F(LanServiceTest, QueriesForOneNameKeepTheirSpacing) {
    // The waits asked for are recorded; the first three are not waited, the fourth is never over.
    std::mutex mutex;
    std::condition_variable asked;
    std::vector<std::chrono::milliseconds> waits;
    LanExerciseDeviceService::QuerySpacing spacing;
    spacing.wait = [&](std::chrono::milliseconds wait) {
        std::lock_guard lock(mutex);
        waits.push_back(wait);
        asked.notify_all();
        return waits.size() < 4 ? 0ms : std::chrono::milliseconds(24h);
    };
    peer.addDevice(kQavra, "Beacon." + kQavra);
    makeService(30s, 30s, {}, 1s, spacing);
    ASSERT_TRUE(service->startScan());
    discover(kQavra, "Beacon." + kQavra);  // the responder knows where to send
    // Named by a PTR record alone, the device has no address: each connect asks for it.
    ASSERT_EQ(peer.flood(kQavra, "Bare", 1, false), 1);
    const std::string name = "Bare-0." + kQavra;
    const uint32_t handle = discover(kQavra, name);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(asked.wait_for(lock, 20s, [&] { return waits.size() >= 4; }));
    }
    // Answered by a later PTR query, after the responder has taken every query before it.
    peer.addDevice(kQavra, "Marker." + kQavra);
    discover(kQavra, "Marker." + kQavra);
    std::lock_guard lock(mutex);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms, 8000ms}));
    EXPECT_EQ(srvQueries(name), 4) << "one query each time the spacing let one go";
}

// A device that accepts its link and never reads: what the game sends it is held up to a bound, and each message
// beyond it is refused as a failed send, the link staying up.
TEST_F(LanServiceTest, DeviceThatNeverReadsHoldsABoundedQueue) {
    const std::string deaf = "Deaf." + kQavra;
    const std::string idle = "Idle." + kQavra;
    Json::Value options;
    options["read"] = false;
    peer.addDevice(kQavra, deaf, false, options);
    peer.addDevice(kQavra, idle);
    makeService();
    ASSERT_TRUE(service->startScan());
    const uint32_t handle = discover(kQavra, deaf);
    const uint32_t idleHandle = discover(kQavra, idle);
    ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
    waitStatus(handle, kConnected);
    statistics->getSample();

    constexpr size_t kMessages = 4096;
    const std::vector<uint8_t> message(4096, 0x5A);  // 16 MiB in all
    for (size_t i = 0; i < kMessages; ++i) ASSERT_EQ(service->sendMessage(handle, message), NetworkRequestOutcome::OK);
    // Drained after them: its report comes once every one of them has been taken or refused.
    const size_t before = reportCount();
    ASSERT_EQ(service->sendMessage(idleHandle, {1}), NetworkRequestOutcome::OK);
    waitStatus(idleHandle, kDiscovered, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_INVALID_STATUS, before);

    size_t refused = 0;
    {
        std::lock_guard lock(reports.mutex);
        for (const auto& info : reports.statuses) {
            if (info.handle != handle ||
                info.outcome != NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_SENDING_MESSAGE) {
                continue;
            }
            EXPECT_EQ(info.status, kConnected);
            ++refused;
        }
    }
    const auto sample = statistics->getSample();
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(sample.sendMessageErrors, refused);
    EXPECT_EQ(sample.msgBytesOut + refused * message.size(), kMessages * message.size())
        << "each message is taken whole or refused";
}

// The game may register its callbacks at any time, also while the loop reports through them.
TEST_F(LanServiceTest, CallbacksMayBeRegisteredWhileTheLoopReports) {
    const std::string echo = "Echo." + kQavra;
    const std::string idle = "Idle." + kQavra;
    Json::Value options;
    options["echo"] = true;
    peer.addDevice(kQavra, echo, false, options);
    peer.addDevice(kQavra, idle);
    makeService();
    ASSERT_TRUE(service->startScan());
    const uint32_t echoHandle = discover(kQavra, echo);
    const uint32_t idleHandle = discover(kQavra, idle);
    ASSERT_EQ(service->connect(echoHandle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
    waitStatus(echoHandle, kConnected);

    // Each round registers both callbacks afresh and sends a message to each device, which the loop answers with a
    // report (the idle device is not connected) and a message (the other sends it back), while later rounds run.
    std::atomic<int> statuses{0};
    std::atomic<int> messages{0};
    while (statuses.load() < 50 || messages.load() < 50) {
        service->registerStatusCallback([&](const LanExerciseDeviceInfo&) { ++statuses; });
        service->registerMessageReceivedCallback(
            [&](const LanExerciseDeviceInfo&, const std::vector<uint8_t>&) { ++messages; });
        ASSERT_EQ(service->sendMessage(idleHandle, {1}), NetworkRequestOutcome::OK);
        ASSERT_EQ(service->sendMessage(echoHandle, {0x8A, 0x9A, 0, 0}), NetworkRequestOutcome::OK);
    }
    service.reset();  // the callbacks use this test's counters
}

// The game frees what a callback uses once it has registered another in its place (or an empty one): from then on
// the old one neither runs nor starts. A write of the old callback that TSan sees unordered with the game's write
// after registration, or the old callback still running then, is the fault.
TEST(LanReporterTest, RegistrationReturnsOnlyOnceTheReplacedCallbackHasFinished) {
    struct Case {
        const char* what;
        bool message;  // the message callback, else the status callback
        bool clear;    // replaced by an empty callback
    };
    for (const Case& c : std::vector<Case>{{"status, replaced", false, false},
                                           {"status, cleared", false, true},
                                           {"message, replaced", true, false},
                                           {"message, cleared", true, true}}) {
        SCOPED_TRACE(c.what);
        LanReporter reporter;
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool go = false;
        std::atomic<bool> oldRunning{false};
        int usedByOld = 0;  // what the game frees once registration returns
        auto old = [&] {
            oldRunning = true;
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return go; });
            usedByOld = 1;
            oldRunning = false;
        };
        std::atomic<int> newCalls{0};
        if (c.message) {
            reporter.setMessageCallback([&](const LanExerciseDeviceInfo&, const std::vector<uint8_t>&) { old(); });
        } else {
            reporter.setStatusCallback([&](const LanExerciseDeviceInfo&) { old(); });
        }
        const LanExerciseDeviceInfo info{};
        const uint8_t byte = 1;
        auto call = [&] { c.message ? reporter.deliver(info, &byte, 1) : reporter.report(info); };
        std::thread loop(call);
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return entered; });
        }
        bool runningAfterRegistration = true;
        std::thread game([&] {
            if (c.message) {
                reporter.setMessageCallback(c.clear ? LanReporter::MessageCallback()
                                                    : [&](const LanExerciseDeviceInfo&, const std::vector<uint8_t>&) {
                                                          ++newCalls;
                                                      });
            } else {
                reporter.setStatusCallback(c.clear ? LanReporter::StatusCallback()
                                                   : [&](const LanExerciseDeviceInfo&) { ++newCalls; });
            }
            runningAfterRegistration = oldRunning.load();
            usedByOld = 2;
        });
        {
            std::lock_guard lock(mutex);
            go = true;
        }
        changed.notify_all();
        game.join();
        loop.join();
        EXPECT_FALSE(runningAfterRegistration);
        EXPECT_EQ(usedByOld, 2);
        call();
        EXPECT_EQ(newCalls.load(), c.clear ? 0 : 1);
    }
}

// A callback may register callbacks from inside itself, its own kind or the other: that returns at once, and the
// next call finds what it registered.
TEST(LanReporterTest, CallbackRegisteringFromInsideItselfDoesNotWait) {
    LanReporter reporter;
    const LanExerciseDeviceInfo info{};
    const uint8_t byte = 1;
    std::vector<std::string> calls;
    reporter.setStatusCallback([&](const LanExerciseDeviceInfo&) {
        calls.push_back("first status");
        reporter.setStatusCallback([&](const LanExerciseDeviceInfo&) { calls.push_back("second status"); });
        reporter.setMessageCallback([&](const LanExerciseDeviceInfo&, const std::vector<uint8_t>&) {
            calls.push_back("message");
            reporter.setMessageCallback({});
        });
    });
    reporter.report(info);
    reporter.report(info);
    reporter.deliver(info, &byte, 1);
    reporter.deliver(info, &byte, 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"first status", "second status", "message"}));
}

namespace {

// A PTR record naming the instance, in a message with the flags given: as an answer, or as the known answer of a
// query that asks for the service.
std::vector<uint8_t> ptrMessage(uint16_t flags, bool asQuery, const std::string& service, const std::string& instance) {
    std::vector<uint8_t> out = {0, 0, uint8_t(flags >> 8), uint8_t(flags), 0, uint8_t(asQuery ? 1 : 0), 0, 1, 0, 0,
                                0, 0};
    if (asQuery) {
        appendName(out, service);
        out.insert(out.end(), {0, 12, 0, 1});
    }
    std::vector<uint8_t> target;
    appendName(target, instance);
    appendName(out, service);
    out.insert(out.end(), {0, 12, 0, 1, 0, 0, 0, 120, uint8_t(target.size() >> 8), uint8_t(target.size())});
    out.insert(out.end(), target.begin(), target.end());
    return out;
}

}  // namespace

// The test is the responder: the service sends its queries to it, and only what comes as a response from its port
// and from the interface's own network counts (RFC 6762, sections 6 and 11).
struct LanAnswerSourceTest : LanServiceFixture {
    asio::io_context context;
    asio::ip::udp::socket responder{context, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
    asio::ip::udp::endpoint serviceEndpoint;

    void SetUp() override {
        LanExerciseDeviceService::DiscoveryNetwork network;
        network.destination = responder.local_endpoint();
        // The interface's network is 127.0.0.0/24: 127.0.1.x lies beyond it.
        network.listInterfaces = [] {
            return std::optional<std::vector<LanExerciseDeviceService::InterfaceAddress>>(
                {{"lo", asio::ip::address_v4::loopback(), asio::ip::make_address_v4("255.255.255.0")}});
        };
        service = std::make_unique<LanExerciseDeviceService>(statistics, 0, false, 1h, 20ms, 5s, 30s, network);
        watch();
        ASSERT_TRUE(service->startScan());
        // The first query shows that the discovery socket is open, and where it is.
        const timeval limit{20, 0};
        ::setsockopt(responder.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        uint8_t query[512];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ASSERT_GT(::recvfrom(responder.native_handle(), query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from),
                             &fromLength),
                  0)
            << "the service sent no query";
        serviceEndpoint = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), ntohs(from.sin_port));
    }
};

TEST_F(LanAnswerSourceTest, OnlyResponsesFromTheResponderOnTheLinkMakeDevices) {
    struct Case {
        const char* what;
        const char* source;  // the sender's address
        bool responderPort;  // sent from the port the queries go to, else from another
        bool response;       // the response bit
        bool asQuery;        // the record is a query's known answer
        bool makesDevice;
    };
    const std::vector<Case> cases = {
        {"a response from the responder", "127.0.0.1", true, true, false, true},
        {"a response from another port", "127.0.0.1", false, true, false, false},
        {"a query's known answer", "127.0.0.1", true, false, true, false},
        {"a message without the response bit", "127.0.0.1", true, false, false, false},
        {"a response from beyond the interface's network", "127.0.1.7", true, true, false, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string instance = "Case-" + std::to_string(i) + "." + kQavra;
        const auto source = asio::ip::make_address_v4(c.source);
        asio::ip::udp::socket sender(context, asio::ip::udp::v4());
        if (source != asio::ip::address_v4::loopback() || !c.responderPort) {
            sender.bind(asio::ip::udp::endpoint(source, c.responderPort ? responder.local_endpoint().port() : 0));
        }
        auto& from = source == asio::ip::address_v4::loopback() && c.responderPort ? responder : sender;
        from.send_to(asio::buffer(ptrMessage(c.response ? 0x8400 : 0, c.asQuery, kQavra, instance)), serviceEndpoint);
        // A device named by the responder afterwards: once it is reported, the case's message has been handled.
        const std::string marker = "Marker-" + std::to_string(i) + "." + kWahoo;
        responder.send_to(asio::buffer(ptrMessage(0x8400, false, kWahoo, marker)), serviceEndpoint);
        discover(kWahoo, marker);
        std::lock_guard lock(reports.mutex);
        EXPECT_EQ(reports.find(0, [&](const LanExerciseDeviceInfo& info) { return info.name == instance; }) >= 0,
                  c.makesDevice);
    }
}

namespace {

struct Record {
    std::string name;
    uint16_t type;
    bool flush;
    std::vector<uint8_t> data;
};

// A response with the records as answers.
std::vector<uint8_t> responseOf(const std::vector<Record>& records) {
    std::vector<uint8_t> out = {0, 0, 0x84, 0, 0, 0, 0, uint8_t(records.size()), 0, 0, 0, 0};
    for (const auto& r : records) {
        appendName(out, r.name);
        out.insert(out.end(), {uint8_t(r.type >> 8), uint8_t(r.type), uint8_t(r.flush ? 0x80 : 0), 1, 0, 0, 0, 120,
                               uint8_t(r.data.size() >> 8), uint8_t(r.data.size())});
        out.insert(out.end(), r.data.begin(), r.data.end());
    }
    return out;
}

Record ptrRecord(const std::string& service, const std::string& instance) {
    Record r{service, 12, false, {}};
    appendName(r.data, instance);
    return r;
}

Record srvRecord(const std::string& instance, uint16_t port, const std::string& host, bool flush) {
    Record r{instance, 33, flush, {0, 0, 0, 0, uint8_t(port >> 8), uint8_t(port)}};
    appendName(r.data, host);
    return r;
}

Record aRecord(const std::string& host, const std::string& address, bool flush) {
    const auto bytes = asio::ip::make_address_v4(address).to_bytes();
    return {host, 1, flush, {bytes.begin(), bytes.end()}};
}

}  // namespace

// Another sender on the link (here 127.0.0.2, from the responder's port) answers for a connected device. RFC 6762,
// section 10.2: a record without the cache-flush bit joins the set held, the one held stays the one used; one with
// the bit replaces the set. Neither touches the connection that stands; the next one goes where the rules say.
TEST_F(LanAnswerSourceTest, AnswersForAConnectedDeviceMoveItsNextConnectionOnlyByTheRules) {
    asio::ip::tcp::acceptor first(context, {asio::ip::address_v4::loopback(), 0});
    const uint16_t port = first.local_endpoint().port();
    // The same port on the other address, and another port.
    asio::ip::tcp::acceptor firstOnOther(context, {asio::ip::make_address_v4("127.0.0.2"), port});
    asio::ip::tcp::acceptor other(context, {asio::ip::address_v4::loopback(), 0});
    const uint16_t otherPort = other.local_endpoint().port();
    for (auto* acceptor : {&first, &firstOnOther, &other}) acceptor->non_blocking(true);

    struct Case {
        const char* what;
        std::function<std::vector<Record>(const std::string& instance, const std::string& host)> records;
        asio::ip::tcp::acceptor& next;  // where the next connection goes
    };
    const std::vector<Case> cases = {
        {"SRV without the bit, another port",
         [&](const std::string& i, const std::string& h) { return std::vector{srvRecord(i, otherPort, h, false)}; },
         first},
        {"SRV without the bit, another host",
         [&](const std::string& i, const std::string&) {
             return std::vector{srvRecord(i, otherPort, "elsewhere.local.", false),
                                aRecord("elsewhere.local.", "127.0.0.1", false)};
         },
         first},
        {"A without the bit, another address",
         [&](const std::string&, const std::string& h) { return std::vector{aRecord(h, "127.0.0.2", false)}; },
         first},
        {"SRV with the bit, another port",
         [&](const std::string& i, const std::string& h) { return std::vector{srvRecord(i, otherPort, h, true)}; },
         other},
        {"A with the bit, another address",
         [&](const std::string&, const std::string& h) { return std::vector{aRecord(h, "127.0.0.2", true)}; },
         firstOnOther},
    };
    asio::ip::udp::socket second(context, asio::ip::udp::v4());
    second.bind({asio::ip::make_address_v4("127.0.0.2"), responder.local_endpoint().port()});
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string instance = "Moved-" + std::to_string(i) + "." + kQavra;
        const std::string host = "moved-" + std::to_string(i) + ".local.";
        // As real responders send them: the unique records with the bit.
        responder.send_to(asio::buffer(responseOf({ptrRecord(kQavra, instance), srvRecord(instance, port, host, true),
                                                   aRecord(host, "127.0.0.1", true)})),
                          serviceEndpoint);
        const uint32_t handle = discover(kQavra, instance);
        ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
        waitStatus(handle, kConnected);
        asio::ip::tcp::socket accepted(context);
        std::error_code acceptError;
        first.accept(accepted, acceptError);
        ASSERT_FALSE(acceptError) << "the first connection reaches the device";

        second.send_to(asio::buffer(responseOf(c.records(instance, host))), serviceEndpoint);
        // Once the responder's next answer is reported, the other sender's has been handled.
        const std::string marker = "Marker-" + std::to_string(i) + "." + kWahoo;
        responder.send_to(asio::buffer(ptrAnswer(kWahoo, marker)), serviceEndpoint);
        discover(kWahoo, marker);

        const size_t mark = reportCount();
        ASSERT_EQ(service->disconnect(handle), NetworkRequestOutcome::OK);
        waitStatus(handle, kDisconnected, NetworkRequestOutcome::OK, mark);
        ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
        waitStatus(handle, kConnected, NetworkRequestOutcome::OK, mark);
        // The connection stands, so it waits in the queue of the listener it reached.
        for (auto* acceptor : {&first, &firstOnOther, &other}) {
            asio::ip::tcp::socket next(context);
            std::error_code error;
            acceptor->accept(next, error);
            EXPECT_EQ(!error, acceptor == &c.next) << acceptor->local_endpoint();
        }
        ASSERT_EQ(service->disconnect(handle), NetworkRequestOutcome::OK);
    }
}
