#pragma once
#include <json/value.h>

#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "QavraNetwork/Records.h"
#include "feature_gate_access_decision.pb.h"
#include "membership_plans.pb.h"
#include "membership_state.pb.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// Thread-safe: any thread calls; the requests run on the concurrent authenticated queue's workers.
// The membership service: subscription state, resuming, plans, feature-gate decisions and a forced resync.
class MembershipServiceRestInvoker : private rest::RestInvoker {
public:
    using SubscriptionState = qavra::protobuf::membership::SubscriptionState;
    using ResumeSubscriptionResponse = qavra::protobuf::membership::ResumeSubscriptionResponse;
    using MembershipPlansResponse = qavra::protobuf::membership::MembershipPlansResponse;
    using FeatureGateAccessDecision = qavra::protobuf::membership::FeatureGateAccessDecision;

    MembershipServiceRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& concurrentManager,
                                 const std::string& serverUrl)
        : RestInvoker(concurrentManager, serverUrl + "/api/membership") {}

    NetworkResponseFuture<SubscriptionState> fetchSubscriptionState();
    // The id goes into the path as given.
    NetworkResponseFuture<ResumeSubscriptionResponse> resumeSubscription(const std::string& subscriptionId);
    NetworkResponseFuture<MembershipPlansResponse> fetchMembershipPlans(const FetchMembershipPlansParams& params);
    NetworkResponseFuture<FeatureGateAccessDecision> fetchFeatureGateAccessDecision(
        const FetchFeatureGateAccessParams& params);
    NetworkResponseFuture<Json::Value> forceFeatureGateSync();
};

}  // namespace qavra_network
