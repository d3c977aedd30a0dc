// The library as the launcher uses it, against the loopback backend: HTTP-only initialisation, the feature
// requests, re-initialisation, a failing initialisation, and shutdown with requests in flight.
#include <gtest/gtest.h>
#include <json/value.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QavraNetwork/NetworkClient.h"
#include "QavraNetwork/QavraNetwork.h"
#include "peers/BackendServer.h"
#include "support/TestEnv.h"

using namespace qavra_network;
using qavra::protobuf::experimentation::FeatureRequest;
using qavra::protobuf::experimentation::FeatureResponse;
using qavra::test::BackendServer;
using qavra::test::ScriptedAnswer;

namespace {

const std::string MACHINE_ID_PATH = "/experimentation/v1/machine-id-variant";
const std::string USER_PATH = "/experimentation/v1/variant";

// The library log as the caller's sink sees it; a line containing `failOn` makes the sink throw.
class Sink {
public:
    // nonStandard: the sink throws a value that is no std::exception.
    std::function<void(char*)> function(const std::string& failOn = "", bool nonStandard = false) {
        // The function holds a pointer to this Sink and its own copies of failOn and nonStandard.
        // Lines therefore land in the object on which the test later calls count().
        return [this, failOn, nonStandard](char* text) {
            std::string line(text);
            {
                // The line is stored before the throw below, so count() also finds the line that
                // made the sink fail. The lock covers a library thread logging while the test
                // thread counts.
                std::lock_guard lock(mutex);
                lines.push_back(line);
            }
            if (!failOn.empty() && line.find(failOn) != std::string::npos) {
                // An int passes by handlers for std::exception; a catch-all handler is needed to
                // stop it.
                if (nonStandard) throw 42;
                throw std::runtime_error("sink refused");
            }
        };
    }
    int count(const std::string& fragment) {
        std::lock_guard lock(mutex);
        int n = 0;
        // The comparison binds tighter than +=, so each line adds 0 or 1. A line that holds the
        // fragment twice still counts once.
        for (const auto& line : lines) n += line.find(fragment) != std::string::npos;
        return n;
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Two calls with the same id build equal messages, which lets a test compare a recorded body with
// a freshly serialised one. The attribute map has a single entry, so map ordering cannot change
// the bytes.
FeatureRequest requestFor(const std::string& userId) {
    FeatureRequest request;
    request.add_params()->set_featurekey("launcher_remote_config");
    request.add_params()->set_featurekey("launcher_update_channel");
    request.set_userid(userId);
    (*request.mutable_userattributes())["platform"] = "linux";
    return request;
}

// One param is enough to tell a decoded answer from a default one: params_size() is 1 instead of
// 0, and the enabled flag comes back as it was set.
std::string featureAnswer(bool enabled) {
    FeatureResponse response;
    auto* param = response.add_params();
    param->set_featurekey("launcher_remote_config");
    param->set_enabled(enabled);
    return response.SerializeAsString();
}

NetworkClientOptions httpOnly() {
    NetworkClientOptions options;
    options.setHttpOnly(true);
    return options;
}

class FacadeLifecycle : public ::testing::Test {
protected:
    void TearDown() override {
        // The client is stopped first. The empty function then takes the place of the registered
        // one, because the fixture's sink is destroyed right after TearDown and the registration
        // would otherwise carry over into the next test. Some tests have already shut down by
        // themselves, so this call may be a repeated one.
        shutdown_qavra_network();
        register_logging_function({});
    }

    NetworkRequestOutcome initialize(BackendServer& server, const std::function<void(char*)>& sink,
                                     const std::string& machineIdOverride = "") {
        // The sink is passed with the initialisation itself, so lines logged during it are already
        // captured. An empty machineIdOverride asks for no override.
        return initialize_qavra_network(server.baseUrl(), server.caPath().string(), sink, "?", machineIdOverride,
                                        httpOnly());
    }

    // The home is built before the backend and the sink and destroyed after them, so it is in
    // place before a test can initialise the library.
    qavra::test::ScopedHome home;
    BackendServer backend;
    Sink sink;
};

TEST_F(FacadeLifecycle, HttpOnlyInitialisationBuildsTheClientAndLogsItsSummary) {
    ASSERT_EQ(initialize(backend, sink.function()), NetworkRequestOutcome::OK);
    // The checks ask for exactly one line, so a summary written twice would fail as well as a
    // missing one.
    EXPECT_EQ(sink.count("WEX 3.83.8"), 1);
    EXPECT_EQ(sink.count("Machine Id: " + machine_id()), 1);
    EXPECT_EQ(sink.count("Timezone: "), 1);
    EXPECT_EQ(sink.count("WEX initialized"), 1);

    // A new sink starts with the summary again.
    Sink second;
    // Registering alone brings the summary; there is no second initialisation here. The const_cast
    // bridges the two signatures, and Sink just copies the text. Each log line builds a new
    // function object, but they all append to the same `second`.
    register_logging_function([&second](const char* text) { second.function()(const_cast<char*>(text)); });
    EXPECT_EQ(second.count("WEX 3.83.8"), 1);
    EXPECT_EQ(second.count("Machine Id: "), 1);
}

TEST_F(FacadeLifecycle, MachineIdVariantPostsTheRequestWithoutAToken) {
    backend.script("POST", MACHINE_ID_PATH, {ScriptedAnswer().body(featureAnswer(true))});
    ASSERT_EQ(initialize(backend, sink.function()), NetworkRequestOutcome::OK);

    auto request = requestFor(machine_id());
    auto future = get_feature_response_by_machine_id(request);
    // Changing the request while the call may still be running shows that the call works on its
    // own data: the body checked below must carry the machine id, not this text.
    request.set_userid("changed after the call");
    const auto response = future.get();

    ASSERT_EQ(response->get_outcome(), NetworkRequestOutcome::OK) << response->get_error_message();
    ASSERT_EQ(response->get_payload().params_size(), 1);
    EXPECT_TRUE(response->get_payload().params(0).enabled());
    const auto seen = backend.requestsFor("POST", MACHINE_ID_PATH);
    ASSERT_EQ(seen.size(), 1u);
    // The comparison is byte for byte against a newly built request, so a lost param, attribute or
    // user id would show.
    EXPECT_EQ(seen[0].body, requestFor(machine_id()).SerializeAsString());
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-protobuf-lite");
    EXPECT_EQ(seen[0].header("Accept"), "application/x-protobuf-lite");
    EXPECT_FALSE(seen[0].hasHeader("Authorization"));

    // An empty request still goes out, as a zero-length body.
    backend.script("POST", MACHINE_ID_PATH, {ScriptedAnswer().body(featureAnswer(false))});
    // A default FeatureRequest has no field set and serialises to zero bytes, hence the expected
    // body "". The backend's record keeps growing within the test, so this request is entry 1 of
    // 2.
    EXPECT_EQ(get_feature_response_by_machine_id(FeatureRequest()).get()->get_outcome(), NetworkRequestOutcome::OK);
    const auto all = backend.requestsFor("POST", MACHINE_ID_PATH);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].body, "");
}

TEST_F(FacadeLifecycle, FeatureRequestFailuresCarryTheirOutcomeAndText) {
    qavra::protobuf::HErrorMessageProtobuf error;
    error.set_message("Feature service unavailable");
    // The two answers are used up in order, one per POST: the 503 for the first request and the
    // undecodable text for the second. The text cannot parse, since its first byte 'n' is 0x6E,
    // which reads as field 13 with wire type 6, and protobuf defines no such type.
    backend.script("POST", MACHINE_ID_PATH,
                   {ScriptedAnswer().status(503).body(error.SerializeAsString()),
                    ScriptedAnswer().body("not a feature response")});
    ASSERT_EQ(initialize(backend, sink.function()), NetworkRequestOutcome::OK);

    struct Case {
        NetworkRequestOutcome outcome;
        std::string message;
    };
    // The cases must stand in the order of the scripted answers. Waiting on get() in each pass
    // keeps the second request from overtaking the first.
    for (const auto& [outcome, message] :
         std::vector<Case>{{NetworkRequestOutcome::HTTP_STATUS_SERVICE_UNAVAILABLE, "Feature service unavailable"},
                           {NetworkRequestOutcome::PROTOBUF_FAILURE_TO_DECODE, "Failed to decode protobuf"}}) {
        const auto response = get_feature_response_by_machine_id(requestFor(machine_id())).get();
        EXPECT_EQ(response->get_outcome(), outcome);
        EXPECT_EQ(response->get_error_message(), message);
        // A failed response carries no payload object, even when the backend sent a body, so
        // callers have to look at the outcome before the payload.
        EXPECT_EQ(response->get_result(), nullptr);
    }
}

TEST_F(FacadeLifecycle, UserVariantBeforeLogInAnswersTheTokenFailureAndSendsNothing) {
    ASSERT_EQ(initialize(backend, sink.function()), NetworkRequestOutcome::OK);
    const auto response = get_feature_response(requestFor("42")).get();
    EXPECT_NE(response->get_outcome(), NetworkRequestOutcome::OK);
    // Excluding NOT_INITIALIZED shows that the service exists and that the request failed later,
    // at the token.
    EXPECT_NE(response->get_outcome(), NetworkRequestOutcome::NOT_INITIALIZED);
    EXPECT_TRUE(backend.requestsFor("POST", USER_PATH).empty());
    EXPECT_EQ(sink.count("Could not attend to access token"), 1);
}

TEST_F(FacadeLifecycle, SecondInitialisationReplacesTheFirst) {
    BackendServer other;
    other.script("POST", MACHINE_ID_PATH, {ScriptedAnswer().body(featureAnswer(false))});
    ASSERT_EQ(initialize(backend, sink.function()), NetworkRequestOutcome::OK);
    // There is no shutdown between the two calls; the second has to retire the running client
    // itself. Both log to the same sink, so its count of the final line reaches 2.
    ASSERT_EQ(initialize(other, sink.function()), NetworkRequestOutcome::OK);
    EXPECT_EQ(sink.count("WEX initialized"), 2);

    const auto response = get_feature_response_by_machine_id(requestFor("m")).get();
    EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::OK);
    // The request must land on the address given last, and the first backend must see nothing of
    // it.
    EXPECT_EQ(other.requestsFor("POST", MACHINE_ID_PATH).size(), 1u);
    EXPECT_TRUE(backend.requestsFor("POST", MACHINE_ID_PATH).empty());
    // Initialising opens no session, so the id is empty rather than left over.
    EXPECT_EQ(get_session_id(), "");
}

