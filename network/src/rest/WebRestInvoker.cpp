/*
 * Posts the caller's redirect URI as JSON and returns the JSON answer holding a login link. The
 * body is made on the calling thread, while the base address is read on the worker, so
 * setBaseWebUrl and currentBaseWebUrl share a mutex.
 */
#include "rest/WebRestInvoker.h"

namespace qavra_network {

NetworkResponseFuture<Json::Value> WebRestInvoker::getWebLoginUrl(const std::string& redirectUri) {
    static const std::string label = "Get Web Login Url";
    Json::Value body(Json::objectValue);
    body["redirectUri"] = redirectUri;
    // The task captures a plain this, so the invoker must outlive its queued requests.
    return push<Json::Value>(
        [this, text = HttpHelper::jsonToString(body)](HttpConnection& connection) {
            // The answer is a link that signs the user in on the web: a credential no copy may keep.
            connection.markNextRequestSensitive();
            return HttpHelper::convertToJsonResponse(connection.performPost(currentBaseWebUrl() + "/auth/login-link",
                                                                            rest::JSON_CONTENT_TYPE, text,
                                                                            rest::JSON_ACCEPT, label, false));
        },
        rest::RequestFlags::authenticated());
}

void WebRestInvoker::setBaseWebUrl(const std::string& url) {
    std::lock_guard lock(baseWebUrlMutex);
    baseWebUrl = url;
}

// Returns a copy made under the lock; a reference could be read while setBaseWebUrl replaces the
// text.
std::string WebRestInvoker::currentBaseWebUrl() const {
    std::lock_guard lock(baseWebUrlMutex);
    return baseWebUrl;
}

}  // namespace qavra_network
