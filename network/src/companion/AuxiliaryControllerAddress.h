#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "qavra_protocol.pb.h"

namespace qavra_network {

using IPProtocol = qavra::protobuf::IPProtocol;

// The companion phone's address as the relay server or the options name it; a plain copyable value.
struct AuxiliaryControllerAddress {
    AuxiliaryControllerAddress() = default;
    AuxiliaryControllerAddress(std::string ip_address, uint32_t ip_port, IPProtocol ip_protocol,
                               uint32_t ip_secure_port, std::string secret_key)
        : ip_address(std::move(ip_address)),
          ip_port(ip_port),
          ip_protocol(ip_protocol),
          ip_secure_port(ip_secure_port),
          secret_key(std::move(secret_key)) {}

    std::string ip_address;  // an IPv4 or IPv6 literal; names are not resolved
    uint32_t ip_port = 0;    // used without a secret key
    IPProtocol ip_protocol = static_cast<IPProtocol>(0);
    uint32_t ip_secure_port = 0;  // used with a secret key
    std::string secret_key;       // raw bytes; empty means a plaintext link
};

}  // namespace qavra_network
