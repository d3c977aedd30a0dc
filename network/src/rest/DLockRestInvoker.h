#pragma once
#include <memory>
#include <string>
#include <vector>

#include "QavraNetwork/NetworkResponse.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// Thread-safe: any thread calls; the request runs on a worker of the concurrent authenticated queue.
// The device lock service: a device's challenge in, the service's answer out, both opaque bytes.
class DLockRestInvoker : private rest::RestInvoker {
public:
    DLockRestInvoker(std::shared_ptr<QavraHttpConnectionManager> concurrentManager, const std::string& serverUrl)
        : RestInvoker(concurrentManager, serverUrl + "/api/d-lock-service") {}

    NetworkResponseFuture<std::vector<unsigned char>> challengeDevice(const std::vector<unsigned char>& challenge) const;
};

}  // namespace qavra_network
