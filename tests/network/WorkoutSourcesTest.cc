// The two workout sources (the own store of user files, the training-plan partner) and the manager that
// joins them, against the loopback backend, which also plays the partner's API under "/tp".
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "BackendFixture.h"
#include "http/GenericHttpConnectionManager.h"
#include "rest/QavraWorkoutsRestInvoker.h"
#include "rest/TrainingPeaksRestInvoker.h"
#include "rest/WorkoutManager.h"

using namespace qavra_network;
using namespace backend_test;
using namespace std::chrono_literals;
using qavra::protobuf::CYCLING;
using qavra::protobuf::ROWING;
using qavra::protobuf::RUNNING;
using Partner = model::WorkoutPartnerEnum;

namespace {

// Puts the outcome number and the message into one text, so a single comparison checks both. A
// success without a message reads "0 ", and the trailing space belongs to the expected value.
template <typename T>
std::string outcomeText(const NetworkResponsePtr<T>& response) {
    return std::to_string(static_cast<int>(response->get_outcome())) + " " + response->get_error_message();
}

// Checks readiness before get(), which would block and hide the difference. An answer that was not
// there at once gets "late " in front, so comparing with the plain text also proves that the call
// settled without waiting.
template <typename T>
std::string readyText(NetworkResponseFuture<T> future) {
    const bool ready = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    return (ready ? "" : "late ") + outcomeText(future.get());
}

// Joined answers must come; a missing slot would hang, so wait a bounded, generous while.
template <typename T>
NetworkResponsePtr<T> await(NetworkResponseFuture<T> future) {
    // The future is taken by value because get() may be called once per result; callers hand over
    // a temporary or move theirs in.
    if (future.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "no answer";
        // ADD_FAILURE records the failure but does not leave the function, so a response is still
        // returned. Callers dereference it straight away, and a null pointer would end the whole
        // run instead of failing one test.
        return std::make_shared<const NetworkResponse<T>>(NetworkRequestOutcome::REQUEST_TIMED_OUT, "no answer");
    }
    return future.get();
}

// Local midnight of a calendar day, made independently of the library's date code.
model::Workout::TimePoint localDay(int year, int month, int day, int hour = 0) {
    std::tm fields{};
    // tm counts years from 1900 and months from 0, so 9 March 2024 is stored as 124, 2 and 9.
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    // -1 lets mktime work out whether daylight saving applies on that day. A fixed 0 would move
    // summer dates by an hour in zones that change their clocks.
    fields.tm_isdst = -1;
    // The system clock may tick finer than microseconds, and such a narrowing is not implicit, so
    // the cast is needed to reach the workout's time type.
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::from_time_t(std::mktime(&fields)));
}

// Splits the present moment into local calendar fields and rebuilds it through localDay with hour
// 0. Rounding the time point down to whole days would give midnight in UTC instead, which is
// another moment in most zones.
model::Workout::TimePoint localToday() {
    const std::time_t now = std::time(nullptr);
    std::tm fields{};
    localtime_r(&now, &fields);
    return localDay(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday);
}

// Gives the same local day as localToday, in the form the partner's list path carries it, such as
// 2024-03-09.
std::string localTodayText() {
    const std::time_t now = std::time(nullptr);
    std::tm fields{};
    localtime_r(&now, &fields);
    // Ten characters and the terminator fit in here for a four-digit year.
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &fields);
    return text;
}

// "id name sport" of each workout, in set order.
std::vector<std::string> describe(const std::multiset<model::Workout>& workouts) {
    std::vector<std::string> lines;
    // The sport is printed as its enum number: the expectations below read 0 for cycling, 1 for
    // running and 2 for rowing.
    for (const auto& w : workouts) lines.push_back(w.getId() + " " + w.getName() + " " + std::to_string(w.getSport()));
    return lines;
}

// The game API server's partner tokens, scripted: each call takes the next answer (the last one repeats).
class ScriptedTokenSource : public PartnerAccessTokenSource {
public:
    // Notes the partner name and returns a future that is already complete, so a token request
    // adds no waiting of its own. At least one answer must have been pushed before the first call,
    // because back() needs a non-empty queue.
    NetworkResponseFuture<PartnerAccessToken> partnerAccessToken(const std::string& partner) override {
        std::lock_guard lock(mutex);
        partners.push_back(partner);
        // The last answer is copied and left in place. With "first" and "second" pushed, three
        // calls yield first, second, second.
        auto answer = answers.size() > 1 ? answers.front() : answers.back();
        if (answers.size() > 1) answers.pop_front();
        std::promise<NetworkResponsePtr<PartnerAccessToken>> promise;
        promise.set_value(answer);
        // The promise ends with this function, but its value is already set and the shared state
        // lives on in the future, so the receiver does not see a broken promise.
        return promise.get_future();
    }
    // An answer pushed behind a last one that was already served does not come next: the queue
    // then holds two, so the older one is served once more and dropped, and the new one follows.
    void push(NetworkResponsePtr<PartnerAccessToken> answer) {
        std::lock_guard lock(mutex);
        answers.push_back(std::move(answer));
    }
    size_t calls() {
        std::lock_guard lock(mutex);
        return partners.size();
    }
    // Returns a copy made while the lock is held, so the caller can read it while further token
    // requests come in.
    std::vector<std::string> askedFor() {
        std::lock_guard lock(mutex);
        return partners;
    }

