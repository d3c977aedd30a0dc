#pragma once
#include <cstdint>

namespace qavra_network {

// Any thread. Whether the count-th occurrence of a repeated event gets a log line: the 1st, 2nd, 4th, 8th and so
// on, so a flood writes one line per doubling instead of one per event.
inline bool logAtPowerOfTwo(uint64_t count) {
    return count != 0 && (count & (count - 1)) == 0;
}

}  // namespace qavra_network
