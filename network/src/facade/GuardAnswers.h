#pragma once
#include <future>
#include <memory>
#include <type_traits>

#include "QavraNetwork/NetworkResponse.h"
#include "http/NetworkResponseHelper.h"

namespace qavra_network::guard {

// What a request answers while the service it needs is missing (the answer names of the interface's list).
enum class Answer { INIT, LOGIN, PROFILE, WORLD, PAIRED, UDP_STOPPED, DEFAULT };

struct Text {
    NetworkRequestOutcome outcome;
    const char* message;
};

constexpr Text textOf(Answer answer) {
    switch (answer) {
        case Answer::LOGIN:
            return {NetworkRequestOutcome::NOT_LOGGED_IN, "Log in first"};
        case Answer::PROFILE:
            return {NetworkRequestOutcome::NO_PLAYER_ID_YET, "Get my profile first"};
        case Answer::WORLD:
            return {NetworkRequestOutcome::NO_WORLD_SELECTED, "Join world first"};
        case Answer::PAIRED:
            return {NetworkRequestOutcome::NOT_PAIRED_TO_PHONE, ""};
        case Answer::UDP_STOPPED:
            return {NetworkRequestOutcome::UDP_CLIENT_STOPPED, ""};
        case Answer::INIT:
        case Answer::DEFAULT:
            break;
    }
    return {NetworkRequestOutcome::NOT_INITIALIZED, "Initialize WEX first"};
}

template <typename R>
struct ResponseFuture : std::false_type {};
template <typename T>
struct ResponseFuture<std::future<std::shared_ptr<const NetworkResponse<T>>>> : std::true_type {
    using Payload = T;
};

// A ready future for requests, the outcome for sends, and false, zero, empty or nothing for the rest.
template <typename R>
R answer(Answer kind) {
    const Text text = textOf(kind);
    if constexpr (ResponseFuture<R>::value) {
        return NetworkResponseHelper::makeNetworkResponseFuture<typename ResponseFuture<R>::Payload>(text.outcome,
                                                                                                     text.message);
    } else if constexpr (std::is_same_v<R, NetworkRequestOutcome>) {
        return text.outcome;
    } else if constexpr (std::is_void_v<R>) {
        return;
    } else {
        return R{};
    }
}

}  // namespace qavra_network::guard
