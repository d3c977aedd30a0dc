#pragma once
#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "achievement_service.pb.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// The achievement service: loads of the player's achievements and route-completion achievements, and reports
// of new ones, whose POSTs carry the request-integrity header. Thread-safe (see RestInvoker); answers run on
// the concurrent queue's workers.
class AchievementsRestInvoker : private rest::RestInvoker {
public:
    using AchievementUnlockRequest = qavra::protobuf::achievement::AchievementUnlockRequest;
    using RouteCompletionAchievementUnlockRequest =
        qavra::protobuf::achievement::RouteCompletionAchievementUnlockRequest;

    // The paths below carry the whole service prefix: it enters the integrity hash, the server address does not.
    AchievementsRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& concurrentManager,
                            const std::string& serverUrl)
        : RestInvoker(concurrentManager, serverUrl) {}

    NetworkResponseFuture<void> unlock(const AchievementUnlockRequest& request);
    NetworkResponseFuture<qavra::protobuf::achievement::Achievements> load();
    NetworkResponseFuture<qavra::protobuf::achievement::LoadPlayerRouteCompletionAchievementsResponse>
    loadRouteCompletionAchievements();
    NetworkResponseFuture<void> unlockRouteCompletionAchievements(
        const RouteCompletionAchievementUnlockRequest& request);

    using RestInvoker::getBaseUrl;
};

}  // namespace qavra_network
