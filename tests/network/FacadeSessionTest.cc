// The facade's session against the loopback backend: the log-in forms, the session that a log-in builds and a
// log-out takes down, the own profile, the displacement handler and the companion link named by the options.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CompanionPhone.h"
#include "facade/NetworkClientImpl.h"
#include "http/CurlHttpConnectionFactory.h"
#include "machine-id/MachineIdProvider.h"
#include "peers/BackendServer.h"
#include "support/TestEnv.h"
#include "util/Logger.h"

using namespace qavra_network;
using qavra::test::BackendServer;
using qavra::test::CompanionPhone;
using qavra::test::eventually;
using qavra::test::ScriptedAnswer;

namespace {

// These strings key both the scripted answers and the lookups of received requests. They must
// match what the client asks for, since an "is empty" check on a mistyped path would pass without
// proving anything.
const std::string LOGIN_PATH = "/api/users/login";
const std::string LOGOUT_PATH = "/api/users/logout";
const std::string MY_PROFILE_PATH = "/api/profiles/me";

// Hands the facade a constant machine id, so that no test depends on the host it runs on. getValue
// returns a reference to the member, which stays valid as long as the provider object does.
class FixedMachineId : public MachineIdProvider {
public:
    const std::string& getValue() const override { return id; }
    const std::string id = "2-0a0b0c0d-1111-2222-3333-444455556666";
};

// Builds the serialized body of a successful log-in. The session id, network time and relay URL
// vary by test; the rest is fixed. The single economy row (level 2, xp 1000, drops 50) lets a test
// tell a session's configuration, with one row, from the empty one after a log-out.
std::string loginReply(const std::string& sessionId, long long networkTime, const std::string& relayUrl) {
    qavra::protobuf::LoginResponse reply;
    reply.set_session_id(sessionId);
    reply.mutable_per_session_info()->set_relay_server_url(relayUrl);
    reply.mutable_per_session_info()->set_network_time_in_seconds(networkTime);
    reply.set_relay_session_id(4242);
    reply.set_relay_session_expires_in(90);
    auto* level = reply.mutable_economy_config()->add_cycling_level_table();
    level->set_level(2);
    level->set_xp(1000);
    level->set_drops(50);
    return reply.SerializeAsString();
}

// Builds the serialized body of an own-profile answer. The two ids are separate parameters so that
// a test can change the public id while the player id stays the same, and so see which of them
// makes the client store new values.
std::string profileReply(long long playerId, const std::string& publicId) {
    qavra::protobuf::PlayerProfile profile;
    profile.set_player_id(playerId);
    profile.set_public_id(publicId);
    profile.set_use_metric(true);
    return profile.SerializeAsString();
}

// Collects what the client logs, so that tests can check events with no other visible trace, such
// as the making of a TCP client. The mutex is needed because client threads may append while the
// test thread searches.
class Lines {
public:
    // The returned function captures this object by pointer and not its lines by value. It may
    // therefore be called only while this object lives, and the object must not be moved or copied
    // in the meantime.
    std::function<void(char*)> sink() {
        return [this](char* text) {
            std::lock_guard lock(mutex);
            lines.emplace_back(text);
        };
    }
    // Index of the first line holding the fragment, or -1.
    int indexOf(const std::string& fragment) {
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(fragment) != std::string::npos) return static_cast<int>(i);
        }
        return -1;
    }
    // Counts lines, not occurrences: a line that holds the fragment twice adds one. Matching is by
    // substring, so a short fragment such as "Player ID: 7" counts the lines for 77 and for 78
    // alike.
    int count(const std::string& fragment) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(fragment) != std::string::npos;
        }));
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Gives each test its own backend, log and home, and leaves the making of the facade to the test,
// because some tests need one that is not initialised or whose initialisation fails. Tests in the
// usual case call start() first and then logIn().
class FacadeSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() { NetworkClientImpl::globalInitialize(); }

    // Every line counts, repeated ones too.
    void SetUp() override { Logger::setSkipDuration(std::chrono::seconds(0)); }
    // The order matters. The facade goes first, while the sink is still registered and the log
    // still exists, so its last lines have somewhere to go. The empty function then replaces the
    // sink that points into this fixture, and the logger's process-wide settings are put back for
    // the tests that follow.
    void TearDown() override {
        facade.reset();
        Logger::registerLoggingFunction({});
        Logger::setSkipDuration(skipDuration);
        Logger::resetSkipMessages();
    }

    // Read when the fixture is constructed, which is before SetUp sets the duration to zero, so it
    // holds the value that TearDown has to restore.
    const std::chrono::seconds skipDuration = Logger::getSkipDuration();

    // Makes and initialises a facade against the backend, logging into the fixture's log. On a
    // repeated call the new object is constructed first, then the assignment destroys the old one,
    // and only then is the new one initialised. The returned reference dies with the next start()
    // or facade.reset().
    NetworkClientImpl& start(NetworkClientOptions options = httpOnly()) {
        facade = std::make_unique<NetworkClientImpl>(std::make_shared<FixedMachineId>(),
                                                     std::make_shared<CurlHttpConnectionFactory>());
        facade->initialize(backend.baseUrl(), backend.caPath().string(), log.sink(), "1.0", options);
        return *facade;
    }

    static NetworkClientOptions httpOnly() {
        NetworkClientOptions options;
        options.setHttpOnly(true);
        return options;
    }

    // HTTP only, with the companion link to the phone for player 4242.
    static NetworkClientOptions withPhone(const CompanionPhone& phone) {
        auto options = httpOnly();
        options.setPhoneAddressHost("127.0.0.1");
        options.setPhoneAddressPort(static_cast<unsigned>(phone.port()));
        // Unlike the player ids 77 and 78 that the tests put in profiles, this id comes from the
        // options alone. A frame that carries 4242 therefore shows that the link was built from
        // the options and not from a fetched profile.
        options.setPhoneAddressPlayerId(4242);
        return options;
    }

    // Scripts one log-in answer and blocks until the client has handled it, so the session is in
    // place when this returns. It needs a facade that exists. Tests that want a log-in still under
    // way call the facade directly instead. The relay URL points back at the same backend.
    NetworkResponsePtr<std::string> logIn(const std::string& sessionId = "first-session", long long networkTime = 5000) {
        backend.script("POST", LOGIN_PATH, {ScriptedAnswer().body(loginReply(sessionId, networkTime, backend.baseUrl() + "/relay/"))});
        return facade->logInWithEmailAndPassword("rider@example.test", "pw", {}, LoginOptions{}, "game-client").get();
    }

    // Members are destroyed in reverse order of declaration, so the facade goes before the log it
    // writes to, the backend it talks to and the home folder. Keep the facade last, even though
    // TearDown already resets it in the normal course.
    qavra::test::ScopedHome home;
    BackendServer backend;
    Lines log;
    std::unique_ptr<NetworkClientImpl> facade;
};

