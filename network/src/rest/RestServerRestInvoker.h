/*
 * Declares the requests a game client sends for profiles, follows, activities, segments, events,
 * goals and purchases. Operations return a NetworkResponseFuture, and a few also take a callback;
 * requestProfilesByPlayerIds differs, as it is given a connection and hands back the response
 * itself. Work travels as a Request<T>, a function that receives the worker's HttpConnection:
 * queue passes it to push with flags that default to authenticated, and url puts the base address
 * in front of a path. RestInvoker is a private base, so callers can't reach its members through
 * this class.
 */
#pragma once
#include <json/value.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "QavraNetwork/Model.h"
#include "QavraNetwork/NetworkResponse.h"
#include "QavraNetwork/Optional.h"
#include "activities.pb.h"
#include "http/oauth2/PartnerAccessToken.h"
#include "profiles.pb.h"
#include "qavra_protocol.pb.h"
#include "rest/ProfileRequestLazyContext.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// A forward declaration is enough here because the class is named only inside shared_ptr. Code
// that calls the provider has to include its full definition.
class MachineIdProvider;

// The client of the main game API server. Holds no state that changes after construction: any thread may call
// any operation; requests and callbacks run on the workers of the authenticated sequential queue. Its owner
// stops that queue before releasing it, since queued tasks refer to it.
class RestServerRestInvoker : private rest::RestInvoker {
public:
    using Activity = qavra::protobuf::Activity;
    using ActivityImage = qavra::protobuf::ActivityImage;
    using ActivityList = qavra::protobuf::ActivityList;
    using ActivityMediaSaveResult = qavra::protobuf::ActivityMediaSaveResult;
    using EventParticipation = qavra::protobuf::EventParticipation;
    using EventProtobuf = qavra::protobuf::EventProtobuf;
    using EventsProtobuf = qavra::protobuf::EventsProtobuf;
    using Goal = qavra::protobuf::Goal;
    using Goals = qavra::protobuf::Goals;
    using InAppPurchaseReceipt = qavra::protobuf::InAppPurchaseReceipt;
    using Notifications = qavra::protobuf::Notifications;
    using PlayerProfile = qavra::protobuf::PlayerProfile;
    using PlayerProfiles = qavra::protobuf::PlayerProfiles;
    using PlayerSocialNetwork = qavra::protobuf::PlayerSocialNetwork;
    using ProfileEntitlements = qavra::protobuf::ProfileEntitlements;
    using ProfileFollowStatus = qavra::protobuf::ProfileFollowStatus;
    using RedeemCouponResponse = qavra::protobuf::RedeemCouponResponse;
    using SegmentResult = qavra::protobuf::SegmentResult;
    using SegmentResults = qavra::protobuf::SegmentResults;
    using SegmentRideStats = qavra::protobuf::SegmentRideStats;
    using SocialNetworkStatus = qavra::protobuf::SocialNetworkStatus;
    using Sport = qavra::protobuf::Sport;
    using TimeSeries = qavra::protobuf::TimeSeries;
    using TimeSeriesType = qavra::protobuf::TimeSeriesType;

    using ProfileCallback = std::function<void(const std::shared_ptr<const NetworkResponse<PlayerProfile>>&)>;
    using ActivitySavedCallback = std::function<void(const std::shared_ptr<const NetworkResponse<long long>>&)>;
    // Receives each analytics event (name and the caller's properties) that a task posts.
    using AnalyticsEventSink = std::function<void(const std::string& name, const std::vector<std::string>& properties)>;

    // analyticsSink: where the analytics events go besides the server (the facade hands in telemetry's).
    RestServerRestInvoker(AnalyticsEventSink analyticsSink, const std::shared_ptr<MachineIdProvider>& machineIdProvider,
                          const std::shared_ptr<QavraHttpConnectionManager>& connectionManager,
                          const std::string& serverUrl, std::string clientVersion);
    // Deleting the copy constructor also leaves the class without a move constructor, so an
    // invoker keeps one address for life. Queued tasks that refer to it depend on that.
    RestServerRestInvoker(const RestServerRestInvoker&) = delete;
    RestServerRestInvoker& operator=(const RestServerRestInvoker&) = delete;

