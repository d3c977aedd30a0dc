/*
 * Asks whether a profile has a recoverable activity of one sport and turns the JSON answer into a
 * typed record. getRecoverableActivity queues a GET; on the worker the reply must pass the
 * transport outcome, then JSON parsing, then readRecoverableActivity, and a failure at one step
 * ends the path as an error response. The reader is strict about types but lenient about absence:
 * the two ids must be there, while the other members have defaults.
 */
#include "rest/ActivityFeedServiceRestInvoker.h"

#include <cmath>

#include "util/QueryStringBuilder.h"
#include "util/StringHelper.h"

namespace qavra_network {

namespace {

using Response = NetworkResponse<model::RecoverableActivityResponse>;

// Valid JSON of the wrong shape gets the parsing outcome too, with a message saying what was
// unexpected.
NetworkResponsePtr<model::RecoverableActivityResponse> recoverableActivityResponseParsingError(
    const std::string& message) {
    return std::make_shared<const Response>(NetworkRequestOutcome::JSON_PARSING_ERROR, message);
}

// Accepts an id as an integer, a whole real or decimal text: 42, 42.0 and "42" all give 42, while
// 0, -1, 42.5 and "42x" are refused. out is written on success alone.
bool positiveInt64FromJson(const Json::Value& value, long long& out) {
    long long read = 0;
    if (value.isIntegral() && value.isInt64()) {
        read = value.asInt64();
    } else if (value.isDouble()) {
        // JsonCpp's isDouble also accepts integers, so an unsigned value above the int64 range
        // lands here; it converts to at least 2^63 and is refused.
        const double real = value.asDouble();
        // 2^63 is the first real beyond the range.
        if (!std::isfinite(real) || std::trunc(real) != real || real < -9223372036854775808.0 ||
            real >= 9223372036854775808.0) {
            return false;
        }
        // The checks must come before this cast, because converting NaN or a real outside the
        // target's range is undefined behaviour.
        read = static_cast<long long>(real);
    } else if (value.isString()) {
        // The whole text must be the number.
        const std::string text = value.asString();
        int64_t number = 0;
        std::size_t length = 0;
        if (!StringHelper::leadingInt64(text, number, &length) || length != text.size()) return false;
        read = number;
    } else {
        // A missing member reads as null and ends here, which is what makes the ids mandatory.
        return false;
    }
    if (read <= 0) return false;
    out = read;
    return true;
}

// Absent or null reads as empty text; a text member of another type is refused.
bool textMember(const Json::Value& object, const char* key, std::string& out) {
    // The const lookup gives null for a missing key instead of inserting one. On null, out keeps
    // what the caller put there.
    const Json::Value& value = object[key];
    if (value.isNull()) return true;
    if (!value.isString()) return false;
    out = value.asString();
    return true;
}

}  // namespace

NetworkResponsePtr<model::RecoverableActivityResponse> ActivityFeedServiceRestInvoker::readRecoverableActivity(
    const Json::Value& answer) {
    // This test has to precede the lookup: JsonCpp's access by key fails on arrays, numbers and
    // text.
    if (!answer.isObject())
        return recoverableActivityResponseParsingError("Expected an object as recoverable activity response");
    const Json::Value& activity = answer["activity"];
    // No activity is a success with a default-constructed response, so callers must not take an OK
    // outcome as proof that there is something to recover.
    if (activity.isNull()) {
        return std::make_shared<const Response>(std::make_shared<model::RecoverableActivityResponse>());
    }
    if (!activity.isObject()) return recoverableActivityResponseParsingError("Expected activity to be an object");

    long long activityId = 0;
    if (!positiveInt64FromJson(activity["activityId"], activityId)) {
        return recoverableActivityResponseParsingError("Invalid activityId in recoverable activity response");
    }
    long long profileId = 0;
    if (!positiveInt64FromJson(activity["profileId"], profileId)) {
        return recoverableActivityResponseParsingError("Invalid profileId in recoverable activity response");
    }

    std::string name, startDate, endDate, lastSave;
    // The table ties a key to the local it fills, so the error can name the culprit, as in
    // "Invalid endDate in recoverable activity response". The first bad member ends the reading.
    for (const auto& [key, target] : {std::pair<const char*, std::string*>{"name", &name},
                                      {"startDate", &startDate},
                                      {"endDate", &endDate},
                                      {"lastSave", &lastSave}}) {
        if (!textMember(activity, key, *target)) {
            return recoverableActivityResponseParsingError(std::string("Invalid ") + key +
                                                           " in recoverable activity response");
        }
    }
    // Kept apart from the text because an absent endDate and an empty one both leave endDate
    // empty: "" gives true here, null or absence gives false.
    const bool hasEndDate = !activity["endDate"].isNull();

    const Json::Value& distance = activity["distanceInMeters"];
    // Absence is allowed here and for autoClosed, and becomes 0.0 and false when the record is
    // built; a wrong type refuses the whole answer.
    if (!distance.isNull() && !distance.isNumeric()) {
        return recoverableActivityResponseParsingError("Invalid distanceInMeters in recoverable activity response");
    }
    const Json::Value& autoClosed = activity["autoClosed"];
    if (!autoClosed.isNull() && !autoClosed.isBool()) {
        return recoverableActivityResponseParsingError("Invalid autoClosed in recoverable activity response");
    }

    // Unlike the members above, sport never causes a refusal: a missing, non-text or unlisted
    // value such as "running" in lower case stays CYCLING.
    auto sport = qavra::protobuf::CYCLING;
    const Json::Value& sportName = activity["sport"];
    if (sportName.isString()) {
        const std::string text = sportName.asString();
        if (text == "RUNNING") sport = qavra::protobuf::RUNNING;
        if (text == "ROWING") sport = qavra::protobuf::ROWING;
    }

    return std::make_shared<const Response>(std::make_shared<model::RecoverableActivityResponse>(
        model::RecoverableActivity(activityId, profileId, name, sport, startDate, endDate, hasEndDate,
                                   distance.isNull() ? 0.0 : distance.asDouble(), lastSave,
                                   autoClosed.isNull() ? false : autoClosed.asBool())));
}

NetworkResponseFuture<model::RecoverableActivityResponse> ActivityFeedServiceRestInvoker::getRecoverableActivity(
    long long profileId, qavra::protobuf::Sport sport) {
    static const std::string label = "Get Recoverable Activity";
    QueryStringBuilder query;
    query.add("sport", qavra::protobuf::Sport_Name(sport));
    auto url =
        getBaseUrl() + "/profiles/" + std::to_string(profileId) + "/activities/recoverable" + query.getString(true);
    // The task takes just the finished URL, and the reader is static, so nothing in it touches the
    // invoker or the caller's arguments.
    return push<model::RecoverableActivityResponse>(
        [url = std::move(url)](HttpConnection& connection) -> NetworkResponsePtr<model::RecoverableActivityResponse> {
            const auto raw = connection.performGet(url, rest::JSON_ACCEPT, label);
            // The body is parsed after an OK outcome only; other outcomes are converted to this
            // call's payload type.
            if (raw->get_outcome() != NetworkRequestOutcome::OK) {
                return NetworkResponseHelper::convertNetworkResponsePtrError<std::vector<char>,
                                                                             model::RecoverableActivityResponse>(raw);
            }
            const auto parsed = HttpHelper::parseJson(raw->get_payload());
            if (parsed->get_outcome() != NetworkRequestOutcome::OK) {
                return NetworkResponseHelper::convertNetworkResponsePtrError<Json::Value,
                                                                             model::RecoverableActivityResponse>(
                    parsed);
            }
            return readRecoverableActivity(parsed->get_payload());
        },
        rest::RequestFlags::authenticated());
}

}  // namespace qavra_network
