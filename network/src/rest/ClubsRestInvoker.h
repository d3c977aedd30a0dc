#pragma once
#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "QavraNetwork/Optional.h"
#include "club-service.pb.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// The clubs service: the player's clubs and the active one.
// Thread-safe (see RestInvoker); answers run on the sequential queue's workers.
class ClubsRestInvoker : private rest::RestInvoker {
public:
    using Membership_Status = qavra::protobuf::club::Membership_Status;

    ClubsRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& sequentialManager, const std::string& serverUrl)
        : RestInvoker(sequentialManager, serverUrl + "/api/clubs") {}

    // Absent values stay out of the query; the status goes in as its number.
    NetworkResponseFuture<qavra::protobuf::club::Clubs> listMyClubs(Optional<Membership_Status> status,
                                                                    Optional<int> start, Optional<int> limit);
    NetworkResponseFuture<qavra::protobuf::club::ClubWithMembership> myActiveClub();
    NetworkResponseFuture<void> setMyActiveClub(const qavra::protobuf::club::UUID& clubId);
    NetworkResponseFuture<void> resetMyActiveClub();

    using RestInvoker::getBaseUrl;
};

}  // namespace qavra_network
