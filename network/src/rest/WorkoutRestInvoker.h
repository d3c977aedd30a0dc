#pragma once
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "QavraNetwork/Model.h"
#include "QavraNetwork/NetworkResponse.h"
#include "http/RequestTaskComposer.h"

namespace qavra_network {

using UpcomingWorkouts = std::multiset<model::Workout>;
using JoinedWorkouts = std::vector<model::WorkoutsFromPartner>;
using WorkoutsComposer = RequestTaskComposer<JoinedWorkouts, UpcomingWorkouts>;

// A source of workouts (the own store, a training-plan partner). Called on the caller's thread; both operations
// return at once and do their work on the source's request queue.
class WorkoutRestInvoker {
public:
    virtual ~WorkoutRestInvoker() = default;

    // Fills the composable's slot exactly once, whatever happens (a refusal before any I/O included): the
    // workouts from today on, in date order, or the failure. A source may ignore the day count.
    virtual void fetchUpcomingWorkouts(WorkoutsComposer::Composable composable, int days) = 0;
    // The workout's file as text; the id is one that this source's list gave.
    virtual NetworkResponseFuture<std::string> fetchWorkout(const std::string& id) = 0;
};

}  // namespace qavra_network