TEST_F(FacadeLifecycle, FailedInitialisationAnswersOneAndLeavesTheServicesMissing) {
    // The sink throws on the version line, which comes before "WEX initialized", so that line is
    // missing afterwards. The failure message does not contain "WEX 3.83.8", so the sink accepts
    // it and it can be counted.
    ASSERT_EQ(initialize(backend, sink.function("WEX 3.83.8")), NetworkRequestOutcome::INITIALIZATION_FAILED);
    EXPECT_EQ(sink.count("Failed to initialize WEX: sink refused"), 1);
    EXPECT_EQ(sink.count("WEX initialized"), 0);

    // The call still returns a usable future; the missing service is reported as an outcome, not
    // as an exception.
    const auto response = get_feature_response_by_machine_id(requestFor("m")).get();
    EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::NOT_INITIALIZED);
    EXPECT_EQ(response->get_error_message(), "Initialize WEX first");
    EXPECT_TRUE(backend.requestsFor("POST", MACHINE_ID_PATH).empty());
}

TEST_F(FacadeLifecycle, InitialisationFailingWithANonStandardThrowAnswersOne) {
    ASSERT_EQ(initialize(backend, sink.function("WEX 3.83.8", true)), NetworkRequestOutcome::INITIALIZATION_FAILED);
    // The thrown 42 has no what() text to quote, so the log falls back to a fixed phrase.
    EXPECT_EQ(sink.count("Failed to initialize WEX: unknown exception"), 1);
    EXPECT_EQ(get_feature_response_by_machine_id(requestFor("m")).get()->get_outcome(),
              NetworkRequestOutcome::NOT_INITIALIZED);
}

