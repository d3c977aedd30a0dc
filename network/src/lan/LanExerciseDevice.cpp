/*
 * Changes where a found device is reached and writes its state as text for the debug lines. A kept
 * record goes through the same step as a new host and port, so both ways drop the old host's
 * addresses and keep the port's text in step with its number.
 */
#include "lan/LanExerciseDevice.h"

#include "QavraNetwork/NetworkRequestOutcome.h"
#include "lan/LanText.h"
#include "lan/Mdns.h"

namespace qavra_network {

namespace {

template <typename E>
std::string enumName(const EnumNameMap<E>& map, E value) {
    auto it = map.find(value);
    // A value without an entry prints as its number.
    return it == map.end() ? std::to_string(static_cast<int>(value)) : it->second;
}

std::string infoDump(const LanExerciseDeviceInfo& info) {
    std::string text = "{\n  handle: " + std::to_string(info.handle) + "\n  name: " + info.name +
                       "\n  type: " + enumName(getLanExerciseDeviceTypeMap(), info.type) +
                       "\n  status: " + enumName(getLanExerciseDeviceStatusMap(), info.status) +
                       "\n  outcome: " + enumName(getNetworkRequestOutcomeMap(), info.outcome) + "\n  attributes: {";
    for (const auto& [key, value] : info.attributes) text += " " + key + ":" + value;
    return text + " }\n}";
}

}  // namespace

void LanExerciseDevice::placeService(const std::string& newHost, uint16_t newPort) {
    if (!mdns::sameName(host, newHost)) {
        host = newHost;
        // With no addresses resolved() is false until records for the new host fill them; a change
        // of port alone keeps them.
        addresses.clear();
        address.clear();
    }
    if (newPort != port) {
        port = newPort;
        portText = std::to_string(newPort);
    }
}

bool LanExerciseDevice::takeKeptService() {
    if (keptServices.empty()) return false;
    // Taken out before pop_back destroys the entry. With b:4000 then a:4001 kept while a:4000 is
    // held, a:4001 is placed first and the addresses of a stay.
    const LanServiceTarget next = std::move(keptServices.back());
    keptServices.pop_back();
    placeService(next.host, next.port);
    return true;
}

std::string dump(const LanExerciseDevice& device) {
    std::string addresses;
    for (const auto& address : device.addresses) addresses += (addresses.empty() ? "" : " ") + address;
    std::string kept;
    for (const auto& [host, port] : device.keptServices) kept += " " + host + ":" + std::to_string(port);
    return "{\n  serviceType: " + device.serviceType + "\n  vendor: " + device.vendor +
           "\n  endpoint: " + device.address + ":" + std::to_string(device.port) + "\n  host: " + device.host + " [" +
           addresses + "]\n  kept:" + kept + "\n  resolved: " + lan::boolText(device.resolved()) +
           "\n  headerSize: " + std::to_string(device.headerSize) + "\n} " + infoDump(device.info);
}

}  // namespace qavra_network