TEST_F(FacadeSession, NoLogInFormsAnswerAtOnceAndSendNothing) {
    auto& client = start();
    LoginOptions options;
    // The credentials passed below are filled in as for a real log-in, so this flag is what has to
    // stop the request. Both calls are made while the list is built, before the loop body runs for
    // the first time.
    options.noLogIn = true;
    for (const auto& response :
         {client.logInWithEmailAndPassword("rider@example.test", "pw", {}, options, "game-client").get(),
          client.logInWithClientCredentials("service", "secret", {}, options).get()}) {
        EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::NO_LOG_IN_ATTEMPTED);
        EXPECT_EQ(response->get_error_message(), "Good luck, soldier");
    }
    EXPECT_TRUE(backend.requestsFor("POST", LOGIN_PATH).empty());
    EXPECT_EQ(client.getSessionId(), "");
}

TEST_F(FacadeSession, LogInFormsBeforeInitialisationAnswerTwo) {
    // Built by hand because start() would also initialise it, and this test is about the state
    // between construction and initialisation.
    facade = std::make_unique<NetworkClientImpl>(std::make_shared<FixedMachineId>(),
                                                 std::make_shared<CurlHttpConnectionFactory>());
    // The calls sit in one list so that every get() must return before the checks begin. An
    // uninitialised facade has to hand out futures that are answered, not ones that wait for
    // services that do not exist yet.
    const std::vector<NetworkResponsePtr<std::string>> answers{
        facade->logInWithEmailAndPassword("a", "b", {}, LoginOptions{}, "c").get(),
        facade->logInWithClientCredentials("a", "b", {}, LoginOptions{}).get(),
        facade->logInWithOauth2Credentials("{}", {}, LoginOptions{}, "c").get(),
        facade->logIn("{}", "a", "b", {}, LoginOptions{}, "c").get(),
        facade->logOut().get()};
    for (const auto& answer : answers) {
        EXPECT_EQ(answer->get_outcome(), NetworkRequestOutcome::NOT_INITIALIZED);
        EXPECT_EQ(answer->get_error_message(), "Initialize WEX first");
    }
    EXPECT_FALSE(facade->isLoggedIn());
}

TEST_F(FacadeSession, LogInBuildsTheSessionBeforeTheFlagAndHttpOnlyHasNoUdpClient) {
    auto& client = start();
    const auto response = logIn("first-session", 5000);
    ASSERT_EQ(response->get_outcome(), NetworkRequestOutcome::OK) << response->get_error_message();

    const std::string sessionId = client.getSessionId();
    EXPECT_FALSE(sessionId.empty());
    // The session's clock runs on from the 5000 of the log-in answer, so a reading taken a moment
    // later may already be higher. An equality check would fail whenever a second passed in
    // between.
    EXPECT_GE(client.networkTime(), 5000);
    ASSERT_EQ(client.getEconomyConfig().cycling_level_table_size(), 1);
    EXPECT_EQ(client.getEconomyConfig().cycling_level_table(0).xp(), 1000);
    // The lines' positions give the order of events: the session has to be logged before the
    // log-in is announced. If the session line were at 3, "Logged in" would have to be at 4 or
    // later. A missing "Logged in" gives -1, which fails as well because sessionLine is known to
    // be 0 or more.
    const int sessionLine = log.indexOf("Session ID: " + sessionId + " (secure)");
    ASSERT_GE(sessionLine, 0);
    EXPECT_GT(log.indexOf("Logged in"), sessionLine);

    // Within the session but without a UDP client: nothing to send with, nothing to pop.
    qavra::protobuf::PlayerState state;
    EXPECT_EQ(client.sendPlayerState(1, state), NetworkRequestOutcome::UDP_CLIENT_STOPPED);
    std::shared_ptr<const qavra::protobuf::ServerToClient> message;
    EXPECT_FALSE(client.popServerToClient(message));
    long long updated = 0;
    EXPECT_FALSE(client.popPlayerIdWithUpdatedProfile(updated));
    EXPECT_GT(client.worldTime(), -1);
}

