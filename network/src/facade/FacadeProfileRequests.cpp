// Profile, activity, segment and power-curve requests of the facade.
#include <array>

#include "companion/AuxiliaryController.h"
#include "debouncer/ProfileRequestDebouncer.h"
#include "facade/NetworkClientImpl.h"
#include "facade/RequestGuards.h"
#include "rest/ActivityFeedServiceRestInvoker.h"
#include "rest/PowerCurveRestInvoker.h"
#include "rest/ProfileRestInvoker.h"
#include "rest/RestServerRestInvoker.h"
#include "rest/SegmentResultsRestInvoker.h"
#include "service/WorldClockService.h"
#include "tcp/TcpClient.h"
#include "telemetry/TelemetryService.h"
#include "udp/UdpClient.h"

namespace qavra_network {

using namespace qavra::protobuf;
using guard::invalidArgument;
using guard::refuse;
using guard::INVALID_EVENT_SUBGROUP_ID;
using guard::INVALID_PLAYER_ID;

namespace {

// Shared by several requests, so that the same bad argument gives the same text wherever it is
// passed.
constexpr const char* INVALID_ACTIVITY_ID = "Invalid activity id";
constexpr const char* INVALID_WORLD_ID = "Invalid world id";

// Indexed by PowerCurveAggregationDays.
constexpr std::array<int32_t, 3> POWER_CURVE_DAYS = {60, 90, 365};

}  // namespace

// The address is passed on as it is; unlike the numeric ids in the other requests, it is not
// checked here.
NetworkResponseFuture<PlayerProfile> NetworkClientImpl::profile(const std::string& email) {
    // The request methods follow this pattern: first test that the client they need exists, then
    // check arguments, and call the client last. A refused request still returns a future, so
    // callers handle refusals and server answers the same way, and nothing has been sent when a
    // guard fails.
    if (!restServerClient) return refuse<PlayerProfile>(guard::Answer::INIT);
    return restServerClient->profileByEmail(email);
}

NetworkResponseFuture<ProfileEntitlements> NetworkClientImpl::myProfileEntitlements() {
    if (!restServerClient) return refuse<ProfileEntitlements>(guard::Answer::INIT);
    return restServerClient->myProfileEntitlements();
}

// A plain lookup goes to the debouncer, and anything else directly to the server. For player 42
// without social facts, an existing debouncer takes the request; with social facts, or with no
// debouncer, it is sent by itself. An id of 0 is refused before either path.
NetworkResponseFuture<PlayerProfile> NetworkClientImpl::profile(long long playerId, bool includeSocialFacts) {
    if (!restServerClient) return refuse<PlayerProfile>(guard::Answer::INIT);
    if (playerId <= 0) return invalidArgument<PlayerProfile>(INVALID_PLAYER_ID);
    // Social facts are per request, so only plain profiles can share a bulk request.
    const auto debouncer = profileRequestDebouncer.load();
    if (includeSocialFacts || !debouncer) return restServerClient->profileByPlayerId(playerId, includeSocialFacts);
    return debouncer->addRequest(playerId);
}

// One bad id rejects the whole set: for 5 and 0 the answer is an error, and player 5 is not
// requested either. Since the argument is a set, duplicates are already gone and the size check
// counts distinct players.
NetworkResponseFuture<PlayerProfiles> NetworkClientImpl::profiles(const std::unordered_set<long long>& playerIds) {
    if (!restServerClient) return refuse<PlayerProfiles>(guard::Answer::INIT);
    if (playerIds.empty()) return invalidArgument<PlayerProfiles>("Empty player ids");
    for (const long long id : playerIds) {
        if (id <= 0) return invalidArgument<PlayerProfiles>("Invalid player ids");
    }
    // The limit itself is allowed: if it were 100, then 100 ids would pass and 101 would be
    // refused. Larger sets are not split here, so the caller has to divide them.
    if (playerIds.size() > maxPlayerIdsPerRequest) {
        return invalidArgument<PlayerProfiles>("Requested number of players " + std::to_string(playerIds.size()) +
                                               " exceeded maximum allowed of " +
                                               std::to_string(maxPlayerIdsPerRequest) + " per request");
    }
    return restServerClient->profilesByPlayerIds(playerIds);
}

// Used by both update methods. The profile is a reference that may be gone by the time the answer
// arrives, so the callback copies the few values it needs. It also holds this, which means the
// client object must outlive the request.
std::function<void()> NetworkClientImpl::profileUpdatedCallback(const PlayerProfile& profile, bool notifyWorld) {
    // The values of the profile as sent: the server's answer carries no body.
    return [this, useMetric = profile.use_metric(), notifyWorld, hasPowerSourceType = profile.has_power_source_type(),
            powerSourceType = static_cast<uint32_t>(profile.power_source_type())] {
        onUpdatedPlayerProfileReceived(useMetric, notifyWorld, hasPowerSourceType, powerSourceType);
    };
}

// Sends through restServerClient and leaves the local follow-up to the callback, so telemetry and
// the phone are not changed at the moment of the call.
NetworkResponseFuture<void> NetworkClientImpl::updateProfile(bool inGameFieldsOnly, const PlayerProfile& profile,
                                                             bool notifyWorld) {
    if (!restServerClient) return refuse<void>(guard::Answer::INIT);
    return restServerClient->updateProfile(profile, inGameFieldsOnly, profileUpdatedCallback(profile, notifyWorld));
}

NetworkResponseFuture<void> NetworkClientImpl::updateProfileConcurrent(bool inGameFieldsOnly,
                                                                       const PlayerProfile& profile, bool notifyWorld) {
    // Same update and same follow-up as updateProfile, but through profileClient. The guard tests
    // that client, so one of the two methods can be refused while the other works.
    if (!profileClient) return refuse<void>(guard::Answer::INIT);
    return profileClient->updateProfile(profile, inGameFieldsOnly, profileUpdatedCallback(profile, notifyWorld));
}

// Carries an update over to the rest of the client in three independent parts: the world over UDP,
// telemetry, and the phone's unit setting. A missing service skips its own part and leaves the
// others running.
void NetworkClientImpl::onUpdatedPlayerProfileReceived(bool useMetric, bool notifyWorld, bool hasPowerSourceType,
                                                       uint32_t powerSourceType) {
    if (notifyWorld) {
        const auto udp = udpClient.load();
        const auto clock = worldClock.load();
        // The world is told when the profile changed, in world time, and so both the UDP client
        // and the clock are needed. Without a clock no notice is sent.
        if (udp && clock) udp->setPlayerProfileUpdated(static_cast<unsigned long long>(clock->getWorldTime()));
    }
    // The has-flag tells an unset field from one set to its default value. Without it, a profile
    // that omits the power source would overwrite the telemetry value with that default.
    if (hasPowerSourceType && telemetry) telemetry->setPowerSourceType(powerSourceType);
    if (const auto companion = auxiliaryController.load()) companion->use_metric_.store(useMetric);
}

// Unlike updateProfile, this passes no callback, so a change of the unit setting or power source
// in the same profile is not carried over to the phone or telemetry.
NetworkResponseFuture<void> NetworkClientImpl::saveProfileReminders(const PlayerProfile& profile) {
    if (!restServerClient) return refuse<void>(guard::Answer::INIT);
    return restServerClient->saveProfileReminders(profile);
}

NetworkResponseFuture<RedeemCouponResponse> NetworkClientImpl::redeemCoupon(const std::string& code) {
    if (!restServerClient) return refuse<RedeemCouponResponse>(guard::Answer::INIT);
    return restServerClient->redeemCoupon(code);
}

// The callback hands the id from the answer to telemetry. It captures this, so the client object
// must outlive the request.
NetworkResponseFuture<long long> NetworkClientImpl::saveActivity(const Activity& activity, bool uploadToStrava,
                                                                 const std::string& fitFilePath) {
    if (!restServerClient) return refuse<long long>(guard::Answer::INIT);
    return restServerClient->saveActivity(
        activity, uploadToStrava, fitFilePath, false,
        [this](const NetworkResponsePtr<long long>& response) { onSaveActivityReceived(*response); });
}

void NetworkClientImpl::onSaveActivityReceived(const NetworkResponse<long long>& response) {
    // The payload is read after both the outcome and the presence of a result have been tested, so
    // a failed save leaves the telemetry activity id as it was.
    if (response.get_outcome() == NetworkRequestOutcome::OK && response.get_result() && telemetry) {
        telemetry->setActivityId(response.get_payload());
    }
}

// Takes the whole activity and its FIT file path, as saveActivity does, whereas deleteActivity
// works from ids. No callback is passed, so telemetry keeps its activity id.
NetworkResponseFuture<long long> NetworkClientImpl::softDeleteActivity(const Activity& activity,
                                                                       const std::string& fitFilePath) {
    if (!restServerClient) return refuse<long long>(guard::Answer::INIT);
    return restServerClient->softDeleteActivity(activity, fitFilePath);
}

NetworkResponseFuture<Activity> NetworkClientImpl::getActivity(long long playerId, long long activityId,
                                                               bool fetchSnapshots) {
    if (!restServerClient) return refuse<Activity>(guard::Answer::INIT);
    // The player is checked before the activity, so when both ids are bad the message names the
    // player.
    if (playerId <= 0) return invalidArgument<Activity>(INVALID_PLAYER_ID);
    if (activityId <= 0) return invalidArgument<Activity>(INVALID_ACTIVITY_ID);
    return restServerClient->getActivity(playerId, activityId, fetchSnapshots);
}

// Both time limits are optional and go on to the client unchanged; neither their order nor their
// range is checked here.
NetworkResponseFuture<ActivityList> NetworkClientImpl::getActivities(long long playerId,
                                                                     Optional<long long> startsAfter,
                                                                     Optional<long long> startsBefore,
                                                                     bool fetchSnapshots) {
    if (!restServerClient) return refuse<ActivityList>(guard::Answer::INIT);
    if (playerId <= 0) return invalidArgument<ActivityList>(INVALID_PLAYER_ID);
    return restServerClient->getActivities(playerId, startsAfter, startsBefore, fetchSnapshots);
}

NetworkResponseFuture<void> NetworkClientImpl::deleteActivity(long long playerId, long long activityId) {
    if (!restServerClient) return refuse<void>(guard::Answer::INIT);
    if (playerId <= 0) return invalidArgument<void>(INVALID_PLAYER_ID);
    if (activityId <= 0) return invalidArgument<void>(INVALID_ACTIVITY_ID);
    return restServerClient->deleteActivity(playerId, activityId);
}

// The lookup asks the activity feed service, while recovering and dismissing go to
// restServerClient. Either side can therefore be missing on its own, and a successful lookup does
// not prove that the follow-up call will be accepted.
NetworkResponseFuture<model::RecoverableActivityResponse> NetworkClientImpl::getRecoverableActivity(long long playerId,
                                                                                                    Sport sport) {
    if (!activityFeedServiceClient) return refuse<model::RecoverableActivityResponse>(guard::Answer::INIT);
    if (playerId <= 0) return invalidArgument<model::RecoverableActivityResponse>(INVALID_PLAYER_ID);
    return activityFeedServiceClient->getRecoverableActivity(playerId, sport);
}

NetworkResponseFuture<void> NetworkClientImpl::recoverActivity(long long playerId, long long activityId) {
    if (!restServerClient) return refuse<void>(guard::Answer::INIT);
    if (playerId <= 0) return invalidArgument<void>(INVALID_PLAYER_ID);
    if (activityId <= 0) return invalidArgument<void>(INVALID_ACTIVITY_ID);
    return restServerClient->recoverActivity(playerId, activityId);
}

// Takes the same ids and guards as recoverActivity, so a caller can offer both choices for one
// activity without further checks.
NetworkResponseFuture<void> NetworkClientImpl::dismissActivityRecovery(long long playerId, long long activityId) {
    if (!restServerClient) return refuse<void>(guard::Answer::INIT);
    if (playerId <= 0) return invalidArgument<void>(INVALID_PLAYER_ID);
    if (activityId <= 0) return invalidArgument<void>(INVALID_ACTIVITY_ID);
    return restServerClient->dismissActivityRecovery(playerId, activityId);
}

// Checks the player id alone. The image message and the path are passed on as given, so an
// activity id inside the message is not tested here as it is in getActivityImage.
NetworkResponseFuture<long long> NetworkClientImpl::saveActivityImage(long long playerId, const ActivityImage& image,
                                                                      const std::string& imagePath) {
    if (!restServerClient) return refuse<long long>(guard::Answer::INIT);
    if (playerId <= 0) return invalidArgument<long long>(INVALID_PLAYER_ID);
    return restServerClient->saveActivityImage(playerId, image, imagePath);
}

// Checks ids from the outside in: player, activity, image. For 7, 0, 0 the message is about the
// activity, as the image check is not reached.
NetworkResponseFuture<ActivityImage> NetworkClientImpl::getActivityImage(long long playerId, long long activityId,
                                                                         long long imageId) {
    if (!restServerClient) return refuse<ActivityImage>(guard::Answer::INIT);
    if (playerId <= 0) return invalidArgument<ActivityImage>(INVALID_PLAYER_ID);
    if (activityId <= 0) return invalidArgument<ActivityImage>(INVALID_ACTIVITY_ID);
    if (imageId <= 0) return invalidArgument<ActivityImage>("Invalid activity image id");
    return restServerClient->getActivityImage(playerId, activityId, imageId);
}

NetworkResponseFuture<void> NetworkClientImpl::deleteActivityImage(long long playerId, long long activityId,
                                                                   long long imageId) {
    if (!restServerClient) return refuse<void>(guard::Answer::INIT);
    if (playerId <= 0) return invalidArgument<void>(INVALID_PLAYER_ID);
    if (activityId <= 0) return invalidArgument<void>(INVALID_ACTIVITY_ID);
    if (imageId <= 0) return invalidArgument<void>("Invalid activity image id");
    return restServerClient->deleteActivityImage(playerId, activityId, imageId);
}

// Takes ids and a content type but no media, so the upload is a separate step for the caller. The
// content type is passed on unchecked.
NetworkResponseFuture<ActivityMediaSaveResult> NetworkClientImpl::getUrlToUploadMedia(long long playerId,
                                                                                      long long activityId,
                                                                                      const std::string& contentType) {
    if (!restServerClient) return refuse<ActivityMediaSaveResult>(guard::Answer::INIT);
    if (playerId <= 0) return invalidArgument<ActivityMediaSaveResult>(INVALID_PLAYER_ID);
    if (activityId <= 0) return invalidArgument<ActivityMediaSaveResult>(INVALID_ACTIVITY_ID);
    return restServerClient->getUrlToUploadMedia(playerId, activityId, contentType);
}

NetworkResponseFuture<long long> NetworkClientImpl::createActivityKudos(long long givingPlayerId,
                                                                        long long receivingPlayerId,
                                                                        uint32_t activityType) {
    if (!restServerClient) return refuse<long long>(guard::Answer::INIT);
    // Separate texts for the two players, because the shared message would not say which id was
    // wrong. Equal ids are not refused here.
    if (givingPlayerId <= 0) return invalidArgument<long long>("Invalid player id giving kudos");
    if (receivingPlayerId <= 0) return invalidArgument<long long>("Invalid player id receiving kudos");
    return restServerClient->createActivityKudos(givingPlayerId, receivingPlayerId, activityType);
}

NetworkResponseFuture<long long> NetworkClientImpl::saveSegmentResult(const SegmentResult& result) {
    if (!restServerClient) return refuse<long long>(guard::Answer::INIT);
    // No field is checked before sending, unlike the segment queries below, which test the ids
    // they take as arguments.
    return restServerClient->saveSegmentResult(result);
}

NetworkResponseFuture<SegmentResult> NetworkClientImpl::getSegmentResult(long long segmentResultId) {
    if (!restServerClient) return refuse<SegmentResult>(guard::Answer::INIT);
    if (segmentResultId <= 0) return invalidArgument<SegmentResult>("Invalid segment result id");
    return restServerClient->getSegmentResult(segmentResultId);
}

// Selects by the from and to texts, which are handed on without being parsed. In the three
// overloads the world id must be positive, while the segment id is passed on unchecked.
NetworkResponseFuture<SegmentResults> NetworkClientImpl::querySegmentResults(long long worldId, long long segmentId,
                                                                             const std::string& from,
                                                                             const std::string& to, bool full) {
    if (!restServerClient) return refuse<SegmentResults>(guard::Answer::INIT);
    if (worldId <= 0) return invalidArgument<SegmentResults>(INVALID_WORLD_ID);
    return restServerClient->querySegmentResults(worldId, segmentId, from, to, full);
}

NetworkResponseFuture<SegmentResults> NetworkClientImpl::querySegmentResults(long long worldId, long long segmentId,
                                                                             long long eventSubgroupId, bool full) {
    if (!restServerClient) return refuse<SegmentResults>(guard::Answer::INIT);
    if (worldId <= 0) return invalidArgument<SegmentResults>(INVALID_WORLD_ID);
    if (eventSubgroupId <= 0) return invalidArgument<SegmentResults>(INVALID_EVENT_SUBGROUP_ID);
    // The last argument is the player id, and 0 is sent where the caller named no player. The
    // overload with a player refuses 0, so a bad id there cannot silently turn into this wider
    // query.
    return restServerClient->querySegmentResults(worldId, {segmentId}, eventSubgroupId, full, 0);
}

NetworkResponseFuture<SegmentResults> NetworkClientImpl::querySegmentResults(long long worldId, long long segmentId,
                                                                             long long eventSubgroupId, bool full,
                                                                             long long playerId) {
    if (!restServerClient) return refuse<SegmentResults>(guard::Answer::INIT);
    if (worldId <= 0) return invalidArgument<SegmentResults>(INVALID_WORLD_ID);
    if (eventSubgroupId <= 0) return invalidArgument<SegmentResults>(INVALID_EVENT_SUBGROUP_ID);
    // Needed to keep this call distinct from the overload above, which passes 0 itself.
    if (playerId <= 0) return invalidArgument<SegmentResults>(INVALID_PLAYER_ID);
    return restServerClient->querySegmentResults(worldId, {segmentId}, eventSubgroupId, full, playerId);
}

NetworkResponseFuture<SegmentRideStats> NetworkClientImpl::querySegmentRideStats(long long segmentId, Sport sport) {
    if (!restServerClient) return refuse<SegmentRideStats>(guard::Answer::INIT);
    // No id check here, in line with the other segment queries, which also pass the segment id on
    // untested.
    return restServerClient->querySegmentRideStats(segmentId, sport);
}

// Works over the live TCP connection instead of REST, so its guards describe the connection:
// logged in, not displaced, client present. The displaced test has to come before the client test,
// because handleDisconnectRequested shuts the TCP client down; in the other order a displaced
// player would be told that the profile is missing.
NetworkResponseFuture<SegmentResults> NetworkClientImpl::subscribeToSegmentAndGetLeaderboard(long long segmentId) {
    if (!loggedIn) return refuse<SegmentResults>(guard::Answer::LOGIN);
    if (*displacedFlag) return guard::displaced<SegmentResults>();
    const auto tcp = tcpClient.load();
    // The TCP client is started once the own profile has arrived, hence this answer. In HTTP-only
    // mode startTcpClient creates none, so the same answer comes back there too.
    if (!tcp) return refuse<SegmentResults>(guard::Answer::PROFILE);
    return tcp->subscribeToSegmentAndGetLeaderboard(segmentId);
}

// Mirrors the guards and their order from subscribing, but reports a plain outcome instead of a
// future. OK means that the request was handed to the TCP client; no confirmation is awaited.
NetworkRequestOutcome NetworkClientImpl::unsubscribeFromSegment(long long segmentId) {
    if (!loggedIn) return NetworkRequestOutcome::NOT_LOGGED_IN;
    if (*displacedFlag) return NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS;
    const auto tcp = tcpClient.load();
    if (!tcp) return NetworkRequestOutcome::NO_PLAYER_ID_YET;
    tcp->unsubscribeFromSegment(segmentId);
    return NetworkRequestOutcome::OK;
}

NetworkResponseFuture<SegmentResults> NetworkClientImpl::getSegmentJerseyLeaders() {
    // Depends on segmentResultsClient, not on restServerClient as the segment queries above do, so
    // the two can differ in readiness.
    if (!segmentResultsClient) return refuse<SegmentResults>(guard::Answer::INIT);
    return segmentResultsClient->getSegmentJerseyLeaders();
}

using powercurve::aggregation::AvailableYearsMsg;
using powercurve::aggregation::PowerCurveAggregationMsg;
using powercurve::aggregation::PowerCurveProfileMsg;

NetworkResponseFuture<AvailableYearsMsg> NetworkClientImpl::getAvailablePowerCurveYears() {
    // The power-curve requests share powerCurveClient and test it alone, so they do not depend on
    // restServerClient being present.
    if (!powerCurveClient) return refuse<AvailableYearsMsg>(guard::Answer::INIT);
    return powerCurveClient->getAvailablePowerCurveYears();
}

NetworkResponseFuture<PowerCurveAggregationMsg> NetworkClientImpl::getBestEffortsPowerCurveByYear(int year) {
    if (!powerCurveClient) return refuse<PowerCurveAggregationMsg>(guard::Answer::INIT);
    // The year is not range-checked here, so a year without data is left to the client call.
    return powerCurveClient->getBestEffortsPowerCurveByYear(year);
}

// Turns the enum value into a number of days through the table: 0 gives 60, 1 gives 90 and 2 gives
// 365. A new period needs an entry at its own index; without one it is refused as invalid, and
// reordering the enum without the table would silently ask for the wrong period.
NetworkResponseFuture<PowerCurveAggregationMsg> NetworkClientImpl::getBestEffortsPowerCurveByDays(
    PowerCurveAggregationDays period) {
    if (!powerCurveClient) return refuse<PowerCurveAggregationMsg>(guard::Answer::INIT);
    // Unsigned, so a negative value is out of the table as well.
    const auto index = static_cast<uint32_t>(period);
    // Guards the unchecked array access below. A value of 3 is refused, and so is -1, which
    // becomes 4294967295 after the cast.
    if (index >= POWER_CURVE_DAYS.size()) return invalidArgument<PowerCurveAggregationMsg>("Invalid number of days");
    return powerCurveClient->getBestEffortsPowerCurveByDays(POWER_CURVE_DAYS[index]);
}

// A call of its own, because the table of days has no entry that stands for an unlimited period.
NetworkResponseFuture<PowerCurveAggregationMsg> NetworkClientImpl::getBestEffortsPowerCurveFromAllTime() {
    if (!powerCurveClient) return refuse<PowerCurveAggregationMsg>(guard::Answer::INIT);
    return powerCurveClient->getBestEffortsPowerCurveFromAllTime();
}

NetworkResponseFuture<PowerCurveProfileMsg> NetworkClientImpl::getPowerCurveProfile() {
    if (!powerCurveClient) return refuse<PowerCurveProfileMsg>(guard::Answer::INIT);
    return powerCurveClient->getPowerCurveProfile();
}

}  // namespace qavra_network
