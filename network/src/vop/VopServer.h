#pragma once
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "QavraNetwork/LocalDeviceRecords.h"
#include "service/EventLoop.h"
#include "vop/VopConnectionListener.h"

namespace qavra_network::vop {

class VopClientConnection;

// What one local program, or many, may make the server hold.
struct VopServerLimits {
    size_t maxClients = 32;
    size_t maxQueuedEvents = 4096;
    // Of the payloads of the events the game has not polled yet. A game polls every frame and takes what its
    // clients sent meanwhile; this is 256 messages of the largest size a client may send.
    size_t maxQueuedEventBytes = 16 * 1024 * 1024;
};

// Client events between the loop thread and the game's polling thread, bounded in number and in the bytes of
// their payloads. When the game stops polling, the oldest messages make room first, so that every client's
// CONNECTED and DISCONNECTED still reach the game.
class VopClientEventQueue {
public:
    VopClientEventQueue(size_t capacity, size_t maxBytes)
        : capacity(capacity == 0 ? 1 : capacity), maxBytes(maxBytes) {}
    // Returns the total of events dropped so far when this push dropped one, else 0.
    uint64_t push(VopClientEvent&& event);
    bool pop(VopClientEvent& event);
    uint64_t droppedCount() const;

private:
    mutable std::mutex mutex;
    const size_t capacity;
    const size_t maxBytes;
    std::deque<VopClientEvent> events;
    size_t heldBytes = 0;  // of the events' payloads
    uint64_t dropped = 0;
};

// The local TCP server through which local programs exchange framed messages with the game. The owner's
// thread constructs, starts, stops and queries it; the game's thread polls client events and
// pushes server events; all network work, the client map and the connection callbacks are on its loop thread.
class VopServer : public VopConnectionListener {
public:
    static constexpr std::chrono::seconds DEFAULT_INACTIVITY_TIMEOUT{30};
    static constexpr uint16_t DEFAULT_PORT = 3029;

    explicit VopServer(std::chrono::seconds inactivityTimeout = DEFAULT_INACTIVITY_TIMEOUT,
                       VopServerLimits limits = {});
    ~VopServer();
    VopServer(const VopServer&) = delete;
    VopServer& operator=(const VopServer&) = delete;

    bool start(uint16_t port, bool localhostOnly);
    void stop();
    uint16_t getPort() const;
    bool isRunning() const { return running.load(); }
    bool isRunningWithConfig(const VopServerConfig& config) const;
    size_t getClientCount() const { return clientCount.load(); }
    uint64_t getDroppedEventCount() const { return clientEvents.droppedCount(); }
    bool popVopClientEvent(VopClientEvent& event);
    void pushVopServerEvent(const VopServerEvent& event);
    void disconnectClient(uint32_t handle);

    // Called by the connections on the loop thread.
    void onHandshakeComplete(uint32_t handle) override;
    void onClientMessage(uint32_t handle, const uint8_t* data, size_t length) override;
    void onClientError(uint32_t handle, const std::string& text) override;
    void removeClient(uint32_t handle) override;

private:
    void startAccepting();
    void handleAccept(const std::shared_ptr<asio::ip::tcp::socket>& socket, const std::error_code& error);
    void doHandleAccept(const std::shared_ptr<asio::ip::tcp::socket>& socket);
    void enqueueClientEvent(VopClientEvent&& event);
    void handlePushedServerEvent(const VopServerEvent& event);

    std::chrono::seconds inactivityTimeout;
    VopServerLimits limits;
    std::shared_ptr<EventLoop> eventLoop;
    asio::ip::tcp::acceptor acceptor;
    std::atomic<bool> running{false};
    std::atomic<uint32_t> nextHandle{1};
    std::atomic<size_t> clientCount{0};
    std::atomic<uint16_t> port{0};
    std::atomic<bool> localhostOnly{false};
    std::atomic<uint16_t> boundPort{0};  // read once at start, so queries never touch the acceptor
    std::unordered_map<uint32_t, std::shared_ptr<VopClientConnection>> clients;  // loop thread only
    VopClientEventQueue clientEvents;
};

}  // namespace qavra_network::vop
