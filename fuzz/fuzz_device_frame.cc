// Frames from exercise devices on the local network: a four-byte header gives the body's length.
#include <cstring>

#include "FuzzCheck.h"
#include "lan/LanExerciseDeviceService.h"

using qavra_network::LanExerciseDeviceService;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Cut the stream the way the receive loop does: a header, then that many body bytes.
    size_t offset = 0;
    while (offset < size) {
        const auto length = LanExerciseDeviceService::parseQavraHeader(data + offset, size - offset);
        const bool magic = size - offset >= 4 && data[offset] == 0x8A && data[offset + 1] == 0x9A;
        FUZZ_CHECK(length.has_value() == magic);
        if (!length) break;
        // The header re-encodes to the bytes it came from.
        const uint8_t header[4] = {0x8A, 0x9A, static_cast<uint8_t>(*length), static_cast<uint8_t>(*length >> 8)};
        FUZZ_CHECK(std::memcmp(header, data + offset, 4) == 0);
        offset += 4 + *length;
    }
    return 0;
}
