#pragma once
#include <json/value.h>

#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// Thread-safe: any thread calls; the requests run on the concurrent authenticated queue's workers.
// Fetches whole addresses as JSON with the user's bearer token.
class GenericAuthenticatedRestInvoker : private rest::RestInvoker {
public:
    explicit GenericAuthenticatedRestInvoker(std::shared_ptr<QavraHttpConnectionManager> concurrentManager)
        : RestInvoker(concurrentManager, "") {}

    NetworkResponseFuture<Json::Value> getJsonAuthUrl(const std::string& url) const;
};

}  // namespace qavra_network
