#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "QavraNetwork/Model.h"
#include "QavraNetwork/NetworkResponse.h"
#include "qavra_protocol.pb.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// The events-core service: subgroup details, registration and sign-up of the logged-in player.
// Thread-safe (see RestInvoker); answers run on the sequential queue's workers.
class EventCoreRestInvoker : private rest::RestInvoker {
public:
    EventCoreRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& sequentialManager,
                         const std::string& serverUrl)
        : RestInvoker(sequentialManager, serverUrl + "/api/events-core") {}

    NetworkResponseFuture<qavra::protobuf::EventSubgroupProtobuf> getSubgroup(int64_t subgroupId);
    NetworkResponseFuture<bool> createRegistration(int64_t subgroupId);
    NetworkResponseFuture<model::EventSignupResponse> createSignup(int64_t subgroupId);
    // The two removals name the event, not a subgroup.
    NetworkResponseFuture<bool> deleteRegistration(int64_t eventId);
    NetworkResponseFuture<bool> deleteSignup(int64_t eventId);

    // The sign-up answer: every member optional; missing or null members read as false, 0 or "".
    static model::EventSignupResponse jsonToEventSignupResponse(const Json::Value& answer);

    using RestInvoker::getBaseUrl;
};

}  // namespace qavra_network
