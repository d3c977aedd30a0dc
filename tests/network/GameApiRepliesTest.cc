// How the game API client turns answers into results, and what it does before and around the request:
// displaced sessions, callbacks, files read from disk, analytics hand-off, argument refusals and secrets.
#include <json/json.h>

#include <fstream>
#include <functional>

#include "BackendFixture.h"
#include "LogCapture.h"
#include "support/TestEnv.h"

namespace gameapi_test {
namespace {

using Client = RestServerRestInvoker;
using qavra::test::TempDir;

// Gives the serialized bytes, not the text, so a test can tell a client that decodes the error
// body from one that passes it on untouched.
std::string errorBody(const std::string& message) {
    qavra::protobuf::HErrorMessageProtobuf body;
    body.set_message(message);
    return body.SerializeAsString();
}

// ---- Protobuf replies and error answers ----

TEST_F(GameApiClient, ProtobufRepliesParseWholeAndRequiredFieldsAreEnforced) {
    qavra::protobuf::Goals goals;
    auto* stored = goals.add_goal();
    stored->set_id(7);
    stored->set_profile_id(42);
    stored->set_sport(qavra::protobuf::CYCLING);
    stored->set_name("Weekly");
    stored->set_type(qavra::protobuf::GoalType(1));
    stored->set_periodicity(qavra::protobuf::GoalPeriodicity(1));
    // The two answers are served in order, one per call below. An empty body is the valid encoding
    // of a message with no fields set, so the second call gets OK with zero goals and no error.
    backend->script("GET", "/api/profiles/42/goals", {ScriptedAnswer().body(goals.SerializeAsString()),
                                                      ScriptedAnswer().body("")});
    const auto listed = client->getGoals(42).get();
    ASSERT_EQ(listed->get_outcome(), NetworkRequestOutcome::OK);
    ASSERT_EQ(listed->get_payload().goal_size(), 1);
    EXPECT_EQ(listed->get_payload().goal(0).name(), "Weekly");
    const auto empty = client->getGoals(42).get();
    ASSERT_EQ(empty->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(empty->get_payload().goal_size(), 0);

    // Goal and TimeSeries require fields: an empty 200 body is not a valid answer for them.
    backend->script("POST", "/api/profiles/42/goals", {ScriptedAnswer().body("")});
    // The profile id is what puts 42 in the route; the goal has no id yet, so it goes to the
    // collection path that is scripted above.
    qavra::protobuf::Goal goal;
    goal.set_profile_id(42);
    const auto saved = client->saveGoal(goal).get();
    EXPECT_EQ(saved->get_outcome(), NetworkRequestOutcome::PROTOBUF_FAILURE_TO_DECODE);
    EXPECT_EQ(saved->get_error_message(), "Failed to decode protobuf");
    // The series type travels in the path as its number: WEIGHT_IN_GRAMS is asked for as
    // /timeseries/2.
    backend->script("GET", "/api/profiles/42/timeseries/2", {ScriptedAnswer().body("")});
    EXPECT_EQ(client->getTimeSeries(42, qavra::protobuf::WEIGHT_IN_GRAMS).get()->get_outcome(),
              NetworkRequestOutcome::PROTOBUF_FAILURE_TO_DECODE);
    // Bytes that do not parse as a message at all end in the same outcome as a missing required
    // field, so a caller cannot tell the two apart by outcome.
    backend->script("GET", "/api/notifications/", {ScriptedAnswer().body("\xff\xff garbage")});
    EXPECT_EQ(client->getNotifications().get()->get_outcome(), NetworkRequestOutcome::PROTOBUF_FAILURE_TO_DECODE);
}

// The rows differ mainly in the reply type of the call, since that decides how the error body is
// read. The same 404 with the same coded body gives "Player not found" from the profile call,
// which expects protobuf, but the raw serialized bytes from removeFollowee, which expects no
// payload.
TEST_F(GameApiClient, ErrorAnswersKeepTheStatusAndTheBackendMessage) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        // Reduces each response to outcome and message, so calls with different payload types fit
        // in one table.
        std::function<std::pair<NetworkRequestOutcome, std::string>(Client&)> call;
        // Some statuses come through as their own number cast to the enum, such as 409 and 403,
        // while 500 turns into UNEXPECTED_HTTP_RESPONSE and its number is lost to the caller.
        NetworkRequestOutcome outcome;
        std::string message;
    };
    const auto coded = errorBody("Player not found");
    const std::vector<Case> cases = {
        {"protobuf reply takes the error body's message", 404, coded,
         [](Client& c) {
             auto r = c.profileByPlayerId(9, false).get();
             return std::make_pair(r->get_outcome(), r->get_error_message());
         },
         NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND, "Player not found"},
        {"protobuf reply with a plain body keeps the text", 409, "conflict",
         [](Client& c) {
             auto r = c.profileByPlayerId(9, false).get();
             return std::make_pair(r->get_outcome(), r->get_error_message());
         },
         static_cast<NetworkRequestOutcome>(409), "conflict"},
        {"void reply keeps the raw body", 404, coded,
         [](Client& c) {
             auto r = c.removeFollowee(7, 9).get();
             return std::make_pair(r->get_outcome(), r->get_error_message());
         },
         NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND, coded},
        {"JSON reply keeps the raw body", 403, "forbidden",
         [](Client& c) {
             auto r = c.removeSignupForEvent(12).get();
             return std::make_pair(r->get_outcome(), r->get_error_message());
         },
         static_cast<NetworkRequestOutcome>(403), "forbidden"},
        {"unmapped status", 500, "boom",
         [](Client& c) {
             auto r = c.getGoals(42).get();
             return std::make_pair(r->get_outcome(), r->get_error_message());
         },
         NetworkRequestOutcome::UNEXPECTED_HTTP_RESPONSE, "boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The identity service keeps /api/auth: only the client's own routes are scripted.
        backend->clearScripts();
        // The two wildcards cover the routes of all the rows, and each row uses just one of them.
        // The answer left unused on the other route is dropped by clearScripts on the next pass,
        // so it cannot be served to a later row.
        for (const char* path : {"/api/profiles/*", "/api/events/*"}) {
            backend->script("*", path, {ScriptedAnswer().status(c.status).body(c.body)});
        }
        const auto [outcome, message] = c.call(*client);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(message, c.message);
    }
}

// Three steps matter in their order: a successful call that proves the token, one call refused
// with 401, and a further call that has to fetch a new token first. The refused call itself is not
// repeated by the client: its caller gets the 401.
TEST_F(GameApiClient, UnauthorizedAnswerMakesTheNextRequestRefreshTheToken) {
    backend->script("GET", "/api/profiles/me", {ScriptedAnswer().status(401).body("expired")});
    // A default answer serves the route however often it is called, which is needed here because
    // the entitlements are requested both before and after the refusal.
    backend->setDefault("GET", "/api/profiles/me/entitlements", ScriptedAnswer().body(""));
    // A token proven by an answer: its refusal afterwards is not held back by the back-off.
    ASSERT_EQ(client->myProfileEntitlements().get()->get_outcome(), NetworkRequestOutcome::OK);
    // A promise can be set only once and throws on a second set_value, so it also guards against
    // the callback running twice.
    std::promise<NetworkRequestOutcome> seen;
    const auto mine = client->myProfile([&seen](const auto& r) { seen.set_value(r->get_outcome()); }).get();
    EXPECT_EQ(mine->get_outcome(), static_cast<NetworkRequestOutcome>(401));
    EXPECT_EQ(seen.get_future().get(), static_cast<NetworkRequestOutcome>(401));
    // Counted after the 401 has been delivered. The expected difference of exactly one therefore
    // belongs to the next request; a refresh made while handling the refusal would already be in
    // this number and the check below would fail.
    const size_t grantsBefore = tokenGrants();
    EXPECT_EQ(client->myProfileEntitlements().get()->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(tokenGrants(), grantsBefore + 1);
}

// ---- JSON readers ----

TEST_F(GameApiClient, IdRepliesReadTheIdMemberAndRefuseOtherShapes) {
    struct Case {
        const char* reply;
        NetworkRequestOutcome outcome;
        long long id;
    };
    // A missing or null id is accepted and reads as 0, so OK with 0 does not prove that the
    // backend assigned an id. The large negative value is one beyond 2^53 in size, which a double
    // cannot hold: a reader that went through double would return -9007199254740992. The array is
    // valid JSON but is refused because the reply has to be an object.
    const std::vector<Case> cases = {
        {R"({"id": 123})", NetworkRequestOutcome::OK, 123},
        {R"({"id": -9007199254740993})", NetworkRequestOutcome::OK, -9007199254740993LL},
        {"{}", NetworkRequestOutcome::OK, 0},
        {R"({"id": null})", NetworkRequestOutcome::OK, 0},
        {"", NetworkRequestOutcome::JSON_PARSING_ERROR, 0},
        {"not json", NetworkRequestOutcome::JSON_PARSING_ERROR, 0},
        {"[1, 2]", NetworkRequestOutcome::JSON_PARSING_ERROR, 0},
        {R"({"id": "x"})", NetworkRequestOutcome::JSON_PARSING_ERROR, 0},
        {R"({"id": {"n": 1}})", NetworkRequestOutcome::JSON_PARSING_ERROR, 0},
    };
    using IdCall = std::function<NetworkResponsePtr<long long>(Client&)>;
    // Three operations that answer with an id have to behave alike for every reply shape. The path
    // is both the route to script and the label in a failure. In the kudos call the 22 and the 0
    // appear in the path, while the first argument does not.
    const std::vector<std::pair<std::string, IdCall>> operations = {
        {"/api/segment-results", [](Client& c) { return c.saveSegmentResult({}).get(); }},
        {"/api/profiles/22/activities/0/kudos", [](Client& c) { return c.createActivityKudos(1, 22, 0).get(); }},
        {"/api/profiles/42/activities/5/images",
         [](Client& c) {
             // The activity id in the message supplies the 5 in the route. With no picture set and
             // an empty path the request still goes out, so no file is needed for these cases.
             qavra::protobuf::ActivityImage image;
             image.set_activity_id(5);
             return c.saveActivityImage(42, image, "").get();
         }},
    };
    for (const auto& [path, call] : operations) {
        for (const auto& c : cases) {
            SCOPED_TRACE(path + " <- " + c.reply);
            // One answer is scripted and one call is made on each pass, so no answer is left over
            // for the next reply shape.
            backend->script("POST", path, {ScriptedAnswer().body(c.reply)});
            const auto response = call(*client);
            EXPECT_EQ(response->get_outcome(), c.outcome);
            // The payload is compared only on success. On failure the message is one fixed text,
            // whether the body was not JSON, had the wrong shape or held an id of the wrong type.
            if (c.outcome == NetworkRequestOutcome::OK) {
                EXPECT_EQ(response->get_payload(), c.id);
            } else {
                EXPECT_EQ(response->get_error_message(), "Error parsing json");
            }
        }
    }
}

// Covers two kinds of event reply: the sign-up answer with several members, and the calls that
// reduce their reply to one boolean member. In both, absent members take default values, and in
// the sign-up answer a member of the wrong type fails the whole reply.
TEST_F(GameApiClient, EventRepliesReadSignUpAndParticipationMembers) {
    // Four answers for four calls to the same route, in this order: the complete one, the two
    // taken by the loop, and the one with the wrong type.
    backend->script("POST", "/api/events/subgroups/signup/33",
                    {ScriptedAnswer().body(R"({"signedUp": true, "signUpStatus": 3,
                                               "timeTrialData": {"riderSlot": 7, "riderStartTime": "12:05"}})"),
                     ScriptedAnswer().body(R"({"signedUp": true})"),
                     ScriptedAnswer().body(R"({"signUpStatus": null, "timeTrialData": {}})"),
                     ScriptedAnswer().body(R"({"signedUp": "yes"})")});
    const auto full = client->signupForEventSubgroup(33).get();
    ASSERT_EQ(full->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_TRUE(full->get_payload().getSignedUp());
    EXPECT_EQ(full->get_payload().getSignupStatus(), 3);
    EXPECT_EQ(full->get_payload().getTimeTrialSlot(), 7);
    EXPECT_EQ(full->get_payload().getTimeTrialStartTime(), "12:05");
    // The first pass gets only signedUp, the second a null status and an empty timeTrialData. Both
    // succeed, with 0 or an empty string for whatever is missing, and signedUp is false when it is
    // absent, hence the comparison with i == 0.
    for (int i = 0; i < 2; ++i) {
        const auto sparse = client->signupForEventSubgroup(33).get();
        ASSERT_EQ(sparse->get_outcome(), NetworkRequestOutcome::OK);
        EXPECT_EQ(sparse->get_payload().getSignedUp(), i == 0);
        EXPECT_EQ(sparse->get_payload().getSignupStatus(), 0);
        EXPECT_EQ(sparse->get_payload().getTimeTrialSlot(), 0);
        EXPECT_EQ(sparse->get_payload().getTimeTrialStartTime(), "");
    }
    // The string "yes" is not converted to a boolean; it makes the whole reply a parsing error.
    EXPECT_EQ(client->signupForEventSubgroup(33).get()->get_outcome(), NetworkRequestOutcome::JSON_PARSING_ERROR);

    struct Case {
        std::function<NetworkResponsePtr<bool>(Client&)> call;
        const char* method;
        const char* path;
        // The JSON member that the call has to read its result from.
        const char* member;
    };
    const std::vector<Case> cases = {
        {[](Client& c) { return c.removeSignupForEvent(12).get(); }, "DELETE", "/api/events/signup/12", "signedUp"},
        {[](Client& c) { return c.registerForEventSubgroup(33).get(); }, "POST", "/api/events/subgroups/register/33",
         "registered"},
        {[](Client& c) { return c.removeRegistrationForEvent(12).get(); }, "DELETE", "/api/events/register/12",
         "registered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The second object sets the member of the opposite kind. For removeSignupForEvent, which
        // reads signedUp, it is {"registered": true}, so a reader that accepted either name would
        // wrongly report true.
        Json::Value yes(Json::objectValue), other(Json::objectValue);
        yes[c.member] = true;
        other[std::string(c.member) == "registered" ? "signedUp" : "registered"] = true;
        // The three answers are used up by the three calls below, in this order: own member true,
        // the other member true, and no member at all.
        backend->script(c.method, c.path,
                        {ScriptedAnswer().json(yes), ScriptedAnswer().json(other), ScriptedAnswer().body("{}")});
        EXPECT_TRUE(c.call(*client)->get_payload());
        EXPECT_FALSE(c.call(*client)->get_payload());  // only its own member counts
        // An empty object is a successful answer that means false, so a caller has to look at the
        // outcome to tell a refusal by the backend from a failed request.
        const auto empty = c.call(*client);
        EXPECT_EQ(empty->get_outcome(), NetworkRequestOutcome::OK);
        EXPECT_FALSE(empty->get_payload());
    }
}

// Player types are turned into objects of their own and checked for shape, while subscription
// plans are handed to the caller as parsed JSON, so there the test looks members up by name.
TEST_F(GameApiClient, PlayerTypesAndPlansReadTheirJson) {
    backend->script("GET", "/api/admin/playertype",
                    {ScriptedAnswer().body(R"([{"id": 2, "name": "PRO"}, {"id": 2}, {"name": "X"}])"),
                     ScriptedAnswer().body("[]"), ScriptedAnswer().body(R"([{"id": "two"}])"),
                     ScriptedAnswer().body(R"({"id": 1})")});
    const auto types = client->listPlayerTypes().get();
    ASSERT_EQ(types->get_outcome(), NetworkRequestOutcome::OK);
    // Three entries in and three out: the repeated id 2 is neither merged nor dropped, and entries
    // that lack a member are kept with an empty name or an id of 0.
    ASSERT_EQ(types->get_payload().size(), 3u);
    EXPECT_EQ(types->get_payload()[0].getId(), 2);
    EXPECT_EQ(types->get_payload()[0].getName(), "PRO");
    EXPECT_EQ(types->get_payload()[1].getId(), 2);
    EXPECT_EQ(types->get_payload()[1].getName(), "");
    EXPECT_EQ(types->get_payload()[2].getId(), 0);
    const auto none = client->listPlayerTypes().get();
    ASSERT_EQ(none->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_TRUE(none->get_payload().empty());
    // The third answer holds an id that is a string, and the fourth is a single object where a
    // list is expected. One bad entry is enough to fail the reply.
    EXPECT_EQ(client->listPlayerTypes().get()->get_outcome(), NetworkRequestOutcome::JSON_PARSING_ERROR);
    EXPECT_EQ(client->listPlayerTypes().get()->get_outcome(), NetworkRequestOutcome::JSON_PARSING_ERROR);

    backend->script("GET", "/api/subscription/plan",
                    {ScriptedAnswer().body(R"({"plans": [{"id": "monthly"}]})"), ScriptedAnswer().body("<html>")});
    const auto plans = client->getSubscriptionProducts("US", std::nullopt, false).get();
    ASSERT_EQ(plans->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(plans->get_payload()["plans"][0]["id"].asString(), "monthly");
    // An HTML page with a success status is still refused, since the body has to parse as JSON.
    EXPECT_EQ(client->getSubscriptionProducts("US", std::nullopt, false).get()->get_outcome(),
              NetworkRequestOutcome::JSON_PARSING_ERROR);
}

TEST_F(GameApiClient, SigningReceiptAndPartnerRepliesAreRead) {
    // signUrls takes the full address of the service instead of a route below the client's base
    // URL, so the test adds the backend's own address. The backend still sees the path /signer.
    const std::string signer = backend->baseUrl() + "/signer";
    backend->script("POST", "/signer",
                    {ScriptedAnswer().body(R"({"urls": ["https://cdn.test/a?sig=1", "https://cdn.test/b?sig=2"]})"),
                     ScriptedAnswer().body(R"({"urls": []})"), ScriptedAnswer().body(R"({"other": 1})"),
                     ScriptedAnswer().body(R"({"urls": [["nested"]]})")});
    const auto signedUrls = client->signUrls(signer, {"https://cdn.test/a", "https://cdn.test/b"}).get();
    ASSERT_EQ(signedUrls->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(signedUrls->get_payload(),
              (std::vector<std::string>{"https://cdn.test/a?sig=1", "https://cdn.test/b?sig=2"}));
    // The second and third answers, an empty list and a reply without urls, both come back as OK
    // with no addresses. OK therefore does not promise one signed address for each address passed
    // in.
    for (int i = 0; i < 2; ++i) {
        const auto empty = client->signUrls(signer, {"https://cdn.test/a"}).get();
        ASSERT_EQ(empty->get_outcome(), NetworkRequestOutcome::OK);
        EXPECT_TRUE(empty->get_payload().empty());
    }
    // An element that is not a string fails the whole reply instead of being skipped.
    EXPECT_EQ(client->signUrls(signer, {"https://cdn.test/a"}).get()->get_outcome(),
              NetworkRequestOutcome::JSON_PARSING_ERROR);

    const std::string receiptPath = "/api/profiles/42/process-apple-receipt";
    backend->script("POST", receiptPath,
                    {ScriptedAnswer().body(R"({"subscriptionStatus": "ACTIVE", "profileId": 4200000000})"),
                     ScriptedAnswer().body(R"({"profileId": 42})"),
                     ScriptedAnswer().body(R"({"subscriptionStatus": "ACTIVE"})")});
    qavra::protobuf::InAppPurchaseReceipt receipt;
    receipt.set_receiptdata("{}");
    // The profile id is returned only if the subscription status is there as well: the second
    // reply has the id 42 but no status and gives 0, and the third has a status but no id and also
    // gives 0. The first value is above 2147483647, so it would not survive a signed 32-bit
    // integer.
    for (long long expected : {4200000000LL, 0LL, 0LL}) {
        const auto read = client->uploadReceipt(42, receipt).get();
        ASSERT_EQ(read->get_outcome(), NetworkRequestOutcome::OK);
        EXPECT_EQ(read->get_payload(), expected);
    }

    // Present but empty receipt data is still sent, as an empty body.
    backend->resetRecord();
    backend->script("POST", receiptPath, {ScriptedAnswer().body("{}")});
    {
        // The capture has to exist before the upload, because the length is logged while the
        // upload is being handled.
        LogCapture log;
        qavra::protobuf::InAppPurchaseReceipt empty;
        empty.set_receiptdata("");
        EXPECT_EQ(client->uploadReceipt(42, empty).get()->get_outcome(), NetworkRequestOutcome::OK);
        EXPECT_TRUE(log.contains("Receipt Upload: receipt file is length 0"));
        // Depends on the resetRecord above; without it the signing calls and the three earlier
        // receipts would be counted too.
        EXPECT_EQ(onlyApiRequest().body, "");
    }

    const std::string tokenPath = "/api/partners/trainingpartner/auth/access-token";
    // Only the token is present in each of the three replies. The second omits scopes and
    // expiration and is still accepted, while the third has a number where the token string
    // belongs and is refused.
    backend->script("GET", tokenPath,
                    {ScriptedAnswer().body(R"({"token": "tok-1", "scopes": ["read", "write", "read"],
                                               "expiration": "2099-01-02T03:04:05Z"})"),
                     ScriptedAnswer().body(R"({"token": "tok-2"})"), ScriptedAnswer().body(R"({"token": 5})")});
    const auto token = client->partnerAccessToken("trainingpartner").get();
    ASSERT_EQ(token->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(token->get_payload().getToken(), "tok-1");
    // The scopes are kept as a set, so the "read" listed twice appears once: three names in, two
    // out.
    EXPECT_EQ(token->get_payload().getScopes(), (std::set<std::string>{"read", "write"}));
    EXPECT_TRUE(token->get_payload().isValid());
    const auto noExpiry = client->partnerAccessToken("trainingpartner").get();
    ASSERT_EQ(noExpiry->get_outcome(), NetworkRequestOutcome::OK);
    // Without an expiration the time stays at the clock's epoch, which counts as long past. Such a
    // token is delivered with OK but isValid() is false, so callers have to check both.
    EXPECT_EQ(noExpiry->get_payload().getExpiration().time_since_epoch().count(), 0);
    EXPECT_FALSE(noExpiry->get_payload().isValid());
    EXPECT_EQ(client->partnerAccessToken("trainingpartner").get()->get_outcome(),
              NetworkRequestOutcome::JSON_PARSING_ERROR);
}

// ---- Before the request: displaced sessions and refused arguments ----

TEST_F(GameApiClient, DisplacedSessionRefusesEverythingButActivitySaves) {
    // Answers any profile route, so the activity saves at the end succeed. It would also answer a
    // refused call that slipped through, and that call would then show up as OK.
    backend->setDefault("*", "/api/profiles/*", ScriptedAnswer().body("{}"));
    displaced->store(true);
    // Shared by the profile and the update callbacks; neither may run for a refused call.
    bool called = false;
    using Probe = std::function<std::pair<bool, NetworkRequestOutcome>(Client&)>;
    // Readiness has to be read first: get() blocks until there is a result, which would hide a
    // request that was queued, and it leaves the future unusable for a later check.
    auto probe = [](auto future) {
        const bool ready = isReady(future);
        return std::make_pair(ready, future.get()->get_outcome());
    };
    // The arguments are mostly placeholders, since the refusal comes before they matter. The
    // receipt without data shows this: in a normal session it gives INVALID_ARGUMENT, here it
    // gives the displaced outcome. The signing address is https, so its own address check cannot
    // be the cause of the refusal.
    const std::vector<std::pair<const char*, Probe>> refused = {
        {"create user", [&](Client& c) { return probe(c.createUser("a", "b", "c", "d", false)); }},
        {"my profile",
         [&](Client& c) { return probe(c.myProfile([&called](const auto&) { called = true; })); }},
        {"update profile", [&](Client& c) { return probe(c.updateProfile({}, true, [&called] { called = true; })); }},
        {"lazy profiles", [&](Client& c) { return probe(c.profilesByPlayerIds(ProfileRequestLazyContext(1, {}))); }},
        {"follow", [&](Client& c) {
             return probe(c.addFollowee(1, 2, true, qavra::protobuf::PROFILE_FOLLOW_STATUS_IS_FOLLOWING));
         }},
        {"activity", [&](Client& c) { return probe(c.getActivity(1, 2, false)); }},
        {"kudos", [&](Client& c) { return probe(c.createActivityKudos(1, 2, 0)); }},
        {"notifications", [&](Client& c) { return probe(c.getNotifications()); }},
        {"segment result", [&](Client& c) { return probe(c.saveSegmentResult({})); }},
        {"sign up", [&](Client& c) { return probe(c.signupForEventSubgroup(3)); }},
        {"goal", [&](Client& c) { return probe(c.saveGoal({})); }},
        {"analytics", [&](Client& c) { return probe(c.sendMixpanelEvent("E", {"k", "v"})); }},
        {"sign urls", [&](Client& c) { return probe(c.signUrls("https://signer.test", {"https://a"})); }},
        {"receipt", [&](Client& c) {
             qavra::protobuf::InAppPurchaseReceipt none;
             return probe(c.uploadReceipt(42, none));
         }},
        {"partner token", [&](Client& c) { return probe(c.partnerAccessToken("p")); }},
        {"time series", [&](Client& c) { return probe(c.getTimeSeries(1, qavra::protobuf::FTP)); }},
        {"plans", [&](Client& c) { return probe(c.getSubscriptionProducts("US", std::nullopt, true)); }},
    };
    for (const auto& [name, call] : refused) {
        SCOPED_TRACE(name);
        const auto [ready, outcome] = call(*client);
        EXPECT_TRUE(ready);
        EXPECT_EQ(outcome, NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS);
    }
    EXPECT_FALSE(called);
    // The analytics receiver is not told either, so a displaced session leaves no event behind on
    // that side.
    EXPECT_TRUE(analyticsEvents().empty());

    // The flag is still set here. Saving and soft-deleting an activity are let through, so a ride
    // can still be stored after the session was displaced.
    qavra::protobuf::Activity activity;
    activity.set_player_id(42);
    EXPECT_EQ(client->saveActivity(activity, false, "").get()->get_outcome(), NetworkRequestOutcome::OK);
    activity.set_activity_id(5);
    EXPECT_EQ(client->softDeleteActivity(activity, "").get()->get_outcome(), NetworkRequestOutcome::OK);
    const auto sent = apiRequests();
    // Exactly two requests also means that none of the refused calls to the game API reached the
    // backend.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, "/api/profiles/42/activities");
    EXPECT_EQ(sent[1].target, "/api/profiles/42/activities/5?delete=true");
}

// Two kinds of refusal end with the same outcome: follow statuses and signing addresses are
// rejected on the spot with a future that is already ready, while a receipt without data is
// rejected later by its task.
TEST_F(GameApiClient, InvalidArgumentsAreRefusedBeforeQueueing) {
    using qavra::protobuf::ProfileFollowStatus;
    // The cast to the enum does no range check, so values such as these can arrive from a caller
    // and the client has to reject them itself, in addFollowee and updateFollower alike.
    for (int status : {0, 8, -1}) {
        SCOPED_TRACE(status);
        auto follow = client->addFollowee(7, 9, false, static_cast<ProfileFollowStatus>(status));
        auto update = client->updateFollower(7, 9, false, static_cast<ProfileFollowStatus>(status));
        // Checked before get(), which would wait for a queued task and so could not show that the
        // refusal was immediate.
        ASSERT_TRUE(isReady(follow));
        ASSERT_TRUE(isReady(update));
        EXPECT_EQ(follow.get()->get_outcome(), NetworkRequestOutcome::INVALID_ARGUMENT);
        EXPECT_EQ(update.get()->get_outcome(), NetworkRequestOutcome::INVALID_ARGUMENT);
    }
    // The bearer token goes along to the signing service, so only https addresses are accepted.
    for (const std::string address : {"http://signer.test/v1", "ftp://signer.test", "signer.test", "", "https:/x"}) {
        SCOPED_TRACE(address);
        // The last address has a single slash, so comparing only the start up to "https:" would
        // let it pass. The empty string and the address without a scheme have to be refused as
        // well.
        auto refused = client->signUrls(address, {"https://cdn.test/a"});
        ASSERT_TRUE(isReady(refused));
        EXPECT_EQ(refused.get()->get_outcome(), NetworkRequestOutcome::INVALID_ARGUMENT);
    }
    backend->setDefault("POST", "/signer", ScriptedAnswer().body(R"({"urls": []})"));
    std::string upper = backend->baseUrl() + "/signer";
    // Swaps the five characters of "https" for capitals. The scheme is compared without regard to
    // case, and the request is really sent, as the record below confirms.
    upper.replace(0, 5, "HTTPS");
    EXPECT_EQ(client->signUrls(upper, {"https://cdn.test/a"}).get()->get_outcome(), NetworkRequestOutcome::OK);

    // A receipt without data is refused by the task, after token attendance, and nothing is sent.
    qavra::protobuf::InAppPurchaseReceipt none;
    const auto noReceipt = client->uploadReceipt(42, none).get();
    EXPECT_EQ(noReceipt->get_outcome(), NetworkRequestOutcome::INVALID_ARGUMENT);
    EXPECT_EQ(noReceipt->get_error_message(), "No receipt file.");
    const auto sent = apiRequests();
    // The one request is the signing call with the capital scheme. Nothing was sent for the bad
    // statuses or the missing receipt.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/signer");
}

// ---- Around the request: callbacks, lazy ids and analytics ----

TEST_F(GameApiClient, CallbacksRunBeforeTheFutureAndOnlyWhereDue) {
    // The first answer fails and the second succeeds, so the same call shows both when the
    // callback is skipped and when it runs. The text body of the second shows that a successful
    // update does not parse its reply.
    backend->script("PUT", "/api/profiles/42/in-game-fields",
                    {ScriptedAnswer().status(404).body("gone"), ScriptedAnswer().body("ignored")});
    qavra::protobuf::PlayerProfile profile;
    profile.set_player_id(42);
    int calls = 0;
    EXPECT_EQ(client->updateProfile(profile, true, [&calls] { ++calls; }).get()->get_outcome(),
              NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND);
    // The update callback takes no argument and so cannot report a failure; it runs only on
    // success, and a caller learns of the 404 from the future alone.
    EXPECT_EQ(calls, 0);
    auto updated = client->updateProfile(profile, true, [&calls] { ++calls; });
    // Waiting without taking the result separates "ready" from "read". The counter can be read
    // without a lock only because the callback finishes before the future becomes ready.
    updated.wait();
    EXPECT_EQ(calls, 1);  // already called when the future became ready
    EXPECT_EQ(updated.get()->get_outcome(), NetworkRequestOutcome::OK);

    backend->script("GET", "/api/profiles/me", {ScriptedAnswer().body("not a profile \xff")});
    std::vector<NetworkRequestOutcome> seen;
    // Unlike the update callback, this one receives the response and therefore runs on failure
    // too, here with the decoding error.
    auto mine = client->myProfile([&seen](const auto& r) { seen.push_back(r->get_outcome()); });
    mine.wait();
    EXPECT_EQ(seen, (std::vector<NetworkRequestOutcome>{NetworkRequestOutcome::PROTOBUF_FAILURE_TO_DECODE}));

    backend->script("POST", "/api/profiles/42/activities", {ScriptedAnswer().body("oops")});
    qavra::protobuf::Activity activity;
    activity.set_player_id(42);
    std::vector<NetworkRequestOutcome> saved;
    auto save = client->saveActivity(activity, false, "", false,
                                     [&saved](const auto& r) { saved.push_back(r->get_outcome()); });
    save.wait();
    // Comparing the whole list checks the outcome and also that the callback ran exactly once. The
    // reply "oops" is not JSON, so the save reports a parsing error although the HTTP status was a
    // success.
    EXPECT_EQ(saved, (std::vector<NetworkRequestOutcome>{NetworkRequestOutcome::JSON_PARSING_ERROR}));
}

// Hands out a set of ids that the test can replace at any time and notes the context id of every
// question. The mutex is needed because the client may ask from a worker's thread while the test
// changes the ids or reads the notes.
class CountingProvider : public ProfileRequestLazyContext::PlayerIdProvider {
public:
    std::unordered_set<long long> getPlayerIds(unsigned contextId) override {
        std::lock_guard lock(mutex);
        asked.push_back(contextId);
        // Returns a copy and keeps the set, so asking twice would give the same ids twice; the
        // notes in asked reveal how often it happened.
        return ids;
    }
    void set(std::unordered_set<long long> value) {
        std::lock_guard lock(mutex);
        ids = std::move(value);
    }
    std::vector<unsigned> askedFor() {
        std::lock_guard lock(mutex);
        return asked;
    }

private:
    std::mutex mutex;
    std::unordered_set<long long> ids;
    std::vector<unsigned> asked;
};

// The ids must be fetched when the request is about to be sent, not when it is made. The provider
// therefore changes its answer from 5 to 9 between the two moments, and the query shows which one
// was used.
TEST_F(GameApiClient, LazyProfileRequestsTakeTheIdsWhenTheyRun) {
    backend->setDefault("GET", "/api/profiles", ScriptedAnswer().body(""));
    // The delay keeps each worker busy for 300 ms, which is the time the test has to queue the
    // lazy request and replace the ids. The test relies on that order, so shortening the delay
    // makes it sensitive to scheduling.
    backend->setDefault("GET", "/api/profiles/me", ScriptedAnswer().body("").delayMs(300));
    auto provider = std::make_shared<CountingProvider>();
    provider->set({5});

    // Occupy the queue's workers so the lazy request waits; ids collected meanwhile still go out.
    std::vector<NetworkResponseFuture<qavra::protobuf::PlayerProfile>> busy;
    // An empty callback is accepted, so these calls serve only to take up time.
    for (int i = 0; i < 3; ++i) busy.push_back(client->myProfile({}));
    auto lazy = client->profilesByPlayerIds(ProfileRequestLazyContext(17, provider));
    provider->set({9});
    for (auto& f : busy) f.wait();
    ASSERT_EQ(lazy.get()->get_outcome(), NetworkRequestOutcome::OK);
    // One entry means the provider was asked once in total, with the context id given to the
    // request. Asking at the time of the call as well would leave a second 17 here.
    EXPECT_EQ(provider->askedFor(), (std::vector<unsigned>{17}));
    // Ids taken at the time of the call would have given id=5.
    EXPECT_EQ(backend->requestsFor("GET", "/api/profiles").at(0).query, "id=9");

    // Nothing to ask for: an empty answer without a request.
    backend->resetRecord();
    {
        auto shortLived = std::make_shared<CountingProvider>();
        auto context = ProfileRequestLazyContext(18, shortLived);
        // This provider never received any ids, and the test gives up its own reference before the
        // call. The request still has to end in OK with no profiles instead of an error.
        shortLived.reset();
        const auto empty = client->profilesByPlayerIds(context).get();
        ASSERT_EQ(empty->get_outcome(), NetworkRequestOutcome::OK);
        EXPECT_EQ(empty->get_payload().player_profile_size(), 0);
    }
    // The overload that takes the ids directly treats an empty set the same way.
    const auto none = client->profilesByPlayerIds(std::unordered_set<long long>{}).get();
    ASSERT_EQ(none->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_TRUE(apiRequests().empty());
}

// The receiver and the backend get the event separately: a 503 from the analytics route reaches
// the caller as the outcome but does not keep the event from the receiver.
TEST_F(GameApiClient, AnalyticsEventsReachTelemetryWithoutTheAddedPairs) {
    backend->setDefault("POST", "/api/analytics/event", ScriptedAnswer().status(503).body("later"));
    const auto response = client->sendMixpanelEvent("Ride Saved", {"Sport", "Cycling"}).get();
    EXPECT_EQ(response->get_outcome(), static_cast<NetworkRequestOutcome>(503));  // sent whatever telemetry does
    const auto events = analyticsEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "Ride Saved");
    // The whole list is compared, so any pair the client adds for the backend would fail here if
    // it were also passed to the receiver.
    EXPECT_EQ(events[0].properties, (std::vector<std::string>{"Sport", "Cycling"}));
}

// ---- Files read from disk ----

class GameApiUploads : public GameApiClient {
protected:
    // The stream is a temporary that closes at the end of its statement, so the bytes are written
    // out before the path is returned. Binary mode keeps newline bytes from being changed on
    // platforms that translate them.
    std::string file(const std::string& name, const std::string& bytes) {
        const auto path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    TempDir dir;
};

// The deciding question is whether the FIT field is present, not whether it has content. A field
// set to an empty string counts as present and keeps the file from being read; only an absent
// field together with a path leads to a read.
TEST_F(GameApiUploads, FitFilesAreReadOnlyWhenTheActivityHasNone) {
    backend->setDefault("*", "/api/profiles/42/activities*", ScriptedAnswer().body(R"({"id": 5})"));
    // The explicit length is needed because of the zero byte: without it the string would stop
    // after three bytes. Four bytes plus the four of ".FIT" give the 8 that the first row expects
    // in the log.
    const std::string fit = std::string("\x0e\x10\x00\xff", 4) + ".FIT";
    const std::string fitPath = file("ride.fit", fit);
    const std::string emptyPath = file("empty.fit", "");
    struct Case {
        const char* name;
        bool hasFitFile;
        std::string path;
        // Kept apart from sentBytes because an absent field also reads as an empty string. The
        // second and the fourth row both send no bytes, but only the second sends the field.
        bool sentPresent;
        std::string sentBytes;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"read from the path", false, fitPath, true, fit, "Activity Upload: fit file is length 8"},
        {"an empty file gives a present, empty FIT", false, emptyPath, true, "",
         "Activity Upload: fit file is length 0"},
        {"a present, empty FIT wins over the path", true, fitPath, true, "", "Activity Upload: fit file is length 0"},
        {"no path, no FIT", false, "", false, "", "Activity Upload: no fit file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, so a length logged for one row cannot satisfy the check of a
        // later one.
        LogCapture log;
        backend->resetRecord();
        qavra::protobuf::Activity activity;
        activity.set_player_id(42);
        // Marks the field as present without giving it content. In that row the path names a real
        // file of 8 bytes, and the sent field must still be empty.
        if (c.hasFitFile) activity.set_fit_file("");
        const auto saved = client->saveActivity(activity, false, c.path).get();
        ASSERT_EQ(saved->get_outcome(), NetworkRequestOutcome::OK);
        EXPECT_EQ(saved->get_payload(), 5);
        qavra::protobuf::Activity sent;
        // The partial parse accepts a message that lacks required fields. The activity here has
        // little more than a player id, and the test is interested only in the FIT field.
        ASSERT_TRUE(sent.ParsePartialFromString(onlyApiRequest().body));
        EXPECT_EQ(sent.has_fit_file(), c.sentPresent);
        EXPECT_EQ(sent.fit_file(), c.sentBytes);
        EXPECT_TRUE(log.contains(c.logged));
    }

    // A soft delete reads the file the same way.
    backend->resetRecord();
    qavra::protobuf::Activity activity;
    activity.set_player_id(42);
    activity.set_activity_id(5);
    ASSERT_EQ(client->softDeleteActivity(activity, fitPath).get()->get_outcome(), NetworkRequestOutcome::OK);
    qavra::protobuf::Activity sent;
    ASSERT_TRUE(sent.ParsePartialFromString(onlyApiRequest().body));
    EXPECT_EQ(sent.fit_file(), fit);
}

// A file that cannot be read stops the request completely, so the backend never receives an
// activity or image that silently lacks its data.
TEST_F(GameApiUploads, UnreadableFilesEndTheTaskWithoutSending) {
    LogCapture log;
    bool called = false;
    qavra::protobuf::Activity activity;
    activity.set_player_id(42);
    // One path does not exist and the other is a directory, which exists but has no bytes to read.
    // Both have to give the same outcome for activities and for images.
    for (const auto& path : {(dir.path() / "missing.fit").string(), dir.path().string()}) {
        SCOPED_TRACE(path);
        const auto saved =
            client->saveActivity(activity, false, path, false, [&called](const auto&) { called = true; }).get();
        EXPECT_EQ(saved->get_outcome(), NetworkRequestOutcome::ERROR_READING_FILE);
        EXPECT_EQ(saved->get_error_message(), "Failed to read fit file");
        qavra::protobuf::ActivityImage image;
        image.set_activity_id(5);
        const auto picture = client->saveActivityImage(42, image, path).get();
        EXPECT_EQ(picture->get_outcome(), NetworkRequestOutcome::ERROR_READING_FILE);
        EXPECT_EQ(picture->get_error_message(), "Failed to read image file");
    }
    // The save callback is skipped here, whereas it does run when the backend's reply cannot be
    // parsed. Code that depends on the callback has to watch the future for file errors.
    EXPECT_FALSE(called);
    EXPECT_TRUE(apiRequests().empty());
    EXPECT_TRUE(log.contains("Activity Upload: failed to read fit file"));
    EXPECT_TRUE(log.contains("Activity Image Upload: failed to read image file"));
}

// The image id decides between create and update, and with it whether the file is read: the same
// message and path are sent twice, and only the id set in between differs.
TEST_F(GameApiUploads, ImagesAreReadOnlyForNewImagesWithoutPicture) {
    backend->setDefault("*", "/api/profiles/42/activities/5/images*", ScriptedAnswer().body(R"({"id": 3})"));
    // As with the FIT bytes, the explicit length keeps the zero byte, which would otherwise end
    // the string after four bytes.
    const std::string jpeg = std::string("\xff\xd8\xff\xe0\x00", 5) + "JFIF";
    const std::string path = file("photo.jpg", jpeg);
    qavra::protobuf::ActivityImage image;
    image.set_activity_id(5);
    const auto created = client->saveActivityImage(42, image, path).get();
    ASSERT_EQ(created->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(created->get_payload(), 3);
    // From here on the image counts as existing, so the next call becomes a PUT. The message still
    // has no picture and the path is still given, yet the file must be left alone.
    image.set_activity_image_id(3);
    ASSERT_EQ(client->saveActivityImage(42, image, path).get()->get_outcome(), NetworkRequestOutcome::OK);

    const auto sent = apiRequests();
    ASSERT_EQ(sent.size(), 2u);
    qavra::protobuf::ActivityImage first, second;
    ASSERT_TRUE(first.ParsePartialFromString(sent[0].body));
    ASSERT_TRUE(second.ParsePartialFromString(sent[1].body));
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(first.image_file(), jpeg);
    EXPECT_EQ(sent[1].method, "PUT");
    EXPECT_FALSE(second.has_image_file());  // an update never reads the file
}

// ---- Secrets stay out of logs and companion copies ----

TEST_F(GameApiClient, SecretsNeverReachLogsOrCompanionCopies) {
    auto probe = std::make_shared<SnifferProbe>(true);
    sniffer->setAuxiliaryController(probe);
    // The log level belongs to the logger and not to this test, so it is remembered here and put
    // back at the end for the tests that follow.
    const LogLevel levelBefore = Logger::getLogLevel();
    // Debug lines are the most talkative, so they have to be part of the search as well.
    Logger::setLogLevel(LogLevel::Debug);
    LogCapture log;

    // The secrets travel in both directions: the receipt and the password are sent in requests,
    // the signed address and the partner token come back in answers. Each holds a marker that
    // appears nowhere else, so finding it points to a leak.
    const std::string signedUrl = "https://cdn.test/a?signature=SIGNED-SECRET";
    const std::string receiptText = R"({"receipt-data":"RECEIPT-SECRET"})";
    const std::string partnerToken = "PARTNER-SECRET";
    const std::string password = "PASSWORD-SECRET";
    backend->setDefault("POST", "/signer", ScriptedAnswer().body(R"({"urls": [")" + signedUrl + R"("]})"));
    backend->setDefault("POST", "/api/profiles/42/process-apple-receipt",
                        ScriptedAnswer().body(R"({"subscriptionStatus": "ACTIVE", "profileId": 42})"));
    backend->setDefault("GET", "/api/partners/trainingpartner/auth/access-token",
                        ScriptedAnswer().body(R"({"token": ")" + partnerToken + R"("})"));
    backend->setDefault("POST", "/api/users", ScriptedAnswer().status(201).body(""));

    ASSERT_EQ(client->signUrls(backend->baseUrl() + "/signer", {"https://cdn.test/a"}).get()->get_outcome(),
              NetworkRequestOutcome::OK);
    qavra::protobuf::InAppPurchaseReceipt receipt;
    receipt.set_receiptdata(receiptText);
    ASSERT_EQ(client->uploadReceipt(42, receipt).get()->get_outcome(), NetworkRequestOutcome::OK);
    ASSERT_EQ(client->partnerAccessToken("trainingpartner").get()->get_outcome(), NetworkRequestOutcome::OK);
    ASSERT_EQ(client->createUser("new@example.test", password, "N", "U", false).get()->get_outcome(),
              NetworkRequestOutcome::OK);

    // Every exchange of the workers' connections is copied, the identity service's included.
    const auto copies = probe->waitFor(backend->requests().size());
    int apiCopies = 0;
    for (const auto& copy : copies) {
        const auto& http = copy->http_request();
        // Keeps the signing call and the game API calls. The next line drops /api/auth, which also
        // contains /api/ but belongs to the token exchange and is outside this check.
        if (http.url().find("/signer") == std::string::npos && http.url().find("/api/") == std::string::npos) continue;
        if (http.url().find("/api/auth") != std::string::npos) continue;
        ++apiCopies;
        SCOPED_TRACE(http.url());
        // Serializing the whole message puts every field into one string, so a secret is found in
        // whichever field it sits. Text fields are stored as plain bytes, which makes the simple
        // search work.
        const std::string everything = http.SerializeAsString();
        for (const auto& secret : {std::string("SIGNED-SECRET"), std::string("RECEIPT-SECRET"), partnerToken,
                                   password}) {
            EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
        }
    }
    // Signing, receipt, partner token and user creation make four. Without this count the loop
    // could skip every copy and the test would pass without having searched anything.
    EXPECT_EQ(apiCopies, 4);
    // The length may be logged, the content may not: for this receipt the line ends in 33. Finding
    // it also shows that the capture works, so the search below does not run over an empty log.
    EXPECT_TRUE(log.contains("Receipt Upload: receipt file is length " + std::to_string(receiptText.size())));
    for (const auto& line : log.take()) {
        for (const auto& secret : {std::string("SIGNED-SECRET"), std::string("RECEIPT-SECRET"), partnerToken,
                                   password}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
    // Detaches the probe before the fixture shuts the sniffer down.
    sniffer->clearAuxiliaryController();
    Logger::setLogLevel(levelBefore);
}

}  // namespace
}  // namespace gameapi_test