TEST_F(FacadeSession, FullModeLogInBuildsTheUdpClientAndTheProfileTheTcpClient) {
    struct Case {
        bool httpOnly;
        NetworkRequestOutcome playerStateAnswer;  // without a map revision the UDP client refuses at once
        // Serves as a factor for the expected counts below. In full mode the count of TCP clients
        // goes 1, 1, 2, 3 over the steps of the test; in HTTP-only mode the factor 0 makes each of
        // those expectations 0.
        int tcpClientsPerNewPlayer;
    };
    for (const auto& [httpOnlyMode, playerStateAnswer, tcpClients] :
         std::vector<Case>{{true, NetworkRequestOutcome::UDP_CLIENT_STOPPED, 0},
                           {false, NetworkRequestOutcome::NO_MAP_REVISION_ID_SELECTED, 1}}) {
        SCOPED_TRACE(httpOnlyMode ? "HTTP only" : "full");
        NetworkClientOptions options;
        options.setHttpOnly(httpOnlyMode);
        // A delay other than the default announces every TCP client made.
        options.setTcpReconnectionDelayInSeconds(7);
        Lines lines;
        // Not made through start(), which would log into the fixture's shared log. With its own
        // Lines each mode counts its TCP clients from zero.
        facade = std::make_unique<NetworkClientImpl>(std::make_shared<FixedMachineId>(),
                                                     std::make_shared<CurlHttpConnectionFactory>());
        facade->initialize(backend.baseUrl(), backend.caPath().string(), lines.sink(), "1.0", options);
        ASSERT_EQ(logIn()->get_outcome(), NetworkRequestOutcome::OK);
        qavra::protobuf::PlayerState state;
        EXPECT_EQ(facade->sendPlayerState(1, state), playerStateAnswer);

        // The three answers are used up in this order by the three myProfile calls: a new player
        // 77, the same player again, then a different player 78. The first and the third should
        // make a TCP client, the second should not.
        backend.script("GET", MY_PROFILE_PATH,
                       {ScriptedAnswer().body(profileReply(77, "a")), ScriptedAnswer().body(profileReply(77, "a")),
                        ScriptedAnswer().body(profileReply(78, "b"))});
        const std::string made = "TCP reconnection delay set to 7 seconds";
        ASSERT_EQ(facade->myProfile().get()->get_outcome(), NetworkRequestOutcome::OK);
        EXPECT_EQ(lines.count(made), tcpClients);
        ASSERT_EQ(facade->myProfile().get()->get_outcome(), NetworkRequestOutcome::OK);
        EXPECT_EQ(lines.count(made), tcpClients) << "the same player keeps the TCP client";
        ASSERT_EQ(facade->myProfile().get()->get_outcome(), NetworkRequestOutcome::OK);
        EXPECT_EQ(lines.count(made), 2 * tcpClients);

        // Displaced: the TCP client goes; lifted: a new one comes (never in HTTP-only mode).
        facade->handleDisconnectRequested(true);
        facade->handleDisconnectRequested(false);
        EXPECT_EQ(lines.count(made), 3 * tcpClients);

        backend.script("POST", LOGOUT_PATH, {ScriptedAnswer().status(204)});
        facade->logOut().get();
        // The same call gave a different answer in each mode while the session existed. After the
        // log-out both modes agree, because the missing session is noticed before the question of
        // a UDP client arises.
        EXPECT_EQ(facade->sendPlayerState(1, state), NetworkRequestOutcome::NOT_LOGGED_IN);
        facade.reset();
    }
}

