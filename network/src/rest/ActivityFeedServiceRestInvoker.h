#pragma once
#include <json/value.h>

#include <memory>
#include <string>

#include "QavraNetwork/Model.h"
#include "QavraNetwork/NetworkResponse.h"
#include "activities.pb.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// The activity feed service: whether the player has an activity of a sport that can be recovered.
// Thread-safe (see RestInvoker); must outlive the workers of its queue.
class ActivityFeedServiceRestInvoker : private rest::RestInvoker {
public:
    ActivityFeedServiceRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& manager,
                                   const std::string& serverUrl)
        : RestInvoker(manager, serverUrl + "/api/activity-feed-service-v2") {}

    using RestInvoker::getBaseUrl;

    NetworkResponseFuture<model::RecoverableActivityResponse> getRecoverableActivity(long long profileId,
                                                                                     qavra::protobuf::Sport sport);

    // The answer's JSON read into the record; any shape it does not expect is outcome 23, never an exception.
    static NetworkResponsePtr<model::RecoverableActivityResponse> readRecoverableActivity(const Json::Value& answer);
};

}  // namespace qavra_network
