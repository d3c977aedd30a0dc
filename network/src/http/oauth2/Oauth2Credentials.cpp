/*
 * Reads a token answer in JSON into an Oauth2Credentials object holding the parsed access token,
 * its lifetime and, on request, the refresh token. parse checks the member types first, then has
 * JsonWebToken parse each token, and passes a failure from either stage on as its own outcome. The
 * original text is kept for asString.
 */
#include "http/oauth2/Oauth2Credentials.h"

#include "http/oauth2/JsonText.h"

namespace qavra_network {

// Pass false for withRefreshToken where the answer need not hold one, as with client credentials;
// a refresh token that is there is then ignored, though its type is still checked.
std::shared_ptr<const NetworkResponse<Oauth2Credentials>> Oauth2Credentials::parse(const std::string& text,
                                                                                   bool withRefreshToken) {
    using Response = NetworkResponse<Oauth2Credentials>;
    Json::Value answer;
    if (auto failure = parseJsonText(text, answer)) {
        return std::make_shared<const Response>(failure->get_outcome(), failure->get_error_message());
    }
    // Members of an unexpected type would make the JSON library throw; the callers expect an outcome instead.
    auto invalid = [](const char* name) {
        return std::make_shared<const Response>(NetworkRequestOutcome::JSON_PARSING_ERROR,
                                                std::string("Invalid token answer member: ") + name);
    };
    if (!answer.isObject()) return invalid("answer");
    for (const char* name : {"access_token", "refresh_token"}) {
        if (isPresent(answer, name) && !answer[name].isString()) return invalid(name);
    }
    if (isPresent(answer, "expires_in") && !answer["expires_in"].isInt()) return invalid("expires_in");

    auto credentials = std::make_shared<Oauth2Credentials>();
    // A missing member converts to empty text, which JsonWebToken::parse rejects for lack of a
    // separator, so no separate presence test is needed.
    auto access = JsonWebToken::parse(answer["access_token"].asString());
    if (access->get_outcome() != NetworkRequestOutcome::OK) {
        return std::make_shared<const Response>(access->get_outcome(), access->get_error_message());
    }
    credentials->accessToken = access->get_result();
    if (withRefreshToken) {
        auto refresh = JsonWebToken::parse(answer["refresh_token"].asString());
        if (refresh->get_outcome() != NetworkRequestOutcome::OK) {
            return std::make_shared<const Response>(refresh->get_outcome(), refresh->get_error_message());
        }
        credentials->refreshToken = refresh->get_result();
    }
    // Seconds counted from the answer; 0 when the member is missing or null.
    credentials->accessTokenExpiresIn = answer["expires_in"].asInt();
    credentials->json = text;
    return std::make_shared<const Response>(std::move(credentials));
}

Optional<JsonWebToken::FeatureGates> Oauth2Credentials::getFeatureGates() const {
    // An object that did not come from parse has no access token yet.
    if (!accessToken) return {};
    return accessToken->getFeatureGates();
}

}  // namespace qavra_network
