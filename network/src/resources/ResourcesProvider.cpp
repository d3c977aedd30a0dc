/*
 * Samples memory, storage and processor use from the proc file tree and statvfs, and publishes the
 * figures in the atomics of the base class. Processor use is a difference between two samples: the
 * constructor takes the first baseline of thread ticks and time, and a successful reading replaces
 * it. The memory step runs before the processor step because it also loads, once per provider, the
 * processor count by which the processor step divides. The baseline itself has no lock, so
 * sampling belongs to one thread at a time.
 */
#include "resources/ResourcesProvider.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "util/Logger.h"

namespace qavra_network {

namespace {

// "Key:   1234 kB" lines of /proc/meminfo and /proc/<pid>/status, as bytes.
bool readKilobytes(const std::filesystem::path& path, std::map<std::string, uint64_t>& values) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream rest(line.substr(colon + 1));
        uint64_t number = 0;
        std::string unit;
        // Lines whose value does not start with a number, such as the process name in the status
        // file, are passed over.
        if (!(rest >> number)) continue;
        rest >> unit;
        // "1234 kB" is stored as 1263616; a value without that unit, such as a thread count, stays
        // as it is.
        values[line.substr(0, colon)] = unit == "kB" ? number * 1024 : number;
    }
    return true;
}

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    const auto end = text.find_last_not_of(" \t");
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

}  // namespace

LinuxResourcesProvider::LinuxResourcesProvider(ResourcesSources sources) : sources(std::move(sources)) {
    // The parameter hides the member and has been moved from, so the member has to be reached
    // through this.
    if (this->sources.ticksPerSecond <= 0) this->sources.ticksPerSecond = sysconf(_SC_CLK_TCK);
    // The first sample measures from here.
    readThreadTicks(lastThreadTicks);
    lastSampleTime = this->sources.clock->now();
}

void LinuxResourcesProvider::calculateResources() {
    // Cleared first so that a failed thread reading leaves 0 and not the figure of an earlier
    // sample.
    cpuUsage = 0;
    calculateMemory();
    calculateStorage();
    calculateCpu();
}

void LinuxResourcesProvider::readStaticInfo() {
    std::map<std::string, uint64_t> memInfo;
    if (readKilobytes(sources.procRoot / "meminfo", memInfo)) totalMemory = memInfo["MemTotal"];

    std::ifstream in(sources.procRoot / "cpuinfo");
    std::string line;
    uint32_t logical = 0;
    // Hardware threads of one core share the pair of physical id and core id, so the set counts
    // them once. One package with core ids 0 to 3, each listed twice, gives 8 logical and 4
    // physical processors.
    std::set<std::pair<std::string, std::string>> cores;
    std::string physicalId;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trimmed(line.substr(0, colon));
        const std::string value = trimmed(line.substr(colon + 1));
        if (key == "processor") {
            ++logical;
            // Each processor block starts without a package, so an id from the block before cannot
            // be paired with this one's core. The pairing relies on "physical id" coming before
            // "core id" in a block.
            physicalId.clear();
        } else if (key == "physical id") {
            physicalId = value;
        } else if (key == "core id") {
            cores.emplace(physicalId, value);
        }
    }
    // Used when cpuinfo gave no processor lines. sysconf returns -1 on failure, and the maximum
    // turns that into one processor.
    if (logical == 0) logical = static_cast<uint32_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    logicalCpuCount = logical;
    // Without topology lines (some virtual machines, other architectures) every processor counts as a core.
    physicalCpuCount = cores.empty() ? logical : static_cast<uint32_t>(cores.size());
    staticInfoRead = true;
}

void LinuxResourcesProvider::calculateMemory() {
    processMemory = 0;
    if (!staticInfoRead) readStaticInfo();

    std::map<std::string, uint64_t> status;
    // On failure the process figure stays 0, while used and free memory keep the values of the
    // last sample.
    if (!readKilobytes(sources.procRoot / "self" / "status", status)) {
        Logger::debug("Error getting memory usage (%d) %s", errno, std::strerror(errno));
        return;
    }
    processMemory = status["VmRSS"];

    std::map<std::string, uint64_t> memInfo;
    if (!readKilobytes(sources.procRoot / "meminfo", memInfo)) {
        Logger::debug("Error getting VM host statistics  (%d) %s", errno, std::strerror(errno));
        return;
    }
    const uint64_t total = memInfo["MemTotal"];
    const uint64_t free = memInfo["MemFree"];
    freeMemory = free;
    // The values are unsigned, so the comparison prevents a wrap to a huge number if free exceeds
    // total, as when MemTotal is missing and reads as 0.
    usedMemory = total > free ? total - free : 0;
}

