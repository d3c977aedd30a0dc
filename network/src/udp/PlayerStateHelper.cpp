/*
 * Packs and unpacks small values that share the 32-bit aux fields of a player state. Each setter
 * clears only its own bits before it ORs the new value in, so the neighbours in the same field
 * survive, and the getter applies the same mask and shift in reverse. The map revision is stored
 * twice, in a field of its own and as one byte of aux_2.
 */
#include "udp/PlayerStateHelper.h"

#include <cstdint>

namespace qavra_network {
namespace {

constexpr uint32_t PHONE_BIT = 1u << 1;
constexpr int MAP_REVISION_SHIFT = 16;
constexpr uint32_t MAP_REVISION_MASK = 0xFFu << MAP_REVISION_SHIFT;
constexpr int ROAD_SHIFT = 8;
constexpr uint32_t ROAD_MASK = 0xFFFFu << ROAD_SHIFT;
constexpr uint32_t WORKOUT_MASK = 0xFu;

// The bit work is done unsigned so that the sign bit of the int32 fields is just another bit.
uint32_t bits(int32_t field) {
    return static_cast<uint32_t>(field);
}

int32_t field(uint32_t bits) {
    return static_cast<int32_t>(bits);
}

}  // namespace

bool PlayerStateHelper::getHasPhoneConnected(const qavra::protobuf::PlayerState& state) {
    return (bits(state.aux_2()) & PHONE_BIT) != 0;
}

void PlayerStateHelper::setHasPhoneConnected(qavra::protobuf::PlayerState& state, bool connected) {
    const uint32_t others = bits(state.aux_2()) & ~PHONE_BIT;
    state.set_aux_2(field(others | (connected ? PHONE_BIT : 0u)));
}

// The separate field wins when it is present and not zero; otherwise the byte in aux_2 answers,
// which can only tell revisions 0 to 255 apart.
unsigned int PlayerStateHelper::getMapRevisionId(const qavra::protobuf::PlayerState& state) {
    if (state.has_map_revision_id() && state.map_revision_id() != 0) return state.map_revision_id();
    return (bits(state.aux_2()) & MAP_REVISION_MASK) >> MAP_REVISION_SHIFT;
}

void PlayerStateHelper::setMapRevisionId(qavra::protobuf::PlayerState& state, unsigned int mapRevisionId) {
    state.set_map_revision_id(mapRevisionId);
    const uint32_t others = bits(state.aux_2()) & ~MAP_REVISION_MASK;
    // The mask after the shift cuts the revision to its low byte: 300 leaves 44 here, while the
    // separate field keeps 300.
    state.set_aux_2(field(others | ((mapRevisionId << MAP_REVISION_SHIFT) & MAP_REVISION_MASK)));
}

int PlayerStateHelper::getRoadId(const qavra::protobuf::PlayerState& state) {
    return static_cast<int>((bits(state.aux_3()) & ROAD_MASK) >> ROAD_SHIFT);
}

void PlayerStateHelper::setRoadId(qavra::protobuf::PlayerState& state, int roadId) {
    const uint32_t others = bits(state.aux_3()) & ~ROAD_MASK;
    // Road 5 is stored as 0x500. Bits above the sixteenth are cut off, so they cannot spill into
    // the top byte.
    state.set_aux_3(field(others | ((static_cast<uint32_t>(roadId) << ROAD_SHIFT) & ROAD_MASK)));
}

unsigned char PlayerStateHelper::getWorkoutMode(const qavra::protobuf::PlayerState& state) {
    return static_cast<unsigned char>(bits(state.aux_4()) & WORKOUT_MASK);
}

void PlayerStateHelper::setWorkoutMode(qavra::protobuf::PlayerState& state, unsigned char mode) {
    const uint32_t others = bits(state.aux_4()) & ~WORKOUT_MASK;
    state.set_aux_4(field(others | (mode & WORKOUT_MASK)));
}

// Tests presence, not value, so a player at 0,0 has a position.
bool PlayerStateHelper::hasPosition(const qavra::protobuf::PlayerState& state) {
    return state.has_x() && state.has_z();
}

std::string PlayerStateHelper::getPosition(const qavra::protobuf::PlayerState& state) {
    return std::to_string(state.z()) + "," + std::to_string(state.x());
}

}  // namespace qavra_network
