/*
 * Keeps the discovered devices in three structures that must agree: the devices by handle, their
 * handles by name, and the live handles that the game's threads check. Adding a device looks its
 * name up first, then checks that a handle is left, then evicts an idle device if the table is
 * full, and only then creates the new one and enters it in all three. Eviction takes a device out
 * of all three again. A newcomer that gets no place is counted in the statistics, and the caller
 * receives nullptr.
 */
#include "lan/LanDeviceTable.h"

#include <algorithm>
#include <limits>

#include "lan/LanText.h"
#include "util/LogThrottle.h"
#include "util/Logger.h"

namespace qavra_network {

// The count starts one below the first handle, as add gives count + 1: a firstHandle of 1 starts
// it at 0, while 4294967295 starts it at 4294967294, so one device is added before the handles run
// out.
LanDeviceTable::LanDeviceTable(asio::io_context& context, std::shared_ptr<LanExerciseDeviceStatistics> statistics,
                               std::chrono::seconds connectingTimeout, std::chrono::seconds inactivityTimeout,
                               uint32_t firstHandle)
    : context(context),
      statistics(std::move(statistics)),
      connectingTimeout(connectingTimeout),
      inactivityTimeout(inactivityTimeout),
      handlesGiven(firstHandle - 1) {}

std::shared_ptr<LanExerciseDevice> LanDeviceTable::add(const std::string& serviceType, const std::string& instanceName,
                                                       LanExerciseDeviceType type, const std::string& vendor) {
    if (auto known = find(serviceType, instanceName)) return known;
    // Anyone naming new devices spends handles: the game must never see one again, nor 0, which names nothing.
    if (handlesGiven.load() == std::numeric_limits<uint32_t>::max()) {
        refuse("No device handle left", instanceName);
        return nullptr;
    }
    // Comes after the handle check, so that no device is evicted for a newcomer that could not get
    // a handle anyway.
    if (!makeRoom()) return nullptr;
    // Cannot wrap to 0, since the largest count was turned away above.
    const uint32_t handle = handlesGiven.load() + 1;
    auto device = std::make_shared<LanExerciseDevice>(context, connectingTimeout, inactivityTimeout);
    device->serviceType = serviceType;
    device->changed = true;
    device->info.handle = handle;
    device->info.status = LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_DISCOVERED;
    device->info.name = instanceName;
    device->info.outcome = NetworkRequestOutcome::OK;
    device->info.type = type;
    device->vendor = vendor;
    device->headerSize = type == LanExerciseDeviceType::LAN_EXERCISE_DEVICE_TYPE_WAHOO ? 6 : 4;
    if (!devices.emplace(handle, device).second) {
        refuse("Device handle in use", instanceName);
        return nullptr;
    }
    handlesByName.emplace(std::make_pair(serviceType, instanceName), handle);  // absent: found above
    // The count is raised before the handle goes live. isValidHandle asks liveHandles first and
    // reads the count afterwards, so a handle it finds live is not refused for being above an old
    // count.
    handlesGiven.store(handle);
    lastGiven = handle;
    liveHandles.insert(handle);
    if (lan::debugEnabled()) Logger::debug("LAN Exercise Device: ADD %s", dump(*device).c_str());
    return device;
}

std::shared_ptr<LanExerciseDevice> LanDeviceTable::find(const std::string& serviceType,
                                                        const std::string& instanceName) const {
    // A name entry must have its device: at() throws for a handle missing from devices, so both
    // maps have to change together.
    auto known = handlesByName.find({serviceType, instanceName});
    return known == handlesByName.end() ? nullptr : devices.at(known->second);
}

std::shared_ptr<LanExerciseDevice> LanDeviceTable::deviceAt(uint32_t handle) const {
    auto it = devices.find(handle);
    return it == devices.end() ? nullptr : it->second;
}

bool LanDeviceTable::anyResolving() const {
    return std::any_of(devices.begin(), devices.end(),
                       [](const auto& entry) { return entry.second->link.resolving(); });
}

void LanDeviceTable::clear() {
    devices.clear();
    handlesByName.clear();
    handlesGiven.store(0);
    liveHandles.clear();
}

bool LanDeviceTable::isValidHandle(uint32_t handle) {
    // An evicted device's handle names nothing: a call on it must not answer as if it went through.
    const bool live = liveHandles.contains(handle);
    if (handle == 0 || handle > handlesGiven.load() || !live) {
        handleErrors.fetch_add(1);
        return false;
    }
    return true;
}

bool LanDeviceTable::makeRoom() {
    if (devices.size() < MAX_DEVICES) return true;
    // Devices the game uses stay. Of the rest, the oldest without an address and port goes first: a real device
    // that is evicted comes back with its next answer.
    auto idle = [](const LanExerciseDevice& device) {
        return device.info.status != LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_CONNECTED &&
               device.link.idle();
    };
    // The map runs in handle order, so the first match is the oldest. With idle devices 3
    // (resolved) and 9 (unresolved), 3 is noted as the fallback and the loop goes on to 9, which
    // is evicted; without 9 it would be 3.
    auto victim = devices.end();
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        if (!idle(*it->second)) continue;
        if (!it->second->resolved()) {
            victim = it;
            break;
        }
        if (victim == devices.end()) victim = it;
    }
    if (victim == devices.end()) {
        // Counted here and not through refuse, since add just returns when there is no room.
        statistics->increaseDevicesRefused();
        Logger::warn("LAN Exercise Device: Device table full (%u devices in use), new device ignored", MAX_DEVICES);
        return false;
    }
    const auto& device = *victim->second;
    statistics->increaseDevicesEvicted();
    ++devicesEvicted;
    // A flood would otherwise write one line per answer.
    if (logAtPowerOfTwo(devicesEvicted)) {
        Logger::warn("LAN Exercise Device: Device table full, evicted %llu devices so far",
                     static_cast<unsigned long long>(devicesEvicted));
    }
    Logger::debug("LAN Exercise Device: Evicting handle %u %s (%s)", device.info.handle, device.info.name.c_str(),
                  device.resolved() ? "resolved" : "unresolved");
    victim->second->link.cancelTimers();
    handlesByName.erase({device.serviceType, device.info.name});
    liveHandles.erase(victim->first);
    // Last, because device refers to the object this entry holds, and its names are needed to
    // erase the other entry. Whoever still has a shared_ptr keeps the object, but the table no
    // longer finds it.
    devices.erase(victim);
    return true;
}

void LanDeviceTable::refuse(const char* why, const std::string& instanceName) {
    statistics->increaseDevicesRefused();
    ++devicesRefused;
    // Whoever spent the handles goes on naming devices: one line per answer would flood the log.
    if (logAtPowerOfTwo(devicesRefused)) {
        Logger::warn("LAN Exercise Device: %s, new device %s ignored (%llu so far)", why, instanceName.c_str(),
                     static_cast<unsigned long long>(devicesRefused));
    }
}

}  // namespace qavra_network
