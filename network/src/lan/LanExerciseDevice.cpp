#include "LanExerciseDevice.h"

#include "LanText.h"
#include "QavraNetwork/NetworkRequestOutcome.h"

namespace qavra_network {

namespace {

template <typename E>
std::string enumName(const EnumNameMap<E>& map, E value) {
    auto it = map.find(value);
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

std::string dump(const LanExerciseDevice& device) {
    std::string addresses;
    for (const auto& address : device.addresses) addresses += (addresses.empty() ? "" : " ") + address;
    return "{\n  serviceType: " + device.serviceType + "\n  vendor: " + device.vendor +
           "\n  endpoint: " + device.address + ":" + std::to_string(device.port) + "\n  host: " + device.host + " [" +
           addresses + "]\n  resolved: " + lan::boolText(device.resolved()) +
           "\n  headerSize: " + std::to_string(device.headerSize) + "\n} " + infoDump(device.info);
}

}  // namespace qavra_network
