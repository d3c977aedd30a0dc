/*
 * Fetches JSON screen content with authenticated GET requests, one for a fixed carousel path and
 * one for a path chosen by the caller.
 */
#include "rest/HeadUnitBffRestInvoker.h"

namespace qavra_network {

using rest::Endpoint;
using rest::RequestFlags;

NetworkResponseFuture<Json::Value> HeadUnitBffRestInvoker::fetchForYouCarousel() {
    static const Endpoint endpoint{"/carousels/for-you", "Fetch For You Carousel"};
    return get<Json::Value>(endpoint, "", RequestFlags::authenticated(), rest::JSON_ACCEPT);
}

NetworkResponseFuture<Json::Value> HeadUnitBffRestInvoker::getBff(const std::string& path) {
    // Every section shares one label.
    static const std::string label = "Fetch BFF Content Section";
    // The endpoint is built per call because the path varies.
    return get<Json::Value>(Endpoint{path, label}, "", RequestFlags::authenticated(), rest::JSON_ACCEPT);
}

}  // namespace qavra_network
