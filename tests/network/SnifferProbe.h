#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "sniffer/SniffedDataReceiver.h"

// Stands in for the companion-link controller: answers whether copies are wanted and keeps what arrives.
// Called on producers' threads and on the sniffer's loop thread.
class SnifferProbe : public qavra_network::SniffedDataReceiver {
public:
    explicit SnifferProbe(bool wanted = true) : wanted(wanted) {}

    bool should_send_sniffed_data_to_hc() const override {
        std::lock_guard lock(mutex);
        return wanted;
    }
    void send_sniffed_data(const std::shared_ptr<qavra_network::GameToPhoneSniffedData>& data) override {
        std::lock_guard lock(mutex);
        copies.push_back(data);
        arrived.notify_all();
    }
    void setWanted(bool value) {
        std::lock_guard lock(mutex);
        wanted = value;
    }
    // Waits (untimed: the test's own time limit bounds it) until n copies arrived, then returns them all.
    std::vector<std::shared_ptr<qavra_network::GameToPhoneSniffedData>> waitFor(std::size_t n) {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return copies.size() >= n; });
        return copies;
    }
    std::vector<std::shared_ptr<qavra_network::GameToPhoneSniffedData>> taken() {
        std::lock_guard lock(mutex);
        return copies;
    }

private:
    mutable std::mutex mutex;
    std::condition_variable arrived;
    bool wanted;
    std::vector<std::shared_ptr<qavra_network::GameToPhoneSniffedData>> copies;
};
