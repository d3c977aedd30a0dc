/*
 * Runs the local-network side of the facade: a VOP server hosted by this process, and a
 * pass-through to the LAN exercise device service. The server sits in vopServer, which is set
 * after a successful start and cleared on stop, so the event methods can load it without taking
 * vopConfigMutex. Starting and stopping hold that mutex. The device calls depend on
 * lanExerciseDeviceService being there; without it they do nothing, return false or answer
 * NOT_INITIALIZED.
 */
#include "facade/NetworkClientImpl.h"
#include "lan/LanExerciseDeviceService.h"
#include "util/Logger.h"
#include "vop/VopServer.h"

namespace qavra_network {

void NetworkClientImpl::configureVopServer(const VopServerConfig& config) {
    if (config.enabled) {
        startVopServer(config);
    } else {
        shutdownVopServer();
    }
}

void NetworkClientImpl::startVopServer(const VopServerConfig& config) {
    // Held over the check, the stop and the start, so that two configuration calls cannot
    // interleave and leave two servers running.
    std::lock_guard lock(vopConfigMutex);
    const uint16_t port = config.port.value_or(vop::VopServer::DEFAULT_PORT);
    if (const auto running = vopServer.load()) {
        if (running->isRunningWithConfig(config)) {
            Logger::debug("VOP server already running with same configuration, skipping restart");
            return;
        }
        Logger::info("VOP server configuration changed, restarting");
        Logger::info("Stopping VOP server");
        // The old server stops before its replacement starts, because both may be configured for
        // the same port.
        running->stop();
        vopServer.store(nullptr);
    }
    auto server = std::make_shared<vop::VopServer>(vop::VopServer::DEFAULT_INACTIVITY_TIMEOUT);
    if (server->start(port, config.localhostOnly)) {
        Logger::info("VOP server started on port %u", static_cast<unsigned>(server->getPort()));
        // Published after a successful start. When the start fails vopServer stays null, so events
        // are dropped and the next configure call with an enabled config tries again.
        vopServer.store(server);
    } else {
        Logger::error("Failed to start VOP server");
    }
}

void NetworkClientImpl::shutdownVopServer() {
    std::lock_guard lock(vopConfigMutex);
    if (const auto server = vopServer.load()) {
        Logger::info("Stopping VOP server");
        server->stop();
        vopServer.store(nullptr);
    }
}

bool NetworkClientImpl::popVopClientEvent(VopClientEvent& event) {
    // The local shared pointer keeps the server object alive if another thread shuts it down
    // during the call. False means either no server or no event waiting.
    const auto server = vopServer.load();
    return server && server->popVopClientEvent(event);
}

void NetworkClientImpl::pushVopServerEvent(const VopServerEvent& event) {
    if (const auto server = vopServer.load()) server->pushVopServerEvent(event);
}

void NetworkClientImpl::registerLanExerciseDeviceMessageReceivedCallback(
    const LanExerciseDeviceMessageCallback& callback) {
    if (lanExerciseDeviceService) lanExerciseDeviceService->registerMessageReceivedCallback(callback);
}

void NetworkClientImpl::registerLanExerciseDeviceStatusCallback(const LanExerciseDeviceStatusCallback& callback) {
    if (lanExerciseDeviceService) lanExerciseDeviceService->registerStatusCallback(callback);
}

bool NetworkClientImpl::startScanningForLanExerciseDevices() {
    return lanExerciseDeviceService && lanExerciseDeviceService->startScan();
}

void NetworkClientImpl::stopScanningForLanExerciseDevices() {
    if (lanExerciseDeviceService) lanExerciseDeviceService->stopScan();
}

NetworkRequestOutcome NetworkClientImpl::connectLanExerciseDevice(uint32_t handle,
                                                                  std::chrono::seconds connectingTimeout,
                                                                  std::chrono::seconds inactivityTimeout,
                                                                  Optional<bool> tcpNoDelay) {
    if (!lanExerciseDeviceService) return NetworkRequestOutcome::NOT_INITIALIZED;
    return lanExerciseDeviceService->connect(handle, connectingTimeout, inactivityTimeout, tcpNoDelay);
}

NetworkRequestOutcome NetworkClientImpl::disconnectLanExerciseDevice(uint32_t handle) {
    if (!lanExerciseDeviceService) return NetworkRequestOutcome::NOT_INITIALIZED;
    return lanExerciseDeviceService->disconnect(handle);
}

NetworkRequestOutcome NetworkClientImpl::sendMessageToLanExerciseDevice(uint32_t handle,
                                                                        const std::vector<uint8_t>& message) {
    if (!lanExerciseDeviceService) return NetworkRequestOutcome::NOT_INITIALIZED;
    return lanExerciseDeviceService->sendMessage(handle, message);
}

}  // namespace qavra_network