    // Builds the token by way of JSON and PartnerAccessToken::fromJson, so the scopes and the
    // expiry pass through the library's own parsing. The lifetime counts from the moment of this
    // call, not from the first use of the token.
    static NetworkResponsePtr<PartnerAccessToken> token(const std::string& text, std::chrono::seconds lifetime,
                                                        std::vector<std::string> scopes = {"workouts:wod"}) {
        Json::Value json(Json::objectValue);
        json["token"] = text;
        // With an empty scope list the loop does not run, so the JSON has no "scopes" member at
        // all, rather than an empty array.
        for (const auto& scope : scopes) json["scopes"].append(scope);
        const std::time_t expiry = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + lifetime);
        std::tm fields{};
        // The text below ends in Z, which means UTC, so the fields must come from gmtime_r. Local
        // fields would move the expiry by the zone's offset and upset the renewal test.
        gmtime_r(&expiry, &fields);
        char iso[32];
        std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &fields);
        json["expiration"] = iso;
        return std::make_shared<const NetworkResponse<PartnerAccessToken>>(
            std::make_shared<PartnerAccessToken>(PartnerAccessToken::fromJson(json)));
    }
    static NetworkResponsePtr<PartnerAccessToken> failure(NetworkRequestOutcome outcome, const std::string& text) {
        return std::make_shared<const NetworkResponse<PartnerAccessToken>>(outcome, text);
    }

private:
    // Guards both the queued answers and the recorded names, which the test and the code asking
    // for tokens both touch.
    std::mutex mutex;
    std::deque<NetworkResponsePtr<PartnerAccessToken>> answers;
    std::vector<std::string> partners;
};

// Content and modification time are the same for each file, so tests differ just in id, folder and
// name. The list test expects today as the scheduled date, which shows that the date does not come
// from the stored time.
qavra::protobuf::HFileProto storedFile(int64_t id, const std::string& folder, const std::string& name) {
    qavra::protobuf::HFileProto file;
    file.set_id(id);
    file.set_folder(folder);
    file.set_name(name);
    file.set_content("<workout/>");
    file.set_last_modified(1700000000000);
    return file;
}

// Packs the files, in the given order, into the binary body of the list route. The string may hold
// zero bytes, so it must be passed on with its length and not as a C string.
std::string filesBody(const std::vector<qavra::protobuf::HFileProto>& files) {
    qavra::protobuf::HFilesProto list;
    for (const auto& file : files) *list.add_h_file() = file;
    return list.SerializeAsString();
}

const std::string LIST_PATH = "/api/hfiles/list";
// The star stands for the rest of the path, so tests need not know the day that ends it. It
// matches "file/77" below the same path as well.
const std::string PARTNER_LIST_PATH = "/tp/v2/workouts/wod/*";

// Puts both sources on one loopback backend but on separate queues: the own store uses the
// fixture's sequential queue, the partner a queue made here. Partner requests therefore do not
// share the session that the own store's requests carry.
class WorkoutSources : public RestClientFixture {
protected:
    void SetUp() override {
        // Must come first, since the factory, the backend and the sequential queue used below
        // belong to the base fixture.
        RestClientFixture::SetUp();
        partnerQueue =
            std::make_shared<GenericHttpConnectionManager>(factory, backend->caPath().string(), false, 20, 300);
        own = std::make_shared<QavraWorkoutsRestInvoker>(sequential, backend->baseUrl());
        // The token source is still empty at this point; a test that reaches the partner has to
        // push a token before its first request.
        partner = std::make_shared<TrainingPeaksRestInvoker>(partnerQueue, tokens, backend->baseUrl() + "/tp");
    }
    void TearDown() override {
        // The partner queue was built on the base fixture's factory, so it is stopped while the
        // base fixture is still up.
        partnerQueue->shutdown();
        RestClientFixture::TearDown();
    }

    // The partner's list request of one source alone, through a one-slot manager.
    NetworkResponsePtr<std::vector<model::WorkoutsFromPartner>> partnerList(int days) {
        // The manager lives just for this call, which is fine because await has the joined answer
        // before the function returns. The partner source outlives it and keeps its cached token
        // for the next call.
        WorkoutManager manager;
        manager.addWorkoutRestInvoker(Partner::TRAINING_PEAKS, partner);
        return await(manager.fetchUpcomingWorkouts(days));
    }
    std::vector<qavra::test::RecordedRequest> partnerRequests() {
        std::vector<qavra::test::RecordedRequest> seen;
        for (auto& request : backend->requests()) {
            // rfind with start position 0 can match at the very beginning and nowhere else, so
            // this is a prefix test. It leaves out the requests that the same backend gets for the
            // own store.
            if (request.path.rfind("/tp/", 0) == 0) seen.push_back(request);
        }
        return seen;
    }

    LogCapture log;
    std::shared_ptr<GenericHttpConnectionManager> partnerQueue;
    // Created with the fixture object, so it already exists when SetUp hands it to the partner
    // source.
    std::shared_ptr<ScriptedTokenSource> tokens = std::make_shared<ScriptedTokenSource>();
    std::shared_ptr<QavraWorkoutsRestInvoker> own;
    std::shared_ptr<TrainingPeaksRestInvoker> partner;
};

