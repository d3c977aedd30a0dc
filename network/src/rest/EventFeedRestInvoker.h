#pragma once
#include <memory>
#include <string>

#include "QavraNetwork/Model.h"
#include "QavraNetwork/NetworkResponse.h"
#include "qavra_protocol.pb.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// The event feed: the search of scheduled events and the logged-in player's own events.
// Thread-safe (see RestInvoker); answers run on the concurrent queue's workers.
class EventFeedRestInvoker : private rest::RestInvoker {
public:
    EventFeedRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& concurrentManager,
                         const std::string& serverUrl)
        : RestInvoker(concurrentManager, serverUrl + "/api/eventfeed") {}

    // The search's criteria travel whole as the JSON body; the copy is taken at the call.
    NetworkResponseFuture<qavra::protobuf::EventsProtobuf> getEvents(const model::EventsSearch& search);
    // Pages by the search's "limit" and "page" members; a member that is an array or object cannot be a query
    // value and is refused with INVALID_ARGUMENT before anything is sent.
    NetworkResponseFuture<qavra::protobuf::EventsProtobuf> getMyEvents(const model::BaseEventsSearch& search);

    using RestInvoker::getBaseUrl;
};

}  // namespace qavra_network
