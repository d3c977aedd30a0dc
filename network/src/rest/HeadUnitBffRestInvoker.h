#pragma once
#include <json/value.h>

#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// Thread-safe: any thread calls; the requests run on the concurrent authenticated queue's workers.
// The head-unit back end: ready-made screen content as JSON, handed on unread.
class HeadUnitBffRestInvoker : private rest::RestInvoker {
public:
    HeadUnitBffRestInvoker(std::shared_ptr<QavraHttpConnectionManager> concurrentManager, const std::string& serverUrl)
        : RestInvoker(concurrentManager, serverUrl + "/api/head-unit-bff") {}

    NetworkResponseFuture<Json::Value> fetchForYouCarousel();
    // The path is appended as given: callers start it with "/".
    NetworkResponseFuture<Json::Value> getBff(const std::string& path);
};

}  // namespace qavra_network
