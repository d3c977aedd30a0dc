// The game API client: construction, accounts and profiles, the social network, notifications, analytics,
// URL signing, receipts, partner tokens, time series, player types and subscription plans.
#include "rest/RestServerRestInvoker.h"
#include "rest/OpaqueReplies.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "AnalyticsConstants.h"
#include "http/NetworkResponseHelper.h"
#include "machine-id/MachineIdProvider.h"
#include "rest/JsonReply.h"
#include "util/Logger.h"
#include "util/QueryStringBuilder.h"

namespace qavra_network {

using rest::convertJsonReply;
using rest::JSON_ACCEPT;
using rest::JSON_CONTENT_TYPE;
using rest::PROTOBUF_ACCEPT;
using rest::PROTOBUF_CONTENT_TYPE;
using rest::RequestFlags;

namespace {

using rest::FORM_CONTENT_TYPE;
using rest::NO_ACCEPT;

// Used by myProfile. The other profile lookups send PROTOBUF_ACCEPT, so a change here affects the
// player's own profile alone.
const AcceptHeader PROFILE_ACCEPT{"Accept: application/protobuf"};

// std::to_string would turn a bool into "1" or "0", but the query parameters built with this are
// written as words.
std::string boolText(bool value) { return value ? "true" : "false"; }


bool startsWithHttps(const std::string& url) {
    static const std::string scheme = "https://";
    // std::equal reads as many characters from url as the scheme has, so a shorter text must be
    // turned away first or the read would run past its end. "https:/" has 7 characters against 8
    // and fails here.
    if (url.size() < scheme.size()) return false;
    // Just the url's side is lowered, since the scheme is already in lower case. The cast is
    // required because std::tolower is undefined for negative values, which a plain char may hold
    // for non-ASCII bytes.
    return std::equal(scheme.begin(), scheme.end(), url.begin(), [](char expected, char actual) {
        return expected == std::tolower(static_cast<unsigned char>(actual));
    });
}

}  // namespace

// The address and the connection manager go to the base class. The machine id provider may be null
// and the sink may be empty: the methods that use them test for that. In the initializers the
// names in parentheses mean the parameters, so the moves take from these and not from the members.
RestServerRestInvoker::RestServerRestInvoker(AnalyticsEventSink analyticsSink,
                                             const std::shared_ptr<MachineIdProvider>& machineIdProvider,
                                             const std::shared_ptr<QavraHttpConnectionManager>& connectionManager,
                                             const std::string& serverUrl, std::string clientVersion)
    : RestInvoker(connectionManager, serverUrl),
      analyticsSink(std::move(analyticsSink)),
      machineIdProvider(machineIdProvider),
      clientVersion(std::move(clientVersion)) {}

// ---- Accounts and profiles ----

NetworkResponseFuture<void> RestServerRestInvoker::createUser(const std::string& email, const std::string& password,
                                                              const std::string& firstName,
                                                              const std::string& lastName, bool marketingConsent) {
    // This request is queued with RequestFlags::none(), unlike the others here, as the account it
    // would belong to doesn't exist yet. The lambda keeps its own copies of the credentials until
    // the work is done.
    return queue<void>(
        [this, email, password, firstName, lastName, marketingConsent](HttpConnection& connection) {
            static const std::string label = "Create User";
            // Without a provider the id is empty, but the key is still sent, so the request keeps
            // its form.
            const std::string machineId = machineIdProvider ? machineIdProvider->getValue() : std::string();
            // Key and value are escaped separately and the "=" between them is not, or it would
            // become part of the key. escapeUrl belongs to the connection, so the address can't be
            // built before the work runs.
            const std::string target = url("/api/users?" + connection.escapeUrl(AnalyticsConstants::MACHINE_ID_KEY) +
                                           "=" + connection.escapeUrl(machineId));
            Json::Value body(Json::objectValue);
            body["email"] = email;
            body["password"] = password;
            // Indexing a member that doesn't exist creates it, so the first of these lines makes
            // the nested profile object and the next two add to it.
            body["profile"]["firstName"] = firstName;
            body["profile"]["lastName"] = lastName;
            body["profile"]["marketingConsent"] = marketingConsent;
            // The body holds the new account's password.
            connection.markNextRequestSensitive();
            return HttpHelper::convertToVoidResponse(connection.performPost(
                target, JSON_CONTENT_TYPE, HttpHelper::jsonToString(body), NO_ACCEPT, label, false));
        },
        RequestFlags::none());
}

NetworkResponseFuture<RestServerRestInvoker::PlayerProfile> RestServerRestInvoker::myProfile(ProfileCallback callback) {
    // Moving the callback into the lambda avoids copying whatever it holds. The player isn't named
    // in the address: "me" leaves it to the session.
    return queue<PlayerProfile>([this, callback = std::move(callback)](HttpConnection& connection) {
        static const std::string label = "Get My Profile";
        auto response = HttpHelper::convertToResultResponse<PlayerProfile>(
            connection.performGet(url("/api/profiles/me"), PROFILE_ACCEPT, label));
        // Called for failures too, so the callback must look at the outcome before it uses the
        // profile. This differs from updateProfile, whose callback runs on success alone.
        if (callback) callback(response);
        return response;
    });
}

// Like myProfile this addresses "me", so it can't be used for the entitlements of another player.
NetworkResponseFuture<RestServerRestInvoker::ProfileEntitlements> RestServerRestInvoker::myProfileEntitlements() {
    static const std::string label = "Get My Profile Entitlements";
    return get<ProfileEntitlements>({"/api/profiles/me/entitlements", label}, "", RequestFlags::authenticated());
}

NetworkResponseFuture<RestServerRestInvoker::PlayerProfile> RestServerRestInvoker::profileByEmail(
    const std::string& email) {
    // The email takes the place in the path where profileByPlayerId puts the id. It may hold
    // characters with a meaning in URLs, so it is escaped, which needs the connection and
    // therefore the lambda.
    return queue<PlayerProfile>([this, email](HttpConnection& connection) {
        static const std::string label = "Get Profile by Email";
        return HttpHelper::convertToResultResponse<PlayerProfile>(
            connection.performGet(url("/api/profiles/" + connection.escapeUrl(email)), PROTOBUF_ACCEPT, label));
    });
}

// For player 42 with social facts the address is "/api/profiles/42?include-social-facts=true".
// Without them the query is left empty instead of sending false.
NetworkResponseFuture<RestServerRestInvoker::PlayerProfile> RestServerRestInvoker::profileByPlayerId(
    long long playerId, bool includeSocialFacts) {
    static const std::string label = "Get Profile by Player Id";
    return get<PlayerProfile>({"/api/profiles/" + std::to_string(playerId), label},
                              includeSocialFacts ? "?include-social-facts=true" : "", RequestFlags::authenticated());
}

// Shared by both profilesByPlayerIds overloads. It runs inside the queued work on the connection
// given to it and doesn't queue anything itself.
std::shared_ptr<const NetworkResponse<RestServerRestInvoker::PlayerProfiles>>
RestServerRestInvoker::requestProfilesByPlayerIds(HttpConnection& connection,
                                                  const std::unordered_set<long long>& playerIds) {
    // No ids means no profiles, so an empty list is returned without a request. Otherwise the
    // address would be "/api/profiles" with no id to restrict it.
    if (playerIds.empty()) {
        return std::make_shared<const NetworkResponse<PlayerProfiles>>(std::make_shared<PlayerProfiles>());
    }
    static const std::string label = "Get Profiles by Player Ids";
    QueryStringBuilder query;
    // The key is repeated for each id: {42, 99} adds id=42 and id=99, in unspecified order. Being
    // a set, the input holds no duplicates. The whole list is in the address, which grows with the
    // number of players.
    for (const long long id : playerIds) {
        query.add("id", id);
    }
    return HttpHelper::convertToResultResponse<PlayerProfiles>(
        connection.performGet(url("/api/profiles" + query.getString(true)), PROTOBUF_ACCEPT, label));
}

// The set is copied at the time of the call, so later changes by the caller have no effect on the
// request.
NetworkResponseFuture<RestServerRestInvoker::PlayerProfiles> RestServerRestInvoker::profilesByPlayerIds(
    const std::unordered_set<long long>& playerIds) {
    return queue<PlayerProfiles>([this, playerIds](HttpConnection& connection) {
        return requestProfilesByPlayerIds(connection, playerIds);
    });
}

// The context is asked for its ids when the work runs, not when it is queued, so the request can
// reflect ids that became known in between. If the set is empty by then, no request is made.
NetworkResponseFuture<RestServerRestInvoker::PlayerProfiles> RestServerRestInvoker::profilesByPlayerIds(
    ProfileRequestLazyContext context) {
    return queue<PlayerProfiles>([this, context = std::move(context)](HttpConnection& connection) {
        return requestProfilesByPlayerIds(connection, context.getPlayerIds());
    });
}

NetworkResponseFuture<void> RestServerRestInvoker::updateProfile(const PlayerProfile& profile, bool inGameFields,
                                                                 std::function<void()> callback) {
    // The whole profile is sent in both cases; inGameFields changes just the address and the
    // label. Player 42 gives "/api/profiles/42" or "/api/profiles/42/in-game-fields". The id comes
    // from the message, so it must be set there.
    return queue<void>([this, profile, inGameFields, callback = std::move(callback)](HttpConnection& connection) {
        static const std::string label = "Update Profile";
        static const std::string gameFieldsLabel = "Update Profile Game Fields";
        const std::string path =
            "/api/profiles/" + std::to_string(profile.player_id()) + (inGameFields ? "/in-game-fields" : "");
        auto response = HttpHelper::convertToVoidResponse(
            connection.performPut(url(path), PROTOBUF_CONTENT_TYPE, HttpHelper::protobufToCharVector(profile),
                                  NO_ACCEPT, inGameFields ? gameFieldsLabel : label, false));
        // The callback takes no argument and so can't learn of a failure; it is therefore called
        // after an OK outcome alone. Callers that care about errors have to look at the future.
        if (response->get_outcome() == NetworkRequestOutcome::OK && callback) callback();
        return response;
    });
}

// Sends the full profile message, but to the "me" address: the player id inside the message
// doesn't choose the target, as it does in updateProfile.
NetworkResponseFuture<void> RestServerRestInvoker::saveProfileReminders(const PlayerProfile& profile) {
    static const std::string label = "Save Profile Reminders";
    return put<void>({"/api/profiles/me/reminders", label}, rest::ProtobufBody(profile), RequestFlags::authenticated(),
                     NO_ACCEPT);
}

NetworkResponseFuture<RestServerRestInvoker::RedeemCouponResponse> RestServerRestInvoker::redeemCoupon(
    const std::string& couponCode) {
    // The body is form data. Without escaping, an "&" or "+" in the code would end the value early
    // or be read as a space.
    return queue<RedeemCouponResponse>([this, couponCode](HttpConnection& connection) {
        static const std::string label = "Redeem Coupon";
        return HttpHelper::convertToResultResponse<RedeemCouponResponse>(
            connection.performPost(url("/api/coupon/redeem"), FORM_CONTENT_TYPE,
                                   "couponCode=" + connection.escapeUrl(couponCode), PROTOBUF_ACCEPT, label, false));
    });
}

// ---- Social network ----

NetworkResponseFuture<RestServerRestInvoker::SocialNetworkStatus> RestServerRestInvoker::sendFollowStatus(
    bool isUpdate, const std::string& path, const std::string& label, bool favorite, ProfileFollowStatus status) {
    // A cast can put a number into an enumeration variable that has no enumerator. Such a status
    // is refused before the message is built, and no request is made. Both addFollowee and
    // updateFollower rely on this check.
    if (!qavra::protobuf::ProfileFollowStatus_IsValid(status)) {
        return refuse<SocialNetworkStatus>("Invalid follow status");
    }
    SocialNetworkStatus body;
    body.set_favorite(favorite);
    body.set_status(status);
    // Creating a relation is a post and changing one is a put; path and body are formed alike. The
    // caller chooses the flag to suit its path, as nothing here compares the two.
    if (isUpdate) {
        return put<SocialNetworkStatus>({path, label}, rest::ProtobufBody(body), RequestFlags::authenticated());
    }
    return post<SocialNetworkStatus>({path, label}, rest::ProtobufBody(body), RequestFlags::authenticated());
}

// playerId is the one who follows: player 42 following 99 posts to
// "/api/profiles/42/following/99". The ids have the same type, so a swap would compile and reverse
// the relation.
NetworkResponseFuture<RestServerRestInvoker::SocialNetworkStatus> RestServerRestInvoker::addFollowee(
    long long playerId, long long followeeId, bool favorite, ProfileFollowStatus status) {
    static const std::string label = "Follow Player";
    return sendFollowStatus(
        false, "/api/profiles/" + std::to_string(playerId) + "/following/" + std::to_string(followeeId), label,
        favorite, status);
}

// Here playerId is the one being followed and followerId the other side, so 42 changing its
// follower 99 puts to "/api/profiles/42/follower/99".
NetworkResponseFuture<RestServerRestInvoker::SocialNetworkStatus> RestServerRestInvoker::updateFollower(
    long long playerId, long long followerId, bool favorite, ProfileFollowStatus status) {
    static const std::string label = "Update Follower";
    return sendFollowStatus(
        true, "/api/profiles/" + std::to_string(playerId) + "/follower/" + std::to_string(followerId), label,
        favorite, status);
}

// The parameter is sent for false as well, as "?include-follow-requests=false", so the answer
// doesn't depend on a server default. The path must not have a query of its own, since this adds
// the "?".
NetworkResponseFuture<RestServerRestInvoker::PlayerSocialNetwork> RestServerRestInvoker::listSocial(
    const std::string& path, const std::string& label, bool includeFollowRequests) {
    return get<PlayerSocialNetwork>({path, label}, "?include-follow-requests=" + boolText(includeFollowRequests),
                                    RequestFlags::authenticated());
}

// Asks for the whole list under "/followees". The overload with a second player uses "/following/"
// and that player's id instead.
NetworkResponseFuture<RestServerRestInvoker::PlayerSocialNetwork> RestServerRestInvoker::getFollowees(
    long long playerId, bool includeFollowRequests) {
    static const std::string label = "List Followees";
    return listSocial("/api/profiles/" + std::to_string(playerId) + "/followees", label, includeFollowRequests);
}

// For 42 and 99 this reads "/api/profiles/42/following/99", the address to which addFollowee posts
// and on which removeFollowee acts.
NetworkResponseFuture<RestServerRestInvoker::PlayerSocialNetwork> RestServerRestInvoker::getFollowees(
    long long playerId, long long otherPlayerId, bool includeFollowRequests) {
    static const std::string label = "List Followees of Other Player";
    return listSocial("/api/profiles/" + std::to_string(playerId) + "/following/" + std::to_string(otherPlayerId),
                      label, includeFollowRequests);
}

// Mirrors getFollowees for the other direction. The plural "followers" is the whole list; the
// singular "follower" is used in addresses that name a second player.
NetworkResponseFuture<RestServerRestInvoker::PlayerSocialNetwork> RestServerRestInvoker::getFollowers(
    long long playerId, bool includeFollowRequests) {
    static const std::string label = "List Followers";
    return listSocial("/api/profiles/" + std::to_string(playerId) + "/followers", label, includeFollowRequests);
}

// Reads the address that updateFollower changes and removeFollower deletes, so the three have to
// stay in step if the path changes.
NetworkResponseFuture<RestServerRestInvoker::PlayerSocialNetwork> RestServerRestInvoker::getFollowers(
    long long playerId, long long otherPlayerId, bool includeFollowRequests) {
    static const std::string label = "List Followers of Other Player";
    return listSocial("/api/profiles/" + std::to_string(playerId) + "/follower/" + std::to_string(otherPlayerId),
                      label, includeFollowRequests);
}

// Ends the relation from the follower's side: playerId stops following followeeId. removeFollower
// ends it from the other side.
NetworkResponseFuture<void> RestServerRestInvoker::removeFollowee(long long playerId, long long followeeId) {
    static const std::string label = "Stop Following Player";
    return del<void>({"/api/profiles/" + std::to_string(playerId) + "/following/" + std::to_string(followeeId), label},
                     "", RequestFlags::authenticated(), NO_ACCEPT);
}

// Here playerId is the one being followed, and followerId is dropped from that player's followers.
NetworkResponseFuture<void> RestServerRestInvoker::removeFollower(long long playerId, long long followerId) {
    static const std::string label = "Delete Follower";
    return del<void>({"/api/profiles/" + std::to_string(playerId) + "/follower/" + std::to_string(followerId), label},
                     "", RequestFlags::authenticated(), NO_ACCEPT);
}

// ---- Notifications ----

NetworkResponseFuture<RestServerRestInvoker::Notifications> RestServerRestInvoker::getNotifications() {
    // No player id is passed, so the list belongs to the session. The slash at the end is part of
    // the address.
    static const std::string label = "List Notifications";
    return get<Notifications>({"/api/notifications/", label}, "", RequestFlags::authenticated());
}

NetworkResponseFuture<void> RestServerRestInvoker::updateNotificationReadStatus(long long playerId,
                                                                                long notificationId, bool read) {
    static const std::string label = "Update Notification Read Status";
    // A partial notification is sent: just the id, the recipient and the read flag are filled in.
    // The id is in the address too, and both are taken from the same argument so that they agree.
    qavra::protobuf::Notification body;
    body.set_notification_id(notificationId);
    // mutable_recipient creates the nested message on first use, so it needn't be set up
    // beforehand.
    body.mutable_recipient()->set_player_id(playerId);
    body.set_read(read);
    return put<void>({"/api/notifications/" + std::to_string(notificationId), label}, rest::ProtobufBody(body),
                     RequestFlags::authenticated(), NO_ACCEPT);
}

// ---- Analytics events, URL signing, purchase receipts and partner tokens ----

NetworkResponseFuture<void> RestServerRestInvoker::sendMixpanelEvent(const std::string& eventName,
                                                                     const std::vector<std::string>& keyValuePairs) {
    // The list is flat, with each key followed by its value. {"speed", "30"} is sent as "speed",
    // "30", the machine id key, the machine id, the game version key and the version. The caller
    // must pass an even number of texts, or the entries added below would pair up wrongly.
    return queue<void>([this, eventName, keyValuePairs](HttpConnection& connection) {
        static const std::string label = "Send Analytics Event";
        Json::Value body(Json::objectValue);
        body["eventName"] = eventName;
        // The assignment yields a reference to the member inside body, so the appends below fill
        // the request itself. A plain value in place of the reference would fill a copy.
        Json::Value& pairs = body["keyValuePairs"] = Json::Value(Json::arrayValue);
        for (const auto& text : keyValuePairs) {
            pairs.append(text);
        }
        pairs.append(AnalyticsConstants::MACHINE_ID_KEY);
        pairs.append(machineIdProvider ? machineIdProvider->getValue() : std::string());
        pairs.append(AnalyticsConstants::GAME_VERSION_KEY);
        pairs.append(clientVersion);
        // The sink gets the caller's pairs without the machine id and version entries. It runs
        // before the request, so it hears of events whose sending then fails.
        if (analyticsSink) analyticsSink(eventName, keyValuePairs);
        return HttpHelper::convertToVoidResponse(connection.performPost(
            url("/api/analytics/event"), JSON_CONTENT_TYPE, HttpHelper::jsonToString(body), NO_ACCEPT, label, false));
    });
}

NetworkResponseFuture<std::vector<std::string>> RestServerRestInvoker::signUrls(const std::string& signingServiceUrl,
                                                                                const std::vector<std::string>& urls) {
    // The bearer token goes along, so it must not travel in clear text.
    if (!startsWithHttps(signingServiceUrl)) {
        // The refusal is returned at once and nothing is queued, so the token isn't attached to
        // any request.
        return refuse<std::vector<std::string>>("Signing service url must use https");
    }
    // The signing service has its own full address, so it is used as given and not passed through
    // url(), which is why the invoker isn't captured.
    return queue<std::vector<std::string>>([signingServiceUrl, urls](HttpConnection& connection) {
        static const std::string label = "Sign Urls";
        static const std::function<std::vector<std::string>(const Json::Value&)> jsonToStringVector =
            [](const Json::Value& value) {
                if (!value.isObject()) throw std::invalid_argument("reply is not an object");
                std::vector<std::string> signedUrls;
                const Json::Value& list = value["urls"];
                // A missing or null list is accepted and gives an empty result, since null has
                // size 0 and nothing to iterate. Any other type that isn't an array throws. The
                // result follows the reply in order and length, so don't assume that it is as long
                // as the request.
                if (!list.isNull() && !list.isArray()) throw std::invalid_argument("urls is not an array");
                signedUrls.reserve(list.size());
                for (const auto& item : list) {
                    signedUrls.push_back(item.asString());
                }
                return signedUrls;
            };
        Json::Value body(Json::objectValue);
        // Starting from an explicit array makes an empty request send [] and not null. The
        // reference leads into body, so appending to it fills the request.
        Json::Value& list = body["urls"] = Json::Value(Json::arrayValue);
        for (const auto& address : urls) {
            list.append(address);
        }
        // Signed addresses grant access on their own: no copy of either body for the companion app.
        connection.markNextRequestSensitive();
        return convertJsonReply<std::vector<std::string>>(
            connection.performPost(signingServiceUrl, JSON_CONTENT_TYPE, HttpHelper::jsonToString(body), JSON_ACCEPT,
                                   label, false),
            jsonToStringVector);
    });
}

NetworkResponseFuture<long long> RestServerRestInvoker::uploadReceipt(long long profileId,
                                                                      InAppPurchaseReceipt& receipt) {
    // The receipt arrives by non-const reference but is copied into the lambda, so the caller's
    // object isn't changed and isn't needed after the call.
    return queue<long long>([this, profileId, receipt = InAppPurchaseReceipt(receipt)](HttpConnection& connection) {
        static const std::string label = "Upload Receipt";
        // The profile id counts just when the reply has a subscriptionStatus:
        // {"subscriptionStatus":"x","profileId":42} gives 42, while {"profileId":42} gives 0. A
        // successful response can thus carry 0. Both returns must have the same type, hence 0LL
        // and the cast, as Json::Int64 need not be long long.
        static const std::function<long long(const Json::Value&)> jsonToPlayerId = [](const Json::Value& value) {
            if (!value.isObject()) throw std::invalid_argument("reply is not an object");
            if (!value.isMember("subscriptionStatus")) return 0LL;
            return static_cast<long long>(value.get("profileId", Json::Value(0)).asInt64());
        };
        // The check runs in the queued work, so a receipt without data is reported through the
        // future as INVALID_ARGUMENT, and no request is made.
        if (!receipt.has_receiptdata()) {
            Logger::info("Receipt Upload: no receipt file");
            return std::make_shared<const NetworkResponse<long long>>(NetworkRequestOutcome::INVALID_ARGUMENT,
                                                                      "No receipt file.");
        }
        // The log gets the length and not the receipt, in keeping with the sensitive mark below.
        Logger::info("Receipt Upload: receipt file is length %d", static_cast<int>(receipt.receiptdata().size()));
        // The mark concerns the next request on this connection, so it is set after the early
        // return above. Set before it, the mark would be left over for some unrelated request.
        connection.markNextRequestSensitive();
        // The receipt data is sent unchanged with a JSON content type, so it must already be JSON
        // text when it gets here.
        return convertJsonReply<long long>(
            connection.performPost(url("/api/profiles/" + std::to_string(profileId) + "/process-apple-receipt"),
                                   JSON_CONTENT_TYPE, receipt.receiptdata(), JSON_ACCEPT, label, true),
            jsonToPlayerId);
    });
}

NetworkResponseFuture<PartnerAccessToken> RestServerRestInvoker::partnerAccessToken(const std::string& partner) {
    return queue<PartnerAccessToken>([this, partner](HttpConnection& connection) {
        static const std::string label = "Get Partner Access Token";
        // The reply is the partner's access token.
        connection.markNextRequestSensitive();
        // The whole JSON response is handed on, not just its body, so the conversion also covers
        // replies that failed.
        return PartnerAccessToken::fromJsonResponse(HttpHelper::convertToJsonResponse(
            connection.performGet(url("/api/partners/" + partner + "/auth/access-token"), JSON_ACCEPT, label)));
    });
}

// ---- Time series, player types and subscription plans ----

NetworkResponseFuture<RestServerRestInvoker::TimeSeries> RestServerRestInvoker::timeSeries(
    long long profileId, TimeSeriesType type, std::optional<std::string> startDate,
    std::optional<std::string> endDate) {
    // All getTimeSeries overloads end here. An optional without a value leaves its parameter out,
    // whereas an empty text is still sent, as "start_date=" with nothing after it.
    return queue<TimeSeries>([this, profileId, type, startDate = std::move(startDate),
                              endDate = std::move(endDate)](HttpConnection& connection) {
        static const std::string label = "Query Time Series";
        // The type goes into the path as its number, so renumbering the enumeration would change
        // the requests. Profile 42 with type value 3 gives "/api/profiles/42/timeseries/3".
        std::string path =
            "/api/profiles/" + std::to_string(profileId) + "/timeseries/" + std::to_string(static_cast<int>(type));
        if (startDate) path += "?start_date=" + connection.escapeUrl(*startDate);
        // This parameter begins with "&" because the start date has already written the "?". An
        // end date therefore needs a start date, and the getTimeSeries overloads keep to that.
        // With "a" and "b" the query is "?start_date=a&end_date=b".
        if (endDate) path += "&end_date=" + connection.escapeUrl(*endDate);
        return HttpHelper::convertToResultResponse<TimeSeries>(connection.performGet(url(path), PROTOBUF_ACCEPT, label));
    });
}

// Neither date is given, so the address has no query and the range is left to the server.
NetworkResponseFuture<RestServerRestInvoker::TimeSeries> RestServerRestInvoker::getTimeSeries(long long profileId,
                                                                                            TimeSeriesType type) {
    return timeSeries(profileId, type, std::nullopt, std::nullopt);
}

// Leaves the end open: the request names a start date alone.
NetworkResponseFuture<RestServerRestInvoker::TimeSeries> RestServerRestInvoker::getTimeSeries(
    long long profileId, TimeSeriesType type, const std::string& startDate) {
    return timeSeries(profileId, type, startDate, std::nullopt);
}

// Both dates are passed on as text. Neither their format nor their order is checked on the way.
NetworkResponseFuture<RestServerRestInvoker::TimeSeries> RestServerRestInvoker::getTimeSeries(
    long long profileId, TimeSeriesType type, const std::string& startDate, const std::string& endDate) {
    return timeSeries(profileId, type, startDate, endDate);
}

NetworkResponseFuture<std::vector<model::PlayerType>> RestServerRestInvoker::listPlayerTypes() {
    return queue<std::vector<model::PlayerType>>([this](HttpConnection& connection) {
        static const std::string label = "List Player Types";
        static const std::function<std::vector<model::PlayerType>(const Json::Value&)> jsonToPlayerTypes =
            [](const Json::Value& value) {
                // This reply is a bare array, unlike the others here whose members are read from
                // an object.
                if (!value.isArray()) throw std::invalid_argument("reply is not an array");
                std::vector<model::PlayerType> types;
                types.reserve(value.size());
                for (const auto& item : value) {
                    // One entry of the wrong type rejects the whole reply, so the caller doesn't
                    // get a partial list.
                    if (!item.isObject()) throw std::invalid_argument("player type is not an object");
                    // Missing members take defaults: [{"id":1,"name":"x"},{"id":2}] gives (1, "x")
                    // and (2, ""). An entry without an id is kept with id 0.
                    types.emplace_back(item.get("id", Json::Value(0)).asInt64(),
                                       item.get("name", Json::Value("")).asString());
                }
                return types;
            };
        return convertJsonReply<std::vector<model::PlayerType>>(
            connection.performGet(url("/api/admin/playertype"), JSON_ACCEPT, label), jsonToPlayerTypes);
    });
}

NetworkResponseFuture<Json::Value> RestServerRestInvoker::getSubscriptionProducts(
    const std::string& countryCode, const std::optional<std::string>& postalCode, bool includeAnnual) {
    // The result is the JSON reply as received, without a check of its shape, so the caller must
    // test the members it reads.
    return queue<Json::Value>([this, countryCode, postalCode, includeAnnual](HttpConnection& connection) {
        static const std::string label = "Get Subscription Products";
        // This parameter comes first because it is present in each request: it supplies the "?",
        // and the others can begin with "&" whether or not there is a postal code. Country US
        // without a postal code or annual plans gives "?includeAnnual=false&countryCode=US".
        std::string path = "/api/subscription/plan?includeAnnual=" + boolText(includeAnnual);
        // An absent postal code is left out, while an empty one is sent as an empty parameter.
        // Like the country code it is free text and gets escaped.
        if (postalCode) path += "&postalCode=" + connection.escapeUrl(*postalCode);
        path += "&countryCode=" + connection.escapeUrl(countryCode);
        return HttpHelper::convertToJsonResponse(connection.performGet(url(path), JSON_ACCEPT, label));
    });
}

}  // namespace qavra_network
