#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "broadcasting.pb.h"
#include "qavra_protocol.pb.h"
#include "rest/RestInvoker.h"
#include "worlds.pb.h"

namespace qavra_network {

// Thread-safe (see RestInvoker): any thread may call; the work runs on the queue's workers. Queued tasks copy
// what they need, so the client may be released while some of them still wait in the queue.
// The relay server's REST interface, for the session of one login.
class RelayServerRestInvoker : private rest::RestInvoker {
public:
    using DropInWorldList = qavra::protobuf::DropInWorldList;
    using PlayerState = qavra::protobuf::PlayerState;
    using WorldAttribute = qavra::protobuf::WorldAttribute;
    using CrossingStartingLineProto = qavra::protobuf::CrossingStartingLineProto;
    using LateJoinInformation = qavra::protobuf::LateJoinInformation;
    using TcpConfig = qavra::protobuf::TcpConfig;
    using RelaySessionRefreshResponse = qavra::protobuf::RelaySessionRefreshResponse;
    using RelaySessionRenewResponse = qavra::protobuf::RelaySessionRenewResponse;
    using TeleportTargets = qavra::protobuf::TeleportTargets;
    using IPProtocol = qavra::protobuf::IPProtocol;

    // relayServerUrl: the session's relay server address without its trailing "/" (HttpHelper::sanitizeUrl).
    RelayServerRestInvoker(std::shared_ptr<QavraHttpConnectionManager> manager, std::string relayServerUrl)
        : RestInvoker(std::move(manager), std::move(relayServerUrl)) {}

    using RestInvoker::getBaseUrl;

    // With countsOnly the server answers the worlds' player counts and capacities without their players.
    NetworkResponseFuture<DropInWorldList> fetchDropInWorldList(bool countsOnly);
    NetworkResponseFuture<void> leaveWorld(long long worldId);
    NetworkResponseFuture<PlayerState> latestPlayerState(long long worldId, long long playerId);
    // Takes the caller's message over (it is left empty) and sends it for worldId; the payload is 0.
    NetworkResponseFuture<long long> saveWorldAttribute(long long worldId, WorldAttribute& attribute);
    NetworkResponseFuture<void> saveTimeCrossingStartLine(long long eventSubgroupId,
                                                          const CrossingStartingLineProto& message);
    NetworkResponseFuture<void> setPhoneAddress(const std::string& address, int port, IPProtocol protocol,
                                                int securePort, const std::string& secret);
    NetworkResponseFuture<LateJoinInformation> getLateJoinInformation(long long eventSubgroupId);
    NetworkResponseFuture<TcpConfig> fetchTcpConfig();
    // Refresh and renewal are sent even while the session is displaced by a log-in elsewhere.
    NetworkResponseFuture<RelaySessionRefreshResponse> refreshRelaySession(uint32_t relaySessionId);
    NetworkResponseFuture<RelaySessionRenewResponse> renewRelaySession(uint32_t relaySessionId,
                                                                       const std::string& relaySecret);
    NetworkResponseFuture<TeleportTargets> fetchTeleportTargets(int mapRevisionId);
};

}  // namespace qavra_network
