#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "http/CurlHttpConnectionFactory.h"
#include "http/HttpHelper.h"
#include "peers/BackendServer.h"
#include "qavra_protocol.pb.h"

namespace qavra_network {
namespace {

using qavra::protobuf::ClientToServer;
using qavra::protobuf::HErrorMessageProtobuf;

RawResponse ok(const std::string& body) {
    return std::make_shared<const NetworkResponse<std::vector<char>>>(
        std::make_shared<std::vector<char>>(body.begin(), body.end()));
}

RawResponse failed(NetworkRequestOutcome outcome, const std::string& text) {
    return std::make_shared<const NetworkResponse<std::vector<char>>>(outcome, text);
}

std::string errorBody(const std::optional<std::string>& message, bool withParam = false) {
    HErrorMessageProtobuf body;
    if (message) body.set_message(*message);
    if (withParam) {
        auto* param = body.add_params();
        param->set_key("k");
        param->set_value("v");
    }
    return body.SerializeAsString();
}

// The error body's text replaces a failure's text in the protobuf conversion only; the outcome never changes.
TEST(HttpHelper, DeeplyNestedJsonIsAParseFailure) {
    const auto parsed = HttpHelper::parseJson(std::string(5000, '['));
    EXPECT_EQ(parsed->get_outcome(), NetworkRequestOutcome::JSON_PARSING_ERROR);
}

TEST(HttpHelper, FailuresKeepTheirOutcomeThroughEveryConversion) {
    std::string withUnknownField = errorBody("known");
    withUnknownField += std::string("\x98\x06\x01", 3);  // field 99, varint 1
    struct Case {
        const char* name;
        NetworkRequestOutcome outcome;
        std::string text;
        std::string protobufText;
    };
    const std::vector<Case> cases = {
        {"error body", NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND, errorBody("No such rider"), "No such rider"},
        {"empty message", NetworkRequestOutcome::HTTP_STATUS_CONFLICT, errorBody(""), ""},
        {"params only", NetworkRequestOutcome::HTTP_STATUS_BAD_REQUEST, errorBody(std::nullopt, true),
         errorBody(std::nullopt, true)},
        {"empty body", NetworkRequestOutcome::HTTP_STATUS_FORBIDDEN, "", ""},
        {"unknown fields", NetworkRequestOutcome::HTTP_STATUS_GONE, withUnknownField, "known"},
        {"html", NetworkRequestOutcome::UNEXPECTED_HTTP_RESPONSE, "<html><body>Bad gateway</body></html>",
         "<html><body>Bad gateway</body></html>"},
        {"timeout", NetworkRequestOutcome::REQUEST_TIMED_OUT, "Request timed out", "Request timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto raw = failed(c.outcome, c.text);
        const auto protobuf = HttpHelper::convertToResultResponse<ClientToServer>(raw);
        EXPECT_EQ(protobuf->get_outcome(), c.outcome);
        EXPECT_EQ(protobuf->get_error_message(), c.protobufText);
        EXPECT_EQ(protobuf->get_result(), nullptr);

        const auto json = HttpHelper::convertToJsonResponse(raw);
        const auto text = HttpHelper::convertToStringResponse(raw);
        const auto bytes = HttpHelper::convertToUint8Response(raw);
        const auto none = HttpHelper::convertToVoidResponse(raw);
        const auto fixed = HttpHelper::convertToResultResponse<int>(raw, 5);
        for (const auto& [outcome, message] : std::vector<std::pair<NetworkRequestOutcome, std::string>>{
                 {json->get_outcome(), json->get_error_message()},
                 {text->get_outcome(), text->get_error_message()},
                 {bytes->get_outcome(), bytes->get_error_message()},
                 {none->get_outcome(), none->get_error_message()},
                 {fixed->get_outcome(), fixed->get_error_message()}}) {
            EXPECT_EQ(outcome, c.outcome);
            EXPECT_EQ(message, c.text);
        }
    }
}

TEST(HttpHelper, SuccessfulBodies) {
    ClientToServer message;
    message.set_player_id(7);
    message.set_send_time(8);
    const auto decoded = HttpHelper::convertToResultResponse<ClientToServer>(ok(message.SerializeAsString()));
    ASSERT_EQ(decoded->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(decoded->get_payload().player_id(), 7);

    // A message lacking a required field fails as a whole; an empty body is a valid error-free message only
    // for types without required fields.
    for (const std::string& body : {std::string("\xff\xff", 2), std::string()}) {
        const auto bad = HttpHelper::convertToResultResponse<ClientToServer>(ok(body));
        EXPECT_EQ(bad->get_outcome(), NetworkRequestOutcome::PROTOBUF_FAILURE_TO_DECODE);
        EXPECT_EQ(bad->get_error_message(), "Failed to decode protobuf");
    }
    const auto empty = HttpHelper::convertToResultResponse<HErrorMessageProtobuf>(ok(""));
    ASSERT_EQ(empty->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_FALSE(empty->get_payload().has_message());

    EXPECT_EQ(HttpHelper::convertToStringResponse(ok(""))->get_payload(), "");
    EXPECT_EQ(HttpHelper::convertToStringResponse(ok(std::string("a\0b", 3)))->get_payload(), std::string("a\0b", 3));
    EXPECT_EQ(HttpHelper::convertToUint8Response(ok("\x01\xff"))->get_payload(),
              (std::vector<unsigned char>{0x01, 0xff}));
    EXPECT_EQ(HttpHelper::convertToVoidResponse(ok("ignored"))->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(HttpHelper::convertToResultResponse<std::string>(ok("ignored"), std::string("known"))->get_payload(),
              "known");

    const auto json = HttpHelper::convertToJsonResponse(ok(R"({"a": [1, 2]})"));
    ASSERT_EQ(json->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(json->get_payload()["a"][1].asInt(), 2);
    const auto mapped = HttpHelper::convertToResultResponse<int>(
        ok(R"({"count": 3})"),
        std::function<int(const Json::Value&)>([](const Json::Value& v) { return v["count"].asInt(); }));
    EXPECT_EQ(mapped->get_payload(), 3);
}

// Parse failures are logged without the input, which may be a token answer or a form with a password.
TEST(HttpHelper, JsonParseFailuresNeverEchoTheInput) {
    LogCapture log;
    const std::string secret = R"({"access_token": "eyJ-secret-token", "password": "pw-4711")";
    const auto bad = HttpHelper::convertToJsonResponse(ok(secret));
    EXPECT_EQ(bad->get_outcome(), NetworkRequestOutcome::JSON_PARSING_ERROR);
    EXPECT_EQ(bad->get_error_message(), "Error parsing json");
    const auto empty = HttpHelper::parseJson(std::string());
    EXPECT_EQ(empty->get_outcome(), NetworkRequestOutcome::JSON_PARSING_ERROR);
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Error parsing JSON: "), std::string::npos);
    EXPECT_EQ(lines[0].find("secret-token"), std::string::npos);
    EXPECT_EQ(lines[0].find("pw-4711"), std::string::npos);
    EXPECT_NE(lines[1].find("Error parsing empty JSON: "), std::string::npos);
    EXPECT_NE(lines[1].find("JSON: [empty]"), std::string::npos);
}

TEST(HttpHelper, RedactedAddressesKeepNeitherQueryNorCredentials) {
    struct Case {
        std::string url;
        std::string shown;
    };
    for (const auto& [url, shown] : std::vector<Case>{
             {"https://cdn.test/a/b.bin", "https://cdn.test/a/b.bin"},
             {"https://cdn.test/a/b.bin?X-Signature=s3cr3t&Expires=9", "https://cdn.test/a/b.bin"},
             {"https://cdn.test/a#frag?x=1", "https://cdn.test/a"},
             {"https://user:pa55@cdn.test:8443/a?sig=1", "https://cdn.test:8443/a"},
             {"https://cdn.test/mail/me@example.test", "https://cdn.test/mail/me@example.test"},
             {"https://token@cdn.test", "https://cdn.test"},
             {"/relative/path?sig=1", "/relative/path"},
             {"", ""}}) {
        EXPECT_EQ(HttpHelper::redactUrl(url), shown) << url;
    }
}

TEST(HttpHelper, RequestBodies) {
    EXPECT_EQ(HttpHelper::jsonToString(Json::Value()), "{}");
    EXPECT_EQ(HttpHelper::jsonToString(Json::Value(Json::arrayValue)), "{}");
    EXPECT_EQ(HttpHelper::jsonToString(Json::Value(Json::objectValue)), "{}");
    Json::Value one;
    one["a"] = 1;
    EXPECT_EQ(HttpHelper::jsonToString(one), "{\n\t\"a\" : 1\n}");

    // A body may lack required fields: it is sent without them.
    ClientToServer partial;
    partial.set_world_id(3);
    const auto bytes = HttpHelper::protobufToCharVector(partial);
    ClientToServer back;
    ASSERT_TRUE(back.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_EQ(back.world_id(), 3);
    EXPECT_FALSE(back.has_player_id());

    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"a/", "a"}, {"a//", "a/"}, {"a", "a"}, {"", ""}, {"https://h/api/", "https://h/api"}}) {
        EXPECT_EQ(HttpHelper::sanitizeUrl(in), out) << in;
    }
}

TEST(HttpHelper, GzipIsReadableByAnyGzipReader) {
    std::string large;
    for (int i = 0; i < 200000; ++i) large += static_cast<char>('a' + (i * 7919) % 26);
    for (const std::string& text : {std::string(), std::string("telemetry"), large}) {
        const std::string packed = HttpHelper::stringToGzip(text);
        ASSERT_GE(packed.size(), 18u);
        EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
        z_stream stream{};
        ASSERT_EQ(inflateInit2(&stream, 31), Z_OK);
        std::string unpacked(text.size() + 16, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
        stream.avail_in = static_cast<uInt>(packed.size());
        stream.next_out = reinterpret_cast<Bytef*>(unpacked.data());
        stream.avail_out = static_cast<uInt>(unpacked.size());
        EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
        unpacked.resize(stream.total_out);
        inflateEnd(&stream);
        EXPECT_EQ(unpacked, text);
    }
}

// The whole road: a backend's error body arrives through a real connection and becomes the text.
TEST(HttpHelper, BackendErrorBodyThroughAConnection) {
    CurlHttpConnectionFactory::globalInitialize();
    qavra::test::BackendServer backend;
    backend.script("GET", "/api/profiles/1",
                   {qavra::test::ScriptedAnswer().status(404).body(errorBody("Profile not found")),
                    qavra::test::ScriptedAnswer().status(404).body(errorBody("Profile not found"))});
    CurlHttpConnectionFactory factory;
    auto connection = factory.instance(backend.caPath().string(), false, false, 20, 300, HttpConnection::SEQUENTIAL);
    const AcceptHeader accept{"Accept: application/x-protobuf-lite"};
    const auto typed = HttpHelper::convertToResultResponse<ClientToServer>(
        connection->performGet(backend.baseUrl() + "/api/profiles/1", accept, "Get Profile"));
    EXPECT_EQ(typed->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND);
    EXPECT_EQ(typed->get_error_message(), "Profile not found");
    const auto json = HttpHelper::convertToJsonResponse(
        connection->performGet(backend.baseUrl() + "/api/profiles/1", accept, "Get Profile"));
    EXPECT_EQ(json->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND);
    EXPECT_EQ(json->get_error_message(), errorBody("Profile not found"));
}

}  // namespace
}  // namespace qavra_network
