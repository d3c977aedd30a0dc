#pragma once
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "QavraNetwork/NetworkRequestOutcome.h"

namespace qavra_network {

// Immutable once built, so one record may be read by several threads at once.
template <typename T>
class NetworkResponse {
public:
    NetworkResponse() = default;
    NetworkResponse(NetworkRequestOutcome outcome, std::string errorMessage)
        : outcome(outcome), errorMessage(std::move(errorMessage)) {}
    explicit NetworkResponse(std::shared_ptr<T> result) : result(std::move(result)) {}

    NetworkRequestOutcome get_outcome() const { return outcome; }
    const std::string& get_error_message() const { return errorMessage; }
    // Only meaningful when the outcome is OK.
    const T& get_payload() const { return *result; }
    // The shared value itself (empty on failure), for callers that keep it beyond the record.
    const std::shared_ptr<T>& get_result() const { return result; }

private:
    NetworkRequestOutcome outcome = NetworkRequestOutcome::OK;
    std::string errorMessage;
    std::shared_ptr<T> result;
};

template <>
class NetworkResponse<void> {
public:
    NetworkResponse() = default;
    NetworkResponse(NetworkRequestOutcome outcome, std::string errorMessage)
        : outcome(outcome), errorMessage(std::move(errorMessage)) {}

    NetworkRequestOutcome get_outcome() const { return outcome; }
    const std::string& get_error_message() const { return errorMessage; }

private:
    NetworkRequestOutcome outcome = NetworkRequestOutcome::OK;
    std::string errorMessage;
};

template <typename T>
using NetworkResponsePtr = std::shared_ptr<const NetworkResponse<T>>;

template <typename T>
using NetworkResponseFuture = std::future<NetworkResponsePtr<T>>;

}  // namespace qavra_network
