// The firmware update, device lock and head-unit clients against the loopback backend, and the firmware
// reply parsers on their own.
#include <gtest/gtest.h>

#include <tuple>

#include "BackendFixture.h"
#include "rest/DLockRestInvoker.h"
#include "rest/FirmwareUpdateRestInvoker.h"
#include "rest/HeadUnitBffRestInvoker.h"

using namespace backend_test;

namespace {

const std::string JSON = "application/json";

// Gives each test fresh clients that point at the loopback backend. The firmware client is built
// on the sequential executor, the lock and head-unit clients on the concurrent one.
class DeviceClients : public ServiceClientTest {
protected:
    void SetUp() override {
        ServiceClientTest::SetUp();
        firmware = std::make_unique<FirmwareUpdateRestInvoker>(sequential(), url(""));
        lock = std::make_unique<DLockRestInvoker>(concurrent(), url(""));
        headUnit = std::make_unique<HeadUnitBffRestInvoker>(concurrent(), url(""));
    }
    std::unique_ptr<FirmwareUpdateRestInvoker> firmware;
    std::unique_ptr<DLockRestInvoker> lock;
    std::unique_ptr<HeadUnitBffRestInvoker> headUnit;
};

TEST_F(DeviceClients, RequestsGoOutAsTheServicesExpect) {
    // The second device has only empty fields, which must be sent as empty strings rather than
    // left out of the JSON.
    const std::vector<model::FirmwareRequest> devices{{"1.2", "hw3", "trainer", "SN1"}, {"", "", "", ""}};
    // The zero byte and 0xff show that binary bodies are sent by length and unchanged. The
    // expected strings below pass a length of 3 for the same reason: built from the literal alone,
    // they would end at the zero byte.
    const std::vector<unsigned char> chunk{0x01, 0x00, 0xff};
    const std::vector<unsigned char> challenge{0xca, 0x00, 0xfe};
    const auto object = ScriptedAnswer().json(parseJsonText("{}"));
    // In each row std::nullopt stands for a request without a body, while an empty string stands
    // for a POST whose body is empty. The scripted answer has the shape the call can parse, an
    // object or a list, so that the call itself succeeds. getBff appends its argument to the base
    // path unchanged: "/sections/home?tab=2" arrives as a path plus a query, "sections" runs
    // straight into the base as "/api/head-unit-bffsections", and an empty argument requests the
    // base itself.
    expectOnTheWire({
        {"release", "GET", "/api/dfu/release", "deviceType=trainer&version=1.2.3", JSON, "", std::nullopt,
         "Get Release", object, [&] { return outcomeOf(firmware->getFirmwareRelease("trainer", "1.2.3")); }},
        {"release of empty type", "GET", "/api/dfu/release", "deviceType=&version=", JSON, "", std::nullopt,
         "Get Release", object, [&] { return outcomeOf(firmware->getFirmwareRelease("", "")); }},
        {"all releases", "GET", "/api/dfu/all-releases/", "deviceType=hub", JSON, "", std::nullopt,
         "Get All Releases", object, [&] { return outcomeOf(firmware->getAllFirmwareReleases("hub")); }},
        {"updates", "POST", "/api/dfu/firmware-updates/", "", JSON, JSON,
         std::string(R"({"firmwareUpdateRequest":{"devices":[{"deviceSerial":"SN1","firmwareVersion":"1.2",)"
                     R"("hardwareVersion":"hw3","type":"trainer"},{"deviceSerial":"","firmwareVersion":"",)"
                     R"("hardwareVersion":"","type":""}]}})"),
         "Get Release Updates", ScriptedAnswer().json(parseJsonText("[]")),
         [&] { return outcomeOf(firmware->getFirmwareUpdates(devices)); }},
        {"updates for no device", "POST", "/api/dfu/firmware-updates/", "", JSON, JSON,
         std::string(R"({"firmwareUpdateRequest":{"devices":[]}})"), "Get Release Updates",
         ScriptedAnswer().json(parseJsonText("[]")), [&] { return outcomeOf(firmware->getFirmwareUpdates({})); }},
        {"diagnostics", "POST", "/api/dfu/chunks/dev-1/part_2", "", JSON, "application/octet-stream",
         std::string("\x01\x00\xff", 3), "Send Device Diagnostics", ScriptedAnswer().body(""),
         [&] { return outcomeOf(firmware->sendDeviceDiagnostics("dev-1", "part_2", chunk)); }},
        {"empty diagnostics", "POST", "/api/dfu/chunks/a/b", "", JSON, "application/octet-stream", std::string(),
         "Send Device Diagnostics", ScriptedAnswer().body("anything"),
         [&] { return outcomeOf(firmware->sendDeviceDiagnostics("a", "b", {})); }},
        {"challenge", "POST", "/api/d-lock-service/device/authenticate", "", "application/x-protobuf-lite",
         "application/x-protobuf-lite", std::string("\xca\x00\xfe", 3), "Authenticate Device",
         ScriptedAnswer().body(""), [&] { return outcomeOf(lock->challengeDevice(challenge)); }},
        {"empty challenge", "POST", "/api/d-lock-service/device/authenticate", "", "application/x-protobuf-lite",
         "application/x-protobuf-lite", std::string(), "Authenticate Device", ScriptedAnswer().body(""),
         [&] { return outcomeOf(lock->challengeDevice({})); }},
        {"carousel", "GET", "/api/head-unit-bff/carousels/for-you", "", JSON, "", std::nullopt,
         "Fetch For You Carousel", object, [&] { return outcomeOf(headUnit->fetchForYouCarousel()); }},
        {"section", "GET", "/api/head-unit-bff/sections/home", "tab=2", JSON, "", std::nullopt,
         "Fetch BFF Content Section", object, [&] { return outcomeOf(headUnit->getBff("/sections/home?tab=2")); }},
        {"section without slash", "GET", "/api/head-unit-bffsections", "", JSON, "", std::nullopt,
         "Fetch BFF Content Section", object, [&] { return outcomeOf(headUnit->getBff("sections")); }},
        {"base itself", "GET", "/api/head-unit-bff", "", JSON, "", std::nullopt, "Fetch BFF Content Section", object,
         [&] { return outcomeOf(headUnit->getBff("")); }},
    });
}

TEST_F(DeviceClients, FirmwareRepliesParseIntoRecords) {
    // The "extra" array is no known field and must not disturb parsing, although an array in a
    // known text field would fail the whole reply.
    backend->script("GET", "/api/dfu/release",
                    {ScriptedAnswer().json(parseJsonText(R"({"version": "2.0", "deviceType": "trainer",
                                                  "url": "https://f", "mustPassThrough": true, "notes": "n",
                                                  "extra": [1]})"))});
    const auto release = firmware->getFirmwareRelease("trainer", "1.0").get();
    // An assertion that ends the test, because the payload read below exists only after a
    // successful outcome.
    ASSERT_EQ(release->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(release->get_payload().getVersion(), "2.0");
    EXPECT_EQ(release->get_payload().getDeviceType(), "trainer");
    EXPECT_EQ(release->get_payload().getUrl(), "https://f");
    EXPECT_TRUE(release->get_payload().getMustPassThrough());
    EXPECT_EQ(release->get_payload().getNotes(), "n");

    // This reply wraps its records in "data" and uses snake_case keys, unlike the single release
    // above. The values exercise conversions: the number 12 becomes the text "12", is_forced 1
    // becomes true and null notes become an empty string.
    backend->script("GET", "/api/dfu/all-releases/",
                    {ScriptedAnswer().json(parseJsonText(R"({"data": [{"id": 9, "count_devices": 12, "version": "3",
                        "min_version": "1", "must_pass_through": false, "is_forced": 1, "notes": null,
                        "revision": "r", "created_date": "2024-01-02", "updated_date": "2024-02-03",
                        "display_name": "Three"}, null]})"))});
    const auto infos = firmware->getAllFirmwareReleases("trainer").get();
    ASSERT_EQ(infos->get_outcome(), NetworkRequestOutcome::OK);
    // The null element counts as a record, which makes two; the size is asserted first because
    // both indexes are used below.
    ASSERT_EQ(infos->get_payload().size(), 2u);
    auto info = infos->get_payload()[0];
    EXPECT_EQ(info.getId(), 9);
    EXPECT_EQ(info.getCountDevices(), "12");
    EXPECT_EQ(info.getMinVersion(), "1");
    EXPECT_TRUE(info.getIsForced());
    EXPECT_FALSE(info.getMustPassThrough());
    EXPECT_EQ(info.getNotes(), "");
    EXPECT_EQ(info.getCreatedDate(), "2024-01-02");
    EXPECT_EQ(info.getDisplayName(), "Three");
    // The null element has become a record with default values instead of being skipped.
    auto defaults = infos->get_payload()[1];
    EXPECT_EQ(defaults.getId(), 0);
    EXPECT_EQ(defaults.getVersion(), "");
}

// The parsers on their own: the JSON library's conversions, and every wrong shape a failure of the whole reply.
TEST(FirmwareParsers, ReleaseFieldsConvertOrFail) {
    // For rows with fails set, the other expected values are placeholders that are not compared.
    struct Case {
        const char* json;
        bool fails;
        std::string version;
        bool mustPassThrough;
    };
    // Scalars convert to text and numbers to flags: 12 gives "12", 3.0 gives "3.0", 2 gives true
    // and 0 gives false. Null gives the default, both for a field and for the whole reply. Arrays
    // and objects do not convert to text, text does not convert to a flag, and a reply that is an
    // array or a string is refused.
    for (const auto& c : std::vector<Case>{
             {R"({})", false, "", false},
             {R"(null)", false, "", false},
             {R"({"version": 12, "mustPassThrough": 2})", false, "12", true},
             {R"({"version": 1.5, "mustPassThrough": 0})", false, "1.5", false},
             {R"({"version": 3.0})", false, "3.0", false},
             {R"({"version": true})", false, "true", false},
             {R"({"version": null, "mustPassThrough": null})", false, "", false},
             {R"({"notes": ["a"]})", true, "", false},
             {R"({"version": {}})", true, "", false},
             {R"({"mustPassThrough": "yes"})", true, "", false},
             {R"([{"version": "1"}])", true, "", false},
             {R"("text")", true, "", false},
         }) {
        // Adds the row's JSON to failure messages, as the checks below would not otherwise tell
        // which row broke.
        SCOPED_TRACE(c.json);
        try {
            const auto release = FirmwareUpdateRestInvoker::parseFirmwareRelease(parseJsonText(c.json));
            // Reached only when the parser returned, just as the handler below is reached only
            // when it threw. A row therefore fails if it parses when it should not, or throws when
            // it should parse.
            EXPECT_FALSE(c.fails);
            EXPECT_EQ(release.getVersion(), c.version);
            EXPECT_EQ(release.getMustPassThrough(), c.mustPassThrough);
        } catch (const std::exception&) {
            EXPECT_TRUE(c.fails);
        }
    }
}

TEST(FirmwareParsers, ListsWalkArraysAndObjectsOnly) {
    struct Case {
        const char* json;
        bool fails;
        std::vector<std::string> versions;
    };
    // A list may also arrive as an object, whose values are walked in key order: "a" comes before
    // "z", so "first" precedes "last" despite the order in the text. A bare string, number or null
    // gives an empty list at the top level, yet a number or an array as an element fails.
    for (const auto& c : std::vector<Case>{
             {R"([{"version": "a"}, null, {"version": "b"}])", false, {"a", "", "b"}},
             {R"({"z": {"version": "last"}, "a": {"version": "first"}})", false, {"first", "last"}},
             {R"("single string")", false, {}},
             {R"(null)", false, {}},
             {R"(7)", false, {}},
             {R"([{"version": "a"}, 5])", true, {}},
             {R"([["nested"]])", true, {}},
         }) {
        SCOPED_TRACE(c.json);
        try {
            // One bad element discards the whole list: for the row with 5 as its second element
            // the parser throws before any version is collected here, although the first element
            // is valid.
            std::vector<std::string> versions;
            for (const auto& r : FirmwareUpdateRestInvoker::parseFirmwareReleaseList(parseJsonText(c.json))) {
                versions.push_back(r.getVersion());
            }
            EXPECT_FALSE(c.fails);
            EXPECT_EQ(versions, c.versions);
        } catch (const std::exception&) {
            EXPECT_TRUE(c.fails);
        }
    }
}

TEST(FirmwareParsers, ReleaseInfoIdsAndDataShape) {
    struct Case {
        const char* json;
        bool fails;
        std::vector<long long> ids;
    };
    // Numbers are cut to integers, so 2.9 gives 2; true gives 1 and a missing id gives 0. The
    // largest signed 64-bit value, 9223372036854775807, is accepted, while one more fails instead
    // of wrapping, as does 1e30. The text "7" is not converted. A missing or null "data" means an
    // empty list, but the records may not stand at the top level without it.
    for (const auto& c : std::vector<Case>{
             {R"({})", false, {}},
             {R"(null)", false, {}},
             {R"({"data": null})", false, {}},
             {R"({"data": [{"id": -3}, {"id": 2.9}, {"id": true}, {}]})", false, {-3, 2, 1, 0}},
             {R"({"data": [{"id": 9223372036854775807}]})", false, {9223372036854775807LL}},
             {R"({"data": [{"id": 9223372036854775808}]})", true, {}},
             {R"({"data": [{"id": 1e30}]})", true, {}},
             {R"({"data": [{"id": "7"}]})", true, {}},
             {R"({"data": [{"is_forced": "yes"}]})", true, {}},
             {R"({"data": ["element"]})", true, {}},
             {R"([{"id": 1}])", true, {}},
         }) {
        SCOPED_TRACE(c.json);
        try {
            std::vector<long long> ids;
            for (auto info : FirmwareUpdateRestInvoker::parseFirmwareReleaseInfoList(parseJsonText(c.json))) {
                ids.push_back(info.getId());
            }
            EXPECT_FALSE(c.fails);
            EXPECT_EQ(ids, c.ids);
        } catch (const std::exception&) {
            EXPECT_TRUE(c.fails);
        }
    }
}

// Outcome, text and whether a payload came.
using Result = std::tuple<NetworkRequestOutcome, std::string, bool>;
// Waits for the reply and folds it into one tuple, so that a single comparison covers outcome,
// message and payload presence. The message is read on success too, where it is expected to be
// empty.
template <typename T>
Result resultOf(NetworkResponseFuture<T> future) {
    const auto response = future.get();
    return {response->get_outcome(), response->get_error_message(), response->get_result() != nullptr};
}

TEST_F(DeviceClients, WrongShapesAndFailedRepliesReachTheCallerAsOutcomes) {
    // A reply that cannot be parsed gives this fixed text, whereas an HTTP error passes the
    // reply's body on as its message.
    const Result jsonFailure{NetworkRequestOutcome::JSON_PARSING_ERROR, "Error parsing json", false};
    struct Case {
        std::string name;
        ScriptedAnswer answer;
        // Stored as a callable so that the request goes out only when the loop reaches the row,
        // after its answer has been installed.
        std::function<Result()> call;
        Result expected;
    };
    // The arguments of these calls do not matter, since one default answer covers every path below
    // /api/dfu/.
    auto release = [&] { return resultOf(firmware->getFirmwareRelease("t", "v")); };
    auto infos = [&] { return resultOf(firmware->getAllFirmwareReleases("t")); };
    auto updates = [&] { return resultOf(firmware->getFirmwareUpdates({})); };
    // The last element is a constant, not read from the response, so the diagnostics rows compare
    // only the outcome and the message.
    auto diagnostics = [&] {
        const auto response = firmware->sendDeviceDiagnostics("a", "b", {}).get();
        return Result{response->get_outcome(), response->get_error_message(), false};
    };
    // An empty body with a success status is a parsing error for calls that expect JSON, although
    // a literal null would parse to defaults. Diagnostics accept any body, so only the status
    // decides there. Statuses 404 and 403 have outcomes of their own, while 500 is reported as an
    // unexpected response.
    const std::vector<Case> cases{
        {"array notes", ScriptedAnswer().json(parseJsonText(R"({"notes": ["a"]})")), release, jsonFailure},
        {"text id", ScriptedAnswer().json(parseJsonText(R"({"data": [{"id": "x"}]})")), infos, jsonFailure},
        {"number element", ScriptedAnswer().json(parseJsonText("[5]")), updates, jsonFailure},
        {"empty release", ScriptedAnswer().body(""), release, jsonFailure},
        {"empty updates", ScriptedAnswer().body(""), updates, jsonFailure},
        {"not found", ScriptedAnswer().status(404).body("no release"), infos,
         {NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND, "no release", false}},
        {"server error", ScriptedAnswer().status(500).body("oops"), updates,
         {NetworkRequestOutcome::UNEXPECTED_HTTP_RESPONSE, "oops", false}},
        {"diagnostics ignore the body", ScriptedAnswer().body("not json"), diagnostics,
         {NetworkRequestOutcome::OK, "", false}},
        {"diagnostics refused", ScriptedAnswer().status(403).body("no"), diagnostics,
         {NetworkRequestOutcome::HTTP_STATUS_FORBIDDEN, "no", false}},
    };
    for (const auto& c : cases) {
        backend->clearScripts();
        // The answer must be in place before the call below sends its request. The wildcard method
        // lets one rule serve the GET calls as well as the POST calls.
        backend->setDefault("*", "/api/dfu/*", c.answer);
        EXPECT_EQ(c.call(), c.expected) << c.name;
    }
}

TEST_F(DeviceClients, OpaqueAndJsonRepliesOfLockAndHeadUnit) {
    // The explicit length is needed because the data begins with a zero byte; built from the
    // literal alone, the string would be empty.
    const std::string answer("\x00\x01\x00\x02", 4);
    // The three answers are used up in order, one for each challengeDevice call below, so adding
    // or moving a call shifts which answer it receives.
    backend->script("POST", "/api/d-lock-service/device/authenticate",
                    {ScriptedAnswer().body(answer), ScriptedAnswer().body(""),
                     ScriptedAnswer().status(403).body("locked")});
    const auto whole = lock->challengeDevice({1}).get();
    ASSERT_EQ(whole->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(whole->get_payload(), (std::vector<unsigned char>{0, 1, 0, 2}));
    const auto empty = lock->challengeDevice({1}).get();
    ASSERT_EQ(empty->get_outcome(), NetworkRequestOutcome::OK);
    // The lock reply is opaque bytes, so an empty body is a valid, empty payload and not a parsing
    // error.
    EXPECT_TRUE(empty->get_payload().empty());
    const auto refused = lock->challengeDevice({1}).get();
    EXPECT_EQ(refused->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_FORBIDDEN);
    EXPECT_EQ(refused->get_error_message(), "locked");

    // The second answer has an empty body, which the lock client accepts but this JSON call must
    // report as a parsing error.
    backend->script("GET", "/api/head-unit-bff/carousels/for-you",
                    {ScriptedAnswer().json(parseJsonText(R"({"tiles": [1, 2]})")), ScriptedAnswer().body("")});
    const auto carousel = headUnit->fetchForYouCarousel().get();
    ASSERT_EQ(carousel->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(carousel->get_payload()["tiles"].size(), 2u);
    EXPECT_EQ(outcomeOf(headUnit->fetchForYouCarousel()), NetworkRequestOutcome::JSON_PARSING_ERROR);
}

// Covers each client call used in the tests above, one row per method, so a new client method
// needs a row here as well. The rows hold callables, which lets the helper choose when the
// requests are made.
TEST_F(DeviceClients, DisplacedSessionRefusesEveryRequest) {
    expectRefusedWhileDisplaced({
        {"release", [&] { return outcomeOf(firmware->getFirmwareRelease("t", "v")); }},
        {"all releases", [&] { return outcomeOf(firmware->getAllFirmwareReleases("t")); }},
        {"updates", [&] { return outcomeOf(firmware->getFirmwareUpdates({})); }},
        {"diagnostics", [&] { return outcomeOf(firmware->sendDeviceDiagnostics("a", "b", {})); }},
        {"challenge", [&] { return outcomeOf(lock->challengeDevice({})); }},
        {"carousel", [&] { return outcomeOf(headUnit->fetchForYouCarousel()); }},
        {"section", [&] { return outcomeOf(headUnit->getBff("/s")); }},
    });
}

}  // namespace