// Of the five files, the two that lie directly in "workouts/<sport>" are kept. The file in
// "workouts" itself, the one a level deeper and the one whose folder is written in capitals are
// left out.
TEST_F(WorkoutSources, OwnStoreListsWorkoutFoldersOnlyDatedTodayWhateverTheDays) {
    backend->setDefault(
        "GET", LIST_PATH,
        ScriptedAnswer().body(filesBody(
            {storedFile(5, "workouts/rowing", "Erg intervals"), storedFile(42, "workouts/cycling", "Sweet spot"),
             storedFile(7, "workouts", "Loose file"), storedFile(8, "workouts/running/old", "Nested"),
             storedFile(9, "Workouts/Cycling", "Other case")})));
    WorkoutManager manager;
    manager.addWorkoutRestInvoker(Partner::OWN_WORKOUTS, own);
    for (int days : {0, 1, 30}) {
        SCOPED_TRACE(days);
        // Clears the record in each round, so the request examined below belongs to this value of
        // days.
        backend->resetRecord();
        const auto joined = await(manager.fetchUpcomingWorkouts(days));
        ASSERT_EQ(outcomeText(joined), "0 ");
        ASSERT_EQ(joined->get_payload().size(), 1u);
        const auto& element = joined->get_payload()[0];
        EXPECT_EQ(element.getPartner(), Partner::OWN_WORKOUTS);
        EXPECT_EQ(element.getOutcome(), NetworkRequestOutcome::OK);
        // Both workouts have the same date. Sorting the ids as text would put 42 before 5, so this
        // order also shows that no such sorting takes place.
        EXPECT_EQ(describe(element.getWorkouts()), (std::vector<std::string>{"5 Erg intervals 2", "42 Sweet spot 0"}));
        for (const auto& workout : element.getWorkouts()) EXPECT_EQ(workout.getScheduledDate(), localToday());

        const auto request = only("GET", LIST_PATH);
        // The query names the parent folder and nothing else: the number of days is not sent, and
        // the sport folders are picked out of the answer.
        EXPECT_EQ(request.query, "folder=workouts");
        EXPECT_EQ(request.header("Accept"), "application/x-protobuf-lite");
        EXPECT_EQ(request.header("Authorization").rfind("Bearer ", 0), 0u);
    }
    EXPECT_TRUE(countedUnder("List Workouts"));
}

TEST_F(WorkoutSources, OwnStoreFileRequestsCreateEditAndDelete) {
    // The length is given because the body holds a zero byte: 3 characters, the zero and 4 more
    // make 8. Without it the string would end after "<w>", and the test could not tell whether the
    // download is kept whole.
    backend->script("GET", "/api/hfiles/42/download", {ScriptedAnswer().body(std::string("<w>\x00</w>", 8))});
    auto created = storedFile(99, "workouts/running", "Tempo");
    backend->script("POST", "/api/hfiles", {ScriptedAnswer().body(created.SerializeAsString())});
    backend->setDefault("PUT", "/api/hfiles", ScriptedAnswer().body(""));
    backend->script("DELETE", "/api/hfiles/17", {ScriptedAnswer().body("")});

    const auto file = own->fetchWorkout("42").get();
    ASSERT_EQ(outcomeText(file), "0 ");
    EXPECT_EQ(file->get_payload(), std::string("<w>\x00</w>", 8));
    EXPECT_EQ(only("GET", "/api/hfiles/42/download").header("Accept"), "application/octet-stream");

    const auto stored = own->createWorkout("Tempo", RUNNING, "<workout/>").get();
    ASSERT_EQ(outcomeText(stored), "0 ");
    // The id 99 comes from the backend's answer, since the request itself carries none, as checked
    // below.
    EXPECT_EQ(stored->get_payload().id(), 99);
    const auto post = only("POST", "/api/hfiles");
    EXPECT_EQ(post.header("Content-Type"), "application/x-protobuf-lite");
    EXPECT_EQ(post.header("Accept"), "application/x-protobuf-lite");
    qavra::protobuf::HFileProto sent;
    ASSERT_TRUE(sent.ParseFromString(post.body));
    // A new file leaves the id and the modification time unset, not zero; has_id tells these two
    // apart, while id() alone would give 0 for both.
    EXPECT_FALSE(sent.has_id());
    EXPECT_FALSE(sent.has_last_modified());
    EXPECT_EQ(sent.folder(), "workouts/running");
    EXPECT_EQ(sent.name(), "Tempo");
    EXPECT_EQ(sent.content(), "<workout/>");

    // The id rides in the body; the folder follows the new sport.
    for (const std::string id : {"17", "17abc", "  +17"}) {
        SCOPED_TRACE(id);
        backend->resetRecord();
        ASSERT_EQ(outcomeText(own->editWorkout(id, "Renamed", ROWING, "<w2/>").get()), "0 ");
        const auto put = only("PUT", "/api/hfiles");
        EXPECT_EQ(put.header("Content-Type"), "application/x-protobuf-lite");
        qavra::protobuf::HFileProto edited;
        ASSERT_TRUE(edited.ParseFromString(put.body));
        EXPECT_EQ(edited.id(), 17);
        EXPECT_EQ(edited.folder(), "workouts/rowing");
        EXPECT_EQ(edited.name(), "Renamed");
        EXPECT_EQ(edited.content(), "<w2/>");
    }

    EXPECT_EQ(outcomeText(own->deleteWorkout("17").get()), "0 ");
    only("DELETE", "/api/hfiles/17");

    const auto labels = factory->getHttpStatistics()->getStatisticsAndReset().endpoints;
    // The three edits share one label, so a count of 1 means that the label is present, not that
    // one request was made.
    for (const char* label : {"Get Workout", "Create Workout", "Update Workout", "Delete Workout"}) {
        EXPECT_EQ(labels.count(label), 1u) << label;
    }
}

