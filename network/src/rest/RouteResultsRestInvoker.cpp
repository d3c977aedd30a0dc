/*
 * Posts one route result as a protobuf body to a fixed path; the authenticated request's future
 * carries success or failure and no payload.
 */
#include "rest/RouteResultsRestInvoker.h"

namespace qavra_network {

using rest::Endpoint;
using rest::ProtobufBody;
using rest::RequestFlags;

NetworkResponseFuture<void> RouteResultsRestInvoker::save(const RouteResultSaveRequest& request) {
    static const Endpoint endpoint{"/api/route-results", "Save Route Result"};
    return post<void>(endpoint, ProtobufBody(request), RequestFlags::authenticated());
}

}  // namespace qavra_network
