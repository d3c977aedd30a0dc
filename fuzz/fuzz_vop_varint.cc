// The local server's framing: each payload is preceded by its length as a base-128 varint.
#include <cstring>

#include "FuzzCheck.h"
#include "vop/VopClientConnection.h"

using qavra_network::vop::VopClientConnection;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Cut the stream as the connection does: a varint length, then that many bytes, until a
    // length is malformed or too large.
    size_t offset = 0;
    while (offset < size) {
        uint64_t value = 0;
        const size_t used = VopClientConnection::decodeVarint(data + offset, size - offset, value);
        const size_t window = std::min(size - offset, VopClientConnection::MAX_VARINT_BYTES);
        if (used == 0) {
            for (size_t i = 0; i < window; ++i) FUZZ_CHECK(data[offset + i] & 0x80);
            break;
        }
        FUZZ_CHECK(used <= window && (data[offset + used - 1] & 0x80) == 0);
        for (size_t i = 0; i + 1 < used; ++i) FUZZ_CHECK(data[offset + i] & 0x80);

        // The shortest form of the value re-encodes byte for byte; a padded form decodes to the same value.
        uint8_t encoded[VopClientConnection::MAX_VARINT_BYTES];
        const size_t length = VopClientConnection::encodeVarint(value, encoded);
        FUZZ_CHECK(length >= 1 && length <= VopClientConnection::MAX_VARINT_BYTES);
        uint64_t again = 0;
        FUZZ_CHECK(VopClientConnection::decodeVarint(encoded, length, again) == length && again == value);
        const bool overlong = used > 1 && data[offset + used - 1] == 0;
        const bool overflowing = used == VopClientConnection::MAX_VARINT_BYTES && data[offset + used - 1] > 1;
        if (!overlong && !overflowing) {
            FUZZ_CHECK(length == used && std::memcmp(encoded, data + offset, used) == 0);
        }
        if (value > VopClientConnection::MAX_MESSAGE_SIZE) break;
        offset += used + value;
    }
    return 0;
}
