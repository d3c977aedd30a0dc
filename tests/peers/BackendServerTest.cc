/*
 * Checks the scripted backend from the outside, by sending it real libcurl requests over HTTPS and
 * comparing the replies with what was scripted and with what the peer recorded. The exchange
 * helper performs one request on a handle owned by the caller, so a test can send several over one
 * kept-alive connection. The fixture gives each test its own peer and handle, so scripts, records
 * and connections do not leak between tests. Two tests without the fixture cover a certificate
 * folder shared by two peers and the base64 helpers.
 */
#include "peers/BackendServer.h"
#include "peers/DownloadServer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace qavra::test {
namespace {

// status stays 0 when no response arrived, so a dropped connection has to be recognised by code.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the full
// byte count would make it abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// A plain libcurl exchange; headers are whole lines, sent in the given order.
Reply exchange(CURL* h, const BackendServer& server, const std::string& method, const std::string& path,
               const std::vector<std::string>& headers = {}, const std::string* body = nullptr) {
    Reply r;
    // Clears the options of the previous request, such as its body, but keeps live connections
    // open. The connection reuse checked below depends on that.
    curl_easy_reset(h);
    std::string url = server.baseUrl() + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, server.caPath().c_str());
    // Changes only the method word; whether a body is sent depends on POSTFIELDS below.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    // Bounds a stuck exchange to ten seconds, so that a test fails instead of hanging.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    if (body) {
        // libcurl keeps this pointer without copying, so the body must live until the transfer is
        // done. The explicit size lets it contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    curl_slist* list = nullptr;
    for (const auto& line : headers) list = curl_slist_append(list, line.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    r.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    // The list is not copied by libcurl either, so it can be freed only after the transfer. With
    // no headers it is null, which is accepted here.
    curl_slist_free_all(list);
    return r;
}

// GoogleTest builds a new fixture object per test, so each one starts its own peer; libcurl's
// global setup runs once for the suite.
class BackendServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    void SetUp() override { curl_ = curl_easy_init(); }
    void TearDown() override { curl_easy_cleanup(curl_); }
    BackendServer server_;
    CURL* curl_ = nullptr;
};

TEST_F(BackendServerTest, RecordsHeaderLinesInOrderAndTheBody) {
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once. The 10 counts nine written bytes and the literal's own terminating zero.
    std::string body("\0\1binary\xff", 10);
    auto r = exchange(curl_, server_, "PUT", "/api/v1/thing?x=1",
                      {"Z-First: 1", "Accept: application/json", "SOURCE: Game Client", "X-Request-Id: 7",
                       "Content-Type: application/octet-stream"},
                      &body);
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 404);  // nothing scripted
    // The lookup uses the path alone; the query is recorded separately.
    auto rec = server_.requestsFor("PUT", "/api/v1/thing");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].query, "x=1");
    EXPECT_EQ(rec[0].body, body);
    std::vector<std::string> names;
    for (const auto& [k, v] : rec[0].headers) names.push_back(k);
    // libcurl puts Host, Accept-Encoding and Content-Length itself; ours keep their order around them.
    std::vector<std::string> ours;
    for (const auto& n : names)
        if (n == "Z-First" || n == "Accept" || n == "SOURCE" || n == "X-Request-Id" || n == "Content-Type") ours.push_back(n);
    EXPECT_EQ(ours, (std::vector<std::string>{"Z-First", "Accept", "SOURCE", "X-Request-Id", "Content-Type"}));
    // Sent as "SOURCE" and looked up in lower case, to prove that names match in any case.
    EXPECT_EQ(rec[0].header("source"), "Game Client");
    EXPECT_FALSE(rec[0].hasHeader("Authorization"));
}

