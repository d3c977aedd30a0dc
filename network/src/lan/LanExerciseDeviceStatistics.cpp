/*
 * Gathers what happens in LAN discovery and device traffic and hands it out period by period. The
 * small updaters change one field of current under the mutex, getSample copies that state and
 * restarts the counts under the same mutex, and toJson formats the copy, which needs no lock. Two
 * kinds of value share the struct: counts belong to one period, while scanning, devices and
 * connectedDevice describe the present and outlive a sample. A new field of the second kind must
 * be carried over in getSample, or it falls back to its default after each sample.
 */
#include "lan/LanExerciseDeviceStatistics.h"

namespace qavra_network {

// The statement runs with the lock held, and std::mutex is not recursive, so it must not call
// another method that locks. The do/while makes the expansion one statement that takes the
// caller's semicolon.
#define QAVRA_LAN_LOCKED(statement)             \
    do {                                        \
        std::lock_guard<std::mutex> lock(mutex); \
        statement;                              \
    } while (false)

void LanExerciseDeviceStatistics::startScanning() { QAVRA_LAN_LOCKED(current.scanning = true); }
void LanExerciseDeviceStatistics::stopScanning() { QAVRA_LAN_LOCKED(current.scanning = false); }
void LanExerciseDeviceStatistics::discoverySockets(int n) { QAVRA_LAN_LOCKED(current.sockets.add(n)); }
void LanExerciseDeviceStatistics::increaseDiscoverySocketAssignError() {
    QAVRA_LAN_LOCKED(++current.discoverySocketAssignErrors);
}
void LanExerciseDeviceStatistics::increaseDiscoveryQueryError() { QAVRA_LAN_LOCKED(++current.discoveryQueryErrors); }
// Several failures can be reported in one call; 0 changes nothing.
void LanExerciseDeviceStatistics::increaseDiscoverySendError(unsigned n) {
    QAVRA_LAN_LOCKED(current.discoverySendErrors += n);
}
void LanExerciseDeviceStatistics::increaseDiscoveryIgnoreMessage() {
    QAVRA_LAN_LOCKED(++current.discoveryIgnoredMessages);
}
void LanExerciseDeviceStatistics::increaseDiscoveryNoValidRecords() {
    QAVRA_LAN_LOCKED(++current.discoveryNoValidRecords);
}
void LanExerciseDeviceStatistics::increaseHandleError(unsigned n) { QAVRA_LAN_LOCKED(current.handleErrors += n); }
void LanExerciseDeviceStatistics::increaseInvalidStatus() { QAVRA_LAN_LOCKED(++current.invalidStatus); }
void LanExerciseDeviceStatistics::increaseConnectionRefused() { QAVRA_LAN_LOCKED(++current.connectionsRefused); }
void LanExerciseDeviceStatistics::increaseNetworkUnreachable() { QAVRA_LAN_LOCKED(++current.networkUnreachable); }
void LanExerciseDeviceStatistics::increaseConnectionError() { QAVRA_LAN_LOCKED(++current.connectionErrors); }
void LanExerciseDeviceStatistics::increaseConnectionTimeoutCount() { QAVRA_LAN_LOCKED(++current.connectionTimeouts); }
void LanExerciseDeviceStatistics::increaseSendMessageError() { QAVRA_LAN_LOCKED(++current.sendMessageErrors); }
void LanExerciseDeviceStatistics::increaseCommunicationErrorCount() {
    QAVRA_LAN_LOCKED(++current.communicationErrors);
}
void LanExerciseDeviceStatistics::increaseMsgBytesIn(size_t n) { QAVRA_LAN_LOCKED(current.msgBytesIn += n); }
void LanExerciseDeviceStatistics::increaseMsgBytesOut(size_t n) { QAVRA_LAN_LOCKED(current.msgBytesOut += n); }
void LanExerciseDeviceStatistics::increaseDiscoveryBytesIn(size_t n) {
    QAVRA_LAN_LOCKED(current.discoveryBytesIn += n);
}
void LanExerciseDeviceStatistics::increaseDiscoveryBytesOut(size_t n) {
    QAVRA_LAN_LOCKED(current.discoveryBytesOut += n);
}
// Overwrites instead of adding: reports of 3 and then 5 leave 5, not 8.
void LanExerciseDeviceStatistics::registerDevicesCount(unsigned n) { QAVRA_LAN_LOCKED(current.devices = n); }
void LanExerciseDeviceStatistics::increaseDevicesEvicted() { QAVRA_LAN_LOCKED(++current.devicesEvicted); }
void LanExerciseDeviceStatistics::increaseDevicesRefused() { QAVRA_LAN_LOCKED(++current.devicesRefused); }

void LanExerciseDeviceStatistics::registerConnectedDevice(const std::string& type, const std::string& name,
                                                          unsigned handle) {
    // Locks by hand because the macro cannot take this body: the commas inside the braces of
    // Device would split it into several macro arguments.
    std::lock_guard<std::mutex> lock(mutex);
    // All three must be blank to clear; empty texts with handle 4 still store a device.
    if (type.empty() && name.empty() && handle == 0) {
        current.connectedDevice.reset();
    } else {
        current.connectedDevice = Device{type, name, handle};
    }
}

#undef QAVRA_LAN_LOCKED

// Copy and restart happen under one lock, so an update lands in exactly one sample. With 3
// timeouts counted, this call returns 3 and the next returns 0 if none came between.
LanExerciseDeviceStatistics::Sample LanExerciseDeviceStatistics::getSample() {
    std::lock_guard<std::mutex> lock(mutex);
    Sample sample = current;
    // Starts from defaults, so a field not copied below begins again, the socket statistics
    // included.
    Sample fresh;
    fresh.scanning = current.scanning;
    fresh.connectedDevice = current.connectedDevice;
    fresh.devices = current.devices;
    current = fresh;
    return sample;
}

Json::Value LanExerciseDeviceStatistics::Sample::toJson() const {
    // The counters are not looked at here: a sample that is not scanning and has no devices gives
    // null whatever they hold.
    if (!scanning && devices == 0) return Json::Value(Json::nullValue);
    Json::Value json(Json::objectValue);
    json["scanning"] = scanning;
    json["sockets"] = sockets.toJson();
    // The keys are set apart from the field names, so renaming a field leaves the output as it
    // was.
    json["mdnsAssignError"] = Json::UInt(discoverySocketAssignErrors);
    json["mdnsQueryError"] = Json::UInt(discoveryQueryErrors);
    json["mdnsSendError"] = Json::UInt(discoverySendErrors);
    json["mdnsIgnore"] = Json::UInt(discoveryIgnoredMessages);
    json["mdnsNoRecord"] = Json::UInt(discoveryNoValidRecords);
    json["handleError"] = Json::UInt(handleErrors);
    json["invalidStatus"] = Json::UInt(invalidStatus);
    json["connectionRefused"] = Json::UInt(connectionsRefused);
    json["networkUnreachable"] = Json::UInt(networkUnreachable);
    json["connectionError"] = Json::UInt(connectionErrors);
    json["connectionTimeout"] = Json::UInt(connectionTimeouts);
    json["sendMsgError"] = Json::UInt(sendMessageErrors);
    json["communicationError"] = Json::UInt(communicationErrors);
    // Byte totals are 64-bit and go out as UInt64; a cast to UInt would cut them at 4 GiB.
    json["msgBytesIn"] = Json::UInt64(msgBytesIn);
    json["msgBytesOut"] = Json::UInt64(msgBytesOut);
    json["mdnsBytesIn"] = Json::UInt64(discoveryBytesIn);
    json["mdnsBytesOut"] = Json::UInt64(discoveryBytesOut);
    json["devices"] = Json::UInt(devices);
    // Only a hostile or broken network fills the table; the keys stay out of ordinary samples.
    if (devicesEvicted != 0) json["devicesEvicted"] = Json::UInt(devicesEvicted);
    if (devicesRefused != 0) json["devicesRefused"] = Json::UInt(devicesRefused);
    // Without a connected device the key is absent, not null.
    if (connectedDevice) {
        Json::Value device(Json::objectValue);
        device["type"] = connectedDevice->type;
        device["name"] = connectedDevice->name;
        device["handle"] = Json::UInt(connectedDevice->handle);
        json["device"] = device;
    }
    return json;
}

}  // namespace qavra_network
