// The identity service's token answer, the tokens in it and a partner's access token.
#include <json/json.h>

#include "FuzzCheck.h"
#include "http/oauth2/JsonText.h"
#include "http/oauth2/JsonWebToken.h"
#include "http/oauth2/Oauth2Credentials.h"
#include "http/oauth2/PartnerAccessToken.h"
#include "util/Base64Url.h"
#include "QuietLogger.h"

using namespace qavra_network;

namespace {

// A token carrying the claims read from another; it must read back the same.
void checkClaimsRoundTrip(const JsonWebToken& token) {
    // The JSON writer replaces bytes that are not UTF-8, so only such claims can come back unchanged.
    auto utf8 = [](const std::string& text) {
        return fuzz::validUtf8(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    // A claim that is not valid UTF-8 ends the check without a failure, as do the feature gates
    // tested next.
    if (!utf8(token.getSubject()) || !utf8(token.getSessionState())) return;
    if (token.getFeatureGates().hasValue()) {
        for (const auto& gate : token.getFeatureGates().getValue()) {
            if (!utf8(gate)) return;
        }
    }
    Json::Value claims(Json::objectValue);
    // The time is written as whole seconds in a Json::Int, so the equality check on it below
    // relies on the parsed time having no finer part and fitting that type.
    claims["exp"] = static_cast<Json::Int>(
        std::chrono::duration_cast<std::chrono::seconds>(token.getExpirationTime().time_since_epoch()).count());
    claims["sub"] = token.getSubject();
    claims["sid"] = token.getSessionState();
    // The claim is written only when the token has it. A present but empty list goes out as an
    // empty array, which keeps it distinct from an absent one.
    if (token.getFeatureGates().hasValue()) {
        claims["hfg"] = Json::Value(Json::arrayValue);
        for (const auto& gate : token.getFeatureGates().getValue()) claims["hfg"].append(gate);
    }
    // The first and last parts are fixed; only the claims in the middle depend on the input.
    const std::string text = "e30." + Base64Url::encode(Json::FastWriter().write(claims)) + ".c2ln";
    const auto again = JsonWebToken::parse(text);
    FUZZ_CHECK(again->get_outcome() == NetworkRequestOutcome::OK);
    const JsonWebToken& copy = again->get_payload();
    FUZZ_CHECK(copy.getExpirationTime() == token.getExpirationTime());
    FUZZ_CHECK(copy.getSubject() == token.getSubject() && copy.getSessionState() == token.getSessionState());
    FUZZ_CHECK(copy.getFeatureGates().hasValue() == token.getFeatureGates().hasValue());
    // Presence was just found equal on both sides, so testing the copy is enough before reading
    // either list.
    if (copy.getFeatureGates().hasValue()) {
        FUZZ_CHECK(copy.getFeatureGates().getValue() == token.getFeatureGates().getValue());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogger();
    // Without a first byte there is nothing to choose a parser by, and size - 1 would wrap.
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The first byte picks the parser and the rest is its text. Byte 4 gives 4 % 3 = 1, the
    // credentials, and 4 / 3 = 1 is odd, so a refresh token is expected; byte 1 gives the same
    // parser without one.
    switch (data[0] % 3) {
        case 0: {
            const auto token = JsonWebToken::parse(text);
            if (token->get_outcome() == NetworkRequestOutcome::OK) {
                FUZZ_CHECK(token->get_payload().asString() == text);
                checkClaimsRoundTrip(token->get_payload());
            }
            break;
        }
        case 1: {
            const bool withRefresh = (data[0] / 3) % 2 == 1;
            const auto credentials = Oauth2Credentials::parse(text, withRefresh);
            if (credentials->get_outcome() == NetworkRequestOutcome::OK) {
                const auto& c = credentials->get_payload();
                FUZZ_CHECK(c.asString() == text);
                FUZZ_CHECK(c.getAccessToken() != nullptr);
                // This holds both ways: credentials accepted with the flag must carry a refresh
                // token, and those accepted without it must not expose one.
                FUZZ_CHECK((c.getRefreshToken() != nullptr) == withRefresh);
                checkClaimsRoundTrip(*c.getAccessToken());
            }
            break;
        }
        default: {
            Json::Value value;
            if (parseJsonText(text, value)) break;
            // The lenient reader gets every value that gets this far, whatever its shape; the
            // strict one may refuse it, and the two are compared only when it does not.
            const PartnerAccessToken lenient = PartnerAccessToken::fromJson(value);
            (void)lenient.isValid();
            const auto strict = PartnerAccessToken::parse(value);
            if (strict->get_outcome() == NetworkRequestOutcome::OK) {
                // A well-typed answer reads the same either way.
                const auto& token = strict->get_payload();
                FUZZ_CHECK(token.getToken() == lenient.getToken() && token.getScopes() == lenient.getScopes() &&
                           token.getExpiration() == lenient.getExpiration());
            }
            break;
        }
    }
    return 0;
}
