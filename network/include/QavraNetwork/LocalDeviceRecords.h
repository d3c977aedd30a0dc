#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "QavraNetwork/EnumNames.h"
#include "QavraNetwork/NetworkRequestOutcome.h"

namespace qavra_network {

// Plain values that cross the interface between the game and the local device links; copied freely.

// One phone motion sample.
struct Motion {
    float accelerometerX = 0;
    float accelerometerY = 0;
    float accelerometerZ = 0;
    float gyroX = 0;
    float gyroY = 0;
    float gyroZ = 0;
    double gyroTimestamp = 0;
};

QAVRA_ENUM_WITH_NAMES(LanExerciseDeviceType, int, LAN_EXERCISE_DEVICE_TYPE_UNKNOWN = 0, LAN_EXERCISE_DEVICE_TYPE_QAVRA,
                      LAN_EXERCISE_DEVICE_TYPE_WAHOO);
QAVRA_ENUM_WITH_NAMES(LanExerciseDeviceStatus, int, LAN_EXERCISE_DEVICE_STATUS_UNKNOWN = 0,
                      LAN_EXERCISE_DEVICE_STATUS_DISCOVERED, LAN_EXERCISE_DEVICE_STATUS_CONNECTED,
                      LAN_EXERCISE_DEVICE_STATUS_DISCONNECTED);
// Names such as "LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_CONNECTED" for the debug dumps.
QAVRA_DECLARE_ENUM_NAME_MAP(LanExerciseDeviceType);
QAVRA_DECLARE_ENUM_NAME_MAP(LanExerciseDeviceStatus);

struct LanExerciseDeviceInfo {
    uint32_t handle = 0;  // 0 never names a device
    LanExerciseDeviceType type = LanExerciseDeviceType::LAN_EXERCISE_DEVICE_TYPE_UNKNOWN;
    LanExerciseDeviceStatus status = LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_UNKNOWN;
    std::string name;
    NetworkRequestOutcome outcome = NetworkRequestOutcome::OK;
    std::unordered_map<std::string, std::string> attributes;
};

// The local vop server's configuration, carried in the library options.
struct VopServerConfig {
    bool enabled = false;
    std::optional<uint16_t> port;  // absent: 3029
    bool localhostOnly = true;
    bool operator==(const VopServerConfig&) const = default;
};

enum class VopClientEventType : uint8_t { MESSAGE = 0, DISCONNECTED = 1, CONNECTED = 2, HANDSHAKE_COMPLETE = 3 };

// From the local server to the game.
struct VopClientEvent {
    VopClientEventType type = VopClientEventType::MESSAGE;
    uint32_t handle = 0;
    std::string data;
};

enum class VopServerEventType : uint8_t { SEND = 0, DISCONNECT = 1 };

// From the game to the local server.
struct VopServerEvent {
    VopServerEventType type = VopServerEventType::SEND;
    uint32_t handle = 0;
    std::string data;
};

}  // namespace qavra_network
