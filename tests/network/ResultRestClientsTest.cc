// Race results, segment results, scoring, achievements and quests: the wire shape of every operation, the
// parse of good answers, failures, the request-integrity header of the achievement reports.
#include <sstream>

#include "BackendFixture.h"
#include "http/CurlHttpConnection.h"
#include "rest/AchievementsRestInvoker.h"
#include "rest/QuestRestInvoker.h"
#include "rest/RaceResultRestInvoker.h"
#include "rest/ScoringRestInvoker.h"
#include "rest/SegmentResultsRestInvoker.h"

namespace backend_test {
namespace {

using namespace qavra::protobuf::achievement;

// Checks five REST clients, all built on the concurrent queue, from both ends of the connection.
// Tables of operations pair a call with the method, target, headers, body and statistics label it
// must produce, and go through expectWire. Other tests script an answer on the backend first, make
// the call, wait on its future and check the outcome, payload or error message. The script has to
// be in place before the call, since the request goes out without waiting for the test. A last
// table runs the same operations while the session is displaced.
class ResultRestClients : public RestClientFixture {};

// Pins the query strings of the race result reads, where a paging argument given as {} leaves its
// parameter out while an explicit 0 is still sent.
TEST_F(ResultRestClients, RaceResultsSendEachOperationAsTheServiceExpects) {
    RaceResultRestInvoker results(concurrent, server());
    qavra::protobuf::RaceResultEntrySaveRequest entry;
    // One field is set so that the serialized body is not empty and the body comparison has
    // something to compare.
    entry.set_event_subgroup_id(31);
    const std::string api = "/api/race-results";
    // The arguments are (id, start, limit), but the query puts limit before start:
    // getEventRaceResult(42, 0, 20) becomes event_id=42&limit=20&start=0, and (42, 5, {}) becomes
    // event_id=42&start=5. The POST row names a content type and no accept type; the GET rows do
    // the reverse.
    expectWire(
        {
            {"createRaceResultEntry",
             [&] { return outcomeOf(results.createRaceResultEntry(entry)); },
             {"POST", api, "", PROTOBUF, serialized(entry), "Create Race Result Entry"}},
            {"subgroup, no paging",
             [&] { return outcomeOf(results.getSubgroupRaceResult(7, {}, {})); },
             {"GET", api + "/entries?event_subgroup_id=7", PROTOBUF, "", "", "Get Subgroup Race Result"}},
            {"event, start 0 is sent, limit first",
             [&] { return outcomeOf(results.getEventRaceResult(42, 0, 20)); },
             {"GET", api + "/entries?event_id=42&limit=20&start=0", PROTOBUF, "", "", "Get Event Race Result"}},
            {"event, start only",
             [&] { return outcomeOf(results.getEventRaceResult(42, 5, {})); },
             {"GET", api + "/entries?event_id=42&start=5", PROTOBUF, "", "", "Get Event Race Result"}},
            {"negative id",
             [&] { return outcomeOf(results.getEventRaceResult(-3, {}, {})); },
             {"GET", api + "/entries?event_id=-3", PROTOBUF, "", "", "Get Event Race Result"}},
            {"subgroup summary",
             [&] { return outcomeOf(results.getSubgroupRaceResultSummary(8)); },
             {"GET", api + "/summary?event_subgroup_id=8", PROTOBUF, "", "", "Get Subgroup Race Result Summary"}},
            {"event summary",
             [&] { return outcomeOf(results.getEventRaceResultSummary(42)); },
             {"GET", api + "/summary?event_id=42", PROTOBUF, "", "", "Get Event Race Result Summary"}},
        },
        true);
}

// Takes the race result client through a good answer, an error status with a message, a body that
// does not parse and a conflict on a POST. Each must end as a response with its own outcome, which
// the caller reads from the future.
TEST_F(ResultRestClients, RaceResultAnswersAndFailures) {
    RaceResultRestInvoker results(concurrent, server());
    qavra::protobuf::RaceResultSummary summary;
    summary.set_player_rank(4);
    // Adds an entry with no fields set; it still counts, so first_entries_size() must be 1 after
    // the round trip.
    summary.add_first_entries();
    // Scripts are keyed by method and path without the query, so this one serves the call below
    // although its target ends in ?event_id=1.
    backend->script("GET", "/api/race-results/summary", {ScriptedAnswer().body(serialized(summary))});
    const auto read = results.getEventRaceResultSummary(1).get();
    // ASSERT stops the test here if the call failed, since the payload checks below mean something
    // for an OK response alone.
    ASSERT_EQ(read->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(read->get_payload().player_rank(), 4);
    EXPECT_EQ(read->get_payload().first_entries_size(), 1);

    // This message is wrapped by backendError, while the 409 further down carries bare text. Both
    // forms must come back unchanged from get_error_message().
    backend->script("GET", "/api/race-results/entries", {backendError(404, "No results yet")});
    const auto missing = results.getEventRaceResult(1, {}, {}).get();
    EXPECT_EQ(missing->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND);
    EXPECT_EQ(missing->get_error_message(), "No results yet");

    // The answer arrives without an HTTP error but its bytes are no valid message. The caller must
    // see a decoding failure, not an OK with an empty payload.
    backend->script("GET", "/api/race-results/entries", {ScriptedAnswer().body("\x0a\xff")});
    EXPECT_EQ(outcomeOf(results.getSubgroupRaceResult(1, {}, {})), NetworkRequestOutcome::PROTOBUF_FAILURE_TO_DECODE);

    backend->script("POST", "/api/race-results", {ScriptedAnswer().status(409).body("duplicate entry")});
    // The {} is a default-constructed save request; its content does not matter here, as the
    // scripted 409 decides the outcome.
    const auto duplicate = results.createRaceResultEntry({}).get();
    EXPECT_EQ(duplicate->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_CONFLICT);
    EXPECT_EQ(duplicate->get_error_message(), "duplicate entry");
}

// Covers the two clients that take their server address at construction and checks that the
// address belongs to the client object, not to the queue they share.
TEST_F(ResultRestClients, SegmentResultsAndScoresFollowTheirInstanceServer) {
    SegmentResultsRestInvoker segments(concurrent, server());
    ScoringRestInvoker scoring(concurrent, server());
    // The segment id goes into the path, not the query, and is written as a signed number: -1
    // gives /leaderboard/-1. The leaders and scores reads take no argument, so their targets are
    // fixed.
    expectWire(
        {
            {"leaderboard",
             [&] { return outcomeOf(segments.getLeaderboard(12345)); },
             {"GET", "/live-segment-results-service/leaderboard/12345", PROTOBUF, "", "",
              "Segment Results Leaderboard"}},
            {"leaderboard, negative id",
             [&] { return outcomeOf(segments.getLeaderboard(-1)); },
             {"GET", "/live-segment-results-service/leaderboard/-1", PROTOBUF, "", "", "Segment Results Leaderboard"}},
            {"jersey leaders",
             [&] { return outcomeOf(segments.getSegmentJerseyLeaders()); },
             {"GET", "/live-segment-results-service/leaders", PROTOBUF, "", "", "Segment Jersey Leaders"}},
            {"racing scores",
             [&] { return outcomeOf(scoring.getRacingScores()); },
             {"GET", "/api/scoring/current", PROTOBUF, "", "", "Get Racing Scores"}},
        },
        true);

    // A client made later for another server sends its scores there, not to the first one's.
    ScoringRestInvoker later(concurrent, server() + "/second");
    qavra::protobuf::scoring::ScoresResponse scores;
    scores.add_scores()->set_value(412);
    // The address given to the second client is a prefix of its path, so its request arrives at
    // /second/api/scoring/current. The answer is scripted there and not under
    // /api/scoring/current, so reading 412 back shows which address the client used.
    backend->script("GET", "/second/api/scoring/current", {ScriptedAnswer().body(serialized(scores))});
    const auto read = later.getRacingScores().get();
    ASSERT_EQ(read->get_outcome(), NetworkRequestOutcome::OK);
    // The size is asserted first because scores(0) on an empty repeated field is out of range.
    ASSERT_EQ(read->get_payload().scores_size(), 1);
    EXPECT_EQ(read->get_payload().scores(0).value(), 412);

    qavra::protobuf::SegmentResults board;
    board.set_segment_id(12345);
    board.add_segment_result();
    // The id in this path must equal the argument of getLeaderboard below, or the request would
    // not meet its script.
    backend->script("GET", "/live-segment-results-service/leaderboard/12345",
                    {ScriptedAnswer().body(serialized(board))});
    const auto leaderboard = segments.getLeaderboard(12345).get();
    ASSERT_EQ(leaderboard->get_outcome(), NetworkRequestOutcome::OK);
    // The id comes from the parsed body, not from the argument, so together with the single blank
    // result it shows that the payload was decoded.
    EXPECT_EQ(leaderboard->get_payload().segment_id(), 12345);
    EXPECT_EQ(leaderboard->get_payload().segment_result_size(), 1);
}

// Pins the two unlock reports, which send protobuf and read none back, and the two loads, which do
// the opposite.
TEST_F(ResultRestClients, AchievementsSendEachOperationAsTheServiceExpects) {
    AchievementsRestInvoker achievements(concurrent, server());
    AchievementUnlockRequest unlock;
    unlock.add_achievements()->set_achievement_id(17);
    RouteCompletionAchievementUnlockRequest routes;
    routes.add_achievement_uuids("7c1f-route");
    // In the "unlock nothing" row the request has no fields set and so serializes to zero bytes.
    // The body is therefore empty, yet the protobuf content type is still expected.
    expectWire(
        {
            {"unlock",
             [&] { return outcomeOf(achievements.unlock(unlock)); },
             {"POST", "/api/achievement/unlock", "", PROTOBUF, serialized(unlock), "Unlock Achievements"}},
            {"unlock nothing",
             [&] { return outcomeOf(achievements.unlock({})); },
             {"POST", "/api/achievement/unlock", "", PROTOBUF, "", "Unlock Achievements"}},
            {"load",
             [&] { return outcomeOf(achievements.load()); },
             {"GET", "/api/achievement/loadPlayerAchievements", PROTOBUF, "", "", "Load Achievements"}},
            {"load route completion",
             [&] { return outcomeOf(achievements.loadRouteCompletionAchievements()); },
             {"GET", "/api/achievement/route-completion-achievements", PROTOBUF, "", "",
              "Load Route Completion Achievements"}},
            {"unlock route completion",
             [&] { return outcomeOf(achievements.unlockRouteCompletionAchievements(routes)); },
             {"POST", "/api/achievement/route-completion-achievement-unlocks", "", PROTOBUF, serialized(routes),
              "Unlock Route Completion Achievements"}},
        },
        true);
}

// Sends the same report through two addresses of one backend and expects the same X-Qavra-Hash on
// both. If the address prefix entered the hash, the second comparison would fail.
TEST_F(ResultRestClients, AchievementReportsHashTheirPathNotTheServerAddress) {
    AchievementsRestInvoker direct(concurrent, server());
    // The same service reached under another address prefix: only the path within the service enters the hash.
    AchievementsRestInvoker prefixed(concurrent, server() + "/edge");
    AchievementUnlockRequest unlock;
    unlock.add_achievements()->set_achievement_id(5);
    RouteCompletionAchievementUnlockRequest routes;
    routes.add_achievement_uuids("a-b-c");
    // The path is the one within the service: it goes into the expected hash as it stands and gets
    // "/edge" in front for looking up the second request. The call takes the client as a parameter
    // so that one lambda serves both addresses.
    struct Case {
        std::string name, path;
        std::function<NetworkRequestOutcome(AchievementsRestInvoker&)> call;
        std::string body;
    };
    // The lambdas hold unlock and routes by reference, while the bodies are serialized once as the
    // table is built. Changing either message inside the loop would make the sent body differ from
    // the hashed one.
    for (const auto& c : std::vector<Case>{
             {"unlock", "/api/achievement/unlock",
              [&](AchievementsRestInvoker& client) { return outcomeOf(client.unlock(unlock)); }, serialized(unlock)},
             {"route completion", "/api/achievement/route-completion-achievement-unlocks",
              [&](AchievementsRestInvoker& client) {
                  return outcomeOf(client.unlockRouteCompletionAchievements(routes));
              },
              serialized(routes)},
         }) {
        SCOPED_TRACE(c.name);
        // Forgets the previous case's requests, so that the counts asserted below belong to this
        // case alone.
        backend->resetRecord();
        // One default answer for each address, with a pattern that covers both reports, so the two
        // calls below need no script of their own.
        backend->setDefault("POST", "/api/achievement/*", ScriptedAnswer().body(""));
        backend->setDefault("POST", "/edge/api/achievement/*", ScriptedAnswer().body(""));
        EXPECT_EQ(c.call(direct), NetworkRequestOutcome::OK);
        EXPECT_EQ(c.call(prefixed), NetworkRequestOutcome::OK);
        // Computed after the calls, from the body and the session and subject that auth reads from
        // its token. For the first case the path is /api/achievement/unlock for both clients,
        // although the second request is recorded under /edge/api/achievement/unlock.
        const auto expected = CurlHttpConnection::computeRequestHash(
            c.body.data(), c.body.size(), auth->getSessionStaleFromToken(), auth->getSubjectFromToken(), c.path);
        const auto first = backend->requestsFor("POST", c.path);
        const auto second = backend->requestsFor("POST", "/edge" + c.path);
        // Both sizes are asserted because first[0] and second[0] are read next; indexing an empty
        // vector is undefined.
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(first[0].header("X-Qavra-Hash"), expected);
        EXPECT_EQ(second[0].header("X-Qavra-Hash"), expected);
        // Fixes the length as well, so that the two comparisons above cannot pass with empty
        // strings on both sides.
        EXPECT_EQ(expected.size(), 32u);
    }
}

// Follows one load through to its payload, then checks that a refused load and a rejected unlock
// give their status as an outcome and keep the backend's message.
TEST_F(ResultRestClients, AchievementAnswersAndFailures) {
    AchievementsRestInvoker achievements(concurrent, server());
    LoadPlayerRouteCompletionAchievementsResponse loaded;
    loaded.add_achievements()->set_achievement_uuid("r-1");
    backend->script("GET", "/api/achievement/route-completion-achievements",
                    {ScriptedAnswer().body(serialized(loaded))});
    const auto read = achievements.loadRouteCompletionAchievements().get();
    ASSERT_EQ(read->get_outcome(), NetworkRequestOutcome::OK);
    // Guards the achievements(0) access on the next line.
    ASSERT_EQ(read->get_payload().achievements_size(), 1);
    EXPECT_EQ(read->get_payload().achievements(0).achievement_uuid(), "r-1");

    backend->script("GET", "/api/achievement/loadPlayerAchievements", {backendError(403, "Not yours")});
    const auto refused = achievements.load().get();
    EXPECT_EQ(refused->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_FORBIDDEN);
    EXPECT_EQ(refused->get_error_message(), "Not yours");

    // Bare text instead of a backendError body, on a POST whose good answer has no payload; the
    // text must still reach the caller.
    backend->script("POST", "/api/achievement/unlock", {ScriptedAnswer().status(400).body("bad hash")});
    const auto rejected = achievements.unlock({}).get();
    EXPECT_EQ(rejected->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_BAD_REQUEST);
    EXPECT_EQ(rejected->get_error_message(), "bad hash");
}

// Pins the quest operations, which speak JSON both ways where the other clients here use protobuf.
TEST_F(ResultRestClients, QuestsSendEachOperationAsTheServiceExpects) {
    QuestRestInvoker quests(concurrent, server());
    const std::string api = "/api/quest";
    // Built with HttpHelper::jsonToString so that the expected text has that writer's layout, and
    // with the id as the string "42", not a number.
    const std::string body42 = HttpHelper::jsonToString([] {
        Json::Value v;
        v["questId"] = "42";
        return v;
    }());
    // The reads need a JSON body in their answer: an empty one would end as JSON_PARSING_ERROR, as
    // the next test shows for getMyQuests. The two POST rows leave the answer out.
    const auto json = [](const char* text) { return ScriptedAnswer().header("Content-Type", JSON).body(text); };
    // Page 0 is sent and not dropped, giving limit=20&page=0. Withdrawing puts the id in the path
    // and again in the body, while registering carries it in the body alone.
    expectWire(
        {
            {"all quests",
             [&] { return outcomeOf(quests.getAllQuests(20, 0)); },
             {"GET", api + "/quests/all-quests?limit=20&page=0", JSON, "", "", "Get All Quests"},
             json("[]")},
            {"one quest",
             [&] { return outcomeOf(quests.getQuest("abc")); },
             {"GET", api + "/quests/abc", JSON, "", "", "Get Quest"},
             json("{}")},
            {"my quests",
             [&] { return outcomeOf(quests.getMyQuests()); },
             {"GET", api + "/quests/my-quests", JSON, "", "", "Get My Quests"},
             json("[]")},
            {"register",
             [&] { return outcomeOf(quests.registerInQuest("42")); },
             {"POST", api + "/registration/register", "", JSON, body42, "Register Quest"}},
            {"withdraw",
             [&] { return outcomeOf(quests.withdrawFromQuest("42")); },
             {"POST", api + "/registration/42/withdraw", "", JSON, body42, "Withdraw From Quest"}},
        },
        true);
}

// Quest payloads reach the caller as plain Json::Value, so the checks index into them by member
// name. A body that cannot be parsed must become an outcome, not an exception from the future.
TEST_F(ResultRestClients, QuestAnswersArePassedThroughAndBadOnesAreOutcomes) {
    QuestRestInvoker quests(concurrent, server());
    backend->script("GET", "/api/quest/quests/q-1",
                    {ScriptedAnswer().header("Content-Type", JSON).body(R"({"id": "q-1", "steps": [1, 2]})")});
    const auto quest = quests.getQuest("q-1").get();
    ASSERT_EQ(quest->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(quest->get_payload()["id"].asString(), "q-1");
    EXPECT_EQ(quest->get_payload()["steps"].size(), 2u);

    // The id stays a JSON string, digits or not.
    backend->resetRecord();
    backend->script("POST", "/api/quest/registration/register", {ScriptedAnswer().body("")});
    // The leading zeros make a conversion visible: an id that went through an integer would come
    // out as 7.
    EXPECT_EQ(outcomeOf(quests.registerInQuest("007")), NetworkRequestOutcome::OK);
    const auto sent = backend->requestsFor("POST", "/api/quest/registration/register");
    ASSERT_EQ(sent.size(), 1u);
    Json::Value body;
    // This operator throws when the text does not parse, so a malformed body fails the test here
    // and not at the checks below.
    std::istringstream(sent[0].body) >> body;
    EXPECT_TRUE(body["questId"].isString());
    EXPECT_EQ(body["questId"].asString(), "007");
    // One member in total means that nothing besides questId is sent.
    EXPECT_EQ(body.size(), 1u);

    // An empty body and plain text must be indistinguishable to the caller: same outcome, same
    // fixed message. The script is renewed on each pass because the answer changes.
    for (const char* answer : {"", "not json"}) {
        backend->script("GET", "/api/quest/quests/my-quests", {ScriptedAnswer().body(answer)});
        const auto bad = quests.getMyQuests().get();
        EXPECT_EQ(bad->get_outcome(), NetworkRequestOutcome::JSON_PARSING_ERROR) << answer;
        EXPECT_EQ(bad->get_error_message(), "Error parsing json");
    }
    // The 9 in the path is the argument of withdrawFromQuest, so the scripted 404 also depends on
    // the id being placed there.
    backend->script("POST", "/api/quest/registration/9/withdraw", {ScriptedAnswer().status(404).body("no quest")});
    const auto missing = quests.withdrawFromQuest("9").get();
    EXPECT_EQ(missing->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND);
    EXPECT_EQ(missing->get_error_message(), "no quest");
}

// Lists the operations of all five clients on the one shared queue, with the same refusal expected
// from each. A new operation on one of these clients needs a row here as well as in its wire
// table.
TEST_F(ResultRestClients, EveryOperationIsRefusedWhileDisplaced) {
    RaceResultRestInvoker results(concurrent, server());
    SegmentResultsRestInvoker segments(concurrent, server());
    ScoringRestInvoker scoring(concurrent, server());
    AchievementsRestInvoker achievements(concurrent, server());
    QuestRestInvoker quests(concurrent, server());
    // The wire part of each row is {} because no request is expected to go out, and the arguments
    // are arbitrary for the same reason. Each lambda waits for its own future, so a call that
    // never completed would hang the test at its row.
    expectRefusedWhileDisplaced({
        {"createRaceResultEntry", [&] { return outcomeOf(results.createRaceResultEntry({})); }, {}},
        {"getSubgroupRaceResult", [&] { return outcomeOf(results.getSubgroupRaceResult(1, {}, {})); }, {}},
        {"getEventRaceResult", [&] { return outcomeOf(results.getEventRaceResult(1, {}, {})); }, {}},
        {"getSubgroupRaceResultSummary", [&] { return outcomeOf(results.getSubgroupRaceResultSummary(1)); }, {}},
        {"getEventRaceResultSummary", [&] { return outcomeOf(results.getEventRaceResultSummary(1)); }, {}},
        {"getLeaderboard", [&] { return outcomeOf(segments.getLeaderboard(1)); }, {}},
        {"getSegmentJerseyLeaders", [&] { return outcomeOf(segments.getSegmentJerseyLeaders()); }, {}},
        {"getRacingScores", [&] { return outcomeOf(scoring.getRacingScores()); }, {}},
        {"unlock", [&] { return outcomeOf(achievements.unlock({})); }, {}},
        {"load", [&] { return outcomeOf(achievements.load()); }, {}},
        {"loadRouteCompletion", [&] { return outcomeOf(achievements.loadRouteCompletionAchievements()); }, {}},
        {"unlockRouteCompletion", [&] { return outcomeOf(achievements.unlockRouteCompletionAchievements({})); }, {}},
        {"getAllQuests", [&] { return outcomeOf(quests.getAllQuests(1, 1)); }, {}},
        {"getQuest", [&] { return outcomeOf(quests.getQuest("q")); }, {}},
        {"getMyQuests", [&] { return outcomeOf(quests.getMyQuests()); }, {}},
        {"registerInQuest", [&] { return outcomeOf(quests.registerInQuest("q")); }, {}},
        {"withdrawFromQuest", [&] { return outcomeOf(quests.withdrawFromQuest("q")); }, {}},
    });
}

}  // namespace
}  // namespace backend_test
