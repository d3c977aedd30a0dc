#pragma once
// What the LAN service tests share: the reports the service makes, and a fixture that waits for them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lan/LanExerciseDeviceService.h"

namespace qavra::test {

using namespace qavra_network;
using namespace std::chrono_literals;

inline const std::string kQavra = "_qavra-protocol._tcp.local.";
inline const std::string kWahoo = "_wahoo-fitness-tnp._tcp.local.";
constexpr auto kDiscovered = LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_DISCOVERED;
constexpr auto kConnected = LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_CONNECTED;
constexpr auto kDisconnected = LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_DISCONNECTED;

inline std::string hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Collects what the service reports on its loop thread.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<LanExerciseDeviceInfo> statuses;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> messages;

    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, done);
    }
    // Index of the first status report after `from` matching the predicate, or -1.
    int find(size_t from, const std::function<bool(const LanExerciseDeviceInfo&)>& match) {
        for (size_t i = from; i < statuses.size(); ++i) {
            if (match(statuses[i])) return static_cast<int>(i);
        }
        return -1;
    }
};

// Holds the service under test and what it reported.
struct LanServiceFixture : ::testing::Test {
    Reports reports;
    std::shared_ptr<LanExerciseDeviceStatistics> statistics = std::make_shared<LanExerciseDeviceStatistics>();
    std::unique_ptr<LanExerciseDeviceService> service;

    // Records every report and message of the service.
    void watch() {
        service->registerStatusCallback([this](const LanExerciseDeviceInfo& info) {
            std::lock_guard lock(reports.mutex);
            reports.statuses.push_back(info);
            reports.changed.notify_all();
        });
        service->registerMessageReceivedCallback(
            [this](const LanExerciseDeviceInfo& info, const std::vector<uint8_t>& message) {
                std::lock_guard lock(reports.mutex);
                reports.messages.emplace_back(info.handle, message);
                reports.changed.notify_all();
            });
    }

    // Waits for a report of the handle with the status (and outcome); returns its info.
    LanExerciseDeviceInfo waitStatus(uint32_t handle, LanExerciseDeviceStatus status,
                                     std::optional<NetworkRequestOutcome> outcome = std::nullopt, size_t from = 0) {
        LanExerciseDeviceInfo found;
        auto match = [&](const LanExerciseDeviceInfo& info) {
            return info.handle == handle && info.status == status && (!outcome || info.outcome == *outcome);
        };
        const bool ok = reports.waitFor([&] {
            const int i = reports.find(from, match);
            if (i >= 0) found = reports.statuses[static_cast<size_t>(i)];
            return i >= 0;
        });
        EXPECT_TRUE(ok) << "no report for handle " << handle << " with status " << static_cast<int>(status);
        return found;
    }

    size_t reportCount() {
        std::lock_guard lock(reports.mutex);
        return reports.statuses.size();
    }

    // Discovers the peer's devices and returns the handle of (service, instance).
    uint32_t discover(const std::string& serviceType, const std::string& instance) {
        uint32_t handle = 0;
        reports.waitFor([&] {
            for (const auto& info : reports.statuses) {
                const bool typeMatches =
                    (serviceType == kQavra) == (info.type == LanExerciseDeviceType::LAN_EXERCISE_DEVICE_TYPE_QAVRA);
                if (info.name == instance && typeMatches) handle = info.handle;
            }
            return handle != 0;
        });
        EXPECT_NE(handle, 0u) << instance << " not discovered";
        return handle;
    }

    void TearDown() override { service.reset(); }
};

}  // namespace qavra::test
