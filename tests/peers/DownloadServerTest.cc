/*
 * Checks the download server against a real libcurl client, so that other tests can rely on its
 * faults and its record. The fixture starts a server on a temporary folder with both HTTPS and
 * plain HTTP and puts one file there. Each test sets rules through server_, fetches the file with
 * fetch(), and compares what curl saw with what the server recorded. The server and its record
 * belong to a single test, so request counts start from zero.
 */
#include "peers/DownloadServer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace qavra::test {
namespace {

// What the client saw of one transfer. The code is curl's verdict on the transfer itself, so an
// HTTP error such as 503 still comes with CURLE_OK. The location stays empty when the answer is no
// redirect.
struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string location;
};

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    // Returning any other number than the bytes received would make curl abort the transfer with a
    // write error.
    return size * count;
}

// Does one blocking GET. Redirects are not followed, because curl does so only on request; that is
// what lets a test see the 302 and its target, and keeps the redirect loop from running. A
// transfer longer than ten seconds ends with a timeout code.
Fetched fetch(const std::string& url, const std::filesystem::path& ca) {
    Fetched f;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    f.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
    char* loc = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
    // The string belongs to the curl handle, so it must be copied before the cleanup.
    if (loc) f.location = loc;
    curl_easy_cleanup(h);
    return f;
}

// The order of members matters: root_ comes before server_, so the folder exists before the peer
// starts and is removed only after it has stopped. The content is 8192 bytes in two different
// halves, so a body cut or shifted at the wrong place does not compare equal.
class DownloadServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    TempDir root_;
    DownloadServer server_{root_.path(), true};
    std::string content_ = std::string(4096, 'a') + std::string(4096, 'b');
    void SetUp() override { server_.putFile("sub/file.bin", content_); }
    std::string url() const { return server_.baseUrl() + "sub/file.bin"; }
};

TEST_F(DownloadServerTest, ServesFilesToAClientTrustingTheTestCa) {
    auto f = fetch(url(), server_.caPath());
    EXPECT_EQ(f.code, CURLE_OK);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, content_);
    auto plain = fetch(server_.httpBaseUrl() + "sub/file.bin", server_.caPath());
    EXPECT_EQ(plain.body, content_);
    auto record = server_.requests();
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[0].path, "/sub/file.bin");
    EXPECT_EQ(record[0].scheme, "https");
    EXPECT_EQ(record[0].bytes, static_cast<int64_t>(content_.size()));
    EXPECT_EQ(record[1].scheme, "http");
    // The fetches run one after the other, so the peak is 1 although two requests were made.
    EXPECT_EQ(server_.maxConcurrent(), 1);

    TempDir install;
    server_.installCaBundle(install.path());
    EXPECT_EQ(fetch(url(), install / "data/cacert.pem").body, content_);
}

TEST_F(DownloadServerTest, EachRuleReachesTheClient) {
    struct Case {
        const char* name;
        FaultRule rule;
        CURLcode code;
        long status;
        std::function<void(const Fetched&)> check;
    };
    std::string flipped = content_;
    // Offset 5000 lies in the second half, where 'b' (0x62) becomes 0x9d.
    flipped[5000] = static_cast<char>(flipped[5000] ^ 0xFF);
    // closeAfter and shortBody both deliver 100 bytes, but only the first announces the full 8192,
    // so curl reports a partial file there and success for the other. The slow cases stay far
    // below the client's timeout: 8192 bytes at 100000 per second take about 82 ms.
    std::vector<Case> cases{
        {"status", FaultRule().status(503), CURLE_OK, 503, nullptr},
        {"closeAfter", FaultRule().closeAfter(100), CURLE_PARTIAL_FILE, 200, nullptr},
        {"shortBody", FaultRule().shortBody(100), CURLE_OK, 200, [&](const Fetched& f) { EXPECT_EQ(f.body, content_.substr(0, 100)); }},
        {"flipByte", FaultRule().flipByte(5000), CURLE_OK, 200, [&](const Fetched& f) { EXPECT_EQ(f.body, flipped); }},
        {"html404", FaultRule().html404(), CURLE_OK, 200,
         [](const Fetched& f) { EXPECT_NE(f.body.substr(0, 50).find("404 Not Found"), std::string::npos); }},
        {"redirectLoop", FaultRule().redirectLoop(), CURLE_OK, 302, [&](const Fetched& f) { EXPECT_EQ(f.location, url()); }},
        {"redirectHttp", FaultRule().redirectHttp(), CURLE_OK, 302,
         [&](const Fetched& f) { EXPECT_EQ(f.location, server_.httpBaseUrl() + "sub/file.bin"); }},
        {"stall", FaultRule().stallAfter(10, 100), CURLE_OK, 200, [&](const Fetched& f) { EXPECT_EQ(f.body, content_); }},
        {"delayAndRate", FaultRule().delayMs(50).rate(100000), CURLE_OK, 200, [&](const Fetched& f) { EXPECT_EQ(f.body, content_); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path is used each time, so this rule replaces the one of the case before and
        // faults do not add up.
        server_.setRule("/sub/file.bin", c.rule);
        auto f = fetch(url(), server_.caPath());
        EXPECT_EQ(f.code, c.code);
        EXPECT_EQ(f.status, c.status);
        if (c.check) c.check(f);
    }
    server_.clearRules();
    EXPECT_EQ(fetch(url(), server_.caPath()).body, content_);
}

TEST_F(DownloadServerTest, CountLimitsARuleAndTheRecordShowsIt) {
    server_.setRules({{"/sub/*", FaultRule().count(2).status(404)}});
    std::vector<long> statuses;
    for (int i = 0; i < 3; ++i) statuses.push_back(fetch(url(), server_.caPath()).status);
    EXPECT_EQ(statuses, (std::vector<long>{404, 404, 200}));
    auto record = server_.requestsFor("/sub/file.bin");
    ASSERT_EQ(record.size(), 3u);
    // Only the fault itself is listed; "count" limits the rule and does not appear.
    EXPECT_EQ(record[0].faults, std::vector<std::string>{"status"});
    EXPECT_TRUE(record[2].faults.empty());
    EXPECT_GE(record[2].time, record[0].time);
    server_.resetRecord();
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace qavra::test
