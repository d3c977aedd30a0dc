/*
 * Maps a partner's token JSON to a PartnerAccessToken and tells whether it can still be used. The
 * strict path, fromJsonResponse to parse, runs firstInvalidMember and then hands over to the
 * lenient fromJson, so both mappings share one conversion.
 */
#include "http/oauth2/PartnerAccessToken.h"

#include "http/oauth2/JsonText.h"
#include "util/DateTime.h"

namespace qavra_network {

namespace {
// Empty when every member is of its expected type, else the name of the first one that is not.
std::string firstInvalidMember(const Json::Value& value) {
    // Missing and null members pass as valid; just a present one of another type is reported.
    if (!value.isObject()) return "answer";
    if (isPresent(value, "token") && !value["token"].isString()) return "token";
    if (isPresent(value, "expiration") && !value["expiration"].isString()) return "expiration";
    if (isPresent(value, "scopes")) {
        if (!value["scopes"].isArray()) return "scopes";
        for (const auto& scope : value["scopes"]) {
            if (!scope.isString()) return "scopes";
        }
    }
    return {};
}
}  // namespace

// Takes what fits and skips the rest: scopes ["read", 7] give just "read". Repeated scopes
// collapse in the set. With no usable expiration the value stays at the epoch, and isValid then
// answers false.
PartnerAccessToken PartnerAccessToken::fromJson(const Json::Value& value) {
    PartnerAccessToken result;
    if (isPresent(value, "token") && value["token"].isString()) result.token = value["token"].asString();
    if (isPresent(value, "scopes") && value["scopes"].isArray()) {
        for (const auto& scope : value["scopes"]) {
            if (scope.isString()) result.scopes.insert(scope.asString());
        }
    }
    if (isPresent(value, "expiration") && value["expiration"].isString()) {
        result.expiration = DateTime::fromIso8601StringUtc(value["expiration"].asString());
    }
    return result;
}

std::shared_ptr<const NetworkResponse<PartnerAccessToken>> PartnerAccessToken::parse(const Json::Value& value) {
    using Response = NetworkResponse<PartnerAccessToken>;
    // Checks types and nothing more: an empty object passes and gives an empty token, and the text
    // of the expiration is not examined here.
    if (auto member = firstInvalidMember(value); !member.empty()) {
        return std::make_shared<const Response>(NetworkRequestOutcome::JSON_PARSING_ERROR,
                                                "Invalid partner token member: " + member);
    }
    return std::make_shared<const Response>(std::make_shared<PartnerAccessToken>(fromJson(value)));
}

std::shared_ptr<const NetworkResponse<PartnerAccessToken>> PartnerAccessToken::fromJsonResponse(
    const std::shared_ptr<const NetworkResponse<Json::Value>>& response) {
    if (response->get_outcome() != NetworkRequestOutcome::OK || !response->get_result()) {
        return std::make_shared<const NetworkResponse<PartnerAccessToken>>(response->get_outcome(),
                                                                           response->get_error_message());
    }
    return parse(response->get_payload());
}

// Looks at the time alone, not at whether there is a token text. With an expiration of 12:00:00
// and the tolerance of one minute, the answer turns false at 11:59:00, so that a token is not used
// in its last minute.
bool PartnerAccessToken::isValid() const {
    // Compared in the expiration's microseconds: years 0 to 9999 would overflow the clock's nanoseconds.
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) <
           expiration - EXPIRATION_TOLERANCE;
}

}  // namespace qavra_network
