/*
 * Builds the relay server's requests for worlds, players, races and the session itself. Most
 * operations hand an endpoint and a body to the inherited get and post. Three queue their own task
 * through push, because they need a fixed payload, escaping done by the connection, or a request
 * marked as sensitive. Those tasks hold the URL and arguments by value and use nothing of this
 * object, so they can run after it is gone; their labels are static and need no capture.
 */
#include "rest/RelayServerRestInvoker.h"
#include "rest/OpaqueReplies.h"

#include <utility>

#include "util/QueryStringBuilder.h"

namespace qavra_network {

using rest::Body;
using rest::Endpoint;
using rest::JSON_ACCEPT;
using rest::JSON_CONTENT_TYPE;
using rest::PROTOBUF_ACCEPT;
using rest::ProtobufBody;
using rest::RequestFlags;

using rest::FORM_CONTENT_TYPE;
using rest::NO_ACCEPT;

NetworkResponseFuture<RelayServerRestInvoker::DropInWorldList> RelayServerRestInvoker::fetchDropInWorldList(
    bool countsOnly) {
    static const Endpoint endpoint{"/dropin", "Fetch Drop-in World List"};
    // A cap of zero players per world is how the counts alone are requested; otherwise no cap is
    // sent.
    return get<DropInWorldList>(endpoint, countsOnly ? "?maxPlayersPerWorld=0" : "", RequestFlags::authenticated());
}

NetworkResponseFuture<void> RelayServerRestInvoker::leaveWorld(long long worldId) {
    static const std::string label = "Leave World";
    const std::string& empty = HttpHelper::EMPTY_JSON_OBJECT;
    // Sends an empty JSON object with its content type, where postEmpty would send no body at all.
    // The endpoint is built on each call because the world id is part of the path; only the label
    // can be static.
    return post<void>(Endpoint{"/worlds/" + std::to_string(worldId) + "/leave", label},
                      Body{JSON_CONTENT_TYPE, std::vector<char>(empty.begin(), empty.end())},
                      RequestFlags::authenticated(), JSON_ACCEPT);
}

NetworkResponseFuture<RelayServerRestInvoker::PlayerState> RelayServerRestInvoker::latestPlayerState(
    long long worldId, long long playerId) {
    static const std::string label = "Get Latest Player State";
    // World 3 and player 9 give /worlds/3/players/9. The default Accept asks for protobuf,
    // matching the PlayerState result.
    return get<PlayerState>(
        Endpoint{"/worlds/" + std::to_string(worldId) + "/players/" + std::to_string(playerId), label}, "",
        RequestFlags::authenticated());
}

NetworkResponseFuture<long long> RelayServerRestInvoker::saveWorldAttribute(long long worldId,
                                                                            WorldAttribute& attribute) {
    static const std::string label = "Save World Attribute";
    // A move swaps the contents on one arena and copies across arenas; either way the caller keeps nothing.
    WorldAttribute message(std::move(attribute));
    attribute.Clear();
    // Replaces whatever world id the caller's message held. It must come before ProtobufBody,
    // which serializes the message at that moment.
    message.set_world_id(worldId);
    auto body = ProtobufBody(message);
    auto url = getBaseUrl() + "/worlds/attributes";
    // The inherited post does not fit here: its default conversion accepts only void, JSON, string
    // and protobuf results, so long long would fail its static_assert.
    return push<long long>(
        [url = std::move(url), body = std::move(body)](HttpConnection& connection) {
            // The payload is the constant 0 and not a value parsed from the answer, so only the
            // outcome tells the caller anything.
            return HttpHelper::convertToResultResponse<long long>(
                connection.performPost(url, body.contentType, body.bytes, NO_ACCEPT, label, false), 0LL);
        },
        RequestFlags::authenticated());
}

NetworkResponseFuture<void> RelayServerRestInvoker::saveTimeCrossingStartLine(
    long long eventSubgroupId, const CrossingStartingLineProto& message) {
    static const std::string label = "Save Time Crossing Start Line";
    // The body is protobuf although the Accept header names JSON. The two are independent, and the
    // void result means no answer is parsed into a message.
    return post<void>(Endpoint{"/race/event_starting_line/" + std::to_string(eventSubgroupId), label},
                      ProtobufBody(message), RequestFlags::authenticated(), JSON_ACCEPT);
}

NetworkResponseFuture<void> RelayServerRestInvoker::setPhoneAddress(const std::string& address, int port,
                                                                    IPProtocol protocol, int securePort,
                                                                    const std::string& secret) {
    static const std::string label = "Set Phone Address";
    auto url = getBaseUrl() + "/profiles/me/set-phone-address";
    // The form is built inside the task because escapeUrl belongs to the connection, which is
    // known only once a worker runs the request. Until then the address and secret wait in the
    // capture as unescaped copies.
    return push<void>(
        [url = std::move(url), address, port, protocol, securePort, secret](HttpConnection& connection) {
            // The address and the raw secret bytes are escaped, so neither can add or cut a form field.
            QueryStringBuilder form;
            form.add("phone-address", connection.escapeUrl(address));
            form.add("port", port);
            // The form carries the enum's protobuf number, so renumbering its values would change
            // what the server receives.
            form.add("protocol", static_cast<int>(protocol));
            form.add("secure-port", securePort);
            form.add("secret", connection.escapeUrl(secret));
            // The mark applies to the next request on this connection, so it must be set directly
            // before the PUT that carries the secret.
            connection.markNextRequestSensitive();
            // getString gets false here, where URL queries pass true: this text is a request body
            // and must not start with a question mark.
            return HttpHelper::convertToVoidResponse(
                connection.performPut(url, FORM_CONTENT_TYPE, form.getString(false), NO_ACCEPT, label, false));
        },
        RequestFlags::authenticated());
}

NetworkResponseFuture<RelayServerRestInvoker::LateJoinInformation> RelayServerRestInvoker::getLateJoinInformation(
    long long eventSubgroupId) {
    static const std::string label = "Get Late Join Information";
    // The subgroup id sits in the middle of the path, so 12 gives /events/subgroups/12/late-join.
    return get<LateJoinInformation>(
        Endpoint{"/events/subgroups/" + std::to_string(eventSubgroupId) + "/late-join", label}, "",
        RequestFlags::authenticated());
}

NetworkResponseFuture<RelayServerRestInvoker::TcpConfig> RelayServerRestInvoker::fetchTcpConfig() {
    static const Endpoint endpoint{"/tcp-config", "TCP Config"};
    // Path and label are both fixed, so the whole endpoint is a static, initialized once even when
    // several threads make the first call.
    return get<TcpConfig>(endpoint, "", RequestFlags::authenticated());
}

NetworkResponseFuture<RelayServerRestInvoker::RelaySessionRefreshResponse> RelayServerRestInvoker::refreshRelaySession(
    uint32_t relaySessionId) {
    static const Endpoint endpoint{"/session/refresh", "Refresh Relay Session"};
    qavra::protobuf::RelaySessionRefreshRequest request;
    request.set_relay_session_id(relaySessionId);
    // This body holds only the session id and no secret, so the ordinary post is enough, unlike in
    // renewRelaySession.
    return post<RelaySessionRefreshResponse>(endpoint, ProtobufBody(request),
                                             RequestFlags::authenticatedEvenWhenDisplaced());
}

NetworkResponseFuture<RelayServerRestInvoker::RelaySessionRenewResponse> RelayServerRestInvoker::renewRelaySession(
    uint32_t relaySessionId, const std::string& relaySecret) {
    static const std::string label = "Renew Relay Session";
    qavra::protobuf::RelaySessionRenewRequest request;
    request.set_relay_session_id(relaySessionId);
    request.set_relay_secret(relaySecret);
    auto body = ProtobufBody(request);
    auto url = getBaseUrl() + "/session/renew";
    // Queued through push because the task needs the connection itself before sending, which post
    // does not expose.
    return push<RelaySessionRenewResponse>(
        [url = std::move(url), body = std::move(body)](HttpConnection& connection) {
            // The body carries the relay secret: no copy of it goes to the companion app.
            connection.markNextRequestSensitive();
            // Calling the connection directly bypasses the default Accept of post, so protobuf is
            // named here to match the response type being parsed.
            return HttpHelper::convertToResultResponse<RelaySessionRenewResponse>(
                connection.performPost(url, body.contentType, body.bytes, PROTOBUF_ACCEPT, label, false));
        },
        RequestFlags::authenticatedEvenWhenDisplaced());
}

NetworkResponseFuture<RelayServerRestInvoker::TeleportTargets> RelayServerRestInvoker::fetchTeleportTargets(
    int mapRevisionId) {
    static const Endpoint endpoint{"/teleport-targets", "Fetch Teleport Targets Lis"};
    // This query is written by hand and so includes its question mark: revision 5 gives
    // ?mapRevisionId=5. A decimal integer needs no escaping.
    return get<TeleportTargets>(endpoint, "?mapRevisionId=" + std::to_string(mapRevisionId),
                                RequestFlags::authenticated());
}

}  // namespace qavra_network
