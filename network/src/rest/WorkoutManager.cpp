/*
 * Spreads a request for upcoming workouts over the registered partner sources and joins their
 * answers, and passes a file request to the one source concerned. Each source gets a composable
 * from a shared composer, whose callback builds the joined list from the collected responses. A
 * partner's failure becomes an element of that list, so the other partners' workouts still arrive.
 */
#include "rest/WorkoutManager.h"

#include "http/NetworkResponseHelper.h"
#include "util/Logger.h"

namespace qavra_network {

void WorkoutManager::addWorkoutRestInvoker(model::WorkoutPartnerEnum partner,
                                           const std::shared_ptr<WorkoutRestInvoker>& invoker) {
    workoutRestInvokers[partner] = invoker;
}

NetworkResponseFuture<std::vector<model::WorkoutsFromPartner>> WorkoutManager::fetchUpcomingWorkouts(int numberOfDays) {
    using Joined = std::vector<model::WorkoutsFromPartner>;
    // Without sources there is no slot whose filling could complete the joined answer, so a ready
    // OK response with an empty list is returned.
    if (workoutRestInvokers.empty()) {
        std::promise<NetworkResponsePtr<Joined>> ready;
        ready.set_value(std::make_shared<const NetworkResponse<Joined>>(std::make_shared<Joined>()));
        return ready.get_future();
    }
    std::vector<model::WorkoutPartnerEnum> partners;
    for (const auto& [partner, source] : workoutRestInvokers) partners.push_back(partner);

    auto composer = std::make_shared<WorkoutsComposer>(
        partners.size(), [partners](const std::vector<WorkoutsComposer::Response>& results) {
            auto joined = std::make_shared<Joined>();
            for (size_t i = 0; i < results.size(); ++i) {
                const auto& result = results[i];
                if (result->get_outcome() == NetworkRequestOutcome::OK) {
                    // An OK response may carry no result; it is listed as an empty set of
                    // workouts, not as a failure.
                    joined->emplace_back(
                        partners[i], result->get_result() ? result->get_payload() : std::multiset<model::Workout>{});
                } else {
                    Logger::error("Error fetching workouts from %d: [%d] %s", static_cast<int>(partners[i]),
                                  static_cast<int>(result->get_outcome()), result->get_error_message().c_str());
                    joined->emplace_back(partners[i], result->get_outcome());
                }
            }
            return std::make_shared<const NetworkResponse<Joined>>(std::move(joined));
        });
    auto future = composer->getFuture();
    // This must walk the map in the order in which partners was filled, because results are
    // matched by position: with two sources, results[1] is credited to partners[1].
    for (const auto& [partner, source] : workoutRestInvokers) {
        source->fetchUpcomingWorkouts(composer->getComposable(), numberOfDays);
    }
    return future;
}

NetworkResponseFuture<std::string> WorkoutManager::fetchWorkout(model::WorkoutPartnerEnum partner,
                                                                const std::string& workoutId) {
    // find is used because operator[] would insert a null source for an unknown partner and so
    // change a map that several threads may be reading.
    const auto found = workoutRestInvokers.find(partner);
    if (found == workoutRestInvokers.end()) {
        return NetworkResponseHelper::makeNetworkResponseFuture<std::string>(
            NetworkRequestOutcome::NOT_CONNECTED_TO_PARTNER,
            NOT_CONNECTED_MESSAGE + std::to_string(static_cast<int>(partner)));
    }
    return found->second->fetchWorkout(workoutId);
}

}  // namespace qavra_network
