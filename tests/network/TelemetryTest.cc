/*
 * Drives TelemetryService and TelemetryRestInvoker against a scripted backend and judges them by
 * the requests that arrive. A typical test builds a configuration, calls start(), waits until
 * enough uploads are recorded and reads their bodies; statistics objects shared with the service
 * through Sources let a test put figures in. Timer waits pass through a hook that records the
 * requested length and returns a shorter one, so real intervals can be asserted in a quick run.
 * The hook and the tests share that record under delaysMutex. The tests at the end call the static
 * body builders directly, without backend or service.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BackendSuite.h"
#include "FakeSteadyClock.h"
#include "LibInfo.h"
#include "LogCapture.h"
#include "http/CurlHttpConnectionFactory.h"
#include "http/oauth2/QavraAuthenticationManager.h"
#include "peers/PeerControl.h"
#include "telemetry/TelemetryService.h"
#include "util/FileCompression.h"

using namespace qavra_network;
using namespace std::chrono_literals;
using qavra::test::parseJsonText;
using qavra::test::RecordedRequest;
using qavra::test::ScriptedAnswer;
using Kind = TelemetryService::TimerKind;

namespace {
// When set, zlib cannot set up a deflate stream, as when it gets no memory.
std::atomic<bool> deflateSetUpFails{false};
}  // namespace

// Stands in for zlib's deflateInit2 in this program; it forwards to the real one unless told to fail.
extern "C" int deflateInit2_(z_streamp stream, int level, int method, int windowBits, int memLevel, int strategy,
                             const char* version, int streamSize) {
    using Init = int (*)(z_streamp, int, int, int, int, int, const char*, int);
    // zlib's deflateInit2 is a macro that calls deflateInit2_, so this definition catches it.
    // RTLD_NEXT finds the definition after this one in the search order; an ordinary lookup could
    // find this function again and recurse. The lookup is done once, as the static is initialised
    // on the first call.
    static const auto real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "deflateInit2_"));
    if (deflateSetUpFails.load()) return Z_MEM_ERROR;
    return real(stream, level, method, windowBits, memLevel, strategy, version, streamSize);
}

namespace {

const std::string MACHINE_ID = "2-0a0b0c0d-1111-2222-3333-444455556666";
// A distinctive value, so a plain text search of bodies and log lines tells whether the key got
// into them.
const std::string KEY = "dGVsZW1ldHJ5OmtleS1zZWNyZXQ=";

class FixedMachineId : public MachineIdProvider {
public:
    const std::string& getValue() const override { return MACHINE_ID; }
};

// Fixed host details, so the expected "os" object can be written out in full whatever machine runs
// the tests. With NATIVE that object has no entry for the translation.
OsInfoProvider::Info fixedOs() {
    OsInfoProvider::Info info;
    info.name = "OSX";
    info.architecture = "x86_64";
    info.release = "12";
    info.version = "6.1.0";
    info.cpu = "Test CPU";
    info.translation = OsInfoProvider::NATIVE;
    return info;
}

// Built values hold unsigned and signed integers apart; compare them as a peer would read them.
Json::Value asParsed(const Json::Value& value) {
    // Equality of Json::Value looks at the stored type too, so 60 and 60u differ. Writing to text
    // and parsing back gives both the type the parser picks.
    return parseJsonText(qavra::test::toJsonText(value));
}

std::string gunzip(const std::string& bytes) {
    unsigned char* out = nullptr;
    unsigned length = 0;
    // A true result means failure here and yields an empty string. On success the caller owns the
    // buffer and frees it with delete[] once the bytes are copied.
    if (FileCompression::uncompressFromGzip(reinterpret_cast<const unsigned char*>(bytes.data()),
                                            static_cast<unsigned>(bytes.size()), &out, &length)) {
        return {};
    }
    std::string text(reinterpret_cast<char*>(out), length);
    delete[] out;
    return text;
}

// Counts the events of a batch body by their "event" name.
int countEvents(const Json::Value& body, const std::string& name) {
    int n = 0;
    // A body without "batch" gives a null value, which iterates as empty, so the count is 0.
    for (const auto& event : body["batch"]) n += event["event"].asString() == name ? 1 : 0;
    return n;
}

// Fixture with a scripted backend and the collaborators of one service. Members are initialised in
// declaration order, and some depend on it: auth needs clock, sources needs factory. The backend's
// address is read during that initialisation too, so the backend must exist before SetUp() runs.
class TelemetryTest : public BackendSuite {
protected:
    void SetUp() override {
        BackendSuite::SetUp();
        // Accepts uploads under /t/ unless a test scripts another answer, so tests can choose any
        // path there to keep their requests apart.
        backend->setDefault("POST", "/t/*", ScriptedAnswer().json(parseJsonText(R"({"success": true})")));
        factory->initialize("?", "1.2.3", MACHINE_ID, nullptr);
    }
    void TearDown() override {
        // The timer hook captures this fixture and uses delaysMutex, delays and shorten. They are
        // declared after service and would be destroyed before it, so the service must be stopped
        // and released here.
        if (service) service->shutdown();
        service.reset();
    }

    std::shared_ptr<TelemetryRestInvoker> makeInvoker() {
        // Both managers use the one factory whose statistics are also the http source of the
        // samples, which is how the invoker's own requests turn up in the uploaded figures.
        auto authenticated = std::make_shared<QavraHttpConnectionManager>(
            factory, backend->caPath().string(), false, auth, displaced, 20, 300, HttpConnection::SEQUENTIAL, 1, "UTC");
        auto generic = std::make_shared<GenericHttpConnectionManager>(factory, backend->caPath().string(), false);
        return std::make_shared<TelemetryRestInvoker>(generic, authenticated, backend->baseUrl());
    }

    // Every wait is asked for in full and recorded, then shortened 200 times.
    void start(const Json::Value& config, const std::function<void(TelemetryService&)>& before = {}) {
        // Only the default answer: anything a test scripted earlier for this path is served first.
        backend->setDefault("GET", "/api/telemetry/config", ScriptedAnswer().json(config));
        // An invoker already in place is kept, so a test can prepare one before calling start(),
        // and a later start() in the same test reuses it.
        if (!invoker) invoker = makeInvoker();
        service = std::make_unique<TelemetryService>(
            invoker, sources, std::make_shared<FixedMachineId>(), "?", TelemetryService::DEFAULT_SAMPLE_INTERVAL,
            TelemetryService::DEFAULT_BATCH_INTERVAL, TelemetryService::DEFAULT_CONNECTION_METRICS_INTERVAL, clock,
            [this](Kind kind, std::chrono::nanoseconds requested) {
                std::lock_guard lock(delaysMutex);
                delays.emplace_back(kind, requested);
                return shorten(kind, requested);
            },
            fixedOs());
        // Runs on the constructed service before initialize(), so events, profile or session set
        // here are in place for the first sample.
        if (before) before(*service);
        service->initialize("1.0.0");
    }

    std::vector<std::chrono::nanoseconds> requestedDelays(Kind kind) {
        std::lock_guard lock(delaysMutex);
        std::vector<std::chrono::nanoseconds> out;
        for (const auto& [k, d] : delays)
            if (k == kind) out.push_back(d);
        return out;
    }

    // Waits (generously) until the backend has seen n requests on the path.
    std::vector<RecordedRequest> waitFor(const std::string& method, const std::string& path, size_t n) {
        // Up to 600 sleeps of 50 ms, about 30 s. On timeout ADD_FAILURE marks the test failed but
        // does not stop it, and the result can hold fewer than n requests.
        for (int i = 0; i < 600; ++i) {
            auto seen = backend->requestsFor(method, path);
            if (seen.size() >= n) return seen;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "fewer than " << n << " requests on " << path;
        return backend->requestsFor(method, path);
    }
    bool waitUntil(const std::function<bool()>& condition) {
        // Up to 600 sleeps of 20 ms, about 12 s. A timeout is reported through the return value
        // alone, so the caller has to assert it.
        for (int i = 0; i < 600; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::string url(const std::string& path) const { return backend->baseUrl() + path; }

    LogCapture log;
    std::shared_ptr<CurlHttpConnectionFactory> factory = std::make_shared<CurlHttpConnectionFactory>();
    std::shared_ptr<FakeSteadyClock> clock = std::make_shared<FakeSteadyClock>();
    std::shared_ptr<QavraAuthenticationManager> auth =
        std::make_shared<QavraAuthenticationManager>(clock, backend->baseUrl());
    std::shared_ptr<std::atomic<bool>> displaced = std::make_shared<std::atomic<bool>>(false);
    // Initialised by position, so the order must follow the members of Sources. The service reads
    // the same objects, so a test can fill one in directly.
    TelemetryService::Sources sources{factory->getHttpStatistics(),
                                      std::make_shared<UdpStatistics>(),
                                      std::make_shared<TcpStatistics>(),
                                      std::make_shared<WorldClockStatistics>(),
                                      std::make_shared<WorldAttributeStatistics>(),
                                      std::make_shared<ResourcesStatistics>(),
                                      std::make_shared<LanExerciseDeviceStatistics>(),
                                      std::make_shared<AuxiliaryControllerStatistics>()};
    std::shared_ptr<TelemetryRestInvoker> invoker;
    std::unique_ptr<TelemetryService> service;
    std::mutex delaysMutex;
    // The waits as requested, before shortening, in the order they were asked for; this is what
    // the interval assertions read.
    std::vector<std::pair<Kind, std::chrono::nanoseconds>> delays;
    // With the divisor of 200 a 60 s sample interval takes 300 ms, a 120 s batch interval 600 ms
    // and a 5 s retry 25 ms, while 0 stays 0. A test may replace it before start().
    std::function<std::chrono::nanoseconds(Kind, std::chrono::nanoseconds)> shorten =
        [](Kind, std::chrono::nanoseconds requested) { return requested / 200; };
};

TEST_F(TelemetryTest, ConfigurationFetchedWithoutTokenAndRetriedEveryFiveSeconds) {
    // An HTTP error and an unreadable body both count as failure: each leads to one 5 s retry, and
    // the third request gets the default answer.
    backend->script("GET", "/api/telemetry/config", {ScriptedAnswer().status(503), ScriptedAnswer().body("not json")});
    start(parseJsonText(R"({"isEnabled": false, "structuredEventsUrl": "https://events.invalid"})"));
    EXPECT_FALSE(service->getStructuredEventsUrl().hasValue());
    const auto seen = waitFor("GET", "/api/telemetry/config", 3);
    for (const auto& request : seen) {
        EXPECT_FALSE(request.hasHeader("Authorization")) << request.seq;
        EXPECT_EQ(request.header("Accept"), "application/json");
    }
    ASSERT_TRUE(waitUntil([&] { return log.contains("Telemetry disabled"); }));
    EXPECT_TRUE(log.contains("Failed to get telemetry config"));
    // The whole list is compared: two failures give exactly two retry waits, and the good answer
    // arms no third.
    EXPECT_EQ(requestedDelays(Kind::CONFIG_RETRY), (std::vector<std::chrono::nanoseconds>{5s, 5s}));
    EXPECT_FALSE(service->isEnabled());
    // Disabled: the address is not taken, but a configuration was received.
    ASSERT_TRUE(service->getStructuredEventsUrl().hasValue());
    EXPECT_EQ(service->getStructuredEventsUrl().getValue(), "");
    EXPECT_TRUE(requestedDelays(Kind::SAMPLING).empty());
}

TEST_F(TelemetryTest, EmptyUrlDisablesTelemetry) {
    start(parseJsonText(R"({"isEnabled": true, "url": "", "key": "k"})"));
    ASSERT_TRUE(waitUntil([&] { return log.contains("Telemetry disabled (empty URL)"); }));
    EXPECT_FALSE(service->isEnabled());
    EXPECT_TRUE(requestedDelays(Kind::SAMPLING).empty());
}

TEST_F(TelemetryTest, SingleModeUploadsEachSampleWithTheKey) {
    Json::Value config = parseJsonText(R"({"isEnabled": true, "key": ")" + KEY + R"("})");
    config["url"] = url("/t/single");
    start(config);
    const auto seen = waitFor("POST", "/t/single", 2);
    // No suffix in single mode with telemetry events on.
    bool plainLine = false;
    for (auto line : log.take()) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // The end of the line is compared, since a mode suffix such as "(batch mode)" would follow
        // the text; 17 is the length of "Telemetry enabled".
        plainLine = plainLine || (line.size() >= 17 && line.compare(line.size() - 17, 17, "Telemetry enabled") == 0);
    }
    EXPECT_TRUE(plainLine);
    EXPECT_TRUE(service->isEnabled());
    EXPECT_EQ(seen[0].header("Authorization"), "Basic " + KEY);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(seen[0].hasHeader("Content-Encoding"));

    const Json::Value body = parseJsonText(seen[0].body);
    Json::Value expected(Json::objectValue);
    expected["event"] = "WEX Telemetry";
    expected["anonymousId"] = MACHINE_ID;
    expected["context"] = parseJsonText(R"({"direct": true, "gameVersion": "?", "gameSemanticVersion": "1.0.0",
        "machineId": ")" + MACHINE_ID +
                                        R"(", "os": {"name": "OSX", "architecture": "x86_64", "release": "12",
        "version": "6.1.0", "cpu": "Test CPU"}})");
    expected["context"]["wexVersion"] = LibInfo::VERSION;
    // The first sample is taken after a wait of 0 s and reports sampleInterval 0; the second
    // reports the 60 s that came before it.
    Json::Value properties = parseJsonText(R"({"isLoggedIn": false, "sampleInterval": 0, "firstTelemetry": true,
        "worldClock": {}, "game": {}, "wa": {"discarded": {}}, "tcp": {}})");
    properties["udp"] = UdpStatistics().getSample().toJson();
    properties["tcp"] = TcpStatistics().getSample().toJson();
    // Measured figures of this host and of the configuration request itself.
    properties["http"] = body["properties"]["http"];
    properties["resources"] = body["properties"]["resources"];
    expected["properties"] = properties;
    EXPECT_EQ(body, asParsed(expected)) << seen[0].body;
    // The http section was copied into the expectation, so the comparison above says nothing about
    // it; this checks that the configuration request was counted.
    EXPECT_TRUE(body["properties"]["http"]["endpoints"].isMember("Get Telemetry Config"));

    const Json::Value second = parseJsonText(seen[1].body);
    EXPECT_FALSE(second["properties"].isMember("firstTelemetry"));
    EXPECT_EQ(second["properties"]["sampleInterval"].asUInt(), 60u);
    EXPECT_EQ(requestedDelays(Kind::SAMPLING).at(0), 0s);
    EXPECT_EQ(requestedDelays(Kind::SAMPLING).at(1), 60s);
    for (const auto& request : seen) EXPECT_EQ(request.body.find(KEY), std::string::npos);
}

// The LAN exercise-device and companion-link sources: their figures appear once they have something to report.
TEST_F(TelemetryTest, LanDevicesAndCompanionLinkReachTheSamples) {
    // Filled before start(), so the figures are already there for the first sample, the only
    // upload this test reads.
    sources.lanDevices->startScanning();
    sources.lanDevices->registerDevicesCount(2);
    sources.lanDevices->increaseMsgBytesIn(30);
    qavra::protobuf::ClientInfo phone;
    phone.set_appversion("5.1");
    phone.set_osversion("17.2");
    phone.set_devicemodel("Phone 9");
    phone.set_platform("ios");
    sources.companion->setHcInfo(phone);
    sources.companion->setPaired(true);
    sources.companion->setProtocol(qavra::protobuf::TCP);
    sources.companion->registerNetUseIn(100);
    sources.companion->registerNetUseOut(40);
    sources.companion->setEncryptionEnabled(true);
    sources.companion->increaseEncryptionDecodeError();
    Json::Value config = parseJsonText(R"({"isEnabled": true, "key": ")" + KEY + R"("})");
    config["url"] = url("/t/sources");
    start(config);

    const Json::Value body = parseJsonText(waitFor("POST", "/t/sources", 1)[0].body);
    const Json::Value& properties = body["properties"];
    ASSERT_TRUE(properties["lanDevices"].isObject()) << body;
    EXPECT_TRUE(properties["lanDevices"]["scanning"].asBool());
    EXPECT_EQ(properties["lanDevices"]["devices"].asUInt(), 2u);
    EXPECT_EQ(properties["lanDevices"]["msgBytesIn"].asUInt64(), 30u);
    EXPECT_EQ(properties["hc"], parseJsonText(R"({"netIn": 100, "netOut": 40, "protocol": "TCP"})"));
    // One decode error is reported; the error counts that stayed at zero are left out.
    EXPECT_EQ(properties["encryption"]["hc"], parseJsonText(R"({"enabled": true, "decodeErrorCount": 1})"));
    EXPECT_FALSE(properties["encryption"]["udp"]["enabled"].asBool()) << "the companion link alone turns the object on";
    EXPECT_EQ(body["context"]["hc"], parseJsonText(R"({"appVersion": "5.1", "osVersion": "17.2",
                                                        "deviceModel": "Phone 9", "platform": "ios"})"));
}

TEST_F(TelemetryTest, CompressedBatchModeAndFinalSample) {
    Json::Value config = parseJsonText(R"({"isEnabled": true, "key": "k", "gzip": true, "analyticsEvents": true})");
    config["url"] = url("/t/single");
    config["urlBatch"] = url("/t/batch");
    // The strings are a flat list of alternating names and values: {"screen", "home"} becomes
    // {"screen": "home"} in the body.
    start(config, [](TelemetryService& s) { s.sendAnalyticsEvent("Launch", {"screen", "home"}); });
    const auto first = waitFor("POST", "/t/batch", 1);
    ASSERT_TRUE(log.contains("Telemetry enabled (compressed batch mode)"));
    EXPECT_EQ(first[0].header("Content-Encoding"), "gzip");
    const Json::Value body = parseJsonText(gunzip(first[0].body));
    ASSERT_EQ(body["batch"].size(), 3u) << body;  // the first sample, the event, the configuration request
    EXPECT_EQ(body["batch"][0]["properties"]["firstTelemetry"], true);
    EXPECT_EQ(body["batch"][1]["event"], "Launch");
    EXPECT_EQ(body["batch"][1]["properties"], parseJsonText(R"({"screen": "home"})"));
    EXPECT_EQ(body["batch"][1]["anonymousId"], MACHINE_ID);
    EXPECT_EQ(body["batch"][2]["properties"]["label"], "Get Telemetry Config");
    EXPECT_EQ(body["batch"][2]["properties"]["status"], 200);
    for (const auto& event : body["batch"]) {
        EXPECT_EQ(event["type"], "track");
        // One sending time is taken for the whole batch, so the events must agree on it to the
        // character.
        EXPECT_EQ(event["sentAt"], body["batch"][0]["sentAt"]);
    }
    EXPECT_EQ(body["context"]["machineId"], MACHINE_ID);
    // Shortened, this wait is 600 ms, in which the 300 ms sampling timer would have added more
    // samples; the three events above show that the first batch did not wait for it.
    EXPECT_EQ(requestedDelays(Kind::SENDING).at(0), 120s);
    EXPECT_TRUE(backend->requestsFor("POST", "/t/single").empty());

    // The next batch carries the periodic samples and the record of the first upload.
    const auto later = waitFor("POST", "/t/batch", 2);
    const Json::Value next = parseJsonText(gunzip(later[1].body));
    EXPECT_GE(countEvents(next, "WEX Telemetry"), 1);
    EXPECT_GE(countEvents(next, "Endpoint Usage"), 1);

    service->lastSampleMetrics();
    ASSERT_TRUE(waitUntil([&] { return log.contains("Sending last telemetry..."); }));
    const bool sawLast = waitUntil([&] {
        // The last sample may land in any later upload, so each look goes through all batches
        // received so far.
        for (const auto& request : backend->requestsFor("POST", "/t/batch")) {
            const Json::Value body = parseJsonText(gunzip(request.body));
            for (const auto& event : body["batch"])
                if (event["properties"].get("lastTelemetry", false).asBool()) return true;
        }
        return false;
    });
    EXPECT_TRUE(sawLast);
}

TEST_F(TelemetryTest, EventsOffCarriesOnlyAnalyticsAndEndpointEvents) {
    Json::Value config = parseJsonText(R"({"isEnabled": true, "key": "k", "telemetryEvents": false})");
    config["url"] = url("/t/single");
    config["urlBatch"] = url("/t/batch");
    start(config, [](TelemetryService& s) {
        // Three strings cannot form name and value pairs, so the event is logged and dropped as a
        // whole, not sent with its first pair.
        s.sendAnalyticsEvent("Odd", {"a", "1", "b"});
        s.sendAnalyticsEvent("Kept", {"c", "2"});
        s.sendAnalyticsEventFromMixpanel("Copy", {"d", "3"});
    });
    const auto first = waitFor("POST", "/t/batch", 1);
    ASSERT_TRUE(log.contains("Telemetry enabled only for analytics events (batch mode)"));
    EXPECT_TRUE(log.contains("Analytics event Odd with 3 elements ignored."));
    EXPECT_FALSE(first[0].hasHeader("Content-Encoding"));
    const Json::Value body = parseJsonText(first[0].body);
    EXPECT_EQ(countEvents(body, "WEX Telemetry"), 0);
    EXPECT_EQ(countEvents(body, "Odd"), 0);
    EXPECT_EQ(countEvents(body, "Kept"), 0);  // draining stopped at the odd event
    EXPECT_TRUE(body.isMember("context"));
    // The next batch takes the event that waited behind the odd one; the game API client's copy was dropped.
    service->sendAnalyticsEvent("After", {"e", "5"});
    const auto later = waitFor("POST", "/t/batch", 2);
    const Json::Value next = parseJsonText(later[1].body);
    EXPECT_EQ(countEvents(next, "Kept"), 1) << next;
    EXPECT_EQ(countEvents(next, "After"), 1);
    EXPECT_EQ(countEvents(next, "Copy"), 0);
    EXPECT_EQ(countEvents(next, "WEX Telemetry"), 0);
}

TEST_F(TelemetryTest, AnalyticsEventsDroppedOutsideBatchMode) {
    Json::Value config = parseJsonText(R"({"isEnabled": true, "key": "k"})");
    config["url"] = url("/t/single");
    start(config, [](TelemetryService& s) { s.sendAnalyticsEvent("Before", {"a", "1"}); });
    // The first upload shows that the configuration is in force, so "Before" tests events queued
    // ahead of it and "After" events sent once the mode is known.
    waitFor("POST", "/t/single", 1);
    service->sendAnalyticsEvent("After", {"a", "1"});
    const auto seen = waitFor("POST", "/t/single", 3);
    for (const auto& request : seen) {
        EXPECT_EQ(request.body.find("Before"), std::string::npos);
        EXPECT_EQ(request.body.find("After"), std::string::npos);
    }
}

TEST_F(TelemetryTest, AnalyticsQueueIsBounded) {
    Json::Value config = parseJsonText(R"({"isEnabled": true, "key": "k"})");
    config["url"] = url("/t/single");
    config["urlBatch"] = url("/t/batch");
    start(config, [](TelemetryService& s) {
        for (int i = 0; i < 1005; ++i) s.sendAnalyticsEvent("E" + std::to_string(i), {"i", std::to_string(i)});
    });
    const Json::Value body = parseJsonText(waitFor("POST", "/t/batch", 1)[0].body);
    int analytics = 0;
    for (const auto& event : body["batch"]) {
        const std::string name = event["event"].asString();
        // rfind with position 0 only tests the first character. "Endpoint Usage" also starts with
        // E and has to be excluded, while "WEX Telemetry" does not.
        analytics += name.rfind('E', 0) == 0 && name != "Endpoint Usage" ? 1 : 0;
    }
    EXPECT_EQ(analytics, static_cast<int>(TelemetryService::MAX_QUEUED_ANALYTICS_EVENTS));
    // The oldest event is in and the newest is not: a full queue refuses new events rather than
    // pushing out old ones.
    EXPECT_EQ(countEvents(body, "E0"), 1);
    EXPECT_EQ(countEvents(body, "E1004"), 0);
}

// A batch that cannot be compressed goes out plain, and then claims no encoding; zlib's failure is logged in the
// helper's own words.
TEST_F(TelemetryTest, FailedCompressionSendsThePlainBodyWithoutTheHeader) {
    // The two rows fail at different depths: one replaces the compressor with a function that
    // returns false, the other keeps the real one and makes zlib's set-up fail beneath it.
    struct Case {
        const char* name;
        bool compressorFails;
        bool zlibSetUpFails;
        const char* logged;
    };
    for (const Case c :
         {Case{"compressor fails", true, false, nullptr},
          Case{"zlib cannot set up", false, true, "[ERROR] stringToGzip ZLIB deflateInit2() error: (-4) "}}) {
        SCOPED_TRACE(c.name);
        if (service) service->shutdown();
        service.reset();
        // Requests of the previous row would satisfy waitFor() at once and be taken for this
        // row's.
        backend->resetRecord();
        log.take();
        Json::Value config = parseJsonText(R"({"isEnabled": true, "key": "k", "gzip": true})");
        config["url"] = url("/t/single");
        config["urlBatch"] = url("/t/batch");
        // start() keeps an invoker it finds, so without a new one the failing compressor of the
        // first row would still be in use in the second and zlib would never be reached.
        invoker = makeInvoker();
        if (c.compressorFails) invoker->setCompressor([](const std::string&, std::string&) { return false; });
        deflateSetUpFails = c.zlibSetUpFails;
        start(config);
        const auto seen = waitFor("POST", "/t/batch", 1);
        // Cleared before the first ASSERT, which can leave the function early; the flag is global
        // and would otherwise break compression in later tests.
        deflateSetUpFails = false;
        ASSERT_FALSE(seen.empty());
        EXPECT_FALSE(seen[0].hasHeader("Content-Encoding"));
        EXPECT_EQ(countEvents(parseJsonText(seen[0].body), "WEX Telemetry"), 1);
        if (c.logged) {
            const auto lines = log.take();
            // The number -4 in the expected text is Z_MEM_ERROR, as returned by the deflateInit2_
            // above. std::find wants an entire line equal to the text, so the trailing space
            // counts too.
            EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(c.logged)), lines.end());
        }
    }
}

TEST_F(TelemetryTest, SampleIntervalFromConfiguration) {
    struct Case {
        const char* config;
        std::chrono::seconds before;  // 0: no update before the configuration
        std::chrono::seconds expected;
    };
    // A value set by updateSampleInterval() before the configuration arrives wins over it: 20 s
    // beats 30 s. The configuration may also give 300 s, though updateSampleInterval() already
    // refuses 61 s.
    for (const Case c : {Case{R"({"sampleInterval": 30})", 0s, 30s}, Case{R"({"sampleInterval": 30})", 20s, 20s},
                         Case{R"({"sampleInterval": 300})", 0s, 300s}}) {
        SCOPED_TRACE(c.config);
        if (service) service->shutdown();
        service.reset();
        {
            std::lock_guard lock(delaysMutex);
            // Cleared only after the old service has shut down, so that none of its waits ends up
            // in the list of the new one.
            delays.clear();
        }
        Json::Value config = parseJsonText(c.config);
        config["isEnabled"] = true;
        config["url"] = url("/t/single");
        start(config, [&](TelemetryService& s) {
            if (c.before != 0s) {
                EXPECT_TRUE(s.updateSampleInterval(c.before));
            }
        });
        // Entry 0 is the 0 s wait for the first sample; entry 1 is the first to carry the
        // interval.
        ASSERT_TRUE(waitUntil([&] { return requestedDelays(Kind::SAMPLING).size() >= 2; }));
        EXPECT_EQ(requestedDelays(Kind::SAMPLING).at(1), c.expected);
    }
    // The limits for updates at run time are 6 s and 60 s, both included.
    EXPECT_FALSE(service->updateSampleInterval(5s));
    EXPECT_FALSE(service->updateSampleInterval(61s));
    EXPECT_TRUE(service->updateSampleInterval(6s));
    EXPECT_TRUE(service->updateSampleInterval(60s));
}

// The backend's intervals are taken as given, short ones included. 0 or less would arm the timers for no time at
// all, again and again: refused (logged), the default stays. One longer than the timers can wait, whose
// nanoseconds would overflow to the same, means next to never: the timers wait the longest they can (logged). A
// value that is no number reads as absent. None stops the service.
TEST_F(TelemetryTest, IntervalsFromConfigurationAreTakenAsFarAsTheTimersCanWait) {
    // 9223372036854775807 ns cut down to whole seconds is 9223372036 s. That still converts back
    // to nanoseconds without overflow, as the comparison with the recorded waits requires.
    const std::chrono::seconds longest =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
    const char* const refused = "Telemetry configuration: interval refused";
    const char* const beyond = "Telemetry configuration: interval beyond the timers' reach";
    struct Case {
        const char* config;
        Kind timer;
        std::size_t arming;  // which arming of that timer carries the interval
        std::chrono::seconds expected;
        const char* logged;
    };
    // 9223372036 is exactly the longest wait, so it passes without a log line; one second more is
    // capped and logged, as are the far larger values. 30.5 is a number but not a whole one, so it
    // is refused, whereas "30" in quotes is text and passes for absent.
    for (const Case c : {Case{R"({"sampleInterval": 3})", Kind::SAMPLING, 1, 3s, nullptr},
                         Case{R"({"sampleInterval": 1})", Kind::SAMPLING, 1, 1s, nullptr},
                         Case{R"({"sampleInterval": 9223372036})", Kind::SAMPLING, 1, longest, nullptr},
                         Case{R"({"sampleInterval": 9223372037})", Kind::SAMPLING, 1, longest, beyond},
                         Case{R"({"sampleInterval": 1e10})", Kind::SAMPLING, 1, longest, beyond},
                         Case{R"({"sampleInterval": 9223372036854775807})", Kind::SAMPLING, 1, longest, beyond},
                         Case{R"({"sampleInterval": 18446744073709551615})", Kind::SAMPLING, 1, longest, beyond},
                         Case{R"({"sampleInterval": 1e300})", Kind::SAMPLING, 1, longest, beyond},
                         Case{R"({"sampleInterval": 0})", Kind::SAMPLING, 1, 60s, refused},
                         Case{R"({"sampleInterval": -5})", Kind::SAMPLING, 1, 60s, refused},
                         Case{R"({"sampleInterval": -1e300})", Kind::SAMPLING, 1, 60s, refused},
                         Case{R"({"sampleInterval": 30.5})", Kind::SAMPLING, 1, 60s, refused},
                         Case{R"({"sampleInterval": "30"})", Kind::SAMPLING, 1, 60s, nullptr},
                         Case{R"({"sampleInterval": [30]})", Kind::SAMPLING, 1, 60s, nullptr},
                         Case{R"({"batchInterval": 2})", Kind::SENDING, 0, 2s, nullptr},
                         Case{R"({"batchInterval": 300})", Kind::SENDING, 0, 300s, nullptr},
                         Case{R"({"batchInterval": 1e10})", Kind::SENDING, 0, longest, beyond},
                         Case{R"({"batchInterval": 18446744073709551615})", Kind::SENDING, 0, longest, beyond},
                         Case{R"({"batchInterval": 0})", Kind::SENDING, 0, 120s, refused},
                         Case{R"({"batchInterval": -5})", Kind::SENDING, 0, 120s, refused},
                         Case{R"({"batchInterval": {"s": 1}})", Kind::SENDING, 0, 120s, nullptr}}) {
        SCOPED_TRACE(c.config);
        // The rows with the longest interval leave a timer waiting some 533 days even after the
        // division by 200 (9223372036 s / 200), so shutdown() has to return without waiting it
        // out.
        if (service) service->shutdown();
        service.reset();
        {
            std::lock_guard lock(delaysMutex);
            delays.clear();
        }
        log.take();
        Json::Value config = parseJsonText(c.config);
        config["isEnabled"] = true;
        config["url"] = url("/t/single");
        if (c.timer == Kind::SENDING) config["urlBatch"] = url("/t/batch");
        start(config);
        ASSERT_TRUE(waitUntil([&] { return requestedDelays(c.timer).size() > c.arming; }));
        EXPECT_EQ(requestedDelays(c.timer).at(c.arming), c.expected);
        // Compares pointers, which works because the rows hold these very constants. Each row
        // checks both messages, so nullptr means that neither may be logged.
        EXPECT_EQ(log.contains(refused), c.logged == refused);
        EXPECT_EQ(log.contains(beyond), c.logged == beyond);
        EXPECT_TRUE(service->isEnabled());
    }
}

TEST_F(TelemetryTest, InnermostCullingRadiusReachesTheUdpStatistics) {
    struct Case {
        const char* config;
        double radius;
    };
    for (const Case c :
         {Case{R"({"innermostCullingRadius": "2500"})", 2500}, Case{R"({"innermostCullingRadius": 2500})", 2500},
          Case{R"({"innermostCullingRadius": -5})", 1500}, Case{R"({})", 1500}}) {
        SCOPED_TRACE(c.config);
        if (service) service->shutdown();
        service.reset();
        {
            std::lock_guard lock(delaysMutex);
            delays.clear();
        }
        Json::Value config = parseJsonText(c.config);
        config["isEnabled"] = true;
        config["url"] = url("/t/single");
        start(config);
        // The first arming of the sampling timer serves as the sign that the configuration was
        // applied, so the radius has to be set by then.
        ASSERT_TRUE(waitUntil([&] { return !requestedDelays(Kind::SAMPLING).empty(); }));
        // The statistics hold the square: 2500 gives 6250000 and 1500 gives 2250000. sources.udp
        // is the same object in each row, so finding 1500 after the rows with 2500 shows that the
        // default is written again, not just left in place.
        EXPECT_EQ(sources.udp->getInnermostSquaredDistance(), c.radius * c.radius);
    }
}

TEST_F(TelemetryTest, BodiesCarryNoSecret) {
    const std::string relaySecret = "R3layS3cretBytes";
    auto loop = std::make_shared<EventLoop>();
    qavra::protobuf::PerSessionInfo perSession;
    auto session = std::make_shared<GlobalState>(loop, perSession, "session-1",
                                                 GlobalState::EncryptionInfo{relaySecret, 77, 60}, clock);
    session->setPlayerId(42);
    Json::Value config = parseJsonText(R"({"isEnabled": true, "key": ")" + KEY + R"("})");
    config["url"] = url("/t/single");
    config["urlBatch"] = url("/t/batch");
    start(config, [&](TelemetryService& s) { s.setGlobalState(session); });
    const auto seen = waitFor("POST", "/t/batch", 1);
    const Json::Value body = parseJsonText(seen[0].body);
    EXPECT_EQ(body["context"]["sessionId"], "session-1");
    // The relay session id may be reported, but the secret given next to it may not.
    EXPECT_EQ(body["context"]["relaySessionId"], 77);
    EXPECT_EQ(body["context"]["profileId"], 42);
    EXPECT_EQ(seen[0].body.find(relaySecret), std::string::npos);
    EXPECT_EQ(seen[0].body.find(KEY), std::string::npos);
    for (const auto& line : log.take()) EXPECT_EQ(line.find(KEY), std::string::npos) << line;
    service->shutdown();
    loop->enqueueShutdown();
}

TEST_F(TelemetryTest, ProfileValuesInTheSamples) {
    qavra::protobuf::PlayerProfile female;
    female.set_male(false);
    female.set_weight_in_grams(61000);
    Json::Value config = parseJsonText(R"({"isEnabled": true, "key": "k"})");
    config["url"] = url("/t/single");
    start(config, [&](TelemetryService& s) {
        s.setProfileInfo(female);
        // An empty ride session id counts as none, so the key must be absent, not present with an
        // empty string.
        s.setRideSessionId("");
        s.setActivityId(99);
    });
    const Json::Value first = parseJsonText(waitFor("POST", "/t/single", 1)[0].body);
    EXPECT_EQ(first["properties"]["gender"], "FEMALE");
    EXPECT_EQ(first["properties"]["weight"], 61000);
    EXPECT_EQ(first["properties"]["activityId"], "99");
    EXPECT_FALSE(first["properties"].isMember("rideSessionId"));
    EXPECT_FALSE(first["properties"].isMember("playerType"));
    EXPECT_EQ(first["anonymousId"], MACHINE_ID);  // no user id in the profile
    EXPECT_EQ(first["properties"]["isLoggedIn"], false);

    // The new profile replaces the old one as a whole: male is not set here, so "gender" has to
    // disappear, and the distinct id becomes "userId" and turns isLoggedIn on.
    qavra::protobuf::PlayerProfile unknown;
    unknown.set_mixpanel_distinct_id("user-5");
    service->setProfileInfo(unknown);
    service->setRideSessionId("ride-1");
    // Uploads already on their way still carry the old values, so this polls until the latest body
    // shows all the changes at once.
    const bool updated = waitUntil([&] {
        const auto seen = backend->requestsFor("POST", "/t/single");
        const Json::Value last = parseJsonText(seen.back().body);
        return last.get("userId", "").asString() == "user-5" && !last["properties"].isMember("gender") &&
               last["properties"].get("rideSessionId", "").asString() == "ride-1" &&
               last["properties"]["isLoggedIn"].asBool();
    });
    EXPECT_TRUE(updated);
}

TEST_F(TelemetryTest, SamplesInWorldAndConnectionQuality) {
    // Only the first sample comes from the timer; the others are final samples taken on demand.
    shorten = [](Kind kind, std::chrono::nanoseconds requested) -> std::chrono::nanoseconds {
        // Timer samples would count towards sampleCountInWorld and shift the uploads; an hour is
        // far longer than the test, and a requested 0 s still lets the first sample through.
        if ((kind == Kind::SAMPLING || kind == Kind::SENDING) && requested != 0s) return std::chrono::hours(1);
        return requested / 200;
    };
    auto loop = std::make_shared<EventLoop>();
    auto session = std::make_shared<GlobalState>(loop, qavra::protobuf::PerSessionInfo(), "s",
                                                 GlobalState::EncryptionInfo{}, clock);
    Json::Value config = parseJsonText(R"({"isEnabled": true, "key": "k"})");
    config["url"] = url("/t/single");
    config["urlBatch"] = url("/t/batch");
    // start() has to run before the quality is read, hence the lambda; with no session set yet the
    // quality is 0.
    EXPECT_EQ(0.0, [&] {
        start(config);
        return service->getConnectionQuality();
    }());
    waitFor("POST", "/t/batch", 1);
    service->setGlobalState(session);
    std::vector<std::string> counts;
    size_t uploads = 1;
    for (long long world : {5, 5, 5, 0, 5}) {
        session->setWorldId(world);
        service->lastSampleMetrics();
        const auto seen = waitFor("POST", "/t/batch", ++uploads);
        const Json::Value body = parseJsonText(seen.back().body);
        const Json::Value& properties = body["batch"][0]["properties"];
        EXPECT_EQ(properties["lastTelemetry"], true);
        counts.push_back(properties.isMember("sampleCountInWorld") ? properties["sampleCountInWorld"].asString()
                                                                   : "absent");
    }
    // The first sample in a world counts 0 and the next ones 1 and 2. World 0 means being in none,
    // so the key is absent, and coming back to 5 starts from 0 again.
    EXPECT_EQ(counts, (std::vector<std::string>{"0", "1", "2", "absent", "0"}));
    EXPECT_EQ(service->getConnectionQuality(), 1.0);  // no datagram lost
    service->shutdown();
    loop->enqueueShutdown();
}

// The upload's verdict, straight through the client.
TEST_F(TelemetryTest, UploadReplyJudgement) {
    struct Case {
        ScriptedAnswer answer;
        NetworkRequestOutcome outcome;
        std::string message;
    };
    // Success has to be the JSON boolean true: the string "true" is a failure. A textual "cause"
    // becomes the error message, while a cause of another type falls back to the general text. The
    // 503 answers are reported as HTTP_STATUS_BAD_REQUEST.
    const std::vector<Case> cases{
        {ScriptedAnswer().json(parseJsonText(R"({"success": true})")), NetworkRequestOutcome::OK, ""},
        {ScriptedAnswer().json(parseJsonText(R"({"success": "true"})")), NetworkRequestOutcome::HTTP_STATUS_BAD_REQUEST,
         "Failed to send telemetry"},
        {ScriptedAnswer().status(503).json(parseJsonText(R"({"cause": "maintenance"})")),
         NetworkRequestOutcome::HTTP_STATUS_BAD_REQUEST, "maintenance"},
        {ScriptedAnswer().status(503).json(parseJsonText(R"({"cause": {"x": 1}})")),
         NetworkRequestOutcome::HTTP_STATUS_BAD_REQUEST, "Failed to send telemetry"},
    };
    invoker = makeInvoker();
    moodycamel::ConcurrentQueue<TelemetryRestInvoker::AnalyticsEvent> analytics;
    moodycamel::ConcurrentQueue<HttpStatistics::EndpointEvent> endpoints;
    std::vector<TelemetryRestInvoker::TelemetryStatisticsSample> samples(1);
    for (const auto& c : cases) {
        backend->script("POST", "/t/judge", {c.answer});
        const auto reply = invoker
                               ->sendTelemetry(url("/t/judge"), "Authorization: Basic k", samples[0].state, samples,
                                               analytics, endpoints, false, false, false, false, "")
                               .get();
        EXPECT_EQ(reply->get_outcome(), c.outcome) << c.message;
        EXPECT_EQ(reply->get_error_message(), c.message);
    }
    // Nothing gathered in batch mode: no request.
    const auto empty = invoker
                           ->sendTelemetry(url("/t/judge"), "", samples[0].state, {}, analytics, endpoints, false,
                                           false, true, false, "")
                           .get();
    EXPECT_EQ(empty->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(empty->get_error_message(), "Empty JSON");
    EXPECT_EQ(backend->requestsFor("POST", "/t/judge").size(), cases.size());
}

// Body builders ------------------------------------------------------------------------------------------------

TEST(TelemetryBodyTest, EndpointPropertiesAndTheLoneUploadRecord) {
    // After the label come request id, status, error and time. A request that got no answer has id
    // and status 0, and both keys are left out.
    HttpStatistics::EndpointEvent failed("Get X", 0, 0, 28, 12);
    EXPECT_EQ(asParsed(TelemetryRestInvoker::buildEndpointPropertiesJson(failed)),
              parseJsonText(R"({"label": "Get X", "time": 12, "error": 28})"));
    // Only the low 32 bits of the request id are reported: 0x100000005 becomes 5. Error 0 is left
    // out.
    HttpStatistics::EndpointEvent notFound("Get Y", 0x100000005ULL, 404, 0, 3);
    EXPECT_EQ(asParsed(TelemetryRestInvoker::buildEndpointPropertiesJson(notFound)),
              parseJsonText(R"({"label": "Get Y", "time": 3, "requestId": 5, "status": 404})"));

    moodycamel::ConcurrentQueue<TelemetryRestInvoker::AnalyticsEvent> analytics;
    moodycamel::ConcurrentQueue<HttpStatistics::EndpointEvent> endpoints;
    TelemetryRestInvoker::StateStatisticsSample state;
    // An upload is itself recorded as an endpoint event. If that record alone justified a batch,
    // each upload would bring about the next one even with nothing to tell, so it goes back into
    // the queue until something else is there to send.
    endpoints.enqueue(HttpStatistics::EndpointEvent("Send Telemetry", 1, 200, 0, 5));
    EXPECT_EQ(TelemetryRestInvoker::buildTelemetryRequestBatch(state, {}, analytics, endpoints),
              Json::Value(Json::objectValue));
    EXPECT_EQ(endpoints.size_approx(), 1u);  // put back
    endpoints.enqueue(HttpStatistics::EndpointEvent("Get Z", 2, 200, 0, 5));
    EXPECT_EQ(TelemetryRestInvoker::buildTelemetryRequestBatch(state, {}, analytics, endpoints)["batch"].size(), 2u);

    // When a name occurs twice the later value wins.
    TelemetryRestInvoker::AnalyticsEvent repeated("R", {"k", "1", "k", "2"}, false);
    EXPECT_EQ(TelemetryRestInvoker::buildAnalyticsPropertiesJson(repeated), parseJsonText(R"({"k": "2"})"));
}

TEST(TelemetryBodyTest, MinimalContextTimestampsAndPowerSource) {
    TelemetryRestInvoker::StateStatisticsSample state;
    state.libraryVersion = "3";
    state.gameVersion = "?";
    state.machineId = "m";
    state.osInfo = fixedOs();
    // getMemberNames() returns sorted names, so the list is in alphabetical order. Fields that
    // were not set, such as the session id, must not appear as empty keys.
    EXPECT_EQ(TelemetryRestInvoker::buildTelemetryContextJson(state).getMemberNames(),
              (std::vector<std::string>{"direct", "gameVersion", "machineId", "os", "wexVersion"}));

    TelemetryRestInvoker::TelemetryStatisticsSample sample;
    sample.state.takenAt = std::chrono::steady_clock::time_point(1000s);
    sample.state.powerSourceType = 1u;
    Json::Value batch(Json::arrayValue);
    unsigned count = 0;
    // The sample was taken at steady time 1000 s and now is 1090 s, so it is 90 s old; its
    // timestamp has to be the system time less those 90 s, 1700000000. Steady time cannot be
    // turned into a date on its own, so the age is the link between the two clocks.
    const DateTime::TimePoint systemNow{std::chrono::seconds(1'700'000'090)};
    TelemetryRestInvoker::buildTelemetryEvents(batch, count, "sent", systemNow,
                                               std::chrono::steady_clock::time_point(1090s), {sample});
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(batch[0]["timestamp"], DateTime::toStringUtc(systemNow - 90s, DateTime::ISO_8601_FORMAT_UTC));
    EXPECT_EQ(batch[0]["properties"]["powerSourceType"], "POWERMETER");
    sample.state.powerSourceType = 7u;  // beyond the table: nothing reported
    EXPECT_FALSE(TelemetryRestInvoker::buildTelemetryPropertiesJson(sample).isMember("powerSourceType"));
}

}  // namespace
