#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qavra_network::vop {

// What a local client's connection tells the server that accepted it, on the server's loop thread. The connection
// knows the server by these calls alone: the server holds its connections, a connection only reports to it.
class VopConnectionListener {
public:
    virtual void onHandshakeComplete(uint32_t handle) = 0;
    virtual void onClientMessage(uint32_t handle, const uint8_t* data, size_t length) = 0;
    // The connection is to end, for the reason given (the server closes it).
    virtual void onClientError(uint32_t handle, const std::string& text) = 0;
    // The client closed its end.
    virtual void removeClient(uint32_t handle) = 0;

protected:
    ~VopConnectionListener() = default;
};

}  // namespace qavra_network::vop
