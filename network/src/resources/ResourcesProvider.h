#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>

#include "util/SteadyClock.h"

namespace qavra_network {

// The figures are written by the thread that calls calculateResources() and may be read from any thread.
class ResourcesProvider {
public:
    virtual ~ResourcesProvider() = default;
    virtual void calculateResources() = 0;

    std::atomic<uint64_t> processMemory{0};  // bytes resident for this process
    std::atomic<uint64_t> totalMemory{0};
    std::atomic<uint64_t> usedMemory{0};  // every page that is not free
    std::atomic<uint64_t> freeMemory{0};
    std::atomic<uint32_t> cpuUsage{0};  // percent of the whole machine since the previous sample
    std::atomic<uint32_t> logicalCpuCount{0};
    std::atomic<uint32_t> physicalCpuCount{0};
    std::atomic<bool> staticInfoRead{false};
    std::atomic<uint64_t> totalStorage{0};  // of the file system holding the current directory
    std::atomic<uint64_t> freeStorage{0};
};

// Where the Linux figures come from; tests give a fixture tree and a substitute clock.
struct ResourcesSources {
    std::filesystem::path procRoot = "/proc";
    std::filesystem::path storagePath = ".";
    std::shared_ptr<const SteadyClock> clock = std::make_shared<SteadyClock>();
    long ticksPerSecond = 0;  // 0: the system's clock-tick rate
};

// Owned by one sampling thread (telemetry's loop); its figures are readable anywhere.
class LinuxResourcesProvider : public ResourcesProvider {
public:
    explicit LinuxResourcesProvider(ResourcesSources sources = {});
    void calculateResources() override;

private:
    void calculateMemory();
    void calculateStorage();
    void calculateCpu();
    void readStaticInfo();
    // Processor time of each thread, in clock ticks; false when the thread list cannot be read.
    bool readThreadTicks(std::map<long, uint64_t>& ticks);

    ResourcesSources sources;
    std::map<long, uint64_t> lastThreadTicks;
    SteadyClock::TimePoint lastSampleTime;
};

// A new provider on every call; the caller keeps it between samples.
class ResourcesProviderFactory {
public:
    static std::shared_ptr<ResourcesProvider> instance();
};

}  // namespace qavra_network
