// The membership, user file store, game storage, structured-events and asset patching clients against the
// loopback backend.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "BackendFixture.h"
#include "rest/ActionsRestInvoker.h"
#include "rest/AssetPatchingRestInvoker.h"
#include "rest/HFileRestInvoker.h"
#include "rest/MembershipServiceRestInvoker.h"
#include "rest/UserGameStorageServiceRestInvoker.h"
#include "telemetry/TelemetryService.h"

using namespace backend_test;

namespace {

// Used for Accept and Content-Type by the membership, file and asset manifest requests. Game
// storage and structured events use application/protobuf instead, so the two must not be mixed up
// in the tables below.
const std::string PROTOBUF = "application/x-protobuf-lite";
const std::string STORAGE_PATH = "/api/player-profile/user-game-storage/attributes";
const std::string EVENTS_PATH = "/api/actions-service/structured-events/batch";

// The backend's error message in serialized form. Some clients decode it and report the text
// inside, others pass the bytes on unchanged, and the tests use this helper for both.
std::string errorBody(const std::string& message) {
    qavra::protobuf::HErrorMessageProtobuf body;
    body.set_message(message);
    return body.SerializeAsString();
}

// Folder and name are fixed, because the tests tell files apart by id and content. An id of 0 is
// used for a file the backend has not stored yet.
qavra::protobuf::HFileProto file(long long id, const std::string& content) {
    qavra::protobuf::HFileProto f;
    f.set_id(id);
    f.set_folder("workouts");
    f.set_name("w.zwo");
    f.set_content(content);
    return f;
}

// The telemetry configuration's structured-events address, as the test sets it.
class EventsAddress {
public:
    // The test sets the address while a worker thread may be reading it for an upload, hence the
    // lock in both functions.
    void set(Optional<std::string> value) {
        std::lock_guard lock(mutex);
        address = std::move(value);
    }
    // Returns a copy made under the lock; a reference would be read after the lock is gone.
    Optional<std::string> get() {
        std::lock_guard lock(mutex);
        return address;
    }

private:
    std::mutex mutex;
    Optional<std::string> address;
};

// Holds one client of each kind, connected to the loopback backend. The file client uses the
// sequential queue and the others the concurrent one. The clients are built anew for each test, so
// no test sees another's state.
class PlatformClients : public ServiceClientTest {
protected:
    void SetUp() override {
        // The base class has to be set up first, because the lines below already use its queues
        // and the backend's address.
        ServiceClientTest::SetUp();
        membership = std::make_unique<MembershipServiceRestInvoker>(concurrent(), url(""));
        files = std::make_unique<HFileRestInvoker>(sequential(), url(""));
        storage = std::make_unique<UserGameStorageServiceRestInvoker>(concurrent(), url(""));
        // The client gets a function rather than an address, so a test can change the address
        // after the client is built.
        actions = std::make_unique<ActionsRestInvoker>(concurrent(), url(""), [this] { return eventsAddress.get(); });
        assets = std::make_unique<AssetPatchingRestInvoker>(concurrent(), url(""));
    }
    // Declared before actions and so destroyed after it: the function given to that client reads
    // this member through the captured fixture pointer.
    EventsAddress eventsAddress;
    std::unique_ptr<MembershipServiceRestInvoker> membership;
    std::unique_ptr<HFileRestInvoker> files;
    std::unique_ptr<UserGameStorageServiceRestInvoker> storage;
    std::unique_ptr<ActionsRestInvoker> actions;
    std::unique_ptr<AssetPatchingRestInvoker> assets;
};

// Sets each plan filter. The statuses are given as s2, s1 and expected on the wire as s1, s2, so
// their order here has no effect on the request.
FetchMembershipPlansParams fullPlans() {
    FetchMembershipPlansParams p;
    p.countryCode = "GB";
    p.statuses = {"s2", "s1"};
    p.currencyCode = "GBP";
    p.includePlus = true;
    p.features = {"f1"};
    return p;
}

TEST_F(PlatformClients, MembershipRequestsGoOutAsTheServiceExpects) {
    const std::string json = R"({"synced": true})";
    FetchMembershipPlansParams statusesOnly;
    statusesOnly.statuses = {"zeta", "alpha"};
    // A filter that is set but empty differs from one that is not set: the first is sent as
    // "countryCode=" and includePlus=false is written out, while an unset one leaves no parameter.
    FetchMembershipPlansParams emptyValues;
    emptyValues.countryCode = "";
    emptyValues.includePlus = false;
    emptyValues.features = {""};
    // Each row gives a name, method, path, query, Accept, Content-Type, body, the request's title,
    // the scripted answer and the call. std::nullopt stands for no body, an empty string for a
    // body of zero bytes, and an empty header text for a header the client does not choose. The
    // answers can be empty because a protobuf message without required fields parses from zero
    // bytes. Resuming with an empty id is still sent, with an empty path segment.
    expectOnTheWire({
        {"subscription state", "GET", "/api/membership/profiles/me/membership-status", "", PROTOBUF, "",
         std::nullopt, "Fetch Subscription Status", ScriptedAnswer().body(""),
         [&] { return outcomeOf(membership->fetchSubscriptionState()); }},
        {"resume", "POST", "/api/membership/subscriptions/sub-9/actions/resume", "", PROTOBUF, "application/json",
         std::string(), "Resume Subscription", ScriptedAnswer().body(""),
         [&] { return outcomeOf(membership->resumeSubscription("sub-9")); }},
        {"resume without id", "POST", "/api/membership/subscriptions//actions/resume", "", PROTOBUF,
         "application/json", std::string(), "Resume Subscription", ScriptedAnswer().body(""),
         [&] { return outcomeOf(membership->resumeSubscription("")); }},
        {"all plan filters", "GET", "/api/membership/membership-plans",
         "countryCode=GB&currencyCode=GBP&feature=f1&includePlus=true&status=s1&status=s2", PROTOBUF, "",
         std::nullopt, "Fetch Membership Plans", ScriptedAnswer().body(""),
         [&] { return outcomeOf(membership->fetchMembershipPlans(fullPlans())); }},
        {"no plan filter", "GET", "/api/membership/membership-plans", "", PROTOBUF, "", std::nullopt,
         "Fetch Membership Plans", ScriptedAnswer().body(""),
         [&] { return outcomeOf(membership->fetchMembershipPlans({})); }},
        {"statuses only", "GET", "/api/membership/membership-plans", "status=alpha&status=zeta", PROTOBUF, "",
         std::nullopt, "Fetch Membership Plans", ScriptedAnswer().body(""),
         [&] { return outcomeOf(membership->fetchMembershipPlans(statusesOnly)); }},
        {"empty values", "GET", "/api/membership/membership-plans", "countryCode=&feature=&includePlus=false",
         PROTOBUF, "", std::nullopt, "Fetch Membership Plans", ScriptedAnswer().body(""),
         [&] { return outcomeOf(membership->fetchMembershipPlans(emptyValues)); }},
        {"gate with country", "GET", "/api/membership/profiles/me/feature-gate-access", "countryCode=DE&feature=maps",
         PROTOBUF, "", std::nullopt, "Fetch Feature Gate Access", ScriptedAnswer().body(""),
         [&] { return outcomeOf(membership->fetchFeatureGateAccessDecision({"maps", "DE"})); }},
        {"gate with empty feature", "GET", "/api/membership/profiles/me/feature-gate-access", "feature=", PROTOBUF,
         "", std::nullopt, "Fetch Feature Gate Access", ScriptedAnswer().body(""),
         [&] { return outcomeOf(membership->fetchFeatureGateAccessDecision({})); }},
        {"force sync", "POST", "/api/membership/profiles/me/membership-status/actions/force-sync", "",
         "application/json", "", std::string(), "Force Feature Gate Sync",
         ScriptedAnswer().json(qavra::test::parseJsonText(json)),
         [&] { return outcomeOf(membership->forceFeatureGateSync()); }},
    });
}

TEST_F(PlatformClients, MembershipRepliesParseOrFail) {
    qavra::protobuf::membership::SubscriptionState state;
    state.set_subscription_id("sub-1");
    // The backend hands out the scripted answers in order, one per request. Each call below waits
    // for its response before the next one starts, so the order of the calls decides which answer
    // each of them gets.
    backend->script("GET", "/api/membership/profiles/me/membership-status",
                    {ScriptedAnswer().body(state.SerializeAsString()),
                     ScriptedAnswer().status(403).body(errorBody("no membership")),
                     ScriptedAnswer().status(404).body("plain"), ScriptedAnswer().body("\xff\xff")});
    const auto good = membership->fetchSubscriptionState().get();
    ASSERT_EQ(good->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(good->get_payload().subscription_id(), "sub-1");
    const auto refused = membership->fetchSubscriptionState().get();
    EXPECT_EQ(refused->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_FORBIDDEN);
    // The 403 body decodes as an error message, so its text is reported. The next body, "plain",
    // does not decode and is passed on as it stands.
    EXPECT_EQ(refused->get_error_message(), "no membership");
    const auto missing = membership->fetchSubscriptionState().get();
    EXPECT_EQ(missing->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND);
    EXPECT_EQ(missing->get_error_message(), "plain");
    const auto garbled = membership->fetchSubscriptionState().get();
    // The status was a success but the body is no valid message, so the failure comes from
    // decoding and has its own fixed text.
    EXPECT_EQ(garbled->get_outcome(), NetworkRequestOutcome::PROTOBUF_FAILURE_TO_DECODE);
    EXPECT_EQ(garbled->get_error_message(), "Failed to decode protobuf");

    backend->script("POST", "/api/membership/profiles/me/membership-status/actions/force-sync",
                    {ScriptedAnswer().body("")});
    // Force sync expects JSON, unlike the other membership calls. An empty body is therefore a
    // parse failure here, where the protobuf calls would read it as an empty message.
    const auto sync = membership->forceFeatureGateSync().get();
    EXPECT_EQ(sync->get_outcome(), NetworkRequestOutcome::JSON_PARSING_ERROR);
    EXPECT_EQ(sync->get_error_message(), "Error parsing json");
}

TEST_F(PlatformClients, FileStoreRequestsGoOutAsTheServiceExpects) {
    // An empty folder leaves the parameter out and lists everything. Ids go into the path as
    // signed decimals, so -42 is sent as it is. Creating an empty file message sends a body of
    // zero bytes, still with its Content-Type. Update and erase expect no content back, so they
    // set no Accept and count a 204 as success.
    expectOnTheWire({
        {"list all", "GET", "/api/hfiles/list", "", PROTOBUF, "", std::nullopt, "List HFiles",
         ScriptedAnswer().body(""), [&] { return outcomeOf(files->list("")); }},
        {"list folder", "GET", "/api/hfiles/list", "folder=plans/2024", PROTOBUF, "", std::nullopt, "List HFiles",
         ScriptedAnswer().body(""), [&] { return outcomeOf(files->list("plans/2024")); }},
        {"download", "GET", "/api/hfiles/42/download", "", "application/octet-stream", "", std::nullopt,
         "Download HFile", ScriptedAnswer().body("c"), [&] { return outcomeOf(files->download(42)); }},
        {"download negative", "GET", "/api/hfiles/-42/download", "", "application/octet-stream", "", std::nullopt,
         "Download HFile", ScriptedAnswer().body("c"), [&] { return outcomeOf(files->download(-42)); }},
        {"create", "POST", "/api/hfiles", "", PROTOBUF, PROTOBUF, file(0, "abc").SerializeAsString(), "Create HFile",
         ScriptedAnswer().body(file(7, "").SerializeAsString()),
         [&] { return outcomeOf(files->create(file(0, "abc"))); }},
        {"create empty", "POST", "/api/hfiles", "", PROTOBUF, PROTOBUF, std::string(), "Create HFile",
         ScriptedAnswer().body(""), [&] { return outcomeOf(files->create({})); }},
        {"update", "PUT", "/api/hfiles", "", "", PROTOBUF, file(42, "new").SerializeAsString(), "Update HFile",
         ScriptedAnswer().status(204), [&] { return outcomeOf(files->update(file(42, "new"))); }},
        {"erase", "DELETE", "/api/hfiles/42", "", "", "", std::nullopt, "Erase HFile", ScriptedAnswer().status(204),
         [&] { return outcomeOf(files->erase(42)); }},
    });
}

TEST_F(PlatformClients, FileStoreRepliesConvertByOperation) {
    qavra::protobuf::HFilesProto listing;
    *listing.add_h_file() = file(1, "one");
    *listing.add_h_file() = file(2, "two");
    backend->script("GET", "/api/hfiles/list",
                    {ScriptedAnswer().body(listing.SerializeAsString()), ScriptedAnswer().body(""),
                     ScriptedAnswer().status(410).body(errorBody("folder gone"))});
    const auto two = files->list("").get();
    ASSERT_EQ(two->get_outcome(), NetworkRequestOutcome::OK);
    // A fatal check, because reading the second file of a shorter list would be out of range.
    ASSERT_EQ(two->get_payload().h_file_size(), 2);
    EXPECT_EQ(two->get_payload().h_file(1).content(), "two");
    // Zero bytes are a valid listing with no files, so this is a success and not a decoding
    // failure.
    const auto none = files->list("").get();
    ASSERT_EQ(none->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(none->get_payload().h_file_size(), 0);
    const auto gone = files->list("").get();
    EXPECT_EQ(gone->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_GONE);
    EXPECT_EQ(gone->get_error_message(), "folder gone");

    // The length is given because the content holds a zero byte: without it the string would end
    // after two bytes. The download must return all six unchanged.
    const std::string content("\x1f\x8b\0zip", 6);
    backend->script("GET", "/api/hfiles/9/download",
                    {ScriptedAnswer().body(content), ScriptedAnswer().status(404).body(errorBody("no file"))});
    EXPECT_EQ(files->download(9).get()->get_payload(), content);
    // Only the protobuf operations decode the backend's error body.
    const auto missing = files->download(9).get();
    EXPECT_EQ(missing->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND);
    EXPECT_EQ(missing->get_error_message(), errorBody("no file"));

    // The client returns the file as the backend stored it, so id and content come from the
    // answer, 7 and "stored", and not from the request.
    backend->script("POST", "/api/hfiles", {ScriptedAnswer().body(file(7, "stored").SerializeAsString())});
    const auto created = files->create(file(0, "x")).get();
    ASSERT_EQ(created->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(created->get_payload().id(), 7);
    EXPECT_EQ(created->get_payload().content(), "stored");
}

TEST_F(PlatformClients, GameStorageRequestsCarryThePlayerAndKeysInOrder) {
    using Key = UserGameStorageAttributeKey;
    // Contains a zero byte, so a client that treated the data as a C string would send one byte of
    // the three.
    const std::vector<char> bytes{'\x08', '\0', '\x01'};
    // A key is sent as n=number, followed by a colon and the name if it has one; %3A is the
    // escaped colon. Key 7 without a name gives n=7, with an empty name n=7%3A, so the two stay
    // distinct. Keys keep the order of the call and are not merged: 7 comes before 3, and the
    // repeated key is sent twice. Blank and slash in a name are escaped as %20 and %2F.
    expectOnTheWire({
        {"save", "POST", STORAGE_PATH, "", "application/protobuf", "application/protobuf", std::string("\x08\0\x01", 3),
         "Save User Game Attributes", ScriptedAnswer().body("r"), [&] { return outcomeOf(storage->save(bytes)); }},
        {"fetch one", "GET", STORAGE_PATH, "cid=123&n=7", "application/protobuf", "", std::nullopt,
         "Fetch User Game Attributes", ScriptedAnswer().body(""),
         [&] { return outcomeOf(storage->fetch(123, {Key{7, std::nullopt}})); }},
        {"fetch named", "GET", STORAGE_PATH, "cid=123&n=7%3Aspeed&n=3", "application/protobuf", "", std::nullopt,
         "Fetch User Game Attributes", ScriptedAnswer().body(""),
         [&] { return outcomeOf(storage->fetch(123, {Key{7, "speed"}, Key{3, std::nullopt}})); }},
        {"delete escaped", "DELETE", STORAGE_PATH, "cid=-5&n=-2%3Aa%20b%2Fc&n=7%3A&n=7%3A", "application/protobuf",
         "", std::nullopt, "Delete User Game Attributes", ScriptedAnswer().body(""),
         [&] { return outcomeOf(storage->remove(-5, {Key{-2, "a b/c"}, Key{7, ""}, Key{7, ""}})); }},
    });
}

TEST_F(PlatformClients, GameStorageGuardsAndRawReplies) {
    displaced->store(true);  // the guards come first, before the displaced check
    // Each future is stored with the message it should carry, and that text also labels the checks
    // in the loop.
    std::vector<std::pair<std::string, NetworkResponseFuture<std::vector<char>>>> guards;
    guards.emplace_back("No attributes to save", storage->save({}));
    guards.emplace_back("No attributes to delete", storage->remove(1, {}));
    guards.emplace_back("No attributeKeys to fetch", storage->fetch(1, {}));
    // Cleared again because the fetches further down must really reach the backend.
    displaced->store(false);
    for (auto& [text, future] : guards) {
        // The refusal has to be ready at once, without a trip through the queue. The assertion
        // also keeps get from blocking if it is not.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << text;
        const auto response = future.get();
        EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::INVALID_ARGUMENT);
        EXPECT_EQ(response->get_error_message(), text);
    }
    // None of the three refused calls may have produced a request.
    EXPECT_TRUE(backend->requests().empty());

    backend->script("GET", STORAGE_PATH,
                    {ScriptedAnswer().body(std::string("a\0b", 3)), ScriptedAnswer().body(""),
                     ScriptedAnswer().status(404).body(errorBody("unknown"))});
    const std::vector<UserGameStorageAttributeKey> key{{1, std::nullopt}};
    // The parentheses are needed: the preprocessor would otherwise take the commas inside the
    // braces as separators of macro arguments.
    EXPECT_EQ(storage->fetch(1, key).get()->get_payload(), (std::vector<char>{'a', '\0', 'b'}));
    const auto empty = storage->fetch(1, key).get();
    // An empty body is a success with no bytes. Only the status decides between success and
    // failure, since this client does not decode what it gets.
    ASSERT_EQ(empty->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_TRUE(empty->get_payload().empty());
    // The error body is handed on as text, not decoded.
    const auto missing = storage->fetch(1, key).get();
    EXPECT_EQ(missing->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND);
    EXPECT_EQ(missing->get_error_message(), errorBody("unknown"));
}

TEST_F(PlatformClients, StructuredEventsFollowTheConfiguredAddress) {
    backend->setDefault("POST", EVENTS_PATH, ScriptedAnswer().body("ack"));
    backend->setDefault("POST", "/elsewhere/events", ScriptedAnswer().body(""));
    struct Case {
        Optional<std::string> address;
        std::string path;
    };
    // No address and an empty address both fall back to the service's own path. A configured one
    // is used whole, in place of the base address and path.
    for (const auto& c : std::vector<Case>{{{}, EVENTS_PATH},
                                           {std::string(), EVENTS_PATH},
                                           {url("/elsewhere/events"), "/elsewhere/events"}}) {
        // Clears the requests of the previous round, so that only finds exactly the one sent in
        // this round.
        backend->resetRecord();
        eventsAddress.set(c.address);
        const auto response = actions->sendStructuredEvents({'e', '\0', 'v'}).get();
        ASSERT_EQ(response->get_outcome(), NetworkRequestOutcome::OK);
        // The two paths answer differently, so the payload also shows which of them was reached.
        EXPECT_EQ(std::string(response->get_payload().begin(), response->get_payload().end()),
                  c.path == EVENTS_PATH ? "ack" : "");
        const auto request = only("POST", c.path);
        EXPECT_EQ(request.body, std::string("e\0v", 3));
        EXPECT_EQ(request.header("Content-Type"), "application/protobuf");
        EXPECT_EQ(request.header("Accept"), "*/*");
        // The token goes to a configured address too.
        EXPECT_EQ(request.header("Authorization").rfind("Bearer ", 0), 0u);
    }
}

TEST_F(PlatformClients, StructuredEventsAddressIsChosenWhenTheUploadRuns) {
    // With a single worker, one blocked task holds up the whole queue. That lets the test place an
    // upload in the queue and change the address before it runs.
    auto queue = singleWorker(HttpConnection::CONCURRENT);
    ActionsRestInvoker oneWorker(queue, url(""), [this] { return eventsAddress.get(); });
    eventsAddress.set({});
    backend->setDefault("POST", "/late/events", ScriptedAnswer().body(""));
    // Must exist before the upload is queued; otherwise the worker could run it with the old
    // address.
    WorkerGate gate(*queue);
    auto pending = oneWorker.sendStructuredEvents({});
    // The upload was requested while no address was set, yet it has to go to this one: the address
    // is read when the worker runs the upload, not when the caller asks for it.
    eventsAddress.set(url("/late/events"));
    // Has to come before waiting on the future, as the queue's only worker is held until then.
    gate.release();
    EXPECT_EQ(outcomeOf(std::move(pending)), NetworkRequestOutcome::OK);
    EXPECT_EQ(only("POST", "/late/events").body, "");
    EXPECT_TRUE(backend->requestsFor("POST", EVENTS_PATH).empty());

    backend->script("POST", "/late/events", {ScriptedAnswer().status(400).body("bad batch")});
    // Sent through the fixture's own client, which reads the same address object and so also uses
    // the late path.
    const auto refused = actions->sendStructuredEvents({'x'}).get();
    EXPECT_EQ(refused->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_BAD_REQUEST);
    EXPECT_EQ(refused->get_error_message(), "bad batch");
    EXPECT_FALSE(refused->get_result());
}

// Gives the telemetry service a constant machine id. getValue returns a reference to the member,
// so the object has to outlive whoever holds that reference.
class FixedMachineId : public MachineIdProvider {
public:
    const std::string& getValue() const override { return id; }
    std::string id = "2-0a0b0c0d-1111-2222-3333-444455556666";
};

// As the library wires it: the address comes from the telemetry configuration the backend sends.
TEST_F(PlatformClients, StructuredEventsUseTheTelemetryConfiguration) {
    Json::Value config;
    config["isEnabled"] = true;
    config["url"] = url("/t/upload");
    config["structuredEventsUrl"] = url("/configured/events");
    backend->setDefault("GET", "/api/telemetry/config", ScriptedAnswer().json(config));
    backend->setDefault("POST", "/configured/events", ScriptedAnswer().body(""));
    backend->setDefault("POST", EVENTS_PATH, ScriptedAnswer().body(""));
    auto telemetry = std::make_shared<TelemetryService>(
        std::make_shared<TelemetryRestInvoker>(genericQueue(), sequential(), url("")),
        TelemetryService::Sources{factory->getHttpStatistics(), std::make_shared<UdpStatistics>(),
                                  std::make_shared<TcpStatistics>(), std::make_shared<WorldClockStatistics>(),
                                  std::make_shared<WorldAttributeStatistics>(), std::make_shared<ResourcesStatistics>(),
                                  std::make_shared<LanExerciseDeviceStatistics>(),
                                  std::make_shared<AuxiliaryControllerStatistics>()},
        std::make_shared<FixedMachineId>(), "?");
    // The source is tied to the telemetry service and is asked again for each upload, so this one
    // client follows the address as the configuration arrives.
    ActionsRestInvoker wired(concurrent(), url(""), structuredEventsUrlSource(telemetry));

    // Nothing has been fetched yet, so the address is empty and the upload goes to the service's
    // default path.
    EXPECT_EQ(outcomeOf(wired.sendStructuredEvents({'a'})), NetworkRequestOutcome::OK);
    EXPECT_EQ(backend->requestsFor("POST", EVENTS_PATH).size(), 1u);
    telemetry->initialize("1.0.0");
    // initialize fetches the configuration in the background, so the test polls for the address,
    // at most 400 times 25 ms or 10 seconds. The assertion after the loop tells a timeout apart
    // from a wrong destination.
    for (int i = 0; i < 400 && telemetry->getStructuredEventsUrl().getValue().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(telemetry->getStructuredEventsUrl().getValue(), url("/configured/events"));
    EXPECT_EQ(outcomeOf(wired.sendStructuredEvents({'b'})), NetworkRequestOutcome::OK);
    // The body "b" shows that only the second upload came here.
    EXPECT_EQ(only("POST", "/configured/events").body, "b");
    // Stops the service's background work while the backend and the queues of the fixture still
    // exist.
    telemetry->shutdown();
}

TEST_F(PlatformClients, AssetRequestsGoOutAsTheServiceExpects) {
    const std::string json = R"({"name": "a"})";
    // The manifest's version and hash are each optional: std::nullopt leaves the parameter out, an
    // empty version is sent as "gameVersion=". Info and asset take a complete address, not a path
    // below the service, and a query already in it is kept. The manifest hash is the one protobuf
    // answer here that cannot be empty.
    expectOnTheWire({
        {"manifest", "GET", "/api/game-asset-patching-service/manifest", "", PROTOBUF, "", std::nullopt,
         "Get Asset Manifest", ScriptedAnswer().body(""),
         [&] { return outcomeOf(assets->fetchManifest(std::nullopt, std::nullopt)); }},
        {"manifest by hash", "GET", "/api/game-asset-patching-service/manifest", "hash=h1", PROTOBUF, "",
         std::nullopt, "Get Asset Manifest", ScriptedAnswer().body(""),
         [&] { return outcomeOf(assets->fetchManifest(std::nullopt, "h1")); }},
        {"manifest by both", "GET", "/api/game-asset-patching-service/manifest", "gameVersion=&hash=h1", PROTOBUF,
         "", std::nullopt, "Get Asset Manifest", ScriptedAnswer().body(""),
         [&] { return outcomeOf(assets->fetchManifest("", "h1")); }},
        {"manifest hash", "GET", "/api/game-asset-patching-service/manifest/hash", "", PROTOBUF, "", std::nullopt,
         "Get Asset Manifest Hash", ScriptedAnswer().body(std::string("\x0a\x01h", 3)),
         [&] { return outcomeOf(assets->getManifestHash()); }},
        {"asset info", "GET", "/cdn/info", "v=1", "application/json", "", std::nullopt, "Get Asset Info",
         ScriptedAnswer().json(qavra::test::parseJsonText(json)),
         [&] { return outcomeOf(assets->getAssetInfo(url("/cdn/info?v=1"))); }},
        {"asset", "GET", "/cdn/a.bin", "", "application/octet-stream", "", std::nullopt, "Get Asset",
         ScriptedAnswer().body("bytes"), [&] { return outcomeOf(assets->getAsset(url("/cdn/a.bin"))); }},
    });
}

TEST_F(PlatformClients, AssetRepliesFollowRedirectsAndReportFailures) {
    // The client follows the redirect by itself, so the caller sees only the final answer and
    // never the 302.
    backend->script("GET", "/cdn/moved", {ScriptedAnswer().status(302).header("Location", url("/cdn/target"))});
    backend->script("GET", "/cdn/target", {ScriptedAnswer().body(std::string("as\0set", 6))});
    const auto moved = assets->getAsset(url("/cdn/moved")).get();
    ASSERT_EQ(moved->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(moved->get_payload(), std::string("as\0set", 6));

    // One script for the whole pattern: the three different paths requested below take its answers
    // in turn, so their order must match.
    backend->script("GET", "/cdn/*", {ScriptedAnswer().body(""), ScriptedAnswer().status(404).body("no asset"),
                                      ScriptedAnswer().body("not json")});
    const auto empty = assets->getAsset(url("/cdn/e")).get();
    ASSERT_EQ(empty->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_TRUE(empty->get_payload().empty());
    const auto missing = assets->getAsset(url("/cdn/m")).get();
    EXPECT_EQ(missing->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND);
    EXPECT_EQ(missing->get_error_message(), "no asset");
    // The third answer arrives with a good status, but info is expected to be JSON, so the text
    // fails in parsing.
    EXPECT_EQ(assets->getAssetInfo(url("/cdn/i")).get()->get_outcome(), NetworkRequestOutcome::JSON_PARSING_ERROR);

    qavra::protobuf::assets::AssetManifest unchanged;
    unchanged.set_no_change(true);
    backend->script("GET", "/api/game-asset-patching-service/manifest",
                    {ScriptedAnswer().body(unchanged.SerializeAsString())});
    // A manifest that says only that nothing changed is a success with no assets. Callers have to
    // look at no_change before they take the empty list for the real one.
    const auto manifest = assets->fetchManifest("1.0", std::nullopt).get();
    ASSERT_EQ(manifest->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_TRUE(manifest->get_payload().no_change());
    EXPECT_EQ(manifest->get_payload().assets_size(), 0);
    // The hash is a required field.
    backend->script("GET", "/api/game-asset-patching-service/manifest/hash", {ScriptedAnswer().body("")});
    EXPECT_EQ(assets->getManifestHash().get()->get_outcome(), NetworkRequestOutcome::PROTOBUF_FAILURE_TO_DECODE);
}

TEST_F(PlatformClients, DisplacedSessionRefusesEveryRequest) {
    // Fetch and remove need at least one key and save at least one byte. With empty arguments
    // their own checks would answer first with INVALID_ARGUMENT, and the displaced session would
    // not be tested.
    const std::vector<UserGameStorageAttributeKey> key{{1, std::nullopt}};
    // Lists the calls of all five clients; a new request method needs a row here as well. Calls
    // without an argument check of their own, such as create or sendStructuredEvents, can be given
    // empty values.
    expectRefusedWhileDisplaced({
        {"subscription", [&] { return outcomeOf(membership->fetchSubscriptionState()); }},
        {"resume", [&] { return outcomeOf(membership->resumeSubscription("s")); }},
        {"plans", [&] { return outcomeOf(membership->fetchMembershipPlans({})); }},
        {"gate", [&] { return outcomeOf(membership->fetchFeatureGateAccessDecision({})); }},
        {"sync", [&] { return outcomeOf(membership->forceFeatureGateSync()); }},
        {"list", [&] { return outcomeOf(files->list("")); }},
        {"download", [&] { return outcomeOf(files->download(1)); }},
        {"create", [&] { return outcomeOf(files->create({})); }},
        {"update", [&] { return outcomeOf(files->update({})); }},
        {"erase", [&] { return outcomeOf(files->erase(1)); }},
        {"save", [&] { return outcomeOf(storage->save({'x'})); }},
        {"fetch", [&] { return outcomeOf(storage->fetch(1, key)); }},
        {"remove", [&] { return outcomeOf(storage->remove(1, key)); }},
        {"events", [&] { return outcomeOf(actions->sendStructuredEvents({})); }},
        {"manifest", [&] { return outcomeOf(assets->fetchManifest(std::nullopt, std::nullopt)); }},
        {"hash", [&] { return outcomeOf(assets->getManifestHash()); }},
        {"info", [&] { return outcomeOf(assets->getAssetInfo(url("/i"))); }},
        {"asset", [&] { return outcomeOf(assets->getAsset(url("/a"))); }},
    });
}

}  // namespace
