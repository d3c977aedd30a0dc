#pragma once
#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "coach_service.pb.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// The coaching service: training-plan settings and the coach's view of one finished activity.
// Thread-safe (see RestInvoker); must outlive the workers of its queue.
class CoachServiceRestInvoker : private rest::RestInvoker {
public:
    using TrainingPlanSettings = qavra::coach::v1::TrainingPlanSettings;
    using CoachPostActivityAnalysis = qavra::coach::v1::CoachPostActivityAnalysis;

    CoachServiceRestInvoker(std::shared_ptr<QavraHttpConnectionManager> manager, const std::string& serverUrl)
        : RestInvoker(manager, serverUrl + "/api/coach/public") {}

    using RestInvoker::getBaseUrl;

    NetworkResponseFuture<TrainingPlanSettings> getPlanSettings();
    // The id goes into the path as given.
    NetworkResponseFuture<CoachPostActivityAnalysis> getPostActivityAnalysis(const std::string& activityId);
};

}  // namespace qavra_network
