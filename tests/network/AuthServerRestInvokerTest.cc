// The authentication-server client against the loopback backend: the log-in request with its relay secret, the
// reply handling, log-out and the password reset.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "LogCapture.h"
#include "QavraNetwork/NetworkClientOptions.h"
#include "BackendFixture.h"
#include "rest/AuthServerRestInvoker.h"

using namespace backend_test;

namespace {

const std::string MACHINE_ID = "2-0a0b0c0d-1111-2222-3333-444455556666";
const std::string LOGIN_PATH = "/api/users/login";
const std::string LOGOUT_PATH = "/api/users/logout";
const std::string RESET_PATH = "/api/users/reset-password-email";

class FixedMachineId : public MachineIdProvider {
public:
    // Returns a reference, so the string has to outlive the provider; the constant at namespace
    // level does.
    const std::string& getValue() const override { return MACHINE_ID; }
};

std::string loginReply(bool relaySession) {
    qavra::protobuf::LoginResponse reply;
    // An id the client must not adopt: the request test checks that the callback gets the id from
    // the client's own X-Qavra-Session-Id header instead.
    reply.set_session_id("server-made-id");
    reply.mutable_per_session_info()->set_relay_server_url("https://relay.test");
    if (relaySession) {
        reply.set_relay_session_id(4242);
        // A negative lifetime has to reach the callback as it is, -90 in and -90 out, neither
        // clamped to 0 nor turned into a large unsigned number.
        reply.set_relay_session_expires_in(-90);
    }
    auto* level = reply.mutable_economy_config()->add_cycling_level_table();
    level->set_level(2);
    level->set_xp(1000);
    level->set_drops(50);
    return reply.SerializeAsString();
}

// Error text in the protobuf form the client decodes. A body that is not such a message, like
// "plain refusal" below, is expected to be reported as raw text instead.
std::string errorBody(const std::string& message) {
    qavra::protobuf::HErrorMessageProtobuf body;
    body.set_message(message);
    return body.SerializeAsString();
}

// Uses EXPECT_TRUE because GoogleTest's fatal ASSERT macros return without a value and so cannot
// be used in a function that returns one. After a failed parse the caller goes on with whatever
// was decoded.
qavra::protobuf::LoginRequest sentLogin(const RecordedRequest& request) {
    qavra::protobuf::LoginRequest sent;
    EXPECT_TRUE(sent.ParseFromString(request.body));
    return sent;
}

class AuthServerClient : public ServiceClientTest {
protected:
    void SetUp() override {
        ServiceClientTest::SetUp();
        // Set before makeClient(), which hands this manager both to the client and to its
        // experiments invoker.
        manager = sequential();
        client = makeClient(AuthServerRestInvoker::generateRelayKey);
    }
    // The key generator is a parameter so that a test can swap in one that fails; SetUp() passes
    // the real one. The other collaborators stay the same.
    std::unique_ptr<AuthServerRestInvoker> makeClient(AuthServerRestInvoker::RelayKeyGenerator generator) {
        return std::make_unique<AuthServerRestInvoker>(std::make_shared<FixedMachineId>(), auth, manager,
                                                       std::make_shared<ExperimentsRestInvoker>(manager, url("")),
                                                       url(""), std::move(generator));
    }
    // A log-in answered by `answer`; the callback's record is kept when it is called.
    NetworkResponsePtr<std::string> logIn(const ScriptedAnswer& answer, const std::vector<std::string>& pairs = {},
                                          const LoginOptions& options = {}) {
        // Scripts one answer, sends the log-in and blocks until the reply has been handled. The
        // callback captures this, which holds because get() returns only once the response is
        // there.
        backend->script("POST", LOGIN_PATH, {answer});
        return client
            ->logIn(pairs, options,
                    [this](const AuthServerRestInvoker::OnLoggedInInfo& info) {
                        // The flag must be sampled here, inside the callback: by the time get()
                        // returns after a success, it is already set.
                        loggedInWhileCalled = auth->isLoggedIn();
                        // The record arrives by reference, so it is copied to be examined after
                        // the callback has returned.
                        received = std::make_unique<AuthServerRestInvoker::OnLoggedInInfo>(info);
                    })
            .get();
    }

