#pragma once
#include <cstdint>

namespace qavra_network {

// Raw host figures, all in bytes; a plain value. All zeros when the client has no resources statistics.
struct ResourceInfo {
    uint64_t processMemory = 0;  // physical memory footprint of this process
    uint64_t usedMemory = 0;
    uint64_t freeMemory = 0;
    uint64_t totalMemory = 0;
    uint64_t totalStorage = 0;  // of the file system that holds the current directory
    uint64_t freeStorage = 0;
};

}  // namespace qavra_network
