// The coaching, fitness, routes, route-results, recommendation, workout-progress, activity-feed and activity
// upload clients against the loopback backend: exact requests, parsed answers, error answers.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BackendFixture.h"
#include "rest/ActivityFeedServiceRestInvoker.h"
#include "rest/ActivityRecommendationRestInvoker.h"
#include "rest/CoachServiceRestInvoker.h"
#include "rest/FitnessServiceRestInvoker.h"
#include "rest/RodozedirudRestInvoker.h"
#include "rest/RouteResultsRestInvoker.h"
#include "rest/PlayerPlaybackRestInvoker.h"
#include "rest/QuestRestInvoker.h"
#include "rest/RoutesRestInvoker.h"
#include "rest/WorkoutServiceRestInvoker.h"
#include "support/TestEnv.h"

using namespace qavra_network;
using namespace backend_test;

namespace {

// Gives the outcome as its number, one space, then the message. A success with no message reads "0
// " with the trailing space, and a 404 whose text is "gone" reads "404 gone". The expected strings
// in the tables below depend on this exact spacing.
template <typename T>
std::string outcomeText(const NetworkResponsePtr<T>& response) {
    // get_outcome() is cast because std::to_string has no overload for a scoped enum. The tests
    // therefore pin the numeric values as well as the meaning.
    return std::to_string(static_cast<int>(response->get_outcome())) + " " + response->get_error_message();
}

// The answer of a request that must be ready at once, marked when it was not.
template <typename T>
std::string readyText(NetworkResponseFuture<T> future) {
    // The zero-length wait has to come before get(), which blocks until an answer exists and would
    // hide any delay. A future that is not ready adds "late " to the text, so a comparison with
    // the plain text fails.
    const bool ready = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    return (ready ? "" : "late ") + outcomeText(future.get());
}

// Builds a fresh set of clients for each test, because gtest creates a new fixture object every
// time. The clients share the queues and the backend address that the base fixture supplies, so
// scripts and recorded requests apply to them all.
class TrainingRestClients : public RestClientFixture {
protected:
    void SetUp() override {
        // Has to run first: the queues and the backend handed to the clients below are not created
        // in this class.
        RestClientFixture::SetUp();
        coach = std::make_unique<CoachServiceRestInvoker>(concurrent, backend->baseUrl());
        fitness = std::make_unique<FitnessServiceRestInvoker>(concurrent, backend->baseUrl());
        // The two route clients run on the sequential queue and the others on the concurrent one.
        // RequestCase::concurrentQueue mirrors this choice, so moving a client to the other queue
        // means changing its table rows too.
        routes = std::make_unique<RoutesRestInvoker>(sequential, backend->baseUrl());
        routeResults = std::make_unique<RouteResultsRestInvoker>(sequential, backend->baseUrl());
        recommendations = std::make_unique<ActivityRecommendationRestInvoker>(concurrent, backend->baseUrl());
        workouts = std::make_unique<WorkoutServiceRestInvoker>(concurrent, backend->baseUrl());
        feed = std::make_unique<ActivityFeedServiceRestInvoker>(concurrent, backend->baseUrl());
        upload = std::make_unique<RodozedirudRestInvoker>(concurrent, backend->baseUrl());
    }

public:
    // Public because the test bodies live in classes derived from this one and their lambdas reach
    // the clients through a TrainingRestClients reference. C++ does not allow protected members to
    // be reached that way from a derived class.
    std::unique_ptr<CoachServiceRestInvoker> coach;
    std::unique_ptr<FitnessServiceRestInvoker> fitness;
    std::unique_ptr<RoutesRestInvoker> routes;
    std::unique_ptr<RouteResultsRestInvoker> routeResults;
    std::unique_ptr<ActivityRecommendationRestInvoker> recommendations;
    std::unique_ptr<WorkoutServiceRestInvoker> workouts;
    std::unique_ptr<ActivityFeedServiceRestInvoker> feed;
    std::unique_ptr<RodozedirudRestInvoker> upload;
};

// Stands for both the Accept value of protobuf reads and the Content-Type of a saved route result,
// which sends and accepts the same type.
const std::string PROTOBUF = "application/x-protobuf-lite";
const std::string JSON = "application/json";
const std::string OCTETS = "application/octet-stream";

// This and the next four helpers play the backend's side: each fills a few fields, and the table
// then reads those same fields back from the parsed payload. A changed value here needs the
// matching change in the expected text, such as "0 |Base build".
std::string planSettingsBody() {
    CoachServiceRestInvoker::TrainingPlanSettings settings;
    settings.set_name("Base build");
    settings.set_weekly_training_minutes(300);
    return settings.SerializeAsString();
}
std::string analysisBody() {
    CoachServiceRestInvoker::CoachPostActivityAnalysis analysis;
    analysis.set_coach_feedback("Well paced");
    return analysis.SerializeAsString();
}
std::string metricsBody() {
    FitnessServiceRestInvoker::MetricsAndGoals metrics;
    metrics.set_week_streak(3);
    metrics.set_use_metric_units(true);
    return metrics.SerializeAsString();
}
std::string streaksBody() {
    FitnessServiceRestInvoker::Streaks streaks;
    streaks.set_cur_week_streak(5);
    return streaks.SerializeAsString();
}
std::string routesBody() {
    RoutesRestInvoker::RoutesList list;
    // add_route() returns a pointer to an element owned by the list, so nothing is freed here. One
    // entry is added, which is why the routes case expects a size of 1 before the name.
    auto* route = list.add_route();
    route->set_route_id("r1");
    route->set_route_name("Harbour loop");
    return list.SerializeAsString();
}
// Used twice in a case, once to serialise the expected body and once as the argument of save().
// Both sides start from equal messages, so the body comparison needs no hand-written bytes.
RouteResultsRestInvoker::RouteResultSaveRequest routeResult() {
    RouteResultsRestInvoker::RouteResultSaveRequest request;
    request.set_world_id(7);
    // A negative id checks that the sign survives serialisation.
    request.set_route_id(-3);
    return request;
}

// One operation: what the backend must see and what the caller must get back.
struct RequestCase {
    // Shown through SCOPED_TRACE when a check fails, so it should tell the rows apart.
    std::string name;
    // The query is kept apart from the path and has no "?". It is "goal=ftp" for recommendations
    // and empty for requests that carry no parameters.
    std::string method, path, query;
    std::string accept;       // the Accept line's value
    std::string contentType;  // "" when the request carries none
    std::string body;         // the request body
    // The name under which the HTTP statistics must have counted the request.
    std::string label;
    // Decides the expected X-Requested-With value: "ConcurrentHttpRequest" when true, an empty
    // value when false.
    bool concurrentQueue;
    ScriptedAnswer answer;
    // Receives the fixture as an argument, so a row needs no capture of the test object. It waits
    // for the answer, which means the request has been recorded by the time it returns.
    std::function<std::string(TrainingRestClients&)> call;  // the answer as the caller sees it, as text
    std::string expected;
};

TEST_F(TrainingRestClients, EachOperationSendsItsRequestAndReadsItsAnswer) {
    // The length is given because a plain C string would end at the first zero byte. It counts 1 +
    // 4 + 1 bytes in the first literal and 4 + 1 in the second, 11 in all. The literal is split
    // because the "da" of "data" are hex digits and would otherwise be read as part of the \x00
    // escape.
    const std::string roadBytes("\x00road\x00" "data\xff", 11);
    const std::vector<RequestCase> cases = {
        {"plan settings", "GET", "/api/coach/public/plan-settings", "", PROTOBUF, "", "", "Get Plan Settings", true,
         ScriptedAnswer().body(planSettingsBody()),
         [](auto& t) {
             // The response is kept in a local so that outcome and payload come from one call;
             // calling getPlanSettings() twice would send two requests and break the count of one
             // below.
             auto r = t.coach->getPlanSettings().get();
             return outcomeText(r) + "|" + r->get_payload().name();
         },
         "0 |Base build"},
        {"post-activity analysis", "GET", "/api/coach/public/post-ride/42/analysis", "", PROTOBUF, "", "",
         "Get Post Activity Analysis", true, ScriptedAnswer().body(analysisBody()),
         [](auto& t) {
             auto r = t.coach->getPostActivityAnalysis("42").get();
             return outcomeText(r) + "|" + r->get_payload().coach_feedback();
         },
         "0 |Well paced"},
        {"analysis of an empty id", "GET", "/api/coach/public/post-ride//analysis", "", PROTOBUF, "", "",
         "Get Post Activity Analysis", true, ScriptedAnswer().body(""),
         [](auto& t) { return outcomeText(t.coach->getPostActivityAnalysis("").get()); }, "0 "},
        {"metrics and goals", "GET", "/api/fitness/metrics-and-goals", "", PROTOBUF, "", "", "getMetricsAndGoals", true,
         ScriptedAnswer().body(metricsBody()),
         [](auto& t) {
             auto r = t.fitness->getMetricsAndGoals().get();
             // Joins the two fields into one text: a streak of 3 with metric units gives "3
             // metric", and without them the suffix would be missing.
             return outcomeText(r) + "|" + std::to_string(r->get_payload().week_streak()) +
                    (r->get_payload().use_metric_units() ? " metric" : "");
         },
         "0 |3 metric"},
        {"streaks", "GET", "/api/fitness/streaks", "", PROTOBUF, "", "", "getStreaks", true,
         ScriptedAnswer().body(streaksBody()),
         [](auto& t) {
             auto r = t.fitness->getStreaks().get();
             return outcomeText(r) + "|" + std::to_string(r->get_payload().cur_week_streak());
         },
         "0 |5"},
        {"routes", "GET", "/api/partners/routes", "", PROTOBUF, "", "", "Get Routes", false,
         ScriptedAnswer().body(routesBody()),
         [](auto& t) {
             auto r = t.routes->getRoutes().get();
             // The count is printed ahead of the first name, so the text shows both that the list
             // was parsed and that it has no extra entries.
             return outcomeText(r) + "|" + std::to_string(r->get_payload().route_size()) + " " +
                    r->get_payload().route(0).route_name();
         },
         "0 |1 Harbour loop"},
        {"road data, bytes unchanged whatever the declared type", "GET", "/api/partners/abc/routes/42/road_data", "",
         OCTETS, "", "", "Get Road Data", false,
         ScriptedAnswer().header("Content-Type", "application/json").body(roadBytes),
         [roadBytes](auto& t) {
             auto r = t.routes->getRoadData("abc", 42).get();
             // Compares inside the call and reports a word, which keeps zero and non-text bytes
             // out of the failure output. The answer declares itself as JSON, yet the payload must
             // still equal the raw bytes.
             return outcomeText(r) + "|" + (r->get_payload() == roadBytes ? "same bytes" : "other bytes");
         },
         "0 |same bytes"},
        {"road data of a negative route id", "GET", "/api/partners/abc/routes/-5/road_data", "", OCTETS, "", "",
         "Get Road Data", false, ScriptedAnswer().body("x"),
         [](auto& t) { return outcomeText(t.routes->getRoadData("abc", -5).get()); }, "0 "},
        {"road data of an empty partner", "GET", "/api/partners//routes/1/road_data", "", OCTETS, "", "",
         "Get Road Data", false, ScriptedAnswer().body("x"),
         [](auto& t) { return outcomeText(t.routes->getRoadData("", 1).get()); }, "0 "},
        {"route result", "POST", "/api/route-results", "", PROTOBUF, PROTOBUF, routeResult().SerializeAsString(),
         "Save Route Result", false, ScriptedAnswer().body(""),
         [](auto& t) { return outcomeText(t.routeResults->save(routeResult()).get()); }, "0 "},
        {"route result without a field set", "POST", "/api/route-results", "", PROTOBUF, PROTOBUF, "",
         "Save Route Result", false, ScriptedAnswer().body(""),
         [](auto& t) { return outcomeText(t.routeResults->save({}).get()); }, "0 "},
        {"recommendations", "GET", "/api/recommendations/recommendation", "goal=ftp", JSON, "", "",
         "Get Activity Recommendations", true, ScriptedAnswer().json(parseJsonText(R"({"activities": [{"id": 1}]})")),
         [](auto& t) {
             auto r = t.recommendations->getActivityRecommendations("ftp").get();
             return outcomeText(r) + "|" + std::to_string(r->get_payload()["activities"][0]["id"].asInt());
         },
         "0 |1"},
        {"recommendations for an empty goal", "GET", "/api/recommendations/recommendation", "goal=", JSON, "", "",
         "Get Activity Recommendations", true, ScriptedAnswer().json(parseJsonText("[]")),
         [](auto& t) {
             auto r = t.recommendations->getActivityRecommendations("").get();
             // An empty array is a valid answer here: the client hands over the parsed JSON
             // without requiring an object at the top.
             return outcomeText(r) + "|" + (r->get_payload().isArray() ? "array" : "other");
         },
         "0 |array"},
        {"workout schedules, whatever their shape", "GET", "/api/workout/schedule/list", "", JSON, "", "",
         "Fetch Workout Schedules List", true, ScriptedAnswer().json(parseJsonText(R"("scheduled")")),
         [](auto& t) {
             auto r = t.workouts->fetchWorkoutSchedules().get();
             // The answer is a bare JSON string, so a client that insisted on an array or object
             // would fail this row.
             return outcomeText(r) + "|" + r->get_payload().asString();
         },
         "0 |scheduled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record, the scripts and the statistics are all cleared for each row. Several rows
        // share a label, "Get Road Data" for instance, so a count left over from an earlier row
        // could satisfy countedUnder() for a later one.
        backend->resetRecord();
        backend->clearScripts();
        backend->script(c.method, c.path, {c.answer});
        factory->getHttpStatistics()->getStatisticsAndReset();

        // Runs before the record is read, since the call blocks until the answer is in.
        EXPECT_EQ(c.call(*this), c.expected);

        const auto seen = serviceRequests();
        // An ASSERT, because seen[0] below would be out of range on an empty record. It also
        // catches a request that was sent twice.
        ASSERT_EQ(seen.size(), 1u);
        const auto& request = seen[0];
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.query, c.query);
        EXPECT_EQ(request.header("Accept"), c.accept);
        // Presence is checked separately from the value: header() compares equal to "" for a
        // missing header, so the next line alone could not tell a missing Content-Type from an
        // empty one.
        EXPECT_EQ(request.hasHeader("Content-Type"), !c.contentType.empty());
        EXPECT_EQ(request.header("Content-Type"), c.contentType);
        EXPECT_EQ(request.body, c.body);
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        // The token after "Bearer " is not compared.
        EXPECT_EQ(request.header("Authorization").rfind("Bearer ", 0), 0u);
        EXPECT_EQ(request.header("X-Requested-With"), c.concurrentQueue ? "ConcurrentHttpRequest" : "");
        EXPECT_TRUE(countedUnder(c.label)) << c.label;
    }
}

// Shows where the caller's outcome comes from. A backend error status is passed through as the
// outcome number, while a body that cannot be read gives a local one: 26 for protobuf and 23 for
// JSON. The message is the decoded error text where the protobuf clients can read one, else the
// raw body.
TEST_F(TrainingRestClients, ErrorAnswersKeepTheirOutcomeAndBestMessage) {
    // Serialised as the body of the 404 row, so "no plan yet" can reach the caller only if the
    // client decodes it; the raw bytes would give a different text.
    qavra::protobuf::HErrorMessageProtobuf error;
    error.set_message("no plan yet");
    struct Case {
        std::string name, method, path;
        ScriptedAnswer answer;
        std::function<std::string(TrainingRestClients&)> call;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"protobuf answers use the backend's error message", "GET", "/api/coach/public/plan-settings",
         ScriptedAnswer().status(404).body(error.SerializeAsString()),
         [](auto& t) { return outcomeText(t.coach->getPlanSettings().get()); }, "404 no plan yet"},
        {"an error body that is no error message stays as it is", "GET", "/api/fitness/streaks",
         ScriptedAnswer().status(503).body("busy"), [](auto& t) { return outcomeText(t.fitness->getStreaks().get()); },
         "503 busy"},
        {"a success body that is not the message", "GET", "/api/fitness/metrics-and-goals",
         ScriptedAnswer().body("\xff\xff\xff"),
         [](auto& t) { return outcomeText(t.fitness->getMetricsAndGoals().get()); }, "26 Failed to decode protobuf"},
        {"routes that are not a routes list", "GET", "/api/partners/routes", ScriptedAnswer().body("\x0a\x02\x08\x01"),
         [](auto& t) { return outcomeText(t.routes->getRoutes().get()); }, "26 Failed to decode protobuf"},
        {"road data keeps the raw error text", "GET", "/api/partners/p/routes/1/road_data",
         ScriptedAnswer().status(410).body("gone"),
         [](auto& t) { return outcomeText(t.routes->getRoadData("p", 1).get()); }, "410 gone"},
        {"a refused route result", "POST", "/api/route-results", ScriptedAnswer().status(400).body("bad"),
         [](auto& t) { return outcomeText(t.routeResults->save(routeResult()).get()); }, "400 bad"},
        {"recommendations that are not JSON", "GET", "/api/recommendations/recommendation",
         ScriptedAnswer().body("not json"),
         [](auto& t) { return outcomeText(t.recommendations->getActivityRecommendations("ftp").get()); },
         "23 Error parsing json"},
        {"empty schedules", "GET", "/api/workout/schedule/list", ScriptedAnswer().body(""),
         [](auto& t) { return outcomeText(t.workouts->fetchWorkoutSchedules().get()); }, "23 Error parsing json"},
        {"a failed progress report", "POST", "/api/workout/progress", ScriptedAnswer().status(409).body("twice"),
         [](auto& t) {
             // Progress reports also pass a refusal on to the caller: status 409 with the body
             // "twice" becomes "409 twice".
             return outcomeText(t.workouts->workoutStarted({"w", 1, ""}).get());
         },
         "409 twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous row's script so that an answer left unused cannot leak into this one.
        // The request record is not reset, because this test looks only at the answers.
        backend->clearScripts();
        backend->script(c.method, c.path, {c.answer});
        EXPECT_EQ(c.call(*this), c.expected);
    }
}

TEST_F(TrainingRestClients, DisplacedSessionRefusesAtOnceExceptProgressReports) {
    // Set before any call is made, so each operation below starts with the session already
    // displaced.
    displaced->store(true);
    // The rows use readyText() instead of outcomeText(), so they check that the refusal is there
    // at once as well as what it says.
    const std::vector<std::pair<std::string, std::function<std::string(TrainingRestClients&)>>> refused = {
        {"plan settings", [](auto& t) { return readyText(t.coach->getPlanSettings()); }},
        {"analysis", [](auto& t) { return readyText(t.coach->getPostActivityAnalysis("1")); }},
        {"metrics", [](auto& t) { return readyText(t.fitness->getMetricsAndGoals()); }},
        {"streaks", [](auto& t) { return readyText(t.fitness->getStreaks()); }},
        {"routes", [](auto& t) { return readyText(t.routes->getRoutes()); }},
        {"road data", [](auto& t) { return readyText(t.routes->getRoadData("p", 1)); }},
        {"route result", [](auto& t) { return readyText(t.routeResults->save(routeResult())); }},
        {"recommendations", [](auto& t) { return readyText(t.recommendations->getActivityRecommendations("ftp")); }},
        {"schedules", [](auto& t) { return readyText(t.workouts->fetchWorkoutSchedules()); }},
        {"recoverable activity",
         [](auto& t) { return readyText(t.feed->getRecoverableActivity(7, qavra::protobuf::CYCLING)); }},
        {"upload",
         [](auto& t) {
             return readyText(t.upload->uploadActivity("{}", {1, 2}));
         }},
    };
    for (const auto& [name, call] : refused) {
        EXPECT_EQ(call(*this), "14 Disconnected due to simultaneous log ins") << name;
    }
    // Has to stay ahead of the progress reports, which do reach the backend. Here it proves that
    // the refused calls were turned away locally.
    EXPECT_TRUE(serviceRequests().empty());

    // A default answer serves both reports that follow. The displaced flag is still set, so their
    // success shows that progress is sent regardless.
    backend->setDefault("POST", "/api/workout/progress", ScriptedAnswer().body(""));
    EXPECT_EQ(outcomeText(workouts->workoutStarted({"w1", 5, ""}).get()), "0 ");
    EXPECT_EQ(outcomeText(workouts->workoutFinished({"w1", 5, 1, 50.0f, ""}).get()), "0 ");
    EXPECT_EQ(backend->requestsFor("POST", "/api/workout/progress").size(), 2u);
}

TEST_F(TrainingRestClients, ProgressReportsCarryTheirJsonBody) {
    backend->setDefault("POST", "/api/workout/progress", ScriptedAnswer().body(""));
    // Whole seconds since the epoch, the unit the timeStamp checks compare against. Rounding down
    // keeps the order of times, so before <= timeStamp <= after holds even if the second changes
    // between the calls.
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const auto before = now();
    // 9000000000 does not fit in 32 bits, whose unsigned maximum is 4294967295, so a narrowed
    // activity id would show up in the asInt64() check. Waiting on both reports before taking the
    // second time keeps their stamps inside the interval.
    ASSERT_EQ(outcomeText(workouts->workoutStarted({"w-17", 9000000000LL, ""}).get()), "0 ");
    ASSERT_EQ(outcomeText(workouts->workoutFinished({"w-18", 12, 2, 87.5f, "sched-3"}).get()), "0 ");
    const auto after = now();

    const auto seen = backend->requestsFor("POST", "/api/workout/progress");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(countedUnder("Workout Started"));
    for (const auto& request : seen) {
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("X-Requested-With"), "ConcurrentHttpRequest");
    }
    // The reports may arrive in either order.
    Json::Value started = parseJsonText(seen[0].body), finished = parseJsonText(seen[1].body);
    // The workout ids tell the reports apart. After this line started holds "w-17" and finished
    // the other one, whichever was recorded first.
    if (started["workoutId"] != "w-17") std::swap(started, finished);

