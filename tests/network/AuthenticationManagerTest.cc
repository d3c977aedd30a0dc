/*
 * Drives the authentication manager against a loopback identity service, with a clock that moves
 * only when a test advances it, so that token expiry and back-off can be checked to the
 * millisecond. One attendance finds the token endpoint if it is not known yet and then picks a
 * grant: refresh, password or client credentials. The tests compare what the manager holds
 * afterwards with the requests the backend recorded and the tokens it issued. The backend is
 * started once for the suite, while each test has its own manager, connection and clock.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BackendSuite.h"
#include "FakeSteadyClock.h"
#include "LogCapture.h"
#include "http/CurlHttpConnectionFactory.h"
#include "http/oauth2/QavraAuthenticationManager.h"

using namespace qavra_network;
using namespace std::chrono_literals;
using qavra::test::parseJsonText;
using qavra::test::ScriptedAnswer;
using Fields = std::vector<std::pair<std::string, std::string>>;

namespace {
// Counts the calls with a plain int, which is read on the test's own thread after the manager has
// been asked for a refresh.
struct CountingListener : AuthenticationManager::TokenRefreshListener {
    void onTokenRefreshRequested() override { ++calls; }
    int calls = 0;
};
}  // namespace

class AuthenticationManagerTest : public BackendSuite {
protected:
    static void SetUpTestSuite() { startBackend(true); }
    void SetUp() override {
        BackendSuite::SetUp();
        // The factory is initialized before it is asked for the connection that attend() uses.
        factory.initialize("?", "1.2.3", "machine-7", nullptr);
        connection = factory.instance(backend->caPath().string(), false, false, 20, 300, HttpConnection::SEQUENTIAL);
    }

    // Runs one attendance on the calling thread and blocks until it is over. Tests that need the
    // error message call the manager directly.
    NetworkRequestOutcome attend() { return manager->attendToAccessToken(*connection).get_outcome(); }
    std::vector<qavra::test::RecordedRequest> tokenRequests() {
        return backend->requestsFor("POST", backend->tokenPath());
    }
    std::vector<std::string> issuedGrants() {
        std::vector<std::string> grants;
        // Kept in a named variable: looping directly over a member of the temporary that
        // identity() returns would leave the loop with a dangling reference.
        const Json::Value identity = backend->identity();
        for (const auto& issued : identity["issued"]) grants.push_back(issued["grant"].asString());
        return grants;
    }
    // Needs at least one issued token: on an empty list the unsigned size() - 1 would wrap around
    // to a huge index.
    std::string lastIssued(const char* member) {
        auto issued = backend->identity()["issued"];
        return issued[issued.size() - 1][member].asString();
    }

    LogCapture log;
    CurlHttpConnectionFactory factory;
    std::shared_ptr<HttpConnection> connection;
    // Declared before the manager, because members are initialized in this order and the manager's
    // initializer uses the clock. It also reads the backend's address, which works because
    // GoogleTest runs SetUpTestSuite() before it constructs a fixture.
    std::shared_ptr<FakeSteadyClock> clock = std::make_shared<FakeSteadyClock>();
    std::shared_ptr<QavraAuthenticationManager> manager =
        std::make_shared<QavraAuthenticationManager>(clock, backend->baseUrl());
};

TEST_F(AuthenticationManagerTest, DiscoversOnceAndSendsEachGrantsExactForm) {
    manager->setCredentials("Rider@Example.TEST", "Pass Word&1", "game-client");
    // Starts the numbering at a known value: discovery takes id 1, the token request id 2, and 3
    // is left for the next one.
    manager->setRequestId(1);
    ASSERT_EQ(attend(), NetworkRequestOutcome::OK);
    EXPECT_EQ(manager->getRequestId(), 3u);
    EXPECT_EQ(manager->getTokenUrl(), backend->tokenUrl());
    EXPECT_EQ(manager->getAccessTokenHeader(), "Authorization: Bearer " + lastIssued("access_token"));
    EXPECT_EQ(manager->getRefreshToken(), lastIssued("refresh_token"));
    EXPECT_FALSE(manager->getSubjectFromToken().empty());
    EXPECT_FALSE(manager->getSessionStaleFromToken().empty());

    // Expired: the refresh grant, without a second discovery.
    const std::string refreshToken = manager->getRefreshToken();
    // A token valid for 300 seconds is treated as expired 30 seconds early, so it is due at 270.
    clock->advance(270s);
    ASSERT_EQ(attend(), NetworkRequestOutcome::OK);
    // And client credentials after a switch of mode.
    manager->setClientCredentials("service-client", "s3cret/+");
    // No time has to pass here: switching the kind of credentials drops the old token and the
    // back-off along with it.
    ASSERT_EQ(attend(), NetworkRequestOutcome::OK);
    EXPECT_TRUE(manager->getRefreshToken().empty());  // client-credentials answers carry none

    auto discovery = backend->requestsFor("GET", "/api/auth");
    // One discovery serves all three grants, the one after the switch of credentials included,
    // since the endpoint does not depend on who logs in.
    ASSERT_EQ(discovery.size(), 1u);
    EXPECT_EQ(discovery[0].header("Accept"), "application/json");
    EXPECT_EQ(discovery[0].header("X-Request-Id"), "1");
    auto posts = tokenRequests();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].header("X-Request-Id"), "2");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(posts[0].header("Accept"), "application/json");
    // The raw body pins the escaping and the order of the fields: a space becomes %20, not a plus.
    // The user name is lower-cased, while the password keeps its case.
    EXPECT_EQ(posts[0].body,
              "client_id=game-client&grant_type=password&password=Pass%20Word%261&username=rider%40example.test");
    EXPECT_EQ(posts[0].formFields(), (Fields{{"client_id", "game-client"},
                                             {"grant_type", "password"},
                                             {"password", "Pass Word&1"},
                                             {"username", "rider@example.test"}}));
    // The refresh sends neither user name nor password, just the token from the first answer.
    EXPECT_EQ(posts[1].formFields(),
              (Fields{{"client_id", "game-client"}, {"grant_type", "refresh_token"}, {"refresh_token", refreshToken}}));
    EXPECT_EQ(
        posts[2].formFields(),
        (Fields{{"client_id", "service-client"}, {"client_secret", "s3cret/+"}, {"grant_type", "client_credentials"}}));
    EXPECT_EQ(issuedGrants(), (std::vector<std::string>{"password", "refresh_token", "client_credentials"}));
    // The log must hold neither the password nor the refresh token, not even on the successful
    // path tested here.
    for (const auto& line : log.take()) {
        EXPECT_EQ(line.find("Pass Word"), std::string::npos) << line;
        EXPECT_EQ(line.find(refreshToken), std::string::npos) << line;
    }
}

TEST_F(AuthenticationManagerTest, TokenExpiresThirtySecondsEarly) {
    backend->configureIdentity(parseJsonText(R"({"expires_in": 300})"));
    manager->setCredentials("rider@example.test", "pw", "game-client");
    EXPECT_TRUE(manager->isAccessTokenInvalidOrExpired());
    ASSERT_EQ(attend(), NetworkRequestOutcome::OK);
    // With a lifetime of 300 seconds and a margin of 30 the limit is 270: at 269 the token is
    // still good, and one second later, exactly on the limit, it counts as expired.
    clock->advance(269s);
    EXPECT_FALSE(manager->isAccessTokenInvalidOrExpired());
    EXPECT_EQ(attend(), NetworkRequestOutcome::OK);  // another attendance already renewed it: nothing sent
    EXPECT_EQ(tokenRequests().size(), 1u);
    clock->advance(1s);
    EXPECT_TRUE(manager->isAccessTokenInvalidOrExpired());

    // A 401 elsewhere only marks the token expired (after an answer to a request with it proved the token).
    ASSERT_EQ(attend(), NetworkRequestOutcome::OK);
    // Without this proof the back-off from the last issue would still hold, and the attendance
    // below, at the same instant, would be throttled.
    manager->confirmAccessToken(manager->getAccessTokenHeader());
    manager->setAccessTokenAsExpired();
    EXPECT_TRUE(manager->isAccessTokenInvalidOrExpired());
    // The marked token is kept until a new one replaces it, so the header does not become empty in
    // between.
    EXPECT_FALSE(manager->getAccessTokenHeader().empty());
    ASSERT_EQ(attend(), NetworkRequestOutcome::OK);
    EXPECT_EQ(issuedGrants(), (std::vector<std::string>{"password", "refresh_token", "refresh_token"}));
}

TEST_F(AuthenticationManagerTest, BackOffDoublesUpToSixtySeconds) {
    // An attendance that fails for lack of credentials counts as an attempt and starts the first
    // wait of one second.
    EXPECT_EQ(attend(), NetworkRequestOutcome::NO_CREDENTIALS_TO_REQUEST_ACCESS_TOKEN_WITH);
    // The wait doubles from 1 to 32 seconds; the next step would be 64 and is capped at 60, where
    // it stays.
    for (auto wait : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}) {
        // One millisecond short of the wait, both attendances are throttled. They do not lengthen
        // it: one millisecond later, exactly at the limit, the next attempt goes through.
        clock->advance(wait - 1ms);
        EXPECT_EQ(attend(), NetworkRequestOutcome::TOO_MANY_ACCESS_TOKEN_REQUESTS) << wait.count();
        EXPECT_EQ(manager->attendToAccessToken(*connection).get_error_message(),
                  "Could not acquire access token due to throttling");
        clock->advance(1ms);
        EXPECT_EQ(attend(), NetworkRequestOutcome::NO_CREDENTIALS_TO_REQUEST_ACCESS_TOKEN_WITH) << wait.count();
    }
    // New credentials start afresh. A token is proven by an answer to a request that carried it, not by its
    // issue: until then the back-off holds, and a proof for another token changes nothing.
    manager->setCredentials("rider@example.test", "pw", "game-client");
    // Succeeds without moving the clock, though the loop's last attempt had just begun another
    // wait of 60 seconds.
    ASSERT_EQ(attend(), NetworkRequestOutcome::OK);
    manager->setAccessTokenAsExpired();
    // The token was issued but never proven, so asking for another at once is throttled. This
    // keeps a server that rejects each fresh token from causing an endless run of token requests.
    EXPECT_EQ(attend(), NetworkRequestOutcome::TOO_MANY_ACCESS_TOKEN_REQUESTS);
    manager->confirmAccessToken("Authorization: Bearer another");
    EXPECT_EQ(attend(), NetworkRequestOutcome::TOO_MANY_ACCESS_TOKEN_REQUESTS);
    manager->confirmAccessToken(manager->getAccessTokenHeader());
    EXPECT_EQ(attend(), NetworkRequestOutcome::OK);
    // One discovery in the whole test: the many attendances without credentials do not each ask
    // for the endpoint.
    EXPECT_EQ(backend->requestsFor("GET", "/api/auth").size(), 1u);
}

TEST_F(AuthenticationManagerTest, RefusedPasswordClearsUserAndLogsOut) {
    backend->configureIdentity(parseJsonText(R"({"users": {"rider@example.test": "right"}})"));
    manager->setCredentials("rider@example.test", "wrong", "game-client");
    // Set by hand so that the check below can see the refusal clear it.
    manager->setLoggedIn(true);
    auto refused = manager->attendToAccessToken(*connection);
    // The service answers 400 with invalid_grant. The caller sees this as unauthorized, while the
    // log line keeps the real status.
    EXPECT_EQ(refused.get_outcome(), NetworkRequestOutcome::HTTP_STATUS_UNAUTHORIZED);
    EXPECT_NE(refused.get_error_message().find("invalid_grant"), std::string::npos);
    EXPECT_TRUE(log.contains("Error acquiring access token (invalid_grant): [400]"));
    EXPECT_FALSE(manager->isLoggedIn());
    // Cleared, back-off included: the next attendance answers at once, without sending.
    EXPECT_EQ(attend(), NetworkRequestOutcome::NO_CREDENTIALS_TO_REQUEST_ACCESS_TOKEN_WITH);
    EXPECT_EQ(tokenRequests().size(), 1u);
}

TEST_F(AuthenticationManagerTest, FailuresOfTheTokenRequests) {
    struct Case {
        const char* name;
        ScriptedAnswer tokenAnswer;
        NetworkRequestOutcome outcome;
        // Tells whether user name and password survive the failure, which decides what the second
        // attendance in the loop can do.
        bool userKept;
    };
    std::string objectsTooDeep;
    // Each round opens one more object, giving 1500 levels, above JsonCpp's default limit of 1000.
    // JsonCpp throws when the limit is passed instead of returning an error, so these cases also
    // show that no exception leaves the attendance.
    for (int i = 0; i < 1500; ++i) objectsTooDeep += "{\"error\":";
    const std::string arraysTooDeep(1500, '[');
    // Only a verdict on the credentials discards them: invalid_client and a 403 are both reported
    // as unauthorized. Any other failure, such as a busy server, a broken answer or a 400 for
    // another reason, says nothing about the password, so it is kept. In the last case "abc" lacks
    // the three dot-separated parts of a JSON web token.
    const std::vector<Case> cases{
        {"client refused", ScriptedAnswer().status(401).json(parseJsonText(R"({"error": "invalid_client"})")),
         NetworkRequestOutcome::HTTP_STATUS_UNAUTHORIZED, false},
        {"forbidden", ScriptedAnswer().status(403).body("no"), NetworkRequestOutcome::HTTP_STATUS_UNAUTHORIZED, false},
        {"other bad request", ScriptedAnswer().status(400).json(parseJsonText(R"({"error": "invalid_request"})")),
         NetworkRequestOutcome::HTTP_STATUS_BAD_REQUEST, true},
        {"unavailable", ScriptedAnswer().status(503).body("busy"),
         NetworkRequestOutcome::HTTP_STATUS_SERVICE_UNAVAILABLE, true},
        {"not json", ScriptedAnswer().body("<html>"), NetworkRequestOutcome::JSON_PARSING_ERROR, true},
        {"nested too deep", ScriptedAnswer().body(arraysTooDeep), NetworkRequestOutcome::JSON_PARSING_ERROR, true},
        // A refusal whose body is no JSON is a plain bad request; past the parser's nesting limit as well.
        {"bad request, not json", ScriptedAnswer().status(400).body("<html>"),
         NetworkRequestOutcome::HTTP_STATUS_BAD_REQUEST, true},
        {"bad request, arrays too deep", ScriptedAnswer().status(400).body(arraysTooDeep),
         NetworkRequestOutcome::HTTP_STATUS_BAD_REQUEST, true},
        {"bad request, objects too deep", ScriptedAnswer().status(400).body(objectsTooDeep),
         NetworkRequestOutcome::HTTP_STATUS_BAD_REQUEST, true},
        {"not a token", ScriptedAnswer().json(parseJsonText(R"({"access_token": "abc", "refresh_token": "a.b.c"})")),
         NetworkRequestOutcome::JSON_WEB_TOKEN_PARSING_ERROR, true},
    };
    for (const auto& c : cases) {
        backend->clearScripts();
        // A new manager for each case, so that neither the back-off nor the credentials of the
        // case before carry over.
        manager = std::make_shared<QavraAuthenticationManager>(clock, backend->baseUrl());
        manager->setCredentials("rider@example.test", "pw", "game-client");
        // Just one answer is scripted; the second attendance is served by the identity service as
        // usual.
        backend->script("POST", backend->tokenPath(), {c.tokenAnswer});
        EXPECT_EQ(attend(), c.outcome) << c.name;
        // Steps over the first back-off wait of one second, which the failed attempt has started.
        clock->advance(1s);
        // With the user kept, the next attendance tries the password grant again (and succeeds).
        EXPECT_EQ(attend(), c.userKept ? NetworkRequestOutcome::OK
                                       : NetworkRequestOutcome::NO_CREDENTIALS_TO_REQUEST_ACCESS_TOKEN_WITH)
            << c.name;
    }
}

TEST_F(AuthenticationManagerTest, RefreshFailuresFallBackToThePasswordGrant) {
    struct Case {
        const char* name;
        std::vector<ScriptedAnswer> tokenAnswers;  // for the refresh
        bool tokenCleared;
    };
    // In the first case the service itself refuses the refresh token, since its memory was wiped
    // after the token was issued. In the second it is merely unavailable for one request. Both
    // have to end in a password grant within the same attendance.
    const std::vector<Case> cases{
        {"refused", {ScriptedAnswer().identity()}, true},  // the peer forgot its tokens: invalid_grant
        {"transfer failure", {ScriptedAnswer().status(503)}, false},
    };
    for (const auto& c : cases) {
        log.take();
        backend->resetIdentity();
        manager = std::make_shared<QavraAuthenticationManager>(clock, backend->baseUrl());
        manager->setCredentials("rider@example.test", "pw", "game-client");
        ASSERT_EQ(attend(), NetworkRequestOutcome::OK) << c.name;
        // Has to come after the first attendance, so that the manager holds a refresh token the
        // service no longer knows.
        if (c.tokenCleared) backend->resetIdentity();
        backend->script("POST", backend->tokenPath(), c.tokenAnswers);
        backend->resetRecord();
        manager->setAccessTokenAsExpired();
        std::unordered_set<std::string> gates;
        manager->consumeFeatureGateUpdate(gates);
        // The token was never confirmed, so the one-second wait that began with its issue has to
        // pass before the refresh.
        clock->advance(1s);
        EXPECT_EQ(attend(), NetworkRequestOutcome::OK) << c.name;
        auto posts = tokenRequests();
        // Both requests belong to one attendance: the failed refresh is followed by the password
        // grant at once, without a back-off between them.
        ASSERT_EQ(posts.size(), 2u) << c.name;
        // Index 1 is the grant type, as the fields are sent in alphabetical order and client_id
        // comes first.
        EXPECT_EQ(posts[0].formFields()[1].second, "refresh_token") << c.name;
        EXPECT_EQ(posts[1].formFields()[1].second, "password") << c.name;
        EXPECT_EQ(log.contains("Error refreshing access token: [400]"), c.tokenCleared) << c.name;
    }
    // Without user name (credentials from JSON) a refused refresh leaves nothing to fall back on.
    const std::string json = manager->getOauth2CredentialsString();
    // Makes the service forget the refresh token contained in the JSON string that was just saved.
    backend->resetIdentity();
    ASSERT_EQ(manager->setCredentials(json, "game-client")->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_TRUE(manager->isAccessTokenInvalidOrExpired());
    EXPECT_EQ(attend(), NetworkRequestOutcome::NO_CREDENTIALS_TO_REQUEST_ACCESS_TOKEN_WITH);
    // The refusal clears the imported access token too, so that no request can go out with it.
    EXPECT_TRUE(manager->getAccessTokenHeader().empty());
}

TEST_F(AuthenticationManagerTest, CredentialsFromJsonAreRefreshedFirst) {
    manager->setCredentials("rider@example.test", "pw", "game-client");
    ASSERT_EQ(attend(), NetworkRequestOutcome::OK);
    // The string holds the tokens but not the password, which is why the second manager below is
    // given user name and password separately.
    const std::string json = manager->getOauth2CredentialsString();

    auto other = std::make_shared<QavraAuthenticationManager>(clock, backend->baseUrl());
    EXPECT_EQ(other->setCredentials("not json", "game-client")->get_outcome(),
              NetworkRequestOutcome::JSON_PARSING_ERROR);
    // A string that cannot be parsed reports an error and leaves no token behind.
    EXPECT_TRUE(other->getAccessTokenHeader().empty());
    ASSERT_EQ(other->setCredentials(json, "Rider@example.test", "pw", "game-client")->get_outcome(),
              NetworkRequestOutcome::OK);
    // Importing and exporting give the same string, so a saved login survives being loaded and
    // stored again.
    EXPECT_EQ(other->getOauth2CredentialsString(), json);
    // An imported token is treated as expired whatever its real lifetime, as the manager cannot
    // tell how long ago it was issued. The first attendance therefore refreshes it, although a
    // password is at hand.
    EXPECT_TRUE(other->isAccessTokenInvalidOrExpired());
    ASSERT_EQ(other->attendToAccessToken(*connection).get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(issuedGrants(), (std::vector<std::string>{"password", "refresh_token"}));

    // Client credentials: acquired again when expired, never refreshed.
    other->setClientCredentials("service-client", "secret");
    ASSERT_EQ(other->attendToAccessToken(*connection).get_outcome(), NetworkRequestOutcome::OK);
    // Goes past the expiry limit, and also past any back-off wait, which is at most 60 seconds.
    clock->advance(300s);
    ASSERT_EQ(other->attendToAccessToken(*connection).get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(issuedGrants(),
              (std::vector<std::string>{"password", "refresh_token", "client_credentials", "client_credentials"}));
}

// A token answer speaks for the credentials it was asked with. When the game logs in as another rider or logs out
// while rider A's answer is on its way, that answer, good or refused, changes nothing: what the game set last
// holds, and the next attendance serves it.
TEST_F(AuthenticationManagerTest, AnswerForReplacedCredentialsChangesNothing) {
    // Two grants, two kinds of answer and three replacements give 12 rounds, each with its own
    // managers.
    enum class Grant { PASSWORD, REFRESH };
    enum class Replacement { RIDER_B, RIDER_B_FROM_TOKENS, LOG_OUT };
    const ScriptedAnswer refusal = ScriptedAnswer().status(400).json(parseJsonText(R"({"error": "invalid_grant"})"));
    // The rider whose token the Authorization line carries, as the identity service issued it.
    auto riderOf = [&](const std::string& line) {
        // Looks the token up in the service's own list of issued tokens, so the result does not
        // rest on anything the manager claims. An empty header gives "nobody", and a token the
        // service never issued gives "unknown".
        const Json::Value identity = backend->identity();
        for (const auto& issued : identity["issued"])
            if (line == "Authorization: Bearer " + issued["access_token"].asString())
                return issued["username"].asString();
        return std::string(line.empty() ? "nobody" : "unknown");
    };
    const std::vector<std::pair<Replacement, const char*>> replacements{
        {Replacement::RIDER_B, "rider B logs in"},
        {Replacement::RIDER_B_FROM_TOKENS, "rider B logs in with tokens"},
        {Replacement::LOG_OUT, "the game logs out"}};
    int number = 0;
    for (const Grant grant : {Grant::PASSWORD, Grant::REFRESH}) {
        for (const bool refused : {false, true}) {
            for (const auto& [replacement, replacementName] : replacements) {
                // Names the held answer, so that release() below lets go of the one scripted in
                // this round.
                const std::string name = std::to_string(++number);
                SCOPED_TRACE(std::string(grant == Grant::PASSWORD ? "password grant" : "refresh grant") +
                             (refused ? " refused" : " answered") + " after " + replacementName);
                backend->resetIdentity();
                backend->clearScripts();
                // Rider B's tokens, from a login of their own.
                auto elsewhere = std::make_shared<QavraAuthenticationManager>(clock, backend->baseUrl());
                elsewhere->setCredentials("rider-b@example.test", "pw-b", "game-client");
                ASSERT_EQ(elsewhere->attendToAccessToken(*connection).get_outcome(), NetworkRequestOutcome::OK);
                // Taken before the answer is scripted, so that rider B's login is served normally
                // and the tokens are valid in this round.
                const std::string tokensOfB = elsewhere->getOauth2CredentialsString();

                manager = std::make_shared<QavraAuthenticationManager>(clock, backend->baseUrl());
                manager->setCredentials("rider-a@example.test", "pw-a", "game-client");
                if (grant == Grant::REFRESH) {
                    ASSERT_EQ(attend(), NetworkRequestOutcome::OK);
                    // Proves the token so that the refresh can start at once; otherwise the
                    // back-off would throttle it and no request would reach the service.
                    manager->confirmAccessToken(manager->getAccessTokenHeader());
                    manager->setAccessTokenAsExpired();
                }
                manager->setLoggedIn(true);
                // Scripted after rider A's first login: set up earlier, the held answer would go
                // to that login and block the test before the grant it is meant for.
                backend->script(
                    "POST", backend->tokenPath(),
                    {(refused ? ScriptedAnswer(refusal) : ScriptedAnswer().identity()).holdUntilReleased(name)});
                // Clears the earlier logins from the record, so that the first token request seen
                // below is the one whose answer is held.
                backend->resetRecord();
                // Runs on a thread of its own because the attendance blocks until the answer is
                // released, and the credentials have to change in the meantime.
                auto attendance = std::async(std::launch::async, [&] { return attend(); });
                // Rider A's request has reached the identity service, which holds its answer.
                for (int i = 0; i < 3000 && tokenRequests().empty(); ++i) std::this_thread::sleep_for(5ms);
                ASSERT_EQ(tokenRequests().size(), 1u);
                switch (replacement) {
                    case Replacement::RIDER_B:
                        manager->setCredentials("rider-b@example.test", "pw-b", "game-client");
                        break;
                    case Replacement::RIDER_B_FROM_TOKENS:
                        ASSERT_EQ(manager->setCredentials(tokensOfB, "game-client")->get_outcome(),
                                  NetworkRequestOutcome::OK);
                        break;
                    case Replacement::LOG_OUT:
                        manager->resetCredentials();
                        break;
                }
                const bool loggedIn = replacement != Replacement::LOG_OUT;
                // Set before the release, so that a late refusal meant for rider A would be seen
                // if it logged rider B out.
                manager->setLoggedIn(loggedIn);
                backend->release(name);
                // The outcome of the overtaken attendance is left open; what counts is the state
                // it leaves behind.
                attendance.get();

                EXPECT_NE(riderOf(manager->getAccessTokenHeader()), "rider-a@example.test");
                EXPECT_EQ(manager->isLoggedIn(), loggedIn);
                if (replacement == Replacement::RIDER_B_FROM_TOKENS) {
                    // An exact match shows that neither the tokens nor any other part of the
                    // imported credentials was touched by the late answer.
                    EXPECT_EQ(manager->getOauth2CredentialsString(), tokensOfB);
                }
                if (replacement == Replacement::LOG_OUT) {
                    EXPECT_EQ(attend(), NetworkRequestOutcome::NO_CREDENTIALS_TO_REQUEST_ACCESS_TOKEN_WITH);
                    EXPECT_TRUE(manager->getAccessTokenHeader().empty());
                } else {
                    // Works without advancing the clock, so the overtaken attempt leaves no
                    // back-off behind for the new credentials.
                    EXPECT_EQ(attend(), NetworkRequestOutcome::OK);
                    EXPECT_EQ(riderOf(manager->getAccessTokenHeader()), "rider-b@example.test");
                }
            }
        }
    }
}

TEST_F(AuthenticationManagerTest, DiscoveryAnswerShapesTheTokenEndpoint) {
    // The default holds until a discovery answer brings another address.
    EXPECT_EQ(manager->getBaseWebUrl(), QavraAuthenticationManager::DEFAULT_BASE_WEB_URL);
    Json::Value settings;
    // Trailing slashes must not change the result: the token URL is the same as without one, and
    // the web address is stored without it.
    settings["auth_url"] = backend->baseUrl() + "/";
    settings["web_url"] = "https://web.example.test/";
    backend->configureIdentity(settings);
    manager->setCredentials("rider@example.test", "pw", "game-client");
    ASSERT_EQ(attend(), NetworkRequestOutcome::OK);
    EXPECT_EQ(manager->getTokenUrl(), backend->tokenUrl());
    EXPECT_EQ(manager->getBaseWebUrl(), "https://web.example.test");

    // A failed discovery is the attendance's result, and it is tried again next time.
    auto failing = std::make_shared<QavraAuthenticationManager>(clock, backend->baseUrl());
    failing->setCredentials("rider@example.test", "pw", "game-client");
    // One failing answer is scripted, so the next discovery succeeds. A failed discovery counts
    // for the back-off as well, hence the second that has to pass before the retry.
    backend->script("GET", "/api/auth", {ScriptedAnswer().status(404).body("gone")});
    EXPECT_EQ(failing->attendToAccessToken(*connection).get_outcome(), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND);
    EXPECT_TRUE(log.contains("Error finding authorization server: [404] gone"));
    clock->advance(1s);
    EXPECT_EQ(failing->attendToAccessToken(*connection).get_outcome(), NetworkRequestOutcome::OK);
}

TEST_F(AuthenticationManagerTest, CredentialsGoOnlyToAnHttpsTokenEndpoint) {
    // Lets the connection itself use plain http, so that the refusal below comes from the
    // manager's own check of the endpoint. The connection is requested again because the setting
    // has to be in place first.
    factory.setAllowPlainHttp(true);
    connection = factory.instance(backend->caPath().string(), false, false, 20, 300, HttpConnection::SEQUENTIAL);
    Json::Value settings;
    settings["auth_url"] = backend->httpBaseUrl();
    backend->configureIdentity(settings);
    manager->setCredentials("rider@example.test", "pw", "game-client");
    auto refused = manager->attendToAccessToken(*connection);
    EXPECT_EQ(refused.get_outcome(), NetworkRequestOutcome::UNEXPECTED_HTTP_RESPONSE);
    EXPECT_EQ(refused.get_error_message(), "Token endpoint is not https");
    // The refused address is not stored, so the next attendance asks for the endpoint again and
    // can pick up a corrected one.
    EXPECT_TRUE(manager->getTokenUrl().empty());
    EXPECT_TRUE(tokenRequests().empty());

    // Loopback tests may allow plain http, for loopback hosts only.
    manager->setAllowPlainHttpLoopbackTokenEndpoint(true);
    // What stands before the @ is user information, so the host here is other.example.test and not
    // the loopback address. A check that just looked at the start of the address would let the
    // credentials out.
    settings["auth_url"] = "http://127.0.0.1@other.example.test";
    backend->configureIdentity(settings);
    clock->advance(1s);
    EXPECT_EQ(attend(), NetworkRequestOutcome::UNEXPECTED_HTTP_RESPONSE);
    settings["auth_url"] = backend->httpBaseUrl();
    backend->configureIdentity(settings);
    // The second failure in a row doubles the wait from one second to two.
    clock->advance(2s);
    EXPECT_EQ(attend(), NetworkRequestOutcome::OK);
    auto posts = tokenRequests();
    // Three attendances but one token request: nothing was sent to the two refused endpoints.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].scheme, "http");
}

TEST_F(AuthenticationManagerTest, FeatureGatesAreHandedOverOncePerChange) {
    backend->configureIdentity(parseJsonText(R"({"feature_gates": ["gate-a", "gate-b"]})"));
    std::unordered_set<std::string> gates;
    // A new manager has no change to report.
    EXPECT_FALSE(manager->consumeFeatureGateUpdate(gates));
    manager->setCredentials("rider@example.test", "pw", "game-client");  // clearing counts as a change
    EXPECT_TRUE(manager->consumeFeatureGateUpdate(gates));
    EXPECT_TRUE(gates.empty());
    ASSERT_EQ(attend(), NetworkRequestOutcome::OK);
    EXPECT_TRUE(manager->consumeFeatureGateUpdate(gates));
    // The caller's set is replaced, not added to: here it goes from empty to the two gates, and
    // after the reset below it is empty again.
    EXPECT_EQ(gates, (std::unordered_set<std::string>{"gate-a", "gate-b"}));
    // Reading the update uses it up, so the same gates are not reported twice.
    EXPECT_FALSE(manager->consumeFeatureGateUpdate(gates));
    manager->resetCredentials();
    EXPECT_TRUE(manager->consumeFeatureGateUpdate(gates));
    EXPECT_TRUE(gates.empty());
    EXPECT_TRUE(manager->getOauthClient().empty());
}

TEST_F(AuthenticationManagerTest, RefreshListenersAreCalledOnceEachWhileAlive) {
    auto first = std::make_shared<CountingListener>();
    auto second = std::make_shared<CountingListener>();
    manager->registerTokenRefreshListener(first);
    // Registering the same listener twice must still give one call per refresh.
    manager->registerTokenRefreshListener(first);
    manager->registerTokenRefreshListener(second);
    // An empty weak pointer is accepted and skipped when the listeners are called.
    manager->registerTokenRefreshListener(std::weak_ptr<CountingListener>());
    manager->setCredentials("rider@example.test", "pw", "game-client");
    ASSERT_EQ(attend(), NetworkRequestOutcome::OK);
    // Marks the token as expired and calls the listeners before it returns; the renewal itself is
    // left to a later attendance.
    manager->requestProactiveRefresh();
    EXPECT_TRUE(manager->isAccessTokenInvalidOrExpired());
    EXPECT_EQ(first->calls, 1);
    EXPECT_EQ(second->calls, 1);
    // Destroys the second listener, as the manager holds it only weakly. The next round has to
    // pass over it and still reach the first.
    second.reset();
    manager->requestProactiveRefresh();
    EXPECT_EQ(first->calls, 2);
}
