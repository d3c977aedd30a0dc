// The profile request debouncer on the game API client against the loopback backend, with a real service loop.
// The loop and the sequential request worker can each be held still, so batching is shown without timing.
#include "BackendFixture.h"
#include "debouncer/ProfileRequestDebouncer.h"
#include "service/EventLoop.h"

#include <map>
#include <thread>

namespace gameapi_test {
namespace {

using Profile = qavra::protobuf::PlayerProfile;
using Profiles = qavra::protobuf::PlayerProfiles;
using ProfileFuture = NetworkResponseFuture<Profile>;

// Puts one profile per id into the reply, in the given order. The first name carries the id, so
// expectProfile can tell that a future got its own player. An empty list gives a valid reply
// without players.
ScriptedAnswer profilesAnswer(const std::vector<long long>& ids) {
    Profiles profiles;
    for (long long id : ids) {
        auto* profile = profiles.add_player_profile();
        profile->set_player_id(id);
        profile->set_first_name("Rider " + std::to_string(id));
    }
    return ScriptedAnswer().header("Content-Type", "application/x-protobuf-lite").body(profiles.SerializeAsString());
}

// Both ends are included: range(1, 24) holds 24 ids.
std::vector<long long> range(long long first, long long last) {
    std::vector<long long> ids;
    for (long long id = first; id <= last; ++id) ids.push_back(id);
    return ids;
}

// The "id" values of one bulk request, with repeats.
std::multiset<long long> askedIds(const RecordedRequest& request) {
    std::multiset<long long> ids;
    size_t start = 0;
    while (start < request.query.size()) {
        // After the last pair find returns npos, which min turns into the query's length; start
        // then passes the end and the loop stops. For "id=5&id=6" the pairs end at 4 and 9.
        const size_t end = std::min(request.query.find('&', start), request.query.size());
        const std::string pair = request.query.substr(start, end - start);
        if (pair.rfind("id=", 0) == 0) ids.insert(std::stoll(pair.substr(3)));
        start = end + 1;
    }
    return ids;
}

// Holds a thread (the loop's or the request worker's) inside a handler until released.
class Hold {
public:
    // The function points back to this Hold and can run once, since a second set_value on entered
    // would throw.
    std::function<void()> handler() {
        return [this] {
            entered.set_value();
            released.wait();
        };
    }
    // Usable once per Hold, because a promise hands out its future a single time. On return the
    // thread is known to be inside the handler.
    void waitEntered() { entered.get_future().wait(); }
    void release() { gate.set_value(); }
    // Opens the gate when a failed ASSERT leaves the test before release; otherwise the held
    // thread would stay blocked and the join in TearDown would hang. After a normal release
    // set_value throws, and that is ignored.
    ~Hold() {
        try {
            gate.set_value();
        } catch (const std::future_error&) {
        }
    }

private:
    std::promise<void> entered;
    std::promise<void> gate;
    // Has to stay declared after gate, since members are initialised in order of declaration.
    std::shared_future<void> released = gate.get_future().share();
};

// Splits the work over two threads that can be blocked separately: the loop handles timers and
// replies, the single request worker sends.
class ProfileDebouncer : public GameApiClient {
protected:
    void SetUp() override {
        // With one worker, a single blocked callback stops all sending. The value is set first so
        // that it is in place when the base SetUp runs.
        workerCount = 1;
        GameApiClient::SetUp();
        loop = std::make_shared<EventLoop>();
    }
    void TearDown() override {
        // The loop is stopped and joined before the debouncer goes, so no timer or reply handler
        // runs during its destruction. The last test has stopped the loop already, so both calls
        // must bear repetition.
        loop->shutdown();
        loop->joinIOServiceThread();
        debouncer.reset();
        GameApiClient::TearDown();
    }
    // limit caps the ids of one bulk request and is separate from the threshold of 26 waiting
    // requests that sends without the timer. A second call replaces the debouncer.
    void makeDebouncer(unsigned limit = 100) {
        debouncer = std::make_shared<ProfileRequestDebouncer>(loop, client, limit);
    }
    void holdLoop(Hold& hold) {
        loop->post(hold.handler());
        hold.waitEntered();
    }
    // Occupies the only worker of the sequential queue, so batches queue up behind it unsent.
    void holdWorker(Hold& hold) {
        backend->setDefault("GET", "/api/profiles/me", profilesAnswer({}));
        // The callback runs on the worker and blocks there. The request goes to another path than
        // the bulk requests, so bulkRequests does not count it.
        workerHeld = client->myProfile([handler = hold.handler()](const auto&) { handler(); });
        hold.waitEntered();
    }
    std::vector<RecordedRequest> bulkRequests() { return backend->requestsFor("GET", "/api/profiles"); }
    void waitForBulkRequests(size_t count) {
        // Polls for at most 600 times 20 ms, about 12 seconds.
        for (int i = 0; i < 600 && bulkRequests().size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_GE(bulkRequests().size(), count);
    }
    // Consumes the future, so it can be asked once. After 20 seconds it records a failure and
    // returns an aborted response, which lets callers dereference the result without a null check.
    static NetworkResponsePtr<Profile> result(ProfileFuture& future) {
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return std::make_shared<const NetworkResponse<Profile>>(NetworkRequestOutcome::REQUEST_ABORTED, "none");
        }
        return future.get();
    }
    // A failed ASSERT leaves this helper but not the calling test. The outcome is checked first
    // because the payload is read after it.
    static void expectProfile(ProfileFuture& future, long long id) {
        auto response = result(future);
        ASSERT_EQ(response->get_outcome(), NetworkRequestOutcome::OK) << response->get_error_message();
        EXPECT_EQ(response->get_payload().player_id(), id);
        EXPECT_EQ(response->get_payload().first_name(), "Rider " + std::to_string(id));
    }

