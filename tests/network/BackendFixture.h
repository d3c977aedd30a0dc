#pragma once
// The loopback backend with a logged-in rider, for tests of the clients that run on the library's request queues:
// one backend for the whole suite, a fresh connection factory, identity and queues per test, the displaced flag and
// the sniffer in the test's hand. Three shapes build on it: a pair of authenticated queues with a table of
// operations (RestClientFixture), queues made on demand with a table of wire cases (ServiceClientTest) and the
// game API client on a sequential queue (gameapi_test::GameApiClient).
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BackendSuite.h"
#include "FakeSteadyClock.h"
#include "LogCapture.h"
#include "SnifferProbe.h"
#include "http/CurlHttpConnectionFactory.h"
#include "http/GenericHttpConnectionManager.h"
#include "http/HttpStatistics.h"
#include "http/QavraHttpConnectionManager.h"
#include "http/oauth2/QavraAuthenticationManager.h"
#include "machine-id/MachineIdProvider.h"
#include "peers/BackendServer.h"
#include "peers/PeerControl.h"
#include "qavra_protocol.pb.h"
#include "rest/RestServerRestInvoker.h"
#include "sniffer/HcSniffer.h"
#include "util/SteadyClock.h"

namespace backend_test {

using namespace qavra_network;
using qavra::test::BackendServer;
using qavra::test::parseJsonText;
using qavra::test::RecordedRequest;
using qavra::test::ScriptedAnswer;

using NamedCall = std::pair<std::string, std::function<NetworkRequestOutcome()>>;

template <typename T>
NetworkResponsePtr<T> await(NetworkResponseFuture<T> future) {
    return future.get();
}

// A future's outcome, waited for.
template <typename T>
NetworkRequestOutcome outcomeOf(NetworkResponseFuture<T> future) {
    return future.get()->get_outcome();
}

template <typename T>
bool isReady(const std::future<T>& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// What the client says about itself when it logs in and on every request.
struct Session {
    std::string version = "1.2.3";
    std::string machineId = "machine-7";
    std::string password = "pw";
    bool sniffed = false;   // the factory copies traffic to the sniffer
    bool fakeClock = true;  // token lifetimes run on the test's clock
};

class BackendFixture : public BackendSuite {
protected:
    explicit BackendFixture(Session settings = {}) : session(std::move(settings)) {}

    void SetUp() override {
        BackendSuite::SetUp();
        factory->initialize("?", session.version, session.machineId, session.sniffed ? sniffer : nullptr);
        auth->setCredentials("rider@example.test", session.password, "game-client");
    }
    void TearDown() override {
        factory->shutdown();
        for (auto& queue : queues) queue->shutdown();
        if (generic) generic->shutdown();
        sniffer->shutdown();
    }

    // An authenticated queue as the library builds one; the fixture stops it after the test.
    std::shared_ptr<QavraHttpConnectionManager> makeQueue(HttpConnection::HttpRequestMode mode, unsigned threads = 3) {
        queues.push_back(std::make_shared<QavraHttpConnectionManager>(
            factory, backend->caPath().string(), false, auth, displaced, 20, 300, mode, threads, "UTC"));
        return queues.back();
    }
    std::shared_ptr<GenericHttpConnectionManager> genericQueue() {
        if (!generic) {
            generic = std::make_shared<GenericHttpConnectionManager>(factory, backend->caPath().string(), false);
        }
        return generic;
    }

    static std::string server() { return backend->baseUrl(); }
    std::string url(const std::string& path) const { return backend->baseUrl() + path; }

    // The one request the backend saw on method and path.
    static RecordedRequest only(const std::string& method, const std::string& path) {
        auto seen = backend->requestsFor(method, path);
        EXPECT_EQ(seen.size(), 1u) << method << " " << path;
        return seen.empty() ? RecordedRequest{} : seen.front();
    }

    // The requests the backend saw, without the identity service's discovery and token grants.
    static std::vector<RecordedRequest> serviceRequests() {
        std::vector<RecordedRequest> kept;
        for (auto& request : backend->requests()) {
            if (request.path.rfind("/api/auth", 0) == 0 || request.path.rfind("/realms/", 0) == 0) continue;
            kept.push_back(std::move(request));
        }
        return kept;
    }

    bool countedUnder(const std::string& label) {
        return factory->getHttpStatistics()->getStatisticsAndReset().endpoints.count(label) == 1;
    }
    std::set<std::string> recordedLabels() {
        std::set<std::string> labels;
        for (const auto& [label, statistics] : factory->getHttpStatistics()->getStatisticsAndReset().endpoints) {
            labels.insert(label);
        }
        return labels;
    }

    // One call on its own: only its answer scripted, made and completed, and counted under its label.
    void callAlone(const std::string& method, const std::string& path, const ScriptedAnswer& answer,
                   const std::function<NetworkRequestOutcome()>& call, const std::string& label) {
        backend->resetRecord();
        backend->clearScripts();
        backend->script(method, path, {answer});
        factory->getHttpStatistics()->getStatisticsAndReset();
        EXPECT_EQ(call(), NetworkRequestOutcome::OK);
        EXPECT_TRUE(countedUnder(label)) << "label " << label;
    }

    // While the session is displaced each call answers 14 at once and nothing reaches the backend.
    void expectRefusedWhileDisplaced(const std::vector<NamedCall>& calls) {
        displaced->store(true);
        backend->resetRecord();
        for (const auto& [name, call] : calls) {
            EXPECT_EQ(call(), NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS) << name;
        }
        for (const auto& request : backend->requests()) {
            ADD_FAILURE() << "sent while displaced: " << request.method << " " << request.target;
        }
        displaced->store(false);
    }

    const Session session;
    std::shared_ptr<HcSniffer> sniffer = std::make_shared<HcSniffer>();
    std::shared_ptr<CurlHttpConnectionFactory> factory = std::make_shared<CurlHttpConnectionFactory>();
    std::shared_ptr<FakeSteadyClock> clock = std::make_shared<FakeSteadyClock>();
    std::shared_ptr<QavraAuthenticationManager> auth = std::make_shared<QavraAuthenticationManager>(
        session.fakeClock ? std::shared_ptr<SteadyClock>(clock) : std::make_shared<SteadyClock>(), backend->baseUrl());
    std::shared_ptr<std::atomic<bool>> displaced = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::shared_ptr<QavraHttpConnectionManager>> queues;
    std::shared_ptr<GenericHttpConnectionManager> generic;
};

inline const std::string PROTOBUF = "application/x-protobuf-lite";
inline const std::string JSON = "application/json";

inline std::string serialized(const google::protobuf::MessageLite& message) {
    return message.SerializeAsString();
}

// The backend's error body with a message.
inline ScriptedAnswer backendError(int status, const std::string& message) {
    qavra::protobuf::HErrorMessageProtobuf error;
    error.set_message(message);
    return ScriptedAnswer().status(status).body(error.SerializeAsString());
}

inline std::string pathOf(const std::string& target) {
    return target.substr(0, target.find('?'));
}

// What one operation must send. An empty contentType means that line must be absent; an empty accept means the
// client adds none of its own (the transport library's catch-all "*/*" may stand).
struct Wire {
    std::string method;
    std::string target;  // path and query as sent
    std::string accept;
    std::string contentType;
    std::string body;
    std::string label;  // the name the HTTP statistics count it under
};

// One operation of a client: the call (which waits for the answer and gives its outcome), the answer the
// backend gives it, and what must go out. The path of the scripted answer is the target without its query.
struct OperationCase {
    std::string name;
    std::function<NetworkRequestOutcome()> call;
    Wire wire;
    ScriptedAnswer answer = ScriptedAnswer().body("");
};

// Both authenticated queues of a logged-in session, sequential and concurrent, made before the test.
class RestClientFixture : public BackendFixture {
protected:
    static void SetUpTestSuite() { startBackend(true); }
    void SetUp() override {
        BackendFixture::SetUp();
        sequential = makeQueue(HttpConnection::SEQUENTIAL);
        concurrent = makeQueue(HttpConnection::CONCURRENT);
    }

    // Each case alone, then exactly one request of the service, as the case says.
    void expectWire(const std::vector<OperationCase>& cases, bool concurrentQueue) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            callAlone(c.wire.method, pathOf(c.wire.target), c.answer, c.call, c.wire.label);
            const auto seen = serviceRequests();
            ASSERT_EQ(seen.size(), 1u);
            const auto& r = seen.front();
            EXPECT_EQ(r.method, c.wire.method);
            EXPECT_EQ(r.target, c.wire.target);
            if (c.wire.accept.empty()) {
                EXPECT_TRUE(!r.hasHeader("Accept") || r.header("Accept") == "*/*") << r.header("Accept");
            } else {
                EXPECT_EQ(r.header("Accept"), c.wire.accept);
            }
            expectHeader(r, "Content-Type", c.wire.contentType);
            EXPECT_EQ(r.body, c.wire.body);
            EXPECT_EQ(r.header("Authorization").rfind("Bearer ", 0), 0u) << "no access token";
            EXPECT_EQ(r.header("X-Requested-With"), concurrentQueue ? "ConcurrentHttpRequest" : "");
        }
    }

