// The event clients: events core (JSON answers read member by member), event feed (search body, page query)
// and private events (feed query with its status names).
#include "BackendFixture.h"
#include "rest/EventCoreRestInvoker.h"
#include "rest/EventFeedRestInvoker.h"
#include "rest/PrivateEventsRestInvoker.h"

namespace backend_test {
namespace {

using qavra::protobuf::EventInviteStatusProto;

// Used for well-formed JSON replies; rows that test broken bodies build their answer directly,
// without this content type.
ScriptedAnswer jsonAnswer(const std::string& text) {
    return ScriptedAnswer().header("Content-Type", "application/json").body(text);
}

class EventRestClients : public RestClientFixture {
protected:
    // Shared by the wire test and the displacement test, so an operation added here is covered by
    // both. The calls refer to the invoker passed in, which must therefore outlive the returned
    // list.
    std::vector<OperationCase> eventCoreCases(EventCoreRestInvoker& core) {
        const std::string api = "/api/events-core";
        // A row holds a name, the call, the expected request (method, path, two media types, body
        // and label) and, where needed, a scripted answer. Subgroup reads expect protobuf and can
        // do without one, while the registration and signup operations parse JSON and would fail
        // on an empty body. Creating posts a literal empty object under the subgroups path;
        // deleting sends no body and uses a path without that segment.
        return {
            {"getSubgroup",
             [&] { return outcomeOf(core.getSubgroup(12345)); },
             {"GET", api + "/events/subgroups/12345", PROTOBUF, "", "", "Get Subgroup Details"}},
            {"getSubgroup negative id",
             [&] { return outcomeOf(core.getSubgroup(-5)); },
             {"GET", api + "/events/subgroups/-5", PROTOBUF, "", "", "Get Subgroup Details"}},
            {"createRegistration",
             [&] { return outcomeOf(core.createRegistration(7)); },
             {"POST", api + "/events/subgroups/register/7", JSON, JSON, "{}", "Create Registration"},
             jsonAnswer(R"({"registered": true})")},
            {"createSignup",
             [&] { return outcomeOf(core.createSignup(8)); },
             {"POST", api + "/events/subgroups/signup/8", JSON, JSON, "{}", "Create Signup"},
             jsonAnswer(R"({"signedUp": true})")},
            {"deleteRegistration",
             [&] { return outcomeOf(core.deleteRegistration(99)); },
             {"DELETE", api + "/events/register/99", JSON, "", "", "Delete Registration"},
             jsonAnswer("{}")},
            {"deleteSignup",
             [&] { return outcomeOf(core.deleteSignup(99)); },
             {"DELETE", api + "/events/signup/99", JSON, "", "", "Delete Signup"},
             jsonAnswer("{}")},
        };
    }
};

TEST_F(EventRestClients, EventCoreSendsEachOperationAsItsServiceExpects) {
    EventCoreRestInvoker core(sequential, server());
    // The flag is false here and for the private events client, both built on the sequential
    // queue, and true for the feed client on the concurrent one.
    expectWire(eventCoreCases(core), false);
}

TEST_F(EventRestClients, EventCoreReadsTheRegistrationFlagsOfTheirOwnMembers) {
    EventCoreRestInvoker core(sequential, server());
    // One row is one call with its scripted JSON and the flag expected from it.
    struct Case {
        std::function<NetworkResponseFuture<bool>()> call;
        std::string method, path, answer;
        bool expected;
    };
    const std::string api = "/api/events-core";
    // A flag is read leniently: true and the number 1 count as true, while 0, null and a missing
    // member count as false. None of these is an error. Text is not accepted as a flag, which the
    // failure table further down covers.
    for (const auto& c : std::vector<Case>{
             {[&] { return core.createRegistration(1); }, "POST", api + "/events/subgroups/register/1",
              R"({"registered": true})", true},
             {[&] { return core.createRegistration(1); }, "POST", api + "/events/subgroups/register/1", "{}", false},
             {[&] { return core.createRegistration(1); }, "POST", api + "/events/subgroups/register/1",
              R"({"registered": 1})", true},
             {[&] { return core.deleteRegistration(2); }, "DELETE", api + "/events/register/2", R"({"registered": 0})",
              false},
             {[&] { return core.deleteRegistration(2); }, "DELETE", api + "/events/register/2",
              R"({"registered": null})", false},
             {[&] { return core.deleteSignup(3); }, "DELETE", api + "/events/signup/3", R"({"signedUp": true})", true},
             // Each removal reads only its own member.
             {[&] { return core.deleteSignup(3); }, "DELETE", api + "/events/signup/3", R"({"registered": true})",
              false},
         }) {
        SCOPED_TRACE(c.path + " " + c.answer);
        // Scripted right before the call because several rows use the same method and path and
        // differ only in the answer.
        backend->script(c.method, c.path, {jsonAnswer(c.answer)});
        const auto response = c.call().get();
        // The payload means something only for a successful response, so a failed outcome ends the
        // test before it is read.
        ASSERT_EQ(response->get_outcome(), NetworkRequestOutcome::OK);
        EXPECT_EQ(response->get_payload(), c.expected);
    }
}

TEST_F(EventRestClients, SignupAnswerFillsTheRecordFieldByField) {
    // Expected values for one answer; 0 and the empty string stand for members that are missing or
    // null.
    struct Case {
        std::string answer;
        bool signedUp;
        int status, slot;
        std::string start;
    };
    // Members are read independently of one another. The last row has a slot but no signed-up flag
    // and must give slot 4 with the flag false, and an empty or null time-trial object leaves the
    // slot at 0 and the start time empty.
    for (const auto& c : std::vector<Case>{
             {R"({"signedUp": true, "signUpStatus": 2,
                  "timeTrialData": {"riderSlot": 14, "riderStartTime": "2026-12-17T07:00:00.000+0000"}})",
              true, 2, 14, "2026-12-17T07:00:00.000+0000"},
             {R"({"signedUp": true})", true, 0, 0, ""},
             {R"({"signedUp": false, "signUpStatus": 3, "timeTrialData": {}})", false, 3, 0, ""},
             {R"({"signUpStatus": null, "timeTrialData": null})", false, 0, 0, ""},
             {R"({"timeTrialData": {"riderSlot": 4}})", false, 0, 4, ""},
         }) {
        SCOPED_TRACE(c.answer);
        // Calls the conversion directly, so these rows need neither a request nor a scripted
        // answer.
        const auto record = EventCoreRestInvoker::jsonToEventSignupResponse(parseJsonText(c.answer));
        EXPECT_EQ(record.getSignedUp(), c.signedUp);
        EXPECT_EQ(record.getSignupStatus(), c.status);
        EXPECT_EQ(record.getTimeTrialSlot(), c.slot);
        EXPECT_EQ(record.getTimeTrialStartTime(), c.start);
    }

