// LAN device discovery against python3-zeroconf, an independent mDNS responder, publishing devices on this
// machine's own interface: multicast DNS needs a real one, loopback does not carry it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "LanServiceFixture.h"
#include "MdnsWire.h"
#include "lan/LanExerciseDeviceService.h"
#include "peers/PeerControl.h"
#include "support/PeerProcess.h"
#include "support/TestEnv.h"

using namespace qavra_network;
using namespace qavra::test;
using namespace std::chrono_literals;

namespace {

using InterfaceAddress = LanExerciseDeviceService::InterfaceAddress;

// The first IPv4 interface that is up and has multicast, loopback aside.
std::optional<InterfaceAddress> multicastInterface() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<InterfaceAddress> found;
    for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_MULTICAST) == 0 ||
            (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
        found = InterfaceAddress{entry->ifa_name, asio::ip::address_v4(ntohl(address->sin_addr.s_addr)),
                                 asio::ip::address_v4(ntohl(mask->sin_addr.s_addr))};
    }
    freeifaddrs(list);
    return found;
}

// python3-zeroconf publishing devices whose TCP listeners record what connects.
struct ZeroconfPeer {
    PeerProcess process;
    int controlPort = 0;

    explicit ZeroconfPeer(const std::string& address) {
        auto ready = parseJsonText(process.start({python(), peerScript("zeroconf_devices.py"), "--address", address}));
        controlPort = ready["control_port"].asInt();
    }
    Json::Value call(const std::string& path, const Json::Value& body) {
        return controlJson(controlPort, "POST", path, body);
    }
    Json::Value instance(const std::string& name, int accepts = 0) {
        Json::Value body;
        body["instance"] = name;
        body["accepts"] = accepts;
        return body;
    }
};

// A device as the table gives it; the label is made unique to this test run.
struct Device {
    std::string service;
    std::string label;
    std::map<std::string, std::string> txt;
    std::string host;                    // "": a host of its own
    std::vector<std::string> addresses;  // "iface": the interface's address; empty: that address alone
    bool listen = true;                  // false: refused until it listens
};

enum class Flow {
    connect,                  // discover, check, connect
    goodbyeThenNewPort,       // discover, the device leaves and comes back on a new port, connect
    scanStoppedFirstRefused,  // discover, stop the scan, a refused connection, the device listens, connect
    txtChanged,               // discover, the device's TXT record changes in place, connect
};

struct LanRealResponderTest : LanServiceFixture {
    std::optional<InterfaceAddress> interface = multicastInterface();

    void SetUp() override {
        ASSERT_TRUE(interface) << "no IPv4 interface with multicast: the tests against a real mDNS responder cannot "
                                  "run on this machine";
    }

    void makeService(LanExerciseDeviceService::DiscoveryNetwork network, uint16_t port) {
        reports.statuses.clear();
        service = std::make_unique<LanExerciseDeviceService>(statistics, port, false, 1s, 20ms, 10s, 30s, network);
        watch();
    }

    std::string unique(const std::string& label) { return label + " " + std::to_string(::getpid()); }

    Json::Value publish(ZeroconfPeer& peer, const Device& device) {
        Json::Value body;
        body["service"] = device.service;
        body["label"] = unique(device.label);
        for (const auto& [key, value] : device.txt) body["txt"][key] = value;
        if (!device.host.empty()) body["host"] = unique(device.host) + ".local.";
        body["blackhole"] = Json::Value(Json::arrayValue);
        for (const auto& address : device.addresses) {
            body["addresses"].append(address == "iface" ? interface->address.to_string() : address);
            // An address of another network, where nothing ever answers.
            if (address != "iface") body["blackhole"].append(address);
        }
        body["listen"] = device.listen;
        return peer.call("/device", body);
    }

    std::unordered_map<std::string, std::string> attributes(const Device& device) {
        return {device.txt.begin(), device.txt.end()};
    }

