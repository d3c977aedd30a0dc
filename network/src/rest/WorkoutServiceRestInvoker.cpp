/*
 * Reports the start and finish of a workout and reads the list of workout schedules. Both reports
 * take their common JSON from progressBody and go out through workoutProgress as a POST to
 * "/progress". A start is sent with progress type 0, a finish with the caller's type and a score.
 */
#include "rest/WorkoutServiceRestInvoker.h"

#include <chrono>

namespace qavra_network {

using rest::Endpoint;
using rest::JsonBody;
using rest::RequestFlags;

namespace {

Json::Value progressBody(const std::string& workoutId, int64_t activityId, int32_t progressType,
                         const std::string& scheduleId) {
    Json::Value body(Json::objectValue);
    body["workoutId"] = workoutId;
    body["activityId"] = Json::Int64(activityId);
    // The time is taken when the payload is built, on the calling thread, so a report that waits
    // in the queue keeps the time of its event. The cast drops fractions: 1000.9 seconds becomes
    // 1000.
    body["timeStamp"] = Json::Int64(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    body["progressType"] = progressType;
    // An empty schedule id leaves the member out of the JSON instead of sending an empty string.
    if (!scheduleId.empty()) body["workoutScheduleId"] = scheduleId;
    return body;
}

}  // namespace

Json::Value WorkoutServiceRestInvoker::makeWorkoutStartedPayload(const WorkoutStartData& data) const {
    return progressBody(data.workoutId, data.activityId, 0, data.workoutScheduleId);
}

Json::Value WorkoutServiceRestInvoker::makeWorkoutFinishedPayload(const WorkoutFinishData& data) const {
    auto body = progressBody(data.workoutId, data.activityId, data.progressType, data.workoutScheduleId);
    body["score"] = static_cast<double>(data.score);
    return body;
}

NetworkResponseFuture<void> WorkoutServiceRestInvoker::workoutStarted(WorkoutStartData data) {
    static const std::string label = "Workout Started";
    return workoutProgress(makeWorkoutStartedPayload(data), label);
}

NetworkResponseFuture<void> WorkoutServiceRestInvoker::workoutFinished(WorkoutFinishData data) {
    static const std::string label = "Workout Finished";
    return workoutProgress(makeWorkoutFinishedPayload(data), label);
}

NetworkResponseFuture<void> WorkoutServiceRestInvoker::workoutProgress(const Json::Value& body,
                                                                       const std::string& label) {
    return post<void>(Endpoint{"/progress", label}, JsonBody(body), RequestFlags::authenticatedEvenWhenDisplaced(),
                      AcceptHeader{});
}

NetworkResponseFuture<Json::Value> WorkoutServiceRestInvoker::fetchWorkoutSchedules() {
    // The schedules are handed back as plain JSON, so reading their members is left to the caller.
    static const Endpoint endpoint{"/schedule/list", "Fetch Workout Schedules List"};
    return get<Json::Value>(endpoint, "", RequestFlags::authenticated(), rest::JSON_ACCEPT);
}

}  // namespace qavra_network
