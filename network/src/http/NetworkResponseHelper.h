#pragma once
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "QavraNetwork/NetworkResponse.h"

namespace qavra_network {

// Stateless; callable from any thread.
class NetworkResponseHelper {
public:
    // For a request refused before anything is queued: the future is ready at once.
    template <typename T>
    static std::future<std::shared_ptr<const NetworkResponse<T>>> makeNetworkResponseFuture(
        NetworkRequestOutcome outcome, std::string message) {
        std::promise<std::shared_ptr<const NetworkResponse<T>>> promise;
        promise.set_value(std::make_shared<const NetworkResponse<T>>(outcome, std::move(message)));
        return promise.get_future();
    }

    // Carries a failure of one step's result type into the next step's; the outcome is copied whatever it is.
    template <typename From, typename To>
    static std::shared_ptr<const NetworkResponse<To>> convertNetworkResponsePtrError(
        const std::shared_ptr<const NetworkResponse<From>>& response) {
        return std::make_shared<const NetworkResponse<To>>(response->get_outcome(), response->get_error_message());
    }
};

}  // namespace qavra_network