    using BackendFixture::expectRefusedWhileDisplaced;
    void expectRefusedWhileDisplaced(const std::vector<OperationCase>& cases) {
        std::vector<NamedCall> calls;
        for (const auto& c : cases) calls.emplace_back(c.name, c.call);
        BackendFixture::expectRefusedWhileDisplaced(calls);
    }

    static void expectHeader(const RecordedRequest& r, const std::string& name, const std::string& value) {
        if (value.empty()) {
            EXPECT_FALSE(r.hasHeader(name)) << name << ": " << r.header(name);
        } else {
            EXPECT_EQ(r.header(name), value) << name;
        }
    }

    LogCapture log;
    std::shared_ptr<QavraHttpConnectionManager> sequential;
    std::shared_ptr<QavraHttpConnectionManager> concurrent;
};

// One request as it must reach the backend, and the answer that completes it.
struct WireCase {
    std::string name;
    std::string method, path, query;
    std::string accept;       // "" means the client sent none of its own (libcurl's "*/*" stands)
    std::string contentType;  // "" means not checked (bodiless requests)
    std::optional<std::string> body;
    std::string label;
    ScriptedAnswer answer;
    std::function<NetworkRequestOutcome()> call;  // issues the request and waits for its outcome
    bool bearer = true;
};

// Holds a queue's worker until released, so that tasks queued meanwhile wait behind it.
class WorkerGate {
public:
    explicit WorkerGate(QavraHttpConnectionManager& queue) {
        held = queue.pushRequestTask<void>(
            [this](HttpConnection&) {
                std::unique_lock lock(mutex);
                running = true;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
                return std::make_shared<const NetworkResponse<void>>();
            },
            false, false, false);
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return running; });
    }
    ~WorkerGate() { release(); }
    void release() {
        {
            std::lock_guard lock(mutex);
            if (released) return;
            released = true;
            changed.notify_all();
        }
        held.get();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false, released = false;
    NetworkResponseFuture<void> held;
};