    // Repeats one answer through the real call, which shows that createSignup returns what the
    // conversion produces and not just the raw flag.
    EventCoreRestInvoker core(sequential, server());
    backend->script("POST", "/api/events-core/events/subgroups/signup/5",
                    {jsonAnswer(R"({"signedUp": true, "signUpStatus": 1, "timeTrialData": {"riderSlot": 3}})")});
    const auto response = core.createSignup(5).get();
    ASSERT_EQ(response->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_TRUE(response->get_payload().getSignedUp());
    EXPECT_EQ(response->get_payload().getSignupStatus(), 1);
    EXPECT_EQ(response->get_payload().getTimeTrialSlot(), 3);
}

// Failures must arrive as an outcome and a message in the response. An exception stored in the
// future would be rethrown by get() and fail the test.
TEST_F(EventRestClients, EventCoreFailuresAreOutcomesNeverExceptions) {
    EventCoreRestInvoker core(sequential, server());
    const std::string api = "/api/events-core";
    // The payload types of the operations differ, so a row stores a call that returns a response
    // without payload; this lets one table hold them together.
    struct Case {
        std::string name;
        std::function<NetworkResponsePtr<void>()> call;  // outcome and message only
        std::string method, path;
        ScriptedAnswer answer;
        NetworkRequestOutcome outcome;
        std::string message;
    };
    // Copies the outcome and message into a payload-free response. Callers pass the result of
    // get(), so the request has finished by the time this runs.
    auto strip = [](auto response) {
        return std::make_shared<const NetworkResponse<void>>(response->get_outcome(), response->get_error_message());
    };
    // Three groups of failures. For HTTP errors, the protobuf operation takes its message out of
    // the backend's error body, while the JSON operation reports the raw text. Three ff bytes
    // cannot be decoded, since each one announces a further byte of the same number and none
    // follows. For JSON, text that does not parse and JSON of the wrong shape share one outcome
    // but carry different messages.
    for (const auto& c : std::vector<Case>{
             {"backend error body replaces the text", [&] { return strip(core.getSubgroup(1).get()); }, "GET",
              api + "/events/subgroups/1", backendError(404, "No such subgroup"),
              NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND, "No such subgroup"},
             {"undecodable subgroup", [&] { return strip(core.getSubgroup(1).get()); }, "GET",
              api + "/events/subgroups/1", ScriptedAnswer().body("\xff\xff\xff"),
              NetworkRequestOutcome::PROTOBUF_FAILURE_TO_DECODE, "Failed to decode protobuf"},
             {"JSON operation keeps the raw text", [&] { return strip(core.createRegistration(1).get()); }, "POST",
              api + "/events/subgroups/register/1", ScriptedAnswer().status(409).body("already"),
              NetworkRequestOutcome::HTTP_STATUS_CONFLICT, "already"},
             {"empty JSON answer", [&] { return strip(core.createRegistration(1).get()); }, "POST",
              api + "/events/subgroups/register/1", ScriptedAnswer().body(""),
              NetworkRequestOutcome::JSON_PARSING_ERROR, "Error parsing json"},
             {"answer that is not JSON", [&] { return strip(core.deleteSignup(1).get()); }, "DELETE",
              api + "/events/signup/1", ScriptedAnswer().body("<html>"), NetworkRequestOutcome::JSON_PARSING_ERROR,
              "Error parsing json"},
             {"flag of the wrong type", [&] { return strip(core.createRegistration(1).get()); }, "POST",
              api + "/events/subgroups/register/1", jsonAnswer(R"({"registered": "yes"})"),
              NetworkRequestOutcome::JSON_PARSING_ERROR, "Unexpected JSON answer"},
             {"answer that is an array", [&] { return strip(core.deleteRegistration(1).get()); }, "DELETE",
              api + "/events/register/1", jsonAnswer("[true]"), NetworkRequestOutcome::JSON_PARSING_ERROR,
              "Unexpected JSON answer"},
             {"time-trial data that is a number", [&] { return strip(core.createSignup(1).get()); }, "POST",
              api + "/events/subgroups/signup/1", jsonAnswer(R"({"signedUp": true, "timeTrialData": 5})"),
              NetworkRequestOutcome::JSON_PARSING_ERROR, "Unexpected JSON answer"},
         }) {
        SCOPED_TRACE(c.name);
        // Replaces the answer before each call, as rows reuse paths with different replies.
        backend->script(c.method, c.path, {c.answer});
        const auto response = c.call();
        EXPECT_EQ(response->get_outcome(), c.outcome);
        // The message is compared as well because it is the only thing that separates unparsable
        // JSON from JSON of an unexpected shape.
        EXPECT_EQ(response->get_error_message(), c.message);
    }
}

TEST_F(EventRestClients, EventCoreUsesTheServerOfEachInstance) {
    // A later instance for another server must not reach the first one: it would carry this session's token.
    EventCoreRestInvoker first(sequential, server());
    // An empty body is a valid protobuf message with its fields at their defaults, so this counts
    // as success and not as a decoding error.
    backend->script("GET", "/api/events-core/events/subgroups/1", {ScriptedAnswer().body("")});
    EXPECT_EQ(outcomeOf(first.getSubgroup(1)), NetworkRequestOutcome::OK);

    // The path prefix plays the part of another server: one backend can then tell from the path
    // which base address a request used.
    EventCoreRestInvoker second(sequential, server() + "/second");
    // Forgets the first client's request; otherwise the final check, that nothing more reached the
    // old path, would find it.
    backend->resetRecord();
    backend->script("GET", "/second/api/events-core/events/subgroups/1", {ScriptedAnswer().body("")});
    EXPECT_EQ(outcomeOf(second.getSubgroup(1)), NetworkRequestOutcome::OK);
    EXPECT_EQ(backend->requestsFor("GET", "/second/api/events-core/events/subgroups/1").size(), 1u);
    EXPECT_TRUE(backend->requestsFor("GET", "/api/events-core/events/subgroups/1").empty());
}

TEST_F(EventRestClients, EventFeedSendsTheSearchWholeAndPagesByItsMembers) {
    EventFeedRestInvoker feed(concurrent, server());
    // Holds two unrelated members, to show that the search is forwarded whole and not picked apart
    // as the paging query is.
    model::EventsSearch search(parseJsonText(R"({"eventStartsAfter": 1700000000000, "sport": "CYCLING"})"));
    model::EventsSearch emptySearch;
    // Produced by the same serializer from the same JSON, so the comparison does not depend on
    // spacing or member order.
    const std::string searchBody = HttpHelper::jsonToString(search.getJson());
    // Builds a deferred call. The criteria text is captured by value because the argument is gone
    // by the time the table runs; the client is captured by reference and lives in this test.
    auto mine = [&](const std::string& criteria) {
        return
            [&feed, criteria] { return outcomeOf(feed.getMyEvents(model::BaseEventsSearch(parseJsonText(criteria)))); };
    };
    const std::string my = "/api/eventfeed/proto/my-events";
    const std::string contentJson = JSON;
    // The search goes out as a JSON body, with "{}" when it has no criteria. Paging uses only
    // limit and page, in that order even if the JSON lists page first. Numbers, text and booleans
    // are written out as text, so 20 and "20" give the same query. A null member is left out like
    // a missing one, while empty text is still sent as "limit=". With neither member present the
    // path has no question mark.
    expectWire(
        {
            {"getEvents",
             [&] { return outcomeOf(feed.getEvents(search)); },
             {"POST", "/api/eventfeed/proto/search", PROTOBUF, contentJson, searchBody, "Get Events"}},
            {"getEvents without criteria",
             [&] { return outcomeOf(feed.getEvents(emptySearch)); },
             {"POST", "/api/eventfeed/proto/search", PROTOBUF, contentJson, "{}", "Get Events"}},
            {"limit and page",
             mine(R"({"page": 2, "limit": 20})"),
             {"GET", my + "?limit=20&page=2", PROTOBUF, "", "", "Get My Events"}},
            {"page only", mine(R"({"page": 3})"), {"GET", my + "?page=3", PROTOBUF, "", "", "Get My Events"}},
            {"neither", mine("{}"), {"GET", my, PROTOBUF, "", "", "Get My Events"}},
            {"limit as text", mine(R"({"limit": "20"})"), {"GET", my + "?limit=20", PROTOBUF, "", "", "Get My Events"}},
            {"null limit left out",
             mine(R"({"limit": null, "page": 1})"),
             {"GET", my + "?page=1", PROTOBUF, "", "", "Get My Events"}},
            {"empty text limit", mine(R"({"limit": ""})"), {"GET", my + "?limit=", PROTOBUF, "", "", "Get My Events"}},
            {"boolean and negative",
             mine(R"({"limit": true, "page": -1})"),
             {"GET", my + "?limit=true&page=-1", PROTOBUF, "", "", "Get My Events"}},
        },
        true);
}

TEST_F(EventRestClients, EventFeedTakesTheSearchAtTheCallAndRefusesUnwritableMembers) {
    EventFeedRestInvoker feed(concurrent, server());
    // Held back so the search can change before the request goes out.
    backend->script("POST", "/api/eventfeed/proto/search", {ScriptedAnswer().body("").delayMs(200)});
    model::EventsSearch search(parseJsonText(R"({"sport": "RUNNING"})"));
    // The request is now under way; its future is collected only after the search has been
    // altered.
    auto future = feed.getEvents(search);
    // Changes the caller's object after the call. The request must still say RUNNING, so getEvents
    // has to take its own copy of the criteria, or serialize them, before it returns.
    search.getJson()["sport"] = "CYCLING";
    EXPECT_EQ(outcomeOf(std::move(future)), NetworkRequestOutcome::OK);
    const auto seen = backend->requestsFor("POST", "/api/eventfeed/proto/search");
    // Guards the element access below, which would be out of range had no request arrived.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(parseJsonText(seen[0].body)["sport"].asString(), "RUNNING");

    // Removes the search request from the record, so that the emptiness check below speaks only
    // about the refused calls.
    backend->resetRecord();
    // Arrays and objects have no form as a query value. The call must answer with an
    // invalid-argument outcome instead of sending a query that lacks the member or garbles it.
    for (const char* criteria : {R"({"limit": [1]})", R"({"page": {"n": 1}})"}) {
        const auto response = feed.getMyEvents(model::BaseEventsSearch(parseJsonText(criteria))).get();
        EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::INVALID_ARGUMENT) << criteria;
    }
    // Refusal has to happen before anything is sent, not after a reply from the backend.
    EXPECT_TRUE(backend->requests().empty());
}

