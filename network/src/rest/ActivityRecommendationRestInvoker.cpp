/*
 * Queries the recommendation service for one goal with an authenticated GET and hands the JSON
 * back.
 */
#include "rest/ActivityRecommendationRestInvoker.h"

#include "util/QueryStringBuilder.h"
#include "util/UrlComponent.h"

namespace qavra_network {

using rest::Endpoint;
using rest::RequestFlags;

NetworkResponseFuture<Json::Value> ActivityRecommendationRestInvoker::getActivityRecommendations(
    const std::string& goal) {
    static const Endpoint endpoint{"/recommendation", "Get Activity Recommendations"};
    QueryStringBuilder query;
    // Escaped first, since a raw & or # in the goal would end the value early.
    query.add("goal", escapeUrlComponent(goal));
    return get<Json::Value>(endpoint, query.getString(true), RequestFlags::authenticated(), rest::JSON_ACCEPT);
}

}  // namespace qavra_network