// The service clients on queues made when the test asks, traffic copied to the sniffer.
class ServiceClientTest : public BackendFixture {
protected:
    ServiceClientTest()
        : BackendFixture(Session{.machineId = "2-machine", .password = "pw-Secret-4711", .sniffed = true,
                                 .fakeClock = false}) {}

    std::shared_ptr<QavraHttpConnectionManager> queue(HttpConnection::HttpRequestMode mode) {
        return makeQueue(mode, HttpConnectionManager::INITIAL_CONNECTIONS_COUNT);
    }
    std::shared_ptr<QavraHttpConnectionManager> singleWorker(HttpConnection::HttpRequestMode mode) {
        return makeQueue(mode, 1);
    }
    std::shared_ptr<QavraHttpConnectionManager> sequential() { return queue(HttpConnection::SEQUENTIAL); }
    std::shared_ptr<QavraHttpConnectionManager> concurrent() { return queue(HttpConnection::CONCURRENT); }

    // Every case on its own: the answer scripted, the call made, then the wire checked field by field.
    void expectOnTheWire(const std::vector<WireCase>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            callAlone(c.method, c.path, c.answer, c.call, c.label);
            const auto request = only(c.method, c.path);
            EXPECT_EQ(request.query, c.query);
            EXPECT_EQ(request.header("Accept"), c.accept.empty() ? "*/*" : c.accept);
            if (!c.contentType.empty()) {
                EXPECT_EQ(request.header("Content-Type"), c.contentType);
            }
            if (c.body && c.contentType == "application/json" && !c.body->empty()) {
                // JSON bodies compare as values: the writer's layout is its own.
                EXPECT_EQ(parseJsonText(request.body), parseJsonText(*c.body));
            } else if (c.body) {
                EXPECT_EQ(request.body, *c.body);
            }
            EXPECT_EQ(request.header("Authorization").rfind("Bearer ", 0) == 0, c.bearer);
        }
    }
};

}  // namespace backend_test

// The game API client on a sequential authenticated queue, as the library builds it: the analytics receiver in
// the test's hand. Its names stay apart: the service client tests have a machine id of their own.
namespace gameapi_test {

using namespace backend_test;

inline const std::string MACHINE_ID = "2-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
inline const std::string CLIENT_VERSION = "1.52.0 (build 7)";

class FixedMachineId : public MachineIdProvider {
public:
    const std::string& getValue() const override { return MACHINE_ID; }
};

struct AnalyticsEvent {
    std::string name;
    std::vector<std::string> properties;
};

class GameApiClient : public BackendFixture {
protected:
    GameApiClient() : BackendFixture(Session{.version = "", .machineId = MACHINE_ID, .sniffed = true,
                                             .fakeClock = false}) {}

    // Tests that hold the queue's worker to make requests wait ask for a single one.
    unsigned workerCount = HttpConnectionManager::INITIAL_CONNECTIONS_COUNT;

    void SetUp() override {
        BackendFixture::SetUp();
        manager = makeQueue(HttpConnection::SEQUENTIAL, workerCount);
        client = std::make_shared<RestServerRestInvoker>(
            [this](const std::string& name, const std::vector<std::string>& properties) {
                std::lock_guard lock(analyticsMutex);
                analytics.push_back({name, properties});
            },
            std::make_shared<FixedMachineId>(), manager, backend->baseUrl(), CLIENT_VERSION);
    }

    static std::vector<RecordedRequest> apiRequests() { return serviceRequests(); }
    static RecordedRequest onlyApiRequest() {
        auto all = apiRequests();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? RecordedRequest{} : all.front();
    }
    size_t tokenGrants() { return backend->identity()["issued"].size(); }
    std::vector<AnalyticsEvent> analyticsEvents() {
        std::lock_guard lock(analyticsMutex);
        return analytics;
    }

    std::shared_ptr<QavraHttpConnectionManager> manager;
    std::shared_ptr<RestServerRestInvoker> client;
    std::mutex analyticsMutex;
    std::vector<AnalyticsEvent> analytics;
};

}  // namespace gameapi_test