TEST_F(FacadeSession, SecondLogInReplacesTheFirstSession) {
    auto& client = start();
    ASSERT_EQ(logIn("first-session", 5000)->get_outcome(), NetworkRequestOutcome::OK);
    const std::string first = client.getSessionId();
    ASSERT_EQ(logIn("second-session", 9000)->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_NE(client.getSessionId(), first);
    EXPECT_FALSE(client.getSessionId().empty());
    // The second answer starts the clock at 9000, the first at 5000. A clock left over from the
    // first session would need 4000 seconds to get there, so this tells the two sessions apart
    // without an exact time.
    EXPECT_GE(client.networkTime(), 9000);
    EXPECT_EQ(log.count("Logged in"), 2);
}

TEST_F(FacadeSession, AfterLogOutTheSessionCallsAnswerAsWithoutASession) {
    auto& client = start();
    ASSERT_EQ(logIn()->get_outcome(), NetworkRequestOutcome::OK);
    backend.script("POST", LOGOUT_PATH, {ScriptedAnswer().status(204)});
    client.logOut().get();
    EXPECT_EQ(log.count("Logged out"), 1);
    EXPECT_EQ(backend.requestsFor("POST", LOGOUT_PATH).size(), 1u);

    EXPECT_EQ(client.getSessionId(), "");
    EXPECT_EQ(client.getPlayerId(), 0);
    EXPECT_EQ(client.getPublicId(), "");
    EXPECT_EQ(client.networkTime(), 0);
    EXPECT_EQ(client.worldTime(), 0);
    // The log-in answer brought one row, so zero here shows that the configuration went with the
    // session. The player id and public id were not set in this test, as no profile was fetched.
    EXPECT_EQ(client.getEconomyConfig().cycling_level_table_size(), 0);
    qavra::protobuf::PlayerState state;
    EXPECT_EQ(client.sendPlayerState(1, state), NetworkRequestOutcome::NOT_LOGGED_IN);
    std::shared_ptr<const qavra::protobuf::WorldAttribute> attribute;
    EXPECT_FALSE(client.popWorldAttribute(attribute));
    const auto lateJoin = client.getLateJoinInformation(7).get();
    EXPECT_EQ(lateJoin->get_outcome(), NetworkRequestOutcome::NOT_LOGGED_IN);
    EXPECT_EQ(lateJoin->get_error_message(), "Log in first");
    // A second log-out goes to the server side, which holds no log-in any more.
    EXPECT_EQ(client.logOut().get()->get_outcome(), NetworkRequestOutcome::NOT_LOGGED_IN);
}

TEST_F(FacadeSession, OwnProfileStoresTheIdsOnlyForANewPlayer) {
    auto& client = start();
    EXPECT_NE(client.myProfile().get()->get_outcome(), NetworkRequestOutcome::OK)
        << "no credentials yet: the request cannot attend to a token";
    EXPECT_TRUE(backend.requestsFor("GET", MY_PROFILE_PATH).empty());
    ASSERT_EQ(logIn()->get_outcome(), NetworkRequestOutcome::OK);
    // A log-in alone does not tell the client who the player is. Calls that concern the player's
    // companion link are refused until a profile has brought an id; the same call succeeds further
    // down, after the profile for 77.
    EXPECT_EQ(client.setTeleportingAllowed(true), NetworkRequestOutcome::NO_PLAYER_ID_YET);

    // Answers are taken in order: a failure, player 77, 77 with another public id, then 78. The
    // request made before the log-in was not sent, so it used none of them, and the script starts
    // with the next call.
    backend.script("GET", MY_PROFILE_PATH,
                   {ScriptedAnswer().status(500).body("down"), ScriptedAnswer().body(profileReply(77, "pub-77")),
                    ScriptedAnswer().body(profileReply(77, "pub-changed")),
                    ScriptedAnswer().body(profileReply(78, "pub-78"))});
    EXPECT_NE(client.myProfile().get()->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(client.getPlayerId(), 0) << "a failed profile changes nothing";

    ASSERT_EQ(client.myProfile().get()->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(client.getPlayerId(), 77);
    EXPECT_EQ(client.getPublicId(), "pub-77");
    // The player's own companion link exists now, unpaired.
    EXPECT_EQ(client.setTeleportingAllowed(true), NetworkRequestOutcome::OK);
    EXPECT_FALSE(client.isPairedToPhone());
    EXPECT_EQ(client.sendClearPowerUpCommand(), NetworkRequestOutcome::NOT_PAIRED_TO_PHONE);

    ASSERT_EQ(client.myProfile().get()->get_outcome(), NetworkRequestOutcome::OK);
    // The server answered "pub-changed" this time. The stored value stays because the player id
    // equals the one already held, and both ids are replaced together only when the player id
    // differs.
    EXPECT_EQ(client.getPublicId(), "pub-77") << "the same player keeps the ids of the session";

    ASSERT_EQ(client.myProfile().get()->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(client.getPlayerId(), 78);
    EXPECT_EQ(client.getPublicId(), "pub-78");
    // The fragment matches 77 as well as 78, so it counts the three profiles that arrived: 77, 77
    // and 78. The failed request must not add a line.
    EXPECT_EQ(log.count("Player ID: 7"), 3);
}

TEST_F(FacadeSession, DisplacementRefusesRequestsUntilLiftedOrANewLogIn) {
    auto& client = start();
    ASSERT_EQ(logIn()->get_outcome(), NetworkRequestOutcome::OK);
    // One answer is enough for the two requests that follow: the refused one must not reach the
    // backend, so the answer is still there for the request made after the displacement is lifted.
    backend.script("GET", MY_PROFILE_PATH, {ScriptedAnswer().body(profileReply(77, "p"))});

    client.handleDisconnectRequested(true);
    EXPECT_EQ(client.myProfile().get()->get_outcome(), NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS);
    EXPECT_TRUE(backend.requestsFor("GET", MY_PROFILE_PATH).empty());

    client.handleDisconnectRequested(false);
    EXPECT_EQ(client.myProfile().get()->get_outcome(), NetworkRequestOutcome::OK);

    // Displaced again and this time not lifted by hand. The log-in that follows has to get through
    // in spite of the displacement and clear it, or the last profile request would still be
    // refused.
    client.handleDisconnectRequested(true);
    ASSERT_EQ(logIn("again")->get_outcome(), NetworkRequestOutcome::OK) << "a log-in forgets the displacement";
    // The first scripted answer was used up by the request after the lift, so the last request
    // needs one of its own.
    backend.script("GET", MY_PROFILE_PATH, {ScriptedAnswer().body(profileReply(77, "p"))});
    EXPECT_EQ(client.myProfile().get()->get_outcome(), NetworkRequestOutcome::OK);
}

TEST_F(FacadeSession, PassThroughWithoutServicesAnswersItsDefaults) {
    facade = std::make_unique<NetworkClientImpl>(std::make_shared<FixedMachineId>(),
                                                 std::make_shared<CurlHttpConnectionFactory>());
    auto& client = *facade;
    EXPECT_EQ(client.myProfile().get()->get_outcome(), NetworkRequestOutcome::NOT_INITIALIZED);
    EXPECT_EQ(client.resetPassword("a@b").get()->get_outcome(), NetworkRequestOutcome::NOT_INITIALIZED);
    EXPECT_EQ(client.createUser("a", "b", "c", "d", false).get()->get_outcome(),
              NetworkRequestOutcome::NOT_INITIALIZED);
    EXPECT_EQ(client.setVideoReadyToSave(true), NetworkRequestOutcome::NO_PLAYER_ID_YET);
    EXPECT_EQ(client.sendGamePacket("x", true), NetworkRequestOutcome::NOT_PAIRED_TO_PHONE);
    EXPECT_EQ(client.sendImageToMobileApp("a", "b"), NetworkRequestOutcome::NOT_PAIRED_TO_PHONE);
    std::shared_ptr<const qavra::protobuf::PhoneToGameCommand> command;
    EXPECT_FALSE(client.popPhoneToGameCommand(command));
    Motion motion;
    EXPECT_FALSE(client.motionData(motion));
    EXPECT_EQ(client.roundTripLatencyInMilliseconds(), 0);
    EXPECT_EQ(client.getSecretKey(), "");
    // These three return nothing to compare. The test is that they come back without any service
    // behind them.
    client.returnToHome();
    client.setActivityId(3);
    client.handleWorldAndMapRevisionChanged(1, 2, 3);
    // Zero and negative ids are invalid, and 1 is the lowest valid one checked. The id is streamed
    // into the message so that a failure names the value that caused it.
    for (long long id : {0LL, -1LL, -99LL}) EXPECT_TRUE(NetworkClientImpl::isPlayerIdInvalid(id)) << id;
    EXPECT_FALSE(NetworkClientImpl::isPlayerIdInvalid(1));
}

TEST_F(FacadeSession, CompanionLinkFromTheOptionsStartsAtOnceForItsPlayer) {
    CompanionPhone phone;
    auto& client = start(withPhone(phone));

    // Waited for before any log-in or profile request, so the link must have been started by the
    // options at initialisation. The player id in the frame is the one withPhone set.
    const auto frames = phone.waitForFrames(1);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].message.player_id(), 4242);
    EXPECT_TRUE(eventually([&] { return phone.connections() == 1; }));
    // Connected but not paired: the phone's commands still come through, sends wait for the pairing.
    EXPECT_FALSE(client.isPairedToPhone());
    EXPECT_EQ(client.sendClearPowerUpCommand(), NetworkRequestOutcome::NOT_PAIRED_TO_PHONE);
    EXPECT_EQ(client.setTeleportingAllowed(true), NetworkRequestOutcome::OK);

    // A log-out keeps the link the options name.
    ASSERT_EQ(logIn()->get_outcome(), NetworkRequestOutcome::OK);
    backend.script("POST", LOGOUT_PATH, {ScriptedAnswer().status(204)});
    client.logOut().get();
    EXPECT_EQ(client.setTeleportingAllowed(false), NetworkRequestOutcome::OK);
}

// Once the facade is gone its local links are too: the companion link is closed, so nothing of it can reach the
// game or the phone afterwards.
TEST_F(FacadeSession, CompanionLinkIsClosedWhenTheFacadeGoes) {
    CompanionPhone phone;
    start(withPhone(phone));
    // Proves that the link was up. Without it the check after the reset could pass just because
    // the phone had not been reached yet.
    ASSERT_FALSE(phone.waitForFrames(1).empty());
    facade.reset();
    EXPECT_TRUE(eventually([&] { return !phone.open(); })) << "the link outlived the facade";
}

// The options' phone secret is taken only as the Base64 text of a whole key of 16 bytes or more (the first 16 are
// used): a typo must neither cut the key short (padded by the codec) nor empty it (a plaintext link). A refused
// secret reaches the game as the same connection-status command as a key the link refuses.
TEST_F(FacadeSession, CompanionSecretFromTheOptionsMustBeAWholeKey) {
    // One secret text and whether the client should take it. The phone in each round has a key of
    // its own, so a taken secret is also tested by whether the phone can read the frame that
    // arrives.
    struct Case {
        const char* name;
        std::string text;
        bool taken;
    };
    // Base64 carries three bytes in four characters, less one for each "=". So 24 characters with
    // two "=" give 18 - 2 = 16 bytes, just enough; 8 characters with two give 4, too short; 24
    // without padding give 18, of which the first 16 count.
    const std::vector<Case> cases{
        {"whole key", "AAECAwQFBgcICQoLDA0ODw==", true},
        {"whole key without padding", "AAECAwQFBgcICQoLDA0ODw", true},
        {"mistyped: decoding stops early", "AAECAwQFBgcI*QoLDA0ODw==", false},
        {"mistyped first character: nothing decodes", "!AECAwQFBgcICQoLDA0ODw==", false},
        {"short key", "AAECAw==", false},
        {"longer key: its first 16 bytes", "AAECAwQFBgcICQoLDA0ODxAR", true},
        {"32-byte key: its first 16 bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", true},
    };
    const std::string refusal = "Phone address secret is not the Base64 text of a key of at least 16 bytes";
    const std::string attempt = "attempting to connect to phone";
    for (const auto& c : cases) {
        CompanionPhone phone("000102030405060708090a0b0c0d0e0f");
        auto options = httpOnly();
        options.setPhoneAddressHost("127.0.0.1");
        options.setPhoneAddressPort(static_cast<unsigned>(phone.port()));
        options.setPhoneAddressPlayerId(4242);
        options.setPhoneAddressSecret(c.text);
        // The log belongs to the fixture and keeps the lines of the earlier cases, so the checks
        // compare with the counts taken here and not with zero.
        const int refusedBefore = log.count(refusal);
        const int attemptsBefore = log.count(attempt);
        start(options);
        // Waits until the client has decided one way or the other. The negative checks further
        // down, no attempt and no connection, would mean little if they ran before that decision.
        ASSERT_TRUE(eventually([&] {
            return log.count(refusal) > refusedBefore || log.count(attempt) > attemptsBefore;
        })) << c.name;
        if (c.taken) {
            const auto frames = phone.waitForFrames(1);
            ASSERT_FALSE(frames.empty()) << c.name << ": " << phone.state()["errors"];
            EXPECT_EQ(frames[0].message.player_id(), 4242) << c.name;
            // A frame with an initialisation vector is an encrypted one. This rules out that the
            // secret was dropped and the link fell back to plaintext.
            EXPECT_FALSE(frames[0].iv.empty()) << c.name;
        } else {
            EXPECT_EQ(log.count(attempt), attemptsBefore) << c.name;
            EXPECT_EQ(phone.connections(), 0) << c.name;
            std::shared_ptr<const qavra::protobuf::PhoneToGameCommand> status;
            ASSERT_TRUE(facade->popPhoneToGameCommand(status)) << c.name;
            EXPECT_EQ(status->command_type(), qavra::protobuf::CONNECTION_STATUS) << c.name;
            // EACCES is the system's "permission denied" error. The code and its strerror text are
            // both checked, since the game receives both in the status command.
            EXPECT_EQ(status->connection_status().code(), EACCES) << c.name;
            EXPECT_EQ(status->connection_status().message(), std::strerror(EACCES)) << c.name;
        }
    }
}

TEST_F(FacadeSession, NewCompanionAddressIsTriedAtOnce) {
    CompanionPhone first;
    CompanionPhone announced;
    auto options = httpOnly();
    options.setPhoneAddressHost("127.0.0.1");
    options.setPhoneAddressPort(static_cast<unsigned>(first.port()));
    options.setPhoneAddressPlayerId(4242);
    auto& client = start(options);
    ASSERT_FALSE(first.waitForFrames(1).empty());

    // The first phone hangs up and the relay server announces another: each check takes the newest address
    // and tries it at once, whatever the retry times say.
    first.close();
    // Announcing and checking are repeated on each poll because the client may need a moment to
    // notice that the first phone hung up. A single check could come while the old connection
    // still counts as alive.
    EXPECT_TRUE(eventually([&] {
        client.handleAuxiliaryControllerAddress(AuxiliaryControllerAddress(
            "127.0.0.1", static_cast<uint32_t>(announced.port()), qavra::protobuf::TCP, 0, ""));
        client.checkAuxiliaryControllerPairing();
        return announced.connections() > 0;
    }));
    const auto frames = announced.waitForFrames(1);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].message.player_id(), 4242);
    // Still the one connection from the start: the client did not go back to the first phone once
    // a newer address was known.
    EXPECT_EQ(first.connections(), 1);
}

