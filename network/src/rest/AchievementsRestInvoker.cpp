/*
 * Turns achievement calls into authenticated requests: the loads are GETs with an empty query
 * whose answers are read as protobuf messages, the reports are POSTs of a protobuf body through
 * postWithHash.
 */
#include "rest/AchievementsRestInvoker.h"

namespace qavra_network {

using namespace qavra::protobuf::achievement;
using rest::Endpoint;
using rest::RequestFlags;

NetworkResponseFuture<void> AchievementsRestInvoker::unlock(const AchievementUnlockRequest& request) {
    // A local static is built on the first call and kept, and the language makes other first
    // callers wait until it is ready. It must not depend on an argument, since later calls reuse
    // it unchanged.
    static const Endpoint endpoint{"/api/achievement/unlock", "Unlock Achievements"};
    return postWithHash<void>(endpoint, rest::ProtobufBody(request), RequestFlags::authenticated());
}

NetworkResponseFuture<Achievements> AchievementsRestInvoker::load() {
    static const Endpoint endpoint{"/api/achievement/loadPlayerAchievements", "Load Achievements"};
    return get<Achievements>(endpoint, "", RequestFlags::authenticated());
}

NetworkResponseFuture<LoadPlayerRouteCompletionAchievementsResponse>
AchievementsRestInvoker::loadRouteCompletionAchievements() {
    static const Endpoint endpoint{"/api/achievement/route-completion-achievements",
                                   "Load Route Completion Achievements"};
    return get<LoadPlayerRouteCompletionAchievementsResponse>(endpoint, "", RequestFlags::authenticated());
}

NetworkResponseFuture<void> AchievementsRestInvoker::unlockRouteCompletionAchievements(
    const RouteCompletionAchievementUnlockRequest& request) {
    static const Endpoint endpoint{"/api/achievement/route-completion-achievement-unlocks",
                                   "Unlock Route Completion Achievements"};
    // The void result has no payload: the caller learns from the outcome alone whether the report
    // was taken.
    return postWithHash<void>(endpoint, rest::ProtobufBody(request), RequestFlags::authenticated());
}

}  // namespace qavra_network
