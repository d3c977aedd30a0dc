#pragma once
#include <memory>
#include <string>
#include <unordered_map>

#include "QavraNetwork/NetworkResponse.h"
#include "activities.pb.h"
#include "profiles.pb.h"
#include "rest/RestInvoker.h"
#include "rest/WorkoutRestInvoker.h"

namespace qavra_network {

// The user's own workouts, one stored user file each, with the folder naming the sport. Thread-safe (see
// RestInvoker); must outlive the workers of its queue.
class QavraWorkoutsRestInvoker : public WorkoutRestInvoker, private rest::RestInvoker {
public:
    using HFileProto = qavra::protobuf::HFileProto;
    using Sport = qavra::protobuf::Sport;

    static const std::unordered_map<Sport, std::string> SPORT_TO_FOLDER_MAP;
    static const std::unordered_map<std::string, Sport> FOLDER_TO_SPORT_MAP;

    QavraWorkoutsRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& manager, const std::string& serverUrl)
        : RestInvoker(manager, serverUrl + "/api/hfiles") {}

    using RestInvoker::getBaseUrl;

    // Every stored workout, dated today, whatever the day count.
    void fetchUpcomingWorkouts(WorkoutsComposer::Composable composable, int days) override;
    NetworkResponseFuture<std::string> fetchWorkout(const std::string& id) override;

    // A sport without a folder, or an edit id that does not begin with a 64-bit decimal number, is refused with
    // INVALID_ARGUMENT before anything is sent.
    NetworkResponseFuture<HFileProto> createWorkout(const std::string& name, Sport sport, const std::string& content);
    NetworkResponseFuture<void> editWorkout(const std::string& id, const std::string& name, Sport sport,
                                            const std::string& content);
    NetworkResponseFuture<void> deleteWorkout(const std::string& id);

    // Name, folder and content; no id. The sport must be one of the map's keys.
    static HFileProto createWorkoutProto(const std::string& name, Sport sport, const std::string& content);
    // The stored files of workout folders, in answer order, each dated today.
    static std::multiset<model::Workout> workoutsFromFiles(const qavra::protobuf::HFilesProto& files);
};

}  // namespace qavra_network
