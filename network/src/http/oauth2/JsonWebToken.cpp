/*
 * Turns the text of a JSON Web Token into a JsonWebToken object that offers its expiry, subject,
 * session and feature gates. parse cuts out the middle one of the dot-separated parts, decodes it
 * and lets parsePayload check the claims and fill the object. Failures come back as outcomes with
 * a message, and a response carries a token object just when both steps succeeded.
 */
#include "http/oauth2/JsonWebToken.h"

#include "http/oauth2/JsonText.h"
#include "util/Base64Url.h"

namespace qavra_network {

namespace {
const char* const TOKEN_PARSE_FAILURE_PREFIX = "Invalid token claim: ";

// Null counts as absent. The const parameter matters: JsonCpp's non-const operator[] would insert
// a missing member as null.
bool isAbsent(const Json::Value& object, const char* name) {
    return !object.isMember(name) || object[name].isNull();
}
}  // namespace

// For "aa.bbb.cc" the dots are at 2 and 6, so decoding starts at 3 and takes 6 - 2 - 1 = 3
// characters. Empty text fails at the first separator, which is how a missing token member shows
// up in Oauth2Credentials.
std::shared_ptr<const NetworkResponse<JsonWebToken>> JsonWebToken::parse(const std::string& text) {
    using Response = NetworkResponse<JsonWebToken>;
    const auto first = text.find('.');
    if (first == std::string::npos) {
        return std::make_shared<const Response>(NetworkRequestOutcome::JSON_WEB_TOKEN_PARSING_ERROR,
                                                "First separator not found");
    }
    const auto second = text.find('.', first + 1);
    if (second == std::string::npos) {
        return std::make_shared<const Response>(NetworkRequestOutcome::JSON_WEB_TOKEN_PARSING_ERROR,
                                                "Second separator not found");
    }
    auto token = std::make_shared<JsonWebToken>();
    auto payload = parsePayload(Base64Url::decode(text, first + 1, second - first - 1), token);
    if (payload->get_outcome() != NetworkRequestOutcome::OK) {
        return std::make_shared<const Response>(payload->get_outcome(), payload->get_error_message());
    }
    token->token = text;
    return std::make_shared<const Response>(std::move(token));
}

// Checks the types of the claims before it writes to the target, so a failure leaves the target
// untouched.
std::shared_ptr<const NetworkResponse<void>> JsonWebToken::parsePayload(const std::string& payloadJson,
                                                                        const std::shared_ptr<JsonWebToken>& target) {
    using Response = NetworkResponse<void>;
    Json::Value payload;
    if (auto failure = parseJsonText(payloadJson, payload)) return failure;
    if (!payload.isObject()) {
        return std::make_shared<const Response>(NetworkRequestOutcome::JSON_WEB_TOKEN_PARSING_ERROR,
                                                std::string(TOKEN_PARSE_FAILURE_PREFIX) + "payload");
    }
    // A claim of an unexpected type would make the JSON library throw; the callers expect an outcome instead.
    if (!isAbsent(payload, "exp") && !payload["exp"].isInt()) {
        return std::make_shared<const Response>(NetworkRequestOutcome::JSON_WEB_TOKEN_PARSING_ERROR,
                                                std::string(TOKEN_PARSE_FAILURE_PREFIX) + "exp");
    }
    for (const char* name : {"sub", "sid"}) {
        if (!isAbsent(payload, name) && !payload[name].isString()) {
            return std::make_shared<const Response>(NetworkRequestOutcome::JSON_WEB_TOKEN_PARSING_ERROR,
                                                    std::string(TOKEN_PARSE_FAILURE_PREFIX) + name);
        }
    }
    // A missing or null claim converts to 0 or an empty string. Without "exp" the expiration is
    // thus the clock's epoch, and the token counts as long expired.
    target->expirationTime = std::chrono::system_clock::time_point{} + std::chrono::seconds(payload["exp"].asInt());
    target->subject = payload["sub"].asString();
    target->sessionState = payload["sid"].asString();
    // An absent claim clears the optional, while a present one sets it, if only to an empty set:
    // ["a", "", 5] gives just "a", and a claim that is no array gives no gates.
    if (payload.isMember("hfg")) {
        FeatureGates gates;
        const Json::Value& claim = payload["hfg"];
        if (claim.isArray()) {
            for (const auto& element : claim) {
                if (element.isString() && !element.asString().empty()) gates.insert(element.asString());
            }
        }
        target->featureGates = std::move(gates);
    } else {
        target->featureGates.clearValue();
    }
    return std::make_shared<const Response>();
}

}  // namespace qavra_network
