// Event, goal, social, notification, analytics and world requests of the facade.
#include "facade/NetworkClientImpl.h"
#include "facade/RequestGuards.h"
#include "rest/EventCoreRestInvoker.h"
#include "rest/EventFeedRestInvoker.h"
#include "rest/RelayServerRestInvoker.h"
#include "rest/RestServerRestInvoker.h"
#include "service/GlobalState.h"

namespace qavra_network {

using namespace qavra::protobuf;
using guard::invalidArgument;
using guard::refuse;
using guard::INVALID_EVENT_SUBGROUP_ID;
using guard::INVALID_PLAYER_ID;

namespace {

// Shared by several requests below, so that the same bad argument is reported with the same text.
// Messages used once stand at their check.
constexpr const char* INVALID_EVENT_ID = "Invalid event id";
constexpr const char* INVALID_FOLLOWEE_PLAYER_ID = "Invalid followee player id";
constexpr const char* INVALID_FOLLOWER_PLAYER_ID = "Invalid follower player id";

}  // namespace

// Shows the pattern of most requests here: a missing client is answered with INIT, then an id of
// zero or below with an invalid-argument response, and only then is the call forwarded. The order
// decides which error a caller sees when both apply. This one does not look at `loggedIn`.
NetworkResponseFuture<EventProtobuf> NetworkClientImpl::getEvent(long long eventId) {
    if (!restServerClient) return refuse<EventProtobuf>(guard::Answer::INIT);
    if (eventId <= 0) return invalidArgument<EventProtobuf>(INVALID_EVENT_ID);
    return restServerClient->getEvent(eventId);
}

// Both interval ends and the limit go on as given; nothing is parsed or compared here, so an empty
// or reversed interval is left to the rest client.
NetworkResponseFuture<EventsProtobuf> NetworkClientImpl::getEventsInInterval(const std::string& start,
                                                                             const std::string& end, int limit) {
    if (!restServerClient) return refuse<EventsProtobuf>(guard::Answer::INIT);
    return restServerClient->getEventsInInterval(start, end, limit);
}

// Goes through the event core client, unlike the signup and registration calls just below, which
// use the rest server client.
NetworkResponseFuture<EventSubgroupProtobuf> NetworkClientImpl::getEventSubgroup(long long subgroupId) {
    if (!eventCoreClient) return refuse<EventSubgroupProtobuf>(guard::Answer::INIT);
    // Here the id comes before the session: a bad id is reported even while logged out.
    if (subgroupId <= 0) return invalidArgument<EventSubgroupProtobuf>(INVALID_EVENT_SUBGROUP_ID);
    if (!loggedIn) return refuse<EventSubgroupProtobuf>(guard::Answer::LOGIN);
    return eventCoreClient->getSubgroup(subgroupId);
}

// Checks no login here, whereas createSubgroupSignup, which returns the same response type through
// the event core client, does.
NetworkResponseFuture<model::EventSignupResponse> NetworkClientImpl::signupForEventSubgroup(long long subgroupId) {
    if (!restServerClient) return refuse<model::EventSignupResponse>(guard::Answer::INIT);
    if (subgroupId <= 0) return invalidArgument<model::EventSignupResponse>(INVALID_EVENT_SUBGROUP_ID);
    return restServerClient->signupForEventSubgroup(subgroupId);
}

// Takes the event's id although signing up takes a subgroup's, so callers must keep both. Passing
// a subgroup id would get past the check, which only looks at the sign.
NetworkResponseFuture<bool> NetworkClientImpl::removeSignupForEvent(long long eventId) {
    if (!restServerClient) return refuse<bool>(guard::Answer::INIT);
    if (eventId <= 0) return invalidArgument<bool>(INVALID_EVENT_ID);
    return restServerClient->removeSignupForEvent(eventId);
}

// Same guards as signupForEventSubgroup, but the result is a plain bool instead of a signup
// response.
NetworkResponseFuture<bool> NetworkClientImpl::registerForEventSubgroup(long long subgroupId) {
    if (!restServerClient) return refuse<bool>(guard::Answer::INIT);
    if (subgroupId <= 0) return invalidArgument<bool>(INVALID_EVENT_SUBGROUP_ID);
    return restServerClient->registerForEventSubgroup(subgroupId);
}

// The counterpart of registerForEventSubgroup, and again keyed by event and not by subgroup.
NetworkResponseFuture<bool> NetworkClientImpl::removeRegistrationForEvent(long long eventId) {
    if (!restServerClient) return refuse<bool>(guard::Answer::INIT);
    if (eventId <= 0) return invalidArgument<bool>(INVALID_EVENT_ID);
    return restServerClient->removeRegistrationForEvent(eventId);
}

// `participation` and `limit` are forwarded unchanged; a limit of 0 is not treated specially here.
NetworkResponseFuture<PlayerProfiles> NetworkClientImpl::getEventSubgroupEntrants(EventParticipation participation,
                                                                                  long long subgroupId,
                                                                                  uint32_t limit) {
    if (!restServerClient) return refuse<PlayerProfiles>(guard::Answer::INIT);
    if (subgroupId <= 0) return invalidArgument<PlayerProfiles>(INVALID_EVENT_SUBGROUP_ID);
    return restServerClient->getEventSubgroupEntrants(participation, subgroupId, limit);
}

// Works while logged out, as only the feed client has to exist. The search is not checked here.
NetworkResponseFuture<EventsProtobuf> NetworkClientImpl::getEvents(const model::EventsSearch& search) {
    if (!eventFeedClient) return refuse<EventsProtobuf>(guard::Answer::INIT);
    return eventFeedClient->getEvents(search);
}

// Takes the base search type and, unlike getEvents, needs a login. The client is tested first, so
// before set-up a caller gets INIT and not LOGIN.
NetworkResponseFuture<EventsProtobuf> NetworkClientImpl::getMyEvents(const model::BaseEventsSearch& search) {
    if (!eventFeedClient) return refuse<EventsProtobuf>(guard::Answer::INIT);
    if (!loggedIn) return refuse<EventsProtobuf>(guard::Answer::LOGIN);
    return eventFeedClient->getMyEvents(search);
}

// The session is checked before the id, the reverse of getEventSubgroup: a logged-out caller
// passing 0 gets LOGIN here but the invalid-id answer there. The three requests after this one
// keep the same order, so moving a check changes which error callers see.
NetworkResponseFuture<bool> NetworkClientImpl::createSubgroupRegistration(long long subgroupId) {
    if (!eventCoreClient) return refuse<bool>(guard::Answer::INIT);
    if (!loggedIn) return refuse<bool>(guard::Answer::LOGIN);
    if (subgroupId <= 0) return invalidArgument<bool>(INVALID_EVENT_SUBGROUP_ID);
    return eventCoreClient->createRegistration(subgroupId);
}

// The client's answer is passed through as a signup response, where createSubgroupRegistration
// gives just a bool.
NetworkResponseFuture<model::EventSignupResponse> NetworkClientImpl::createSubgroupSignup(long long subgroupId) {
    if (!eventCoreClient) return refuse<model::EventSignupResponse>(guard::Answer::INIT);
    if (!loggedIn) return refuse<model::EventSignupResponse>(guard::Answer::LOGIN);
    if (subgroupId <= 0) return invalidArgument<model::EventSignupResponse>(INVALID_EVENT_SUBGROUP_ID);
    return eventCoreClient->createSignup(subgroupId);
}

// Despite the name, the argument is an event id and is reported as such when it is not positive.
// It is not interchangeable with the subgroup id given to createSubgroupRegistration.
NetworkResponseFuture<bool> NetworkClientImpl::deleteSubgroupRegistration(long long eventId) {
    if (!eventCoreClient) return refuse<bool>(guard::Answer::INIT);
    if (!loggedIn) return refuse<bool>(guard::Answer::LOGIN);
    if (eventId <= 0) return invalidArgument<bool>(INVALID_EVENT_ID);
    return eventCoreClient->deleteRegistration(eventId);
}

// Like deleteSubgroupRegistration, this is keyed by event id, while createSubgroupSignup takes a
// subgroup id.
NetworkResponseFuture<bool> NetworkClientImpl::deleteSubgroupSignup(long long eventId) {
    if (!eventCoreClient) return refuse<bool>(guard::Answer::INIT);
    if (!loggedIn) return refuse<bool>(guard::Answer::LOGIN);
    if (eventId <= 0) return invalidArgument<bool>(INVALID_EVENT_ID);
    return eventCoreClient->deleteSignup(eventId);
}

// No field of the goal is checked here, its player included; the future carries a goal back, not
// just a success flag.
NetworkResponseFuture<Goal> NetworkClientImpl::saveGoal(const Goal& goal) {
    if (!restServerClient) return refuse<Goal>(guard::Answer::INIT);
    return restServerClient->saveGoal(goal);
}

// The player is named by the caller and not taken from the session, so this layer does not tie the
// request to the logged-in player.
NetworkResponseFuture<Goals> NetworkClientImpl::getGoals(long long playerId) {
    if (!restServerClient) return refuse<Goals>(guard::Answer::INIT);
    if (playerId <= 0) return invalidArgument<Goals>(INVALID_PLAYER_ID);
    return restServerClient->getGoals(playerId);
}

// The ids are checked in parameter order, so with both at 0 the player id is the one reported.
NetworkResponseFuture<void> NetworkClientImpl::removeGoal(long long playerId, long long goalId) {
    if (!restServerClient) return refuse<void>(guard::Answer::INIT);
    if (playerId <= 0) return invalidArgument<void>(INVALID_PLAYER_ID);
    if (goalId <= 0) return invalidArgument<void>("Invalid goal id");
    return restServerClient->removeGoal(playerId, goalId);
}

// Each id has its own message, so a caller can tell which of the two was refused. The ids are not
// compared, so equal ones are passed on. `favorite` and `status` are forwarded as they are.
NetworkResponseFuture<SocialNetworkStatus> NetworkClientImpl::addFollowee(long long playerId, long long followeeId,
                                                                          bool favorite, ProfileFollowStatus status) {
    if (!restServerClient) return refuse<SocialNetworkStatus>(guard::Answer::INIT);
    if (playerId <= 0) return invalidArgument<SocialNetworkStatus>(INVALID_PLAYER_ID);
    if (followeeId <= 0) return invalidArgument<SocialNetworkStatus>(INVALID_FOLLOWEE_PLAYER_ID);
    return restServerClient->addFollowee(playerId, followeeId, favorite, status);
}

// The overload for one player. The three-argument form below adds a second player id, and the flag
// moves to third place.
NetworkResponseFuture<PlayerSocialNetwork> NetworkClientImpl::getFollowees(long long playerId,
                                                                           bool includeFollowRequests) {
    if (!restServerClient) return refuse<PlayerSocialNetwork>(guard::Answer::INIT);
    if (playerId <= 0) return invalidArgument<PlayerSocialNetwork>(INVALID_PLAYER_ID);
    return restServerClient->getFollowees(playerId, includeFollowRequests);
}

// Both ids must be positive, so 0 cannot be used for "no other player"; call the two-argument
// overload for that. Since bool converts to an integer, a stray `true` in second place would be
// read as player id 1.
NetworkResponseFuture<PlayerSocialNetwork> NetworkClientImpl::getFollowees(long long playerId, long long otherPlayerId,
                                                                           bool includeFollowRequests) {
    if (!restServerClient) return refuse<PlayerSocialNetwork>(guard::Answer::INIT);
    if (playerId <= 0) return invalidArgument<PlayerSocialNetwork>(INVALID_PLAYER_ID);
    if (otherPlayerId <= 0) return invalidArgument<PlayerSocialNetwork>(INVALID_FOLLOWER_PLAYER_ID);
    return restServerClient->getFollowees(playerId, otherPlayerId, includeFollowRequests);
}

// Returns a future without a value, so success shows only in the response itself, whereas
// addFollowee returns the resulting status type.
NetworkResponseFuture<void> NetworkClientImpl::removeFollowee(long long playerId, long long followeeId) {
    if (!restServerClient) return refuse<void>(guard::Answer::INIT);
    if (playerId <= 0) return invalidArgument<void>(INVALID_PLAYER_ID);
    if (followeeId <= 0) return invalidArgument<void>(INVALID_FOLLOWEE_PLAYER_ID);
    return restServerClient->removeFollowee(playerId, followeeId);
}

// Mirrors addFollowee from the other side: `playerId` is the one being followed and `followerId`
// the one whose entry changes. The message for a bad follower id is worded differently from the
// shared constant, which matters to code that compares texts.
NetworkResponseFuture<SocialNetworkStatus> NetworkClientImpl::updateFollower(long long playerId, long long followerId,
                                                                             bool favorite,
                                                                             ProfileFollowStatus status) {
    if (!restServerClient) return refuse<SocialNetworkStatus>(guard::Answer::INIT);
    if (playerId <= 0) return invalidArgument<SocialNetworkStatus>(INVALID_PLAYER_ID);
    if (followerId <= 0) return invalidArgument<SocialNetworkStatus>("Invalid follower id");
    return restServerClient->updateFollower(playerId, followerId, favorite, status);
}

// Same shape as getFollowees, with the direction of the relation reversed.
NetworkResponseFuture<PlayerSocialNetwork> NetworkClientImpl::getFollowers(long long playerId,
                                                                           bool includeFollowRequests) {
    if (!restServerClient) return refuse<PlayerSocialNetwork>(guard::Answer::INIT);
    if (playerId <= 0) return invalidArgument<PlayerSocialNetwork>(INVALID_PLAYER_ID);
    return restServerClient->getFollowers(playerId, includeFollowRequests);
}

// As with getFollowees, the second id is mandatory in this overload, and the player id is tested
// first.
NetworkResponseFuture<PlayerSocialNetwork> NetworkClientImpl::getFollowers(long long playerId, long long otherPlayerId,
                                                                           bool includeFollowRequests) {
    if (!restServerClient) return refuse<PlayerSocialNetwork>(guard::Answer::INIT);
    if (playerId <= 0) return invalidArgument<PlayerSocialNetwork>(INVALID_PLAYER_ID);
    if (otherPlayerId <= 0) return invalidArgument<PlayerSocialNetwork>(INVALID_FOLLOWER_PLAYER_ID);
    return restServerClient->getFollowers(playerId, otherPlayerId, includeFollowRequests);
}

// Undoes the relation from the followed player's side; removeFollowee takes its ids from the
// follower's side, so the two calls need them in opposite roles.
NetworkResponseFuture<void> NetworkClientImpl::removeFollower(long long playerId, long long followerId) {
    if (!restServerClient) return refuse<void>(guard::Answer::INIT);
    if (playerId <= 0) return invalidArgument<void>(INVALID_PLAYER_ID);
    if (followerId <= 0) return invalidArgument<void>(INVALID_FOLLOWER_PLAYER_ID);
    return restServerClient->removeFollower(playerId, followerId);
}

// Takes no player id, so the only thing to refuse here is a missing client.
NetworkResponseFuture<Notifications> NetworkClientImpl::getNotifications() {
    if (!restServerClient) return refuse<Notifications>(guard::Answer::INIT);
    return restServerClient->getNotifications();
}

// `read` is forwarded in both states, so the same call can mark a notification read or unread.
// Only the player id is checked; the notification id goes on as given.
NetworkResponseFuture<void> NetworkClientImpl::updateNotificationReadStatus(long long playerId, long notificationId,
                                                                            bool read) {
    if (!restServerClient) return refuse<void>(guard::Answer::INIT);
    if (playerId <= 0) return invalidArgument<void>(INVALID_PLAYER_ID);
    return restServerClient->updateNotificationReadStatus(playerId, notificationId, read);
}

// An event without properties is refused, not sent bare. The list is flat, and its length is not
// checked for being even here.
NetworkResponseFuture<void> NetworkClientImpl::sendMixpanelEvent(const std::string& name,
                                                                 const std::vector<std::string>& keyValuePairs) {
    if (!restServerClient) return refuse<void>(guard::Answer::INIT);
    if (name.empty()) return invalidArgument<void>("Empty event name");
    if (keyValuePairs.empty()) return invalidArgument<void>("Empty mixpanel events");
    return restServerClient->sendMixpanelEvent(name, keyValuePairs);
}

// The service's address comes from the caller with each call. An empty list is refused instead of
// being answered with an empty result; single entries are not looked at.
NetworkResponseFuture<std::vector<std::string>> NetworkClientImpl::signUrls(const std::string& serviceUrl,
                                                                            const std::vector<std::string>& urls) {
    if (!restServerClient) return refuse<std::vector<std::string>>(guard::Answer::INIT);
    if (serviceUrl.empty()) return invalidArgument<std::vector<std::string>>("Empty signing service url");
    if (urls.empty()) return invalidArgument<std::vector<std::string>>("Empty urls");
    return restServerClient->signUrls(serviceUrl, urls);
}

// The relay client is loaded once into a local, so the null check and the call use the same one
// even if a log-out replaces the shared value in between. Its absence is answered with LOGIN, not
// INIT, because it goes away with the session.
NetworkResponseFuture<DropInWorldList> NetworkClientImpl::fetchDropInWorldList() {
    const auto relay = relayServerClient->load();
    if (!relay) return refuse<DropInWorldList>(guard::Answer::LOGIN);
    return relay->fetchDropInWorldList(false);
}

// The same relay request as fetchDropInWorldList with the flag set to true; both return the same
// list type.
NetworkResponseFuture<DropInWorldList> NetworkClientImpl::fetchWorldsCountsAndCapacities() {
    const auto relay = relayServerClient->load();
    if (!relay) return refuse<DropInWorldList>(guard::Answer::LOGIN);
    return relay->fetchDropInWorldList(true);
}

// The session is checked before the ids, so a logged-out caller gets LOGIN even when both ids are
// bad. With a session, the world id is reported before the player id.
NetworkResponseFuture<PlayerState> NetworkClientImpl::latestPlayerState(long long worldId, long long playerId) {
    if (!loggedIn) return refuse<PlayerState>(guard::Answer::LOGIN);
    if (worldId <= 0) return invalidArgument<PlayerState>("Invalid world id");
    if (playerId <= 0) return invalidArgument<PlayerState>(INVALID_PLAYER_ID);
    // A log-out under way may already have dropped the client.
    const auto relay = relayServerClient->load();
    if (!relay) return refuse<PlayerState>(guard::Answer::LOGIN);
    return relay->latestPlayerState(worldId, playerId);
}

// The world is not a parameter: it comes from the session state. That state is loaded once, so the
// in-world test and the world id read from it belong to the same object. Being outside a world is
// answered with WORLD before the relay client is looked at, so a caller without session state sees
// WORLD and not LOGIN.
NetworkResponseFuture<long long> NetworkClientImpl::saveWorldAttribute(WorldAttribute& attribute) {
    const auto state = sessionState.load();
    if (!state || !state->isInWorld()) return refuse<long long>(guard::Answer::WORLD);
    const auto relay = relayServerClient->load();
    if (!relay) return refuse<long long>(guard::Answer::LOGIN);
    return relay->saveWorldAttribute(state->getWorldId(), attribute);
}

// Here the relay client comes before the id: without one, even a bad subgroup id is answered with
// LOGIN. The crossing itself is forwarded unchecked by this layer.
NetworkResponseFuture<void> NetworkClientImpl::saveTimeCrossingStartLine(long long subgroupId,
                                                                         const CrossingStartingLineProto& crossing) {
    const auto relay = relayServerClient->load();
    if (!relay) return refuse<void>(guard::Answer::LOGIN);
    if (subgroupId <= 0) return invalidArgument<void>(INVALID_EVENT_SUBGROUP_ID);
    return relay->saveTimeCrossingStartLine(subgroupId, crossing);
}

}  // namespace qavra_network
