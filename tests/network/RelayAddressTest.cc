/*
 * Checks how a client picks its relay server, once for TCP and once for UDP, by feeding hand-built
 * protobuf configurations to the address services and comparing the hosts and ports that come
 * back. Small builder functions turn short address lists into messages, leaving out fields that
 * are given as zero. TCP lookups advance a rotation inside the service, so the order of the calls
 * in a test decides which host is expected. UDP lookups depend on the position or seed passed in,
 * and on tables that survive a later configuration which does not replace them. No network is
 * used.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "service/RelayAddressService.h"
#include "service/TcpAddressService.h"

using qavra_network::RelayAddressService;
using qavra_network::TcpAddressService;
namespace pb = qavra::protobuf;

namespace {

// World, map and port of zero stand for a field that is not set at all, so {"g1", 0, 0, 0}
// describes a generic address on the default port.
struct Tcp {
    const char* host;
    unsigned world, map, port;
};

// Keeps the order of the list, which matters because rotation and the forced reconnection both
// depend on an address's place within its cluster.
pb::TcpConfig tcpConfig(std::initializer_list<Tcp> addresses, bool force = false) {
    pb::TcpConfig config;
    for (const Tcp& a : addresses) {
        auto* address = config.add_tcp_addresses();
        address->set_tcp_host_name(a.host);
        if (a.world) address->set_world_id(a.world);
        if (a.map) address->set_map_revision_id(a.map);
        if (a.port) address->set_tcp_secure_port(a.port);
    }
    if (force) config.set_force_reconnect(true);
    return config;
}

// Advances the service's rotation by one. The last flag is read straight after the lookup because
// isLastAddress takes no arguments and speaks of the address handed out most recently.
std::pair<std::string, unsigned short> take(TcpAddressService& service, long long world, unsigned map, int road,
                                            bool* last = nullptr) {
    auto result = service.getAddress(world, map, road);
    if (last) *last = service.isLastAddress();
    return result;
}

}  // namespace

TEST(TcpAddressService, RoundRobinWithinClusterAndGenericFallback) {
    TcpAddressService service;
    EXPECT_EQ(take(service, 0, 0, -1), std::make_pair(std::string(), (unsigned short)0));  // nothing configured

    // Generic and specific addresses are interleaved on purpose: world 7 with map 3 must rotate
    // over w1, w2, w3 alone, and the generic cluster over g1, g2.
    service.updateAddresses(tcpConfig({{"g1", 0, 0, 0}, {"w1", 7, 3, 4001}, {"g2", 0, 0, 0}, {"w2", 7, 3, 4002},
                                       {"w3", 7, 3, 4003}}),
                            0, 0, -1, "", 0);
    bool last = false;
    // The flag is true on the third of three addresses, and the fourth lookup wraps round to w1
    // with the flag false again.
    const std::vector<std::pair<std::string, bool>> expected{
        {"w1", false}, {"w2", false}, {"w3", true}, {"w1", false}};
    for (const auto& [host, isLast] : expected) {
        EXPECT_EQ(take(service, 7, 3, -1, &last).first, host);
        EXPECT_EQ(last, isLast) << host;
    }
    // Port 3025 when the address carries none; unknown cluster and portal roads use the generic cluster.
    EXPECT_EQ(take(service, 9, 0, -1, &last), std::make_pair(std::string("g1"), (unsigned short)3025));
    EXPECT_FALSE(last);
    // World 9 has just taken g1, so this portal road gets g2: both fallbacks share one rotation of
    // the generic cluster.
    EXPECT_EQ(take(service, 7, 3, 2, &last).first, "g2");
    EXPECT_TRUE(last);

    // A configuration without addresses keeps the old table and its rotation.
    EXPECT_FALSE(service.updateAddresses(pb::TcpConfig(), 7, 3, -1, "w2", 4002));
    // Specific lookups so far gave w1, w2, w3, w1, so w2 is next. A table that had been rebuilt
    // would start again at w1.
    EXPECT_EQ(take(service, 7, 3, -1).first, "w2");
}

// Validity means that host and port both match an address in the cluster that applies to the given
// world, map and road. A generic server is therefore refused for world 7 with map 3, which has its
// own cluster, but accepted for world 9, which has none, or when a portal road is given.
TEST(TcpAddressService, ValidityOfTheCurrentServer) {
    TcpAddressService service;
    service.updateAddresses(tcpConfig({{"g1", 0, 0, 0}, {"w1", 7, 3, 4001}}), 0, 0, -1, "", 0);
    struct Case {
        long long world;
        unsigned map;
        int road;
        const char* host;
        unsigned short port;
        bool valid;
    };
    const Case cases[] = {
        {7, 3, -1, "w1", 4001, true},  {7, 3, -1, "w1", 4002, false}, {7, 3, -1, "g1", 3025, false},
        {9, 3, -1, "g1", 3025, true},  {7, 0, -1, "g1", 3025, false},  // getAddress would fall back, this does not
        {7, 3, 4, "g1", 3025, true},   {7, 3, 4, "w1", 4001, false},   {0, 0, -1, "g1", 3025, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(service.isValidAddress(c.world, c.map, c.road, c.host, c.port), c.valid)
            << c.world << "," << c.map << "," << c.road << " " << c.host << ":" << c.port;
    // Same world and map as the refused g1 case above: the lookup hands out the generic server
    // that the validity check turns down.
    EXPECT_EQ(take(service, 7, 0, -1).first, "g1");
}

// The return value of updateAddresses says whether the client has to leave the server it is on.
// Without force, that happens when host and port are not in the cluster that now applies, for
// example g1 on 3025 once g1 is listed with 5000. With force, it also happens unless the current
// server is the first of its cluster.
TEST(TcpAddressService, WhenANewConfigurationAsksForReconnection) {
    struct Case {
        const char* name;
        pb::TcpConfig config;
        long long world;
        unsigned map;
        int road;
        const char* host;
        unsigned short port;
        bool reconnect;
    };
    // First means first within the cluster and not in the whole message: with w1, g1, g2 listed,
    // g1 may stay in the generic cluster although w1 comes before it.
    const Case cases[] = {
        {"no current host", tcpConfig({{"g1", 0, 0, 0}}), 0, 0, -1, "", 0, true},
        {"current in generic", tcpConfig({{"g1", 0, 0, 0}, {"g2", 0, 0, 0}}), 0, 0, -1, "g2", 3025, false},
        {"current gone", tcpConfig({{"g1", 0, 0, 0}}), 0, 0, -1, "g2", 3025, true},
        {"other port", tcpConfig({{"g1", 0, 0, 5000}}), 0, 0, -1, "g1", 3025, true},
        {"specific cluster appears", tcpConfig({{"g1", 0, 0, 0}, {"w1", 7, 3, 0}}), 7, 3, -1, "g1", 3025, true},
        {"in specific cluster", tcpConfig({{"g1", 0, 0, 0}, {"w1", 7, 3, 0}}), 7, 3, -1, "w1", 3025, false},
        {"generic while other world has cluster", tcpConfig({{"g1", 0, 0, 0}, {"w1", 8, 3, 0}}), 7, 3, -1, "g1",
         3025, false},
        {"portal road ignores specific", tcpConfig({{"g1", 0, 0, 0}, {"w1", 7, 3, 0}}), 7, 3, 1, "g1", 3025, false},
        {"forced, current second generic", tcpConfig({{"g1", 0, 0, 0}, {"g2", 0, 0, 0}}, true), 0, 0, -1, "g2",
         3025, true},
        {"forced, current first generic", tcpConfig({{"w1", 7, 3, 0}, {"g1", 0, 0, 0}, {"g2", 0, 0, 0}}, true), 0,
         0, -1, "g1", 3025, false},
        {"forced, current first specific", tcpConfig({{"g1", 0, 0, 0}, {"w1", 7, 3, 0}, {"w2", 7, 3, 0}}, true), 7,
         3, -1, "w1", 3025, false},
        {"forced, current second specific", tcpConfig({{"w1", 7, 3, 0}, {"g1", 0, 0, 0}, {"w2", 7, 3, 0}}, true), 7,
         3, -1, "w2", 3025, true},
    };
    for (const Case& c : cases) {
        // A fresh service for each case keeps tables and rotation of the previous case from
        // influencing the result.
        TcpAddressService service;
        EXPECT_EQ(service.updateAddresses(c.config, c.world, c.map, c.road, c.host, c.port), c.reconnect) << c.name;
    }
}

namespace {

// Port zero leaves the port out, so the configured default applies. With focus false the
// coordinates are left out and x and z are ignored.
struct Udp {
    const char* host;
    float x, z;
    unsigned port = 0;
    bool focus = true;
};

// World and map of zero stay unset, which makes the set a generic one.
pb::RelayAddressesVOD udpSet(unsigned world, unsigned map, std::initializer_list<Udp> addresses,
                             bool rectangles = false) {
    pb::RelayAddressesVOD set;
    if (world) set.set_world_id(world);
    if (map) set.set_map_revision_id(map);
    if (rectangles) set.set_use_rectangles_algorithm(true);
    for (const Udp& a : addresses) {
        auto* address = set.add_relay_address_with_focus();
        address->set_udp_host_name(a.host);
        if (a.focus) {
            address->set_focus_x(a.x);
            address->set_focus_z(a.z);
        }
        if (a.port) address->set_udp_secure_port(a.port);
    }
    return set;
}

std::string host(const RelayAddressService::HostAndPort& chosen) { return chosen.first; }

}  // namespace

TEST(RelayAddressService, TablesFallbacksAndPorts) {
    RelayAddressService service;
    // Starts as true so that the false checked below must have been written by the call.
    bool dependent = true;
    EXPECT_EQ(host(service.getAddress(1, 1, -1, 0, 0, dependent)), "");
    EXPECT_FALSE(dependent);

    pb::UdpConfigVOD config;
    *config.add_addresses_by_world_and_map_revision() = udpSet(7, 3, {{"first", 0, 0, 4100}});
    *config.add_addresses_by_world_and_map_revision() = udpSet(7, 3, {{"second", 0, 0}});
    *config.add_addresses_by_world_and_map_revision() = udpSet(0, 0, {{"generic-a", 0, 0}});
    *config.add_addresses_by_world_and_map_revision() = udpSet(0, 0, {{"generic-b", 0, 0, 0, false}});
    // This configuration names no port of its own, so the default stays at 3024 and only "first"
    // brings another, 4100.
    service.updateAddresses(config);
    EXPECT_EQ(service.getDefaultPort(), 3024);

    const auto specific = service.getAddress(7, 3, -1, 0, 0, dependent);
    EXPECT_EQ(specific.first, "first");  // first set of a key wins
    EXPECT_EQ(specific.second, 4100);
    EXPECT_TRUE(dependent);
    // World 8 has no set and falls back to the generic one. Duplicates resolve in opposite ways:
    // the first set wins for a specific key, the last for the generic one.
    const auto generic = service.getAddress(8, 3, -1, 0, 0, dependent);
    EXPECT_EQ(generic.first, "generic-b");  // last generic set wins
    EXPECT_EQ(generic.second, 3024);
    EXPECT_FALSE(dependent);  // one address without a focus
    // A portal road without a generic portal set uses the generic world set.
    EXPECT_EQ(host(service.getAddress(7, 3, 5, 0, 0, dependent)), "generic-b");

    pb::UdpConfigVOD portals;
    // Becomes the port of addresses that carry none, as portal-7-5 shows below.
    portals.set_udp_secure_port(5000);
    *portals.add_addresses_for_portal_worlds() = udpSet(7, 5, {{"portal-7-5", 0, 0}});
    *portals.add_addresses_for_portal_worlds() = udpSet(0, 0, {{"portal-generic", 0, 0}});
    service.updateAddresses(portals);
    // The set was built with 5 as its map revision and is found through road 5, not through map 3.
    // Road 6 has no such set and gets the generic portal one.
    EXPECT_EQ(service.getAddress(7, 3, 5, 0, 0, dependent), RelayAddressService::HostAndPort("portal-7-5", 5000));
    EXPECT_EQ(host(service.getAddress(7, 3, 6, 0, 0, dependent)), "portal-generic");
    EXPECT_EQ(host(service.getAddress(7, 3, -1, 0, 0, dependent)), "first");  // world list kept
}

TEST(RelayAddressService, ChoiceByPositionAndSeed) {
    RelayAddressService service;
    bool dependent = false;
    // Points a and c coincide, so (9, 9) shows that the earlier entry wins a tie. So does (0, 0),
    // which is equally far from a and b. A NaN position compares as closer to nothing and yields
    // no host.
    const auto nearest = udpSet(0, 0, {{"a", 10, 10}, {"b", -10, -10}, {"c", 10, 10}});
    struct Case {
        float x, z;
        const char* expected;
    };
    for (const Case& c : {Case{9, 9, "a"}, Case{-9, -9, "b"}, Case{0, 0, "a"}, Case{NAN, 0, ""}})
        EXPECT_EQ(host(service.getAddress(nearest, c.x, c.z, dependent)), c.expected) << c.x << "," << c.z;
    EXPECT_TRUE(dependent);
    // The distance along x is 6e38, beyond the largest float of about 3.4e38, so no address counts
    // as nearest and the host is empty.
    EXPECT_EQ(host(service.getAddress(udpSet(0, 0, {{"far", 3e38f, 0}}), -3e38f, 0, dependent)), "");

    // The expected hosts fit taking the first address whose focus is at or above the position on
    // both axes, and the last address if there is none. For (50, 0) that is mid, although low is
    // nearer; (500, 0) and NaN end at high.
    const auto rectangles = udpSet(0, 0, {{"low", 0, 0}, {"mid", 100, 100}, {"high", 200, 200}}, true);
    for (const Case& c : {Case{-5, -5, "low"}, Case{50, 0, "mid"}, Case{150, 150, "high"}, Case{500, 0, "high"},
                          Case{NAN, 0, "high"}})
        EXPECT_EQ(host(service.getAddress(rectangles, c.x, c.z, dependent)), c.expected) << c.x << "," << c.z;

    pb::UdpConfigVOD config;
    *config.add_addresses_by_world_and_map_revision() =
        udpSet(0, 0, {{"s0", 0, 0}, {"s1", 0, 0}, {"s2", 0, 0}, {"s3", 0, 0}, {"s4", 0, 0}});
    service.updateAddresses(config);
    // The index is the size of the remainder by five: 7 and -7 both give 2. LLONG_MIN, whose
    // negation does not fit a long long, gives 3.
    for (const auto& [seed, expected] : std::vector<std::pair<long long, std::string>>{
             {-7, "s2"}, {7, "s2"}, {0, "s0"}, {LLONG_MIN, "s3"}})
        EXPECT_EQ(host(service.getRandomAddress(1, 1, -1, seed, dependent)), expected) << seed;

    RelayAddressService empty;
    // Unlike getAddress, which sets the flag to false on an empty service, getRandomAddress leaves
    // it as it was.
    dependent = true;
    EXPECT_EQ(host(empty.getRandomAddress(1, 1, -1, 3, dependent)), "");
    EXPECT_TRUE(dependent);  // unchanged
}