TEST_F(WorkoutSources, OwnStoreRefusesWhatItCannotStoreBeforeSending) {
    // The cast yields an enum value for which the store has no folder, so both creating and
    // editing must refuse it.
    const auto unknownSport = static_cast<qavra::protobuf::Sport>(7);
    EXPECT_EQ(readyText(own->createWorkout("x", unknownSport, "c")), "21 Unsupported workout sport");
    EXPECT_EQ(readyText(own->editWorkout("17", "x", unknownSport, "c")), "21 Unsupported workout sport");
    // Nothing to read, no leading digit, a sign without digits, and a number of 20 digits, beyond
    // the 64-bit maximum of 9223372036854775807. Each is refused, unlike "17abc" in the test
    // above, which starts with a usable number.
    for (const std::string id : {"", "abc", "-", "99999999999999999999"}) {
        EXPECT_EQ(readyText(own->editWorkout(id, "x", CYCLING, "c")), "21 Invalid workout id") << id;
    }
    // Together with the missing "late " above, this shows that the checks run before a request is
    // queued.
    EXPECT_TRUE(serviceRequests().empty());
}

TEST_F(WorkoutSources, OwnStoreFailuresReachTheSlot) {
    WorkoutManager manager;
    manager.addWorkoutRestInvoker(Partner::OWN_WORKOUTS, own);
    struct Case {
        std::string name;
        ScriptedAnswer answer;
        NetworkRequestOutcome expected;
    };
    qavra::protobuf::HErrorMessageProtobuf error;
    error.set_message("store offline");
    const std::vector<Case> cases = {
        {"HTTP failure", ScriptedAnswer().status(503).body(error.SerializeAsString()),
         NetworkRequestOutcome::HTTP_STATUS_SERVICE_UNAVAILABLE},
        {"not a file list", ScriptedAnswer().body("\xff\xff"), NetworkRequestOutcome::PROTOBUF_FAILURE_TO_DECODE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case scripted, so the answer of this case is the one served.
        backend->clearScripts();
        backend->script("GET", LIST_PATH, {c.answer});
        const auto joined = await(manager.fetchUpcomingWorkouts(7));
        // The joined answer stays at outcome 0 although its source failed; the failure is found in
        // the element, next to an empty set of workouts.
        ASSERT_EQ(outcomeText(joined), "0 ");
        ASSERT_EQ(joined->get_payload().size(), 1u);
        EXPECT_EQ(joined->get_payload()[0].getOutcome(), c.expected);
        EXPECT_TRUE(joined->get_payload()[0].getWorkouts().empty());
    }
    // The line is made of the partner's number, the HTTP status and the message taken from the
    // protobuf error body.
    EXPECT_TRUE(log.contains("Error fetching workouts from 0: [503] store offline"));

    // No log-in: the token cannot be attended to, and the slot still takes that failure.
    auth->resetCredentials();
    const auto joined = await(manager.fetchUpcomingWorkouts(7));
    ASSERT_EQ(joined->get_payload().size(), 1u);
    // Any outcome but OK will do here; what counts is that the slot is filled and the join does
    // not hang.
    EXPECT_NE(joined->get_payload()[0].getOutcome(), NetworkRequestOutcome::OK);
}

TEST_F(WorkoutSources, DisplacedSessionFillsTheOwnSlotAtOnce) {
    // The flag is raised before the first call, so each call below must be turned down on the
    // spot.
    displaced->store(true);
    WorkoutManager manager;
    manager.addWorkoutRestInvoker(Partner::OWN_WORKOUTS, own);
    auto joined = manager.fetchUpcomingWorkouts(7);
    // Waiting zero seconds passes only if the slot was filled during the call itself, without a
    // trip through the queue.
    ASSERT_EQ(joined.wait_for(0s), std::future_status::ready);
    const auto answer = joined.get();
    ASSERT_EQ(outcomeText(answer), "0 ");
    ASSERT_EQ(answer->get_payload().size(), 1u);
    EXPECT_EQ(answer->get_payload()[0].getOutcome(), NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS);

    // 14 is the number of the outcome checked by name above; here it comes straight from the
    // request instead of from a slot.
    const std::string refused = "14 Disconnected due to simultaneous log ins";
    EXPECT_EQ(readyText(own->fetchWorkout("1")), refused);
    EXPECT_EQ(readyText(own->createWorkout("x", CYCLING, "c")), refused);
    EXPECT_EQ(readyText(own->editWorkout("1", "x", CYCLING, "c")), refused);
    EXPECT_EQ(readyText(own->deleteWorkout("1")), refused);
    EXPECT_TRUE(serviceRequests().empty());
}

TEST_F(WorkoutSources, PartnerListAsksFromTodayForTheDaysAndKeepsPlayableWorkouts) {
    tokens->push(ScriptedTokenSource::token("tp-token-1", 1h));
    // A workout stays if its formats hold "hwo" in any letter case and its type maps to a sport.
    // An object of formats counts by its values, as for t-1; a missing list, an empty one or a
    // bare text does not count. Bike and mtb become cycling, walk and run become running, while
    // swim and rowing are dropped.
    backend->setDefault("GET", PARTNER_LIST_PATH, ScriptedAnswer().json(parseJsonText(R"([
        {"Id": 123, "Title": "Over-unders", "WorkoutDay": "2024-03-09T00:00:00", "WorkoutType": "Bike",
         "WorkoutFileFormats": ["fit", "HWO"]},
        {"Id": 124, "Title": "Swim", "WorkoutDay": "2024-03-07T00:00:00", "WorkoutType": "swim",
         "WorkoutFileFormats": ["hwo"]},
        {"Id": 125, "Title": "No files", "WorkoutDay": "2024-03-07T00:00:00", "WorkoutType": "Bike"},
        {"Id": "t-1", "Title": "Trail", "WorkoutDay": "2024-03-08T06:30:00", "WorkoutType": "mtb",
         "WorkoutFileFormats": {"a": "hwo"}},
        {"Id": "t-2", "Title": "Hike", "WorkoutDay": "2024-03-08T06:30:00", "WorkoutType": "Walk",
         "WorkoutFileFormats": ["hwo"]},
        {"Id": "t-3", "Title": "Tempo run", "WorkoutDay": "2024-03-08T06:30:00", "WorkoutType": "RUN",
         "WorkoutFileFormats": ["hwo"]},
        {"Id": "t-4", "Title": "Rowing", "WorkoutDay": "2024-03-07T00:00:00", "WorkoutType": "rowing",
         "WorkoutFileFormats": ["hwo"]},
        {"Id": "t-5", "Title": "Empty formats", "WorkoutDay": "2024-03-07T00:00:00", "WorkoutType": "bike",
         "WorkoutFileFormats": []},
        {"Id": "t-6", "Title": "Text formats", "WorkoutDay": "2024-03-07T00:00:00", "WorkoutType": "bike",
         "WorkoutFileFormats": "hwo"}
    ])")));
    struct Case {
        int days;
        std::string query;
    };
    // For 0 and 1 days the query stays empty; from the values tried here, only 7 is sent as
    // numberOfDays.
    for (const auto& c : std::vector<Case>{{0, ""}, {1, ""}, {7, "numberOfDays=7"}}) {
        SCOPED_TRACE(c.days);
        backend->resetRecord();
        const auto joined = partnerList(c.days);
        ASSERT_EQ(joined->get_payload().size(), 1u);
        const auto& element = joined->get_payload()[0];
        EXPECT_EQ(element.getPartner(), Partner::TRAINING_PEAKS);
        ASSERT_EQ(element.getOutcome(), NetworkRequestOutcome::OK);
        // Date order; equal dates keep the answer's order.
        EXPECT_EQ(describe(element.getWorkouts()),
                  (std::vector<std::string>{"t-1 Trail 0", "t-2 Hike 1", "t-3 Tempo run 1", "123 Over-unders 0"}));
        std::vector<model::Workout::TimePoint> dates;
        for (const auto& w : element.getWorkouts()) dates.push_back(w.getScheduledDate());
        // The partner's times carry no zone and are read as local time, with the time of day kept:
        // 06:30 stays 06:30 and is not cut to midnight.
        EXPECT_EQ(dates, (std::vector<model::Workout::TimePoint>{
                             localDay(2024, 3, 8, 6) + 30min, localDay(2024, 3, 8, 6) + 30min,
                             localDay(2024, 3, 8, 6) + 30min, localDay(2024, 3, 9)}));

        const auto seen = partnerRequests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].path, "/tp/v2/workouts/wod/" + localTodayText());
        EXPECT_EQ(seen[0].query, c.query);
        EXPECT_EQ(seen[0].header("Accept"), "application/json");
        EXPECT_EQ(seen[0].header("Authorization"), "Bearer tp-token-1");
    }
    // Three lists led to one token request, although each used a new manager, because the cached
    // token belongs to the partner source.
    EXPECT_EQ(tokens->askedFor(), std::vector<std::string>{"trainingpeaks"});
    EXPECT_TRUE(countedUnder("Query Training Peaks Workouts"));
}

