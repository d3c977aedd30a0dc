/*
 * Pushes request tasks into the authenticated and the generic HTTP queue and compares two views of
 * the result: the outcome in the task's future, and the requests a scripted backend recorded. A
 * task is a function that a worker calls with a connection, either a real GET or a stand-still on
 * a Gate that shows which tasks run at the same time. The authenticated queues of one test share a
 * connection factory, an authentication manager on a hand-driven clock and a displaced flag, so a
 * token fetched or refused through one queue is seen by the other. Tests wait on futures before
 * they read the backend's record, because the requests are sent on worker threads.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BackendSuite.h"
#include "FakeSteadyClock.h"
#include "LogCapture.h"
#include "http/CurlHttpConnectionFactory.h"
#include "http/GenericHttpConnectionManager.h"
#include "http/QavraHttpConnectionManager.h"
#include "http/RequestTaskComposer.h"
#include "http/oauth2/QavraAuthenticationManager.h"
#include "service/EventLoop.h"
#include "service/GlobalState.h"

using namespace qavra_network;
using namespace std::chrono_literals;
using qavra::test::RecordedRequest;
using qavra::test::ScriptedAnswer;

namespace {
using Raw = std::vector<char>;
using RawPtr = std::shared_ptr<const NetworkResponse<Raw>>;
using Request = std::function<RawPtr(HttpConnection&)>;
using Composer = RequestTaskComposer<std::string, Raw>;

// For tasks that never touch their connection: the payload is an empty buffer, and the tests
// expect such a response to count as outcome OK.
std::shared_ptr<const NetworkResponse<Raw>> ok() {
    return std::make_shared<const NetworkResponse<Raw>>(std::make_shared<Raw>());
}

// The outcomes of all slots, in slot order, as one text: "0,404,0".
std::shared_ptr<const NetworkResponse<std::string>> joinOutcomes(const std::vector<RawPtr>& responses) {
    std::string text;
    // The comma depends on text being non-empty, and a number is never empty, so outcomes 14 and 0
    // give "14,0" with no comma in front. The cast prints the enum's number, which for an HTTP
    // error is the status itself, as in 404.
    for (const auto& r : responses)
        text += (text.empty() ? "" : ",") + std::to_string(static_cast<int>(r->get_outcome()));
    return std::make_shared<const NetworkResponse<std::string>>(std::make_shared<std::string>(text));
}

// Tasks that stop until released, to see which run at the same time.
class Gate {
public:
    // The returned task holds a pointer to this gate, so the gate has to outlive the tasks made
    // from it. The tests get the futures of their gated tasks before the gate goes out of scope.
    Request task(int id) {
        return [this, id](HttpConnection&) {
            std::unique_lock lock(mutex);
            started.push_back(id);
            // Workers waiting for open and the test waiting for a count share one condition
            // variable. Waking a single waiter could pick another worker, which would go back to
            // sleep while the test missed the start.
            changed.notify_all();
            // Waiting gives up the mutex, so other workers can record their start while this one
            // stands still.
            changed.wait(lock, [&] { return open; });
            return ok();
        };
    }
    // False when fewer than n tasks started within a generous while (the test then fails rather than hangs).
    bool waitForStarted(size_t n) {
        std::unique_lock lock(mutex);
        // The predicate is checked before sleeping, so starts that happened before this call count
        // too. The result is the predicate's value at the end, not whether a wake-up came.
        return changed.wait_for(lock, 20s, [&] { return started.size() >= n; });
    }
    // Returns a copy made under the lock, in the order the tasks started. With several workers
    // that order is a race, so a caller that compares it sorts it first.
    std::vector<int> startedSoFar() {
        std::lock_guard lock(mutex);
        return started;
    }
    // The gate stays open from here on: a task that starts later records its id and passes
    // straight through. With six tasks and three workers, tasks 3 to 5 therefore need no second
    // release.
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> started;
    bool open = false;
};
}  // namespace

// Fixture with one factory, clock, authentication manager and displaced flag per test. Queues are
// built in the test bodies, after SetUp has initialized the factory, and hold shared pointers to
// these objects.
class RequestQueueTest : public BackendSuite {
protected:
    // The backend has to run before the first fixture object is built, since the initializer of
    // auth already asks it for its base URL.
    static void SetUpTestSuite() { startBackend(true); }
    void SetUp() override {
        BackendSuite::SetUp();
        // Paths under /api/echo answer "ok" unless a test scripts something else, as is done for a
        // 404. Paths outside that pattern get their answer from the test that uses them.
        backend->setDefault("*", "/api/echo*", ScriptedAnswer().body("ok"));
        factory->initialize("?", "1.2.3", "machine-7", nullptr);
    }

    // Two queues made in one test share factory, auth and displaced, and so also the token and the
    // request ids. Neither starts with a state of its own there.
    std::shared_ptr<QavraHttpConnectionManager> makeQueue(
        HttpConnection::HttpRequestMode mode = HttpConnection::SEQUENTIAL, unsigned threads = 3) {
        return std::make_shared<QavraHttpConnectionManager>(factory, backend->caPath().string(), false, auth, displaced,
                                                            20, 300, mode, threads, "Europe/Berlin");
    }
    std::shared_ptr<GenericHttpConnectionManager> makeGenericQueue(
        HttpConnection::HttpRequestMode mode = HttpConnection::SEQUENTIAL) {
        return std::make_shared<GenericHttpConnectionManager>(factory, backend->caPath().string(), false, 20, 300,
                                                              mode);
    }
    static Request get(const std::string& path) {
        const std::string url = backend->baseUrl() + path;
        // The URL is captured by value because the task runs later on a worker, when the caller's
        // path string may be gone.
        return [url](HttpConnection& connection) { return connection.performGet(url, AcceptHeader{}, "Echo"); };
    }
    // A wrong count is a non-fatal failure, so an empty record is returned when nothing arrived.
    // The caller's header checks then fail one by one instead of reading the front of an empty
    // list.
    RecordedRequest only(const std::string& path) {
        auto seen = backend->requestsFor("GET", path);
        EXPECT_EQ(seen.size(), 1u) << path;
        return seen.empty() ? RecordedRequest{} : seen.front();
    }
    // The kinds of grant, in the order the backend lists them. A result of password, refresh_token
    // means one login followed by one renewal, which is how the tests count token requests.
    std::vector<std::string> issuedGrants() {
        const Json::Value identity = backend->identity();
        std::vector<std::string> grants;
        for (const auto& issued : identity["issued"]) grants.push_back(issued["grant"].asString());
        return grants;
    }
    // Needs at least one token to have been issued, as it reads the entry at size minus 1. Tests
    // call it after a request that needed a token has finished.
    std::string lastAccessToken() {
        const Json::Value issued = backend->identity()["issued"];
        return issued[issued.size() - 1]["access_token"].asString();
    }

    // Declared first, so it is built before the factory and the authentication manager and
    // destroyed after them.
    LogCapture log;
    std::shared_ptr<CurlHttpConnectionFactory> factory = std::make_shared<CurlHttpConnectionFactory>();
    // Has to stay above auth, whose initializer uses it. Time for the token back-off moves when a
    // test calls advance, so no test has to sleep through it.
    std::shared_ptr<FakeSteadyClock> clock = std::make_shared<FakeSteadyClock>();
    std::shared_ptr<QavraAuthenticationManager> auth =
        std::make_shared<QavraAuthenticationManager>(clock, backend->baseUrl());
    // The queues hold the same flag, so storing to it in a test changes the behaviour of a queue
    // that is already running.
    std::shared_ptr<std::atomic<bool>> displaced = std::make_shared<std::atomic<bool>>(false);
};

// The first flag of pushRequestTask says that the task needs a token. The first such task finds
// none, so two requests go out ahead of it: GET /api/auth takes id 1 and the token POST id 2. The
// three echo requests then get 3, 4 and 5, and the last one, pushed without the flag, carries no
// Authorization header although a valid token exists.
TEST_F(RequestQueueTest, RequestIdsCountFromOneAndAttendanceTakesItsShare) {
    auth->setCredentials("rider@example.test", "pw", "game-client");
    auto queue = makeQueue();
    EXPECT_EQ(queue->pushRequestTask<Raw>(get("/api/echo/1"), true, false, false).get()->get_outcome(),
              NetworkRequestOutcome::OK);
    EXPECT_EQ(queue->pushRequestTask<Raw>(get("/api/echo/2"), true, false, false).get()->get_outcome(),
              NetworkRequestOutcome::OK);
    EXPECT_EQ(queue->pushRequestTask<Raw>(get("/api/echo/3"), false, false, false).get()->get_outcome(),
              NetworkRequestOutcome::OK);

    EXPECT_EQ(only("/api/auth").header("X-Request-Id"), "1");
    auto token = backend->requestsFor("POST", backend->tokenPath());
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0].header("X-Request-Id"), "2");
    const auto first = only("/api/echo/1");
    EXPECT_EQ(first.header("X-Request-Id"), "3");
    EXPECT_EQ(first.header("Authorization"), "Bearer " + lastAccessToken());
    const auto second = only("/api/echo/2");
    EXPECT_EQ(second.header("X-Request-Id"), "4");
    EXPECT_EQ(second.header("Authorization"), "Bearer " + lastAccessToken());
    const auto plain = only("/api/echo/3");
    EXPECT_EQ(plain.header("X-Request-Id"), "5");
    EXPECT_FALSE(plain.hasHeader("Authorization"));
    EXPECT_EQ(plain.header("Prefer"), "timezone=Europe/Berlin");
}

TEST_F(RequestQueueTest, SessionHeadersFollowTheSessionState) {
    auto queue = makeQueue();
    auto loop = std::make_shared<EventLoop>();
    auto state = std::make_shared<GlobalState>(loop, qavra::protobuf::PerSessionInfo(), "session-77",
                                               GlobalState::EncryptionInfo{});
    state->setRideId("ride-5");
    state->setActivityId(42);
    // Every push in this test is waited for before the state changes again. Without that, a worker
    // could build the headers after the next change and the expected table would not hold.
    queue->pushRequestTask<Raw>(get("/api/echo/none"), false, false, false).get();
    queue->setGlobalState(state);
    queue->pushRequestTask<Raw>(get("/api/echo/session"), false, false, false).get();
    state->clearActivityId();
    queue->pushRequestTask<Raw>(get("/api/echo/ride"), false, false, false).get();
    loop->shutdown();
    // The test gives up its reference while the queue still knows the state. The last request is
    // expected to go out without session headers, which holds only if the queue does not keep the
    // state alive.
    state.reset();
    queue->pushRequestTask<Raw>(get("/api/echo/gone"), false, false, false).get();

    struct Case {
        const char* path;
        const char* session;
        const char* ride;
        const char* activity;
    };
    for (const auto& c : std::vector<Case>{{"/api/echo/none", "", "", ""},
                                           {"/api/echo/session", "session-77", "ride-5", "42"},
                                           {"/api/echo/ride", "session-77", "ride-5", ""},
                                           {"/api/echo/gone", "", "", ""}}) {
        const auto seen = only(c.path);
        EXPECT_EQ(seen.header("X-Qavra-Session-Id"), c.session) << c.path;
        EXPECT_EQ(seen.header("X-Qavra-Ride-Id"), c.ride) << c.path;
        EXPECT_EQ(seen.header("X-Qavra-Activity-Id"), c.activity) << c.path;
        // An absent header and an empty one both read as "", so presence is checked apart: a
        // cleared activity id must drop the header, not send it without a value.
        EXPECT_EQ(seen.hasHeader("X-Qavra-Activity-Id"), *c.activity != '\0') << c.path;
        EXPECT_EQ(seen.header("Prefer"), "timezone=Europe/Berlin") << c.path;
    }
}

TEST_F(RequestQueueTest, DisplacedSessionRefusesAtOnceUnlessAllowed) {
    auto queue = makeQueue();
    displaced->store(true);
    auto refused = queue->pushRequestTask<Raw>(get("/api/echo/refused"), false, false, false);
    // A wait of zero seconds must already find the answer: the refusal is given during the push
    // and does not pass through a worker.
    ASSERT_EQ(refused.wait_for(0s), std::future_status::ready);
    const auto response = refused.get();
    EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS);
    EXPECT_EQ(response->get_error_message(), "Disconnected due to simultaneous log ins");
    EXPECT_EQ(queue->pushRequestTask<Raw>(get("/api/echo/allowed"), false, true, false).get()->get_outcome(),
              NetworkRequestOutcome::OK);

    auto composer = std::make_shared<Composer>(2, joinOutcomes);
    auto composed = composer->getFuture();
    queue->pushComposableRequestTask<std::string, Raw>(composer->getComposable(), get("/api/echo/c1"), false, false);
    // Here the flags are token needed and allowed while displaced, so c2 may go out and c1 may
    // not.
    queue->pushComposableRequestTask<std::string, Raw>(composer->getComposable(), get("/api/echo/c2"), false, true);
    composer.reset();
    // The refused slot holds 14 and the allowed one 0. A refusal has to fill its slot like any
    // other answer, or the composition would wait for it forever.
    EXPECT_EQ(composed.get()->get_payload(), "14,0");

    displaced->store(false);
    EXPECT_EQ(queue->pushRequestTask<Raw>(get("/api/echo/later"), false, false, false).get()->get_outcome(),
              NetworkRequestOutcome::OK);
    // Checked after the flag was cleared and a later request went through: a refused task is
    // finished, not put aside until the session is back.
    EXPECT_TRUE(backend->requestsFor("GET", "/api/echo/refused").empty());
    EXPECT_TRUE(backend->requestsFor("GET", "/api/echo/c1").empty());
    EXPECT_EQ(backend->requestsFor("GET", "/api/echo/c2").size(), 1u);
}

TEST_F(RequestQueueTest, UnauthorizedAnswerExpiresTheTokenWithoutRetry) {
    auth->setCredentials("rider@example.test", "pw", "game-client");
    auto queue = makeQueue();
    ASSERT_EQ(queue->pushRequestTask<Raw>(get("/api/echo/1"), true, false, false).get()->get_outcome(),
              NetworkRequestOutcome::OK);
    backend->script("GET", "/api/secret", {ScriptedAnswer().status(401).body("expired")});
    auto refused = queue->pushRequestTask<Raw>(get("/api/secret"), true, false, false).get();
    EXPECT_EQ(refused->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_UNAUTHORIZED);
    EXPECT_TRUE(log.contains("Request status unauthorized, token invalidated."));
    EXPECT_TRUE(auth->isAccessTokenInvalidOrExpired());
    // One recorded request means that the 401 went to the caller as it was and the queue did not
    // send the task again with a new token.
    EXPECT_EQ(backend->requestsFor("GET", "/api/secret").size(), 1u);

    clock->advance(1s);
    ASSERT_EQ(queue->pushRequestTask<Raw>(get("/api/echo/2"), true, false, false).get()->get_outcome(),
              NetworkRequestOutcome::OK);
    // The 401 costs the access token but not the refresh token, so the next task renews with
    // refresh_token and does not log in with the password again.
    EXPECT_EQ(issuedGrants(), (std::vector<std::string>{"password", "refresh_token"}));
    EXPECT_EQ(only("/api/echo/2").header("Authorization"), "Bearer " + lastAccessToken());
}

// A 401 speaks for the token its request carried: refusals of a token already replaced, arriving late, leave the
// new one alone.
TEST_F(RequestQueueTest, LateRefusalsOfAReplacedTokenSpendNoRefresh) {
    auth->setCredentials("rider@example.test", "pw", "game-client");
    backend->setDefault("GET", "/api/revoked", ScriptedAnswer().status(401).body("revoked"));
    auto queue = makeQueue(HttpConnection::CONCURRENT, 3);
    ASSERT_EQ(queue->pushRequestTask<Raw>(get("/api/echo/warm"), true, false, false).get()->get_outcome(),
              NetworkRequestOutcome::OK);
    const std::string oldToken = lastAccessToken();

    // All three refusals must be held at once, which takes three workers. With fewer, a worker
    // would sit in release.wait(), the latch would never reach zero and sent.wait() would block.
    std::latch sent(3);
    std::promise<void> releaseFirst, releaseLate;
    const auto refusedAfter = [&](std::shared_future<void> release) -> Request {
        // The request is sent first and its 401 held back afterwards, so the queue learns of the
        // refusal when the test chooses. The latch is captured by reference and outlives the
        // tasks; the shared future is copied, as two tasks wait on the same one.
        return [&sent, release](HttpConnection& connection) {
            auto refused = get("/api/revoked")(connection);
            sent.count_down();
            release.wait();
            return refused;
        };
    };
    auto first = queue->pushRequestTask<Raw>(refusedAfter(releaseFirst.get_future().share()), true, false, false);
    const auto late = releaseLate.get_future().share();
    auto second = queue->pushRequestTask<Raw>(refusedAfter(late), true, false, false);
    auto third = queue->pushRequestTask<Raw>(refusedAfter(late), true, false, false);
    sent.wait();
    releaseFirst.set_value();
    EXPECT_EQ(first.get()->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_UNAUTHORIZED);
    // The first refusal has made the old token invalid, so this task fetches the new one. It runs
    // on the one free worker, since the other two still hold their late refusals.
    ASSERT_EQ(queue->pushRequestTask<Raw>(get("/api/echo/renewed"), true, false, false).get()->get_outcome(),
              NetworkRequestOutcome::OK);
    const std::string newToken = lastAccessToken();
    releaseLate.set_value();
    EXPECT_EQ(second.get()->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_UNAUTHORIZED);
    EXPECT_EQ(third.get()->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_UNAUTHORIZED);
    // Both late answers are through by now. Had the queue judged them by the current token, it
    // would have expired the new one and the next task would have brought a third grant.
    EXPECT_FALSE(auth->isAccessTokenInvalidOrExpired());
    ASSERT_EQ(queue->pushRequestTask<Raw>(get("/api/echo/after"), true, false, false).get()->get_outcome(),
              NetworkRequestOutcome::OK);

    EXPECT_EQ(issuedGrants(), (std::vector<std::string>{"password", "refresh_token"}));
    for (const auto& refused : backend->requestsFor("GET", "/api/revoked")) {
        EXPECT_EQ(refused.header("Authorization"), "Bearer " + oldToken);
    }
    EXPECT_EQ(only("/api/echo/after").header("Authorization"), "Bearer " + newToken);
}

// A backend that refuses every token, fresh ones included: token requests follow the back-off, not the requests.
TEST_F(RequestQueueTest, BackendRefusingEveryTokenIsHeldByTheBackOff) {
    auth->setCredentials("rider@example.test", "pw", "game-client");
    backend->setDefault("GET", "/api/refusing", ScriptedAnswer().status(401).body("no"));
    auto queue = makeQueue(HttpConnection::SEQUENTIAL, 1);
    struct Step {
        std::chrono::seconds advance;
        int requests;
        std::size_t grants;  // token requests so far
    };
    // The running clock reads 0, 1, 2, 3, 6 and 7 s, and a new grant is expected at 0, 1, 3 and 7
    // s, so the gaps grow from 1 to 2 to 4 s. At 2 s just one of the two seconds has passed, and
    // at 6 s three of the four, so both steps add nothing.
    for (const auto& step :
         {Step{0s, 20, 1}, Step{1s, 5, 2}, Step{1s, 5, 2}, Step{1s, 5, 3}, Step{3s, 5, 3}, Step{1s, 5, 4}}) {
        clock->advance(step.advance);
        for (int i = 0; i < step.requests; ++i) {
            const auto outcome =
                queue->pushRequestTask<Raw>(get("/api/refusing"), true, false, false).get()->get_outcome();
            // In a step that gets a new token, one task is sent with it and receives the 401. The
            // others find the token expired and the back-off running, and are answered locally. Of
            // the 20 tasks in the first step, 1 reaches the backend and 19 do not.
            EXPECT_TRUE(outcome == NetworkRequestOutcome::HTTP_STATUS_UNAUTHORIZED ||
                        outcome == NetworkRequestOutcome::TOO_MANY_ACCESS_TOKEN_REQUESTS);
        }
        EXPECT_EQ(issuedGrants().size(), step.grants);
        EXPECT_EQ(backend->requestsFor("GET", "/api/refusing").size(), step.grants) << "sent only with a new token";
    }
}

TEST_F(RequestQueueTest, FailedAttendanceAnswersTheTaskWithoutSending) {
    auto queue = makeQueue();
    // No credentials are set, so attendance fails before the task's own function is called. The
    // future still gets a response, which carries the attendance's outcome instead of one from the
    // backend.
    auto failed = queue->pushRequestTask<Raw>(get("/api/echo/never"), true, false, false).get();
    EXPECT_EQ(failed->get_outcome(), NetworkRequestOutcome::NO_CREDENTIALS_TO_REQUEST_ACCESS_TOKEN_WITH);
    EXPECT_TRUE(log.contains("Could not attend to access token [27]"));
    // The queue is not left blocked: a task that needs no token runs.
    EXPECT_EQ(queue->pushRequestTask<Raw>(get("/api/echo/free"), false, false, false).get()->get_outcome(),
              NetworkRequestOutcome::OK);
    EXPECT_TRUE(backend->requestsFor("GET", "/api/echo/never").empty());
}

TEST_F(RequestQueueTest, OneWorkerRunsTasksInQueueOrder) {
    auto queue = makeQueue(HttpConnection::SEQUENTIAL, 1);
    std::vector<std::future<RawPtr>> futures;
    // All eight tasks are pushed before any future is read, so they really queue up. None needs a
    // token, so no id goes to attendance and task i gets id i + 1.
    for (int i = 0; i < 8; ++i) {
        futures.push_back(
            queue->pushRequestTask<Raw>(get("/api/echo/order?i=" + std::to_string(i)), false, false, false));
    }
    for (auto& f : futures) EXPECT_EQ(f.get()->get_outcome(), NetworkRequestOutcome::OK);
    const auto seen = backend->requestsFor("GET", "/api/echo/order");
    ASSERT_EQ(seen.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(seen[i].query, "i=" + std::to_string(i));
        EXPECT_EQ(seen[i].header("X-Request-Id"), std::to_string(i + 1));
    }
}

// The library's two authenticated queues share one authentication side and with it one request-id counter:
// every id is used once, token requests included, whichever queue sends.
TEST_F(RequestQueueTest, BothAuthenticatedQueuesDrawIdsFromOneCounter) {
    auth->setCredentials("rider@example.test", "pw", "game-client");
    auto sequential = makeQueue(HttpConnection::SEQUENTIAL);
    auto concurrent = makeQueue(HttpConnection::CONCURRENT);
    constexpr int perQueue = 12;
    std::vector<std::future<RawPtr>> futures;
    for (int i = 0; i < perQueue; ++i) {
        // Tokenless and token tasks alternate on both queues, so ids are drawn from several
        // workers at once. 24 tasks and the two requests of a single attendance take the ids 1 to
        // 26.
        for (const auto& queue : {sequential, concurrent}) {
            futures.push_back(queue->pushRequestTask<Raw>(get("/api/echo/ids"), i % 2 == 0, false, false));
        }
    }
    for (auto& f : futures) EXPECT_EQ(f.get()->get_outcome(), NetworkRequestOutcome::OK);
    std::vector<unsigned long long> ids;
    for (const auto& request : backend->requests()) {
        if (request.hasHeader("X-Request-Id")) ids.push_back(std::stoull(request.header("X-Request-Id")));
    }
    // Arrival order need not be id order with several workers, so the ids are sorted first.
    // Comparing with i + 1 then finds repeats and gaps alike: 1, 2, 2, 4 fails at index 2, where 3
    // is expected.
    std::sort(ids.begin(), ids.end());
    ASSERT_FALSE(ids.empty());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1) << "ids are unique and none is skipped";
}

TEST_F(RequestQueueTest, ThreeWorkersTakeTheFrontTasks) {
    auto queue = makeQueue();
    Gate gate;
    std::vector<std::future<RawPtr>> futures;
    for (int i = 0; i < 6; ++i) futures.push_back(queue->pushRequestTask<Raw>(gate.task(i), false, false, false));
    ASSERT_TRUE(gate.waitForStarted(3));
    std::this_thread::sleep_for(100ms);  // a fourth worker, if there were one, would have started by now
    auto started = gate.startedSoFar();
    // Which of the three workers records first is open, but the set is not: tasks must be taken
    // from the front, so it is 0, 1 and 2.
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));
    gate.release();
    for (auto& f : futures) EXPECT_EQ(f.get()->get_outcome(), NetworkRequestOutcome::OK);
}

TEST_F(RequestQueueTest, PoolSizeShrinksAfterRunningTasksAndGrowsAgain) {
    auto queue = makeQueue();
    // The pool shrinks from three to one before anything is queued, so a single worker is left to
    // take task 0.
    queue->setThreadPoolSize(1);
    Gate first;
    std::vector<std::future<RawPtr>> futures;
    for (int i = 0; i < 3; ++i) futures.push_back(queue->pushRequestTask<Raw>(first.task(i), false, false, false));
    ASSERT_TRUE(first.waitForStarted(1));
    std::this_thread::sleep_for(100ms);  // workers 1 and 2 have ended: nothing else starts
    EXPECT_EQ(first.startedSoFar(), (std::vector<int>{0}));
    // Task 0 still holds its worker, as the gate is closed. Tasks 1 and 2 can start only on
    // workers that the larger size brings back, so reaching three starts proves that the pool
    // grew.
    queue->setThreadPoolSize(3);
    ASSERT_TRUE(first.waitForStarted(3));
    first.release();
    for (auto& f : futures) EXPECT_EQ(f.get()->get_outcome(), NetworkRequestOutcome::OK);
}

TEST_F(RequestQueueTest, ExpiredTokenBlocksTheQueueUntilAttended) {
    auth->setCredentials("rider@example.test", "pw", "game-client");
    // The token answer comes 300 ms late, which leaves the idle workers ample time to run the
    // second task too early if the queue let them.
    backend->script("POST", backend->tokenPath(), {ScriptedAnswer().identity().delayMs(300)});
    auto queue = makeQueue();
    std::atomic<bool> tokenValidWhenFreeTaskRan{false};
    auto first = queue->pushRequestTask<Raw>(get("/api/echo/first"), true, false, false);
    auto free = queue->pushRequestTask<Raw>(
        [&](HttpConnection&) {
            // This task needs no token, yet it stands behind one that does. It records whether the
            // token was already valid when it ran, which is true only if the queue held it back
            // until attendance had finished.
            tokenValidWhenFreeTaskRan = !auth->isAccessTokenInvalidOrExpired();
            return ok();
        },
        false, false, false);
    auto second = queue->pushRequestTask<Raw>(get("/api/echo/second"), true, false, false);
    EXPECT_EQ(first.get()->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(free.get()->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(second.get()->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_TRUE(tokenValidWhenFreeTaskRan.load());
    EXPECT_EQ(issuedGrants(), (std::vector<std::string>{"password"}));
    EXPECT_EQ(only("/api/echo/second").header("Authorization"), "Bearer " + lastAccessToken());
}

TEST_F(RequestQueueTest, RefreshRequestsQueueANoOpTaskThatAttends) {
    auth->setCredentials("rider@example.test", "pw", "game-client");
    auto queue = makeQueue(HttpConnection::SEQUENTIAL, 1);
    ASSERT_EQ(queue->pushRequestTask<Raw>(get("/api/echo/1"), true, false, false).get()->get_outcome(),
              NetworkRequestOutcome::OK);  // ids 1 to 3
    // With a valid token the no-op task only takes a request id.
    queue->onTokenRefreshRequested();
    ASSERT_EQ(queue->pushRequestTask<Raw>(get("/api/echo/2"), true, false, false).get()->get_outcome(),
              NetworkRequestOutcome::OK);
    // The first task used ids 1 to 3, the no-op took 4 without sending anything, so this one gets
    // 5. A request id is therefore spent even when no request follows.
    EXPECT_EQ(only("/api/echo/2").header("X-Request-Id"), "5");
    EXPECT_EQ(issuedGrants().size(), 1u);

    // From here on the manager calls onTokenRefreshRequested itself. The request for a refresh
    // queues the no-op ahead of the next task, and with one worker that task already carries the
    // renewed token.
    auth->registerTokenRefreshListener(queue);
    auth->requestProactiveRefresh();
    ASSERT_EQ(queue->pushRequestTask<Raw>(get("/api/echo/3"), true, false, false).get()->get_outcome(),
              NetworkRequestOutcome::OK);
    EXPECT_EQ(issuedGrants(), (std::vector<std::string>{"password", "refresh_token"}));
    EXPECT_EQ(only("/api/echo/3").header("Authorization"), "Bearer " + lastAccessToken());
}

TEST_F(RequestQueueTest, ComposerFillsEverySlotAndCompletesOnce) {
    backend->script("GET", "/api/echo/missing", {ScriptedAnswer().status(404).body("no")});
    auth->setCredentials("rider@example.test", "pw", "game-client");
    auto queue = makeQueue();
    auto generic = makeGenericQueue();
    std::atomic<int> compositions{0};
    auto composer = std::make_shared<Composer>(3, [&](const std::vector<RawPtr>& responses) {
        ++compositions;
        return joinOutcomes(responses);
    });
    auto future = composer->getFuture();
    auto a = composer->getComposable();
    auto b = composer->getComposable();
    auto c = composer->getComposable();
    // The composer has three slots and hands each out once, so a fourth request for one throws.
    EXPECT_THROW(composer->getComposable(), std::out_of_range);
    queue->pushComposableRequestTask<std::string, Raw>(a, get("/api/echo/a"), true, false);
    generic->pushComposableRequestTask<std::string, Raw>(b, get("/api/echo/missing"));
    queue->pushComposableRequestTask<std::string, Raw>(c, get("/api/echo/c"), false, false);
    // The composables alone must keep the composition going, so the test drops its own reference
    // before the answers are in.
    composer.reset();
    // Slots keep the order in which they were handed out, whichever queue or worker finishes
    // first. The generic queue filled the middle one, and its 404 stands there as a plain number.
    EXPECT_EQ(future.get()->get_payload(), "0,404,0");
    EXPECT_EQ(compositions.load(), 1);

    // A failed attendance fills the slot with its failure and sends nothing.
    auth->resetCredentials();
    auto failing = std::make_shared<Composer>(2, joinOutcomes);
    auto failed = failing->getFuture();
    queue->pushComposableRequestTask<std::string, Raw>(failing->getComposable(), get("/api/echo/x"), true, false);
    queue->pushComposableRequestTask<std::string, Raw>(failing->getComposable(), get("/api/echo/y"), false, false);
    failing.reset();
    // Slot 0 holds 27, the outcome of attending without credentials, and slot 1 was sent normally
    // because it needs no token. One failure does not stop the composition.
    EXPECT_EQ(failed.get()->get_payload(), "27,0");
    EXPECT_TRUE(backend->requestsFor("GET", "/api/echo/x").empty());
}

TEST_F(RequestQueueTest, QueuedTasksOfADestroyedQueueNeverRun) {
    auto queue = makeQueue(HttpConnection::SEQUENTIAL, 1);
    Gate gate;
    auto running = queue->pushRequestTask<Raw>(gate.task(0), false, false, false);
    ASSERT_TRUE(gate.waitForStarted(1));
    std::atomic<int> ran{0};
    std::vector<std::future<RawPtr>> queued;
    for (int i = 0; i < 3; ++i) {
        queued.push_back(queue->pushRequestTask<Raw>(
            [&](HttpConnection&) {
                ++ran;
                return ok();
            },
            false, false, false));
    }
    // The order matters: the size drops to 0 while the only worker is still held by task 0, so it
    // ends after that task. If the gate opened first, the worker could take a queued task before
    // the size changed.
    queue->setThreadPoolSize(0);
    gate.release();
    queue.reset();
    EXPECT_EQ(running.get()->get_outcome(), NetworkRequestOutcome::OK);
    for (auto& f : queued) {
        try {
            f.get();
            // Reached only when get() returned a value, which would mean that the task had run. A
            // task dropped with its queue destroys its promise, and the future reports that as
            // broken_promise.
            ADD_FAILURE() << "a queued task ran";
        } catch (const std::future_error& e) {
            EXPECT_EQ(e.code(), std::future_errc::broken_promise);
        }
    }
    EXPECT_EQ(ran.load(), 0);
}

TEST_F(RequestQueueTest, GenericQueueSendsPlainHttp11RequestsInOrder) {
    makeGenericQueue().reset();  // never asked: no worker to join
    auto generic = makeGenericQueue();
    std::vector<std::future<RawPtr>> futures;
    // Two threads asking first at once start exactly one worker.
    std::thread other([&] { generic->pushRequestTask<Raw>(get("/api/echo/other")).get(); });
    for (int i = 0; i < 5; ++i)
        futures.push_back(generic->pushRequestTask<Raw>(get("/api/echo/g?i=" + std::to_string(i))));
    other.join();
    for (auto& f : futures) EXPECT_EQ(f.get()->get_outcome(), NetworkRequestOutcome::OK);
    // Only the five tasks pushed by this thread are compared. The request from the other thread
    // may fall anywhere among them, and it has a path of its own.
    const auto seen = backend->requestsFor("GET", "/api/echo/g");
    ASSERT_EQ(seen.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(seen[i].query, "i=" + std::to_string(i));
        EXPECT_EQ(seen[i].version, "HTTP/1.1");
        EXPECT_FALSE(seen[i].hasHeader("Authorization"));
        EXPECT_FALSE(seen[i].hasHeader("X-Request-Id"));
        EXPECT_FALSE(seen[i].hasHeader("Prefer"));
        EXPECT_FALSE(seen[i].hasHeader("X-Requested-With"));
    }
    auto concurrent = makeGenericQueue(HttpConnection::CONCURRENT);
    EXPECT_EQ(concurrent->pushRequestTask<Raw>(get("/api/echo/concurrent")).get()->get_outcome(),
              NetworkRequestOutcome::OK);
    // The concurrent mode adds one header of its own, but the request stays HTTP/1.1 as in the
    // sequential mode.
    const auto c = only("/api/echo/concurrent");
    EXPECT_EQ(c.header("X-Requested-With"), "ConcurrentHttpRequest");
    EXPECT_EQ(c.version, "HTTP/1.1");
}

TEST_F(RequestQueueTest, BothQueuesShareOneAttendance) {
    auth->setCredentials("rider@example.test", "pw", "game-client");
    auto sequential = makeQueue(HttpConnection::SEQUENTIAL);
    auto concurrent = makeQueue(HttpConnection::CONCURRENT);
    // Each list is filled by one thread, a by the test and b by the pusher. They have no lock, so
    // b may be read only after the join.
    std::vector<std::future<RawPtr>> a, b;
    std::thread pusher([&] {
        for (int i = 0; i < 12; ++i)
            b.push_back(concurrent->pushRequestTask<Raw>(get("/api/echo/c"), true, false, false));
    });
    for (int i = 0; i < 12; ++i) a.push_back(sequential->pushRequestTask<Raw>(get("/api/echo/s"), true, false, false));
    pusher.join();
    for (auto* list : {&a, &b}) {
        for (auto& f : *list) EXPECT_EQ(f.get()->get_outcome(), NetworkRequestOutcome::OK);
    }
    // 24 tasks from two queues find no token at nearly the same time, and a single login must
    // serve them all. A second password grant would mean that the queues attended separately.
    EXPECT_EQ(issuedGrants(), (std::vector<std::string>{"password"}));
    for (const auto& seen : backend->requestsFor("GET", "/api/echo/c")) {
        EXPECT_EQ(seen.header("X-Requested-With"), "ConcurrentHttpRequest");
        EXPECT_EQ(seen.header("Authorization"), "Bearer " + lastAccessToken());
    }
}

TEST_F(RequestQueueTest, ShutdownEndsWhileTheServerStalls) {
    backend->script("GET", "/api/stall", {ScriptedAnswer().body("late").delayMs(60000)});
    auto queue = std::make_shared<QavraHttpConnectionManager>(
        factory, backend->caPath().string(), false, auth, displaced, 120, 300, HttpConnection::SEQUENTIAL, 3, "UTC");
    auto stalled = queue->pushRequestTask<Raw>(get("/api/stall"), false, false, false);
    // Waits up to 10 s, 200 rounds of 50 ms, until the request is at the backend. Shutting down
    // earlier could catch the task still queued, and no transfer would be there to abort.
    for (int i = 0; i < 200 && backend->activeRequests() == 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(backend->activeRequests(), 1);
    const auto begin = std::chrono::steady_clock::now();
    // Runs on its own thread so that the test can put a limit on it. Called directly, a shutdown
    // that waits for the stalled answer would just block here.
    auto stopping = std::async(std::launch::async, [&] {
        factory->shutdown();  // the client aborts the transfers in flight before it stops the queues
        queue->shutdown();
    });
    // Far below the 60 s stall: the transfer was aborted, not waited for.
    ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready);
    std::cout << "shutdown took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count()
              << " ms\n";
    // The aborted task must still answer its future, with some outcome other than OK. A promise
    // dropped at shutdown would throw from get() and fail the test.
    EXPECT_NE(stalled.get()->get_outcome(), NetworkRequestOutcome::OK);
}
