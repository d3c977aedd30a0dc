#pragma once
// A logged-in pair of authenticated queues (sequential and concurrent) on the loopback backend, and a table
// runner that checks what each REST operation puts on the wire.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FakeSteadyClock.h"
#include "LogCapture.h"
#include "http/CurlHttpConnectionFactory.h"
#include "http/HttpStatistics.h"
#include "http/QavraHttpConnectionManager.h"
#include "http/oauth2/QavraAuthenticationManager.h"
#include "peers/BackendServer.h"
#include "qavra_protocol.pb.h"

namespace rest_test {

using namespace qavra_network;
using qavra::test::BackendServer;
using qavra::test::RecordedRequest;
using qavra::test::ScriptedAnswer;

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

template <typename T>
NetworkRequestOutcome outcomeOf(NetworkResponseFuture<T> future) {
    return future.get()->get_outcome();
}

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

class RestClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CurlHttpConnectionFactory::globalInitialize();
        backend = new BackendServer(true);
    }
    static void TearDownTestSuite() {
        delete backend;
        backend = nullptr;
    }
    void SetUp() override {
        backend->clearScripts();
        backend->resetRecord();
        factory->initialize("?", "1.2.3", "machine-7", nullptr);
        auth->setCredentials("rider@example.test", "pw", "game-client");
        sequential = makeQueue(HttpConnection::SEQUENTIAL);
        concurrent = makeQueue(HttpConnection::CONCURRENT);
    }
    void TearDown() override {
        sequential->shutdown();
        concurrent->shutdown();
        factory->shutdown();
    }

    std::shared_ptr<QavraHttpConnectionManager> makeQueue(HttpConnection::HttpRequestMode mode) {
        return std::make_shared<QavraHttpConnectionManager>(factory, backend->caPath().string(), false, auth, displaced,
                                                            20, 300, mode, 3, "UTC");
    }
    static std::string server() { return backend->baseUrl(); }

    // Each case alone: scripted answer, call, then exactly one request of that method and path, as the case says.
    void expectWire(const std::vector<OperationCase>& cases, bool concurrentQueue) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            backend->resetRecord();
            backend->script(c.wire.method, pathOf(c.wire.target), {c.answer});
            factory->getHttpStatistics()->getStatisticsAndReset();
            EXPECT_EQ(c.call(), NetworkRequestOutcome::OK);
            std::vector<RecordedRequest> seen;
            for (const auto& r : backend->requests()) {
                if (r.path.rfind("/api/auth", 0) != 0 && r.path != backend->tokenPath()) seen.push_back(r);
            }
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
            const auto sample = factory->getHttpStatistics()->getStatisticsAndReset();
            EXPECT_EQ(sample.endpoints.count(c.wire.label), 1u) << "label " << c.wire.label;
        }
    }

    // While the session is displaced every operation answers at once with outcome 14 and sends nothing.
    void expectRefusedWhileDisplaced(const std::vector<OperationCase>& cases) {
        displaced->store(true);
        backend->resetRecord();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.call(), NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS);
        }
        EXPECT_TRUE(backend->requests().empty());
        displaced->store(false);
    }

    static void expectHeader(const RecordedRequest& r, const std::string& name, const std::string& value) {
        if (value.empty()) {
            EXPECT_FALSE(r.hasHeader(name)) << name << ": " << r.header(name);
        } else {
            EXPECT_EQ(r.header(name), value) << name;
        }
    }

    static inline BackendServer* backend = nullptr;
    LogCapture log;
    std::shared_ptr<CurlHttpConnectionFactory> factory = std::make_shared<CurlHttpConnectionFactory>();
    std::shared_ptr<FakeSteadyClock> clock = std::make_shared<FakeSteadyClock>();
    std::shared_ptr<QavraAuthenticationManager> auth =
        std::make_shared<QavraAuthenticationManager>(clock, backend->baseUrl());
    std::shared_ptr<std::atomic<bool>> displaced = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<QavraHttpConnectionManager> sequential;
    std::shared_ptr<QavraHttpConnectionManager> concurrent;
};

inline const std::string PROTOBUF = "application/x-protobuf-lite";
inline const std::string JSON = "application/json";

}  // namespace rest_test
