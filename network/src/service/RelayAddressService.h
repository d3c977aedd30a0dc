#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "qavra_protocol.pb.h"
#include "service/TcpAddressService.h"

namespace qavra_network {

// Owned by the UDP relay client and used on its loop thread only.
// The UDP relay address sets of the session; picks one address by position or by seed.
class RelayAddressService {
public:
    using Key = TcpAddressService::Key;
    using KeyHash = TcpAddressService::KeyHash;
    // A copy of host and port, so that a later configuration cannot leave the caller a dangling host.
    using HostAndPort = RelayHostAndPort;

    void updateAddresses(const qavra::protobuf::UdpConfigVOD& config);
    void updateAddressesByWorldIdAndMapRevision(const qavra::protobuf::UdpConfigVOD& config);
    void updateAddressesForPortalWorlds(const qavra::protobuf::UdpConfigVOD& config);

    // Whether the key was found in a table, and the set to choose from (else the fallback set).
    std::pair<bool, const qavra::protobuf::RelayAddressesVOD&> findAddresses(long long worldId,
                                                                            unsigned mapRevisionId,
                                                                            int roadId) const;
    HostAndPort getAddress(long long worldId, unsigned mapRevisionId, int roadId, float x, float z,
                           bool& positionDependent) const;
    HostAndPort getAddress(const qavra::protobuf::RelayAddressesVOD& addresses, float x, float z,
                           bool& positionDependent) const;
    HostAndPort getRandomAddress(long long worldId, unsigned mapRevisionId, int roadId, long long seed,
                                 bool& positionDependent) const;

    unsigned short getDefaultPort() const { return defaultPort; }

private:
    HostAndPort answer(const qavra::protobuf::RelayAddress& address) const;
    static bool isPositionDependent(const qavra::protobuf::RelayAddressesVOD& addresses);

    unsigned short defaultPort = 0;
    qavra::protobuf::RelayAddressesVOD genericWorldSet;
    qavra::protobuf::RelayAddressesVOD genericPortalSet;
    std::unordered_map<Key, qavra::protobuf::RelayAddressesVOD, KeyHash> worldTable;
    std::unordered_map<Key, qavra::protobuf::RelayAddressesVOD, KeyHash> portalTable;
};

}  // namespace qavra_network
