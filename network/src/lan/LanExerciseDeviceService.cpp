/*
 * Runs the scan for devices and ties sockets, answers, table and links together on one event loop.
 * Calls from other threads check what they can at once and post the rest, so the scan flag, the
 * cycle counter and both timers are touched on the loop alone. While scanning, one timer repeats
 * the query and another reopens the sockets. An incoming answer updates the table first, then
 * changed devices are reported, and devices the answer names go on to their links. The sockets
 * stay open as long as the scan or a device waiting for its address needs them.
 */
#include "lan/LanExerciseDeviceService.h"

#include <algorithm>
#include <asio/error.hpp>

#include "lan/LanText.h"
#include "util/Logger.h"

namespace qavra_network {

namespace {

constexpr std::chrono::seconds LISTEN_TIMEOUT{3};

}  // namespace

// The members are built in the order the class declares them: the loop comes before the sockets,
// links and timers that take its context, and the table before the applier and links that use it.
// The initializers write this->statistics because the parameter of the same name has already been
// moved from. The handlers capture this, so they may run only while the service exists.
LanExerciseDeviceService::LanExerciseDeviceService(std::shared_ptr<LanExerciseDeviceStatistics> statistics,
                                                   uint16_t port, bool unicastResponse,
                                                   std::chrono::seconds discoveryInterval,
                                                   std::chrono::milliseconds sendInterval,
                                                   std::chrono::seconds connectingTimeout,
                                                   std::chrono::seconds inactivityTimeout, DiscoveryNetwork network,
                                                   ReconnectBackoff backoff, QuerySpacing spacing)
    : statistics(std::move(statistics)),
      eventLoop(std::make_shared<EventLoop>()),
      devices(eventLoop->getIoService(), this->statistics, connectingTimeout, inactivityTimeout),
      answers(devices, LanAnswerApplier::defaultServiceTable()),
      discoverySockets(
          eventLoop->getIoService(), std::move(network), port, unicastResponse, this->statistics,
          [this](const uint8_t* data, size_t length, const asio::ip::udp::endpoint& sender,
                 const LanInterfaceAddress& arrival) { parseAnswerMessage(data, length, sender, arrival); },
          [this] { return discoveryWanted(); }),
      links(
          eventLoop->getIoService(), devices, this->statistics, reporter, std::move(backoff), std::move(spacing),
          sendInterval,
          LanDeviceLinks::Discovery{[this](const std::shared_ptr<LanExerciseDevice>& device) { resolveDevice(device); },
                                    [this] { closeDiscoveryWhenUnused(); }}),
      discoveryInterval(discoveryInterval),
      discoveryTimer(eventLoop->getIoService()),
      listenTimer(eventLoop->getIoService()) {}

LanExerciseDeviceService::~LanExerciseDeviceService() {
    // After an earlier shutdown this posts no second teardown, but it still gets to the stop of
    // the loop that a shutdown called from a callback leaves out.
    shutdown();
}

void LanExerciseDeviceService::registerMessageReceivedCallback(const MessageCallback& callback) {
    // Set on the calling thread, not posted, so a startScan right after it already finds the
    // callback.
    reporter.setMessageCallback(callback);
}

void LanExerciseDeviceService::registerStatusCallback(const StatusCallback& callback) {
    reporter.setStatusCallback(callback);
}

bool LanExerciseDeviceService::startScan() {
    if (!reporter.bothRegistered()) {
        Logger::error("LAN Exercise Device: Callbacks not registered yet");
        return false;
    }
    Logger::info("LAN Exercise Device: Start scanning");
    // True means only that the start was posted; the sockets are opened later, on the loop.
    eventLoop->post([this] { startScanOnLoop(); });
    return true;
}

void LanExerciseDeviceService::stopScan() {
    Logger::info("LAN Exercise Device: Stop scanning");
    eventLoop->post([this] { stopScanOnLoop(); });
}

void LanExerciseDeviceService::setServiceName(LanExerciseDeviceType type, const std::string& serviceName) {
    // The names are read afresh for each PTR query, so a new one is used from the next cycle on.
    eventLoop->post([this, type, serviceName] { answers.setServiceName(type, serviceName); });
}

void LanExerciseDeviceService::shutdown() {
    // Every report and message checks the flag: from here on nothing reaches the game.
    if (!reporter.shuttingDown.exchange(true)) eventLoop->post([this] { shutdownOnLoop(); });
    // From a callback the loop cannot join itself; its thread is stopped and joined when the service is destroyed.
    if (eventLoop->getIoService().get_executor().running_in_this_thread()) return;
    // Queued after the teardown posted above, so the devices are disconnected before the loop
    // stops.
    eventLoop->enqueueShutdown();
}

NetworkRequestOutcome LanExerciseDeviceService::connect(uint32_t handle, std::chrono::seconds connectingTimeoutArg,
                                                        std::chrono::seconds inactivityTimeoutArg,
                                                        Optional<bool> tcpNoDelay) {
    if (!devices.isValidHandle(handle)) return NetworkRequestOutcome::LAN_EXERCISE_DEVICE_INVALID_HANDLE;
    eventLoop->post([this, handle, connectingTimeoutArg, inactivityTimeoutArg, tcpNoDelay] {
        // Looked up again on the loop: the device may have left the table since the handle was
        // checked. OK therefore says that the request was accepted, not that a connection was
        // made.
        if (auto device = devices.deviceAt(handle)) {
            links.connectFromGame(device, connectingTimeoutArg, inactivityTimeoutArg, tcpNoDelay);
        }
    });
    return NetworkRequestOutcome::OK;
}

NetworkRequestOutcome LanExerciseDeviceService::disconnect(uint32_t handle) {
    Logger::debug("LAN Exercise Device: Disconnect from device handle %d", static_cast<int>(handle));
    if (!devices.isValidHandle(handle)) return NetworkRequestOutcome::LAN_EXERCISE_DEVICE_INVALID_HANDLE;
    eventLoop->post([this, handle] {
        if (auto device = devices.deviceAt(handle)) links.disconnectFromDevice(device, NetworkRequestOutcome::OK);
    });
    return NetworkRequestOutcome::OK;
}

NetworkRequestOutcome LanExerciseDeviceService::sendMessage(uint32_t handle, const std::vector<uint8_t>& message) {
    if (!devices.isValidHandle(handle)) return NetworkRequestOutcome::LAN_EXERCISE_DEVICE_INVALID_HANDLE;
    // Feeds the send queue straight from the calling thread; OK says the handle was valid, not
    // that the message went out.
    links.queueMessage(handle, message);
    return NetworkRequestOutcome::OK;
}

void LanExerciseDeviceService::startScanOnLoop() {
    // A second start changes nothing, so the running timers and the cycle go on undisturbed.
    if (scanning) return;
    // Set before the first query, because discoveryDevices arms its timer only while scanning.
    scanning = true;
    statistics->startScanning();
    discoverySockets.configureDiscoverySockets();
    // The receives are started before the first query goes out, so its answers find a listener.
    discoverySockets.listenAll();
    armListenTimer();
    discoveryDevices();
    links.processMessagesToSend();
}

void LanExerciseDeviceService::stopScanOnLoop() {
    // Cleared first: discoveryWanted reads it, and a timer completion already queued when cancel
    // is called still arrives without an error and stops on this flag alone.
    scanning = false;
    statistics->stopScanning();
    // A device waiting for the answer to its SRV query keeps the sockets until it has it.
    closeDiscoveryWhenUnused();
    discoveryTimer.cancel();
    listenTimer.cancel();
}

void LanExerciseDeviceService::shutdownOnLoop() {
    scanning = false;
    discoverySockets.closeDiscoverySockets();
    // Done before the devices are disconnected, so nothing that runs during the teardown can send
    // a query.
    discoverySockets.forgetDestination();
    discoveryTimer.cancel();
    listenTimer.cancel();
    links.stopSending();
    // The table is emptied only after this loop, which walks it and needs every device still in
    // place.
    for (const auto& [handle, device] : devices.all()) links.disconnectFromDevice(device, NetworkRequestOutcome::OK);
    devices.clear();
}

// Discovery sockets serve the scan and every device that waits for the answer to its SRV query.
bool LanExerciseDeviceService::discoveryWanted() const {
    // The sockets ask this too when a receive completes, so a false here also ends the listening.
    return scanning || devices.anyResolving();
}

void LanExerciseDeviceService::closeDiscoveryWhenUnused() {
    if (!discoveryWanted()) discoverySockets.closeDiscoverySockets();
}

void LanExerciseDeviceService::armListenTimer() {
    // Answers do not push this back: the sockets are reopened every three seconds of a scan, which
    // picks up interfaces that have appeared since. A new expiry cancels a wait still pending, so
    // one chain of waits remains.
    listenTimer.expires_after(LISTEN_TIMEOUT);
    listenTimer.async_wait([this](const std::error_code& error) {
        if (error == asio::error::operation_aborted || !scanning) return;
        Logger::debug("LAN Exercise Device: Listen timeout (devicesCount: %d)",
                      static_cast<int>(devices.devicesCount()));
        discoverySockets.configureDiscoverySockets();
        // The fresh sockets have no receive yet and would hear nothing without this.
        discoverySockets.listenAll();
        armListenTimer();
    });
}

void LanExerciseDeviceService::discoveryDevices() {
    Logger::debug("LAN Exercise Device: PTR query for devices");
    // Raised before the query is sent, so its answers carry the new number. Three answers during
    // cycle 7 all pass 7 to the links and can restart a device's connection once; the next query
    // makes it 8.
    ++discoveryCycle;
    statistics->increaseHandleError(devices.takeHandleErrors());
    discoverySockets.sendQuery(mdns::TYPE_PTR, answers.serviceNames());
    if (scanning) {
        discoveryTimer.expires_after(discoveryInterval);
        discoveryTimer.async_wait([this](const std::error_code& error) {
            if (error == asio::error::operation_aborted || !scanning) return;
            discoveryDevices();
        });
    }
}

void LanExerciseDeviceService::resolveDevice(const std::shared_ptr<LanExerciseDevice>& device) {
    Logger::debug("LAN Exercise Device: SRV query for service");
    // Without a scan the sockets are closed: they are opened for the answer and closed again once no device waits.
    if (!discoverySockets.anyOpen()) {
        discoverySockets.configureDiscoverySockets();
        discoverySockets.listenAll();
    }
    // Does not wait: the answer comes in through parseAnswerMessage, which passes the device to
    // its link.
    discoverySockets.sendQuery(mdns::TYPE_SRV, {device->info.name});
}

void LanExerciseDeviceService::parseAnswerMessage(const uint8_t* data, size_t length,
                                                  const asio::ip::udp::endpoint& answerSender,
                                                  const LanInterfaceAddress& arrival) {
    const auto answer = answers.apply(data, length, answerSender.address().to_string(), arrival);
    // Tested before the record count, so an unwanted message that arrives before there is a device
    // counts as ignored and not as one without valid records.
    if (devices.lastHandle() == 0 && !answer.wanted) {
        Logger::debug("LAN Exercise Device: Ignore message");
        statistics->increaseDiscoveryIgnoreMessage();
        return;
    }
    if (answer.records == 0) {
        Logger::debug("LAN Exercise Device: No valid records in message");
        statistics->increaseDiscoveryNoValidRecords();
        return;
    }
    statistics->registerDevicesCount(static_cast<unsigned>(devices.size()));
    // Walks the whole table, since a changed device is reported whether or not the answer names
    // it.
    for (auto& [handle, entry] : devices.all()) {
        // A reference of its own keeps the device alive through the report and the link's work.
        auto device = entry;
        if (lan::debugEnabled()) {
            Logger::debug("LAN Exercise Device: Answer message %s",
                          device->changed ? dump(*device).c_str() : "; nothing changed");
            Logger::debug("LAN Exercise Device: connecting %s, resolving %s, resolved %s, reconnect %s",
                          lan::boolText(device->link.connecting()), lan::boolText(device->link.resolving()),
                          lan::boolText(device->resolved()), lan::boolText(device->link.reconnect()));
        }
        if (device->changed) {
            // Cleared before the report, so a change made during the call stays marked for the
            // next answer.
            device->changed = false;
            reporter.report(device->info);
        }
        // Only an answer that carries the device's records may connect it.
        const auto named = std::find_if(answer.named.begin(), answer.named.end(),
                                        [&](const auto& carried) { return carried.device == device; });
        // Comes after the report, so the game has the device's new records before its link acts on
        // them.
        if (named != answer.named.end()) links.answered(device, named->address, discoveryCycle);
    }
    // The links may just have ended the last wait for an address; without a scan the sockets close
    // here.
    closeDiscoveryWhenUnused();
}

}  // namespace qavra_network
