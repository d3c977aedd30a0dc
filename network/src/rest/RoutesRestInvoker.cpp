/*
 * Reads partner routes through authenticated GETs: the list comes back as a protobuf message, one
 * route's road data as a plain byte string.
 */
#include "rest/RoutesRestInvoker.h"

#include "util/UrlComponent.h"

namespace qavra_network {

using rest::Endpoint;
using rest::RequestFlags;

NetworkResponseFuture<RoutesRestInvoker::RoutesList> RoutesRestInvoker::getRoutes() {
    static const Endpoint endpoint{"/api/partners/routes", "Get Routes"};
    return get<RoutesList>(endpoint, "", RequestFlags::authenticated());
}

NetworkResponseFuture<std::string> RoutesRestInvoker::getRoadData(const std::string& partner, int64_t routeId) {
    static const std::string label = "Get Road Data";
    static const AcceptHeader octetStream{"Accept: application/octet-stream"};
    // Partner and id are part of the path, so this endpoint is built per call; only the label and
    // header are static.
    return get<std::string>(
        Endpoint{"/api/partners/" + escapeUrlComponent(partner) + "/routes/" + std::to_string(routeId) + "/road_data", label}, "",
        RequestFlags::authenticated(), octetStream);
}

}  // namespace qavra_network