    // Accounts and profiles.
    NetworkResponseFuture<void> createUser(const std::string& email, const std::string& password,
                                           const std::string& firstName, const std::string& lastName,
                                           bool marketingConsent);
    // The callback is taken by value, so the caller's function object may go away after the call.
    // Whatever it captures by reference must still live until the callback has run.
    NetworkResponseFuture<PlayerProfile> myProfile(ProfileCallback callback);
    NetworkResponseFuture<ProfileEntitlements> myProfileEntitlements();
    NetworkResponseFuture<PlayerProfile> profileByEmail(const std::string& email);
    NetworkResponseFuture<PlayerProfile> profileByPlayerId(long long playerId, bool includeSocialFacts);
    // The set drops duplicate ids and has no defined order, so match the returned profiles to ids
    // by their content, not by position.
    NetworkResponseFuture<PlayerProfiles> profilesByPlayerIds(const std::unordered_set<long long>& playerIds);
    NetworkResponseFuture<PlayerProfiles> profilesByPlayerIds(ProfileRequestLazyContext context);
    // The callback has no parameters and so can't tell success from failure; read the outcome from
    // the returned future.
    NetworkResponseFuture<void> updateProfile(const PlayerProfile& profile, bool inGameFields,
                                              std::function<void()> callback);
    NetworkResponseFuture<void> saveProfileReminders(const PlayerProfile& profile);
    NetworkResponseFuture<RedeemCouponResponse> redeemCoupon(const std::string& couponCode);

    // Social network.
    NetworkResponseFuture<SocialNetworkStatus> addFollowee(long long playerId, long long followeeId, bool favorite,
                                                           ProfileFollowStatus status);
    // The number of arguments picks the overload, and an integer converts to bool without an
    // error. getFollowees(5, 7) therefore lands here with includeFollowRequests set to true, while
    // getFollowees(5, 7, false) asks about the other player. Pass the flag explicitly.
    NetworkResponseFuture<PlayerSocialNetwork> getFollowees(long long playerId, bool includeFollowRequests);
    NetworkResponseFuture<PlayerSocialNetwork> getFollowees(long long playerId, long long otherPlayerId,
                                                            bool includeFollowRequests);
    NetworkResponseFuture<void> removeFollowee(long long playerId, long long followeeId);
    // Both ids are plain long long values, so swapping them compiles. The player comes first and
    // the other side of the relation second, the order used across this group.
    NetworkResponseFuture<SocialNetworkStatus> updateFollower(long long playerId, long long followerId, bool favorite,
                                                              ProfileFollowStatus status);
    // Has the same overload rule as getFollowees: a second id passed without a flag is taken as
    // the bool.
    NetworkResponseFuture<PlayerSocialNetwork> getFollowers(long long playerId, bool includeFollowRequests);
    NetworkResponseFuture<PlayerSocialNetwork> getFollowers(long long playerId, long long otherPlayerId,
                                                            bool includeFollowRequests);
    NetworkResponseFuture<void> removeFollower(long long playerId, long long followerId);

