#pragma once
#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "QavraNetwork/NetworkResponse.h"
#include "activities.pb.h"
#include "http/GenericHttpConnectionManager.h"
#include "http/oauth2/PartnerAccessToken.h"
#include "rest/WorkoutRestInvoker.h"

namespace qavra_network {

// Issues a partner's access token; the game API server's client answers it (with "trainingpeaks" here).
// Called on the training-plan partner queue's worker, which waits for the answer.
class PartnerAccessTokenSource {
public:
    virtual ~PartnerAccessTokenSource() = default;
    virtual NetworkResponseFuture<PartnerAccessToken> partnerAccessToken(const std::string& partner) = 0;
};

// The training-plan partner's planned workouts, read from the partner's own API with a partner token. Every
// request runs on the single worker of its own generic queue, which alone touches the cached token.
// Made shared only: a queued request holds its invoker, which its owner may release before the request runs.
class TrainingPeaksRestInvoker : public WorkoutRestInvoker,
                                 public std::enable_shared_from_this<TrainingPeaksRestInvoker> {
public:
    using Sport = qavra::protobuf::Sport;

    static inline const std::string PARTNER_NAME = "trainingpeaks";
    static inline const std::string REQUIRED_SCOPE = "workouts:wod";
    static inline const std::string SUPPORTED_FILE_FORMAT = "hwo";
    static const std::unordered_map<std::string, Sport> WORKOUT_TYPE_MAP;
    static inline const std::string MISSING_SCOPE_MESSAGE =
        "Missing required scope for get workouts from Training Peaks.";

    // baseUrl: the partner API's address without a trailing "/".
    TrainingPeaksRestInvoker(std::shared_ptr<GenericHttpConnectionManager> queue,
                             std::shared_ptr<PartnerAccessTokenSource> tokenSource, std::string baseUrl);

    // Workouts from today (the worker's local date when the request runs) on, for days > 1 that many days.
    void fetchUpcomingWorkouts(WorkoutsComposer::Composable composable, int days) override;
    // The workout's file in the game's own format.
    NetworkResponseFuture<std::string> fetchWorkout(const std::string& id) override;

    static bool hasSupportedFileFormat(const Json::Value& workout);
    static bool hasSupportedWorkoutType(const Json::Value& workout);
    // Only the playable workouts, in date order. Throws std::invalid_argument for an element that is not an
    // object or a member of an unexpected type.
    static UpcomingWorkouts parseWorkouts(const Json::Value& json);

private:
    // A cached token still valid is reused; a new one is asked for otherwise. Runs on the queue's worker.
    NetworkResponsePtr<void> attendToAccessToken();
    std::string bearerLine();

    const std::shared_ptr<GenericHttpConnectionManager> queue;
    const std::shared_ptr<PartnerAccessTokenSource> tokenSource;
    const std::string baseUrl;
    std::mutex tokenMutex;  // guards cachedToken (one worker uses it; the lock keeps that an assumption, not a rule)
    std::shared_ptr<const PartnerAccessToken> cachedToken;
};

}  // namespace qavra_network
