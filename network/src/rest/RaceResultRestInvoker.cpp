/*
 * Posts a race result entry and reads results or summaries, with protobuf messages in both
 * directions. An event and a subgroup share the same path, and only the query key, event_id or
 * event_subgroup_id, tells the server which kind of id it gets. The four reads therefore build
 * their query through one helper.
 */
#include "rest/RaceResultRestInvoker.h"

#include "util/QueryStringBuilder.h"

namespace qavra_network {

using qavra::protobuf::RaceResult;
using qavra::protobuf::RaceResultSummary;
using rest::Endpoint;
using rest::RequestFlags;

namespace {

// Optional keeps a start of 0 distinct from no start at all. With key event_id, id 7, start 0 and
// limit 50 the result is ?event_id=7&start=0&limit=50.
std::string resultQuery(const char* idKey, int64_t id, const Optional<int>& start, const Optional<int>& limit) {
    QueryStringBuilder query;
    query.add(idKey, id);
    query.addOptional("start", start);
    query.addOptional("limit", limit);
    return query.getString(true);
}

}  // namespace

NetworkResponseFuture<void> RaceResultRestInvoker::createRaceResultEntry(
    const qavra::protobuf::RaceResultEntrySaveRequest& request) {
    // The empty path makes the POST go to the base address itself.
    static const Endpoint endpoint{"", "Create Race Result Entry"};
    return post<void>(endpoint, rest::ProtobufBody(request), RequestFlags::authenticated(), rest::NO_ACCEPT);
}

NetworkResponseFuture<RaceResult> RaceResultRestInvoker::getSubgroupRaceResult(int64_t eventSubgroupId,
                                                                               Optional<int> start,
                                                                               Optional<int> limit) {
    static const Endpoint endpoint{"/entries", "Get Subgroup Race Result"};
    // With no Accept argument the default of get applies and asks for protobuf, which is what the
    // conversion to RaceResult parses.
    return get<RaceResult>(endpoint, resultQuery("event_subgroup_id", eventSubgroupId, start, limit),
                           RequestFlags::authenticated());
}

NetworkResponseFuture<RaceResult> RaceResultRestInvoker::getEventRaceResult(int64_t eventId, Optional<int> start,
                                                                            Optional<int> limit) {
    static const Endpoint endpoint{"/entries", "Get Event Race Result"};
    return get<RaceResult>(endpoint, resultQuery("event_id", eventId, start, limit), RequestFlags::authenticated());
}

NetworkResponseFuture<RaceResultSummary> RaceResultRestInvoker::getSubgroupRaceResultSummary(int64_t eventSubgroupId) {
    static const Endpoint endpoint{"/summary", "Get Subgroup Race Result Summary"};
    // Both optionals are empty because a summary is not paged.
    return get<RaceResultSummary>(endpoint, resultQuery("event_subgroup_id", eventSubgroupId, {}, {}),
                                  RequestFlags::authenticated());
}

NetworkResponseFuture<RaceResultSummary> RaceResultRestInvoker::getEventRaceResultSummary(int64_t eventId) {
    static const Endpoint endpoint{"/summary", "Get Event Race Result Summary"};
    return get<RaceResultSummary>(endpoint, resultQuery("event_id", eventId, {}, {}), RequestFlags::authenticated());
}

}  // namespace qavra_network
