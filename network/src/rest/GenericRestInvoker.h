#pragma once
#include <json/value.h>

#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "http/GenericHttpConnectionManager.h"

namespace qavra_network {

// Thread-safe: any thread calls; the requests run on the generic queue's worker.
// Fetches whole addresses without the game's token, before any log-in and while displaced too.
class GenericRestInvoker {
public:
    explicit GenericRestInvoker(const std::shared_ptr<GenericHttpConnectionManager>& manager) : manager(manager) {}

    // The body bytes as they came, zero bytes included.
    NetworkResponseFuture<std::string> get(const std::string& url);
    NetworkResponseFuture<Json::Value> getJson(const std::string& url) const;

private:
    const std::shared_ptr<GenericHttpConnectionManager> manager;
};

}  // namespace qavra_network
