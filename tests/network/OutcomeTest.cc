/*
 * Checks the enumeration of request outcomes, the text and name map derived from its declaration,
 * and the response objects that carry an outcome. The declaration is kept as text, a parser turns
 * that text into number and name pairs, and the map puts the type name in front of each. The same
 * macros are tried on a second, small enumeration to show that nothing in them depends on the
 * first. The last tests cover responses: success with a payload, failure with a message, futures
 * that are ready from the start, and carrying a failure over to another payload type.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "QavraNetwork/NetworkRequestOutcome.h"
#include "QavraNetwork/NetworkResponse.h"
#include "http/NetworkResponseHelper.h"

using namespace qavra_network;

namespace {

using Entries = std::vector<std::pair<int, std::string>>;

TEST(OutcomeNames, EveryDeclaredValueHasItsQualifiedName) {
    const auto& names = getNetworkRequestOutcomeMap();
    // 41 consecutive codes from 0 to 40 and 9 HTTP statuses make 50. A new enumerator changes this
    // number and the text in the next test.
    EXPECT_EQ(names.size(), 50u);
    struct Case {
        NetworkRequestOutcome value;
        const char* name;
    };
    for (auto [value, name] : std::vector<Case>{
             {NetworkRequestOutcome::OK, "NetworkRequestOutcome::OK"},
             {NetworkRequestOutcome::INITIALIZATION_FAILED, "NetworkRequestOutcome::INITIALIZATION_FAILED"},
             {NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS,
              "NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS"},
             {NetworkRequestOutcome::REQUEST_TIMED_OUT, "NetworkRequestOutcome::REQUEST_TIMED_OUT"},
             {NetworkRequestOutcome::ENCRYPTION_FAILURE, "NetworkRequestOutcome::ENCRYPTION_FAILURE"},
             {NetworkRequestOutcome::HTTP_STATUS_BAD_REQUEST, "NetworkRequestOutcome::HTTP_STATUS_BAD_REQUEST"},
             {NetworkRequestOutcome::HTTP_STATUS_UNAUTHORIZED, "NetworkRequestOutcome::HTTP_STATUS_UNAUTHORIZED"},
             {NetworkRequestOutcome::HTTP_STATUS_TOO_MANY_REQUESTS,
              "NetworkRequestOutcome::HTTP_STATUS_TOO_MANY_REQUESTS"},
             {NetworkRequestOutcome::HTTP_STATUS_BANDWIDTH_LIMIT_EXCEEDED,
              "NetworkRequestOutcome::HTTP_STATUS_BANDWIDTH_LIMIT_EXCEEDED"}}) {
        EXPECT_EQ(names.at(value), name);
    }
    // The codes are consecutive up to 40 and the HTTP ones carry their status numbers.
    EXPECT_EQ(static_cast<int>(NetworkRequestOutcome::ENCRYPTION_FAILURE), 40);
    // Checking a code in the middle as well catches an insertion and a removal that cancel out by
    // the time 40 is reached.
    EXPECT_EQ(static_cast<int>(NetworkRequestOutcome::CURL_ERROR), 30);
    for (int i = 0; i <= 40; ++i) EXPECT_EQ(names.count(static_cast<NetworkRequestOutcome>(i)), 1u) << i;
    // Numbers just outside the run or between the HTTP codes must have no entry; of these five
    // only 429 and 509 are declared.
    for (int i : {41, 399, 402, 429, 509}) {
        EXPECT_EQ(names.count(static_cast<NetworkRequestOutcome>(i)), i == 429 || i == 509 ? 1u : 0u) << i;
    }
    // at throws for a number that is not declared, so code that looks up an arbitrary integer has
    // to expect std::out_of_range.
    EXPECT_THROW((void)names.at(static_cast<NetworkRequestOutcome>(41)), std::out_of_range);
}

TEST(OutcomeNames, DeclarationTextIsTheEnumeratorList) {
    // Peers and logs read these names; the text must list exactly the enumerators and explicit values.
    const std::string expected =
        "OK = 0, INITIALIZATION_FAILED, NOT_INITIALIZED, NOT_LOGGED_IN, NO_LOG_IN_ATTEMPTED, "
        "NO_PLAYER_ID_YET, NO_WORLD_SELECTED, NO_MAP_REVISION_ID_SELECTED, WORLD_CLOCK_NOT_INITIALIZED_YET, "
        "NO_HASH_CODES_YET, UDP_CLIENT_STOPPED, INVALID_WORLD_ID, NOT_PAIRED_TO_PHONE, "
        "TCP_PAIRING_NOT_SUPPORTED, DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS, WORLD_FULL, ROADS_CLOSED, "
        "MISSING_REQUIRED_PARTNER_SCOPE, NOT_CONNECTED_TO_PARTNER, CLIENT_TO_SERVER_IS_TOO_BIG, "
        "REQUEST_ABORTED, INVALID_ARGUMENT, ERROR_READING_FILE, JSON_PARSING_ERROR, "
        "JSON_WEB_TOKEN_PARSING_ERROR, PROTOBUF_FAILURE_TO_ENCODE, PROTOBUF_FAILURE_TO_DECODE, "
        "NO_CREDENTIALS_TO_REQUEST_ACCESS_TOKEN_WITH, REFRESH_TOKEN_EXPIRED, TOO_MANY_ACCESS_TOKEN_REQUESTS, "
        "CURL_ERROR, REQUEST_TIMED_OUT, UNEXPECTED_HTTP_RESPONSE, LAN_EXERCISE_DEVICE_INVALID_HANDLE, "
        "LAN_EXERCISE_DEVICE_INVALID_STATUS, LAN_EXERCISE_DEVICE_ERROR_CONNECTING, "
        "LAN_EXERCISE_DEVICE_CONNECTION_REFUSED, LAN_EXERCISE_DEVICE_ERROR_SENDING_MESSAGE, "
        "TOO_MANY_SEGMENT_RESULTS_SUBSCRIPTIONS, LAN_EXERCISE_DEVICE_NETWORK_UNREACHABLE, "
        "ENCRYPTION_FAILURE, HTTP_STATUS_BAD_REQUEST = 400, HTTP_STATUS_UNAUTHORIZED = 401, "
        "HTTP_STATUS_FORBIDDEN = 403, HTTP_STATUS_NOT_FOUND = 404, HTTP_STATUS_CONFLICT = 409, "
        "HTTP_STATUS_GONE = 410, HTTP_STATUS_TOO_MANY_REQUESTS = 429, HTTP_STATUS_SERVICE_UNAVAILABLE = 503, "
        "HTTP_STATUS_BANDWIDTH_LIMIT_EXCEEDED = 509";
    // Order matters as much as spelling: a name inserted among the unnumbered ones moves the code
    // of each later name up to the next explicit value.
    EXPECT_EQ(std::string(NetworkRequestOutcomeDeclaration), expected);
}

TEST(OutcomeNames, SameMapForConcurrentFirstCalls) {
    // The address of the map is returned, not its contents, because the calls must share one
    // object and not just equal copies.
    std::vector<std::future<const void*>> calls;
    for (int i = 0; i < 4; ++i) {
        // std::launch::async gives each call a thread of its own. With the default policy a call
        // may be deferred and run inside get, one after another.
        calls.push_back(std::async(std::launch::async, [] {
            const auto& map = getNetworkRequestOutcomeMap();
            EXPECT_EQ(map.size(), 50u);
            return static_cast<const void*>(&map);
        }));
    }
    // A future can be read only once, so the first result is kept and the loop starts at 1.
    const void* first = calls[0].get();
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].get(), first);
}

TEST(EnumDeclarationText, ParsesValuesNamesAndEdgeCases) {
    struct Case {
        const char* text;
        Entries expected;
    };
    // A name without a number takes the previous number plus one, starting at 0, and an explicit
    // number restarts the count: in "A = 5, B, C = 2, D" B becomes 6 and D becomes 3. Entries stay
    // in the order of the text, not sorted by number. In "A, B = 0" both names have the value 0,
    // and B is left out.
    for (const auto& [text, expected] : std::vector<Case>{
             {"HELLO_MESSAGE = 0, SEGMENT_RESULTS,", {{0, "HELLO_MESSAGE"}, {1, "SEGMENT_RESULTS"}}},
             {"HELLO_MESSAGE = 0, SEGMENT_RESULTS", {{0, "HELLO_MESSAGE"}, {1, "SEGMENT_RESULTS"}}},
             {"A = 5, B, C = 2, D", {{5, "A"}, {6, "B"}, {2, "C"}, {3, "D"}}},
             // The first name of a value stays.
             {"A, B = 0", {{0, "A"}}},
             {"  A\t=\n 7 ,\tB  ", {{7, "A"}, {8, "B"}}},
             // Empty entries change nothing, not even the running number.
             {"A,, B,", {{0, "A"}, {1, "B"}}},
             {",", {}},
             {"", {}},
             {"X = 400, Y, Z = 403", {{400, "X"}, {401, "Y"}, {403, "Z"}}},
         }) {
        EXPECT_EQ(parseEnumDeclaration(text), expected) << text;
    }
}

// The pattern as another enumeration uses it, with a trailing comma as the relay channel's commands have.
namespace relay {
// The first macro makes the enumeration and its text, TcpCommandSampleDeclaration. The second
// declares getTcpCommandSampleMap and the third defines it, so they belong in a header and a
// source file when the map is shared.
QAVRA_ENUM_WITH_NAMES(TcpCommandSample, int, HELLO_MESSAGE = 0, SEGMENT_RESULTS, );
QAVRA_DECLARE_ENUM_NAME_MAP(TcpCommandSample);
QAVRA_DEFINE_ENUM_NAME_MAP(TcpCommandSample)
}  // namespace relay

TEST(EnumDeclarationText, MacrosServeOtherEnumerations) {
    // The trailing comma stays in the text, while the blank after it is dropped when the
    // preprocessor makes the string. The parser has to accept that comma, which gives two entries
    // and not three.
    EXPECT_STREQ(relay::TcpCommandSampleDeclaration, "HELLO_MESSAGE = 0, SEGMENT_RESULTS,");
    const auto& map = relay::getTcpCommandSampleMap();
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(relay::TcpCommandSample::SEGMENT_RESULTS), "TcpCommandSample::SEGMENT_RESULTS");
    EXPECT_EQ("Error sending TCP " + map.at(relay::TcpCommandSample::HELLO_MESSAGE) + " message",
              "Error sending TCP TcpCommandSample::HELLO_MESSAGE message");
    // 2 is the first number after the declared ones, where an entry made from the trailing comma
    // would sit.
    EXPECT_THROW((void)map.at(static_cast<relay::TcpCommandSample>(2)), std::out_of_range);
}

// Declared without the macros, so the text passed below has to repeat the enumerators by hand.
enum class Sample : int { A, B };
TEST(EnumDeclarationText, MapPrefixesTheTypeName) {
    auto map = makeEnumNameMap<Sample>("Sample", "A, B,");
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(Sample::A), "Sample::A");
    EXPECT_EQ(map.at(Sample::B), "Sample::B");
}

TEST(NetworkResponse, SuccessFailureAndDefault) {
    // Building a response from a result implies the outcome OK and an empty message.
    NetworkResponse<std::string> success(std::make_shared<std::string>("body"));
    EXPECT_EQ(success.get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(success.get_error_message(), "");
    EXPECT_EQ(success.get_payload(), "body");

    NetworkResponse<std::string> failure(NetworkRequestOutcome::REQUEST_TIMED_OUT, "Request timed out");
    EXPECT_EQ(failure.get_outcome(), NetworkRequestOutcome::REQUEST_TIMED_OUT);
    EXPECT_EQ(failure.get_error_message(), "Request timed out");
    // A failure has a null result, so callers check the outcome before they use the payload.
    EXPECT_EQ(failure.get_result(), nullptr);

    // A void response has no payload to pass in, so default construction is its success case.
    NetworkResponse<void> none;
    EXPECT_EQ(none.get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(none.get_error_message(), "");
}

TEST(NetworkResponseHelper, ErrorFutureIsReadyAtOnce) {
    auto future = NetworkResponseHelper::makeNetworkResponseFuture<std::vector<char>>(
        NetworkRequestOutcome::NOT_INITIALIZED, "Initialize WEX first");
    // Waiting for zero seconds returns ready only if the value is already there. A deferred future
    // would report deferred, and one still being worked on would time out.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto response = future.get();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::NOT_INITIALIZED);
    EXPECT_EQ(response->get_error_message(), "Initialize WEX first");
    EXPECT_EQ(response->get_result(), nullptr);

    auto voidFuture = NetworkResponseHelper::makeNetworkResponseFuture<void>(
        NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS, "Disconnected due to simultaneous log ins");
    EXPECT_EQ(voidFuture.get()->get_outcome(), NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS);
}

TEST(NetworkResponseHelper, ConvertKeepsOutcomeAndText) {
    auto raw = std::make_shared<const NetworkResponse<std::vector<char>>>(NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND,
                                                                          "{\"error\":\"no such player\"}");
    // Only outcome and message can be carried over, since a vector of char does not turn into a
    // long long. The message is copied as it is, even when it is a JSON body. The second
    // conversion shows that the result can be converted again, here to void.
    auto converted = NetworkResponseHelper::convertNetworkResponsePtrError<std::vector<char>, long long>(raw);
    EXPECT_EQ(converted->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND);
    EXPECT_EQ(converted->get_error_message(), "{\"error\":\"no such player\"}");
    EXPECT_EQ(converted->get_result(), nullptr);
    auto toVoid = NetworkResponseHelper::convertNetworkResponsePtrError<long long, void>(converted);
    EXPECT_EQ(toVoid->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND);
}

}  // namespace