    std::shared_ptr<QavraHttpConnectionManager> manager;
    std::unique_ptr<AuthServerRestInvoker> client;
    // Null until a callback has run. logIn() does not clear it, so a test that expects no callback
    // after an earlier success has to reset it first.
    std::unique_ptr<AuthServerRestInvoker::OnLoggedInInfo> received;
    // Starts as true so that a test expecting false also fails when the callback never ran.
    bool loggedInWhileCalled = true;
};

TEST_F(AuthServerClient, LogInRequestCarriesPairsOptionsAndTheRelaySecret) {
    struct Case {
        std::vector<std::string> pairs;
        LoginOptions options;
        std::vector<std::pair<std::string, std::string>> properties;
    };
    // Names and values alternate in the flat list. In the second case five strings give the pairs
    // a=1 and b=2, the odd last one is dropped, and the machine id is added at the end. With an
    // empty list the machine id is the only property.
    const std::vector<Case> cases{
        {{}, {}, {{"Machine Id", MACHINE_ID}}},
        {{"a", "1", "b", "2", "dangling"},
         {false, true, true, true, 7},
         {{"a", "1"}, {"b", "2"}, {"Machine Id", MACHINE_ID}}},
    };
    for (const auto& c : cases) {
        // Without the reset, the second round would find two log-in requests where only() looks
        // for one.
        backend->resetRecord();
        const auto response = logIn(ScriptedAnswer().body(loginReply(true)), c.pairs, c.options);
        ASSERT_EQ(response->get_outcome(), NetworkRequestOutcome::OK) << response->get_error_message();
        const auto request = only("POST", LOGIN_PATH);
        EXPECT_EQ(request.header("Content-Type"), "application/x-protobuf-lite; version=2.0");
        EXPECT_EQ(request.header("Accept"), "application/x-protobuf-lite");
        // rfind with position 0 tests for a prefix: it gives 0 if the header starts with "Bearer "
        // and npos otherwise.
        EXPECT_EQ(request.header("Authorization").rfind("Bearer ", 0), 0u);
        ASSERT_TRUE(received);
        // The session id is made by the client, sent in this header and handed to the callback.
        // The id in the server's reply is not used for it.
        EXPECT_EQ(request.header("X-Qavra-Session-Id"), received->sessionId);
        EXPECT_NE(received->sessionId, "server-made-id");

        const auto sent = sentLogin(request);
        ASSERT_TRUE(sent.has_analytics_event_properties());
        // The event carries properties but no name; the field must be absent, not merely empty.
        EXPECT_FALSE(sent.analytics_event_properties().has_analytics_event_name());
        // Collected into a vector of pairs so that the comparison covers the order and any
        // duplicates as well as the contents.
        std::vector<std::pair<std::string, std::string>> properties;
        for (const auto& p : sent.analytics_event_properties().analytics_event_property()) {
            properties.emplace_back(p.property(), p.value());
        }
        EXPECT_EQ(properties, c.properties);
        // Every option goes out, false and 0 included.
        ASSERT_TRUE(sent.has_use_computed_economy_config() && sent.has_recompute_economy_config() &&
                    sent.has_force_simultaneous_login() && sent.has_xp_table_version());
        EXPECT_EQ(sent.use_computed_economy_config(), c.options.useComputedEconomyConfig);
        EXPECT_EQ(sent.recompute_economy_config(), c.options.recomputeEconomyConfig);
        EXPECT_EQ(sent.force_simultaneous_login(), c.options.forceSimultaneousLogin);
        EXPECT_EQ(sent.xp_table_version(), c.options.xpTableVersion);
        EXPECT_EQ(sent.relay_secret().size(), 16u);
        // The client keeps the secret it sent, because the relay session set up by the reply
        // depends on both sides having the same 16 bytes.
        EXPECT_EQ(sent.relay_secret(), client->getSecretKey());
    }
}

TEST_F(AuthServerClient, SuccessfulReplyBuildsTheSessionRecordBeforeTheFlagIsSet) {
    const auto response = logIn(ScriptedAnswer().body(loginReply(true)));
    ASSERT_EQ(response->get_outcome(), NetworkRequestOutcome::OK);
    ASSERT_TRUE(received);
    // Order of a successful log-in: the callback runs while isLoggedIn() is still false, then the
    // flag is set, and then the future becomes ready. Code in the callback therefore cannot rely
    // on the flag.
    EXPECT_FALSE(loggedInWhileCalled);
    EXPECT_TRUE(auth->isLoggedIn());
    // The payload is the client's own OAuth credentials string, not the body of the server's
    // reply.
    EXPECT_EQ(response->get_payload(), auth->getOauth2CredentialsString());
    EXPECT_FALSE(response->get_payload().empty());
    EXPECT_EQ(received->perSessionInfo.relay_server_url(), "https://relay.test");
    EXPECT_EQ(received->economyConfig.cycling_level_table_size(), 1);
    EXPECT_EQ(received->encryptionInfo.relaySessionId, 4242u);
    EXPECT_EQ(received->encryptionInfo.relaySessionExpiresIn, -90);
    // The callback's secret and the client's are the same, so the relay channel encrypts with the
    // key the server was sent.
    EXPECT_EQ(received->encryptionInfo.secret, client->getSecretKey());
    EXPECT_EQ(received->encryptionInfo.secret.size(), 16u);
}

// Each log-in restarts the relay channels from connection id 0, so a secret used twice would repeat IVs.
TEST_F(AuthServerClient, EveryLogInSendsASecretOfItsOwnAndAReplyWithoutRelaySessionClearsIt) {
    // Holds the secrets of the log-ins whose reply had a relay session: the first, second and
    // fourth. Entry 2 therefore belongs to request 3.
    std::vector<std::string> handed;
    ASSERT_EQ(logIn(ScriptedAnswer().body(loginReply(true)))->get_outcome(), NetworkRequestOutcome::OK);
    ASSERT_TRUE(received);
    handed.push_back(received->encryptionInfo.secret);
    ASSERT_EQ(logIn(ScriptedAnswer().body(loginReply(true)))->get_outcome(), NetworkRequestOutcome::OK);
    handed.push_back(received->encryptionInfo.secret);
    // An empty reply: no session info, no economy configuration, no relay session.
    ASSERT_EQ(logIn(ScriptedAnswer().body(""))->get_outcome(), NetworkRequestOutcome::OK);
    // Zero bytes are a valid protobuf message with every field unset, so this log-in succeeds and
    // the callback runs. Without a relay session in the reply there is no use for the secret, and
    // it is dropped both from the record and from the client.
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->encryptionInfo.secret.empty());
    EXPECT_EQ(received->encryptionInfo.relaySessionId, 0u);
    EXPECT_EQ(received->encryptionInfo.relaySessionExpiresIn, 0);
    // A serialized size of 0 means that no field is set, so nothing is left over from the previous
    // log-in's record.
    EXPECT_EQ(received->perSessionInfo.ByteSizeLong(), 0u);
    EXPECT_EQ(received->economyConfig.ByteSizeLong(), 0u);
    EXPECT_TRUE(client->getSecretKey().empty());
    ASSERT_EQ(logIn(ScriptedAnswer().body(loginReply(true)))->get_outcome(), NetworkRequestOutcome::OK);
    handed.push_back(received->encryptionInfo.secret);

