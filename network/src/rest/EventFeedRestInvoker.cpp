/*
 * Queries the event feed in two ways, one posting the whole search as JSON and the other picking
 * paging values out of it for a query string, both answered in protobuf.
 */
#include "rest/EventFeedRestInvoker.h"

#include "util/QueryStringBuilder.h"

namespace qavra_network {

using qavra::protobuf::EventsProtobuf;
using rest::Endpoint;
using rest::RequestFlags;

NetworkResponseFuture<EventsProtobuf> EventFeedRestInvoker::getEvents(const model::EventsSearch& search) {
    static const Endpoint endpoint{"/proto/search", "Get Events"};
    return post<EventsProtobuf>(endpoint, rest::JsonBody(search.getJson()), RequestFlags::authenticated());
}

NetworkResponseFuture<EventsProtobuf> EventFeedRestInvoker::getMyEvents(const model::BaseEventsSearch& search) {
    static const Endpoint endpoint{"/proto/my-events", "Get My Events"};
    const Json::Value& criteria = search.getJson();
    QueryStringBuilder query;
    for (const char* key : {"limit", "page"}) {
        // Indexing an array or a scalar by name would throw, so criteria that are not an object
        // count as having neither key.
        const Json::Value& value = criteria.isObject() ? criteria[key] : Json::Value::nullSingleton();
        // Null, [] and {} are skipped here, so just a non-empty array or object reaches the
        // refusal below.
        if (value.empty()) continue;
        if (!value.isConvertibleTo(Json::stringValue)) {
            return refuse<EventsProtobuf>(NetworkRequestOutcome::INVALID_ARGUMENT,
                                          std::string("Invalid events search member ") + key);
        }
        // A number is turned into text, so a limit of 20 is added as "20".
        query.add(key, value.asString());
    }
    return get<EventsProtobuf>(endpoint, query.getString(true), RequestFlags::authenticated());
}

}  // namespace qavra_network
