// A logged-in session on the loopback backend with both authenticated queues, as the library builds them,
// and the displaced flag in the test's hand.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "FakeSteadyClock.h"
#include "http/CurlHttpConnectionFactory.h"
#include "http/HttpStatistics.h"
#include "http/QavraHttpConnectionManager.h"
#include "http/oauth2/QavraAuthenticationManager.h"
#include "peers/BackendServer.h"

namespace qavra_network::testing {

using qavra::test::BackendServer;
using qavra::test::RecordedRequest;
using qavra::test::ScriptedAnswer;

// Runs HTTP client tests against one loopback backend that lives for the whole suite, while the
// factory, clock, authentication and both queues are new for each test. SetUp clears what the
// previous test left on the backend, then initializes the factory and sets the credentials before
// it builds the queues on them. Both queues share auth and the displaced flag, so a test that
// stores true in the flag reaches both at once.
class RestClientFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CurlHttpConnectionFactory::globalInitialize();
        // Must exist before a fixture object is built, because the initializer of auth below calls
        // backend->baseUrl() before SetUp runs.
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
        factory->initialize("?", "1.2.3", "machine-7", nullptr);
        auth->setCredentials("rider@example.test", "pw", "game-client");
        concurrent = makeQueue(HttpConnection::CONCURRENT);
        sequential = makeQueue(HttpConnection::SEQUENTIAL);
    }
    void TearDown() override {
        // The queues go down before the factory they were built on.
        concurrent->shutdown();
        sequential->shutdown();
        factory->shutdown();
    }

    std::shared_ptr<QavraHttpConnectionManager> makeQueue(HttpConnection::HttpRequestMode mode, unsigned threads = 3) {
        return std::make_shared<QavraHttpConnectionManager>(factory, backend->caPath().string(), false, auth, displaced,
                                                            20, 300, mode, threads, "UTC");
    }

    // The one request the backend saw on the path, whatever its method.
    static RecordedRequest only(const std::string& method, const std::string& path) {
        auto seen = backend->requestsFor(method, path);
        // EXPECT and not ASSERT, which needs a void function. With nothing seen the caller gets an
        // empty record instead of front() on an empty vector.
        EXPECT_EQ(seen.size(), 1u) << method << " " << path;
        return seen.empty() ? RecordedRequest{} : seen.front();
    }

    // A request the backend saw, other than the identity service's.
    static std::vector<RecordedRequest> serviceRequests() {
        std::vector<RecordedRequest> seen;
        for (auto& request : backend->requests()) {
            if (request.path != "/api/auth" && request.path != backend->tokenPath()) seen.push_back(request);
        }
        return seen;
    }

    bool countedUnder(const std::string& label) {
        // The sample is taken with getStatisticsAndReset, so a test that checks two labels should
        // read one sample itself and not call this twice.
        return factory->getHttpStatistics()->getStatisticsAndReset().endpoints.count(label) == 1;
    }

    template <typename T>
    static bool isReady(const std::future<T>& future) {
        // A zero wait polls without blocking; a deferred future reports deferred and so counts as
        // not ready.
        return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    std::string url(const std::string& path) const { return backend->baseUrl() + path; }

    static inline BackendServer* backend = nullptr;
    std::shared_ptr<CurlHttpConnectionFactory> factory = std::make_shared<CurlHttpConnectionFactory>();
    std::shared_ptr<FakeSteadyClock> clock = std::make_shared<FakeSteadyClock>();
    std::shared_ptr<QavraAuthenticationManager> auth =
        std::make_shared<QavraAuthenticationManager>(clock, backend->baseUrl());
    std::shared_ptr<std::atomic<bool>> displaced = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<QavraHttpConnectionManager> concurrent;
    std::shared_ptr<QavraHttpConnectionManager> sequential;
};

}  // namespace qavra_network::testing
