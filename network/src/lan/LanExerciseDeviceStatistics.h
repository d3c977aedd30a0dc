#pragma once
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "util/NumericStatistics.h"

namespace qavra_network {

// Counters of the LAN exercise-device service between two telemetry samples. Any thread: the service's
// loop updates, telemetry samples; every call takes the one mutex.
class LanExerciseDeviceStatistics {
public:
    struct Device {
        std::string type;
        std::string name;
        uint32_t handle = 0;
    };

    struct Sample {
        bool scanning = false;
        NumericStatistics<int> sockets;
        uint32_t discoverySocketAssignErrors = 0;
        uint32_t discoveryQueryErrors = 0;
        uint32_t discoverySendErrors = 0;
        uint32_t discoveryIgnoredMessages = 0;
        uint32_t discoveryNoValidRecords = 0;
        uint32_t handleErrors = 0;
        uint32_t invalidStatus = 0;
        uint32_t connectionsRefused = 0;
        uint32_t networkUnreachable = 0;
        uint32_t connectionErrors = 0;
        uint32_t connectionTimeouts = 0;
        uint32_t sendMessageErrors = 0;
        uint32_t communicationErrors = 0;
        uint64_t msgBytesIn = 0;
        uint64_t msgBytesOut = 0;
        uint64_t discoveryBytesIn = 0;
        uint64_t discoveryBytesOut = 0;
        std::optional<Device> connectedDevice;
        uint32_t devices = 0;
        // Devices pushed out of the full table, and new ones ignored because every place was in use.
        uint32_t devicesEvicted = 0;
        uint32_t devicesRefused = 0;

        // Null when the service is not scanning and has found nothing, so telemetry leaves the key out.
        Json::Value toJson() const;
    };

    void startScanning();
    void stopScanning();
    void discoverySockets(int n);
    void increaseDiscoverySocketAssignError();
    void increaseDiscoveryQueryError();
    void increaseDiscoverySendError(unsigned n);
    void increaseDiscoveryIgnoreMessage();
    void increaseDiscoveryNoValidRecords();
    void increaseHandleError(unsigned n);
    void increaseInvalidStatus();
    void increaseConnectionRefused();
    void increaseNetworkUnreachable();
    void increaseConnectionError();
    void increaseConnectionTimeoutCount();
    void increaseSendMessageError();
    void increaseCommunicationErrorCount();
    void increaseMsgBytesIn(size_t n);
    void increaseMsgBytesOut(size_t n);
    void increaseDiscoveryBytesIn(size_t n);
    void increaseDiscoveryBytesOut(size_t n);
    // Two empty texts and handle 0 clear the connected device.
    void registerConnectedDevice(const std::string& type, const std::string& name, unsigned handle);
    void registerDevicesCount(unsigned n);
    void increaseDevicesEvicted();
    void increaseDevicesRefused();

    // Copies everything, then starts the period's counters again; scanning, devices and the connected
    // device carry over.
    Sample getSample();

private:
    std::mutex mutex;
    Sample current;  // guarded by mutex
};

}  // namespace qavra_network