TEST_F(EventRestClients, EventFeedFailuresKeepTheBackendMessage) {
    EventFeedRestInvoker feed(concurrent, server());
    backend->script("GET", "/api/eventfeed/proto/my-events", {backendError(503, "Feed resting")});
    // An empty search adds no query, so the request matches the plain path scripted above.
    const auto failed = feed.getMyEvents({}).get();
    EXPECT_EQ(failed->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_SERVICE_UNAVAILABLE);
    EXPECT_EQ(failed->get_error_message(), "Feed resting");

    // The counterpart to the failure: a serialized list with one event must come back decoded,
    // with its id of 77 intact.
    qavra::protobuf::EventsProtobuf events;
    events.add_event()->set_event_id(77);
    backend->script("POST", "/api/eventfeed/proto/search", {ScriptedAnswer().body(serialized(events))});
    const auto found = feed.getEvents({}).get();
    ASSERT_EQ(found->get_outcome(), NetworkRequestOutcome::OK);
    // Checked before element 0 is read, since indexing an empty repeated field is not allowed.
    ASSERT_EQ(found->get_payload().event_size(), 1);
    EXPECT_EQ(found->get_payload().event(0).event_id(), 77);
}

TEST_F(EventRestClients, PrivateEventsFeedQueryAndInvitationAnswers) {
    PrivateEventsRestInvoker privateEvents(sequential, server());
    const std::string api = "/api/private_event";
    // Wraps one feed call for later execution. The arguments are copied because the wrapper's
    // parameters end with this call, while the client is referenced and must stay alive until the
    // table has run.
    auto feed = [&](int64_t start, int64_t end, Optional<EventInviteStatusProto> status, bool past) {
        return [&privateEvents, start, end, status, past] {
            return outcomeOf(privateEvents.feed(start, end, status, past));
        };
    };
    const std::string label = "Get Private Event Feed";
    // A date of 0 means no date and is left out, whereas -1 is sent like any other number. The
    // past-events flag is sent even when false. The status goes out by name and depends on
    // presence alone, so PENDING is written as soon as it is given. Parameters appear sorted by
    // key, which places end_date ahead of start_date. Accept and reject are PUT requests with no
    // body and no media types.
    expectWire(
        {
            {"no dates, no status",
             feed(0, 0, {}, false),
             {"GET", api + "/feed?organizer_only_past_events=false", PROTOBUF, "", "", label}},
            {"everything",
             feed(1000, 2000, qavra::protobuf::ACCEPTED, true),
             {"GET", api + "/feed?end_date=2000&organizer_only_past_events=true&start_date=1000&status=ACCEPTED",
              PROTOBUF, "", "", label}},
            {"a present PENDING is sent",
             feed(0, 5, qavra::protobuf::PENDING, false),
             {"GET", api + "/feed?end_date=5&organizer_only_past_events=false&status=PENDING", PROTOBUF, "", "",
              label}},
            {"negative start",
             feed(-1, 0, qavra::protobuf::REJECTED, false),
             {"GET", api + "/feed?organizer_only_past_events=false&start_date=-1&status=REJECTED", PROTOBUF, "", "",
              label}},
            {"get",
             [&] { return outcomeOf(privateEvents.get(42)); },
             {"GET", api + "/42", PROTOBUF, "", "", "Get Private Event"}},
            {"accept",
             [&] { return outcomeOf(privateEvents.accept(42)); },
             {"PUT", api + "/42/accept", "", "", "", "Accept Private Event"},
             ScriptedAnswer().body("ignored")},
            {"reject",
             [&] { return outcomeOf(privateEvents.reject(42)); },
             {"PUT", api + "/42/reject", "", "", "", "Reject Private Event"}},
        },
        false);
}

