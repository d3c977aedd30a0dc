#pragma once
#include <json/value.h>

#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "QavraNetwork/Records.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// The workout service: progress reports of workouts started and finished, and the workout schedules.
// Thread-safe (see RestInvoker); must outlive the workers of its queue.
class WorkoutServiceRestInvoker : private rest::RestInvoker {
public:
    WorkoutServiceRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& manager, const std::string& serverUrl)
        : RestInvoker(manager, serverUrl + "/api/workout") {}

    using RestInvoker::getBaseUrl;

    // Progress reports are sent also while the session is displaced by a log-in elsewhere.
    NetworkResponseFuture<void> workoutStarted(WorkoutStartData data);
    NetworkResponseFuture<void> workoutFinished(WorkoutFinishData data);
    // The answer is handed on as parsed JSON, unread.
    NetworkResponseFuture<Json::Value> fetchWorkoutSchedules();

    // The time stamp is the system clock's, in whole seconds, when the body is made.
    Json::Value makeWorkoutStartedPayload(const WorkoutStartData& data) const;
    Json::Value makeWorkoutFinishedPayload(const WorkoutFinishData& data) const;

private:
    NetworkResponseFuture<void> workoutProgress(const Json::Value& body, const std::string& label);
};

}  // namespace qavra_network
