#pragma once
#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// Thread-safe: any thread calls; the request runs on a worker of the sequential authenticated queue; the web base
// address, replaced after each log-in, is guarded by baseWebUrlMutex.
// The web site's authentication service: a login link for the caller's return address.
class WebRestInvoker : private rest::RestInvoker {
public:
    WebRestInvoker(std::shared_ptr<QavraHttpConnectionManager> sequentialManager, const std::string& baseWebUrl)
        : RestInvoker(sequentialManager, ""), baseWebUrl(baseWebUrl) {}

    // The address is read when the request runs, so a later setBaseWebUrl still counts.
    NetworkResponseFuture<Json::Value> getWebLoginUrl(const std::string& redirectUri);
    void setBaseWebUrl(const std::string& url);

private:
    std::string currentBaseWebUrl() const;

    mutable std::mutex baseWebUrlMutex;
    std::string baseWebUrl;
};

}  // namespace qavra_network
