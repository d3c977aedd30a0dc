#pragma once
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "lan/LanExerciseDevice.h"
#include "lan/LanExerciseDeviceStatistics.h"
#include "lan/Mdns.h"

namespace qavra_network {

// The devices found, by handle; handles are never given twice, so one that was evicted names nothing, and once the
// last one is given no new device is added. Loop thread, except isValidHandle, which the game's threads call.
class LanDeviceTable {
public:
    // Anyone on the network can announce names; the table keeps this many devices at most.
    static constexpr uint32_t MAX_DEVICES = 64;
    using Devices = std::map<uint32_t, std::shared_ptr<LanExerciseDevice>>;

    // firstHandle: the handle the first device gets; tests start near the last one.
    LanDeviceTable(asio::io_context& context, std::shared_ptr<LanExerciseDeviceStatistics> statistics,
                   std::chrono::seconds connectingTimeout, std::chrono::seconds inactivityTimeout,
                   uint32_t firstHandle = 1);

    // A device with the next handle, discovered; when the table is full an idle device makes room, and without one,
    // or without a handle left, nothing is added (nullptr). A name already in the table gives its device.
    std::shared_ptr<LanExerciseDevice> add(const std::string& serviceType, const std::string& instanceName,
                                           LanExerciseDeviceType type, const std::string& vendor);
    std::shared_ptr<LanExerciseDevice> find(const std::string& serviceType, const std::string& instanceName) const;
    std::shared_ptr<LanExerciseDevice> deviceAt(uint32_t handle) const;
    // In handle order.
    const Devices& all() const { return devices; }
    size_t size() const { return devices.size(); }
    // The handle last given, 0 until the first device.
    uint32_t lastHandle() const { return lastGiven; }
    // Named so for the logs that print it; it counts the handles given, evicted devices included.
    uint32_t devicesCount() const { return handlesGiven.load(); }
    bool anyResolving() const;
    void clear();

    // Any thread. A refused handle is counted until the next takeHandleErrors.
    bool isValidHandle(uint32_t handle);
    uint32_t takeHandleErrors() { return handleErrors.exchange(0); }

private:
    // The handles in the table, for the game's threads; written on the loop with the table.
    class LiveHandles {
    public:
        void insert(uint32_t handle) {
            std::lock_guard lock(mutex);
            handles.insert(handle);
        }
        void erase(uint32_t handle) {
            std::lock_guard lock(mutex);
            handles.erase(handle);
        }
        bool contains(uint32_t handle) const {
            std::lock_guard lock(mutex);
            return handles.contains(handle);
        }
        void clear() {
            std::lock_guard lock(mutex);
            handles.clear();
        }

    private:
        mutable std::mutex mutex;
        std::set<uint32_t> handles;
    };

    bool makeRoom();
    void refuse(const char* why, const std::string& instanceName);

    asio::io_context& context;
    std::shared_ptr<LanExerciseDeviceStatistics> statistics;
    std::chrono::seconds connectingTimeout;
    std::chrono::seconds inactivityTimeout;
    Devices devices;
    // (service type, instance name): one device whatever the letter case its names are written in.
    struct NamesLess {
        bool operator()(const std::pair<std::string, std::string>& a,
                        const std::pair<std::string, std::string>& b) const {
            const mdns::NameLess less;
            if (less(a.first, b.first)) return true;
            if (less(b.first, a.first)) return false;
            return less(a.second, b.second);
        }
    };
    std::map<std::pair<std::string, std::string>, uint32_t, NamesLess> handlesByName;
    std::atomic<uint32_t> handlesGiven{0};
    uint32_t lastGiven = 0;
    LiveHandles liveHandles;
    std::atomic<uint32_t> handleErrors{0};
    uint64_t devicesEvicted = 0;
    uint64_t devicesRefused = 0;
};

}  // namespace qavra_network
