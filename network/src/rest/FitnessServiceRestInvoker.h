#pragma once
#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "fitness_service.pb.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// The fitness service: weekly metrics with goals, and the weekly streak counters.
// Thread-safe (see RestInvoker); must outlive the workers of its queue.
class FitnessServiceRestInvoker : private rest::RestInvoker {
public:
    using MetricsAndGoals = qavra::protobuf::fitness::MetricsAndGoals;
    using Streaks = qavra::protobuf::fitness::Streaks;

    FitnessServiceRestInvoker(std::shared_ptr<QavraHttpConnectionManager> manager, const std::string& serverUrl)
        : RestInvoker(manager, serverUrl + "/api/fitness") {}

    using RestInvoker::getBaseUrl;

    NetworkResponseFuture<MetricsAndGoals> getMetricsAndGoals();
    NetworkResponseFuture<Streaks> getStreaks();
};

}  // namespace qavra_network
