/*
 * Sends membership queries and actions as authenticated requests and returns futures of protobuf
 * messages, or of plain JSON for the forced sync. Reads are GET requests whose filters go into the
 * query string; the two actions are POST requests whose meaning lies in the path. The calls are
 * independent and share only constant endpoints and labels.
 */
#include "rest/MembershipServiceRestInvoker.h"

#include "util/QueryStringBuilder.h"

namespace qavra_network {

using rest::Body;
using rest::Endpoint;
using rest::RequestFlags;

NetworkResponseFuture<MembershipServiceRestInvoker::SubscriptionState>
MembershipServiceRestInvoker::fetchSubscriptionState() {
    static const Endpoint endpoint{"/profiles/me/membership-status", "Fetch Subscription Status"};
    return get<SubscriptionState>(endpoint, "", RequestFlags::authenticated());
}

NetworkResponseFuture<MembershipServiceRestInvoker::ResumeSubscriptionResponse>
MembershipServiceRestInvoker::resumeSubscription(const std::string& subscriptionId) {
    // The id sits in the middle of the path, so only the label can be static: "s1" gives
    // "/subscriptions/s1/actions/resume".
    static const std::string label = "Resume Subscription";
    // The service takes a JSON content type with a body of zero bytes (not "{}").
    return post<ResumeSubscriptionResponse>(Endpoint{"/subscriptions/" + subscriptionId + "/actions/resume", label},
                                            Body{rest::JSON_CONTENT_TYPE, {}}, RequestFlags::authenticated());
}

NetworkResponseFuture<MembershipServiceRestInvoker::MembershipPlansResponse>
MembershipServiceRestInvoker::fetchMembershipPlans(const FetchMembershipPlansParams& params) {
    static const Endpoint endpoint{"/membership-plans", "Fetch Membership Plans"};
    QueryStringBuilder query;
    // Unset optional fields add no parameter, so the service can tell "not given" from a given
    // value such as includePlus=false.
    if (params.countryCode) query.add("countryCode", *params.countryCode);
    // Each status is added under the same key: two statuses give two "status" parameters, and an
    // empty list gives none. Features below work the same way.
    for (const auto& status : params.statuses) query.add("status", status);
    if (params.currencyCode) query.add("currencyCode", *params.currencyCode);
    if (params.includePlus) query.add("includePlus", *params.includePlus);
    for (const auto& feature : params.features) query.add("feature", feature);
    return get<MembershipPlansResponse>(endpoint, query.getString(true), RequestFlags::authenticated());
}

NetworkResponseFuture<MembershipServiceRestInvoker::FeatureGateAccessDecision>
MembershipServiceRestInvoker::fetchFeatureGateAccessDecision(const FetchFeatureGateAccessParams& params) {
    static const Endpoint endpoint{"/profiles/me/feature-gate-access", "Fetch Feature Gate Access"};
    QueryStringBuilder query;
    // The feature is the subject of the question and is added unconditionally; only the country is
    // optional.
    query.add("feature", params.feature);
    if (params.countryCode) query.add("countryCode", *params.countryCode);
    return get<FeatureGateAccessDecision>(endpoint, query.getString(true), RequestFlags::authenticated());
}

NetworkResponseFuture<Json::Value> MembershipServiceRestInvoker::forceFeatureGateSync() {
    static const Endpoint endpoint{"/profiles/me/membership-status/actions/force-sync", "Force Feature Gate Sync"};
    // The JSON Accept header matches the Json::Value result, as the other calls here expect
    // protobuf messages.
    return postEmpty<Json::Value>(endpoint, "", RequestFlags::authenticated(), rest::JSON_ACCEPT);
}

}  // namespace qavra_network
