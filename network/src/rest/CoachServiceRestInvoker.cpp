/*
 * Reads coaching data as protobuf through the inherited get helper, with the user's authentication
 * and a future for the result.
 */
#include "rest/CoachServiceRestInvoker.h"

#include "util/UrlComponent.h"

namespace qavra_network {

using rest::Endpoint;
using rest::RequestFlags;

NetworkResponseFuture<CoachServiceRestInvoker::TrainingPlanSettings> CoachServiceRestInvoker::getPlanSettings() {
    static const Endpoint endpoint{"/plan-settings", "Get Plan Settings"};
    return get<TrainingPlanSettings>(endpoint, "", RequestFlags::authenticated());
}

NetworkResponseFuture<CoachServiceRestInvoker::CoachPostActivityAnalysis>
CoachServiceRestInvoker::getPostActivityAnalysis(const std::string& activityId) {
    static const std::string label = "Get Post Activity Analysis";
    // The path differs per id, so only the label is static; escaping keeps a slash or question
    // mark in the id from altering the path.
    return get<CoachPostActivityAnalysis>(Endpoint{"/post-ride/" + escapeUrlComponent(activityId) + "/analysis", label}, "",
                                          RequestFlags::authenticated());
}

}  // namespace qavra_network
