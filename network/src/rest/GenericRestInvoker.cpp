/*
 * Fetches a complete address through the generic connection manager, as raw bytes or as parsed
 * JSON, without going through RestInvoker and its request flags.
 */
#include "rest/GenericRestInvoker.h"

#include "http/HttpHelper.h"
#include "rest/OpaqueReplies.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

NetworkResponseFuture<std::string> GenericRestInvoker::get(const std::string& url) {
    static const std::string label = "Generic Get Request";
    // The task copies the address and does not capture this, so it does not depend on the invoker
    // still existing when it runs.
    return manager->pushRequestTask<std::string>([url](HttpConnection& connection) {
        return HttpHelper::convertToStringResponse(connection.performGet(url, rest::OCTET_STREAM_ACCEPT, label));
    });
}

NetworkResponseFuture<Json::Value> GenericRestInvoker::getJson(const std::string& url) const {
    static const std::string label = "Generic JSON Get Request";
    return manager->pushRequestTask<Json::Value>([url](HttpConnection& connection) {
        return HttpHelper::convertToJsonResponse(connection.performGet(url, rest::JSON_ACCEPT, label));
    });
}

}  // namespace qavra_network
