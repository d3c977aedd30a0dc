#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "QavraNetwork/Optional.h"
#include "race_results.pb.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// The race results service: the player's entry at the end of a race, and results or summaries of an event or
// of one of its subgroups. Thread-safe (see RestInvoker); answers run on the concurrent queue's workers.
class RaceResultRestInvoker : private rest::RestInvoker {
public:
    RaceResultRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& concurrentManager,
                          const std::string& serverUrl)
        : RestInvoker(concurrentManager, serverUrl + "/api/race-results") {}

    NetworkResponseFuture<void> createRaceResultEntry(const qavra::protobuf::RaceResultEntrySaveRequest& request);
    NetworkResponseFuture<qavra::protobuf::RaceResult> getSubgroupRaceResult(int64_t eventSubgroupId,
                                                                             Optional<int> start, Optional<int> limit);
    NetworkResponseFuture<qavra::protobuf::RaceResult> getEventRaceResult(int64_t eventId, Optional<int> start,
                                                                          Optional<int> limit);
    NetworkResponseFuture<qavra::protobuf::RaceResultSummary> getSubgroupRaceResultSummary(int64_t eventSubgroupId);
    NetworkResponseFuture<qavra::protobuf::RaceResultSummary> getEventRaceResultSummary(int64_t eventId);

    using RestInvoker::getBaseUrl;
};

}  // namespace qavra_network
