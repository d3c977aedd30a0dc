#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QavraNetwork/Model.h"
#include "QavraNetwork/NetworkResponse.h"
#include "rest/WorkoutRestInvoker.h"

namespace qavra_network {

// One workout source per partner. Filled by its owner before other threads can reach it, read-only afterwards,
// so its operations may then run on any threads at once.
class WorkoutManager {
public:
    static inline const std::string NOT_CONNECTED_MESSAGE = "ERROR: User not connected to partner ";

    // A later source for the same partner replaces the earlier one.
    void addWorkoutRestInvoker(model::WorkoutPartnerEnum partner, const std::shared_ptr<WorkoutRestInvoker>& invoker);

    // One element per registered source, in partner order, each with that source's workouts or its failure; the
    // joined answer itself never fails and comes when the slowest source has answered.
    NetworkResponseFuture<std::vector<model::WorkoutsFromPartner>> fetchUpcomingWorkouts(int numberOfDays);
    NetworkResponseFuture<std::string> fetchWorkout(model::WorkoutPartnerEnum partner, const std::string& workoutId);

private:
    std::map<model::WorkoutPartnerEnum, std::shared_ptr<WorkoutRestInvoker>> workoutRestInvokers;
};

}  // namespace qavra_network
