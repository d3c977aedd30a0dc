/*
 * Uploads batches of serialised events as an authenticated POST and picks the address at upload
 * time: the configured one if there is any, otherwise a path under this service's base URL.
 */
#include "rest/ActionsRestInvoker.h"

#include "rest/OpaqueReplies.h"

namespace qavra_network {

namespace {
const ContentTypeHeader EVENTS_CONTENT_TYPE{"Content-Type: application/protobuf"};
}

ActionsRestInvoker::ActionsRestInvoker(std::shared_ptr<QavraHttpConnectionManager> concurrentManager,
                                       const std::string& serverUrl, StructuredEventsUrlSource structuredEventsUrl)
    : RestInvoker(concurrentManager, serverUrl + "/api/actions-service"),
      configuredUrl(std::move(structuredEventsUrl)) {}

std::string ActionsRestInvoker::structuredEventsUrl() const {
    // Calling an empty std::function would throw, so a missing source counts as no configuration.
    // An empty configured text is treated the same way and leads to the default below.
    const auto configured = configuredUrl ? configuredUrl() : Optional<std::string>();
    if (configured.hasValue() && !configured.getValue().empty()) return configured.getValue();
    return getBaseUrl() + "/structured-events/batch";
}

NetworkResponseFuture<std::vector<char>> ActionsRestInvoker::sendStructuredEvents(const std::vector<char>& batch) {
    static const std::string label = "Send Structured Event";
    // The task owns a copy of the batch because the caller's may be gone when it runs. It holds a
    // bare this, so the invoker must outlive queued uploads.
    return push<std::vector<char>>(
        [this, batch](HttpConnection& connection) {
            // Decided when the upload runs: a configuration that arrived meanwhile already counts.
            return rest::copyReplyBody(connection.performPost(structuredEventsUrl(), EVENTS_CONTENT_TYPE, batch,
                                                              rest::NO_ACCEPT, label, false));
        },
        rest::RequestFlags::authenticated());
}

}  // namespace qavra_network
