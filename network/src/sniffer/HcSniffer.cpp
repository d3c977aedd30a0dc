/*
 * Passes copies of game traffic to whichever receiver auxiliaryController holds; send() posts the
 * delivery, so the producer's thread never waits for the receiver.
 */
#include "sniffer/HcSniffer.h"

#include "service/EventLoop.h"

namespace qavra_network {

HcSniffer::HcSniffer()
    : eventLoop(std::make_shared<EventLoop>()), auxiliaryController(std::make_shared<ControllerSlot>()) {}

HcSniffer::~HcSniffer() {
    eventLoop->enqueueShutdown();
    // A delivery task that runs after this finds no receiver and drops its copy.
    auxiliaryController->store(nullptr);
    eventLoop.reset();
}

bool HcSniffer::shouldSendSniffedData() {
    const auto controller = auxiliaryController->load();
    return controller && controller->should_send_sniffed_data_to_hc();
}

void HcSniffer::send(const std::shared_ptr<GameToPhoneSniffedData>& copy) {
    eventLoop->post([slot = auxiliaryController, copy] {
        // The receiver may have been cleared or replaced since the producer asked; the local
        // pointer keeps the one found here alive until the delivery ends.
        const auto controller = slot->load();
        if (controller && controller->should_send_sniffed_data_to_hc()) {
            controller->send_sniffed_data(copy);
        }
    });
}

void HcSniffer::setAuxiliaryController(const std::shared_ptr<SniffedDataReceiver>& controller) {
    auxiliaryController->store(controller);
}

void HcSniffer::clearAuxiliaryController() {
    auxiliaryController->store(nullptr);
}

void HcSniffer::shutdown() {
    clearAuxiliaryController();
}

}  // namespace qavra_network