void LinuxResourcesProvider::calculateStorage() {
    struct statvfs stats {};
    if (statvfs(sources.storagePath.c_str(), &stats) != 0) {
        Logger::debug("Error getting storage stats (%d) %s", errno, std::strerror(errno));
        return;
    }
    // statvfs counts these blocks in units of f_frsize, not f_bsize. With 4096-byte units and
    // 1000000 blocks the total is 4096000000 bytes.
    totalStorage = static_cast<uint64_t>(stats.f_frsize) * stats.f_blocks;
    freeStorage = static_cast<uint64_t>(stats.f_frsize) * stats.f_bfree;
}

bool LinuxResourcesProvider::readThreadTicks(std::map<long, uint64_t>& ticks) {
    ticks.clear();
    std::error_code error;
    std::filesystem::directory_iterator tasks(sources.procRoot / "self" / "task", error);
    if (error) {
        Logger::debug("Error getting the number of threads (%d) %s", error.value(), error.message().c_str());
        return false;
    }
    for (const auto& entry : tasks) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        // A thread that ended since the listing has nothing left to count.
        if (!in || !std::getline(in, stat)) continue;
        // The command name may contain blanks and parentheses; the fields that follow start after the last ")".
        const auto close = stat.rfind(')');
        // An unreadable line rejects the whole sample, since a partial map would become the next
        // baseline and make the threads left out look newly born.
        if (close == std::string::npos) {
            Logger::debug("Error getting the info for thread (%d) %s", EINVAL, std::strerror(EINVAL));
            return false;
        }
        std::istringstream fields(stat.substr(close + 1));
        std::string field;
        uint64_t utime = 0;
        uint64_t stime = 0;
        // Fields 3 to 13, then utime (14) and stime (15).
        for (int i = 3; i <= 13; ++i) fields >> field;
        if (!(fields >> utime >> stime)) {
            Logger::debug("Error getting the info for thread (%d) %s", EINVAL, std::strerror(EINVAL));
            return false;
        }
        long id = 0;
        try {
            id = std::stol(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        ticks[id] = utime + stime;
    }
    return true;
}

void LinuxResourcesProvider::calculateCpu() {
    std::map<long, uint64_t> ticks;
    // The old baseline and its time stay in place together, so the next successful sample covers
    // the longer interval.
    if (!readThreadTicks(ticks)) return;
    const auto now = sources.clock->now();
    const double seconds = std::chrono::duration<double>(now - lastSampleTime).count();

    uint64_t busyTicks = 0;
    for (const auto& [id, current] : ticks) {
        const auto previous = lastThreadTicks.find(id);
        // A thread born since the last sample spent all its time within the interval.
        const uint64_t before = previous == lastThreadTicks.end() ? 0 : previous->second;
        // A lower count than before, possible when the system gives an ended thread's id to a new
        // one, adds nothing and so cannot wrap the unsigned difference.
        if (current > before) busyTicks += current - before;
    }
    lastThreadTicks = std::move(ticks);
    lastSampleTime = now;
    // Checked after the baseline has moved on; it keeps the division below from using a zero or
    // negative interval.
    if (seconds <= 0) return;

    // Percent of one processor summed over threads, then shared over the machine's processors.
    const double percentOfOne =
        static_cast<double>(busyTicks) / static_cast<double>(sources.ticksPerSecond) / seconds * 100.0;
    const uint32_t processors = std::max<uint32_t>(1, logicalCpuCount);
    // At 100 ticks per second, 150 busy ticks in one second are 150 percent of one processor; on 4
    // processors that is 37.5, stored as 37.
    cpuUsage = static_cast<uint32_t>(percentOfOne / processors);
}

std::shared_ptr<ResourcesProvider> ResourcesProviderFactory::instance() {
    return std::make_shared<LinuxResourcesProvider>();
}

}  // namespace qavra_network