TEST_F(FacadeLifecycle, MachineIdWorksBeforeInitialisationAndFollowsAnOverride) {
    // Nothing has been initialised in this test yet, so the shutdown runs without a client of its
    // own, and machine_id() has to answer without one.
    shutdown_qavra_network();
    // This is a reference on purpose: it is read again at the end, after the override has replaced
    // the provider it came from.
    const std::string& before = machine_id();
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(machine_id(), before);

    const std::string overrideId = "0123abcd-0000-4000-8000-00000000cafe";
    ASSERT_EQ(initialize(backend, sink.function(), overrideId), NetworkRequestOutcome::OK);
    // Here a copy is taken, so the comparison after the next initialisation is against the old
    // value and not against whatever a reference would show by then.
    const std::string overridden = machine_id();
    EXPECT_NE(overridden, before);
    // The id has to contain the override; it need not equal it.
    EXPECT_NE(overridden.find(overrideId), std::string::npos);
    EXPECT_EQ(sink.count("Machine Id: " + overridden), 1);
    // An empty override does not bring back the first id: the overridden one stays in force across
    // initialisations.
    ASSERT_EQ(initialize(backend, sink.function()), NetworkRequestOutcome::OK);
    EXPECT_EQ(machine_id(), overridden);
    // The text handed out first is still readable although its provider was replaced.
    EXPECT_FALSE(before.empty());
}

