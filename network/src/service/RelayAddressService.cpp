/*
 * Turns the address lists of a UDP configuration into lookup tables and picks one relay address
 * from them. An update rebuilds the world table or the portal table, each with a generic set as
 * fallback. A lookup first finds the set for world, map revision and road, then chooses within it
 * by position or by seed, and finally adds the default port where the address has none of its own.
 * Sets are passed around by reference into the tables, so such a reference must not be kept across
 * an update.
 */
#include "service/RelayAddressService.h"

#include <cfloat>
#include <cmath>

#include "util/Logger.h"

namespace qavra_network {

namespace {

// An empty host with port 0 is the answer for "no address"; callers have to check for it.
RelayHostAndPort none() { return {std::string(), 0}; }

using AddressList = google::protobuf::RepeatedPtrField<qavra::protobuf::RelayAddressesVOD>;

// Rebuilds one table from scratch, so sets absent from the new list disappear. The set with world
// 0 and revision 0 becomes the fallback and never enters the table. On duplicates the last generic
// set wins, but for any other key the first one does, since try_emplace() leaves an existing entry
// alone.
void fill(const AddressList& list, qavra::protobuf::RelayAddressesVOD& genericSet,
          std::unordered_map<RelayAddressService::Key, qavra::protobuf::RelayAddressesVOD,
                             RelayAddressService::KeyHash>& table) {
    genericSet = qavra::protobuf::RelayAddressesVOD();
    table.clear();
    for (const auto& set : list) {
        if (set.world_id() == 0 && set.map_revision_id() == 0)
            genericSet = set;
        else
            table.try_emplace(RelayAddressService::Key{set.world_id(), set.map_revision_id()}, set);
    }
}

}  // namespace

// An empty list means no change: that table keeps its earlier sets. Calling one of the two methods
// below directly with an empty list clears its table instead.
void RelayAddressService::updateAddresses(const qavra::protobuf::UdpConfigVOD& config) {
    if (config.addresses_by_world_and_map_revision_size() > 0) updateAddressesByWorldIdAndMapRevision(config);
    if (config.addresses_for_portal_worlds_size() > 0) updateAddressesForPortalWorlds(config);
}

void RelayAddressService::updateAddressesByWorldIdAndMapRevision(const qavra::protobuf::UdpConfigVOD& config) {
    // Both tables share this port, so the latest update of either one decides it.
    defaultPort = static_cast<unsigned short>(config.udp_secure_port());
    fill(config.addresses_by_world_and_map_revision(), genericWorldSet, worldTable);
}

void RelayAddressService::updateAddressesForPortalWorlds(const qavra::protobuf::UdpConfigVOD& config) {
    defaultPort = static_cast<unsigned short>(config.udp_secure_port());
    fill(config.addresses_for_portal_worlds(), genericPortalSet, portalTable);
}

std::pair<bool, const qavra::protobuf::RelayAddressesVOD&> RelayAddressService::findAddresses(
    long long worldId, unsigned mapRevisionId, int roadId) const {
    const auto world = static_cast<uint32_t>(worldId);
    if (roadId >= 0 && genericPortalSet.relay_address_with_focus_size() > 0) {
        // For portals the road id takes the place of the map revision in the key. A miss falls
        // back to the generic portal set, not to the world sets.
        auto found = portalTable.find(Key{world, static_cast<uint32_t>(roadId)});
        if (found != portalTable.end()) return {true, found->second};
        return {false, genericPortalSet};
    }
    // A road without a generic portal set looks up key 0/0, which fill() never stores, and so ends
    // at the generic world set. With a negative road id the lookup uses world and map revision.
    const Key key = roadId < 0 ? Key{world, mapRevisionId} : Key{0, 0};
    auto found = worldTable.find(key);
    if (found != worldTable.end()) return {true, found->second};
    return {false, genericWorldSet};
}

// Tells whether another position could give another answer. Several addresses count as dependent
// without comparing them; a single one counts only if it carries a focus x.
bool RelayAddressService::isPositionDependent(const qavra::protobuf::RelayAddressesVOD& addresses) {
    const int count = addresses.relay_address_with_focus_size();
    if (count > 1) return true;
    if (count == 1) return addresses.relay_address_with_focus(0).has_focus_x();
    return false;
}

RelayAddressService::HostAndPort RelayAddressService::answer(const qavra::protobuf::RelayAddress& address) const {
    const unsigned short port = address.has_udp_secure_port()
                                    ? static_cast<unsigned short>(address.udp_secure_port())
                                    : defaultPort;
    return {address.udp_host_name(), port};
}

RelayAddressService::HostAndPort RelayAddressService::getAddress(long long worldId, unsigned mapRevisionId,
                                                                 int roadId, float x, float z,
                                                                 bool& positionDependent) const {
    auto [found, set] = findAddresses(worldId, mapRevisionId, roadId);
    // A miss alone is normal, as the fallback may still serve; it is logged only when the fallback
    // is empty too.
    if (!found && set.relay_address_with_focus_size() == 0)
        Logger::info("No cluster available for world %lld and road %d", worldId, roadId);
    return getAddress(set, x, z, positionDependent);
}

RelayAddressService::HostAndPort RelayAddressService::getAddress(const qavra::protobuf::RelayAddressesVOD& addresses,
                                                                 float x, float z, bool& positionDependent) const {
    positionDependent = isPositionDependent(addresses);
    const auto& list = addresses.relay_address_with_focus();
    if (list.empty()) return none();
    if (addresses.use_rectangles_algorithm()) {
        // The focus is the upper corner of an area, and the first match in list order wins. With
        // corners (100, 100) and (200, 200), the point (150, 50) fails the first on x and takes
        // the second. A point beyond all corners, such as (300, 0), gets the last address.
        for (const auto& address : list)
            if (x <= address.focus_x() && z <= address.focus_z()) return answer(address);
        return answer(list[list.size() - 1]);
    }
    double best = DBL_MAX;
    const qavra::protobuf::RelayAddress* choice = nullptr;
    for (const auto& address : list) {
        const float dx = x - address.focus_x();
        const float dz = z - address.focus_z();
        // Squared distances order the same way as real ones, so no root is needed. From (0, 0), a
        // focus at (3, 4) gives 25 and beats one at (6, 0) with 36. On a tie the earlier address
        // stays, because the comparison is strict.
        const double d = static_cast<double>(dx) * dx + static_cast<double>(dz) * dz;
        if (d < best) {  // NaN and infinity never compare below a finite best
            best = d;
            choice = &address;
        }
    }
    if (!choice) return none();
    return answer(*choice);
}

RelayAddressService::HostAndPort RelayAddressService::getRandomAddress(long long worldId, unsigned mapRevisionId,
                                                                       int roadId, long long seed,
                                                                       bool& positionDependent) const {
    auto [found, set] = findAddresses(worldId, mapRevisionId, roadId);
    (void)found;
    const auto& list = set.relay_address_with_focus();
    if (list.empty()) return none();
    positionDependent = isPositionDependent(set);
    // Negating after the conversion to unsigned is defined even for the smallest long long, whose
    // positive counterpart does not fit the signed type. Seed -7 gives 7, and with three addresses
    // 7 % 3 = 1 picks the second. The same seed picks the same address as long as the list is
    // unchanged.
    const uint64_t magnitude = seed < 0 ? 0 - static_cast<uint64_t>(seed) : static_cast<uint64_t>(seed);
    return answer(list[static_cast<int>(magnitude % static_cast<uint64_t>(list.size()))]);
}

}  // namespace qavra_network