TEST_F(FacadeSession, LocalServerFollowsItsConfigurationAndHttpOnlyHasNoLanService) {
    auto options = httpOnly();
    VopServerConfig config;
    config.enabled = true;
    config.port = 0;  // any free port
    options.setVopServerConfig(config);
    auto& client = start(options);
    EXPECT_EQ(log.count("VOP server started on port "), 0) << "logged before the caller's sink was registered";

    // Flipping one setting makes the configuration differ from the running one whatever its
    // default is, which is what brings about the restart: one stop and one start. The very first
    // start does not show in the log, so the start count is 1 and not 2.
    config.localhostOnly = !config.localhostOnly;
    client.configureVopServer(config);
    EXPECT_EQ(log.count("VOP server configuration changed, restarting"), 1);
    EXPECT_EQ(log.count("Stopping VOP server"), 1);
    EXPECT_EQ(log.count("VOP server started on port "), 1);

    config.enabled = false;
    client.configureVopServer(config);
    // Repeated on purpose. The restart logged one stop and the first disable a second; this call
    // has no server left to stop, so the count must remain 2.
    client.configureVopServer(config);
    EXPECT_EQ(log.count("Stopping VOP server"), 2) << "a second disable finds no server";
    VopClientEvent event;
    // A marker value: if the pop finds nothing, it must leave the caller's event as it was, and
    // the check for 9 shows that it did.
    event.handle = 9;
    EXPECT_FALSE(client.popVopClientEvent(event));
    EXPECT_EQ(event.handle, 9u);
    client.pushVopServerEvent(VopServerEvent{});

    EXPECT_FALSE(client.startScanningForLanExerciseDevices());
    client.stopScanningForLanExerciseDevices();
    EXPECT_EQ(client.connectLanExerciseDevice(1, std::chrono::seconds(1), std::chrono::seconds(1), Optional<bool>()),
              NetworkRequestOutcome::NOT_INITIALIZED);
    EXPECT_EQ(client.disconnectLanExerciseDevice(1), NetworkRequestOutcome::NOT_INITIALIZED);
    EXPECT_EQ(client.sendMessageToLanExerciseDevice(1, {1, 2}), NetworkRequestOutcome::NOT_INITIALIZED);
}