    const auto requests = backend->requestsFor("POST", LOGIN_PATH);
    ASSERT_EQ(requests.size(), 4u);
    std::set<std::string> sent;
    for (const auto& request : requests) {
        // The third request carried a secret too: the client cannot know beforehand that the reply
        // will have no relay session.
        EXPECT_EQ(sentLogin(request).relay_secret().size(), 16u);
        sent.insert(sentLogin(request).relay_secret());
    }
    // A set drops duplicates, so 4 entries for 4 requests means that no secret was repeated.
    EXPECT_EQ(sent.size(), 4u);
    // The session gets the secret its own request carried.
    EXPECT_EQ(handed[0], sentLogin(requests[0]).relay_secret());
    EXPECT_EQ(handed[1], sentLogin(requests[1]).relay_secret());
    EXPECT_EQ(handed[2], sentLogin(requests[3]).relay_secret());
}

TEST_F(AuthServerClient, FailedReplyResetsTheCredentialsWithoutTheCallback) {
    struct Case {
        ScriptedAnswer answer;
        NetworkRequestOutcome outcome;
        std::string message;
        bool logged;
    };
    // Four ways to fail. A 409 gets a fixed message in place of the body's "taken" and is not
    // logged as a missing session. The 503 body is decoded for its message, while the 403 body is
    // no protobuf and is used as plain text. The last answer has status 200, but its bytes all
    // have the continuation bit set, so the first varint never ends and decoding fails.
    const std::vector<Case> cases{
        {ScriptedAnswer().status(409).body(errorBody("taken")), NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS,
         "User already has a session", false},
        {ScriptedAnswer().status(503).body(errorBody("maintenance")),
         NetworkRequestOutcome::HTTP_STATUS_SERVICE_UNAVAILABLE, "maintenance", true},
        {ScriptedAnswer().status(403).body("plain refusal"), NetworkRequestOutcome::HTTP_STATUS_FORBIDDEN,
         "plain refusal", true},
        {ScriptedAnswer().body("\xff\xff\xff"), NetworkRequestOutcome::PROTOBUF_FAILURE_TO_DECODE,
         "Failed to decode protobuf", true},
    };
    for (const auto& c : cases) {
        // Set anew in each round because the failure before it wiped the credentials.
        auth->setCredentials("rider@example.test", "pw-Secret-4711", "game-client");
        received.reset();
        // Created inside the loop so that a line logged in an earlier round cannot satisfy or
        // spoil the check for this one.
        LogCapture log;
        const auto response = logIn(c.answer);
        EXPECT_EQ(response->get_outcome(), c.outcome);
        EXPECT_EQ(response->get_error_message(), c.message);
        EXPECT_FALSE(received);
        EXPECT_FALSE(auth->isLoggedIn());
        EXPECT_TRUE(auth->getOauthClient().empty());
        EXPECT_EQ(log.contains("Couldn't obtain a session id from the server."), c.logged) << c.message;
    }
}

