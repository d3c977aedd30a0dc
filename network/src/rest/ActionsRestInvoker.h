#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QavraNetwork/NetworkResponse.h"
#include "QavraNetwork/Optional.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// Thread-safe: any thread calls; the upload runs on a worker of the concurrent authenticated queue, which asks
// the address source (thread-safe itself) when it runs.
// The actions service: batches of structured events that the game serialised.
class ActionsRestInvoker : private rest::RestInvoker {
public:
    // The address the telemetry configuration names for structured events: absent before any configuration.
    using StructuredEventsUrlSource = std::function<Optional<std::string>()>;

    ActionsRestInvoker(std::shared_ptr<QavraHttpConnectionManager> concurrentManager, const std::string& serverUrl,
                       StructuredEventsUrlSource structuredEventsUrl);

    // Payload: the reply body, unread.
    NetworkResponseFuture<std::vector<char>> sendStructuredEvents(const std::vector<char>& batch);

private:
    std::string structuredEventsUrl() const;

    const StructuredEventsUrlSource configuredUrl;
};

}  // namespace qavra_network
