#pragma once
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qavra_network {

struct LanInterfaceAddress {
    std::string name;
    asio::ip::address_v4 address;
    // Tells which of a device's addresses share the interface's subnet; those are tried first.
    asio::ip::address_v4 netmask = asio::ip::address_v4::broadcast();
};

// Where queries go and which interfaces get a discovery socket. The system's network sends to the mDNS group on
// every IPv4 interface but 127.0.0.1; tests point both at loopback.
struct LanDiscoveryNetwork {
    asio::ip::udp::endpoint destination;
    // Absent when the interface list cannot be read.
    std::function<std::optional<std::vector<LanInterfaceAddress>>()> listInterfaces;

    static LanDiscoveryNetwork system();
};

}  // namespace qavra_network