TEST_F(AuthServerClient, WrongCredentialsEndBeforeTheLogInRequest) {
    backend->configureIdentity(qavra::test::parseJsonText(R"({"users": {"rider@example.test": "right"}})"));
    const auto response = logIn(ScriptedAnswer().body(loginReply(true)));
    EXPECT_NE(response->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_FALSE(received);
    // logIn() did script an answer for the log-in path, but the attempt ended at the access token,
    // so it was never asked for.
    EXPECT_TRUE(backend->requestsFor("POST", LOGIN_PATH).empty());
}

TEST_F(AuthServerClient, FailingKeyGenerationLogsAndSendsTheLogInWithoutSecret) {
    // The generator reports failure through its return value and puts the reason into the second
    // argument, which ends up in the first of the two log lines.
    client = makeClient([](std::string&, std::string& errorText) {
        errorText = "generator refused";
        return false;
    });
    LogCapture log;
    ASSERT_EQ(logIn(ScriptedAnswer().body(loginReply(true)))->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_TRUE(log.contains("Failed to get secret key: generator refused"));
    EXPECT_TRUE(log.contains("Failed to get secret key. Cannot log in."));
    // The field is left out altogether, not sent empty. The reply still has a relay session, yet
    // the callback's secret stays empty.
    EXPECT_FALSE(sentLogin(only("POST", LOGIN_PATH)).has_relay_secret());
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->encryptionInfo.secret.empty());
}

TEST_F(AuthServerClient, ConcurrentDefinitionsMakeOneSecret) {
    // Sized before the threads start, because each one writes through a reference to its own slot.
    // Separate slots need no lock, but the vector must not grow while they run.
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&] {
            client->defineSecretKey();
            slot = client->getSecretKey();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(seen[0].size(), 16u);
    // One distinct value means that defineSecretKey() keeps a key that is already there, even in a
    // race. The size check before it rules out four empty strings, which would also count as one.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
}

TEST_F(AuthServerClient, LogOutWhileLoggedOutAnswersAtOnce) {
    bool called = false;
    auto future = client->logOut([&] { called = true; });
    // Checked before the future is touched: with nobody logged in, the callback runs within
    // logOut() itself, on the caller's thread.
    EXPECT_TRUE(called);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto response = future.get();
    EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::NOT_LOGGED_IN);
    EXPECT_EQ(response->get_error_message(), "Not logged in");
    EXPECT_TRUE(backend->requestsFor("POST", LOGOUT_PATH).empty());
}