    // getMemberNames() returns the names sorted, so the list must stay in alphabetical order.
    // Comparing the full list also catches extra members: a start report has neither a score nor a
    // workoutScheduleId.
    EXPECT_EQ(started.getMemberNames(),
              (std::vector<std::string>{"activityId", "progressType", "timeStamp", "workoutId"}));
    EXPECT_EQ(started["workoutId"], "w-17");
    EXPECT_EQ(started["activityId"].asInt64(), 9000000000LL);
    // The caller gives no progress type for a start, so the client supplies the 0. For a finish
    // the 2 comes from the third value passed in.
    EXPECT_EQ(started["progressType"], 0);
    EXPECT_GE(started["timeStamp"].asInt64(), before);
    EXPECT_LE(started["timeStamp"].asInt64(), after);

    EXPECT_EQ(finished.getMemberNames(), (std::vector<std::string>{"activityId", "progressType", "score", "timeStamp",
                                                                   "workoutId", "workoutScheduleId"}));
    EXPECT_EQ(finished["workoutId"], "w-18");
    EXPECT_EQ(finished["activityId"].asInt64(), 12);
    EXPECT_EQ(finished["progressType"], 2);
    // 87.5 has an exact binary form, so the step from float through JSON to double can be compared
    // without a tolerance. A value such as 87.1 could not.
    EXPECT_EQ(finished["score"].asDouble(), 87.5);
    EXPECT_EQ(finished["workoutScheduleId"], "sched-3");
    EXPECT_GE(finished["timeStamp"].asInt64(), before);
    EXPECT_LE(finished["timeStamp"].asInt64(), after);
}