    // Activities.
    NetworkResponseFuture<long long> saveActivity(
        const Activity& activity, bool uploadToStrava, const std::string& fitFilePath, bool softDelete = false,
        ActivitySavedCallback callback = [](const std::shared_ptr<const NetworkResponse<long long>>&) {});
    // Has neither the Strava choice nor the callback that saveActivity offers; the outcome is
    // available through the future alone.
    NetworkResponseFuture<long long> softDeleteActivity(const Activity& activity, const std::string& fitFilePath);
    NetworkResponseFuture<Activity> getActivity(long long playerId, long long activityId, bool fetchSnapshots);
    // Each bound is optional by itself, so a call can give both, one or neither.
    NetworkResponseFuture<ActivityList> getActivities(long long playerId, Optional<long long> startsAfter,
                                                      Optional<long long> startsBefore, bool fetchSnapshots);
    NetworkResponseFuture<void> deleteActivity(long long playerId, long long activityId);
    NetworkResponseFuture<void> recoverActivity(long long playerId, long long activityId);
    NetworkResponseFuture<void> dismissActivityRecovery(long long playerId, long long activityId);
    NetworkResponseFuture<long long> saveActivityImage(long long playerId, const ActivityImage& image,
                                                       const std::string& imageFilePath);
    NetworkResponseFuture<ActivityImage> getActivityImage(long long playerId, long long activityId,
                                                          long long activityImageId);
    NetworkResponseFuture<void> deleteActivityImage(long long playerId, long long activityId,
                                                    long long activityImageId);
    NetworkResponseFuture<ActivityMediaSaveResult> getUrlToUploadMedia(long long playerId, long long activityId,
                                                                       const std::string& contentType);
    NetworkResponseFuture<long long> createActivityKudos(long long givingPlayerId, long long receivingPlayerId,
                                                         unsigned int type);

    // Notifications.
    NetworkResponseFuture<Notifications> getNotifications();
    NetworkResponseFuture<void> updateNotificationReadStatus(long long playerId, long notificationId, bool read);

    // Segment results and personal records.
    NetworkResponseFuture<long long> saveSegmentResult(const SegmentResult& segmentResult);
    NetworkResponseFuture<SegmentResult> getSegmentResult(long long segmentResultId);
    NetworkResponseFuture<SegmentResults> querySegmentResults(long long worldId, long long segmentId,
                                                              const std::string& from, const std::string& to,
                                                              bool full);
    // The second argument separates the two overloads: a single id goes with a from/to range, a
    // set of ids with an event subgroup and a player. The full flag comes last in the first form
    // but before playerId in this one.
    NetworkResponseFuture<SegmentResults> querySegmentResults(long long worldId,
                                                              const std::unordered_set<long long>& segmentIds,
                                                              long long eventSubgroupId, bool full,
                                                              long long playerId);
    NetworkResponseFuture<SegmentRideStats> querySegmentRideStats(long long segmentId, Sport sport);

    // Events.
    NetworkResponseFuture<EventProtobuf> getEvent(long long eventId);
    NetworkResponseFuture<EventsProtobuf> getEventsInInterval(const std::string& start, const std::string& end,
                                                              int limit);
    NetworkResponseFuture<model::EventSignupResponse> signupForEventSubgroup(long long eventSubgroupId);
    // Takes an event id, whereas signupForEventSubgroup takes a subgroup id. Both are long long,
    // so the compiler won't notice if the id used for signing up is passed here.
    NetworkResponseFuture<bool> removeSignupForEvent(long long eventId);
    NetworkResponseFuture<bool> registerForEventSubgroup(long long eventSubgroupId);
    // The same split applies as with signups: registration is by subgroup id, removal by event id.
    NetworkResponseFuture<bool> removeRegistrationForEvent(long long eventId);
    NetworkResponseFuture<PlayerProfiles> getEventSubgroupEntrants(EventParticipation participation,
                                                                   long long eventSubgroupId, unsigned int limit);

    // Goals.
    NetworkResponseFuture<Goal> saveGoal(const Goal& goal);
    NetworkResponseFuture<Goals> getGoals(long long profileId);
    NetworkResponseFuture<void> removeGoal(long long profileId, long long goalId);

    // Analytics events, URL signing, purchase receipts and partner tokens.
    NetworkResponseFuture<void> sendMixpanelEvent(const std::string& eventName,
                                                  const std::vector<std::string>& keyValuePairs);
    // Only https addresses: the request carries the player's bearer token to that address.
    NetworkResponseFuture<std::vector<std::string>> signUrls(const std::string& signingServiceUrl,
                                                             const std::vector<std::string>& urls);
    // The receipt is a non-const reference, unlike the other messages passed in this class. A
    // temporary can't be passed, and callers should not count on their object being unchanged
    // afterwards.
    NetworkResponseFuture<long long> uploadReceipt(long long profileId, InAppPurchaseReceipt& receipt);
    NetworkResponseFuture<PartnerAccessToken> partnerAccessToken(const std::string& partner);

