// The relay server's REST client against the loopback backend: every operation's request as sent, the replies'
// conversions and the operations that still go out while the session is displaced.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "RelayBackend.h"
#include "http/HttpHelper.h"
#include "http/HttpStatistics.h"

using namespace qavra_network;
using qavra::test::RecordedRequest;
using qavra::test::ScriptedAnswer;

namespace {

const std::string PROTOBUF = "application/x-protobuf-lite";
const std::string JSON = "application/json";

// Blocks until the request has finished and reduces replies of different payload types to the one
// value that the table below can compare.
template <typename T>
NetworkRequestOutcome outcomeOf(NetworkResponseFuture<T> future) {
    return future.get()->get_outcome();
}

class RelayServerRestInvokerTest : public ::testing::Test {
protected:
    RelayBackend relay;
    // Bound to the client owned by relay, so relay has to be declared first.
    RelayServerRestInvoker& client = *relay.client;
};

// Runs one table row per operation and compares method, path, query, headers, body and statistics
// label with what the backend recorded.
TEST_F(RelayServerRestInvokerTest, EveryOperationSendsItsRequest) {
    qavra::protobuf::PlayerState state;
    state.set_player_id(77);
    qavra::protobuf::CrossingStartingLineProto crossing;
    crossing.set_crossed_starting_line_date(1700000000123);
    qavra::protobuf::RelaySessionRefreshRequest refresh;
    refresh.set_relay_session_id(99);
    // The length is given because the first byte is zero: without it the string would end there
    // and be empty.
    const std::string secret("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\xff", 16);
    qavra::protobuf::RelaySessionRenewRequest renew;
    renew.set_relay_session_id(42);
    renew.set_relay_secret(secret);

    struct Case {
        std::string name;
        // Wrapped in a function so that the request goes out only after the record has been reset
        // and the answer scripted.
        std::function<NetworkRequestOutcome()> call;
        std::string method, path, query, contentType, accept, body, label;
        // Empty by default, which is enough for OK: an empty body is a valid encoding of a
        // protobuf message without required fields.
        std::string reply = {};
    };
    const std::vector<Case> cases{
        {"drop-in list", [&] { return outcomeOf(client.fetchDropInWorldList(false)); }, "GET", "/relay/dropin", "", "",
         PROTOBUF, "", "Fetch Drop-in World List"},
        {"counts and capacities", [&] { return outcomeOf(client.fetchDropInWorldList(true)); }, "GET", "/relay/dropin",
         "maxPlayersPerWorld=0", "", PROTOBUF, "", "Fetch Drop-in World List"},
        {"leave world", [&] { return outcomeOf(client.leaveWorld(12)); }, "POST", "/relay/worlds/12/leave", "", JSON,
         JSON, "{}", "Leave World"},
        {"latest player state", [&] { return outcomeOf(client.latestPlayerState(5, 77)); }, "GET",
         "/relay/worlds/5/players/77", "", "", PROTOBUF, "", "Get Latest Player State", state.SerializeAsString()},
        {"start line", [&] { return outcomeOf(client.saveTimeCrossingStartLine(31, crossing)); }, "POST",
         "/relay/race/event_starting_line/31", "", PROTOBUF, JSON, crossing.SerializeAsString(),
         "Save Time Crossing Start Line"},
        // The bad-pairing callback's clearing call: keys in byte order, no Accept line.
        {"clear phone address", [&] { return outcomeOf(client.setPhoneAddress("", 0, qavra::protobuf::TCP, 0, "")); },
         "PUT", "/relay/profiles/me/set-phone-address", "", "application/x-www-form-urlencoded", "",
         "phone-address=&port=0&protocol=2&secret=&secure-port=0", "Set Phone Address"},
        {"late join", [&] { return outcomeOf(client.getLateJoinInformation(8)); }, "GET",
         "/relay/events/subgroups/8/late-join", "", "", PROTOBUF, "", "Get Late Join Information"},
        {"tcp config", [&] { return outcomeOf(client.fetchTcpConfig()); }, "GET", "/relay/tcp-config", "", "", PROTOBUF,
         "", "TCP Config"},
        {"refresh", [&] { return outcomeOf(client.refreshRelaySession(99)); }, "POST", "/relay/session/refresh", "",
         PROTOBUF, PROTOBUF, refresh.SerializeAsString(), "Refresh Relay Session"},
        {"renew", [&] { return outcomeOf(client.renewRelaySession(42, secret)); }, "POST", "/relay/session/renew", "",
         PROTOBUF, PROTOBUF, renew.SerializeAsString(), "Renew Relay Session"},
        {"teleport targets", [&] { return outcomeOf(client.fetchTeleportTargets(-3)); }, "GET",
         "/relay/teleport-targets", "mapRevisionId=-3", "", PROTOBUF, "", "Fetch Teleport Targets Lis"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the requests of earlier rows, so that the count of exactly one below belongs to
        // this row.
        relay.backend.resetRecord();
        relay.backend.script(c.method, c.path, {ScriptedAnswer().body(c.reply)});
        EXPECT_EQ(c.call(), NetworkRequestOutcome::OK);
        const auto seen = relay.backend.requestsFor(c.method, c.path);
        // Stops the test here if nothing was recorded, since the checks below index the first
        // element.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].query, c.query);
        EXPECT_EQ(seen[0].header("Content-Type"), c.contentType);
        // Without a line of ours, libcurl's default remains.
        EXPECT_EQ(seen[0].header("Accept"), c.accept.empty() ? "*/*" : c.accept);
        EXPECT_EQ(seen[0].body, c.body);
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test. The token itself does not matter.
        EXPECT_TRUE(seen[0].header("Authorization").rfind("Bearer ", 0) == 0);
        // Reading also resets the statistics, so a label counted for one row cannot satisfy the
        // next.
        EXPECT_EQ(relay.factory->getHttpStatistics()->getStatisticsAndReset().endpoints.count(c.label), 1u);
    }
}

TEST_F(RelayServerRestInvokerTest, RepliesAreConverted) {
    qavra::protobuf::PlayerState state;
    state.set_player_id(77);
    state.set_x(12.5f);
    qavra::protobuf::HErrorMessageProtobuf error;
    error.set_message("no such player");
    // Three answers for one path, used up in order by the three identical calls below: a good
    // message, bytes that do not parse, and an error status.
    relay.backend.script("GET", "/relay/worlds/5/players/77",
                         {ScriptedAnswer().body(state.SerializeAsString()), ScriptedAnswer().body("not protobuf"),
                          ScriptedAnswer().status(404).body(error.SerializeAsString())});

    const auto found = client.latestPlayerState(5, 77).get();
    ASSERT_EQ(found->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(found->get_payload().x(), 12.5f);
    // The HTTP status is fine here, so the failure comes from decoding alone and gets its own
    // outcome.
    const auto garbled = client.latestPlayerState(5, 77).get();
    EXPECT_EQ(garbled->get_outcome(), NetworkRequestOutcome::PROTOBUF_FAILURE_TO_DECODE);
    EXPECT_EQ(garbled->get_error_message(), "Failed to decode protobuf");
    const auto missing = client.latestPlayerState(5, 77).get();
    EXPECT_EQ(missing->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND);
    // The text comes out of the protobuf error message in the 404 body, not from the raw bytes.
    EXPECT_EQ(missing->get_error_message(), "no such player");
}

TEST_F(RelayServerRestInvokerTest, WorldAttributeIsTakenOverAndSentForTheGivenWorld) {
    relay.backend.script("POST", "/relay/worlds/attributes",
                         {ScriptedAnswer().body("anything at all"), ScriptedAnswer().status(404).body("gone")});
    qavra::protobuf::WorldAttribute attribute;
    // Differs from the 7 passed to the call, to show that the argument replaces the attribute's
    // own world.
    attribute.set_world_id(9);
    attribute.set_type(qavra::protobuf::WorldAttribute::KUDOS_TYPE);
    attribute.set_value("payload");

    const auto saved = client.saveWorldAttribute(7, attribute).get();
    ASSERT_EQ(saved->get_outcome(), NetworkRequestOutcome::OK);
    // The reply body was plain text, yet the outcome is OK and the payload 0: a success status is
    // enough for this operation.
    EXPECT_EQ(saved->get_payload(), 0);
    // The call takes the contents out of the caller's object and leaves it cleared. A caller that
    // still needs the attribute has to keep a copy.
    EXPECT_FALSE(attribute.has_world_id());
    EXPECT_FALSE(attribute.has_value());

    const auto seen = relay.backend.requestsFor("POST", "/relay/worlds/attributes");
    ASSERT_EQ(seen.size(), 1u);
    qavra::protobuf::WorldAttribute sent;
    ASSERT_TRUE(sent.ParseFromString(seen[0].body));
    // World 7 from the argument went out instead of 9, while the value came through unchanged.
    EXPECT_EQ(sent.world_id(), 7);
    EXPECT_EQ(sent.value(), "payload");
    EXPECT_EQ(seen[0].header("Content-Type"), PROTOBUF);
    EXPECT_EQ(seen[0].header("Accept"), "*/*");

    // The error body is not read: the transport's text stays.
    const auto refused = client.saveWorldAttribute(7, attribute).get();
    // The attribute was emptied by the first call, which makes no difference here because the
    // second scripted answer is a 404 in any case.
    EXPECT_EQ(refused->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND);
    EXPECT_EQ(refused->get_error_message(), "gone");
}

TEST_F(RelayServerRestInvokerTest, PhoneAddressValuesCannotAddFormFields) {
    // Both strings contain the characters that separate form fields. Sent unescaped, the host
    // would end at the ampersand and add a second port field with the value 1. The secret's length
    // is given explicitly and includes a control byte.
    client.setPhoneAddress("10.0.0.5&port=1", 21587, qavra::protobuf::UDP, 21588, std::string("k=\x01&", 4)).get();
    const auto seen = relay.backend.requestsFor("PUT", "/relay/profiles/me/set-phone-address");
    ASSERT_EQ(seen.size(), 1u);
    // Five fields in byte order of their keys, with the decoded values equal to the arguments. UDP
    // is sent as 1, where the clearing call above sends TCP as 2.
    const std::vector<std::pair<std::string, std::string>> expected{{"phone-address", "10.0.0.5&port=1"},
                                                                    {"port", "21587"},
                                                                    {"protocol", "1"},
                                                                    {"secret", std::string("k=\x01&", 4)},
                                                                    {"secure-port", "21588"}};
    EXPECT_EQ(seen[0].formFields(), expected);
}

// A displaced session refuses ordinary operations on the client side but lets relay session
// renewal and refresh through.
TEST_F(RelayServerRestInvokerTest, DisplacedSessionStillRenewsButLeavesNothing) {
    relay.displaced->store(true);
    auto leave = client.leaveWorld(12);
    // A wait of zero seconds proves that the refusal is there at once, without a trip to the
    // backend.
    ASSERT_EQ(leave.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(leave.get()->get_outcome(), NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS);

    // Empty bodies decode to messages with default values, so both calls can end in OK.
    relay.backend.script("POST", "/relay/session/renew", {ScriptedAnswer().body("")});
    relay.backend.script("POST", "/relay/session/refresh", {ScriptedAnswer().body("")});
    EXPECT_EQ(client.renewRelaySession(3, std::string(16, 'x')).get()->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(client.refreshRelaySession(3).get()->get_outcome(), NetworkRequestOutcome::OK);
    // Checked after the two later calls have completed, so a leave request queued ahead of them
    // would have shown up by now.
    EXPECT_TRUE(relay.backend.requestsFor("POST", "/relay/worlds/12/leave").empty());
    EXPECT_EQ(relay.backend.requestsFor("POST", "/relay/session/renew").size(), 1u);
}

// Needs a client on a URL of its own, so it builds one on the shared manager and leaves the one in
// RelayBackend unused.
TEST(RelayServerAddress, OneTrailingSlashIsDropped) {
    RelayBackend relay;
    struct Case {
        std::string given;
        std::string expectedPath;
    };
    // The client adds "/tcp-config" to its base. "/relay/" is trimmed to "/relay" and gives a
    // single slash, while "/relay//" keeps one of its two and gives a double slash.
    for (const auto& [given, expectedPath] :
         std::vector<Case>{{"/relay/", "/relay/tcp-config"}, {"/relay//", "/relay//tcp-config"}}) {
        relay.backend.resetRecord();
        RelayServerRestInvoker client(relay.manager, HttpHelper::sanitizeUrl(relay.backend.baseUrl() + given));
        // The outcome is ignored because no answer was scripted. What counts is the target that
        // was asked for.
        client.fetchTcpConfig().get();
        const auto seen = relay.backend.requests();
        bool found = false;
        // Looks through the whole record, so other requests to the backend do not disturb the
        // check.
        for (const auto& r : seen) found = found || r.target == expectedPath;
        EXPECT_TRUE(found) << given;
    }
}

}  // namespace
