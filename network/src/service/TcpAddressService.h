#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qavra_protocol.pb.h"

namespace qavra_network {

// A relay address as chosen: host name and port; the empty host with port 0 means none fits.
using RelayHostAndPort = std::pair<std::string, unsigned short>;

// Owned by the TCP relay client and used on its loop thread only.
// The TCP relay clusters of the session, handed out round robin per (world, map revision).
class TcpAddressService {
public:
    using Key = std::pair<uint32_t, uint32_t>;
    struct KeyHash {
        size_t operator()(const Key& key) const {
            return static_cast<size_t>(static_cast<uint64_t>(key.first) ^ (static_cast<uint64_t>(key.second) * 2));
        }
    };
    struct TcpAddresses {
        uint32_t nextIndex = 0;
        std::vector<qavra::protobuf::TcpAddress> addresses;
    };

    // Rebuilds the table from a non-empty configuration; true when the caller must reconnect.
    bool updateAddresses(const qavra::protobuf::TcpConfig& config, long long worldId, unsigned mapRevisionId,
                         int roadId, const std::string& currentHost, unsigned short currentPort);
    // The next address of the fitting cluster (falling back to the generic one); sets the last-address flag.
    RelayHostAndPort getAddress(long long worldId, unsigned mapRevisionId, int roadId);
    bool isValidAddress(long long worldId, unsigned mapRevisionId, int roadId, const std::string& host,
                        unsigned short port) const;
    // The address of the latest getAddress was the last of its cluster.
    bool isLastAddress() const { return lastAddress; }

private:
    static Key keyFor(long long worldId, unsigned mapRevisionId, int roadId);

    std::unordered_map<Key, TcpAddresses, KeyHash> table;
    bool lastAddress = false;
};

}  // namespace qavra_network
