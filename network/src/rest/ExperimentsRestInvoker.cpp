/*
 * Posts a feature request as protobuf to one of two paths, which differ in whether the user's
 * authentication goes with it.
 */
#include "rest/ExperimentsRestInvoker.h"

namespace qavra_network {

using rest::Endpoint;
using rest::ProtobufBody;
using rest::RequestFlags;

NetworkResponseFuture<ExperimentsRestInvoker::FeatureResponse> ExperimentsRestInvoker::getFeatureResponse(
    const FeatureRequest& request) {
    static const Endpoint endpoint{"/experimentation/v1/variant", "Get Feature Response"};
    // Unlike the usual authenticated flags, these let the request go out while the session is
    // displaced.
    return post<FeatureResponse>(endpoint, ProtobufBody(request), RequestFlags::authenticatedEvenWhenDisplaced());
}

NetworkResponseFuture<ExperimentsRestInvoker::FeatureResponse> ExperimentsRestInvoker::getFeatureResponseByMachineId(
    const FeatureRequest& request) {
    static const Endpoint endpoint{"/experimentation/v1/machine-id-variant", "Get Feature Response By Machine ID"};
    // No flags at all, so this works before any log-in.
    return post<FeatureResponse>(endpoint, ProtobufBody(request), RequestFlags::none());
}

}  // namespace qavra_network
