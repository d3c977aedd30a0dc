#pragma once
#include <string>

#include "qavra_protocol.pb.h"

namespace qavra_network {

// Reads and writes the small values packed into a player state's aux fields; stateless.
class PlayerStateHelper {
public:
    static bool getHasPhoneConnected(const qavra::protobuf::PlayerState& state);
    static void setHasPhoneConnected(qavra::protobuf::PlayerState& state, bool connected);
    static unsigned int getMapRevisionId(const qavra::protobuf::PlayerState& state);
    static void setMapRevisionId(qavra::protobuf::PlayerState& state, unsigned int mapRevisionId);
    static int getRoadId(const qavra::protobuf::PlayerState& state);
    static void setRoadId(qavra::protobuf::PlayerState& state, int roadId);
    static unsigned char getWorkoutMode(const qavra::protobuf::PlayerState& state);
    static void setWorkoutMode(qavra::protobuf::PlayerState& state, unsigned char mode);
    static bool hasPosition(const qavra::protobuf::PlayerState& state);
    // "z,x", each in std::to_string(float) form.
    static std::string getPosition(const qavra::protobuf::PlayerState& state);
};

}  // namespace qavra_network