// Covers how the client reads a hand-parsed JSON object: which members are required, which may be
// absent, which wrong types are refused and which fall back to a default. Each row pairs a body
// with the text built in the loop below.
TEST_F(TrainingRestClients, RecoverableActivityIsAskedPerSportAndReadMemberByMember) {
    const std::string path = "/api/activity-feed-service-v2/profiles/77/activities/recoverable";
    const std::string full = R"({"activity": {"activityId": 123, "profileId": "77", "name": "Morning ride",
        "sport": "RUNNING", "startDate": "2024-03-07T08:00:00Z", "endDate": "2024-03-07T09:00:00Z",
        "distanceInMeters": 20500.5, "lastSave": "2024-03-07T08:59:00Z", "autoClosed": true}})";
    struct Case {
        std::string body;
        std::string expected;  // outcome and message, then the activity's fields
    };
    // Wraps extra members in an otherwise valid activity with id 1 and profile 2. The argument has
    // to begin with a comma: passing , "sport": 1 gives {"activity": {"activityId": 1,
    // "profileId": 2, "sport": 1}}.
    const auto activity = [](const std::string& members) {
        return R"({"activity": {"activityId": 1, "profileId": 2)" + members + "}}";
    };
    // Ids may be numbers or numeric strings, even " +123", but must be whole, positive and within
    // range: 7.0 is read as 7, while 7.5, 0, -5 and true are refused. A null endDate counts as
    // absent, an empty one as present. An unrecognised sport becomes 0 without an error, whereas a
    // name, distance or autoClosed of the wrong type fails the whole answer.
    const std::vector<Case> cases = {
        {full,
         "0 |123 77 Morning ride 1 2024-03-07T08:00:00Z 2024-03-07T09:00:00Z end 20500.5 2024-03-07T08:59:00Z auto"},
        {R"({"activity": null})", "0 |none"},
        {"{}", "0 |none"},
        {R"({"activity": []})", "23 Expected activity to be an object"},
        {R"({"activity": {"activityId": "123", "profileId": 2}})", "0 |123 2  0    0  "},
        {R"({"activity": {"activityId": " +123", "profileId": 2}})", "0 |123 2  0    0  "},
        {R"({"activity": {"activityId": "12a", "profileId": 2}})",
         "23 Invalid activityId in recoverable activity response"},
        {R"({"activity": {"activityId": 0, "profileId": 2}})",
         "23 Invalid activityId in recoverable activity response"},
        {R"({"activity": {"activityId": -5, "profileId": 2}})",
         "23 Invalid activityId in recoverable activity response"},
        {R"({"activity": {"activityId": 7.0, "profileId": 2}})", "0 |7 2  0    0  "},
        {R"({"activity": {"activityId": 7.5, "profileId": 2}})",
         "23 Invalid activityId in recoverable activity response"},
        {R"({"activity": {"activityId": 18446744073709551615, "profileId": 2}})",
         "23 Invalid activityId in recoverable activity response"},
        {R"({"activity": {"activityId": "99999999999999999999", "profileId": 2}})",
         "23 Invalid activityId in recoverable activity response"},
        {R"({"activity": {"activityId": true, "profileId": 2}})",
         "23 Invalid activityId in recoverable activity response"},
        {R"({"activity": {"activityId": 1}})", "23 Invalid profileId in recoverable activity response"},
        {activity(R"(, "endDate": null)"), "0 |1 2  0    0  "},
        {activity(R"(, "endDate": "")"), "0 |1 2  0   end 0  "},
        {activity(R"(, "sport": "running")"), "0 |1 2  0    0  "},
        {activity(R"(, "sport": 1)"), "0 |1 2  0    0  "},
        {activity(R"(, "sport": "ROWING")"), "0 |1 2  2    0  "},
        {activity(R"(, "name": ["x"])"), "23 Invalid name in recoverable activity response"},
        {activity(R"(, "distanceInMeters": "5")"), "23 Invalid distanceInMeters in recoverable activity response"},
        {activity(R"(, "autoClosed": "yes")"), "23 Invalid autoClosed in recoverable activity response"},
        {"[1]", "23 Expected an object as recoverable activity response"},
        {"not json", "23 Error parsing json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        backend->clearScripts();
        backend->script("GET", path, {ScriptedAnswer().body(c.body)});
        // The request names RUNNING in each row, while the sport in the result is read from the
        // body; the ROWING row therefore yields 2.
        const auto response = feed->getRecoverableActivity(77, qavra::protobuf::RUNNING).get();
        std::string text = outcomeText(response);
        // Fields are added only to a successful answer, so a failing row is compared by outcome
        // and message alone.
        if (response->get_outcome() == NetworkRequestOutcome::OK) {
            text += "|";
            // Success does not imply an activity: a null or missing member gives OK with nothing
            // to recover, so hasActivity() is asked before getActivity().
            if (!response->get_payload().hasActivity()) {
                text += "none";
            } else {
                const auto& a = response->get_payload().getActivity();
                std::ostringstream fields;
                // Empty fields still leave their separators, which is why the expected texts have
                // runs of spaces: with ids 1 and 2 and nothing else set, the result is "1 2  0
                // 0  ". The stream prints six significant digits by default, just enough for
                // 20500.5; a longer distance would be rounded.
                fields << a.getActivityId() << " " << a.getProfileId() << " " << a.getName() << " "
                       << static_cast<int>(a.getSport()) << " " << a.getStartDate() << " " << a.getEndDate() << " "
                       << (a.hasEndDateValue() ? "end" : "") << " " << a.getDistanceInMeters() << " " << a.getLastSave()
                       << " " << (a.isAutoClosed() ? "auto" : "");
                text += fields.str();
            }
        }
        EXPECT_EQ(text, c.expected);
    }
    // The record holds the requests of the whole table, as it is not reset between rows. They were
    // all made with the same arguments, so the first one stands for them.
    const auto seen = backend->requestsFor("GET", path);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].query, "sport=RUNNING");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_TRUE(countedUnder("Get Recoverable Activity"));

    // A second profile and sport show that neither is fixed: the profile id moves into the path
    // and the sport's name into the query. The 404 body is passed on as plain text.
    backend->script("GET", "/api/activity-feed-service-v2/profiles/5/activities/recoverable",
                    {ScriptedAnswer().status(404).body("nothing here")});
    EXPECT_EQ(outcomeText(feed->getRecoverableActivity(5, qavra::protobuf::ROWING).get()), "404 nothing here");
    EXPECT_EQ(only("GET", "/api/activity-feed-service-v2/profiles/5/activities/recoverable").query, "sport=ROWING");
}

