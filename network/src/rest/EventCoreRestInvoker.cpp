/*
 * Maps event operations onto authenticated requests whose numeric id is appended to a fixed path.
 * Subgroup details come back as protobuf, while the calls that change something answer in JSON and
 * pass a conversion along with the request. That conversion is applied to the reply later, so the
 * caller sees just the finished value in the future.
 */
#include "rest/EventCoreRestInvoker.h"

namespace qavra_network {

using rest::appendPath;
using rest::Body;
using rest::Endpoint;
using rest::jsonReply;
using rest::RequestFlags;

namespace {

// Registration and sign-up carry no data of their own; the service still expects a JSON object.
Body emptyJsonObject() {
    // Copied into a byte vector because a Body owns its content as bytes rather than text.
    const auto& text = HttpHelper::EMPTY_JSON_OBJECT;
    return {rest::JSON_CONTENT_TYPE, std::vector<char>(text.begin(), text.end())};
}

// Reads one member of the answer as a boolean: missing or null is false, a number is true unless zero.
rest::ReplyConversion<bool> memberAsBool(const std::string& member) {
    // The member name is captured by value because the conversion runs after this function has
    // returned.
    return jsonReply<bool>([member](const Json::Value& answer) { return answer[member].asBool(); });
}

}  // namespace

NetworkResponseFuture<qavra::protobuf::EventSubgroupProtobuf> EventCoreRestInvoker::getSubgroup(int64_t subgroupId) {
    static const Endpoint endpoint{"/events/subgroups/", "Get Subgroup Details"};
    return get<qavra::protobuf::EventSubgroupProtobuf>(appendPath(endpoint, std::to_string(subgroupId)), "",
                                                       RequestFlags::authenticated());
}

NetworkResponseFuture<bool> EventCoreRestInvoker::createRegistration(int64_t subgroupId) {
    static const Endpoint endpoint{"/events/subgroups/register/", "Create Registration"};
    return post<bool>(appendPath(endpoint, std::to_string(subgroupId)), emptyJsonObject(),
                      RequestFlags::authenticated(), rest::JSON_ACCEPT, memberAsBool("registered"));
}

NetworkResponseFuture<model::EventSignupResponse> EventCoreRestInvoker::createSignup(int64_t subgroupId) {
    static const Endpoint endpoint{"/events/subgroups/signup/", "Create Signup"};
    return post<model::EventSignupResponse>(appendPath(endpoint, std::to_string(subgroupId)), emptyJsonObject(),
                                            RequestFlags::authenticated(), rest::JSON_ACCEPT,
                                            jsonReply<model::EventSignupResponse>(jsonToEventSignupResponse));
}

NetworkResponseFuture<bool> EventCoreRestInvoker::deleteRegistration(int64_t eventId) {
    static const Endpoint endpoint{"/events/register/", "Delete Registration"};
    // The result is the reply's own "registered" value, so false here is an answer and not a
    // failed request.
    return del<bool>(appendPath(endpoint, std::to_string(eventId)), "", RequestFlags::authenticated(),
                     rest::JSON_ACCEPT, memberAsBool("registered"));
}

NetworkResponseFuture<bool> EventCoreRestInvoker::deleteSignup(int64_t eventId) {
    static const Endpoint endpoint{"/events/signup/", "Delete Signup"};
    return del<bool>(appendPath(endpoint, std::to_string(eventId)), "", RequestFlags::authenticated(),
                     rest::JSON_ACCEPT, memberAsBool("signedUp"));
}

// Reads a reply such as {"signedUp":true} as true, 0, 0 and "", since each absent part keeps its
// default.
model::EventSignupResponse EventCoreRestInvoker::jsonToEventSignupResponse(const Json::Value& answer) {
    const Json::Value& status = answer["signUpStatus"];
    // In JsonCpp empty() holds for null, [] and {}, so these give 0 here, whereas asInt would
    // throw on an empty array or object.
    const int signUpStatus = status.empty() ? 0 : status.asInt();
    int riderSlot = 0;
    std::string riderStartTime;
    const Json::Value& timeTrial = answer["timeTrialData"];
    // Without time trial data the slot stays 0 and the start time "", the same values as when the
    // block is there but lacks those members.
    if (!timeTrial.empty()) {
        const Json::Value& slot = timeTrial["riderSlot"];
        if (!slot.empty()) riderSlot = slot.asInt();
        const Json::Value& start = timeTrial["riderStartTime"];
        if (!start.empty()) riderStartTime = start.asString();
    }
    return model::EventSignupResponse(answer["signedUp"].asBool(), signUpStatus, riderSlot, riderStartTime);
}

}  // namespace qavra_network
