/*
 * Turns the provider's figures into two plain snapshots: a compact sample with a JSON form, and a
 * fuller set of memory and storage sizes in bytes. Both getters recalculate first and then copy
 * under the same mutex, so concurrent callers of one object cannot mix their readings.
 */
#include "resources/ResourcesStatistics.h"

#include <cmath>
#include <utility>

namespace qavra_network {

Json::Value ResourcesStatistics::Sample::toJson() const {
    Json::Value json(Json::objectValue);
    json["memory"] = Json::Value(static_cast<Json::UInt>(memory));
    json["memorySize"] = static_cast<double>(memorySize);
    json["cpu"] = Json::Value(static_cast<Json::UInt>(cpu));
    json["logicalCpu"] = Json::Value(static_cast<Json::UInt>(logicalCpu));
    json["physicalCpu"] = Json::Value(static_cast<Json::UInt>(physicalCpu));
    return json;
}

ResourcesStatistics::ResourcesStatistics() : ResourcesStatistics(ResourcesProviderFactory::instance()) {}

ResourcesStatistics::ResourcesStatistics(std::shared_ptr<ResourcesProvider> provider) : provider(std::move(provider)) {}

ResourcesStatistics::Sample ResourcesStatistics::getSample() {
    std::lock_guard lock(mutex);
    provider->calculateResources();
    Sample sample;
    // The shift turns bytes into whole MiB and drops the remainder: 157286400 gives 150.
    sample.memory = static_cast<uint32_t>(provider->processMemory.load() >> 20);
    // Scaling by two to the power of -30 gives GiB with a fraction: 17179869184 bytes give 16.0.
    sample.memorySize = static_cast<float>(std::ldexp(static_cast<double>(provider->totalMemory.load()), -30));
    sample.cpu = provider->cpuUsage.load();
    sample.physicalCpu = provider->physicalCpuCount.load();
    sample.logicalCpu = provider->logicalCpuCount.load();
    return sample;
}

ResourceInfo ResourcesStatistics::getInfo() {
    std::lock_guard lock(mutex);
    // This also moves the processor baseline, so the next getSample() measures usage from this
    // call.
    provider->calculateResources();
    ResourceInfo info;
    info.processMemory = provider->processMemory.load();
    info.usedMemory = provider->usedMemory.load();
    info.freeMemory = provider->freeMemory.load();
    info.totalMemory = provider->totalMemory.load();
    info.totalStorage = provider->totalStorage.load();
    info.freeStorage = provider->freeStorage.load();
    return info;
}

}  // namespace qavra_network