// Writes two lower-case digits for each byte, the same form as Python's bytes.hex(), so payloads
// from the form reader can be compared directly. The iterator type is a parameter because it is
// used on both a string and a byte vector.
template <typename It>
std::string hex(It begin, It end) {
    static const char* const digits = "0123456789abcdef";
    std::string text;
    for (auto it = begin; it != end; ++it) {
        // Plain char may be signed, and a byte such as 0xff would then be negative and index
        // outside the digits. As unsigned char it splits into 15 and 15, giving "ff"; 0x0d gives
        // "0d".
        const auto byte = static_cast<unsigned char>(*it);
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// The form is read back by an independent multipart parser.
const char* const READ_FORM = R"(
import json, sys
from email.parser import BytesParser
from email import policy
data = sys.stdin.buffer.read()
boundary = sys.argv[1]
message = BytesParser(policy=policy.HTTP).parsebytes(
    b'Content-Type: multipart/form-data; boundary="' + boundary.encode() + b'"\r\n\r\n' + data)
parts = []
for part in message.iter_parts():
    parts.append({"name": part.get_param("name", header="content-disposition"),
                  "filename": part.get_filename(), "type": part.get_content_type(),
                  "payload": part.get_payload(decode=True).hex()})
print(json.dumps({"defects": len(message.defects), "parts": parts}))
)";

TEST_F(TrainingRestClients, ActivityUploadIsOneMultipartFormWithTheContextAndTheFile) {
    // One worker, so the following request runs on the same connection.
    auto single = makeQueue(HttpConnection::CONCURRENT, 1);
    // The upload and the recommendation client share the single-worker queue on purpose, so that
    // headers left over from one request would be visible in the next.
    RodozedirudRestInvoker uploader(single, backend->baseUrl());
    ActivityRecommendationRestInvoker next(single, backend->baseUrl());
    // The explicit length 3 keeps the trailing zero byte, which the payload check below expects to
    // get back.
    backend->setDefault("POST", "/api/rodozedirud-service/rodozedirud/activity/stream",
                        ScriptedAnswer().body(std::string("ok\x00", 3)));
    backend->setDefault("GET", "/api/recommendations/recommendation", ScriptedAnswer().json(parseJsonText("{}")));

    // The two trailing spaces are part of the test: the context has to be sent byte for byte, not
    // parsed and written again.
    const std::string context = R"({"a":12}  )";  // 10 bytes
    std::vector<uint8_t> file(1000);
    // 37 is odd and so shares no factor with 256, which makes any 256 consecutive positions hold
    // each byte value once; position 7, for example, holds 259 % 256 = 3. With 1000 bytes, each
    // value remains present after the four overwrites below.
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>((i * 37) % 256);
    // Bytes that look like line ends and dashes inside the file must not end its part.
    file[10] = '\r', file[11] = '\n', file[12] = '-', file[13] = '-';

    // Waits for the upload to finish before the next request is queued, which fixes the order of
    // the two on the connection.
    const auto response = uploader.uploadActivity(context, file).get();
    ASSERT_EQ(outcomeText(response), "0 ");
    EXPECT_EQ(response->get_payload(), (std::vector<uint8_t>{'o', 'k', 0}));
    ASSERT_EQ(outcomeText(next.getActivityRecommendations("ftp").get()), "0 ");

    const auto request = only("POST", "/api/rodozedirud-service/rodozedirud/activity/stream");
    // The dashes at the front belong to the boundary itself. In the body each delimiter puts two
    // more before it, as the check of the opening bytes shows.
    const std::string boundary = "----wex-rodozedirud-upload-boundary";
    // Counts both spellings over the raw header list, since a second Content-Type line could go
    // unnoticed when header() returns a single value.
    int contentTypes = 0;
    for (const auto& [name, value] : request.headers)
        contentTypes += (name == "Content-Type" || name == "content-type");
    EXPECT_EQ(contentTypes, 1);
    EXPECT_EQ(request.header("Content-Type"), "multipart/form-data; boundary=" + boundary);
    EXPECT_EQ(request.header("Accept"), "application/octet-stream");
    // 1330 is 320 bytes of framing plus the 10 of the context and the 1000 of the file. The 320 is
    // the size of the empty form in the next test, so a change to the part headers or the boundary
    // moves both numbers.
    ASSERT_EQ(request.body.size(), 1330u);
    EXPECT_EQ(request.body.substr(0, 2 + boundary.size()), "--" + boundary);
    // The closing delimiter ends in two dashes and a line end; without the dashes a reader would
    // expect another part.
    EXPECT_EQ(request.body.substr(request.body.size() - 4), "--\r\n");
    EXPECT_TRUE(countedUnder("Upload Rodozedirud Activity"));

    // The script takes the boundary as its first argument and the form on standard input, then
    // prints its findings as JSON. The exit code is asserted first, so a failed run shows its
    // output instead of a parse error.
    const auto read = qavra::test::runPython("-c", {READ_FORM, boundary}, request.body);
    ASSERT_EQ(read.exitCode, 0) << read.out;
    const Json::Value form = parseJsonText(read.out);
    // Python's parser collects malformed structure as defects instead of failing, so the count has
    // to be checked as well as the parts.
    EXPECT_EQ(form["defects"], 0);
    ASSERT_EQ(form["parts"].size(), 2u);
    EXPECT_EQ(form["parts"][0]["name"], "context");
    // The context is an ordinary form field, so it must carry no filename; the reader reports that
    // as null.
    EXPECT_TRUE(form["parts"][0]["filename"].isNull());
    EXPECT_EQ(form["parts"][0]["type"], "application/json");
    EXPECT_EQ(form["parts"][0]["payload"], hex(context.begin(), context.end()));
    EXPECT_EQ(form["parts"][1]["name"], "file");
    EXPECT_EQ(form["parts"][1]["filename"], "activity.csv.gz");
    EXPECT_EQ(form["parts"][1]["type"], "application/octet-stream");
    // Comparing the full payload proves that the line end and dashes placed at positions 10 to 13
    // did not cut the file short.
    EXPECT_EQ(form["parts"][1]["payload"], hex(file.begin(), file.end()));

    // The multipart line belonged to the upload alone.
    const auto following = only("GET", "/api/recommendations/recommendation");
    // Without this check the missing Content-Type below would prove little, since a new connection
    // would have no earlier header to carry over.
    EXPECT_EQ(following.connection, request.connection);
    EXPECT_FALSE(following.hasHeader("Content-Type"));
    // This queue was made by the test for itself, and both of its answers have been collected by
    // now.
    single->shutdown();
}

TEST_F(TrainingRestClients, EmptyContextAndFileStillMakeAWellFormedForm) {
    // Called directly, without a queue or a backend, as only the bytes of the form matter here.
    const auto body = RodozedirudRestInvoker::makeMultipartBody("", {});
    // With both contents empty, what remains is the fixed framing: delimiters, part headers and
    // line ends.
    EXPECT_EQ(body.size(), 320u);
    const std::string text(body.begin(), body.end());
    const auto read = qavra::test::runPython("-c", {READ_FORM, RodozedirudRestInvoker::BOUNDARY}, text);
    ASSERT_EQ(read.exitCode, 0) << read.out;
    const Json::Value form = parseJsonText(read.out);
    EXPECT_EQ(form["defects"], 0);
    // Empty contents must still leave two parts; dropping an empty one would change what the
    // receiver finds at each index.
    ASSERT_EQ(form["parts"].size(), 2u);
    EXPECT_EQ(form["parts"][0]["payload"], "");
    EXPECT_EQ(form["parts"][1]["payload"], "");
}

}  // namespace

