#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <unordered_set>

#include "QavraNetwork/NetworkResponse.h"
#include "QavraNetwork/Optional.h"

namespace qavra_network {

// A value: filled once by parse, then shared read-only between threads.
// Reads the claims the library needs; the signature is never checked (the server checks it).
class JsonWebToken {
public:
    using FeatureGates = std::unordered_set<std::string>;

    static std::shared_ptr<const NetworkResponse<JsonWebToken>> parse(const std::string& token);
    static std::shared_ptr<const NetworkResponse<void>> parsePayload(const std::string& payloadJson,
                                                                     const std::shared_ptr<JsonWebToken>& target);

    const std::string& asString() const { return token; }
    std::chrono::system_clock::time_point getExpirationTime() const { return expirationTime; }
    const std::string& getSubject() const { return subject; }
    const std::string& getSessionState() const { return sessionState; }
    const Optional<FeatureGates>& getFeatureGates() const { return featureGates; }

private:
    std::string token;
    std::chrono::system_clock::time_point expirationTime{};
    std::string subject;
    std::string sessionState;
    Optional<FeatureGates> featureGates;
};

}  // namespace qavra_network
