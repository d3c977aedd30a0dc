#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "rest/RestInvoker.h"
#include "routes.pb.h"

namespace qavra_network {

// Partner routes: the list, and one route's road data as raw bytes. The server address is used as given.
// Thread-safe (see RestInvoker); must outlive the workers of its queue.
class RoutesRestInvoker : private rest::RestInvoker {
public:
    using RoutesList = qavra::protobuf::routes::RoutesList;

    RoutesRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& manager, const std::string& serverUrl)
        : RestInvoker(manager, serverUrl) {}

    using RestInvoker::getBaseUrl;

    NetworkResponseFuture<RoutesList> getRoutes();
    // The partner text goes into the path as given; the answer is the body byte for byte.
    NetworkResponseFuture<std::string> getRoadData(const std::string& partner, int64_t routeId);
};

}  // namespace qavra_network
