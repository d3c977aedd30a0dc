#pragma once
#include "util/LockedQueue.h"

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "QavraNetwork/LocalDeviceRecords.h"
#include "service/EventLoop.h"

namespace qavra_network::vop {

class VopClientConnection;

// The local TCP server through which local programs exchange framed messages with the game. The owner's
// thread constructs, starts, stops and queries it; the game's thread polls client events (one consumer) and
// pushes server events; all network work, the client map and the connection callbacks are on its loop thread.
class VopServer {
public:
    static constexpr std::chrono::seconds DEFAULT_INACTIVITY_TIMEOUT{30};
    static constexpr uint16_t DEFAULT_PORT = 3029;

    explicit VopServer(std::chrono::seconds inactivityTimeout = DEFAULT_INACTIVITY_TIMEOUT);
    ~VopServer();
    VopServer(const VopServer&) = delete;
    VopServer& operator=(const VopServer&) = delete;

    bool start(uint16_t port, bool localhostOnly);
    void stop();
    uint16_t getPort() const;
    bool isRunning() const { return running.load(); }
    bool isRunningWithConfig(const VopServerConfig& config) const;
    size_t getClientCount() const { return clientCount.load(); }
    bool popVopClientEvent(VopClientEvent& event);
    void pushVopServerEvent(const VopServerEvent& event);
    void disconnectClient(uint32_t handle);

    // Called by the connections on the loop thread.
    void onHandshakeComplete(uint32_t handle);
    void onClientMessage(uint32_t handle, const uint8_t* data, size_t length);
    void onClientError(uint32_t handle, const std::string& text);
    void removeClient(uint32_t handle);

private:
    void startAccepting();
    void handleAccept(const std::shared_ptr<asio::ip::tcp::socket>& socket, const std::error_code& error);
    void doHandleAccept(const std::shared_ptr<asio::ip::tcp::socket>& socket);
    void enqueueClientEvent(VopClientEvent&& event);
    void handlePushedServerEvent(const VopServerEvent& event);

    std::chrono::seconds inactivityTimeout;
    std::shared_ptr<EventLoop> eventLoop;
    asio::ip::tcp::acceptor acceptor;
    std::atomic<bool> running{false};
    std::atomic<uint32_t> nextHandle{1};
    std::atomic<size_t> clientCount{0};
    std::atomic<uint16_t> port{0};
    std::atomic<bool> localhostOnly{false};
    std::atomic<uint16_t> boundPort{0};  // read once at start, so queries never touch the acceptor
    std::unordered_map<uint32_t, std::shared_ptr<VopClientConnection>> clients;  // loop thread only
    LockedQueue<VopClientEvent> clientEvents;
};

}  // namespace qavra_network::vop
