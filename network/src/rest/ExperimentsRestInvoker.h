#pragma once
#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "qavra_experimentation_protocol.pb.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// The experimentation service: which variant of each feature applies. Thread-safe (see RestInvoker).
class ExperimentsRestInvoker : private rest::RestInvoker {
public:
    using FeatureRequest = qavra::protobuf::experimentation::FeatureRequest;
    using FeatureResponse = qavra::protobuf::experimentation::FeatureResponse;

    ExperimentsRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& sequentialManager,
                           const std::string& serverUrl)
        : RestInvoker(sequentialManager, serverUrl) {}

    // For a logged-in user: sends the bearer token.
    NetworkResponseFuture<FeatureResponse> getFeatureResponse(const FeatureRequest& request);
    // Keyed by the machine id in the request's user id: needs no log-in and sends no token.
    NetworkResponseFuture<FeatureResponse> getFeatureResponseByMachineId(const FeatureRequest& request);
};

}  // namespace qavra_network