TEST_F(AuthServerClient, LogOutPostsTheRefreshFormAndResetsWhateverTheAnswer) {
    for (const int status : {204, 503}) {
        SCOPED_TRACE(status);
        // Needed in each round because the log-out before it cleared them. The space and the slash
        // in the client id must appear as %20 and %2F in the form.
        auth->setCredentials("rider@example.test", "pw-Secret-4711", "game client/1");
        ASSERT_EQ(logIn(ScriptedAnswer().body(loginReply(true)))->get_outcome(), NetworkRequestOutcome::OK);
        // Read now, because the log-out resets the credentials and the token with them.
        const std::string refreshToken = auth->getRefreshToken();
        ASSERT_FALSE(refreshToken.empty());
        // Drops the requests of the log-in, so that what is on record afterwards comes from the
        // log-out.
        backend->resetRecord();
        backend->script("POST", LOGOUT_PATH, {ScriptedAnswer().status(status).body(status == 204 ? "" : "busy")});
        // Allowed while displaced: a displaced player may still log out.
        displaced->store(true);
        std::atomic<bool> called{false};
        const auto response = client->logOut([&] { called = true; }).get();
        // Cleared again before the next round, whose log-in would otherwise be refused.
        displaced->store(false);
        EXPECT_TRUE(called);
        // The local session ends for the 503 as well: a server that cannot be reached or refuses
        // must not keep the player logged in. The response still reports the failure.
        EXPECT_FALSE(auth->isLoggedIn());
        EXPECT_TRUE(auth->getOauthClient().empty());
        const auto request = only("POST", LOGOUT_PATH);
        EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(request.header("Accept"), "*/*");
        EXPECT_EQ(request.body,
                  "client_id=game%20client%2F1&grant_type=refresh_token&refresh_token=" + refreshToken);
        if (status == 204) {
            EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::OK);
            EXPECT_EQ(response->get_payload(), auth->getOauth2CredentialsString());
        } else {
            EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_SERVICE_UNAVAILABLE);
            EXPECT_EQ(response->get_error_message(), "busy");
        }
    }
}

TEST_F(AuthServerClient, ResetPasswordEscapesTheAddressAndNeedsNoToken) {
    auth->resetCredentials();
    displaced->store(true);
    // The plus sign and the at sign are escaped to %2B and %40; an unescaped plus would be read as
    // a space in a form. Letters, digits and - . _ ~ stay as they are, and an empty address is
    // still sent, as an empty field.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"rider+1@example.test", "username=rider%2B1%40example.test"},
        {"Az09-._~", "username=Az09-._~"},
        {"", "username="},
    };
    for (const auto& [email, body] : cases) {
        backend->resetRecord();
        backend->script("PUT", RESET_PATH, {ScriptedAnswer().status(204)});
        EXPECT_EQ(outcomeOf(client->resetPassword(email)), NetworkRequestOutcome::OK) << email;
        const auto request = only("PUT", RESET_PATH);
        EXPECT_EQ(request.body, body);
        EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_FALSE(request.hasHeader("Authorization"));
    }
    displaced->store(false);
}

TEST_F(AuthServerClient, DisplacedSessionRefusesTheLogIn) {
    // Unlike log-out and the password reset, which work while displaced, a log-in is refused in
    // that state.
    expectRefusedWhileDisplaced({{"logIn", [&] { return outcomeOf(client->logIn({}, {}, [](const auto&) {})); }}});
}

// The relay secret, the refresh token and the password never reach a copy for the companion app.
TEST_F(AuthServerClient, SecretsStayOutOfTheSniffedCopies) {
    auto probe = std::make_shared<SnifferProbe>();
    sniffer->setAuxiliaryController(probe);
    ASSERT_EQ(logIn(ScriptedAnswer().body(loginReply(true)))->get_outcome(), NetworkRequestOutcome::OK);
    // Both values are read between log-in and log-out, as the log-out clears the credentials they
    // would be compared with.
    const std::string secret = client->getSecretKey();
    const std::string refreshToken = auth->getRefreshToken();
    backend->script("POST", LOGOUT_PATH, {ScriptedAnswer().status(204)});
    ASSERT_EQ(outcomeOf(client->logOut([] {})), NetworkRequestOutcome::OK);
    const auto copies = probe->waitFor(4);  // token grant, log-in, log-out and at least the discovery
    // Without these flags the loop would also pass if neither request had been copied at all. The
    // copies must exist, with the address but without the body.
    bool sawLogIn = false, sawLogOut = false;
    for (const auto& copy : copies) {
        const auto& http = copy->http_request();
        const std::string wire = copy->SerializeAsString();
        for (const auto& hidden : {secret, refreshToken, std::string("pw-Secret-4711")}) {
            EXPECT_EQ(wire.find(hidden), std::string::npos) << http.url();
        }
        if (http.url().find(LOGIN_PATH) != std::string::npos) {
            sawLogIn = true;
            EXPECT_FALSE(http.has_request());
        }
        if (http.url().find(LOGOUT_PATH) != std::string::npos) {
            sawLogOut = true;
            EXPECT_FALSE(http.has_request());
        }
    }
    EXPECT_TRUE(sawLogIn);
    EXPECT_TRUE(sawLogOut);
}

}  // namespace