TEST_F(WorkoutSources, PartnerAnswersItCannotReadStillFillTheSlot) {
    tokens->push(ScriptedTokenSource::token("tp", 1h));
    // 23 is the JSON parsing error. One entry of the wrong type, or an id, title or day that is
    // not plain text or a number, fails the entire list instead of dropping that workout. A
    // top-level text holds no entries and passes, and a top-level object is accepted too.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[1]", "23"},
        {R"([{"Id": 1, "Title": {"t": 1}, "WorkoutType": "bike", "WorkoutFileFormats": ["hwo"]}])", "23"},
        {R"([{"Id": [1], "WorkoutType": "bike", "WorkoutFileFormats": ["hwo"]}])", "23"},
        {R"([{"Id": 1, "WorkoutType": "bike", "WorkoutDay": ["2024"], "WorkoutFileFormats": ["hwo"]}])", "23"},
        {"not json", "23"},
        {R"("a text")", "0"},
        {R"({"first": {"Id": 5, "Title": "In an object", "WorkoutDay": "20240307", "WorkoutType": "bike",
            "WorkoutFileFormats": ["hwo"]}})",
         "0"},
    };
    for (const auto& [body, outcome] : cases) {
        SCOPED_TRACE(body);
        backend->clearScripts();
        backend->script("GET", PARTNER_LIST_PATH, {ScriptedAnswer().body(body)});
        const auto joined = partnerList(1);
        ASSERT_EQ(joined->get_payload().size(), 1u);
        EXPECT_EQ(std::to_string(static_cast<int>(joined->get_payload()[0].getOutcome())), outcome);
    }
    // A day with too few digits leaves the workout in the list, at the epoch.
    backend->script("GET", PARTNER_LIST_PATH, {ScriptedAnswer().json(parseJsonText(R"([{"Id": 9, "Title": "Undated",
        "WorkoutDay": "2024-3", "WorkoutType": "bike", "WorkoutFileFormats": ["hwo"]}])"))});
    const auto joined = partnerList(1);
    // Checked with ASSERT because the next line dereferences begin(), which an empty set does not
    // allow.
    ASSERT_EQ(joined->get_payload()[0].getWorkouts().size(), 1u);
    EXPECT_EQ(joined->get_payload()[0].getWorkouts().begin()->getScheduledDate().time_since_epoch().count(), 0);
    EXPECT_TRUE(log.contains("Invalid parameter on DateTime::fromIso8601String"));
}