    // Time series, player types and subscription plans.
    NetworkResponseFuture<TimeSeries> getTimeSeries(long long profileId, TimeSeriesType type);
    // The three public forms cover no dates, a start date alone, and both dates. There is no form
    // for an end date alone.
    NetworkResponseFuture<TimeSeries> getTimeSeries(long long profileId, TimeSeriesType type,
                                                    const std::string& startDate);
    NetworkResponseFuture<TimeSeries> getTimeSeries(long long profileId, TimeSeriesType type,
                                                    const std::string& startDate, const std::string& endDate);
    NetworkResponseFuture<std::vector<model::PlayerType>> listPlayerTypes();
    // The answer is generic JSON rather than a typed message, so the compiler can't check field
    // names or types for the caller. An absent postalCode is distinct from an empty string.
    NetworkResponseFuture<Json::Value> getSubscriptionProducts(const std::string& countryCode,
                                                               const std::optional<std::string>& postalCode,
                                                               bool includeAnnual);

    // The shared request of both forms of profilesByPlayerIds; runs on a worker.
    std::shared_ptr<const NetworkResponse<PlayerProfiles>> requestProfilesByPlayerIds(
        HttpConnection& connection, const std::unordered_set<long long>& playerIds);

private:
    // A request built on the worker, where the connection's escaping is at hand.
    template <typename T>
    using Request = std::function<std::shared_ptr<const NetworkResponse<T>>(HttpConnection&)>;

    // T can't be deduced from a lambda, because a lambda is not itself a std::function. Callers
    // name it, as in queue<Goal>(...), and the lambda then converts to Request<Goal>. Requests
    // that should not use the authenticated default pass their own flags.
    template <typename T>
    NetworkResponseFuture<T> queue(Request<T> request,
                                   rest::RequestFlags flags = rest::RequestFlags::authenticated()) {
        // The parameter is already this function's own copy, so moving it avoids copying the
        // captured data a second time.
        return push<T>(std::move(request), flags);
    }

    // Joins the two strings and nothing more: "/goals/7" is appended to the base exactly as
    // written. The argument brings its own leading slash, and values placed in it must already be
    // escaped.
    std::string url(const std::string& pathAndQuery) const { return getBaseUrl() + pathAndQuery; }

    // No player ids are passed, so path has to contain them already. The favorite flag and status
    // are the pair that addFollowee and updateFollower both accept, and isUpdate tells the two
    // kinds of request apart.
    NetworkResponseFuture<SocialNetworkStatus> sendFollowStatus(bool isUpdate, const std::string& path,
                                                                const std::string& label, bool favorite,
                                                                ProfileFollowStatus status);
    // As in sendFollowStatus, the ids belong in path; only the follow-request choice stays a
    // separate argument.
    NetworkResponseFuture<PlayerSocialNetwork> listSocial(const std::string& path, const std::string& label,
                                                          bool includeFollowRequests);
    // Optionals keep a missing date distinct from an empty string, which lets one signature serve
    // all the public date combinations.
    NetworkResponseFuture<TimeSeries> timeSeries(long long profileId, TimeSeriesType type,
                                                 std::optional<std::string> startDate,
                                                 std::optional<std::string> endDate);

    // Const stops the sink from being replaced, but the function it holds may still change state
    // of its own. Calling an empty std::function throws std::bad_function_call, so test it first
    // wherever an empty sink is possible.
    const AnalyticsEventSink analyticsSink;
    // Shared ownership keeps the provider alive as long as this object. Only the pointer is const,
    // not the provider.
    const std::shared_ptr<MachineIdProvider> machineIdProvider;
    // An own copy, so tasks can read it after the constructor's argument is gone.
    const std::string clientVersion;
};

}  // namespace qavra_network
