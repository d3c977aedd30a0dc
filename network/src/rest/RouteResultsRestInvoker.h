#pragma once
#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "rest/RestInvoker.h"
#include "route_results_service.pb.h"

namespace qavra_network {

// Saves the result of a ridden route. The server address is used as given.
// Thread-safe (see RestInvoker); must outlive the workers of its queue.
class RouteResultsRestInvoker : private rest::RestInvoker {
public:
    using RouteResultSaveRequest = qavra::protobuf::routeresults::RouteResultSaveRequest;

    RouteResultsRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& manager, const std::string& serverUrl)
        : RestInvoker(manager, serverUrl) {}

    using RestInvoker::getBaseUrl;

    // The message is serialised at the call: the caller may change it at once.
    NetworkResponseFuture<void> save(const RouteResultSaveRequest& request);
};

}  // namespace qavra_network
