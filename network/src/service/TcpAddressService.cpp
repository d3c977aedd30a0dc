/*
 * Groups the relay addresses of a configuration into clusters by world and map revision, with (0,
 * 0) as the generic cluster. updateAddresses rebuilds the table and reports whether the address in
 * use still belongs to the cluster that fits. getAddress then walks the fitting cluster in
 * configuration order, keeping its position in the table entry, while isValidAddress checks an
 * address without moving that position. A rebuild clears the table, so the walk starts again at
 * the first address.
 */
#include "service/TcpAddressService.h"

#include "util/Logger.h"

namespace qavra_network {

// A road id of 0 or more selects the generic cluster whatever the world; only a negative one lets
// world and map revision count.
TcpAddressService::Key TcpAddressService::keyFor(long long worldId, unsigned mapRevisionId, int roadId) {
    if (roadId >= 0) return {0, 0};
    return {static_cast<uint32_t>(worldId), mapRevisionId};
}

bool TcpAddressService::updateAddresses(const qavra::protobuf::TcpConfig& config, long long worldId,
                                        unsigned mapRevisionId, int roadId, const std::string& currentHost,
                                        unsigned short currentPort) {
    // An empty configuration keeps the old table and asks for no reconnection.
    if (config.tcp_addresses_size() == 0) {
        Logger::debug("TcpConfig empty");
        return false;
    }
    table.clear();
    const Key current = keyFor(worldId, mapRevisionId, roadId);
    const bool specificPossible = current.first != 0 && current.second != 0;

    bool hasSpecificCluster = false;
    bool foundCurrentNodeInSpecificCluster = false;
    bool foundCurrentNodeInGenericCluster = false;
    bool foundAnyNodeInGenericCluster = false;
    bool foundAnyNodeInSpecificCluster = false;
    bool foundCurrentNodeAsFirstNode = false;

    for (const auto& address : config.tcp_addresses()) {
        const Key key{address.world_id(), address.map_revision_id()};
        const bool generic = key.first == 0 && key.second == 0;
        const bool inCurrent = static_cast<uint64_t>(key.first) == static_cast<uint64_t>(current.first) &&
                               key.second == current.second;
        // operator[] makes the cluster at its first address, so no entry is empty. Appending keeps
        // the configuration's order, on which the first-node test and the round robin depend.
        table[key].addresses.push_back(address);
        if (specificPossible && inCurrent) hasSpecificCluster = true;
        if (address.tcp_host_name() == currentHost && address.tcp_secure_port() == currentPort) {
            if (generic) {
                foundCurrentNodeInGenericCluster = true;
                if (!foundAnyNodeInGenericCluster) foundCurrentNodeAsFirstNode = true;
            } else if (inCurrent) {
                foundCurrentNodeInSpecificCluster = true;
                if (!foundAnyNodeInSpecificCluster) foundCurrentNodeAsFirstNode = true;
            }
        }
        // Both flags are set only after the host test above: at a cluster's first address they
        // must still be false there, or foundCurrentNodeAsFirstNode could never become true.
        if (inCurrent && !generic) foundAnyNodeInSpecificCluster = true;
        if (generic) foundAnyNodeInGenericCluster = true;
        Logger::debug(
            "TCP (%d,%d) %s:%d - (%d,%d) %s:%d - hasSpecificCluster: %d foundCurrentNodeInSpecificCluster: %d "
            "foundCurrentNodeInGenericCluster: %d foundAnyNodeInGenericCluster: %d foundAnyNodeInSpecificCluster: %d "
            "foundCurrentNodeAsFirstNode: %d",
            current.first, current.second, currentHost.c_str(), currentPort, key.first, key.second,
            address.tcp_host_name().c_str(), address.tcp_secure_port(), hasSpecificCluster,
            foundCurrentNodeInSpecificCluster, foundCurrentNodeInGenericCluster, foundAnyNodeInGenericCluster,
            foundAnyNodeInSpecificCluster, foundCurrentNodeAsFirstNode);
    }
    // A generic node is good only while nothing is listed for the current pair. With current (7,
    // 3) and host A listed under (0, 0), A stays good; once B is listed under (7, 3), A no longer
    // is and the caller must move.
    const bool currentHostIsStillGood =
        foundCurrentNodeInSpecificCluster || (!hasSpecificCluster && foundCurrentNodeInGenericCluster);
    Logger::debug("TCP currentHostIsStillGood: %d ", currentHostIsStillGood);
    // A forced reconnection spares a caller already on the first node of its cluster.
    return !currentHostIsStillGood || (config.force_reconnect() && !foundCurrentNodeAsFirstNode);
}

RelayHostAndPort TcpAddressService::getAddress(long long worldId, unsigned mapRevisionId, int roadId) {
    lastAddress = false;
    const Key key = keyFor(worldId, mapRevisionId, roadId);
    auto found = table.find(key);
    if (found != table.end() && !found->second.addresses.empty()) {
        TcpAddresses& entry = found->second;
        uint32_t i = entry.nextIndex;
        if (i >= entry.addresses.size()) i = 0;
        entry.nextIndex = i + 1;
        // With three addresses the calls give indexes 0, 1, 2; the third sets lastAddress and puts
        // nextIndex back to 0, so the fourth starts over.
        if (i + 1 >= entry.addresses.size()) {
            lastAddress = true;
            entry.nextIndex = 0;
        }
        const auto& address = entry.addresses[i];
        return {address.tcp_host_name(), static_cast<unsigned short>(address.tcp_secure_port())};
    }
    // The generic key is (0, 0) and fails this test, so the recursion goes one level deep at most.
    // The inner call sets lastAddress for the generic cluster.
    if (key.first != 0 || key.second != 0) return getAddress(0, 0, -1);
    Logger::error("No generic TCP cluster available!");
    return {std::string(), 0};
}

bool TcpAddressService::isValidAddress(long long worldId, unsigned mapRevisionId, int roadId,
                                       const std::string& host, unsigned short port) const {
    const Key key = keyFor(worldId, mapRevisionId, roadId);
    auto found = table.find(key);
    if (found != table.end()) {
        for (const auto& address : found->second.addresses)
            if (address.tcp_host_name() == host && address.tcp_secure_port() == port) return true;
        // A cluster found in the table settles the answer: an address listed only in the generic
        // cluster does not count here.
        return false;
    }
    if (key.first != 0 && key.second != 0) return isValidAddress(0, 0, -1, host, port);
    return false;
}

}  // namespace qavra_network
