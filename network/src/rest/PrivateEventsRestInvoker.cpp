/*
 * Reads private events and answers invitations through authenticated requests. The feed puts its
 * filters into the query and refuses a status it cannot name, while the other calls place the
 * event id in the path. The status map is the only shared data and is constant.
 */
#include "rest/PrivateEventsRestInvoker.h"

#include "util/QueryStringBuilder.h"

namespace qavra_network {

using qavra::protobuf::PrivateEventFeedListProto;
using qavra::protobuf::PrivateEventProto;
using rest::appendPath;
using rest::Endpoint;
using rest::RequestFlags;

// The feed sends these texts to the service. A new status needs an entry here, or feed refuses it.
const std::unordered_map<qavra::protobuf::EventInviteStatusProto, std::string>
    PrivateEventsRestInvoker::INVITE_STATUS_TO_STRING = {
        {qavra::protobuf::PENDING, "PENDING"},
        {qavra::protobuf::ACCEPTED, "ACCEPTED"},
        {qavra::protobuf::REJECTED, "REJECTED"},
};

NetworkResponseFuture<PrivateEventFeedListProto> PrivateEventsRestInvoker::feed(int64_t startDate, int64_t endDate,
                                                                                Optional<EventInviteStatusProto> status,
                                                                                bool organizerOnlyPastEvents) {
    static const Endpoint endpoint{"/feed", "Get Private Event Feed"};
    QueryStringBuilder query;
    query.addIfNotZero("start_date", startDate);
    query.addIfNotZero("end_date", endDate);
    // Added for false as well, unlike the dates, which are left out at zero.
    query.add("organizer_only_past_events", organizerOnlyPastEvents);
    if (status.hasValue()) {
        const auto name = INVITE_STATUS_TO_STRING.find(status.getValue());
        // An enum can hold a number that has no entry, such as 99. The early return then answers
        // the caller before any request is made.
        if (name == INVITE_STATUS_TO_STRING.end()) {
            return refuse<PrivateEventFeedListProto>(
                NetworkRequestOutcome::INVALID_ARGUMENT,
                "Invalid invitation status " + std::to_string(static_cast<int>(status.getValue())));
        }
        query.add("status", name->second);
    }
    // The qualification is needed: this class declares its own get for a single event, and that
    // name hides the inherited template.
    return RestInvoker::get<PrivateEventFeedListProto>(endpoint, query.getString(true), RequestFlags::authenticated());
}

NetworkResponseFuture<PrivateEventProto> PrivateEventsRestInvoker::get(int64_t eventId) {
    static const Endpoint endpoint{"/", "Get Private Event"};
    return RestInvoker::get<PrivateEventProto>(appendPath(endpoint, std::to_string(eventId)), "",
                                               RequestFlags::authenticated());
}

NetworkResponseFuture<void> PrivateEventsRestInvoker::accept(int64_t eventId) {
    static const Endpoint endpoint{"/", "Accept Private Event"};
    // The path alone carries the answer, so no message is sent: event 12 gives "/12/accept".
    return putEmpty<void>(appendPath(endpoint, std::to_string(eventId) + "/accept"), "", RequestFlags::authenticated(),
                          rest::NO_ACCEPT);
}

NetworkResponseFuture<void> PrivateEventsRestInvoker::reject(int64_t eventId) {
    static const Endpoint endpoint{"/", "Reject Private Event"};
    return putEmpty<void>(appendPath(endpoint, std::to_string(eventId) + "/reject"), "", RequestFlags::authenticated(),
                          rest::NO_ACCEPT);
}

}  // namespace qavra_network
