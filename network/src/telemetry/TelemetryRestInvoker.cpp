/*
 * Turns telemetry samples, analytics events and endpoint records into JSON and hands the HTTP
 * transfers to the connection managers. sendTelemetry builds the whole body on the calling thread,
 * then queues a POST that owns copies of what it needs. In batch mode the body is an array of
 * track events, drawn from the samples and both queues, plus one shared context; otherwise it
 * holds a single sample. The caller's samples and queues are touched only while the body is built,
 * so they may change as soon as the call returns.
 */
#include "telemetry/TelemetryRestInvoker.h"

#include "LibInfo.h"
#include "http/HttpHelper.h"
#include "http/NetworkResponseHelper.h"
#include "profiles.pb.h"
#include "util/Logger.h"

namespace qavra_network {

namespace {

const AcceptHeader JSON_ACCEPT{"Accept: application/json"};
const ContentTypeHeader JSON_CONTENT_TYPE{"Content-Type: application/json"};

using SteadyTime = std::chrono::steady_clock::time_point;

// The item's steady time moved onto the wall clock read when the batch was built.
std::string wallClockText(DateTime::TimePoint systemNow, SteadyTime steadyNow, SteadyTime itemTime) {
    // Item times come from the steady clock, so setting the wall clock while an item waits does
    // not alter its age. An item taken 5 s before steadyNow in a batch built at 12:00:10 is
    // stamped 12:00:05.
    const auto age = std::chrono::duration_cast<std::chrono::microseconds>(steadyNow - itemTime);
    return DateTime::toStringUtc(systemNow - age, DateTime::ISO_8601_FORMAT_UTC);
}

// One entry of the batch array. The identity's key is a parameter because it varies from entry to
// entry; timestamp is when the item arose, sentAt when the batch was built.
Json::Value trackEvent(const std::string& name, const std::string& idKey, const std::string& idValue,
                       const std::string& timestamp, const std::string& sentAt, Json::Value properties) {
    Json::Value event(Json::objectValue);
    event["type"] = "track";
    event["event"] = name;
    event[idKey] = idValue;
    event["timestamp"] = timestamp;
    event["sentAt"] = sentAt;
    event["properties"] = std::move(properties);
    return event;
}

// Gives the one identity an event carries: the user's id or, when that is empty, the machine id
// under another key. The two keys do not appear together in one event.
void identity(const TelemetryRestInvoker::StateStatisticsSample& state, std::string& key, std::string& value) {
    if (!state.userId.empty()) {
        key = "userId";
        value = state.userId;
    } else {
        key = "anonymousId";
        value = state.machineId;
    }
}

}  // namespace

// The event is stamped when it is created, not when it is uploaded; wallClockText needs this to
// work out how long it waited in the queue.
TelemetryRestInvoker::AnalyticsEvent::AnalyticsEvent(const std::string& name,
                                                     const std::vector<std::string>& properties, bool fromMixpanel)
    : time(std::chrono::steady_clock::now()), name(name), properties(properties), fromMixpanel(fromMixpanel) {}

TelemetryRestInvoker::TelemetryRestInvoker(std::shared_ptr<GenericHttpConnectionManager> generic,
                                           std::shared_ptr<QavraHttpConnectionManager> authenticated,
                                           std::string serverUrl, unsigned long finalSendTimeout)
    : generic(std::move(generic)),
      authenticated(std::move(authenticated)),
      serverUrl(std::move(serverUrl)),
      finalSendTimeout(finalSendTimeout) {}

// The URL is copied into the task because a worker runs it later. This request goes through the
// authenticated manager, while uploads use the generic one and set their own Authorization header.
NetworkResponseFuture<Json::Value> TelemetryRestInvoker::fetchConfig() {
    const std::string url = serverUrl + "/api/telemetry/config";
    return authenticated->pushRequestTask<Json::Value>(
        [url](HttpConnection& connection) {
            return HttpHelper::convertToJsonResponse(
                connection.performGet(url, JSON_ACCEPT, GET_TELEMETRY_CONFIG_LABEL));
        },
        false, true, false);
}

// With nothing to report, the result is an OK future carrying EMPTY_JSON_MESSAGE and no request is
// queued. Batch mode empties the queues while building; single mode sends only samples.front() and
// leaves the queues alone. Items already taken from a queue are not put back when the transfer
// fails.
NetworkResponseFuture<void> TelemetryRestInvoker::sendTelemetry(
    const std::string& url, const std::string& authorization, const StateStatisticsSample& state,
    const std::vector<TelemetryStatisticsSample>& samples, moodycamel::ConcurrentQueue<AnalyticsEvent>& analyticsEvents,
    moodycamel::ConcurrentQueue<HttpStatistics::EndpointEvent>& endpointEvents, bool first, bool final, bool batch,
    bool gzip, const std::string& extraHeader) {
    std::string body;
    bool compressed = false;
    if (batch) {
        const Json::Value json = buildTelemetryRequestBatch(state, samples, analyticsEvents, endpointEvents);
        if (json.empty()) {
            return NetworkResponseHelper::makeNetworkResponseFuture<void>(NetworkRequestOutcome::OK,
                                                                          EMPTY_JSON_MESSAGE);
        }
        body = HttpHelper::jsonToString(json);
        Logger::debug("Telemetry JSON (gzip): %s", body.c_str());
        if (gzip) {
            std::string packed;
            // A body that cannot be compressed goes out plain, and then must not claim an encoding.
            if (compressor && compressor(body, packed)) {
                body = std::move(packed);
                // Kept beside the body because the gzip setting alone does not tell whether this
                // body was really packed; the encoding header depends on it.
                compressed = true;
            } else {
                Logger::error("Telemetry body could not be compressed; sending it uncompressed");
            }
        }
    } else {
        // front() on an empty vector is undefined, so this check has to come first.
        if (samples.empty()) {
            return NetworkResponseHelper::makeNetworkResponseFuture<void>(NetworkRequestOutcome::OK,
                                                                          EMPTY_JSON_MESSAGE);
        }
        body = HttpHelper::jsonToString(buildTelemetryRequestBody(state, samples.front()));
        Logger::debug("Telemetry JSON: %s", body.c_str());
    }
    // Copied to a local so that the task need not capture this and does not depend on the
    // invoker's lifetime. errorSendingTelemetry can be called in the task because it is static.
    const unsigned long finalTimeout = finalSendTimeout;
    return generic->pushRequestTask<void>([url, first, final, extraHeader, authorization, compressed,
                                           body = std::move(body), finalTimeout](HttpConnection& connection) {
        if (first) {
            Logger::info("Sending first telemetry...");
        } else if (final) {
            Logger::info("Sending last telemetry...");
        }
        connection.setAuthorizationHeader(authorization);
        if (compressed && !extraHeader.empty()) connection.addExtraHeader(extraHeader);
        // The service blocks its loop until the last upload is answered, so that upload gets its
        // own limit; the others keep the connection's timeout.
        const unsigned long timeout = final ? finalTimeout : connection.getTimeout();
        const auto reply = HttpHelper::convertToJsonResponse(connection.performPostWithTimeout(
            url, JSON_CONTENT_TYPE, body, JSON_ACCEPT, SEND_TELEMETRY_LABEL, timeout));
        // An OK transfer is not enough: the payload must be an object with the boolean true under
        // success. A missing member, false or the text "true" all end in errorSendingTelemetry.
        if (reply->get_outcome() == NetworkRequestOutcome::OK && reply->get_result() &&
            reply->get_payload().isObject()) {
            const Json::Value& success = reply->get_payload()["success"];
            if (success.isBool() && success.asBool()) {
                return std::make_shared<const NetworkResponse<void>>(NetworkRequestOutcome::OK, "");
            }
        }
        return errorSendingTelemetry(reply);
    });
}

// Picks the text for a failed upload. When the error message is itself JSON with a text member
// cause, as in {"cause":"bad key"}, that text is used; anything else, a null response included,
// gives the general message. The outcome is HTTP_STATUS_BAD_REQUEST whatever the reply's own
// outcome was.
std::shared_ptr<const NetworkResponse<void>> TelemetryRestInvoker::errorSendingTelemetry(
    const std::shared_ptr<const NetworkResponse<Json::Value>>& response) {
    std::string message = FAILED_TO_SEND_MESSAGE;
    if (response && !response->get_error_message().empty()) {
        const auto parsed = HttpHelper::parseJson(response->get_error_message());
        if (parsed->get_outcome() == NetworkRequestOutcome::OK && parsed->get_result()) {
            const Json::Value& json = parsed->get_payload();
            if (json.isObject() && !json.empty() && json.isMember("cause") && json["cause"].isString()) {
                message = json["cause"].asString();
            }
        }
    }
    return std::make_shared<const NetworkResponse<void>>(NetworkRequestOutcome::HTTP_STATUS_BAD_REQUEST, message);
}

// Describes the sender once for a whole upload. Unknown values are left out rather than sent
// empty: an empty session id or semantic version, a relay session id of 0, a profile id of 0 or
// less.
Json::Value TelemetryRestInvoker::buildTelemetryContextJson(const StateStatisticsSample& state) {
    Json::Value context(Json::objectValue);
    context["direct"] = true;
    context["wexVersion"] = state.libraryVersion;
    context["gameVersion"] = state.gameVersion;
    if (!state.gameSemanticVersion.empty()) context["gameSemanticVersion"] = state.gameSemanticVersion;
    context["os"] = buildTelemetryPropertiesOsJson(state.osInfo);
    context["machineId"] = state.machineId;
    if (state.companionClient) context["hc"] = AuxiliaryControllerStatistics::hcInfoToJson(state.companionClient.getValue());
    if (!state.sessionId.empty()) context["sessionId"] = state.sessionId;
    if (state.relaySessionId != 0)
        context["relaySessionId"] = Json::Value(static_cast<Json::UInt>(state.relaySessionId));
    if (state.profileId > 0) context["profileId"] = Json::Value(static_cast<Json::Int64>(state.profileId));
    return context;
}

Json::Value TelemetryRestInvoker::buildTelemetryPropertiesOsJson(const OsInfoProvider::Info& info) {
    Json::Value os(Json::objectValue);
    os["name"] = info.name;
    os["architecture"] = info.architecture;
    os["release"] = info.release;
    os["version"] = info.version;
    os["cpu"] = info.cpu;
    // translated and translatedError appear only as true; neither is written as false.
    if (info.translation == OsInfoProvider::TRANSLATED) os["translated"] = true;
    if (info.translation == OsInfoProvider::TRANSLATION_UNKNOWN) os["translatedError"] = true;
    if (!info.edition.empty()) os["edition"] = info.edition;
    return os;
}

// Returns null when no channel has encryption enabled, so that buildTelemetryPropertiesJson leaves
// the member out. As soon as one has it, all three sections are reported.
Json::Value TelemetryRestInvoker::buildTelemetryPropertiesEncryptionJson(const TelemetryStatisticsSample& sample) {
    Json::Value encryption(Json::objectValue);
    encryption["udp"] = sample.udp.encryptionToJson();
    encryption["tcp"] = sample.tcp ? sample.tcp->encryptionToJson() : Json::Value(Json::objectValue);
    encryption["hc"] = sample.companion.encryptionToJson();
    // Without a tcp sample its section is an empty object. get supplies false there without
    // changing it, whereas operator[] on this non-const value would insert a null member.
    const bool enabled = encryption["udp"]["enabled"].asBool() || encryption["tcp"].get("enabled", false).asBool() ||
                         encryption["hc"]["enabled"].asBool();
    return enabled ? encryption : Json::Value();
}

// Builds the measurements of one sample. Optional state without a value is left out, while the
// main statistics sections are written every time, tcp and game as empty objects when there is
// nothing to show. encryption, lanDevices and hc drop out when their JSON is null.
Json::Value TelemetryRestInvoker::buildTelemetryPropertiesJson(const TelemetryStatisticsSample& sample) {
    const StateStatisticsSample& state = sample.state;
    Json::Value properties(Json::objectValue);
    properties["isLoggedIn"] = !state.userId.empty();
    properties["sampleInterval"] = Json::Value(static_cast<Json::UInt>(state.sampleInterval.count()));
    if (state.first) properties["firstTelemetry"] = true;
    if (state.final) properties["lastTelemetry"] = true;
    // Uptime is measured from the session's start, so it is reported only along with a session.
    if (!state.sessionId.empty()) properties["uptime"] = Json::Value(static_cast<Json::Int64>(state.uptime));
    if (state.worldId > 0) properties["worldId"] = Json::Value(static_cast<Json::Int64>(state.worldId));
    if (state.playerType) {
        // A number the protobuf enum does not know gives an empty text. That differs from a
        // missing member, which means that no type was set. Gender below follows the same rule.
        const int value = state.playerType.getValue();
        properties["playerType"] =
            qavra::protobuf::PlayerType_IsValid(value)
                ? qavra::protobuf::PlayerType_Name(static_cast<qavra::protobuf::PlayerType>(value))
                : std::string();
    }
    if (state.weight) properties["weight"] = Json::Value(static_cast<Json::UInt>(state.weight.getValue()));
    if (state.gender) {
        const int value = state.gender.getValue();
        properties["gender"] = qavra::protobuf::Gender_IsValid(value)
                                   ? qavra::protobuf::Gender_Name(static_cast<qavra::protobuf::Gender>(value))
                                   : std::string();
    }
    // Sent as text, unlike worldId, which goes out as a number.
    if (state.activityId) properties["activityId"] = std::to_string(state.activityId.getValue());
    if (state.rideSessionId) properties["rideSessionId"] = state.rideSessionId.getValue();
    // The type comes unchecked from the caller's profile; a value beyond the table reports nothing.
    if (state.powerSourceType && state.powerSourceType.getValue() < POWER_SOURCE_TYPE_NAMES.size()) {
        properties["powerSourceType"] = POWER_SOURCE_TYPE_NAMES[state.powerSourceType.getValue()];
    }
    if (state.samplesInWorld) {
        properties["sampleCountInWorld"] = Json::Value(static_cast<Json::Int64>(state.samplesInWorld.getValue()));
    }
    properties["http"] = sample.http.toJson();
    properties["udp"] = sample.udp.toJson();
    properties["tcp"] = sample.tcp ? sample.tcp->toJson() : Json::Value(Json::objectValue);
    properties["worldClock"] = sample.worldClock.toJson();
    properties["game"] = sample.game.isNull() ? Json::Value(Json::objectValue) : sample.game;
    properties["resources"] = sample.resources.toJson();
    properties["wa"] = sample.worldAttributes.toJson();
    const Json::Value encryption = buildTelemetryPropertiesEncryptionJson(sample);
    if (!encryption.isNull()) properties["encryption"] = encryption;
    const Json::Value lanDevices = sample.lanDevices.toJson();
    if (!lanDevices.isNull()) properties["lanDevices"] = lanDevices;
    const Json::Value companion = sample.companion.toJson();
    if (!companion.isNull()) properties["hc"] = companion["comm"];
    return properties;
}

// Reads the flat list as pairs: a, 1, b, 2 becomes {"a":"1","b":"2"}, and a repeated key keeps its
// last value. An odd count cannot be paired and gives an empty object, as an empty list does;
// buildAnalyticsEvents treats both alike.
Json::Value TelemetryRestInvoker::buildAnalyticsPropertiesJson(const AnalyticsEvent& event) {
    Json::Value properties(Json::objectValue);
    if (event.properties.size() % 2 != 0) {
        Logger::warn("Analytics event %s with %d elements ignored.", event.name.c_str(),
                     static_cast<int>(event.properties.size()));
        return properties;
    }
    for (std::size_t i = 0; i + 1 < event.properties.size(); i += 2) {
        properties[event.properties[i]] = event.properties[i + 1];
    }
    return properties;
}

Json::Value TelemetryRestInvoker::buildEndpointPropertiesJson(const HttpStatistics::EndpointEvent& event) {
    Json::Value properties(Json::objectValue);
    properties["label"] = event.label;
    properties["time"] = Json::Value(static_cast<Json::Int64>(event.elapsedMs));
    if (event.requestId != 0) {
        // Only the low 32 bits are sent, so 0x100000005 is reported as 5.
        properties["requestId"] = Json::Value(static_cast<Json::UInt>(event.requestId & 0xFFFFFFFFu));
    }
    // A record has either error or status: a non-zero curl code means the transfer failed, and it
    // is sent in place of the status.
    if (event.curlCode != 0) {
        properties["error"] = Json::Value(static_cast<Json::Int>(event.curlCode));
    } else {
        properties["status"] = Json::Value(static_cast<Json::Int64>(event.status));
    }
    return properties;
}

// Each sample is identified by its own state, so samples taken before and after a sign-in can
// share a batch under different identities. count is the next free index of batch, and the other
// builders continue from it.
void TelemetryRestInvoker::buildTelemetryEvents(Json::Value& batch, unsigned& count, const std::string& sentAt,
                                                DateTime::TimePoint systemNow, SteadyTime steadyNow,
                                                const std::vector<TelemetryStatisticsSample>& samples) {
    for (const auto& sample : samples) {
        std::string idKey, idValue;
        identity(sample.state, idKey, idValue);
        batch[count++] =
            trackEvent(TELEMETRY_EVENT_NAME, idKey, idValue, wallClockText(systemNow, steadyNow, sample.state.takenAt),
                       sentAt, buildTelemetryPropertiesJson(sample));
    }
}

// Queued events carry no identity of their own, so they take the one current at upload. An event
// leaves the queue before its properties are looked at.
void TelemetryRestInvoker::buildAnalyticsEvents(Json::Value& batch, unsigned& count, const std::string& sentAt,
                                                DateTime::TimePoint systemNow, SteadyTime steadyNow,
                                                const std::string& idKey, const std::string& idValue,
                                                moodycamel::ConcurrentQueue<AnalyticsEvent>& analyticsEvents) {
    AnalyticsEvent event;
    while (analyticsEvents.try_dequeue(event)) {
        Json::Value properties = buildAnalyticsPropertiesJson(event);
        // The events behind an unusable one wait for the next upload.
        if (properties.empty()) return;
        batch[count++] = trackEvent(event.name, idKey, idValue, wallClockText(systemNow, steadyNow, event.time), sentAt,
                                    std::move(properties));
    }
}

// Drains the queue. lastIsUpload is overwritten on each turn, so it speaks of the final event
// alone, and last ends up with a copy of that event for the caller to put back. With an empty
// queue the result is false and last stays untouched.
bool TelemetryRestInvoker::buildEndpointEvents(
    Json::Value& batch, unsigned& count, const std::string& sentAt, DateTime::TimePoint systemNow, SteadyTime steadyNow,
    const std::string& idKey, const std::string& idValue,
    moodycamel::ConcurrentQueue<HttpStatistics::EndpointEvent>& endpointEvents, HttpStatistics::EndpointEvent* last) {
    HttpStatistics::EndpointEvent event;
    bool lastIsUpload = false;
    while (endpointEvents.try_dequeue(event)) {
        batch[count++] =
            trackEvent(ENDPOINT_EVENT_NAME, idKey, idValue, wallClockText(systemNow, steadyNow, event.time), sentAt,
                       buildEndpointPropertiesJson(event));
        lastIsUpload = event.label == SEND_TELEMETRY_LABEL;
        if (last) *last = event;
    }
    return lastIsUpload;
}

Json::Value TelemetryRestInvoker::buildTelemetryRequestBatch(
    const StateStatisticsSample& state, const std::vector<TelemetryStatisticsSample>& samples,
    moodycamel::ConcurrentQueue<AnalyticsEvent>& analyticsEvents,
    moodycamel::ConcurrentQueue<HttpStatistics::EndpointEvent>& endpointEvents) {
    Json::Value batch(Json::arrayValue);
    unsigned count = 0;
    // Both clocks are read once, together, so that all items of the batch are converted with the
    // same offset and keep their distances in time.
    const auto systemNow = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    const auto steadyNow = std::chrono::steady_clock::now();
    const std::string sentAt = DateTime::toStringUtc(systemNow, DateTime::ISO_8601_FORMAT_UTC);
    std::string idKey, idValue;
    identity(state, idKey, idValue);
    // The calls fix the order in the array: samples, analytics events, endpoint records.
    buildTelemetryEvents(batch, count, sentAt, systemNow, steadyNow, samples);
    buildAnalyticsEvents(batch, count, sentAt, systemNow, steadyNow, idKey, idValue, analyticsEvents);
    HttpStatistics::EndpointEvent last;
    const bool lastIsUpload =
        buildEndpointEvents(batch, count, sentAt, systemNow, steadyNow, idKey, idValue, endpointEvents, &last);
    // Never upload only to report the previous upload.
    if (count == 1 && lastIsUpload) {
        endpointEvents.enqueue(std::move(last));
        return Json::Value(Json::objectValue);
    }
    if (count == 0) return Json::Value(Json::objectValue);
    Json::Value body(Json::objectValue);
    body["batch"] = std::move(batch);
    body["context"] = buildTelemetryContextJson(state);
    return body;
}

// The single form puts event name and identity at the top level beside context and properties,
// with no timestamp or sentAt. The identity comes from state, not from sample.state.
Json::Value TelemetryRestInvoker::buildTelemetryRequestBody(const StateStatisticsSample& state,
                                                            const TelemetryStatisticsSample& sample) {
    Json::Value body(Json::objectValue);
    std::string idKey, idValue;
    identity(state, idKey, idValue);
    body["event"] = TELEMETRY_EVENT_NAME;
    body[idKey] = idValue;
    body["context"] = buildTelemetryContextJson(state);
    body["properties"] = buildTelemetryPropertiesJson(sample);
    return body;
}

bool TelemetryRestInvoker::gzipCompress(const std::string& text, std::string& compressed) {
    return HttpHelper::stringToGzip(text, compressed);
}

}  // namespace qavra_network
