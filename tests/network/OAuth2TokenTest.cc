/*
 * Checks how tokens and token answers are read from text: the three-part web token, the OAuth2
 * answer that carries an access and a refresh token, and the partner token with scopes and an
 * expiration. Helpers build the input, the parser turns it into a response object, and the tests
 * compare its outcome, message and payload. Bad input has to come back as an outcome with no
 * result, never as an exception. Credentials parsing hands each token text on to the web token
 * parser, so that parser's messages appear in the credentials tests too.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>

#include "LogCapture.h"
#include "http/oauth2/JsonWebToken.h"
#include "http/oauth2/Oauth2Credentials.h"
#include "http/oauth2/PartnerAccessToken.h"
#include "support/JsonText.h"
#include "util/Base64Url.h"
#include "util/DateTime.h"

using namespace qavra_network;

namespace {
// Joins header, payload and signature with dots. The first two are encoded here, while the
// signature is appended as given, so callers pass it already encoded or empty.
std::string makeToken(const std::string& payload, const std::string& signature = "c2ln") {
    return Base64Url::encode(R"({"alg":"HS256"})") + "." + Base64Url::encode(payload) + "." + signature;
}

// An empty access or refresh text leaves its member out altogether, which is how the tests below
// get an answer without that token. expiresIn must be a decimal number, or std::stoi throws in the
// test itself.
std::string answer(const std::string& access, const std::string& refresh, const std::string& expiresIn = "300") {
    Json::Value v;
    if (!access.empty()) v["access_token"] = access;
    if (!refresh.empty()) v["refresh_token"] = refresh;
    v["expires_in"] = std::stoi(expiresIn);
    v["token_type"] = "Bearer";
    return Json::FastWriter().write(v);
}
}  // namespace

TEST(JsonWebToken, ReadsClaims) {
    const std::string text = makeToken(R"({"exp":1700000000,"sub":"user-1","sid":"session-9"})");
    auto parsed = JsonWebToken::parse(text);
    ASSERT_EQ(parsed->get_outcome(), NetworkRequestOutcome::OK);
    const auto& token = parsed->get_payload();
    EXPECT_EQ(token.asString(), text);
    // The expiration is a system_clock time point whose tick differs between platforms, so it is
    // cast to the microseconds used for formatting.
    EXPECT_EQ(DateTime::toStringUtc(std::chrono::time_point_cast<std::chrono::microseconds>(token.getExpirationTime()),
                                    DateTime::ISO_8601_FORMAT_UTC),
              "2023-11-14T22:13:20Z");
    EXPECT_EQ(token.getSubject(), "user-1");
    EXPECT_EQ(token.getSessionState(), "session-9");
    // Without an hfg claim there is no value at all. A claim that is present but holds nothing
    // usable gives an empty set instead, as the next test shows.
    EXPECT_FALSE(token.getFeatureGates().hasValue());
}

TEST(JsonWebToken, FeatureGatesKeepOnlyNonEmptyStrings) {
    struct Case {
        const char* hfg;
        std::vector<std::string> expected;
    };
    // From ["gate-a", "", 7] only gate-a is kept: the empty string and the number are dropped
    // without failing the token. An object in place of the array yields no gates, and a repeated
    // gate counts once.
    for (const auto& [hfg, expected] : std::vector<Case>{{"[]", {}},
                                                         {R"(["gate-a", "", 7])", {"gate-a"}},
                                                         {R"({"x": "y"})", {}},
                                                         {R"(["a","b","a"])", {"a", "b"}}}) {
        auto parsed = JsonWebToken::parse(makeToken(std::string(R"({"exp":1,"hfg":)") + hfg + "}"));
        ASSERT_EQ(parsed->get_outcome(), NetworkRequestOutcome::OK) << hfg;
        const auto& gates = parsed->get_payload().getFeatureGates();
        ASSERT_TRUE(gates.hasValue()) << hfg;
        EXPECT_EQ(gates.getValue(), JsonWebToken::FeatureGates(expected.begin(), expected.end())) << hfg;
    }
}

TEST(JsonWebToken, MalformedTokensAreOutcomes) {
    LogCapture log;
    struct Case {
        std::string text;
        NetworkRequestOutcome outcome;
        std::string message;
    };
    // The separators are looked for first, then the payload is decoded and parsed as JSON, then
    // the claims are checked. So "a.." passes the separator step and fails on its empty payload.
    // An exp of 99999999999 seconds would be about 10^20 nanoseconds, past the 9.2 * 10^18 a
    // signed 64-bit count can hold, and is refused rather than wrapped. An array is valid JSON but
    // has no claims, which is reported under the name payload.
    const std::vector<Case> cases{
        {"no-separator", NetworkRequestOutcome::JSON_WEB_TOKEN_PARSING_ERROR, "First separator not found"},
        {"one.separator", NetworkRequestOutcome::JSON_WEB_TOKEN_PARSING_ERROR, "Second separator not found"},
        {"", NetworkRequestOutcome::JSON_WEB_TOKEN_PARSING_ERROR, "First separator not found"},
        {"a..", NetworkRequestOutcome::JSON_PARSING_ERROR, "Error parsing json"},
        {"a." + Base64Url::encode("not json") + ".", NetworkRequestOutcome::JSON_PARSING_ERROR, "Error parsing json"},
        // Claims of the wrong type must not throw out of the parser.
        {makeToken(R"({"exp":"soon"})"), NetworkRequestOutcome::JSON_WEB_TOKEN_PARSING_ERROR,
         "Invalid token claim: exp"},
        {makeToken(R"({"exp":99999999999})"), NetworkRequestOutcome::JSON_WEB_TOKEN_PARSING_ERROR,
         "Invalid token claim: exp"},
        {makeToken(R"({"sub":{"a":1}})"), NetworkRequestOutcome::JSON_WEB_TOKEN_PARSING_ERROR,
         "Invalid token claim: sub"},
        {makeToken(R"({"sid":[1]})"), NetworkRequestOutcome::JSON_WEB_TOKEN_PARSING_ERROR, "Invalid token claim: sid"},
        {makeToken(R"([1,2])"), NetworkRequestOutcome::JSON_WEB_TOKEN_PARSING_ERROR, "Invalid token claim: payload"},
    };
    for (const auto& c : cases) {
        auto parsed = JsonWebToken::parse(c.text);
        EXPECT_EQ(parsed->get_outcome(), c.outcome) << c.text;
        EXPECT_EQ(parsed->get_error_message(), c.message) << c.text;
        EXPECT_FALSE(parsed->get_result()) << c.text;
    }
}

TEST(JsonWebToken, EmptySignatureAndMissingExpiry) {
    // The text ends in a dot, so the second separator is still found and the empty signature is
    // accepted. A missing exp leaves the expiration at the clock's epoch.
    auto parsed = JsonWebToken::parse(makeToken(R"({"sub":"s"})", ""));
    ASSERT_EQ(parsed->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(parsed->get_payload().getExpirationTime(), std::chrono::system_clock::time_point{});
}

TEST(Oauth2Credentials, ParsesTokenAnswer) {
    const auto access = makeToken(R"({"exp":1700000000,"sub":"u","sid":"s","hfg":["g"]})");
    const auto refresh = makeToken(R"({"exp":1700001000})");
    const auto json = answer(access, refresh, "300");
    // The second argument says whether a refresh token is required. With true its absence is a
    // failure, as the cases of the next test show; with false the answer parses and the refresh
    // token stays null.
    auto parsed = Oauth2Credentials::parse(json, true);
    ASSERT_EQ(parsed->get_outcome(), NetworkRequestOutcome::OK);
    const auto& c = parsed->get_payload();
    EXPECT_EQ(c.asString(), json);
    EXPECT_EQ(c.getAccessToken()->asString(), access);
    EXPECT_EQ(c.getRefreshToken()->asString(), refresh);
    EXPECT_EQ(c.getAccessTokenExpiresIn(), 300);
    // The gates come from the access token: the refresh token built above has no hfg claim.
    EXPECT_EQ(c.getFeatureGates().getValue(), JsonWebToken::FeatureGates{"g"});

    auto withoutRefresh = Oauth2Credentials::parse(answer(access, ""), false);
    ASSERT_EQ(withoutRefresh->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_FALSE(withoutRefresh->get_payload().getRefreshToken());
}

TEST(Oauth2Credentials, FailuresAreOutcomes) {
    LogCapture log;
    const auto good = makeToken(R"({"exp":1})");
    struct Case {
        std::string json;
        bool withRefresh;
        NetworkRequestOutcome outcome;
        std::string message;
    };
    // A missing token is parsed as empty text, hence "First separator not found" for either one. A
    // member of the wrong type is caught earlier and named: 5 for access_token, or the string
    // "300" where expires_in needs a number.
    const std::vector<Case> cases{
        {"not json", true, NetworkRequestOutcome::JSON_PARSING_ERROR, "Error parsing json"},
        {"", false, NetworkRequestOutcome::JSON_PARSING_ERROR, "Error parsing json"},
        {answer("", good), true, NetworkRequestOutcome::JSON_WEB_TOKEN_PARSING_ERROR, "First separator not found"},
        {answer(good, ""), true, NetworkRequestOutcome::JSON_WEB_TOKEN_PARSING_ERROR, "First separator not found"},
        {R"({"access_token": 5})", false, NetworkRequestOutcome::JSON_PARSING_ERROR,
         "Invalid token answer member: access_token"},
        {R"({"access_token": ")" + good + R"(", "expires_in": "300"})", false,
         NetworkRequestOutcome::JSON_PARSING_ERROR, "Invalid token answer member: expires_in"},
        {"[]", false, NetworkRequestOutcome::JSON_PARSING_ERROR, "Invalid token answer member: answer"},
    };
    for (const auto& c : cases) {
        auto parsed = Oauth2Credentials::parse(c.json, c.withRefresh);
        EXPECT_EQ(parsed->get_outcome(), c.outcome) << c.json;
        EXPECT_EQ(parsed->get_error_message(), c.message) << c.json;
    }
}

TEST(PartnerAccessToken, ValidityScopesAndLenientMapping) {
    // Builds a partner token that expires the given time from now. The expiration passes through
    // text in whole seconds, so it can lie up to a second earlier than asked.
    auto at = [](std::chrono::seconds ahead) {
        Json::Value v;
        v["token"] = "partner";
        v["scopes"].append("workouts:read");
        v["expiration"] = DateTime::toStringUtc(
            std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now() + ahead),
            DateTime::ISO_8601_FORMAT_UTC);
        return PartnerAccessToken::fromJson(v);
    };
    // A token stops being valid some time before it expires: 30 seconds ahead is already too
    // close, two minutes is enough.
    EXPECT_FALSE(at(std::chrono::seconds(30)).isValid());
    auto valid = at(std::chrono::minutes(2));
    EXPECT_TRUE(valid.isValid());
    EXPECT_TRUE(valid.hasScope("workouts:read"));
    EXPECT_FALSE(valid.hasScope("workouts:write"));
    EXPECT_EQ(valid.getToken(), "partner");

    // With neither scopes nor expiration the mapping still succeeds. The scope list is empty, so
    // even the empty scope is not found, and a token without an expiration is not valid.
    Json::Value bare;
    bare["token"] = "t";
    auto noScopes = PartnerAccessToken::fromJson(bare);
    EXPECT_TRUE(noScopes.getScopes().empty());
    EXPECT_FALSE(noScopes.hasScope(""));
    EXPECT_FALSE(noScopes.isValid());
}

// jsoncpp throws past its nesting limit; a deeply nested answer is a parse failure, not an exception.
TEST(Oauth2Credentials, DeeplyNestedAnswersAreParseFailures) {
    const std::string nested(5000, '[');
    const auto credentials = Oauth2Credentials::parse(nested, true);
    EXPECT_EQ(credentials->get_outcome(), NetworkRequestOutcome::JSON_PARSING_ERROR);
    // The brackets are encoded as the middle part, so both separators are found and the nesting
    // reaches the JSON parser.
    const std::string token = "e30." + Base64Url::encode(nested) + ".c2ln";
    EXPECT_EQ(JsonWebToken::parse(token)->get_outcome(), NetworkRequestOutcome::JSON_PARSING_ERROR);
}

// Expirations outside the clock's nanosecond range (before 1678, after 2262) are still ordered
// against the current time.
TEST(PartnerAccessToken, ValidityOfFarExpirations) {
    // 2300-01-01 is 10413792000 seconds after 1970. As nanoseconds in 64 bits that would wrap to a
    // time about 254 years before 1970 and look expired, and 1600 would wrap the other way and
    // look valid.
    const struct {
        const char* expiration;
        bool valid;
    } cases[] = {
        {"2300-01-01T00:00:00Z", true},
        {"9999-12-31T23:59:59Z", true},
        {"1600-01-01T00:00:00Z", false},
        {"1000-06-15T12:00:00Z", false},
    };
    for (const auto& c : cases) {
        Json::Value v;
        v["token"] = "partner";
        v["expiration"] = c.expiration;
        EXPECT_EQ(PartnerAccessToken::fromJson(v).isValid(), c.valid) << c.expiration;
    }
}

TEST(PartnerAccessToken, WrongTypesAreParseFailures) {
    for (const char* text : {R"({"token": 5})", R"({"token": "t", "scopes": "all"})", R"({"scopes": [1]})",
                             R"({"expiration": {}})", R"("text")", R"([1])"}) {
        const Json::Value value = qavra::test::parseJsonText(text);
        // The lenient mapping never throws either.
        EXPECT_NO_THROW(PartnerAccessToken::fromJson(value)) << text;
        // Unlike fromJson, parse reports a member of the wrong type, or a value that is no object,
        // as a failure.
        auto parsed = PartnerAccessToken::parse(value);
        EXPECT_EQ(parsed->get_outcome(), NetworkRequestOutcome::JSON_PARSING_ERROR) << text;
        EXPECT_FALSE(parsed->get_result()) << text;
    }
    // A response that already failed keeps its outcome and message; there is no JSON in it to map.
    auto failed = PartnerAccessToken::fromJsonResponse(
        std::make_shared<const NetworkResponse<Json::Value>>(NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND, "gone"));
    EXPECT_EQ(failed->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND);
    EXPECT_EQ(failed->get_error_message(), "gone");
}
