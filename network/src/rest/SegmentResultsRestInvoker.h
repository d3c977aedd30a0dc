#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "qavra_protocol.pb.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// The live segment results service. Shared by the facade (jersey leaders) and the relay client (leaderboards of
// subscribed segments). Thread-safe (see RestInvoker); answers run on the concurrent queue's workers.
class SegmentResultsRestInvoker : private rest::RestInvoker {
public:
    SegmentResultsRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& concurrentManager,
                              const std::string& serverUrl)
        : RestInvoker(concurrentManager, serverUrl + "/live-segment-results-service") {}

    NetworkResponseFuture<qavra::protobuf::SegmentResults> getLeaderboard(int64_t segmentId);
    NetworkResponseFuture<qavra::protobuf::SegmentResults> getSegmentJerseyLeaders();

    using RestInvoker::getBaseUrl;
};

}  // namespace qavra_network