TEST_F(WorkoutSources, PartnerTokenIsReusedWhileValidAndRenewedSoonBeforeExpiry) {
    backend->setDefault("GET", "/tp/v2/workouts/wod/file/*", ScriptedAnswer().body("<hwo/>"));
    struct Case {
        std::string name;
        std::chrono::seconds lifetime;
        size_t tokenCalls;  // after two requests
        std::string secondBearer;
    };
    // The two lifetimes enclose the renewal margin. A token with 30 seconds left is replaced
    // before the second request, one with two minutes left is used again, so the margin lies
    // between these values.
    for (const auto& c : std::vector<Case>{{"expires in 30 s", 30s, 2, "Bearer second"},
                                           {"expires in 2 min", 120s, 1, "Bearer first"}}) {
        SCOPED_TRACE(c.name);
        backend->resetRecord();
        // Each case gets its own token source and client, since a token cached by the previous
        // case would otherwise be reused and spoil the count.
        auto source = std::make_shared<ScriptedTokenSource>();
        source->push(ScriptedTokenSource::token("first", c.lifetime));
        source->push(ScriptedTokenSource::token("second", c.lifetime));
        auto client = std::make_shared<TrainingPeaksRestInvoker>(partnerQueue, source, backend->baseUrl() + "/tp");
        EXPECT_EQ(outcomeText(client->fetchWorkout("123").get()), "0 ");
        EXPECT_EQ(outcomeText(client->fetchWorkout("124").get()), "0 ");
        EXPECT_EQ(source->calls(), c.tokenCalls);
        const auto seen = partnerRequests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].header("Authorization"), "Bearer first");
        EXPECT_EQ(seen[1].header("Authorization"), c.secondBearer);
    }
}

TEST_F(WorkoutSources, PartnerFileIsTheHwoDownloadOfTheId) {
    tokens->push(ScriptedTokenSource::token("tp", 1h));
    // The explicit length keeps the zero byte inside the body: two characters, the zero and one
    // more make 4.
    backend->script("GET", "/tp/v2/workouts/wod/file/123", {ScriptedAnswer().body(std::string("hw\x00o", 4))});
    const auto file = partner->fetchWorkout("123").get();
    ASSERT_EQ(outcomeText(file), "0 ");
    EXPECT_EQ(file->get_payload(), std::string("hw\x00o", 4));
    const auto request = only("GET", "/tp/v2/workouts/wod/file/123");
    EXPECT_EQ(request.query, "format=hwo");
    EXPECT_EQ(request.header("Accept"), "application/octet-stream");
    EXPECT_EQ(request.header("Authorization"), "Bearer tp");
    // The partner's queue carries no game session.
    EXPECT_FALSE(request.hasHeader("X-Requested-With"));
    EXPECT_TRUE(countedUnder("Get Training Peaks Workouts"));
}

TEST_F(WorkoutSources, WorkoutIdsStayOnePieceOfThePath) {
    struct Case {
        std::string id;
        std::string target;  // as sent
    };
    // Letters, digits and - _ . ~ stay as they are, and the rest is percent-encoded: "?" becomes
    // %3F, "=" %3D, "#" %23 and "/" %2F. Unencoded, the third id would bring its own query, and
    // the fourth would climb to another path.
    for (const auto& c : std::vector<Case>{
             {"123", "/tp/v2/workouts/wod/file/123?format=hwo"},
             {"a-b_c.d~e", "/tp/v2/workouts/wod/file/a-b_c.d~e?format=hwo"},
             {"1?format=zip#", "/tp/v2/workouts/wod/file/1%3Fformat%3Dzip%23?format=hwo"},
             {"../../me", "/tp/v2/workouts/wod/file/..%2F..%2Fme?format=hwo"}}) {
        SCOPED_TRACE(c.id);
        backend->resetRecord();
        tokens->push(ScriptedTokenSource::token("tp", 1h));
        backend->setDefault("GET", "/tp/v2/workouts/wod/file/*", ScriptedAnswer().body("<hwo/>"));
        // The answer is dropped, since this test looks at nothing but the request line the backend
        // recorded.
        partner->fetchWorkout(c.id).get();
        const auto seen = partnerRequests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].target, c.target);
    }
    backend->resetRecord();
    own->deleteWorkout("17/../../users").get();
    std::vector<std::string> deletes;
    for (const auto& request : backend->requests()) {
        if (request.method == "DELETE") deletes.push_back(request.target);
    }
    EXPECT_EQ(deletes, std::vector<std::string>{"/api/hfiles/17%2F..%2F..%2Fusers"}) << "the own store's ids too";
}

