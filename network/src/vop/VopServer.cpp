#include "vop/VopServer.h"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/ip/address_v4.hpp>

#include "util/LogThrottle.h"
#include "util/Logger.h"
#include "vop/VopClientConnection.h"

namespace qavra_network::vop {

uint64_t VopClientEventQueue::push(VopClientEvent&& event) {
    std::lock_guard lock(mutex);
    uint64_t droppedNow = 0;
    auto oldestMessage = [this] {
        return std::find_if(events.begin(), events.end(),
                            [](const VopClientEvent& e) { return e.type == VopClientEventType::MESSAGE; });
    };
    auto drop = [&](std::deque<VopClientEvent>::iterator victim) {
        heldBytes -= victim->data.size();
        events.erase(victim);
        droppedNow = ++dropped;
    };
    if (events.size() >= capacity) {
        auto victim = oldestMessage();
        drop(victim != events.end() ? victim : events.begin());
    }
    // Only messages carry bytes, so only they make room for bytes.
    while (heldBytes + event.data.size() > maxBytes) {
        auto victim = oldestMessage();
        if (victim == events.end()) break;
        drop(victim);
    }
    heldBytes += event.data.size();
    events.push_back(std::move(event));
    return droppedNow;
}

bool VopClientEventQueue::pop(VopClientEvent& event) {
    std::lock_guard lock(mutex);
    if (events.empty()) return false;
    event = std::move(events.front());
    events.pop_front();
    heldBytes -= event.data.size();
    return true;
}

uint64_t VopClientEventQueue::droppedCount() const {
    std::lock_guard lock(mutex);
    return dropped;
}

VopServer::VopServer(std::chrono::seconds inactivityTimeout, VopServerLimits limits)
    : inactivityTimeout(inactivityTimeout),
      limits(limits),
      eventLoop(std::make_shared<EventLoop>()),
      acceptor(eventLoop->getIoService()),
      clientEvents(limits.maxQueuedEvents, limits.maxQueuedEventBytes) {}

VopServer::~VopServer() {
    stop();
    // The loop of a server never started is still running; end it before the members it may touch go.
    eventLoop->shutdown();
}

bool VopServer::start(uint16_t requestedPort, bool onlyLocalhost) {
    if (running.load()) {
        Logger::warn("VopServer: Already running");
        return false;
    }
    const asio::ip::tcp::endpoint endpoint(
        onlyLocalhost ? asio::ip::address_v4::loopback() : asio::ip::address_v4::any(), requestedPort);
    std::error_code error;
    acceptor.open(asio::ip::tcp::v4(), error);
    if (error) {
        Logger::error("VopServer: Failed to open acceptor on port %u: [%d] %s", static_cast<unsigned>(requestedPort),
                      error.value(), error.message().c_str());
        return false;
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (error) {
        Logger::warn("VopServer: Failed to set reuse_address option: [%d] %s", error.value(), error.message().c_str());
    }
    acceptor.bind(endpoint, error);
    const bool bound = !error;
    if (bound) acceptor.listen(128, error);
    if (error) {
        Logger::error(bound ? "VopServer: Failed to listen on port %u: [%d] %s"
                            : "VopServer: Failed to bind to port %u: [%d] %s",
                      static_cast<unsigned>(requestedPort), error.value(), error.message().c_str());
        // Closed so a later attempt on this object could open it again.
        std::error_code ignored;
        acceptor.close(ignored);
        return false;
    }
    port.store(requestedPort);
    localhostOnly.store(onlyLocalhost);
    auto local = acceptor.local_endpoint(error);
    boundPort.store(error ? 0 : local.port());
    running.store(true);
    Logger::info("VopServer: Started on port %u", static_cast<unsigned>(getPort()));
    eventLoop->post([this] { startAccepting(); });
    return true;
}

void VopServer::stop() {
    if (!running.exchange(false)) return;
    Logger::info("VopServer: Stopping...");
    eventLoop->post([this] {
        std::error_code error;
        acceptor.close(error);
        if (error) Logger::debug("VopServer: Error closing acceptor: [%d] %s", error.value(), error.message().c_str());
        for (auto& [handle, connection] : clients) connection->close();
        clients.clear();
        clientCount.store(0);
    });
    port.store(0);
    localhostOnly.store(false);
    boundPort.store(0);
    eventLoop->enqueueShutdown();
    Logger::info("VopServer: Stopped");
}

uint16_t VopServer::getPort() const { return running.load() ? boundPort.load() : 0; }

bool VopServer::isRunningWithConfig(const VopServerConfig& config) const {
    const uint16_t wanted = config.port.value_or(DEFAULT_PORT);
    return running.load() && wanted == port.load() && config.localhostOnly == localhostOnly.load();
}

bool VopServer::popVopClientEvent(VopClientEvent& event) { return clientEvents.pop(event); }

void VopServer::pushVopServerEvent(const VopServerEvent& event) {
    if (!running.load()) return;
    eventLoop->post([this, event] { handlePushedServerEvent(event); });
}

void VopServer::disconnectClient(uint32_t handle) {
    if (!running.load()) return;
    eventLoop->post([this, handle] { removeClient(handle); });
}

void VopServer::onHandshakeComplete(uint32_t handle) {
    enqueueClientEvent({VopClientEventType::HANDSHAKE_COMPLETE, handle, {}});
}

void VopServer::onClientMessage(uint32_t handle, const uint8_t* data, size_t length) {
    enqueueClientEvent({VopClientEventType::MESSAGE, handle, std::string(reinterpret_cast<const char*>(data), length)});
}

void VopServer::onClientError(uint32_t handle, const std::string& text) {
    Logger::warn("VopServer: Client %u error: %s", handle, text.c_str());
    removeClient(handle);
}

void VopServer::removeClient(uint32_t handle) {
    auto it = clients.find(handle);
    if (it == clients.end()) return;
    Logger::info("VopServer: Client %u disconnected", handle);
    auto connection = it->second;
    connection->close();
    clients.erase(it);
    clientCount.store(clients.size());
    enqueueClientEvent({VopClientEventType::DISCONNECTED, handle, {}});
}

void VopServer::startAccepting() {
    if (!running.load()) return;
    auto socket = std::make_shared<asio::ip::tcp::socket>(eventLoop->getIoService());
    acceptor.async_accept(*socket,
                          [this, socket](const std::error_code& error) { handleAccept(socket, error); });
}

void VopServer::handleAccept(const std::shared_ptr<asio::ip::tcp::socket>& socket, const std::error_code& error) {
    if (!running.load()) return;
    if (error) {
        if (error != asio::error::operation_aborted) {
            Logger::error("VopServer: Accept error: [%d] %s", error.value(), error.message().c_str());
        }
    } else {
        doHandleAccept(socket);
    }
    if (running.load()) startAccepting();
}

void VopServer::doHandleAccept(const std::shared_ptr<asio::ip::tcp::socket>& socket) {
    std::error_code error;
    const auto remote = socket->remote_endpoint(error);
    if (error) {
        Logger::warn("VopServer: Rejecting connection, failed to get remote endpoint: [%d] %s", error.value(),
                     error.message().c_str());
        return;
    }
    if (clients.size() >= limits.maxClients) {
        Logger::warn("VopServer: Refusing connection from %s: %zu clients connected (limit %zu)",
                     remote.address().to_string().c_str(), clients.size(), limits.maxClients);
        socket->shutdown(asio::socket_base::shutdown_both, error);
        socket->close(error);
        return;
    }
    const uint32_t handle = nextHandle.fetch_add(1);
    Logger::info("VopServer: New connection from %s (handle=%u)", remote.address().to_string().c_str(), handle);
    auto connection =
        std::make_shared<VopClientConnection>(*this, handle, socket, eventLoop->getIoService(), inactivityTimeout);
    clients[handle] = connection;
    clientCount.store(clients.size());
    enqueueClientEvent({VopClientEventType::CONNECTED, handle, {}});
    connection->start();
}

void VopServer::enqueueClientEvent(VopClientEvent&& event) {
    const uint64_t dropped = clientEvents.push(std::move(event));
    // A game that stopped polling would otherwise get one line per event.
    if (logAtPowerOfTwo(dropped)) {
        Logger::warn("VopServer: Client events not polled, dropped the oldest (%llu dropped so far)",
                     static_cast<unsigned long long>(dropped));
    }
}

void VopServer::handlePushedServerEvent(const VopServerEvent& event) {
    switch (event.type) {
        case VopServerEventType::DISCONNECT:
            removeClient(event.handle);
            break;
        case VopServerEventType::SEND: {
            auto it = clients.find(event.handle);
            if (it == clients.end()) {
                Logger::warn("VopServer: Cannot send message, client %u not found", event.handle);
                return;
            }
            // A send that fails removes the client, and its map entry with it, before sendMessage returns.
            const auto connection = it->second;
            connection->sendMessage(reinterpret_cast<const uint8_t*>(event.data.data()), event.data.size());
            Logger::debug("VopServer: Sent message to client %u", event.handle);
            break;
        }
        default:
            break;
    }
}

}  // namespace qavra_network::vop
