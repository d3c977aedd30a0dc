#pragma once
#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "rest/RestInvoker.h"
#include "scoring_service.pb.h"

namespace qavra_network {

// The scoring service: the player's current racing scores.
// Thread-safe (see RestInvoker); answers run on the concurrent queue's workers.
class ScoringRestInvoker : private rest::RestInvoker {
public:
    ScoringRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& concurrentManager,
                       const std::string& serverUrl)
        : RestInvoker(concurrentManager, serverUrl + "/api/scoring") {}

    NetworkResponseFuture<qavra::protobuf::scoring::ScoresResponse> getRacingScores();

    using RestInvoker::getBaseUrl;
};

}  // namespace qavra_network
