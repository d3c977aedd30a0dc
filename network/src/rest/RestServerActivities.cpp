// The game API client: activities with their files and images, segment results, events and goals.
#include <json/json.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "rest/JsonReply.h"
#include "rest/RestServerRestInvoker.h"
#include "util/Logger.h"
#include "util/QueryStringBuilder.h"

namespace qavra_network {

using rest::convertJsonReply;
using rest::JSON_ACCEPT;
using rest::JSON_CONTENT_TYPE;
using rest::PROTOBUF_ACCEPT;
using rest::PROTOBUF_CONTENT_TYPE;
using rest::RequestFlags;

using rest::NO_ACCEPT;

namespace {

// The whole file as bytes, or nothing when it cannot be opened or read through.
std::optional<std::string> readWholeFile(const std::string& path) {
    // The try covers the read as well as the open. Since std::bad_alloc is a std::exception too, a
    // file too large for memory also ends in nullopt instead of an exception leaving the queued
    // work.
    try {
        // Binary mode keeps the bytes as stored. In text mode Windows would turn each CR LF pair
        // into LF, and the upload would no longer match the file.
        std::ifstream file(path, std::ios::in | std::ios::binary);
        if (!file.is_open()) return std::nullopt;
        // The stream buffer iterators take raw characters, so white space is kept. The braces
        // matter: with parentheses this line would declare a function. An empty file yields an
        // engaged optional holding an empty string, which the callers treat as a successful read.
        std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        if (file.bad()) return std::nullopt;
        return bytes;
    } catch (const std::exception&) {
        // The stream reports some read errors (a folder in place of the file) by exception.
        return std::nullopt;
    }
}

// Common prefix of the activity, image, media and kudos addresses: player 42 gives
// "/api/profiles/42/activities". There is no trailing slash, so whoever appends a segment adds the
// slash.
std::string profileActivities(long long playerId) {
    return "/api/profiles/" + std::to_string(playerId) + "/activities";
}

// Extends profileActivities by one id: player 42 and activity 7 give
// "/api/profiles/42/activities/7". Both ids are decimal numbers, so neither needs URL escaping.
std::string oneActivity(long long playerId, long long activityId) {
    return profileActivities(playerId) + "/" + std::to_string(activityId);
}

}  // namespace

// ---- Activities ----

NetworkResponseFuture<long long> RestServerRestInvoker::saveActivity(const Activity& activity, bool uploadToStrava,
                                                                     const std::string& fitFilePath, bool softDelete,
                                                                     ActivitySavedCallback callback) {
    // The lambda holds its own copies of the activity, the file path and the flags, so the
    // caller's objects may change or go away once this returns. The invoker itself is captured as
    // a plain pointer and has to exist while the work runs. The file is read inside the queued
    // work, so a read failure is reported through the future like any other response.
    return queue<long long>(
        [this, activity, uploadToStrava, fitFilePath, softDelete,
         callback = std::move(callback)](HttpConnection& connection) -> std::shared_ptr<const NetworkResponse<long long>> {
            static const std::string softDeleteLabel = "Soft Delete Activity";
            static const std::string putLabel = "Update Activity";
            static const std::string postLabel = "Save Activity";
            static const std::function<long long(const Json::Value&)> jsonToActivityId = rest::readIdMember;

            // Presence decides, not the value: an activity whose id was explicitly set to 0 counts
            // as an update and goes to ".../activities/0". This differs from saveGoal, where 0
            // means new.
            const bool isUpdate = activity.has_activity_id();
            std::string path = profileActivities(activity.player_id());
            if (isUpdate) path += "/" + std::to_string(activity.activity_id());
            // At most one parameter is added, which is why each branch can write its own "?". With
            // both flags set, upload-to-strava is the one that is sent, so a caller that wants the
            // delete parameter has to pass false for the upload.
            if (uploadToStrava) {
                path += "?upload-to-strava=true";
            } else if (softDelete) {
                path += "?delete=true";
            }

            // The captured activity is const inside the lambda, so the file bytes can't be put
            // into it. A second copy is made just for the case where a file is loaded; otherwise
            // this stays empty and costs nothing.
            std::optional<Activity> withFile;
            // A file already in the message wins over the path, and an empty path means there is
            // none to load. In both cases the disk isn't touched.
            if (!activity.has_fit_file() && !fitFilePath.empty()) {
                Logger::info("Activity Upload: load fit file from path %s", fitFilePath.c_str());
                auto bytes = readWholeFile(fitFilePath);
                if (!bytes) {
                    Logger::error("Activity Upload: failed to read fit file");
                    // This exit comes before the request and before the callback: when the file
                    // can't be read nothing is sent, the callback isn't run, and the future alone
                    // carries ERROR_READING_FILE.
                    return std::make_shared<const NetworkResponse<long long>>(NetworkRequestOutcome::ERROR_READING_FILE,
                                                                              "Failed to read fit file");
                }
                withFile.emplace(activity);
                withFile->set_fit_file(std::move(*bytes));
            }
            // The reference points either into withFile or at the captured activity. Both outlive
            // it, as withFile is declared earlier in the same scope; moving withFile into the
            // block above would leave the reference dangling.
            const Activity& message = withFile ? *withFile : activity;
            if (message.has_fit_file()) {
                // The format uses %d, which reads an int, while size() returns a wider type on
                // 64-bit platforms. Without the cast the variable argument would be misread.
                Logger::info("Activity Upload: fit file is length %d", static_cast<int>(message.fit_file().size()));
            } else {
                Logger::info("Activity Upload: no fit file");
            }

            // isUpdate has to agree with the path built above, since the id is in the address just
            // for an update. The body is protobuf but the reply is JSON, from which the id is
            // taken. The soft delete label takes the place of the update label and leaves the
            // label for new activities as it is.
            auto response = convertJsonReply<long long>(
                connection.performPutOrPost(isUpdate, url(path), PROTOBUF_CONTENT_TYPE,
                                            HttpHelper::protobufToCharVector(message), JSON_ACCEPT,
                                            softDelete ? softDeleteLabel : putLabel, postLabel, true),
                jsonToActivityId);
            // The callback sees the response whatever its outcome, so it must check for errors
            // itself. It runs within the queued work, before the response is returned to the
            // queue.
            if (callback) callback(response);
            return response;
        },
        RequestFlags::authenticatedEvenWhenDisplaced());
}

// Goes through saveActivity, so the whole activity is sent, with the file from fitFilePath if it
// has none yet. The upload flag must be false here, or the delete parameter would be left out.
// Player 42 and activity 7 give "/api/profiles/42/activities/7?delete=true".
NetworkResponseFuture<long long> RestServerRestInvoker::softDeleteActivity(const Activity& activity,
                                                                           const std::string& fitFilePath) {
    return saveActivity(activity, false, fitFilePath, true);
}

// Reads one activity from the same address that saveActivity uses for an update. The snapshot
// choice travels in the query, so the path is the same with and without snapshots.
NetworkResponseFuture<RestServerRestInvoker::Activity> RestServerRestInvoker::getActivity(long long playerId,
                                                                                        long long activityId,
                                                                                        bool fetchSnapshots) {
    static const std::string label = "Get Activity";
    QueryStringBuilder query;
    query.addIfNotFalse("fetchSnapshots", fetchSnapshots);
    return get<Activity>({oneActivity(playerId, activityId), label}, query.getString(true),
                         RequestFlags::authenticated());
}

// Lists from the collection address to which saveActivity sends new activities. The two time
// bounds are independent optionals, so a caller can give either, both or neither. Their order
// isn't checked here.
NetworkResponseFuture<RestServerRestInvoker::ActivityList> RestServerRestInvoker::getActivities(
    long long playerId, Optional<long long> startsAfter, Optional<long long> startsBefore, bool fetchSnapshots) {
    static const std::string label = "List Activities";
    QueryStringBuilder query;
    query.addOptional("startsAfter", startsAfter);
    query.addOptional("startsBefore", startsBefore);
    query.addIfNotFalse("fetchSnapshots", fetchSnapshots);
    return get<ActivityList>({profileActivities(playerId), label}, query.getString(true),
                             RequestFlags::authenticated());
}

// Addresses the activity itself with a delete request and sends no activity data.
// softDeleteActivity is a different operation: it saves the activity with a delete parameter. The
// result is void, so no reply format is asked for.
NetworkResponseFuture<void> RestServerRestInvoker::deleteActivity(long long playerId, long long activityId) {
    static const std::string label = "Delete Activity";
    return del<void>({oneActivity(playerId, activityId), label}, "", RequestFlags::authenticated(), NO_ACCEPT);
}

// Activity 7 of player 42 is recovered through ".../activities/7/recover". The two ids in the
// address say everything, hence the post without a body.
NetworkResponseFuture<void> RestServerRestInvoker::recoverActivity(long long playerId, long long activityId) {
    static const std::string label = "Recover Activity";
    return postEmpty<void>({oneActivity(playerId, activityId) + "/recover", label}, "", RequestFlags::authenticated(),
                           NO_ACCEPT);
}

// The counterpart of recoverActivity for the same activity: an empty post as well, which differs
// in the last path segment.
NetworkResponseFuture<void> RestServerRestInvoker::dismissActivityRecovery(long long playerId, long long activityId) {
    static const std::string label = "Dismiss Activity Recovery";
    return postEmpty<void>({oneActivity(playerId, activityId) + "/dismiss-recovery", label}, "",
                           RequestFlags::authenticated(), NO_ACCEPT);
}

NetworkResponseFuture<long long> RestServerRestInvoker::saveActivityImage(long long playerId,
                                                                          const ActivityImage& image,
                                                                          const std::string& imageFilePath) {
    // Follows the same steps as saveActivity, without a callback and with the default request
    // flags. The player id is a separate argument, while the activity id and the image id come
    // from the message, so image.activity_id() must be set for the address to be right.
    return queue<long long>(
        [this, playerId, image,
         imageFilePath](HttpConnection& connection) -> std::shared_ptr<const NetworkResponse<long long>> {
            static const std::string putLabel = "Update Activity Image";
            static const std::string postLabel = "Save Activity Image";
            static const std::function<long long(const Json::Value&)> jsonToActivityImageId = rest::readIdMember;

            // Player 42, activity 7 and no image id give ".../42/activities/7/images"; with image
            // id 3 set, "/3" is appended and the request becomes an update. As in saveActivity,
            // presence of the id counts and not its value.
            const bool isUpdate = image.has_activity_image_id();
            std::string path = oneActivity(playerId, image.activity_id()) + "/images";
            if (isUpdate) path += "/" + std::to_string(image.activity_image_id());

            std::optional<ActivityImage> withFile;
            // Unlike saveActivity, a file is loaded just for a new image. On an update
            // imageFilePath is ignored, so changing the picture of an existing image means setting
            // the bytes in the message beforehand.
            if (!isUpdate && !image.has_image_file() && !imageFilePath.empty()) {
                Logger::info("Activity Image Upload: load image file from path %s", imageFilePath.c_str());
                auto bytes = readWholeFile(imageFilePath);
                if (!bytes) {
                    Logger::error("Activity Image Upload: failed to read image file");
                    return std::make_shared<const NetworkResponse<long long>>(NetworkRequestOutcome::ERROR_READING_FILE,
                                                                              "Failed to read image file");
                }
                // The captured image is const, so the bytes go into a copy. Moving them avoids
                // holding the picture in memory once more.
                withFile.emplace(image);
                withFile->set_image_file(std::move(*bytes));
            }
            const ActivityImage& message = withFile ? *withFile : image;
            if (message.has_image_file()) {
                Logger::info("Activity Upload: image file is length %d", static_cast<int>(message.image_file().size()));
            } else {
                Logger::info("Activity Upload: no image file");
            }
            return convertJsonReply<long long>(
                connection.performPutOrPost(isUpdate, url(path), PROTOBUF_CONTENT_TYPE,
                                            HttpHelper::protobufToCharVector(message), JSON_ACCEPT, putLabel,
                                            postLabel, true),
                jsonToActivityImageId);
        });
}

// The activity id is needed besides the image id, because images are addressed below their
// activity: ".../activities/7/images/3".
NetworkResponseFuture<RestServerRestInvoker::ActivityImage> RestServerRestInvoker::getActivityImage(
    long long playerId, long long activityId, long long activityImageId) {
    static const std::string label = "Get Activity Image";
    return get<ActivityImage>(
        {oneActivity(playerId, activityId) + "/images/" + std::to_string(activityImageId), label}, "",
        RequestFlags::authenticated());
}

// Uses the same address as getActivityImage. The activity itself isn't named as the target, so the
// ids must not be swapped: both are long long and the compiler won't notice.
NetworkResponseFuture<void> RestServerRestInvoker::deleteActivityImage(long long playerId, long long activityId,
                                                                       long long activityImageId) {
    static const std::string label = "Delete Activity Image";
    return del<void>({oneActivity(playerId, activityId) + "/images/" + std::to_string(activityImageId), label}, "",
                     RequestFlags::authenticated(), NO_ACCEPT);
}

// The request carries just the content type of the media, not its bytes. The reply is a protobuf
// message, unlike the save methods that read an id from JSON.
NetworkResponseFuture<RestServerRestInvoker::ActivityMediaSaveResult> RestServerRestInvoker::getUrlToUploadMedia(
    long long playerId, long long activityId, const std::string& contentType) {
    static const std::string label = "Get URL To Upload Media";
    qavra::protobuf::ActivityMediaSaveRequest body;
    body.set_content_type(contentType);
    return post<ActivityMediaSaveResult>({oneActivity(playerId, activityId) + "/medias", label},
                                         rest::ProtobufBody(body), RequestFlags::authenticated());
}

NetworkResponseFuture<long long> RestServerRestInvoker::createActivityKudos(long long givingPlayerId,
                                                                            long long receivingPlayerId,
                                                                            unsigned int type) {
    // The two players go to different places: the receiver into the address and the giver into the
    // body. Giver 42, receiver 99 and type 0 give a post to "/api/profiles/99/activities/0/kudos"
    // with the body {"profileId":42,"type":0}. The 0 in the path is a constant and doesn't depend
    // on the arguments.
    return queue<long long>([this, givingPlayerId, receivingPlayerId, type](HttpConnection& connection) {
        static const std::string label = "Create Activity Kudos";
        static const std::function<long long(const Json::Value&)> jsonToActivityKudosId = rest::readIdMember;
        Json::Value body(Json::objectValue);
        // Json::Value has constructors for several integer types. Where Json::Int64 is long, as on
        // 64-bit Linux, a plain long long matches none of them exactly and the call would be
        // ambiguous, so the cast picks one.
        body["profileId"] = static_cast<Json::Int64>(givingPlayerId);
        body["type"] = static_cast<Json::UInt>(type);
        return convertJsonReply<long long>(
            connection.performPost(url(profileActivities(receivingPlayerId) + "/0/kudos"), JSON_CONTENT_TYPE,
                                   HttpHelper::jsonToString(body), JSON_ACCEPT, label, false),
            jsonToActivityKudosId);
    });
}

// ---- Segment results and personal records ----

NetworkResponseFuture<long long> RestServerRestInvoker::saveSegmentResult(const SegmentResult& segmentResult) {
    // There is no update branch: each call posts, so calling it twice with one result sends it
    // twice. The message is protobuf, and the JSON reply supplies the id that getSegmentResult
    // accepts.
    return queue<long long>([this, segmentResult](HttpConnection& connection) {
        static const std::string label = "Save Segment Result";
        static const std::function<long long(const Json::Value&)> jsonToSegmentResultId = rest::readIdMember;
        return convertJsonReply<long long>(
            connection.performPost(url("/api/segment-results"), PROTOBUF_CONTENT_TYPE,
                                   HttpHelper::protobufToCharVector(segmentResult), JSON_ACCEPT, label, false),
            jsonToSegmentResultId);
    });
}

NetworkResponseFuture<RestServerRestInvoker::SegmentResult> RestServerRestInvoker::getSegmentResult(
    long long segmentResultId) {
    static const std::string label = "Get Segment Result";
    return get<SegmentResult>({"/api/segment-results/" + std::to_string(segmentResultId), label}, "",
                              RequestFlags::authenticated());
}

NetworkResponseFuture<RestServerRestInvoker::SegmentResults> RestServerRestInvoker::querySegmentResults(
    long long worldId, long long segmentId, const std::string& from, const std::string& to, bool full) {
    // The query is built inside the lambda because escapeUrl belongs to the connection, which
    // exists just there. No player is named in the address, whereas the overload below takes a
    // player id.
    return queue<SegmentResults>([this, worldId, segmentId, from, to, full](HttpConnection& connection) {
        static const std::string label = "Query Segment Results";
        QueryStringBuilder query;
        // The dates are free text and must be escaped before they join the query; the numbers and
        // the flag need no escaping. The mixed spelling of segmentId and world_id is part of the
        // request, so the names can't be unified here alone.
        query.addIfNotEmpty("from", connection.escapeUrl(from));
        query.add("full", full);
        query.add("segmentId", segmentId);
        query.addIfNotEmpty("to", connection.escapeUrl(to));
        query.add("world_id", worldId);
        return HttpHelper::convertToResultResponse<SegmentResults>(connection.performGet(
            url("/api/personal-records/my-records" + query.getString(true)), PROTOBUF_ACCEPT, label));
    });
}

// Asks a different address than the overload above and spells its keys differently, for example
// segment_id and not segmentId. Its values are numbers and a flag, so the query can be built
// before queueing, without a connection.
NetworkResponseFuture<RestServerRestInvoker::SegmentResults> RestServerRestInvoker::querySegmentResults(
    long long worldId, const std::unordered_set<long long>& segmentIds, long long eventSubgroupId, bool full,
    long long playerId) {
    static const std::string label = "Query Segment Results";
    QueryStringBuilder query;
    query.add("event_subgroup_id", eventSubgroupId);
    query.add("full", full);
    query.add("player_id", playerId);
    // The key is repeated for each segment: {5, 9} adds segment_id=5 and segment_id=9. The order
    // of an unordered_set is unspecified, so the same set may give differently ordered addresses.
    // An empty set adds no segment_id.
    for (const long long segmentId : segmentIds) {
        query.add("segment_id", segmentId);
    }
    query.add("world_id", worldId);
    return get<SegmentResults>({"/api/segment-results", label}, query.getString(true), RequestFlags::authenticated());
}

NetworkResponseFuture<RestServerRestInvoker::SegmentRideStats> RestServerRestInvoker::querySegmentRideStats(
    long long segmentId, Sport sport) {
    static const std::string label = "Query Segment Ride Stat";
    // A value outside the enumeration has no name and leaves the segment empty.
    const std::string sportName = qavra::protobuf::Sport_IsValid(sport) ? qavra::protobuf::Sport_Name(sport) : "";
    // The sport is part of the path, by its name in the enumeration, and the segment is in the
    // query. Such names consist of letters, digits and underscores, so no escaping is needed.
    return get<SegmentRideStats>({"/api/personal-records/my-segment-ride-stats/" + sportName, label},
                                 "?segmentId=" + std::to_string(segmentId), RequestFlags::authenticated());
}

// ---- Events ----

namespace {

// Returns a reference to one of two static converters, so it stays valid after the call. The name
// is compared by content, and whatever isn't "signedUp" selects the registered converter: a third
// member name would need its own branch. The pointer must not be null.
const std::function<bool(const Json::Value&)>& booleanMember(const char* name) {
    static const std::function<bool(const Json::Value&)> signedUp = [](const Json::Value& value) {
        // The check comes first because get works on objects, not on arrays or plain values. A
        // missing or null member then reads as false, so the caller can't tell it from an explicit
        // false.
        if (!value.isObject()) throw std::invalid_argument("reply is not an object");
        return value.get("signedUp", false).asBool();
    };
    static const std::function<bool(const Json::Value&)> registered = [](const Json::Value& value) {
        if (!value.isObject()) throw std::invalid_argument("reply is not an object");
        return value.get("registered", false).asBool();
    };
    return std::string(name) == "signedUp" ? signedUp : registered;
}

// A member that is absent, null or an empty container reads as its default.
int intOrZero(const Json::Value& object, const char* name) {
    // Indexing a const value doesn't insert the member; a missing one refers to a shared null
    // value. An empty string doesn't count as empty here and is refused by asInt, as is other
    // text. So {"riderSlot":4} gives 4, {"riderSlot":null} gives 0 and {"riderSlot":"4"} throws.
    const Json::Value& member = object[name];
    return member.empty() ? 0 : member.asInt();
}

}  // namespace

NetworkResponseFuture<RestServerRestInvoker::EventProtobuf> RestServerRestInvoker::getEvent(long long eventId) {
    static const std::string label = "Get Group Ride";
    return get<EventProtobuf>({"/api/events/" + std::to_string(eventId), label}, "", RequestFlags::authenticated());
}

// A search sent as a post, because the date range travels in a JSON body; just the limit is in the
// address. Both dates are passed on as given, so the caller has to format them and put them in
// order.
NetworkResponseFuture<RestServerRestInvoker::EventsProtobuf> RestServerRestInvoker::getEventsInInterval(
    const std::string& start, const std::string& end, int limit) {
    static const std::string label = "Query Group Rides";
    Json::Value body(Json::objectValue);
    body["dateRangeStartISOString"] = start;
    body["dateRangeEndISOString"] = end;
    return post<EventsProtobuf>({"/api/events/search?limit=" + std::to_string(limit), label}, rest::JsonBody(body),
                                RequestFlags::authenticated());
}

NetworkResponseFuture<model::EventSignupResponse> RestServerRestInvoker::signupForEventSubgroup(
    long long eventSubgroupId) {
    // The subgroup id in the address says everything, so the body is an empty JSON object. The
    // converter below turns the reply into an EventSignupResponse and throws if the reply has
    // another shape.
    return queue<model::EventSignupResponse>([this, eventSubgroupId](HttpConnection& connection) {
        static const std::string label = "Sign Up for Group Ride Subgroup";
        static const std::function<model::EventSignupResponse(const Json::Value&)> jsonToEventSignupResponse =
            [](const Json::Value& value) {
                if (!value.isObject()) throw std::invalid_argument("reply is not an object");
                int slot = 0;
                std::string startTime;
                const Json::Value& timeTrial = value["timeTrialData"];
                // A missing or null timeTrialData, {} and [] all mean that there is no time trial,
                // leaving slot 0 and an empty start time. Any other value must be an object: a
                // number or a filled array throws, as indexing it by name would be an error.
                if (!timeTrial.empty()) {
                    if (!timeTrial.isObject()) throw std::invalid_argument("timeTrialData is not an object");
                    slot = intOrZero(timeTrial, "riderSlot");
                    const Json::Value& riderStart = timeTrial["riderStartTime"];
                    startTime = riderStart.empty() ? std::string() : riderStart.asString();
                }
                // The reply
                // {"signedUp":true,"signUpStatus":2,"timeTrialData":{"riderSlot":5,"riderStartTime":"10:00"}}
                // becomes (true, 2, 5, "10:00"). Without timeTrialData it becomes (true, 2, 0,
                // "").
                return model::EventSignupResponse(value.get("signedUp", false).asBool(),
                                                  intOrZero(value, "signUpStatus"), slot, startTime);
            };
        return convertJsonReply<model::EventSignupResponse>(
            connection.performPost(url("/api/events/subgroups/signup/" + std::to_string(eventSubgroupId)),
                                   JSON_CONTENT_TYPE, HttpHelper::EMPTY_JSON_OBJECT, JSON_ACCEPT, label, false),
            jsonToEventSignupResponse);
    });
}

// Takes the event id, while signing up takes the id of a subgroup. The result is the signedUp
// state from the reply and not a success flag: false in a successful response means that the
// player isn't signed up.
NetworkResponseFuture<bool> RestServerRestInvoker::removeSignupForEvent(long long eventId) {
    return queue<bool>([this, eventId](HttpConnection& connection) {
        static const std::string label = "Remove Sign Up for Group Ride";
        return convertJsonReply<bool>(
            connection.performDelete(url("/api/events/signup/" + std::to_string(eventId)), JSON_ACCEPT, label),
            booleanMember("signedUp"));
    });
}

// Works like signupForEventSubgroup with an empty JSON body, but reads a single flag, so here true
// means that the player is registered.
NetworkResponseFuture<bool> RestServerRestInvoker::registerForEventSubgroup(long long eventSubgroupId) {
    return queue<bool>([this, eventSubgroupId](HttpConnection& connection) {
        static const std::string label = "Register for Group Ride Subgroup";
        return convertJsonReply<bool>(
            connection.performPost(url("/api/events/subgroups/register/" + std::to_string(eventSubgroupId)),
                                   JSON_CONTENT_TYPE, HttpHelper::EMPTY_JSON_OBJECT, JSON_ACCEPT, label, false),
            booleanMember("registered"));
    });
}

// The registration counterpart of removeSignupForEvent: it also takes the event id, and false in a
// successful response means no registration.
NetworkResponseFuture<bool> RestServerRestInvoker::removeRegistrationForEvent(long long eventId) {
    return queue<bool>([this, eventId](HttpConnection& connection) {
        static const std::string label = "Remove Registration for Group Ride";
        return convertJsonReply<bool>(
            connection.performDelete(url("/api/events/register/" + std::to_string(eventId)), JSON_ACCEPT, label),
            booleanMember("registered"));
    });
}

NetworkResponseFuture<RestServerRestInvoker::PlayerProfiles> RestServerRestInvoker::getEventSubgroupEntrants(
    EventParticipation participation, long long eventSubgroupId, unsigned int limit) {
    static const std::string label = "List Group Ride Subgroup Entrants";
    QueryStringBuilder query;
    query.add("limit", limit);
    // Two states are told apart: anything other than EVENT_PARTICIPATION_REGISTERED, including a
    // value outside the enumeration, asks for the signed-up players.
    query.add("participation",
              participation == qavra::protobuf::EVENT_PARTICIPATION_REGISTERED ? "registered" : "signed_up");
    // The start is fixed at 0, so this returns the beginning of the list and can't page through
    // it. A caller that needs more entrants has to raise the limit.
    query.add("start", 0);
    query.add("type", "all");
    return get<PlayerProfiles>({"/api/events/subgroups/entrants/" + std::to_string(eventSubgroupId), label},
                               query.getString(true), RequestFlags::authenticated());
}

// ---- Goals ----

NetworkResponseFuture<RestServerRestInvoker::Goal> RestServerRestInvoker::saveGoal(const Goal& goal) {
    // Goal id 0 of profile 42 goes to "/api/profiles/42/goals" as new, and goal id 7 to
    // "/api/profiles/42/goals/7" as an update. The reply is a whole Goal in protobuf and not just
    // an id, so the caller can take the server's copy from it.
    return queue<Goal>([this, goal](HttpConnection& connection) {
        static const std::string putLabel = "Update Goal";
        static const std::string postLabel = "Save Goal";
        // The value decides, not the presence: a goal whose id is 0 is new.
        const bool isUpdate = goal.id() != 0;
        std::string path = "/api/profiles/" + std::to_string(goal.profile_id()) + "/goals";
        if (isUpdate) path += "/" + std::to_string(goal.id());
        return HttpHelper::convertToResultResponse<Goal>(
            connection.performPutOrPost(isUpdate, url(path), PROTOBUF_CONTENT_TYPE,
                                        HttpHelper::protobufToCharVector(goal), PROTOBUF_ACCEPT, putLabel, postLabel,
                                        false));
    });
}

// Reads the collection that saveGoal adds to; the whole list is requested, without a limit or
// filter.
NetworkResponseFuture<RestServerRestInvoker::Goals> RestServerRestInvoker::getGoals(long long profileId) {
    static const std::string label = "List Goals";
    return get<Goals>({"/api/profiles/" + std::to_string(profileId) + "/goals", label}, "",
                      RequestFlags::authenticated());
}

// Needs the id the server gave the goal. An id of 0, which saveGoal takes for a goal not yet
// stored, is put into the address like any other.
NetworkResponseFuture<void> RestServerRestInvoker::removeGoal(long long profileId, long long goalId) {
    static const std::string label = "Delete Goal";
    return del<void>({"/api/profiles/" + std::to_string(profileId) + "/goals/" + std::to_string(goalId), label}, "",
                     RequestFlags::authenticated(), NO_ACCEPT);
}

}  // namespace qavra_network
