/*
 * Performs an authenticated GET on a caller's address and parses the reply as JSON on the worker.
 */
#include "rest/GenericAuthenticatedRestInvoker.h"

namespace qavra_network {

NetworkResponseFuture<Json::Value> GenericAuthenticatedRestInvoker::getJsonAuthUrl(const std::string& url) const {
    static const std::string label = "JSON Auth Get Request";
    // The base address is empty and unused, so url must be complete.
    return push<Json::Value>(
        [url](HttpConnection& connection) {
            return HttpHelper::convertToJsonResponse(connection.performGet(url, rest::JSON_ACCEPT, label));
        },
        rest::RequestFlags::authenticated());
}

}  // namespace qavra_network
