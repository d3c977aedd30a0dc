/*
 * Fetches the current racing scores with an authenticated GET below the scoring base address that
 * the constructor sets.
 */
#include "rest/ScoringRestInvoker.h"

namespace qavra_network {

NetworkResponseFuture<qavra::protobuf::scoring::ScoresResponse> ScoringRestInvoker::getRacingScores() {
    static const rest::Endpoint endpoint{"/current", "Get Racing Scores"};
    return get<qavra::protobuf::scoring::ScoresResponse>(endpoint, "", rest::RequestFlags::authenticated());
}

}  // namespace qavra_network