TEST_F(WorkoutSources, PartnerTokenFailuresSendNothingToThePartner) {
    // The partner would answer with a valid empty list, so a failure seen below can come from the
    // token step alone.
    backend->setDefault("GET", PARTNER_LIST_PATH, ScriptedAnswer().json(parseJsonText("[]")));
    struct Case {
        std::string name;
        NetworkResponsePtr<PartnerAccessToken> token;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"token request refused",
         ScriptedTokenSource::failure(NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS,
                                      "Disconnected due to simultaneous log ins"),
         "14 Disconnected due to simultaneous log ins"},
        {"token request failed", ScriptedTokenSource::failure(NetworkRequestOutcome::HTTP_STATUS_FORBIDDEN, "no link"),
         "403 no link"},
        {"token without the workouts scope", ScriptedTokenSource::token("tp", 1h, {"athlete:profile"}),
         "17 Missing required scope for get workouts from Training Peaks."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<ScriptedTokenSource>();
        source->push(c.token);
        auto client = std::make_shared<TrainingPeaksRestInvoker>(partnerQueue, source, backend->baseUrl() + "/tp");
        WorkoutManager manager;
        manager.addWorkoutRestInvoker(Partner::TRAINING_PEAKS, client);
        const auto joined = await(manager.fetchUpcomingWorkouts(7));
        ASSERT_EQ(outcomeText(joined), "0 ");
        // The slot is compared by number, so the expected text is cut at its first blank: "14
        // Disconnected..." gives "14". The file request below returns the failure itself, and
        // there the message is compared too.
        EXPECT_EQ(std::to_string(static_cast<int>(joined->get_payload()[0].getOutcome())),
                  c.expected.substr(0, c.expected.find(' ')));
        EXPECT_EQ(outcomeText(client->fetchWorkout("1").get()), c.expected);
    }
    // A token without the scope stays cached while valid: no new token request for the second call.
    auto source = std::make_shared<ScriptedTokenSource>();
    // The empty list leaves the token without any scope, so both requests are refused with 17.
    source->push(ScriptedTokenSource::token("tp", 1h, {}));
    auto client = std::make_shared<TrainingPeaksRestInvoker>(partnerQueue, source, backend->baseUrl() + "/tp");
    EXPECT_EQ(outcomeText(client->fetchWorkout("1").get()).substr(0, 3), "17 ");
    EXPECT_EQ(outcomeText(client->fetchWorkout("1").get()).substr(0, 3), "17 ");
    EXPECT_EQ(source->calls(), 1u);
    // The record is not cleared anywhere in this test, so this covers the three cases above as
    // well as the two last calls.
    EXPECT_TRUE(partnerRequests().empty());
}

// The partner token is still being asked for when the source's owner lets it go (a log-out and the next
// log-in replace the workout manager, while the partner queue lives on): the request still completes.
class GatedTokenSource : public PartnerAccessTokenSource {
public:
    // Can be asked once per object: a second call would throw, because a promise takes one value
    // and gives out one future. The test therefore makes a new gate for each case.
    NetworkResponseFuture<PartnerAccessToken> partnerAccessToken(const std::string&) override {
        asked.set_value();
        return answer.get_future();
    }
    // Set when the token request arrives, which tells the test that the partner request has
    // reached this step.
    std::promise<void> asked;
    // Completed by the test, which thereby decides when the waiting request may go on.
    std::promise<NetworkResponsePtr<PartnerAccessToken>> answer;
};

TEST_F(WorkoutSources, PartnerRequestWaitingOnItsTokenOutlivesItsSource) {
    // One route answers the list and the file alike.
    backend->setDefault("GET", PARTNER_LIST_PATH, ScriptedAnswer().json(parseJsonText("[]")));
    struct Case {
        const char* name;
        bool list;
    };
    for (const auto& [name, list] : std::vector<Case>{{"list", true}, {"file", false}}) {
        SCOPED_TRACE(name);
        // The test holds its own reference to the gate, so the answer can still be given after the
        // source is gone.
        auto gate = std::make_shared<GatedTokenSource>();
        auto source = std::make_shared<TrainingPeaksRestInvoker>(partnerQueue, gate, backend->baseUrl() + "/tp");
        auto manager = std::make_unique<WorkoutManager>();
        manager->addWorkoutRestInvoker(Partner::TRAINING_PEAKS, source);
        NetworkResponseFuture<std::vector<model::WorkoutsFromPartner>> joined;
        NetworkResponseFuture<std::string> file;
        if (list) {
            joined = manager->fetchUpcomingWorkouts(1);
        } else {
            file = manager->fetchWorkout(Partner::TRAINING_PEAKS, "77");
        }
        // Without this wait the source might be released before the request had asked for its
        // token, and the case in question would not be tested.
        gate->asked.get_future().wait();
        // Both the manager and the test's own reference have to go, as either one could keep the
        // source alive.
        manager.reset();
        source.reset();
        // The token arrives after the release, so whatever continues the request must work without
        // the source or the manager.
        gate->answer.set_value(ScriptedTokenSource::token("late", std::chrono::hours(1)));

        if (list) {
            const auto answer = await(std::move(joined));
            ASSERT_EQ(answer->get_outcome(), NetworkRequestOutcome::OK);
            ASSERT_EQ(answer->get_payload().size(), 1u);
            EXPECT_EQ(answer->get_payload()[0].getOutcome(), NetworkRequestOutcome::OK);
        } else {
            const auto answer = await(std::move(file));
            ASSERT_EQ(answer->get_outcome(), NetworkRequestOutcome::OK) << answer->get_error_message();
            // The file request hands on the body as it came, while the list request reads the same
            // "[]" as an empty list.
            EXPECT_EQ(answer->get_payload(), "[]");
        }
        const auto seen = partnerRequests();
        ASSERT_FALSE(seen.empty());
        // The record runs on through both cases, so the newest entry is the one that belongs to
        // this case.
        EXPECT_EQ(seen.back().header("Authorization"), "Bearer late");
    }
}

