#pragma once
#include <json/value.h>

#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// The activity recommendation service; its JSON answer is handed on unread.
// Thread-safe (see RestInvoker); must outlive the workers of its queue.
class ActivityRecommendationRestInvoker : private rest::RestInvoker {
public:
    ActivityRecommendationRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& manager,
                                      const std::string& serverUrl)
        : RestInvoker(manager, serverUrl + "/api/recommendations") {}

    using RestInvoker::getBaseUrl;

    // The goal goes into the query as given, also when empty.
    NetworkResponseFuture<Json::Value> getActivityRecommendations(const std::string& goal);
};

}  // namespace qavra_network