    // The ports of the device's listeners that accepted a connection, once there is one.
    std::vector<uint16_t> acceptedPorts(ZeroconfPeer& peer, const std::string& instance) {
        const Json::Value received = peer.call("/received", peer.instance(instance, 1));
        std::vector<uint16_t> ports;
        for (const auto& port : received["ports"]) ports.push_back(static_cast<uint16_t>(port.asUInt()));
        return ports;
    }
};

}  // namespace

// Each device is found with its own port and TXT record and connects, whatever else the answers carry.
TEST_F(LanRealResponderTest, FindsAndConnectsEachDevice) {
    const std::string big(220, 'x');
    struct Case {
        const char* what;
        std::vector<Device> devices;
        Flow flow;
        std::map<std::string, std::string> changedTxt = {};  // Flow::txtChanged
    };
    const auto plain = Flow::connect;
    const std::vector<Case> cases = {
        {"one device", {{kQavra, "Trainer", {{"serial", "1001"}}, "", {}, true}}, plain},
        {"UTF-8 and spaces",
         {{kWahoo, "Rüdiger's KICKR Ω", {{"name", "Rüdiger Größe"}, {"note", "a b c"}}, "", {}, true}},
         plain},
        {"two devices in one answer",
         {{kQavra, "Left", {{"serial", "L"}}, "", {}, true}, {kQavra, "Right", {{"serial", "R"}}, "", {}, true}},
         plain},
        {"both service types on one host",
         {{kQavra, "Dual", {{"kind", "qavra"}}, "dual-host", {}, true},
          {kWahoo, "Dual", {{"kind", "wahoo"}}, "dual-host", {}, true}},
         plain},
        {"a TXT record of 900 bytes",
         {{kQavra, "Talkative", {{"a", big}, {"b", big}, {"c", big}, {"d", big}}, "", {}, true}},
         plain},
        {"goodbye, then published again on a new port",
         {{kQavra, "Mover", {{"serial", "M"}}, "", {}, true}},
         Flow::goodbyeThenNewPort},
        {"unreachable address first",
         {{kQavra, "Far First", {{"serial", "F"}}, "", {"127.0.0.1", "iface"}, true}},
         plain},
        {"unreachable address second",
         {{kQavra, "Far Second", {{"serial", "S"}}, "", {"iface", "127.0.0.1"}, true}},
         plain},
        {"a dot in the name, the scan stopped, the first connection refused",
         {{kWahoo, "KICKR v5.2 1A2B", {{"serial", "K"}}, "", {}, false}},
         Flow::scanStoppedFirstRefused},
        // Announced with the cache-flush bit: the new record is the whole set.
        {"a TXT record changed in place",
         {{kQavra, "Changing", {{"serial", "C"}, {"firmware", "1.0"}}, "", {}, true}},
         Flow::txtChanged,
         {{"serial", "C"}, {"mode", "erg"}}},
    };
    ZeroconfPeer peer(interface->address.to_string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Json::Value> published;
        for (const auto& device : c.devices) published.push_back(publish(peer, device));
        // The responder knows every device before the first query, so one answer names them all.
        makeService(LanExerciseDeviceService::systemDiscoveryNetwork(), 5353);
        ASSERT_TRUE(service->startScan());
        for (size_t i = 0; i < c.devices.size(); ++i) {
            const Device& device = c.devices[i];
            const std::string instance = published[i]["instance"].asString();
            uint16_t port = static_cast<uint16_t>(published[i]["port"].asUInt());
            SCOPED_TRACE(instance);
            const uint32_t handle = discover(device.service, instance);
            ASSERT_NE(handle, 0u);
            const size_t found = reportCount();
            if (c.flow == Flow::goodbyeThenNewPort) {
                // The old listener stays: a connection there would be one to a device that has left.
                peer.call("/goodbye", peer.instance(instance));
                ASSERT_EQ(service->connect(handle, 30s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
                port = static_cast<uint16_t>(peer.call("/republish", peer.instance(instance))["port"].asUInt());
            } else if (c.flow == Flow::scanStoppedFirstRefused) {
                service->stopScan();
                ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
                waitStatus(handle, kDiscovered, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_CONNECTION_REFUSED, found);
                peer.call("/listen", peer.instance(instance));
                ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
            } else if (c.flow == Flow::txtChanged) {
                Json::Value body = peer.instance(instance);
                for (const auto& [key, value] : c.changedTxt) body["txt"][key] = value;
                peer.call("/txt", body);
                const std::unordered_map<std::string, std::string> changed(c.changedTxt.begin(), c.changedTxt.end());
                ASSERT_TRUE(reports.waitFor([&] {
                    return reports.find(found, [&](const LanExerciseDeviceInfo& info) {
                        return info.handle == handle && info.attributes == changed;
                    }) >= 0;
                })) << "the new TXT record alone never reached the game";
                ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
            } else {
                ASSERT_EQ(service->connect(handle, 0s, 0s, Optional<bool>()), NetworkRequestOutcome::OK);
            }
            const auto connected = waitStatus(handle, kConnected, NetworkRequestOutcome::OK, found);
            EXPECT_EQ(connected.name, instance);
            const std::unordered_map<std::string, std::string> expected =
                c.flow == Flow::txtChanged
                    ? std::unordered_map<std::string, std::string>(c.changedTxt.begin(), c.changedTxt.end())
                    : attributes(device);
            EXPECT_EQ(connected.attributes, expected);
            EXPECT_EQ(acceptedPorts(peer, instance), std::vector<uint16_t>{port});
        }
        service.reset();
        // Each case on its own: the next one's answers do not name these devices.
        for (const auto& device : published) peer.call("/goodbye", peer.instance(device["instance"].asString()));
    }
}

// Every discovery socket receives the group's datagrams from every interface: an answer arriving once is handled
// once, and its device reported once.
TEST_F(LanRealResponderTest, AnswerReachingEverySocketIsHandledOnce) {
    // A port of our own, so that only the datagrams of this test reach the service.
    asio::io_context context;
    uint16_t port = 0;
    {
        asio::ip::udp::socket probe(context, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
        port = probe.local_endpoint().port();
    }
    // The responder: the service's queries come here, the first one showing that its sockets are open, and the
    // answers go from here, a responder's answers coming from the port its queries go to.
    asio::ip::udp::socket responder(context, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    const timeval limit{20, 0};
    ::setsockopt(responder.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    LanExerciseDeviceService::DiscoveryNetwork network;
    network.destination = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), responder.local_endpoint().port());
    const InterfaceAddress real = *interface;
    network.listInterfaces = [real] {
        return std::optional<std::vector<InterfaceAddress>>(
            {real, {"lo", asio::ip::address_v4::loopback(), asio::ip::make_address_v4("255.0.0.0")}});
    };
    makeService(network, port);
    ASSERT_TRUE(service->startScan());
    uint8_t query[512];
    ASSERT_GT(::recv(responder.native_handle(), query, sizeof query, 0), 0) << "the service sent no query";

    // Two answers sent to the group on the interface, one after the other; the second shows that the first has
    // been handled on every socket.
    responder.set_option(asio::ip::multicast::outbound_interface(real.address));
    responder.set_option(asio::ip::multicast::hops(1));
    const asio::ip::udp::endpoint group(asio::ip::make_address_v4("224.0.0.251"), port);
    const std::string first = "Once A." + kQavra;
    const std::string second = "Once B." + kQavra;
    responder.send_to(asio::buffer(ptrAnswer(kQavra, first)), group);
    responder.send_to(asio::buffer(ptrAnswer(kQavra, second)), group);
    const uint32_t firstHandle = discover(kQavra, first);
    discover(kQavra, second);
    std::lock_guard lock(reports.mutex);
    size_t firstReports = 0;
    for (const auto& info : reports.statuses) firstReports += info.handle == firstHandle;
    EXPECT_EQ(firstReports, 1u);
}
