/*
 * Sends the club calls as authenticated protobuf requests through the inherited get and post
 * helpers, each returning a future at once while a queue worker does the exchange.
 */
#include "rest/ClubsRestInvoker.h"

#include "util/QueryStringBuilder.h"

namespace qavra_network {

using namespace qavra::protobuf::club;
using rest::Endpoint;
using rest::RequestFlags;

NetworkResponseFuture<Clubs> ClubsRestInvoker::listMyClubs(Optional<Membership_Status> status, Optional<int> start,
                                                           Optional<int> limit) {
    // Built once on the first call and shared by later ones; C++ makes that initialisation safe
    // across threads.
    static const Endpoint endpoint{"/club/list/my-clubs.proto", "List My Clubs"};
    QueryStringBuilder query;
    query.addOptional("status", status);
    query.addOptional("start", start);
    query.addOptional("limit", limit);
    return get<Clubs>(endpoint, query.getString(true), RequestFlags::authenticated());
}

NetworkResponseFuture<ClubWithMembership> ClubsRestInvoker::myActiveClub() {
    static const Endpoint endpoint{"/club/my-active-club.proto", "Get My Active Club"};
    return get<ClubWithMembership>(endpoint, "", RequestFlags::authenticated());
}

NetworkResponseFuture<void> ClubsRestInvoker::setMyActiveClub(const UUID& clubId) {
    // Same path as myActiveClub: the HTTP method alone tells reading from setting.
    static const Endpoint endpoint{"/club/my-active-club.proto", "Set My Active Club"};
    return post<void>(endpoint, rest::ProtobufBody(clubId), RequestFlags::authenticated(), rest::NO_ACCEPT);
}

NetworkResponseFuture<void> ClubsRestInvoker::resetMyActiveClub() {
    static const Endpoint endpoint{"/club/reset-my-active-club.proto", "Reset My Active Club"};
    // Nothing needs to be sent, yet the empty body still carries the protobuf content type.
    return post<void>(endpoint, rest::Body{rest::PROTOBUF_CONTENT_TYPE, {}}, RequestFlags::authenticated(),
                      rest::NO_ACCEPT);
}

}  // namespace qavra_network