TEST_F(BackendServerTest, ReplaysScriptsInOrderThenTheDefault) {
    // The second answer is compressed by the peer and unpacked by libcurl, so the test sees plain
    // JSON text, with the quotes of a JSON string.
    server_.script("GET", "/api/x", {ScriptedAnswer().status(503).body("busy"),
                                     ScriptedAnswer().json(Json::Value("zipped")).gzip().delayMs(50)});
    server_.setDefault("GET", "/api/x", ScriptedAnswer().status(204));
    std::vector<std::pair<long, std::string>> got;
    // Four requests against two queued answers: the first two use them up, and the last two get
    // the default 204.
    for (int i = 0; i < 4; ++i) {
        auto r = exchange(curl_, server_, "GET", "/api/x");
        got.emplace_back(r.status, r.body);
    }
    EXPECT_EQ(got, (std::vector<std::pair<long, std::string>>{{503, "busy"}, {200, "\"zipped\""}, {204, ""}, {204, ""}}));
    auto rec = server_.requests();
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_EQ(rec[0].connection, rec[3].connection);  // one kept-alive connection
    EXPECT_EQ(rec[1].status, 200);

    // libcurl silently retries a request once when its reused connection dies, so one
    // scripted drop on a warm connection is absorbed; a drop on every attempt is not.
    server_.script("GET", "/drop", {ScriptedAnswer().dropConnection()});
    // The drop uses up the only queued answer, so libcurl's retry finds nothing scripted and gets
    // 404.
    EXPECT_EQ(exchange(curl_, server_, "GET", "/drop").status, 404);
    server_.setDefault("GET", "/drop", ScriptedAnswer().dropConnection());
    // As the default, the drop also meets the retry, and the failure reaches the caller.
    EXPECT_EQ(exchange(curl_, server_, "GET", "/drop").code, CURLE_GOT_NOTHING);
    server_.clearScripts();
    // The route answered 204 by default before, so 404 shows that clearing removes defaults as
    // well as queued answers.
    EXPECT_EQ(exchange(curl_, server_, "GET", "/api/x").status, 404);
    EXPECT_EQ(server_.activeRequests(), 0);
}

TEST_F(BackendServerTest, PlaysTheIdentityService) {
    server_.configureIdentity(parseJsonText(R"({"users": {"rider@example.test": "Pw d"}, "expires_in": 60})"));
    auto discovery = exchange(curl_, server_, "GET", "/api/auth", {"Accept: application/json"});
    Json::Value d = parseJsonText(discovery.body);
    // Builds the token URL from the discovery reply as a client would, and expects the same
    // address that the helper reports.
    EXPECT_EQ(d["url"].asString() + "/realms/" + d["realm"].asString() + "/protocol/openid-connect/token",
              server_.tokenUrl());

    // The escapes test the form decoding as well: "%20" must come back as a space and "%40" as
    // "@".
    std::string form = "client_id=game&grant_type=password&password=Pw%20d&username=rider%40example.test";
    auto token = exchange(curl_, server_, "POST", server_.tokenPath(),
                          {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"}, &form);
    ASSERT_EQ(token.status, 200) << token.body;
    Json::Value t = parseJsonText(token.body);
    EXPECT_EQ(t["expires_in"].asInt(), 60);
    EXPECT_FALSE(t["refresh_token"].asString().empty());
    auto recorded = server_.requestsFor("POST", server_.tokenPath());
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].formFields(), (std::vector<std::pair<std::string, std::string>>{
                                            {"client_id", "game"}, {"grant_type", "password"},
                                            {"password", "Pw d"}, {"username", "rider@example.test"}}));
    EXPECT_EQ(server_.identity()["issued"][0]["access_token"], t["access_token"]);

    // A scripted answer takes precedence over the built-in token endpoint, but only once: the same
    // form gets 401 and then 200.
    server_.script("POST", server_.tokenPath(), {ScriptedAnswer().status(401).json(parseJsonText(R"({"error":"x"})"))});
    EXPECT_EQ(exchange(curl_, server_, "POST", server_.tokenPath(), {}, &form).status, 401);
    EXPECT_EQ(exchange(curl_, server_, "POST", server_.tokenPath(), {}, &form).status, 200);
}

TEST(SharedCa, OneBundleTrustsPeersSharingACertFolder) {
    curl_global_init(CURL_GLOBAL_ALL);
    // Declared before the peers so that the folders are destroyed after them.
    TempDir certs, root;
    BackendServer backend(false, certs.path());
    DownloadServer downloads(root.path(), false, certs.path());
    downloads.putFile("a.txt", "x");
    EXPECT_EQ(backend.caPath(), downloads.caPath());
    CURL* h = curl_easy_init();
    EXPECT_EQ(exchange(h, backend, "GET", "/api/auth").status, 200);
    curl_easy_cleanup(h);
}

TEST(Base64, RoundTripsEveryLength) {
    // Lengths 0 to 4 cover each padding case: none, two signs for one leftover byte and one sign
    // for two.
    for (const char* s : {"", "a", "ab", "abc", "abcd", "\xff\x00\x10"}) {
        std::string in(s);
        EXPECT_EQ(base64Decode(base64Encode(in)), in);
    }
    // A fixed expected text is needed too, since a mistake shared by both directions would still
    // round-trip.
    EXPECT_EQ(base64Encode("ab"), "YWI=");
}

}  // namespace
}  // namespace qavra::test