// A transport whose statistics cannot be had: initialisation fails once the REST clients exist, before
// telemetry and the session's statistics do.
class StatisticsLessFactory : public CurlHttpConnectionFactory {
public:
    const std::shared_ptr<HttpStatistics>& getHttpStatistics() override {
        throw std::runtime_error("no statistics");
    }
};

TEST_F(FacadeSession, LogInAfterAPartialInitialisationAnswersTwoAndBuildsNoSession) {
    facade = std::make_unique<NetworkClientImpl>(std::make_shared<FixedMachineId>(),
                                                 std::make_shared<StatisticsLessFactory>());
    // The facade object survives the exception, because only initialize threw and not the
    // constructor. It is left with some of its parts built, and the log-in forms below have to
    // cope with that state.
    EXPECT_THROW(facade->initialize(backend.baseUrl(), backend.caPath().string(), log.sink(), "1.0", NetworkClientOptions()),
                 std::runtime_error);
    // A default answer rather than a scripted one, so that whichever of the four forms wrongly got
    // through would receive a valid log-in reply. The mistake would then show as a recorded
    // request and a session, not as a mere failed request.
    backend.setDefault("POST", LOGIN_PATH,
                       ScriptedAnswer().body(loginReply("half", 5000, backend.baseUrl() + "/relay/")));
    const std::vector<NetworkResponsePtr<std::string>> answers{
        facade->logInWithEmailAndPassword("rider@example.test", "pw", {}, LoginOptions{}, "game-client").get(),
        facade->logInWithClientCredentials("service", "secret", {}, LoginOptions{}).get(),
        facade->logInWithOauth2Credentials("{}", {}, LoginOptions{}, "game-client").get(),
        facade->logIn("", "rider@example.test", "pw", {}, LoginOptions{}, "game-client").get()};
    for (const auto& answer : answers) {
        EXPECT_EQ(answer->get_outcome(), NetworkRequestOutcome::NOT_INITIALIZED) << answer->get_error_message();
    }
    EXPECT_TRUE(backend.requestsFor("POST", LOGIN_PATH).empty());
    EXPECT_EQ(facade->getSessionId(), "");
}

