#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "QavraNetwork/Optional.h"
#include "http/oauth2/JsonWebToken.h"

namespace qavra_network {

// A value: filled once by parse, then shared read-only between threads.
// The identity service's token answer (or the same JSON handed in by the caller).
class Oauth2Credentials {
public:
    static std::shared_ptr<const NetworkResponse<Oauth2Credentials>> parse(const std::string& json,
                                                                           bool withRefreshToken);

    const std::string& asString() const { return json; }
    const std::shared_ptr<JsonWebToken>& getAccessToken() const { return accessToken; }
    int64_t getAccessTokenExpiresIn() const { return accessTokenExpiresIn; }
    // Empty when parsed without a refresh token.
    const std::shared_ptr<JsonWebToken>& getRefreshToken() const { return refreshToken; }
    Optional<JsonWebToken::FeatureGates> getFeatureGates() const;

private:
    std::string json;
    std::shared_ptr<JsonWebToken> accessToken;
    int64_t accessTokenExpiresIn = 0;
    std::shared_ptr<JsonWebToken> refreshToken;
};

}  // namespace qavra_network