// An id or goal from outside stays one piece of the request: "/", "?", "#", "&" and the rest are escaped, and the
// ids the services give out go out as they are.
TEST_F(TrainingRestClients, IdsAndGoalsFromOutsideStayOnePieceOfTheRequest) {
    // These two clients are not part of the fixture, so the test creates them on the same
    // concurrent queue and backend.
    QuestRestInvoker quests(concurrent, backend->baseUrl());
    PlayerPlaybackRestInvoker playbacks(concurrent, backend->baseUrl());
    struct Case {
        std::string name;
        std::string method, target;  // path and query as sent
        std::function<NetworkRequestOutcome()> call;
    };
    // Generic because the operations return futures of different payload types. Taking only the
    // outcome gives all the rows one common signature.
    auto outcome = [](auto future) { return future.get()->get_outcome(); };
    // Escaping works on bytes: "a/b?c=d#e" becomes a%2Fb%3Fc%3Dd%23e, a space becomes %20, and the
    // two bytes C3 A9 become %C3%A9. Letters, digits and - _ . ~ stay as they are. An id of
    // nothing but dots is the exception: ".." goes out as %2E%2E because a bare ".." segment means
    // the parent directory, while the dots in "../../admin" can stay once its slashes are escaped.
    const std::vector<Case> cases = {
        {"quest id with a path, a query and a fragment", "GET", "/api/quest/quests/a%2Fb%3Fc%3Dd%23e",
         [&] { return outcome(quests.getQuest("a/b?c=d#e")); }},
        {"valid quest id unchanged", "GET", "/api/quest/quests/q-1_2.3~x",
         [&] { return outcome(quests.getQuest("q-1_2.3~x")); }},
        {"quest withdrawal", "POST", "/api/quest/registration/..%2F..%2Fadmin/withdraw",
         [&] { return outcome(quests.withdrawFromQuest("../../admin")); }},
        {"playback id of dots alone", "DELETE", "/api/player-playbacks/player/playback/%2E%2E",
         [&] { return outcome(playbacks.deletePlayback("..")); }},
        {"valid playback id unchanged", "DELETE", "/api/player-playbacks/player/playback/3f2b9c1e-77aa-4b0e-9d61-0a1b2c3d4e5f",
         [&] { return outcome(playbacks.deletePlayback("3f2b9c1e-77aa-4b0e-9d61-0a1b2c3d4e5f")); }},
        {"coach activity id", "GET", "/api/coach/public/post-ride/7%3Fdebug%3D1%20x/analysis",
         [&] { return outcome(coach->getPostActivityAnalysis("7?debug=1 x")); }},
        {"route partner", "GET", "/api/partners/a%2Fb%23c/routes/5/road_data",
         [&] { return outcome(routes->getRoadData("a/b#c", 5)); }},
        {"recommendation goal", "GET", "/api/recommendations/recommendation?goal=ftp%26limit%3D1%23x%C3%A9",
         [&] { return outcome(recommendations->getActivityRecommendations("ftp&limit=1#x\xC3\xA9")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend->resetRecord();
        backend->clearScripts();
        // Scripts are keyed by path alone, so the target is cut at "?". Without a query find()
        // returns npos and substr() keeps the whole target.
        backend->script(c.method, c.target.substr(0, c.target.find('?')), {ScriptedAnswer().body("")});
        // The outcome is ignored: the empty answer is not valid JSON for the recommendation call,
        // for example, and only the request matters here. The call still waits, so the request is
        // recorded before it is read.
        c.call();
        const auto seen = serviceRequests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, c.method);
        // Compares the target as sent, with its escapes intact, so one that was missing or applied
        // twice would show.
        EXPECT_EQ(seen[0].target, c.target);
    }
}
