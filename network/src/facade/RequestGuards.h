#pragma once
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "facade/GuardAnswers.h"
#include "http/NetworkResponseHelper.h"

namespace qavra_network::guard {

// A ready answer for a request refused by one of the facade's own checks.
template <typename T>
NetworkResponseFuture<T> refuse(Answer kind) {
    return answer<NetworkResponseFuture<T>>(kind);
}

template <typename T>
NetworkResponseFuture<T> invalidArgument(std::string text) {
    return NetworkResponseHelper::makeNetworkResponseFuture<T>(NetworkRequestOutcome::INVALID_ARGUMENT,
                                                               std::move(text));
}

template <typename T>
NetworkResponseFuture<T> displaced() {
    return NetworkResponseHelper::makeNetworkResponseFuture<T>(
        NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS, "Log out other connection first");
}

template <typename T>
NetworkResponseFuture<T> compressionFailed(NetworkRequestOutcome outcome) {
    return NetworkResponseHelper::makeNetworkResponseFuture<T>(outcome, "Could not compress file.");
}

// Argument texts that several request families answer with.
inline constexpr const char* INVALID_PLAYER_ID = "Invalid player id";
inline constexpr const char* INVALID_EVENT_SUBGROUP_ID = "Invalid event subgroup id";

}  // namespace qavra_network::guard
