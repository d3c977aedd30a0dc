/*
 * Reads the player's fitness data as protobuf with authenticated requests that take no parameters,
 * hence the empty query strings; the generated message type given to get selects how the reply is
 * decoded.
 */
#include "rest/FitnessServiceRestInvoker.h"

namespace qavra_network {

using rest::Endpoint;
using rest::RequestFlags;

NetworkResponseFuture<FitnessServiceRestInvoker::MetricsAndGoals> FitnessServiceRestInvoker::getMetricsAndGoals() {
    static const Endpoint endpoint{"/metrics-and-goals", "getMetricsAndGoals"};
    return get<MetricsAndGoals>(endpoint, "", RequestFlags::authenticated());
}

NetworkResponseFuture<FitnessServiceRestInvoker::Streaks> FitnessServiceRestInvoker::getStreaks() {
    static const Endpoint endpoint{"/streaks", "getStreaks"};
    return get<Streaks>(endpoint, "", RequestFlags::authenticated());
}

}  // namespace qavra_network