    std::shared_ptr<EventLoop> loop;
    std::shared_ptr<ProfileRequestDebouncer> debouncer;
    ProfileFuture workerHeld;
};

TEST_F(ProfileDebouncer, RequestsOfOnePeriodShareOneBulkRequestAndEachGetsItsOwnCopy) {
    backend->setDefault("GET", "/api/profiles", profilesAnswer(range(1, 30)));
    makeDebouncer();
    Hold loopHold;
    holdLoop(loopHold);  // the period cannot end while the requests arrive
    std::vector<ProfileFuture> futures;
    for (long long id : range(1, 24)) futures.push_back(debouncer->addRequest(id));
    futures.push_back(debouncer->addRequest(7));  // 25 waiting: still below the threshold
    EXPECT_TRUE(bulkRequests().empty());
    loopHold.release();

    for (size_t i = 0; i < 24; ++i) expectProfile(futures[i], static_cast<long long>(i) + 1);
    auto duplicate = result(futures[24]);
    ASSERT_EQ(duplicate->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(duplicate->get_payload().player_id(), 7);
    const auto requests = bulkRequests();
    ASSERT_EQ(requests.size(), 1u);
    const auto asked = askedIds(requests[0]);
    const auto expected = range(1, 24);
    // 25 requests wait but 24 ids are asked: 7 appears once, which a multiset can show and a set
    // would hide.
    EXPECT_EQ(asked, std::multiset<long long>(expected.begin(), expected.end()));
}

TEST_F(ProfileDebouncer, DuplicateRequestsGetDistinctCopies) {
    backend->setDefault("GET", "/api/profiles", profilesAnswer({5, 6}));
    makeDebouncer();
    Hold loopHold;
    holdLoop(loopHold);
    auto first = debouncer->addRequest(5);
    auto second = debouncer->addRequest(5);
    auto other = debouncer->addRequest(6);
    loopHold.release();
    auto a = result(first);
    auto b = result(second);
    ASSERT_TRUE(a->get_result() && b->get_result());
    // The payloads are equal but the objects differ, so the two callers share no result.
    EXPECT_NE(a->get_result().get(), b->get_result().get());
    EXPECT_EQ(a->get_payload().player_id(), 5);
    EXPECT_EQ(b->get_payload().player_id(), 5);
    expectProfile(other, 6);
    ASSERT_EQ(bulkRequests().size(), 1u);
    EXPECT_EQ(askedIds(bulkRequests()[0]), (std::multiset<long long>{5, 6}));
}

TEST_F(ProfileDebouncer, TwentySixthRequestSendsAtOnceWithoutTheTimer) {
    backend->setDefault("GET", "/api/profiles", profilesAnswer(range(1, 26)));
    makeDebouncer();
    Hold loopHold;
    holdLoop(loopHold);  // no timer can fire: only the threshold can send
    std::vector<ProfileFuture> futures;
    for (long long id : range(1, 26)) futures.push_back(debouncer->addRequest(id));
    // The batch reaches the server while the loop is still held, which rules out the timer as its
    // sender.
    waitForBulkRequests(1);
    EXPECT_EQ(askedIds(bulkRequests()[0]).size(), 26u);
    loopHold.release();  // the reply is handled on the loop
    for (size_t i = 0; i < futures.size(); ++i) expectProfile(futures[i], static_cast<long long>(i) + 1);
    EXPECT_EQ(bulkRequests().size(), 1u);
}

TEST_F(ProfileDebouncer, BatchTakesWhatWaitsWhenSentSoLaterThresholdBatchesSendNothing) {
    backend->setDefault("GET", "/api/profiles", profilesAnswer(range(1, 30)));
    makeDebouncer();
    Hold workerHold;
    holdWorker(workerHold);
    std::vector<ProfileFuture> futures;
    // The waiting requests are taken when a batch is sent, not when it is queued. So requests 26
    // to 30 queue a batch each; the first to run takes all 30 and the others find nothing.
    for (long long id : range(1, 30)) futures.push_back(debouncer->addRequest(id));  // five threshold batches
    workerHold.release();
    for (size_t i = 0; i < futures.size(); ++i) expectProfile(futures[i], static_cast<long long>(i) + 1);
    const auto requests = bulkRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(askedIds(requests[0]).size(), 30u);
}

// A crowd beyond the id limit: every request is answered and no bulk request asks more than the limit.
TEST_F(ProfileDebouncer, CrowdBeyondTheLimitIsAnsweredWhole) {
    backend->setDefault("GET", "/api/profiles", profilesAnswer(range(1, 150)));
    makeDebouncer();
    Hold workerHold;
    holdWorker(workerHold);
    std::vector<ProfileFuture> futures;
    for (long long id : range(1, 150)) futures.push_back(debouncer->addRequest(id));
    workerHold.release();
    for (size_t i = 0; i < futures.size(); ++i) expectProfile(futures[i], static_cast<long long>(i) + 1);
    const auto requests = bulkRequests();
    ASSERT_GE(requests.size(), 1u);
    // With 150 waiting, the first bulk request is filled to the limit of 100; how the other 50 are
    // divided is left open.
    EXPECT_EQ(askedIds(requests[0]).size(), 100u);
    for (const auto& request : requests) EXPECT_LE(askedIds(request).size(), 100u);
}

TEST_F(ProfileDebouncer, AtMostTheLimitIsAskedAndTheRestIsAskedInTheNextBatch) {
    // The batch holds all three whichever two it asks, so the reply's 1 and 2 are answered and 3 waits.
    backend->script("GET", "/api/profiles", {profilesAnswer({1, 2})});
    // The scripted reply serves the first bulk request, and this default serves the ones after it.
    backend->setDefault("GET", "/api/profiles", profilesAnswer({3}));
    makeDebouncer(2);
    Hold loopHold;
    holdLoop(loopHold);
    std::vector<ProfileFuture> futures;
    for (long long id : {1, 2, 3}) futures.push_back(debouncer->addRequest(id));
    loopHold.release();
    for (size_t i = 0; i < futures.size(); ++i) expectProfile(futures[i], static_cast<long long>(i) + 1);
    const auto requests = bulkRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(askedIds(requests[0]).size(), 2u);
    EXPECT_EQ(askedIds(requests[1]), (std::multiset<long long>{3}));
}

TEST_F(ProfileDebouncer, PlayerMissingFromTheReplyIsAskedAgainAlone) {
    // The first reply lacks 3 and brings 99, which nobody asked for; the second is empty. So 3
    // stays waiting through two replies and is answered by the default on the third.
    backend->script("GET", "/api/profiles", {profilesAnswer({1, 2, 99}), profilesAnswer({})});
    backend->setDefault("GET", "/api/profiles", profilesAnswer({3}));
    makeDebouncer();
    Hold loopHold;
    holdLoop(loopHold);
    auto one = debouncer->addRequest(1);
    auto two = debouncer->addRequest(2);
    auto three = debouncer->addRequest(3);
    loopHold.release();
    expectProfile(one, 1);
    expectProfile(two, 2);
    expectProfile(three, 3);
    const auto requests = bulkRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(askedIds(requests[0]), (std::multiset<long long>{1, 2, 3}));
    EXPECT_EQ(askedIds(requests[1]), (std::multiset<long long>{3}));
    EXPECT_EQ(askedIds(requests[2]), (std::multiset<long long>{3}));
}

// With a limit of 2, one of the three ids is not asked. A 404 still answers the whole batch, so
// that id causes no second request.
TEST_F(ProfileDebouncer, NotFoundAnswersEveryRequestOfTheBatchEvenThoseNotAsked) {
    backend->setDefault("GET", "/api/profiles", ScriptedAnswer().status(404));
    makeDebouncer(2);
    Hold loopHold;
    holdLoop(loopHold);
    std::vector<ProfileFuture> futures;
    for (long long id : {11, 12, 13}) futures.push_back(debouncer->addRequest(id));
    loopHold.release();
    for (auto& future : futures) {
        auto response = result(future);
        EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND);
        EXPECT_EQ(response->get_error_message(), "Profile not found");
        EXPECT_FALSE(response->get_result());
    }
    ASSERT_EQ(bulkRequests().size(), 1u);
    EXPECT_EQ(askedIds(bulkRequests()[0]).size(), 2u);
}

TEST_F(ProfileDebouncer, OtherFailuresAreRetriedUntilAnswered) {
    const struct {
        const char* name;
        ScriptedAnswer failure;
    } cases[] = {
        {"503", ScriptedAnswer().status(503)},
        {"not protobuf", ScriptedAnswer().header("Content-Type", "application/x-protobuf-lite").body("\xff\xff\xff")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share one backend, so scripts and recorded requests are cleared to let each
        // case count from zero.
        backend->clearScripts();
        backend->resetRecord();
        backend->script("GET", "/api/profiles", {c.failure});
        backend->setDefault("GET", "/api/profiles", profilesAnswer({21, 22}));
        makeDebouncer();
        auto a = debouncer->addRequest(21);
        auto b = debouncer->addRequest(22);
        expectProfile(a, 21);
        expectProfile(b, 22);
        const auto requests = bulkRequests();
        // One request is the failure and one the retry, which asks both ids again.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(askedIds(requests[1]), (std::multiset<long long>{21, 22}));
    }
}

TEST_F(ProfileDebouncer, DisplacedSessionKeepsRequestsWaitingUntilItEnds) {
    backend->setDefault("GET", "/api/profiles", profilesAnswer({31}));
    makeDebouncer();
    displaced->store(true);
    auto future = debouncer->addRequest(31);
    // Refused attempts leave the request waiting; nothing reaches the server while displaced.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // A zero wait merely polls; the future is not consumed and is read further down.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_TRUE(bulkRequests().empty());
    displaced->store(false);
    expectProfile(future, 31);
    EXPECT_EQ(bulkRequests().size(), 1u);
}

TEST_F(ProfileDebouncer, NothingIsSentAfterEveryRequestWasAnswered) {
    backend->setDefault("GET", "/api/profiles", profilesAnswer({41}));
    makeDebouncer();
    auto future = debouncer->addRequest(41);
    expectProfile(future, 41);
    // Gives a leftover timer time to fire before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(bulkRequests().size(), 1u);
}

TEST_F(ProfileDebouncer, ReleasingTheDebouncerAbortsWaitingAndInFlightRequests) {
    backend->setDefault("GET", "/api/profiles", profilesAnswer(range(1, 40)));
    makeDebouncer();
    Hold workerHold;
    holdWorker(workerHold);
    std::vector<ProfileFuture> futures;
    for (long long id : range(1, 26)) futures.push_back(debouncer->addRequest(id));  // a batch, queued
    // The owner stops the loop first: neither the reply nor a timer is handled any more.
    loop->shutdown();
    loop->joinIOServiceThread();
    workerHold.release();
    // Once the server has the batch, its 26 requests are in flight, and the stopped loop will not
    // handle the reply.
    waitForBulkRequests(1);
    // Two requests stay below the threshold and no timer runs, so they can be answered by the
    // release alone.
    for (long long id : {101, 102}) futures.push_back(debouncer->addRequest(id));  // waiting, never sent
    debouncer.reset();
    for (auto& future : futures) {
        auto response = result(future);
        EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::REQUEST_ABORTED);
        EXPECT_EQ(response->get_error_message(), "Request aborted");
        EXPECT_FALSE(response->get_result());
    }
}

}  // namespace
}  // namespace gameapi_test
