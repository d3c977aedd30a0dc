#pragma once
#include <json/value.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "QavraNetwork/NetworkResponse.h"

namespace qavra_network {

// A value; any thread may read a shared copy. The access token of a connected training-plan partner.
class PartnerAccessToken {
public:
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
    static constexpr std::chrono::minutes EXPIRATION_TOLERANCE{1};

    // Lenient mapping: members that are missing or of another type keep their empty values; never throws.
    static PartnerAccessToken fromJson(const Json::Value& value);
    // Strict mapping for answers from the server: a member of the wrong type is JSON_PARSING_ERROR.
    static std::shared_ptr<const NetworkResponse<PartnerAccessToken>> parse(const Json::Value& value);
    // Carries a failed JSON answer's outcome over, otherwise parse().
    static std::shared_ptr<const NetworkResponse<PartnerAccessToken>> fromJsonResponse(
        const std::shared_ptr<const NetworkResponse<Json::Value>>& response);

    const std::string& getToken() const { return token; }
    const std::set<std::string>& getScopes() const { return scopes; }
    TimePoint getExpiration() const { return expiration; }
    bool isValid() const;
    bool hasScope(const std::string& scope) const { return scopes.count(scope) != 0; }

private:
    std::string token;
    std::set<std::string> scopes;
    TimePoint expiration{};
};

}  // namespace qavra_network
