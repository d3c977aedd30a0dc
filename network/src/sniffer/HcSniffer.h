#pragma once
#include <memory>
#include <mutex>

#include "sniffer/SniffedDataReceiver.h"

namespace qavra_network {

class EventLoop;

// Any thread may call anything; copies are delivered one at a time on the sniffer's own loop thread.
class HcSniffer {
public:
    HcSniffer();
    virtual ~HcSniffer();
    HcSniffer(const HcSniffer&) = delete;
    HcSniffer& operator=(const HcSniffer&) = delete;

    virtual bool shouldSendSniffedData();
    // Returns at once; the copy is checked again and delivered (or dropped) on the loop thread.
    virtual void send(const std::shared_ptr<GameToPhoneSniffedData>& copy);

    void setAuxiliaryController(const std::shared_ptr<SniffedDataReceiver>& controller);
    void clearAuxiliaryController();
    void shutdown();

private:
    // Shared with the delivery tasks instead of the sniffer itself, so a task never holds the last reference
    // to the sniffer and the sniffer is never destroyed on its own loop thread.
    class ControllerSlot {
    public:
        std::shared_ptr<SniffedDataReceiver> load() const {
            std::lock_guard lock(mutex);
            return controller;
        }
        void store(std::shared_ptr<SniffedDataReceiver> value) {
            std::lock_guard lock(mutex);
            controller.swap(value);
        }

    private:
        mutable std::mutex mutex;
        std::shared_ptr<SniffedDataReceiver> controller;
    };

    std::shared_ptr<EventLoop> eventLoop;
    std::shared_ptr<ControllerSlot> auxiliaryController;
};

}  // namespace qavra_network
