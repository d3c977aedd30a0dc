#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "QavraNetwork/NetworkResponse.h"
#include "QavraNetwork/Optional.h"
#include "private_events.pb.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// The private events service: the player's feed of meet-ups, one meet-up, and the answer to an invitation.
// Thread-safe (see RestInvoker); answers run on the sequential queue's workers.
class PrivateEventsRestInvoker : private rest::RestInvoker {
public:
    using EventInviteStatusProto = qavra::protobuf::EventInviteStatusProto;

    // The status names of the feed query; every value of the enumeration.
    static const std::unordered_map<EventInviteStatusProto, std::string> INVITE_STATUS_TO_STRING;

    PrivateEventsRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& sequentialManager,
                             const std::string& serverUrl)
        : RestInvoker(sequentialManager, serverUrl + "/api/private_event") {}

    // Zero dates are left out of the query; a status without a name is refused with INVALID_ARGUMENT.
    NetworkResponseFuture<qavra::protobuf::PrivateEventFeedListProto> feed(int64_t startDate, int64_t endDate,
                                                                           Optional<EventInviteStatusProto> status,
                                                                           bool organizerOnlyPastEvents);
    NetworkResponseFuture<qavra::protobuf::PrivateEventProto> get(int64_t eventId);
    NetworkResponseFuture<void> accept(int64_t eventId);
    NetworkResponseFuture<void> reject(int64_t eventId);

    using RestInvoker::getBaseUrl;
};

}  // namespace qavra_network
