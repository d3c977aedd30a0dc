#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qavra_protocol.pb.h"

namespace qavra_network {

class CompanionCodec;

// Frames from the phone: a four-byte big-endian length, then that many bytes of a PhoneToGame message,
// encoded by the frame codec while encryption is on. Pure functions; the link's I/O thread calls them.

// The body length a frame header announces; nothing when it is above `maxLength`.
std::optional<uint32_t> companionFrameLength(const uint8_t* header, uint32_t maxLength);

enum class CompanionFrameResult { OK, DECODE_FAILED, PARSE_FAILED };
// Decodes one body with `codec` (none: taken as is) into `decoded` and parses it into `message`;
// `codecError` holds the codec's text when decoding fails.
CompanionFrameResult readCompanionFrame(CompanionCodec* codec, const uint8_t* body, std::size_t length,
                                        std::vector<uint8_t>& decoded, qavra::protobuf::PhoneToGame& message,
                                        std::string& codecError);

}  // namespace qavra_network
