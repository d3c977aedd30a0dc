#pragma once
#include <json/value.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "QavraNetwork/ResourceInfo.h"
#include "resources/ResourcesProvider.h"

namespace qavra_network {

// Called from telemetry's loop (getSample) and the game's thread (getInfo) at the same time; the mutex
// serialises the provider's recalculation, which keeps per-thread processor times between calls.
// Nothing is reset by sampling.
class ResourcesStatistics {
public:
    struct Sample {
        Json::Value toJson() const;

        uint32_t memory = 0;   // MiB, truncated
        float memorySize = 0;  // GiB
        uint32_t cpu = 0;      // percent of the whole machine
        uint32_t physicalCpu = 0;
        uint32_t logicalCpu = 0;
    };

    ResourcesStatistics();
    explicit ResourcesStatistics(std::shared_ptr<ResourcesProvider> provider);

    Sample getSample();
    ResourceInfo getInfo();

private:
    std::mutex mutex;
    std::shared_ptr<ResourcesProvider> provider;
};

}  // namespace qavra_network