TEST_F(WorkoutSources, ManagerJoinsOneElementPerSourceInPartnerOrder) {
    tokens->push(ScriptedTokenSource::token("tp", 1h));
    // The own store answers last, yet stands first.
    backend->setDefault("GET", LIST_PATH,
                        ScriptedAnswer().delayMs(300).body(filesBody({storedFile(1, "workouts/cycling", "Own")})));
    backend->script("GET", PARTNER_LIST_PATH, {ScriptedAnswer().status(401).body("token rejected")});
    WorkoutManager manager;
    // The partner is added first and also answers first, yet its element is expected second: the
    // order follows the partner's enum number, not the order of adding or of arrival.
    manager.addWorkoutRestInvoker(Partner::TRAINING_PEAKS, partner);
    manager.addWorkoutRestInvoker(Partner::OWN_WORKOUTS, own);

    const auto joined = await(manager.fetchUpcomingWorkouts(7));
    ASSERT_EQ(outcomeText(joined), "0 ");
    ASSERT_EQ(joined->get_payload().size(), 2u);
    const auto& first = joined->get_payload()[0];
    EXPECT_EQ(first.getPartner(), Partner::OWN_WORKOUTS);
    EXPECT_EQ(first.getOutcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(describe(first.getWorkouts()), std::vector<std::string>{"1 Own 0"});
    const auto& second = joined->get_payload()[1];
    EXPECT_EQ(second.getPartner(), Partner::TRAINING_PEAKS);
    // The rejected token affects just the partner's own element; the workouts of the own store
    // arrive in full beside it.
    EXPECT_EQ(second.getOutcome(), NetworkRequestOutcome::HTTP_STATUS_UNAUTHORIZED);
    EXPECT_TRUE(second.getWorkouts().empty());
    EXPECT_TRUE(log.contains("Error fetching workouts from 1: [401] token rejected"));

    // Every source failing still joins, under outcome 0.
    backend->clearScripts();
    backend->script("GET", LIST_PATH, {ScriptedAnswer().status(503).body("")});
    backend->script("GET", PARTNER_LIST_PATH, {ScriptedAnswer().body("not json")});
    const auto failed = await(manager.fetchUpcomingWorkouts(7));
    ASSERT_EQ(outcomeText(failed), "0 ");
    ASSERT_EQ(failed->get_payload().size(), 2u);
    EXPECT_EQ(failed->get_payload()[0].getOutcome(), NetworkRequestOutcome::HTTP_STATUS_SERVICE_UNAVAILABLE);
    EXPECT_EQ(failed->get_payload()[1].getOutcome(), NetworkRequestOutcome::JSON_PARSING_ERROR);

    // A later source for a partner replaces the earlier one.
    manager.addWorkoutRestInvoker(Partner::TRAINING_PEAKS, own);
    backend->clearScripts();
    backend->setDefault("GET", LIST_PATH, ScriptedAnswer().body(filesBody({storedFile(1, "workouts/cycling", "Own")})));
    const auto replaced = await(manager.fetchUpcomingWorkouts(7));
    // Still two elements, because the partner is the key and the own store now stands under both
    // of them.
    ASSERT_EQ(replaced->get_payload().size(), 2u);
    // The element carries the partner it was registered under, even though the own store delivered
    // its workouts.
    EXPECT_EQ(replaced->get_payload()[1].getPartner(), Partner::TRAINING_PEAKS);
    EXPECT_EQ(describe(replaced->get_payload()[1].getWorkouts()), std::vector<std::string>{"1 Own 0"});
}

TEST_F(WorkoutSources, ManagerWithoutSourcesOrWithoutThePartner) {
    WorkoutManager empty;
    auto none = empty.fetchUpcomingWorkouts(7);
    // With no source there is nothing to wait for, so the join must be complete when the call
    // returns.
    ASSERT_EQ(none.wait_for(0s), std::future_status::ready);
    const auto answer = none.get();
    EXPECT_EQ(outcomeText(answer), "0 ");
    EXPECT_TRUE(answer->get_payload().empty());

    WorkoutManager ownOnly;
    ownOnly.addWorkoutRestInvoker(Partner::OWN_WORKOUTS, own);
    // Asking for a partner that was not added is refused at once with its number in the text, here
    // 1, and no request is needed to find out.
    EXPECT_EQ(readyText(ownOnly.fetchWorkout(Partner::TRAINING_PEAKS, "123")),
              "18 ERROR: User not connected to partner 1");
    backend->script("GET", "/api/hfiles/5/download", {ScriptedAnswer().status(404).body("gone")});
    // A single file has no slot to hold a failure, so the 404 and its text become the outcome of
    // the call, whereas a list would report 0 and keep the failure in its element.
    EXPECT_EQ(outcomeText(ownOnly.fetchWorkout(Partner::OWN_WORKOUTS, "5").get()), "404 gone");
}

}  // namespace