// A lifted displacement that arrives while a log-out is under way (the TCP client already stopped, the session
// not yet taken down) starts no relay connection.
TEST_F(FacadeSession, LiftedDisplacementDuringLogOutStartsNoTcpClient) {
    NetworkClientOptions options;
    options.setHttpOnly(false);
    options.setTcpReconnectionDelayInSeconds(7);  // announces every TCP client made
    auto& client = start(options);
    ASSERT_EQ(logIn()->get_outcome(), NetworkRequestOutcome::OK);
    backend.script("GET", MY_PROFILE_PATH, {ScriptedAnswer().body(profileReply(77, "a"))});
    ASSERT_EQ(client.myProfile().get()->get_outcome(), NetworkRequestOutcome::OK);
    const std::string made = "TCP reconnection delay set to 7 seconds";
    ASSERT_EQ(log.count(made), 1);

    // The server holds the log-out answer: the frame lands between the two halves of the log-out.
    backend.script("POST", LOGOUT_PATH, {ScriptedAnswer().status(204).delayMs(1500)});
    // Not waited for: the delayed answer keeps the log-out under way for about a second and a
    // half, while the lift on the next line runs on the test's thread in the meantime.
    auto pending = client.logOut();
    client.handleDisconnectRequested(false);
    pending.get();
    // Lifted once more, now that the session is gone. Neither the lift during the log-out nor this
    // one may make a TCP client, so the count stays at the 1 from the profile.
    client.handleDisconnectRequested(false);
    EXPECT_EQ(log.count(made), 1);
}

// What the process holds: open descriptors, threads and resident memory.
struct ProcessFootprint {
    long fds = 0;
    long threads = 0;
    long residentKb = 0;

    // Counts the entries of a folder by walking it. For the descriptor folder the walk itself
    // holds a descriptor open and counts it too, but that happens in both readings, so it cancels
    // out when they are compared.
    static long entries(const char* folder) {
        long n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
        return n;
    }
    // Takes the reading from Linux's /proc for the calling process. Each thread has an entry in
    // the task folder and each open descriptor one in the fd folder.
    static ProcessFootprint now() {
        ProcessFootprint footprint;
        footprint.fds = entries("/proc/self/fd");
        footprint.threads = entries("/proc/self/task");
        std::ifstream statm("/proc/self/statm");
        long size = 0, resident = 0;
        // The first number is the total program size and is read just to get to the second, the
        // resident part. Both are in pages, hence the conversion: with pages of 4096 bytes, 100
        // resident pages are 400 kB.
        statm >> size >> resident;
        footprint.residentKb = resident * (sysconf(_SC_PAGESIZE) / 1024);
        return footprint;
    }
};

