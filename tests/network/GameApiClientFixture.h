/*
 * Builds a fresh client stack for each test and points it at one backend object shared by the
 * whole suite. SetUp clears the backend's scripts and record, then wires the parts in dependency
 * order: factory, authentication, connection manager, and last the client that sends through the
 * manager. Tests script answers, call the client, wait on the future it returns and then read the
 * backend's record through the helpers. The displaced flag is shared with the manager, so a test
 * can flip it after SetUp. TearDown shuts the stack down while the members used by callbacks still
 * exist.
 */
#pragma once
// The game API client on a sequential authenticated queue, as the library builds it, against the loopback
// backend: a logged-in rider, the displaced flag and the analytics receiver in the test's hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HcSniffer.h"
#include "SnifferProbe.h"
#include "http/CurlHttpConnectionFactory.h"
#include "http/HttpStatistics.h"
#include "http/QavraHttpConnectionManager.h"
#include "http/oauth2/QavraAuthenticationManager.h"
#include "machine-id/MachineIdProvider.h"
#include "peers/BackendServer.h"
#include "rest/RestServerRestInvoker.h"
#include "util/SteadyClock.h"

namespace gameapi_test {

using namespace qavra_network;
using qavra::test::BackendServer;
using qavra::test::RecordedRequest;
using qavra::test::ScriptedAnswer;

inline const std::string MACHINE_ID = "2-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
inline const std::string CLIENT_VERSION = "1.52.0 (build 7)";

class FixedMachineId : public MachineIdProvider {
public:
    const std::string& getValue() const override { return MACHINE_ID; }
};

// Properties are a flat list in which names and values alternate, as in {"Sport", "Cycling"}.
struct AnalyticsEvent {
    std::string name;
    std::vector<std::string> properties;
};

class GameApiClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() { backend = new BackendServer(); }
    static void TearDownTestSuite() {
        delete backend;
        backend = nullptr;
    }

    // Tests that hold the queue's worker to make requests wait ask for a single one.
    unsigned workerCount = HttpConnectionManager::INITIAL_CONNECTIONS_COUNT;

    void SetUp() override {
        backend->clearScripts();
        backend->resetRecord();
        factory->initialize("?", "", MACHINE_ID, sniffer);
        authentication = std::make_shared<QavraAuthenticationManager>(std::make_shared<SteadyClock>(),
                                                                      backend->baseUrl());
        authentication->setCredentials("rider@example.test", "pw", "game-client");
        manager = std::make_shared<QavraHttpConnectionManager>(
            factory, backend->caPath().string(), false, authentication, displaced, 20, 300,
            HttpConnection::SEQUENTIAL, workerCount, "UTC");
        client = std::make_shared<RestServerRestInvoker>(
            [this](const std::string& name, const std::vector<std::string>& properties) {
                // The lock lets the client call this from a thread other than the test's. The
                // callback holds a raw this, so it must not run once the fixture is gone.
                std::lock_guard lock(analyticsMutex);
                analytics.push_back({name, properties});
            },
            std::make_shared<FixedMachineId>(), manager, backend->baseUrl(), CLIENT_VERSION);
    }
    void TearDown() override {
        factory->shutdown();
        manager->shutdown();
        sniffer->shutdown();
    }

    // The requests of the game API itself, without the identity service's discovery and token grants.
    static std::vector<RecordedRequest> apiRequests() {
        std::vector<RecordedRequest> kept;
        for (auto& request : backend->requests()) {
            // rfind with position 0 can match only at the start, so a path with /realms/ further
            // in is kept.
            if (request.path == "/api/auth" || request.path.rfind("/realms/", 0) == 0) continue;
            kept.push_back(std::move(request));
        }
        return kept;
    }
    // EXPECT lets the helper return a value after a failure: a blank request when there was none,
    // the first one when there were several.
    static RecordedRequest onlyApiRequest() {
        auto all = apiRequests();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? RecordedRequest{} : all.front();
    }
    size_t tokenGrants() { return backend->identity()["issued"].size(); }
    // This is a resetting read of the statistics, so take the labels once and keep the result.
    std::set<std::string> recordedLabels() {
        std::set<std::string> labels;
        for (const auto& [label, statistics] : factory->getHttpStatistics()->getStatisticsAndReset().endpoints) {
            labels.insert(label);
        }
        return labels;
    }
    std::vector<AnalyticsEvent> analyticsEvents() {
        std::lock_guard lock(analyticsMutex);
        return analytics;
    }
    template <typename T>
    static bool isReady(const std::future<T>& future) {
        // A zero wait polls without blocking, which shows whether a call was answered on the spot
        // or queued.
        return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    static inline BackendServer* backend = nullptr;
    std::shared_ptr<HcSniffer> sniffer = std::make_shared<HcSniffer>();
    std::shared_ptr<CurlHttpConnectionFactory> factory = std::make_shared<CurlHttpConnectionFactory>();
    std::shared_ptr<std::atomic<bool>> displaced = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<QavraAuthenticationManager> authentication;
    std::shared_ptr<QavraHttpConnectionManager> manager;
    std::shared_ptr<RestServerRestInvoker> client;
    std::mutex analyticsMutex;
    std::vector<AnalyticsEvent> analytics;
};

}  // namespace gameapi_test