TEST_F(EventRestClients, PrivateEventsStatusWithoutANameIsNotSent) {
    PrivateEventsRestInvoker privateEvents(sequential, server());
    // The cast makes an enum value that has no name. As the query carries the status by name,
    // there would be nothing valid to write, so the call must fail as an invalid argument and no
    // feed request may go out.
    const auto response = privateEvents.feed(0, 0, static_cast<EventInviteStatusProto>(7), false).get();
    EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::INVALID_ARGUMENT);
    EXPECT_TRUE(backend->requestsFor("GET", "/api/private_event/feed").empty());

    // Accept passes an error's plain text on as the message, unlike the read below, whose message
    // comes from a structured backend error.
    backend->script("PUT", "/api/private_event/9/accept", {ScriptedAnswer().status(410).body("expired")});
    const auto gone = privateEvents.accept(9).get();
    EXPECT_EQ(gone->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_GONE);
    EXPECT_EQ(gone->get_error_message(), "expired");

    backend->script("GET", "/api/private_event/9", {backendError(404, "Private event not found")});
    const auto missing = privateEvents.get(9).get();
    EXPECT_EQ(missing->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND);
    EXPECT_EQ(missing->get_error_message(), "Private event not found");
}

// Covers the three clients together. The core operations come from the shared list, but the others
// are named here one by one, so a new feed or private event operation has to be added by hand to
// be covered.
TEST_F(EventRestClients, EveryEventOperationIsRefusedWhileDisplaced) {
    EventCoreRestInvoker core(sequential, server());
    EventFeedRestInvoker feed(concurrent, server());
    PrivateEventsRestInvoker privateEvents(sequential, server());
    // Declared after the clients, so the calls inside, which refer to them, cannot outlive them.
    auto cases = eventCoreCases(core);
    // The expected request stays empty in the added rows: a refused call sends nothing that could
    // be compared.
    cases.push_back({"getEvents", [&] { return outcomeOf(feed.getEvents({})); }, {}});
    cases.push_back({"getMyEvents", [&] { return outcomeOf(feed.getMyEvents({})); }, {}});
    cases.push_back({"feed", [&] { return outcomeOf(privateEvents.feed(0, 0, {}, false)); }, {}});
    cases.push_back({"get", [&] { return outcomeOf(privateEvents.get(1)); }, {}});
    cases.push_back({"accept", [&] { return outcomeOf(privateEvents.accept(1)); }, {}});
    cases.push_back({"reject", [&] { return outcomeOf(privateEvents.reject(1)); }, {}});
    expectRefusedWhileDisplaced(cases);
}

}  // namespace
}  // namespace backend_test