TEST_F(FacadeSession, RepeatedFullModeSessionsLeaveTheProcessFootprintFlat) {
    NetworkClientOptions options;
    options.setHttpOnly(false);
    auto& client = start(options);
    // Defaults instead of scripts, as the same two answers have to serve 220 log-ins and log-outs.
    backend.setDefault("POST", LOGIN_PATH,
                       ScriptedAnswer().body(loginReply("repeated", 5000, backend.baseUrl() + "/relay/")));
    backend.setDefault("POST", LOGOUT_PATH, ScriptedAnswer().status(204));
    // One log-in followed by one log-out, both waited for. A failed ASSERT returns from this
    // lambda alone and not from the test, which is why the measured loop asks HasFatalFailure
    // after each call.
    const auto session = [&] {
        const auto answer =
            client.logInWithEmailAndPassword("rider@example.test", "pw", {}, LoginOptions{}, "game-client").get();
        ASSERT_EQ(answer->get_outcome(), NetworkRequestOutcome::OK) << answer->get_error_message();
        client.logOut().get();
    };
    // The first sessions warm up what lives as long as the client: connections, thread pools, caches.
    for (int i = 0; i < 20; ++i) session();
    const auto before = ProcessFootprint::now();
    for (int i = 0; i < 200; ++i) {
        session();
        if (HasFatalFailure()) return;
    }
    const auto after = ProcessFootprint::now();
    // The slack of 2 allows for chance differences between the readings. One descriptor or thread
    // left behind by each session would add 200 and fail clearly.
    EXPECT_LE(after.fds, before.fds + 2);
    EXPECT_LE(after.threads, before.threads + 2);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer holds freed memory in quarantine, so resident memory grows; its leak check takes over.
    (void)after.residentKb;
#elif defined(__SANITIZE_THREAD__)
    // ThreadSanitizer keeps shadow memory and the history of every thread that ended, a few megabytes over these
    // sessions while the heap itself stays flat; the plain and AddressSanitizer builds measure memory.
    (void)after.residentKb;
#else
    // 4096 kB over 200 sessions is about 20 kB a session. Steady growth above that fails, while
    // small allocator movements pass.
    EXPECT_LE(after.residentKb, before.residentKb + 4096);
#endif
}

// The facade destroyed while its workers and loops are busy: profile answers and a second log-in still on their
// way, the session's relay requests waiting, TCP clients just started and stopped by displacements and the game
// sending states until the moment before. The destructor lets no task outlive the members it uses (the sanitizer
// builds see any that does), answers every future and leaves no thread of its own behind.
TEST_F(FacadeSession, DestructionWithWorkInFlightAnswersEveryRequestAndLeavesNoThread) {
    NetworkClientOptions options;
    options.setHttpOnly(false);
    // A negative value means not measured yet. The first round sets it from its own reading and so
    // compares equal to itself; the three later rounds must match it exactly.
    long baselineThreads = -1;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        auto& client = start(options);
        ASSERT_EQ(logIn()->get_outcome(), NetworkRequestOutcome::OK);
        // Answered without delay, so that player 77 is known and the TCP client exists before the
        // load begins. The displacements below then have something to stop and start.
        backend.script("GET", MY_PROFILE_PATH, {ScriptedAnswer().body(profileReply(77, "a"))});
        ASSERT_EQ(client.myProfile().get()->get_outcome(), NetworkRequestOutcome::OK);

        backend.setDefault("GET", MY_PROFILE_PATH, ScriptedAnswer().body(profileReply(77, "a")).delayMs(200));
        // The delay grows with the round, 0, 100, 200 and 300 ms, so the second log-in is caught
        // by the destructor at a different stage in each round.
        backend.setDefault("POST", LOGIN_PATH, ScriptedAnswer()
                                                   .body(loginReply("late", 6000, backend.baseUrl() + "/relay/"))
                                                   .delayMs(100 * round));
        std::vector<NetworkResponseFuture<qavra::protobuf::PlayerProfile>> profiles;
        for (int i = 0; i < 4; ++i) profiles.push_back(client.myProfile());
        auto lateLogIn = client.logInWithEmailAndPassword("rider@example.test", "pw", {}, LoginOptions{}, "game-client");

        // Plays the game's own thread. It uses the client by reference, so it has to be joined
        // before the facade is reset: the work left in flight must be the client's own and not
        // calls from outside into a destroyed object.
        std::thread game([&client] {
            qavra::protobuf::PlayerState state;
            std::shared_ptr<const qavra::protobuf::ServerToClient> message;
            long long updated = 0;
            for (int i = 0; i < 50; ++i) {
                client.sendPlayerState(1, state);
                client.popServerToClient(message);
                client.popPlayerIdWithUpdatedProfile(updated);
            }
        });
        // Plays the relay side at the same time as the game thread. The last step of each pass
        // lifts the displacement, so the loop ends with the client free to have just started a TCP
        // client when the destructor comes.
        std::thread relay([&client] {
            for (int i = 0; i < 10; ++i) {
                client.handleDisconnectRequested(true);
                client.handleWorldAndMapRevisionChanged(1, 2, 3);
                client.handleDisconnectRequested(false);
            }
        });
        game.join();
        relay.join();
        facade.reset();

        for (auto& profile : profiles) {
            // The limit turns a future that is never answered into a failure instead of a test
            // that hangs. The outcome is not checked, since it depends on how far the request got;
            // get() must merely not throw, as it would if a promise were dropped without a value.
            ASSERT_EQ(profile.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            EXPECT_NO_THROW(profile.get());
        }
        ASSERT_EQ(lateLogIn.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_NO_THROW(lateLogIn.get());
        // The first round starts what lives as long as the process (the transport's own pools).
        const long threads = ProcessFootprint::now().threads;
        if (baselineThreads < 0) baselineThreads = threads;
        EXPECT_EQ(threads, baselineThreads);
        // Drops scripted answers that this round did not use, so that they cannot be taken for
        // answers to the next round's requests.
        backend.clearScripts();
    }
}

}  // namespace
