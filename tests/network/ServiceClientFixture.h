#pragma once
// The service clients on real request queues against the loopback backend: a suite-wide backend, fresh queues,
// credentials the backend's identity service accepts, and the sniffer with a probe.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HcSniffer.h"
#include "SnifferProbe.h"
#include "http/CurlHttpConnectionFactory.h"
#include "http/GenericHttpConnectionManager.h"
#include "http/HttpStatistics.h"
#include "http/QavraHttpConnectionManager.h"
#include "http/oauth2/QavraAuthenticationManager.h"
#include "peers/BackendServer.h"
#include "peers/PeerControl.h"
#include "util/SteadyClock.h"

namespace rest_test {

using namespace qavra_network;
using qavra::test::BackendServer;
using qavra::test::RecordedRequest;
using qavra::test::ScriptedAnswer;

template <typename T>
NetworkResponsePtr<T> await(NetworkResponseFuture<T> future) {
    return future.get();
}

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

class RestClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CurlHttpConnectionFactory::globalInitialize();
        backend = new BackendServer();
    }
    static void TearDownTestSuite() {
        delete backend;
        backend = nullptr;
    }
    void SetUp() override {
        backend->clearScripts();
        backend->resetRecord();
        backend->resetIdentity();
        factory->initialize("?", "1.2.3", "2-machine", sniffer);
        auth->setCredentials("rider@example.test", "pw-Secret-4711", "game-client");
    }
    void TearDown() override {
        factory->shutdown();
        for (auto& queue : queues) queue->shutdown();
        if (generic) generic->shutdown();
        sniffer->shutdown();
    }

    std::shared_ptr<QavraHttpConnectionManager> queue(HttpConnection::HttpRequestMode mode) {
        queues.push_back(std::make_shared<QavraHttpConnectionManager>(
            factory, backend->caPath().string(), false, auth, displaced, 20, 300, mode,
            HttpConnectionManager::INITIAL_CONNECTIONS_COUNT, "UTC"));
        return queues.back();
    }
    std::shared_ptr<QavraHttpConnectionManager> singleWorker(HttpConnection::HttpRequestMode mode) {
        queues.push_back(std::make_shared<QavraHttpConnectionManager>(
            factory, backend->caPath().string(), false, auth, displaced, 20, 300, mode, 1, "UTC"));
        return queues.back();
    }
    std::shared_ptr<QavraHttpConnectionManager> sequential() { return queue(HttpConnection::SEQUENTIAL); }
    std::shared_ptr<QavraHttpConnectionManager> concurrent() { return queue(HttpConnection::CONCURRENT); }
    std::shared_ptr<GenericHttpConnectionManager> genericQueue() {
        if (!generic) {
            generic = std::make_shared<GenericHttpConnectionManager>(factory, backend->caPath().string(), false);
        }
        return generic;
    }

    std::string url(const std::string& path) const { return backend->baseUrl() + path; }

    // The one request the backend received on method and path.
    RecordedRequest only(const std::string& method, const std::string& path) {
        auto seen = backend->requestsFor(method, path);
        EXPECT_EQ(seen.size(), 1u) << method << " " << path;
        return seen.empty() ? RecordedRequest{} : seen.front();
    }

    // Every case on its own: the answer scripted, the call made, then the wire checked field by field.
    void expectOnTheWire(const std::vector<WireCase>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            backend->resetRecord();
            backend->clearScripts();
            backend->script(c.method, c.path, {c.answer});
            factory->getHttpStatistics()->getStatisticsAndReset();
            EXPECT_EQ(c.call(), NetworkRequestOutcome::OK);
            const auto request = only(c.method, c.path);
            EXPECT_EQ(request.query, c.query);
            EXPECT_EQ(request.header("Accept"), c.accept.empty() ? "*/*" : c.accept);
            if (!c.contentType.empty()) {
                EXPECT_EQ(request.header("Content-Type"), c.contentType);
            }
            if (c.body && c.contentType == "application/json" && !c.body->empty()) {
                // JSON bodies compare as values: the writer's layout is its own.
                EXPECT_EQ(qavra::test::parseJsonText(request.body), qavra::test::parseJsonText(*c.body));
            } else if (c.body) {
                EXPECT_EQ(request.body, *c.body);
            }
            EXPECT_EQ(request.header("Authorization").rfind("Bearer ", 0) == 0, c.bearer);
            const auto sample = factory->getHttpStatistics()->getStatisticsAndReset();
            EXPECT_EQ(sample.endpoints.count(c.label), 1u) << c.label;
        }
    }

    // While the session is displaced each call answers 14 at once and nothing reaches the backend.
    void expectRefusedWhileDisplaced(const std::vector<std::pair<std::string, std::function<NetworkRequestOutcome()>>>&
                                         calls) {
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

    static inline BackendServer* backend = nullptr;
    std::shared_ptr<HcSniffer> sniffer = std::make_shared<HcSniffer>();
    std::shared_ptr<CurlHttpConnectionFactory> factory = std::make_shared<CurlHttpConnectionFactory>();
    std::shared_ptr<QavraAuthenticationManager> auth =
        std::make_shared<QavraAuthenticationManager>(std::make_shared<SteadyClock>(), backend->baseUrl());
    std::shared_ptr<std::atomic<bool>> displaced = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::shared_ptr<QavraHttpConnectionManager>> queues;
    std::shared_ptr<GenericHttpConnectionManager> generic;
};

// A future's outcome, waited for.
template <typename T>
NetworkRequestOutcome outcomeOf(NetworkResponseFuture<T> future) {
    return future.get()->get_outcome();
}

}  // namespace rest_test
