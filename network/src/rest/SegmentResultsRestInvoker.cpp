/*
 * Reads a segment's leaderboard and the jersey leaders through authenticated GETs; both answers
 * use the same SegmentResults message.
 */
#include "rest/SegmentResultsRestInvoker.h"

namespace qavra_network {

using qavra::protobuf::SegmentResults;
using rest::Endpoint;
using rest::RequestFlags;

NetworkResponseFuture<SegmentResults> SegmentResultsRestInvoker::getLeaderboard(int64_t segmentId) {
    static const Endpoint endpoint{"/leaderboard/", "Segment Results Leaderboard"};
    // The id completes the path, so segment 42 is requested at "/leaderboard/42" below the
    // service's base address.
    return get<SegmentResults>(rest::appendPath(endpoint, std::to_string(segmentId)), "",
                               RequestFlags::authenticated());
}

NetworkResponseFuture<SegmentResults> SegmentResultsRestInvoker::getSegmentJerseyLeaders() {
    static const Endpoint endpoint{"/leaders", "Segment Jersey Leaders"};
    return get<SegmentResults>(endpoint, "", RequestFlags::authenticated());
}

}  // namespace qavra_network