// Shutdown and re-initialisation while requests wait on the backend: every future, the queued ones included,
// gets an answer rather than a broken promise (under ThreadSanitizer this also shows the stop order is free
// of races).
TEST_F(FacadeLifecycle, ShutdownWithRequestsInFlight) {
    // A default answers any number of requests, unlike a scripted list that is used up. The 300 ms
    // delay keeps requests waiting when the stop comes; five sent one after another would take 1.5
    // s.
    backend.setDefault("POST", MACHINE_ID_PATH, ScriptedAnswer().body(featureAnswer(true)).delayMs(300));
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(initialize(backend, sink.function()), NetworkRequestOutcome::OK);
        std::vector<NetworkResponseFuture<FeatureResponse>> futures;
        for (int i = 0; i < 5; ++i) futures.push_back(get_feature_response_by_machine_id(requestFor("m")));
        // Rounds 0 and 2 stop with a plain shutdown. Round 1 initialises over the busy client
        // instead, and the client it leaves running is then replaced at the start of round 2.
        if (round == 1) {
            ASSERT_EQ(initialize(backend, sink.function()), NetworkRequestOutcome::OK);
        } else {
            shutdown_qavra_network();
        }
        for (auto& future : futures) {
            // The limit of 30 s turns a future that is never answered into a failed check instead
            // of a hanging test.
            ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            std::shared_ptr<const NetworkResponse<FeatureResponse>> response;
            // A promise destroyed without a value would make get() throw std::future_error, which
            // is what this catches. The response is declared outside because the macro runs its
            // statement in a block of its own.
            ASSERT_NO_THROW(response = future.get());
            // Timing decides how far a request got before the stop, so both a complete answer and
            // an aborted transfer are accepted.
            EXPECT_TRUE(response->get_outcome() == NetworkRequestOutcome::OK ||
                        response->get_outcome() == NetworkRequestOutcome::CURL_ERROR)
                << static_cast<int>(response->get_outcome());
        }
    }
}

}  // namespace

// Telemetry as the launcher starts it: the configuration fetch goes out with no user token, and a configuration
// with a batch address carries the caller's analytics events to the backend.
TEST_F(FacadeLifecycle, TelemetryFetchesItsConfigurationAndUploadsAnalyticsEvents) {
    // The single and the batch address differ, so an event found under /t/batch proves which of
    // them was used. Analytics events are switched on while telemetry events are off.
    Json::Value config;
    config["isEnabled"] = true;
    config["key"] = "k";
    config["telemetryEvents"] = false;
    config["analyticsEvents"] = true;
    config["batchInterval"] = 1;
    config["url"] = backend.baseUrl() + "/t/single";
    config["urlBatch"] = backend.baseUrl() + "/t/batch";
    backend.setDefault("GET", "/api/telemetry/config", ScriptedAnswer().json(config));
    Json::Value accepted;
    accepted["success"] = true;
    // The wildcard covers both upload addresses, so an upload to either one is accepted.
    backend.setDefault("POST", "/t/*", ScriptedAnswer().json(accepted));

    ASSERT_EQ(initialize(backend, sink.function()), NetworkRequestOutcome::OK);
    // Initialising the library must not fetch the configuration; that starts with
    // initialize_telemetry().
    EXPECT_TRUE(backend.requestsFor("GET", "/api/telemetry/config").empty());
    initialize_telemetry();
    // The event is handed over without waiting for the configuration, so it has to survive until
    // the batch address is known.
    send_analytics_event("Launcher Error", {"reason", "feature request failed"});

    bool uploaded = false;
    // Uploading happens in the background, so the record is polled: 160 passes of 50 ms allow
    // about 8 s. Each pass scans all recorded batches, because the event need not be in the first
    // one.
    for (int i = 0; i < 160 && !uploaded; ++i) {
        for (const auto& request : backend.requestsFor("POST", "/t/batch")) {
            uploaded = uploaded || request.body.find("Launcher Error") != std::string::npos;
        }
        if (!uploaded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(uploaded);
    const auto fetches = backend.requestsFor("GET", "/api/telemetry/config");
    // At least one fetch is asked for, not exactly one, so a repeated fetch during the polling
    // does no harm.
    ASSERT_GE(fetches.size(), 1u);
    EXPECT_FALSE(fetches[0].hasHeader("Authorization"));
}

TEST_F(FacadeLifecycle, TelemetryFunctionsAnswerTheirGuardBeforeInitialisation) {
    // With no client present, each call below has to return its neutral value or simply do
    // nothing.
    shutdown_qavra_network();
    initialize_telemetry();
    send_analytics_event("Ignored", {"a", "1"});
    set_ride_id("ride");
    clear_ride_id();
    EXPECT_EQ(get_connection_quality(), 0.0);
    EXPECT_FALSE(update_telemetry_sample_interval(std::chrono::seconds(10)));
    EXPECT_FALSE(register_telemetry_json("game", [](std::chrono::seconds) { return Json::Value(); }));
    EXPECT_FALSE(deregister_telemetry_json("game"));
    ConnectivityInfo info;
    // The 7 is a marker: if the guard filled or cleared the struct, the value would change.
    info.averageOneLegLatency = 7;
    get_connection_metrics(info);
    EXPECT_EQ(info.averageOneLegLatency, 7);
    EXPECT_TRUE(backend.requestsFor("GET", "/api/telemetry/config").empty());
}
