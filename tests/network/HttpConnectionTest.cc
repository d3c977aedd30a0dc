/*
 * Runs the curl-based connection against a scripted local server and checks what goes over the
 * wire, how answers and failures become outcomes, and what reaches statistics, logs and sniffer
 * copies. The fixture's factory makes the connections and shares its statistics, language and
 * shutdown with them. A test typically scripts an answer for a path, performs a request and then
 * asks the server what it recorded. SEQUENTIAL connections take turns under one process-wide lock,
 * while CONCURRENT ones do not. Names, versions and the sniffer given to the factory reach only
 * connections made afterwards, but a new language and a shutdown also reach existing ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "BackendSuite.h"
#include "LibInfo.h"
#include "LogCapture.h"
#include "SnifferProbe.h"
#include "http/CurlHttpConnection.h"
#include "http/CurlHttpConnectionFactory.h"
#include "http/HttpHelper.h"
#include "http/HttpStatistics.h"
#include "resources/OsInfoProvider.h"
#include "sniffer/HcSniffer.h"
#include "support/ClosedPort.h"
#include "support/TestEnv.h"

namespace qavra_network {
namespace {

using qavra::test::RecordedRequest;
using qavra::test::ScriptedAnswer;

const AcceptHeader ACCEPT_JSON{"Accept: application/json"};
const ContentTypeHeader CONTENT_PROTOBUF{"Content-Type: application/x-protobuf-lite"};

// Keeps the lines in the order the server received them, since that order is part of what is
// checked.
std::vector<std::string> lines(const RecordedRequest& request) {
    std::vector<std::string> result;
    for (const auto& [name, value] : request.headers) {
        // libcurl's own framing lines are not ours to order.
        if (name != "Host" && name != "Content-Length") result.push_back(name + ": " + value);
    }
    return result;
}

// Gives the same empty text for a missing result and for an empty one, so a test that cares about
// the difference has to look at get_result() itself.
std::string text(const RawResponse& response) {
    return response->get_result() ? std::string(response->get_payload().begin(), response->get_payload().end())
                                  : std::string();
}

class HttpConnectionTest : public BackendSuite {
protected:
    static void SetUpTestSuite() { startBackend(true); }
    void SetUp() override {
        BackendSuite::SetUp();
        // These texts come back in the header lines: "qavra/?" and "game/1.2.3" in the User-Agent,
        // machine-7 in X-Machine-Id.
        factory.initialize("?", "1.2.3", "machine-7", sniffer);
    }

    // The timeout is in seconds. Each call makes a new connection, so tests that need lines or a
    // server connection to carry over must hold on to one.
    std::shared_ptr<HttpConnection> connect(HttpConnection::HttpRequestMode mode = HttpConnection::SEQUENTIAL,
                                            unsigned long timeout = 20) {
        return factory.instance(backend->caPath().string(), false, false, timeout, 300, mode);
    }
    std::string url(const std::string& path) const { return backend->baseUrl() + path; }
    // Reports a wrong number of requests but still returns a record, so that the caller's checks
    // go on with an empty one and do not read past the end.
    RecordedRequest only(const std::string& method, const std::string& path) {
        auto seen = backend->requestsFor(method, path);
        EXPECT_EQ(seen.size(), 1u) << method << " " << path;
        return seen.empty() ? RecordedRequest{} : seen.front();
    }
    // Asks the loaded libcurl for its version, so the expected text fits whichever one is
    // installed.
    std::string userAgent() const {
        return "User-Agent: " + LibInfo::NAME + "/" + LibInfo::VERSION + " (" + OsInfoProvider::getNameAndVersion() +
               ") qavra/? game/1.2.3 curl/" + curl_version_info(CURLVERSION_NOW)->version;
    }

    std::shared_ptr<HcSniffer> sniffer = std::make_shared<HcSniffer>();
    CurlHttpConnectionFactory factory;
};

// Every verb: the fixed lines, the per-session lines after the verb's own, and the method and body on the wire.
TEST_F(HttpConnectionTest, HeaderLinesInTheirOrderForEveryVerb) {
    backend->setDefault("*", "/verbs/*", ScriptedAnswer().status(200).body("ok"));
    auto connection = connect();
    // The connection exists already, so "Accept-Language: de" below shows that the language is
    // looked up for each request and not when the connection is made.
    factory.setLanguageType(LanguageType::GERMAN);
    const std::string body = "payload";
    const std::vector<char> bytes(body.begin(), body.end());
    const std::vector<unsigned char> ubytes(body.begin(), body.end());

    struct Case {
        const char* path;
        const char* method;
        std::function<RawResponse(HttpConnection&, const std::string&)> call;
        bool contentType;
        const char* body;  // nullptr: no body on the wire
        bool hash;
    };
    // A POST without content still sends an empty body, written "" in the table, while a PUT
    // without content sends none and is marked nullptr. The boolean after the verb tells whether
    // the call names a content type, and the last one whether it adds the digest line.
    const std::vector<Case> cases = {
        {"/verbs/get", "GET", [&](auto& c, auto& u) { return c.performGet(u, ACCEPT_JSON, "L"); }, false, nullptr,
         false},
        {"/verbs/get-follow", "GET",
         [&](auto& c, auto& u) { return c.performGetWithFollowRedirects(u, ACCEPT_JSON, "L"); }, false, nullptr, false},
        {"/verbs/delete", "DELETE", [&](auto& c, auto& u) { return c.performDelete(u, ACCEPT_JSON, "L"); }, false,
         nullptr, false},
        {"/verbs/post-empty", "POST", [&](auto& c, auto& u) { return c.performPost(u, ACCEPT_JSON, "L"); }, false, "",
         false},
        {"/verbs/post-string", "POST",
         [&](auto& c, auto& u) { return c.performPost(u, CONTENT_PROTOBUF, body, ACCEPT_JSON, "L", false); }, true,
         "payload", false},
        {"/verbs/post-chars", "POST",
         [&](auto& c, auto& u) { return c.performPost(u, CONTENT_PROTOBUF, bytes, ACCEPT_JSON, "L", true); }, true,
         "payload", false},
        {"/verbs/post-uchars", "POST",
         [&](auto& c, auto& u) { return c.performPost(u, CONTENT_PROTOBUF, ubytes, ACCEPT_JSON, "L", false); }, true,
         "payload", false},
        {"/verbs/post-timeout", "POST",
         [&](auto& c, auto& u) { return c.performPostWithTimeout(u, CONTENT_PROTOBUF, body, ACCEPT_JSON, "L", 5); },
         true, "payload", false},
        {"/verbs/post-hash", "POST",
         [&](auto& c, auto& u) { return c.performPostWithHash(u, CONTENT_PROTOBUF, bytes, ACCEPT_JSON, "L", "/x"); },
         true, "payload", true},
        {"/verbs/put-empty", "PUT", [&](auto& c, auto& u) { return c.performPut(u, ACCEPT_JSON, "L"); }, false, nullptr,
         false},
        {"/verbs/put-string", "PUT",
         [&](auto& c, auto& u) { return c.performPut(u, CONTENT_PROTOBUF, body, ACCEPT_JSON, "L", false); }, true,
         "payload", false},
        {"/verbs/put-chars", "PUT",
         [&](auto& c, auto& u) { return c.performPut(u, CONTENT_PROTOBUF, bytes, ACCEPT_JSON, "L", false); }, true,
         "payload", false},
        {"/verbs/put-or-post-put", "PUT",
         [&](auto& c, auto& u) {
             // The first argument picks the verb: this row must arrive as PUT, the next one as
             // POST.
             return c.performPutOrPost(true, u, CONTENT_PROTOBUF, body, ACCEPT_JSON, "P", "Q", false);
         },
         true, "payload", false},
        {"/verbs/put-or-post-post", "POST",
         [&](auto& c, auto& u) {
             return c.performPutOrPost(false, u, CONTENT_PROTOBUF, bytes, ACCEPT_JSON, "P", "Q", false);
         },
         true, "payload", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        connection->setAuthorizationHeader(HttpConnection::AUTHORIZATION_BEARER_HEADER + "tok");
        // Has to be repeated in each round, because one request uses the extra line up. The
        // session line and the request id would stay, as the next test shows.
        connection->addExtraHeader("X-Extra: 1");
        connection->setSessionIdHeader("s-1");
        connection->setRideIdHeader("r-2");
        connection->setActivityIdHeader("a-3");
        connection->setPreferredTimezoneHeader("Europe/Berlin");
        connection->setRequestId(7);
        auto response = c.call(*connection, url(c.path));
        ASSERT_EQ(response->get_outcome(), NetworkRequestOutcome::OK) << response->get_error_message();
        EXPECT_EQ(text(response), "ok");

        // Built up in wire order: the fixed lines, then the caller's extra line, the verb's own
        // lines, the digest if there is one, and the session lines last. The vectors are compared
        // as a whole, so a line that merely moved also fails.
        std::vector<std::string> expected = {"PLATFORM: OSX",
                                             "SOURCE: Game Client",
                                             userAgent(),
                                             "X-Machine-Id: machine-7",
                                             "Accept-Language: de",
                                             "Authorization: Bearer tok",
                                             "Accept-Encoding: gzip,deflate",
                                             "X-Extra: 1"};
        if (c.contentType) expected.push_back(CONTENT_PROTOBUF.line);
        expected.push_back(ACCEPT_JSON.line);
        if (c.hash) {
            // Takes the digest from the connection's own function, with empty session and subject
            // because no token info was set. This checks the line's place and its inputs; a later
            // test checks the digest itself against Python.
            expected.push_back(CurlHttpConnection::HASH_HEADER_NAME +
                               CurlHttpConnection::computeRequestHash(body.data(), body.size(), "", "", "/x"));
        }
        for (const char* line : {"X-Qavra-Session-Id: s-1", "X-Request-Id: 7", "X-Qavra-Ride-Id: r-2",
                                 "X-Qavra-Activity-Id: a-3", "Prefer: timezone=Europe/Berlin"}) {
            expected.push_back(line);
        }
        // libcurl names a form type itself for a POST that names none.
        if (c.body != nullptr && !c.contentType) expected.push_back("Content-Type: application/x-www-form-urlencoded");
        const auto seen = only(c.method, c.path);
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(lines(seen), expected);
        // Without a body even "Content-Length: 0" would be wrong, whereas the empty POST in the
        // other branch must send exactly that.
        if (c.body == nullptr) {
            EXPECT_FALSE(seen.hasHeader("Content-Length"));
        } else {
            EXPECT_EQ(seen.body, c.body);
            EXPECT_EQ(seen.header("Content-Length"), std::to_string(std::string(c.body).size()));
        }
    }
}

TEST_F(HttpConnectionTest, LinesThatApplyOnceOrUntilChanged) {
    backend->setDefault("GET", "/once", ScriptedAnswer().status(200));
    auto connection = connect(HttpConnection::CONCURRENT);
    connection->addExtraHeader("X-Extra: 1");
    connection->setSessionIdHeader("s-1");
    connection->setRequestId(9);
    connection->performGet(url("/once"), AcceptHeader{}, "L");
    // An empty id takes the line off later requests and does not send it without a value.
    connection->setSessionIdHeader("");
    factory.setLanguageType(LanguageType::CHINESE_TRADITIONAL);
    connection->performGet(url("/once"), ACCEPT_JSON, "L");
    // Goes back to no language, and the line disappears again on the same connection.
    factory.setLanguageType(LanguageType::NONE);
    connection->performGet(url("/once"), ACCEPT_JSON, "L");

    const auto seen = backend->requestsFor("GET", "/once");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].header("X-Extra"), "1");
    EXPECT_FALSE(seen[1].hasHeader("X-Extra"));
    EXPECT_EQ(seen[0].header("Accept"), "*/*");  // libcurl's own line when the request names none
    EXPECT_EQ(seen[0].header("X-Qavra-Session-Id"), "s-1");
    EXPECT_FALSE(seen[1].hasHeader("X-Qavra-Session-Id"));
    EXPECT_FALSE(seen[0].hasHeader("Accept-Language"));
    EXPECT_EQ(seen[1].header("Accept-Language"), "zh-hant");
    EXPECT_FALSE(seen[2].hasHeader("Accept-Language"));
    for (const auto& request : seen) {
        EXPECT_EQ(request.header("X-Request-Id"), "9");
        // The concurrent mode adds this line after all the others. The table test above runs
        // sequentially and does not expect it.
        EXPECT_EQ(lines(request).back(), "X-Requested-With: ConcurrentHttpRequest");
        EXPECT_EQ(request.connection, seen[0].connection) << "the server connection stays warm";
    }
}

TEST_F(HttpConnectionTest, StatusesMapToOutcomes) {
    struct Case {
        int status;
        NetworkRequestOutcome outcome;
    };
    std::vector<Case> cases;
    for (int status = 200; status <= 206; ++status) cases.push_back({status, NetworkRequestOutcome::OK});
    for (int status : {400, 401, 403, 404, 409, 410, 503, 509}) {
        // These outcomes carry the number of their status, so the cast gives the expected value,
        // such as 404 for HTTP_STATUS_NOT_FOUND.
        cases.push_back({status, static_cast<NetworkRequestOutcome>(status)});
    }
    // Many of these lie right beside a mapped status: 207 follows the accepted range, 402 and 405
    // stand next to 401 and 404, 502 and 504 enclose 503, and 510 follows 509. A range check in
    // place of a list would let some of them through.
    for (int status : {207, 302, 304, 402, 405, 408, 418, 429, 500, 502, 504, 510}) {
        cases.push_back({status, NetworkRequestOutcome::UNEXPECTED_HTTP_RESPONSE});
    }
    auto connection = connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string path = "/status/" + std::to_string(c.status);
        // HTTP allows no content in answers with these statuses, so the script gives them none and
        // an empty text is expected.
        const bool bodyAllowed = c.status != 204 && c.status != 205 && c.status != 304;
        const std::string body = bodyAllowed ? "body of " + std::to_string(c.status) : "";
        backend->script("GET", path, {ScriptedAnswer().status(c.status).body(body)});
        auto response = connection->performGet(url(path), ACCEPT_JSON, "L");
        EXPECT_EQ(response->get_outcome(), c.outcome);
        if (c.outcome == NetworkRequestOutcome::OK) {
            ASSERT_NE(response->get_result(), nullptr) << "an empty body is still a present result";
            EXPECT_EQ(text(response), body);
            EXPECT_EQ(response->get_error_message(), "");
        } else {
            EXPECT_EQ(response->get_result(), nullptr);
            // A failure's body moves into the error message, and the result stays null.
            EXPECT_EQ(response->get_error_message(), body);
        }
    }
}

TEST_F(HttpConnectionTest, TransportFailures) {
    backend->script("GET", "/slow", {ScriptedAnswer().status(200).delayMs(4000)});
    // One second against an answer held back for four, so the request cannot finish in time.
    auto connection = connect(HttpConnection::SEQUENTIAL, 1);
    auto timedOut = connection->performGet(url("/slow"), ACCEPT_JSON, "Slow");
    EXPECT_EQ(timedOut->get_outcome(), NetworkRequestOutcome::REQUEST_TIMED_OUT);
    EXPECT_EQ(timedOut->get_error_message(), "Request timed out");

    qavra::test::ClosedPort closed;
    auto refused =
        connection->performGet("https://127.0.0.1:" + std::to_string(closed.port()) + "/x", ACCEPT_JSON, "Refused");
    EXPECT_EQ(refused->get_outcome(), NetworkRequestOutcome::CURL_ERROR);
    // Transport errors pass on libcurl's own text, while a timeout has an outcome and a wording of
    // its own.
    EXPECT_EQ(refused->get_error_message(), curl_easy_strerror(CURLE_COULDNT_CONNECT));

    // The test CA is not trusted without its bundle.
    auto untrusted = factory.instance("/nonexistent/ca.pem", false, false, 20, 300, HttpConnection::SEQUENTIAL);
    // The handshake has to fail. Were the certificate accepted, this unscripted path would answer
    // 404 and give another outcome.
    EXPECT_EQ(untrusted->performGet(url("/x"), ACCEPT_JSON, "L")->get_outcome(), NetworkRequestOutcome::CURL_ERROR);
}

TEST_F(HttpConnectionTest, GzipAnswersAreDecoded) {
    const std::string body(5000, 'z');
    // The server sends the body compressed, and the caller must get the 5000 plain characters back
    // without unpacking anything.
    backend->script("GET", "/zipped", {ScriptedAnswer().status(200).body(body).gzip()});
    auto response = connect()->performGet(url("/zipped"), ACCEPT_JSON, "L");
    ASSERT_EQ(response->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(text(response), body);
}

// Past its bound a reply ends the transfer as a failed write does, whatever its framing or encoding; raw bytes
// (assets, files) are allowed far more than an API answer, and a reply right at its bound is whole.
TEST_F(HttpConnectionTest, RepliesOverTheirBoundEndTheTransfer) {
    const std::size_t api = CurlHttpConnection::API_REPLY_LIMIT;
    // Unpacks to 32 MiB more than an API answer may have but takes less than 1 MiB on the wire, so
    // the bound can stop it only if it counts decoded bytes.
    const std::string bomb = HttpHelper::stringToGzip(std::string(api + (32u << 20), '\0'));
    ASSERT_LT(bomb.size(), 1u << 20);
    // What the request accepts selects the bound: asking for octets is what admits the larger
    // download below.
    const AcceptHeader octets{"Accept: application/octet-stream"};
    struct Case {
        const char* path;
        ScriptedAnswer answer;
        const AcceptHeader& accept;
        bool refused;
        std::size_t size;  // of the body, when not refused
    };
    // The first three rows must be cut off, the compressed one too, although few bytes arrive for
    // it. A JSON reply of exactly the API bound still passes, and one byte more passes when octets
    // are asked for.
    const std::vector<Case> cases = {
        {"/big/length", ScriptedAnswer().fill(3 * api), ACCEPT_JSON, true, 0},
        {"/big/endless", ScriptedAnswer().endlessFill(), ACCEPT_JSON, true, 0},
        {"/big/gzip", ScriptedAnswer().body(bomb).header("Content-Encoding", "gzip"), ACCEPT_JSON, true, 0},
        {"/big/at-bound", ScriptedAnswer().fill(api, true), ACCEPT_JSON, false, api},
        {"/big/download", ScriptedAnswer().fill(api + 1), octets, false, api + 1},
    };
    auto connection = connect();
    // Discards what was counted so far, so that each sample in the loop covers a single request.
    factory.getHttpStatistics()->getStatisticsAndReset();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        backend->script("GET", c.path, {c.answer});
        // Made anew in each round, so that a message of an earlier row cannot satisfy this one.
        LogCapture log;
        auto response = connection->performGet(url(c.path), c.accept, c.path);
        // The path also serves as the request's label, which is the key of its entry in the
        // statistics. Reading resets the counters for the next row.
        const auto errors =
            factory.getHttpStatistics()->getStatisticsAndReset().toJson()["endpoints"][c.path]["errorCode"];
        // libcurl reports CURLE_WRITE_ERROR when a write callback takes fewer bytes than it was
        // given, so a refused reply looks to the caller like any other transport error.
        if (c.refused) {
            const std::string text = curl_easy_strerror(CURLE_WRITE_ERROR);
            EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::CURL_ERROR);
            EXPECT_EQ(response->get_error_message(), text);
            EXPECT_FALSE(response->get_result());
            EXPECT_TRUE(log.contains("Curl error: [" + std::to_string(CURLE_WRITE_ERROR) + "] '" + text +
                                     "' for: GET " + url(c.path)));
            EXPECT_EQ(errors[std::to_string(CURLE_WRITE_ERROR)].asUInt(), 1u) << "counted with the endpoint";
        } else {
            ASSERT_EQ(response->get_outcome(), NetworkRequestOutcome::OK);
            EXPECT_EQ(response->get_payload().size(), c.size);
            EXPECT_TRUE(errors.empty());
        }
    }
    // An aborted transfer must leave nothing behind that spoils the connection: the same object
    // still gets an ordinary 404.
    EXPECT_EQ(connection->performGet(url("/nothing"), ACCEPT_JSON, "L")->get_outcome(),
              NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND)
        << "the connection serves the next request";
}

// An error body travels as the failure's text and into the log: only its first part, however large it is.
TEST_F(HttpConnectionTest, HugeErrorBodyLeavesABoundedPrefix) {
    const std::size_t huge = 16u << 20;
    struct Case {
        int status;
        NetworkRequestOutcome outcome;
        bool logged;
    };
    auto connection = connect();
    // A 500 has no outcome of its own and is logged with the start of its body. A 404 is a mapped
    // outcome and leaves no such line, yet its text is cut to the same length.
    for (const auto& c : {Case{500, NetworkRequestOutcome::UNEXPECTED_HTTP_RESPONSE, true},
                          Case{404, NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND, false}}) {
        SCOPED_TRACE(c.status);
        backend->script("GET", "/error", {ScriptedAnswer().status(c.status).fill(huge)});
        LogCapture log;
        auto response = connection->performGet(url("/error"), ACCEPT_JSON, "L");
        EXPECT_EQ(response->get_outcome(), c.outcome);
        EXPECT_EQ(response->get_error_message().size(), CurlHttpConnection::ERROR_TEXT_LIMIT);
        // The scripted body is nothing but x, so any other character would mean that the size note
        // of the log line had slipped into the error text.
        EXPECT_EQ(response->get_error_message().find_first_not_of('x'), std::string::npos);
        const auto lines = log.take();
        // Twice the limit leaves room for the status, the address and the size note around the
        // shortened body.
        for (const auto& line : lines) EXPECT_LT(line.size(), 2 * CurlHttpConnection::ERROR_LOG_LIMIT);
        const std::string start = "Unexpected HTTP response: [" + std::to_string(c.status) + "] 'xxxx";
        const bool shown = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            // The log line ends its excerpt with the size of the whole body, 16777216 bytes here,
            // so a reader can tell how much was left out.
            return line.find(start) != std::string::npos &&
                   line.find("... (" + std::to_string(huge) + " bytes)'") != std::string::npos;
        });
        EXPECT_EQ(shown, c.logged);
    }
}

TEST_F(HttpConnectionTest, RequestHashMatchesAnIndependentDigest) {
    backend->setDefault("POST", "/hash", ScriptedAnswer().status(200));
    auto connection = connect();
    // The zero byte and 0xff catch code that stops at a terminator or handles the body as text.
    const std::vector<char> body = {'\0', 'a', '\xff', 'b'};
    connection->setTokenInfo("sess", "subj");
    connection->performPostWithHash(url("/hash"), CONTENT_PROTOBUF, body, ACCEPT_JSON, "L", "/api/achievement/unlock");
    // Clearing must have the same effect as an empty session and subject; the second digest below
    // checks that.
    connection->clearTokenInfo();
    connection->performPostWithHash(url("/hash"), CONTENT_PROTOBUF, body, ACCEPT_JSON, "L", "/api/achievement/unlock");
    const auto seen = backend->requestsFor("POST", "/hash");
    ASSERT_EQ(seen.size(), 2u);

    const auto digest = [](const std::string& session, const std::string& subject) {
        // Puts the digest together without the library's help: 0x1e and a running number stand
        // before each of body, session, subject and path, and MD5 runs over the whole. Empty parts
        // keep their two marker bytes. Python puts "-c" in argv[0], so session and subject are
        // argv[1] and argv[2].
        const std::string script =
            "import hashlib,sys\n"
            "parts=[b'\\x1e\\x01',b'\\x00a\\xffb',b'\\x1e\\x02',sys.argv[1].encode(),b'\\x1e\\x03',"
            "sys.argv[2].encode(),b'\\x1e\\x04',b'/api/achievement/unlock']\n"
            "print(hashlib.md5(b''.join(parts)).hexdigest(),end='')\n";
        return qavra::test::runPython("-c", {script, session, subject}).out;
    };
    EXPECT_EQ(seen[0].header("X-Qavra-Hash"), digest("sess", "subj"));
    EXPECT_EQ(seen[1].header("X-Qavra-Hash"), digest("", ""));
    EXPECT_EQ(seen[0].header("X-Qavra-Hash").size(), 32u);
}

TEST_F(HttpConnectionTest, EscapeUrlKeepsOnlyUnreservedCharacters) {
    // Escaping works on bytes: the two bytes c3 a9 become %C3%A9. A blank becomes %20 and not a
    // plus sign, and a real plus sign becomes %2B.
    EXPECT_EQ(connect()->escapeUrl("a-Z_0.~ &=?/+\xc3\xa9"), "a-Z_0.~%20%26%3D%3F%2F%2B%C3%A9");
}

TEST_F(HttpConnectionTest, RedirectsAndSchemes) {
    backend->setDefault("GET", "/moved", ScriptedAnswer().status(302).header("Location", "/target"));
    backend->setDefault("GET", "/target", ScriptedAnswer().status(200).body("arrived"));
    backend->setDefault("GET", "/to-plain",
                        ScriptedAnswer().status(302).header("Location", backend->httpBaseUrl() + "/target"));
    auto connection = connect();
    // The plain call leaves redirects alone, so the 302 itself is the answer and counts as
    // unexpected; following them takes the other call.
    EXPECT_EQ(connection->performGet(url("/moved"), ACCEPT_JSON, "L")->get_outcome(),
              NetworkRequestOutcome::UNEXPECTED_HTTP_RESPONSE);
    auto followed = connection->performGetWithFollowRedirects(url("/moved"), ACCEPT_JSON, "L");
    ASSERT_EQ(followed->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(text(followed), "arrived");

    // Plain http is refused, directly or through a redirect, unless the factory admits it.
    EXPECT_EQ(connection->performGetWithFollowRedirects(url("/to-plain"), ACCEPT_JSON, "L")->get_outcome(),
              NetworkRequestOutcome::CURL_ERROR);
    EXPECT_EQ(connection->performGet(backend->httpBaseUrl() + "/target", ACCEPT_JSON, "L")->get_outcome(),
              NetworkRequestOutcome::CURL_ERROR);
    // The plain performGet() stopped at the 302 and both plain http attempts failed, so the one
    // recorded request is the followed redirect from /moved.
    EXPECT_TRUE(backend->requestsFor("GET", "/target").size() == 1u) << "only the https follow arrived";
    factory.setAllowPlainHttp(true);
    // Makes a new connection after the change, so the test does not depend on the existing one
    // noticing it.
    EXPECT_EQ(connect()->performGet(backend->httpBaseUrl() + "/target", ACCEPT_JSON, "L")->get_outcome(),
              NetworkRequestOutcome::OK);
}

// The time limit is the whole chain's, however many hops it has: each hop here stays well within the limit, but
// only a chain whose hops together do is followed to its end.
TEST_F(HttpConnectionTest, RedirectChainKeepsToOneTimeLimit) {
    struct Case {
        const char* name;
        int hops;
        int stallMs;  // of each hop
        NetworkRequestOutcome outcome;
    };
    const unsigned long limitSeconds = 2;
    auto connection = connect(HttpConnection::SEQUENTIAL, limitSeconds);
    // Three hops of 100 ms take 0.3 s and fit into the 2 s. Four hops of 800 ms need 3.2 s, so the
    // time runs out during the third one, although no single hop comes near the limit. A limit
    // restarted at each hop would let both chains through.
    for (const auto& c : {Case{"inside", 3, 100, NetworkRequestOutcome::OK},
                          Case{"past", 4, 800, NetworkRequestOutcome::REQUEST_TIMED_OUT}}) {
        SCOPED_TRACE(c.name);
        const std::string base = std::string("/chain/") + c.name + "/";
        for (int hop = 0; hop < c.hops; ++hop) {
            // Each hop names the next and the last one names the end, for example /chain/inside/2
            // leads to /chain/inside/end. The case name keeps the recorded requests of the two
            // chains apart.
            const std::string next = hop + 1 < c.hops ? base + std::to_string(hop + 1) : base + "end";
            backend->script("GET", base + std::to_string(hop),
                            {ScriptedAnswer().status(302).header("Location", next).delayMs(c.stallMs)});
        }
        backend->script("GET", base + "end", {ScriptedAnswer().status(200).body("arrived")});
        auto response = connection->performGetWithFollowRedirects(url(base + "0"), ACCEPT_JSON, "L");
        EXPECT_EQ(response->get_outcome(), c.outcome);
        const bool arrived = c.outcome == NetworkRequestOutcome::OK;
        EXPECT_EQ(text(response), arrived ? "arrived" : "");
        EXPECT_EQ(response->get_error_message(), arrived ? "" : "Request timed out");
        // The end of the slow chain must not even be asked for, not just arrive too late.
        EXPECT_EQ(backend->requestsFor("GET", base + "end").size(), arrived ? 1u : 0u);
    }
}

// Lines that name this machine, the session or the user's ride go to the origin that was asked, never to
// another one a redirect names; once the chain has left the origin they stay off, and the hops are limited.
TEST_F(HttpConnectionTest, RedirectToAnotherOriginDropsTheSessionLines) {
    // A second server on another port is another origin. It is given the folder of the first
    // server's CA file, so a connection that accepts the first can talk to both, and a redirect
    // between them does not fail on the certificate.
    qavra::test::BackendServer other(false, backend->caPath().parent_path());
    backend->setDefault("GET", "/here/*", ScriptedAnswer().body("here"));
    other.setDefault("GET", "/there", ScriptedAnswer().body("there"));
    other.setDefault("GET", "/back", ScriptedAnswer().status(302).header("Location", url("/here/back")));
    backend->setDefault("GET", "/loop", ScriptedAnswer().status(302).header("Location", "/loop"));
    struct Case {
        std::string location;
        std::function<std::vector<RecordedRequest>()> arrived;
        bool linesKept;
    };
    // Leads to the same server and port under another host name. That alone makes it another
    // origin, so the bound lines must not follow.
    const std::string otherHost = "https://localhost:" + std::to_string(backend->port());
    // The last row goes out to the other server and is sent back: the request ends at the first
    // server again but must still lack the lines. The functions are called after the transfer,
    // when there is something to look up.
    const std::vector<Case> cases = {
        {"/here/relative", [&] { return backend->requestsFor("GET", "/here/relative"); }, true},
        {url("/here/absolute"), [&] { return backend->requestsFor("GET", "/here/absolute"); }, true},
        {other.baseUrl() + "/there", [&] { return other.requestsFor("GET", "/there"); }, false},
        {otherHost + "/here/by-name", [&] { return backend->requestsFor("GET", "/here/by-name"); }, false},
        {other.baseUrl() + "/back", [&] { return backend->requestsFor("GET", "/here/back"); }, false},
    };
    auto connection = connect();
    connection->setAuthorizationHeader("Authorization: Bearer t0");
    connection->setSessionIdHeader("s-1");
    connection->setRideIdHeader("r-2");
    connection->setActivityIdHeader("a-3");
    const std::vector<std::string> bound = {"Authorization", "X-Machine-Id", "X-Qavra-Session-Id", "X-Qavra-Ride-Id",
                                            "X-Qavra-Activity-Id"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.location);
        const std::string jump = "/jump/" + std::to_string(i);
        backend->script("GET", jump, {ScriptedAnswer().status(302).header("Location", c.location)});
        auto response = connection->performGetWithFollowRedirects(url(jump), ACCEPT_JSON, "L");
        EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::OK);
        // The jump itself goes to the origin that was asked, so the lines must be there. This also
        // rules out that they are missing later because they were never set.
        const auto first = only("GET", jump);
        const auto arrived = c.arrived();
        ASSERT_EQ(arrived.size(), 1u);
        for (const auto& name : bound) {
            EXPECT_TRUE(first.hasHeader(name)) << name;
            EXPECT_EQ(arrived[0].hasHeader(name), c.linesKept) << name;
        }
        // User-Agent is not bound to the origin and goes along on each of these redirects.
        EXPECT_TRUE(arrived[0].hasHeader("User-Agent"));
    }
    auto looped = connection->performGetWithFollowRedirects(url("/loop"), ACCEPT_JSON, "L");
    EXPECT_EQ(looped->get_outcome(), NetworkRequestOutcome::CURL_ERROR);
    EXPECT_EQ(looped->get_error_message(), curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
    // The first request plus one for each redirect allowed; the redirect after that is refused and
    // no longer sent.
    EXPECT_EQ(backend->requestsFor("GET", "/loop").size(), 1u + CurlHttpConnection::MAX_REDIRECTS);
}

TEST_F(HttpConnectionTest, StatisticsPerLabelAndEndpointEvents) {
    // Two answers for one path, used in turn: the first has 512 bytes, the second comes after four
    // seconds and so misses the one-second limit.
    backend->script(
        "GET", "/achievements",
        {ScriptedAnswer().status(200).body(std::string(512, 'a')), ScriptedAnswer().status(200).delayMs(4000)});
    auto& events = factory.getHttpStatistics()->getEndpointEventsQueue();
    HttpStatistics::EndpointEvent drained;
    while (events.try_dequeue(drained)) {
    }
    // Together with the emptied queue this gives a fresh start, so the counts below belong to the
    // three requests that follow.
    factory.getHttpStatistics()->getStatisticsAndReset();

    auto connection = connect(HttpConnection::SEQUENTIAL, 1);
    connection->setRequestId(41);
    connection->performGet(url("/achievements"), ACCEPT_JSON, "Load Achievements");
    connection->setRequestId(42);
    connection->performGet(url("/achievements"), ACCEPT_JSON, "Load Achievements");
    // The label differs from the other in letter case only and must get an entry of its own. The
    // connection is a new one, but it counts into the same factory's statistics.
    connect()->performGet(url("/nothing"), ACCEPT_JSON, "load achievements");

    const auto sample = factory.getHttpStatistics()->getStatisticsAndReset().toJson();
    const auto& load = sample["endpoints"]["Load Achievements"];
    // 28 is CURLE_OPERATION_TIMEDOUT. A request that timed out is counted by its error code and
    // not under a status, so 200 stays the only status here.
    EXPECT_EQ(load["errorCode"]["28"].asUInt(), 1u);
    EXPECT_EQ(load["statusCode"]["200"].asUInt(), 1u);
    EXPECT_EQ(load["statusCode"].size(), 1u);
    EXPECT_EQ(load["netIn"].asUInt64(), 512u);
    EXPECT_GT(load["netOut"].asUInt64(), 0u);
    // The timed-out request is timed as well, hence 2 and not 1.
    EXPECT_EQ(load["requestTime"]["n"].asUInt(), 2u);
    EXPECT_EQ(sample["endpoints"]["load achievements"]["statusCode"]["404"].asUInt(), 1u);
    // All three requests ran on sequential connections, and each of them is counted at the lock.
    EXPECT_EQ(sample["requestLock"]["n"].asUInt(), 3u);
    // The total is the sum over the endpoints: 512 bytes from the first request, nothing from the
    // timed-out one, and whatever body the 404 had.
    EXPECT_EQ(sample["netIn"].asUInt64(),
              512u + std::string("").size() + sample["endpoints"]["load achievements"]["netIn"].asUInt64());

    std::vector<HttpStatistics::EndpointEvent> seen;
    while (events.try_dequeue(drained)) seen.push_back(drained);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].label, "Load Achievements");
    EXPECT_EQ(seen[0].requestId, 41u);
    EXPECT_EQ(seen[0].status, 200);
    EXPECT_EQ(seen[0].curlCode, 0);
    EXPECT_EQ(seen[1].requestId, 42u);
    // No answer arrived, so the status is 0 and the curl code alone tells what happened.
    EXPECT_EQ(seen[1].status, 0);
    EXPECT_EQ(seen[1].curlCode, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(seen[2].status, 404);
}

TEST_F(HttpConnectionTest, ShutdownAbortsTransfersInFlightAndLater) {
    backend->setDefault("GET", "/hang", ScriptedAnswer().status(200).delayMs(60000));
    // With a limit of 0 the transfer does not run into a timeout while the server holds its answer
    // for 60 s, so what ends it is the shutdown below.
    auto connection = connect(HttpConnection::CONCURRENT, 0);
    RawResponse inFlight;
    std::thread worker([&] { inFlight = connection->performGet(url("/hang"), ACCEPT_JSON, "L"); });
    while (backend->activeRequests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Called once the server reports an active request, so the transfer is known to be under way
    // and not still being set up.
    factory.shutdown();
    // After the join, inFlight can be read without a lock.
    worker.join();
    const std::string aborted = curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(inFlight->get_outcome(), NetworkRequestOutcome::CURL_ERROR);
    EXPECT_EQ(inFlight->get_error_message(), aborted);
    // The connection that was in use and one made after the shutdown must both fail in the same
    // way, so the shutdown lasts.
    for (const auto& later : {connection, connect()}) {
        auto response = later->performGet(url("/other"), ACCEPT_JSON, "L");
        EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::CURL_ERROR);
        EXPECT_EQ(response->get_error_message(), aborted);
    }
    factory.shutdown();
}

TEST_F(HttpConnectionTest, WithoutAnEasyHandleEveryVerbFailsWithoutSending) {
    LogCapture log;
    std::atomic<LanguageType> language{LanguageType::NONE};
    std::atomic<bool> abort{false};
    // Built by hand and not by the factory, because its last argument supplies the curl handle,
    // here null. The language and abort values are declared before the connection and so outlive
    // it.
    CurlHttpConnection connection(factory.getHttpStatistics(), nullptr, backend->caPath().string(), false, false, 20,
                                  300, "", "", "", "", language, abort, HttpConnection::SEQUENTIAL, false,
                                  []() -> CURL* { return nullptr; });
    EXPECT_TRUE(log.contains("Fail to acquire curl handle."));
    const std::string body = "x";
    for (const auto& response :
         {connection.performGet(url("/a"), ACCEPT_JSON, "L"), connection.performPost(url("/a"), ACCEPT_JSON, "L"),
          connection.performPut(url("/a"), CONTENT_PROTOBUF, body, ACCEPT_JSON, "L", false),
          connection.performDelete(url("/a"), ACCEPT_JSON, "L")}) {
        EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::CURL_ERROR);
        // Without a handle there is nothing to perform, so the verbs report an error that libcurl
        // has a text for instead of crashing.
        EXPECT_EQ(response->get_error_message(), curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT));
    }
    // Escaping needs the handle too; without one it gives back an empty text.
    EXPECT_EQ(connection.escapeUrl("a b"), "");
    EXPECT_TRUE(backend->requests().empty());
}

TEST_F(HttpConnectionTest, CopiesForTheCompanionApp) {
    auto probe = std::make_shared<SnifferProbe>();
    sniffer->setAuxiliaryController(probe);
    backend->script("POST", "/copy", {ScriptedAnswer().status(201).header("X-Answer", "yes").body("created")});
    backend->script("GET", "/slow-copy", {ScriptedAnswer().status(200).delayMs(4000)});
    auto connection = connect(HttpConnection::SEQUENTIAL, 1);
    connection->setAuthorizationHeader(HttpConnection::AUTHORIZATION_BEARER_HEADER + "tok");
    // Sent with an Authorization line, so its absence from the copy below is the work of the
    // copying and not of the request.
    connection->performPost(url("/copy"), CONTENT_PROTOBUF, std::string("body"), ACCEPT_JSON, "L", false);
    connection->performGet(url("/slow-copy"), ACCEPT_JSON, "L");

    // Copies arrive on the sniffer's own thread, so the test has to wait for both and cannot read
    // the probe straight away.
    const auto copies = probe->waitFor(2);
    const auto& post = copies[0]->http_request();
    EXPECT_EQ(post.url(), url("/copy"));
    EXPECT_EQ(post.method(), "POST");
    EXPECT_EQ(post.request(), "body");
    EXPECT_EQ(post.status_code(), 201);
    EXPECT_EQ(post.response(), "created");
    EXPECT_EQ(post.error_code(), 0);
    EXPECT_TRUE(post.has_response_time());
    ASSERT_GE(post.request_headers_size(), 4);
    EXPECT_EQ(post.request_headers(0), "PLATFORM: OSX");
    for (const auto& line : post.request_headers()) EXPECT_EQ(line.find("Authorization"), std::string::npos);
    ASSERT_GE(post.response_headers_size(), 2);
    // Response lines are kept raw, with their line ends: the status line comes first and the blank
    // line that closes the headers last. Only the start of the first is compared, which leaves the
    // reason text open.
    EXPECT_EQ(post.response_headers(0).rfind("HTTP/1.1 201", 0), 0u);
    EXPECT_EQ(post.response_headers(post.response_headers_size() - 1), "\r\n");
    EXPECT_NE(std::find(post.response_headers().begin(), post.response_headers().end(), "X-Answer: yes\r\n"),
              post.response_headers().end());

    const auto& slow = copies[1]->http_request();
    // A failed request is copied as well, with its error code and time. Status and response stay
    // unset, so a reader can tell "no answer" from an empty one.
    EXPECT_EQ(slow.error_code(), CURLE_OPERATION_TIMEDOUT);
    EXPECT_TRUE(slow.has_response_time());
    EXPECT_FALSE(slow.has_status_code());
    EXPECT_FALSE(slow.has_response());
    EXPECT_EQ(slow.response_headers_size(), 0);
    EXPECT_FALSE(copies[1]->has_source_ip());
}

// Whatever a caller marks sensitive (token grants and the like) leaves no secret in any copy.
TEST_F(HttpConnectionTest, NoCopyCarriesAPasswordOrToken) {
    auto probe = std::make_shared<SnifferProbe>();
    sniffer->setAuxiliaryController(probe);
    backend->resetIdentity();
    auto connection = connect();
    const std::string password = "pw-Secret-4711";
    // Belongs right before the request it is meant for, since the next request on this connection
    // uses the mark up.
    connection->markNextRequestSensitive();
    auto grant = connection->performPost(
        backend->tokenUrl(), ContentTypeHeader{"Content-Type: application/x-www-form-urlencoded"},
        "grant_type=password&client_id=game&username=rider&password=" + password, ACCEPT_JSON, "Token", false);
    ASSERT_EQ(grant->get_outcome(), NetworkRequestOutcome::OK) << grant->get_error_message();
    // Takes the tokens from the server's own record, so the search below looks for the real
    // values.
    const auto issued = backend->identity()["issued"];
    ASSERT_EQ(issued.size(), 1u);
    const std::string accessToken = issued[0]["access_token"].asString();
    const std::string refreshToken = issued[0]["refresh_token"].asString();
    // An empty token would be found in any text, and the search below would fail for the wrong
    // reason.
    ASSERT_FALSE(accessToken.empty());

    backend->setDefault("POST", "/after", ScriptedAnswer().status(200).body("plain"));
    // Sends the access token again, now as a header line of an unmarked request, whose copy must
    // not show it either.
    connection->setAuthorizationHeader(HttpConnection::AUTHORIZATION_BEARER_HEADER + accessToken);
    connection->performPost(url("/after"), ContentTypeHeader{}, std::string("visible"), ACCEPT_JSON, "After", false);

    const auto copies = probe->waitFor(2);
    for (const auto& copy : copies) {
        // Searching the serialised message covers each text field of the copy at once, also fields
        // that a later change may add.
        const std::string wire = copy->SerializeAsString();
        for (const auto& secret : {password, accessToken, refreshToken}) {
            EXPECT_EQ(wire.find(secret), std::string::npos) << copy->http_request().url();
        }
    }
    // The copy of a marked request drops both bodies as a whole and does not try to cut out parts;
    // the status remains.
    EXPECT_FALSE(copies[0]->http_request().has_request());
    EXPECT_FALSE(copies[0]->http_request().has_response());
    EXPECT_EQ(copies[0]->http_request().status_code(), 200);
    // The mark lasts for one request only.
    EXPECT_EQ(copies[1]->http_request().request(), "visible");
    EXPECT_EQ(copies[1]->http_request().response(), "plain");
}

// A sensitive request's error answer may echo its secret: the warning names the status, never the body.
TEST_F(HttpConnectionTest, SensitiveErrorAnswerStaysOutOfTheLog) {
    const std::string echoed = "https://cdn.example.test/x?signature=sig-4711";
    // 418 has no outcome of its own, so it takes the path on which an answer's body is normally
    // written to the log.
    backend->setDefault("POST", "/sign", ScriptedAnswer().status(418).body(echoed));
    auto connection = connect();
    LogCapture log;
    connection->markNextRequestSensitive();
    auto signedAnswer = connection->performPost(url("/sign"), ContentTypeHeader{}, std::string("urls"), ACCEPT_JSON,
                                                "Sign", false);
    EXPECT_EQ(signedAnswer->get_outcome(), NetworkRequestOutcome::UNEXPECTED_HTTP_RESPONSE);
    EXPECT_TRUE(log.contains("Unexpected HTTP response: [418]"));
    EXPECT_FALSE(log.contains("sig-4711"));

    // The same request without the mark. It shows that the body was missing above because of the
    // mark and not because such bodies are not logged at all.
    connection->performPost(url("/sign"), ContentTypeHeader{}, std::string("urls"), ACCEPT_JSON, "Sign", false);
    EXPECT_TRUE(log.contains("sig-4711")) << "an ordinary request's error answer is still shown";
}

// Signed addresses carry their secret in the query, some addresses credentials before the host: neither reaches
// a log line nor a copy for the companion app, whichever way the request ends.
TEST_F(HttpConnectionTest, SignedAddressesLeaveNoSecretInLogsOrCopies) {
    auto probe = std::make_shared<SnifferProbe>();
    sniffer->setAuxiliaryController(probe);
    backend->setDefault("GET", "/signed/teapot", ScriptedAnswer().status(418).body("short and stout"));
    backend->setDefault("GET", "/signed/slow", ScriptedAnswer().status(200).delayMs(4000));
    qavra::test::ClosedPort closed;
    const std::string refusedBase = "https://127.0.0.1:" + std::to_string(closed.port());
    // Both the signature and the password contain 4711, so one search finds either of them.
    const std::string secretQuery = "?X-Signature=sig-4711&Expires=1";
    const auto withCredentials = [](const std::string& base) {
        return base.substr(0, 8) + "reader:pw-4711@" + base.substr(8);
    };
    struct Case {
        const char* name;
        std::string url;
        std::string line;
    };
    // The rows end in an answer, a timeout and a refused connection, since each writes its own
    // message. The expected lines carry the address without credentials and cut off before the
    // question mark. The last row leaves out the curl text in front.
    const std::vector<Case> cases{
        {"unexpected answer", withCredentials(url("/signed/teapot")) + secretQuery,
         "Unexpected HTTP response: [418] 'short and stout' for: GET " + url("/signed/teapot")},
        {"timed out", url("/signed/slow") + secretQuery, "Request timed out for: GET " + url("/signed/slow")},
        {"transport error", refusedBase + "/signed/refused" + secretQuery,
         "' for: GET " + refusedBase + "/signed/refused"}};
    auto connection = connect(HttpConnection::SEQUENTIAL, 1);
    std::size_t copiesSoFar = 0;
    for (const auto& [name, address, line] : cases) {
        SCOPED_TRACE(name);
        LogCapture log;
        EXPECT_NE(connection->performGet(address, ACCEPT_JSON, "Signed")->get_outcome(), NetworkRequestOutcome::OK);
        EXPECT_TRUE(log.contains(line));
        EXPECT_FALSE(log.contains("4711"));
        // Counts on by one in each case, since the probe keeps its earlier copies; the last one
        // then belongs to this request.
        const auto copies = probe->waitFor(++copiesSoFar);
        const auto& copy = copies.back()->http_request();
        EXPECT_EQ(copy.url().find("4711"), std::string::npos) << copy.url();
        // The whole query is gone from the copy, including harmless parts such as Expires.
        EXPECT_EQ(copy.url().find('?'), std::string::npos) << copy.url();
    }
}

// Run under ThreadSanitizer too: workers of both modes share statistics, the sniffer and the process lock.
TEST_F(HttpConnectionTest, ConcurrentWorkersShareStatisticsAndSniffer) {
    auto probe = std::make_shared<SnifferProbe>();
    sniffer->setAuxiliaryController(probe);
    backend->setDefault("GET", "/shared", ScriptedAnswer().status(200).body("x"));
    factory.getHttpStatistics()->getStatisticsAndReset();
    constexpr int workers = 4;
    constexpr int requests = 10;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < workers; ++i) {
        threads.emplace_back([&, i] {
            // Workers 0 and 2 are sequential, 1 and 3 concurrent. Each makes its own connection,
            // because a request id is set on the connection and would be mixed up between threads.
            auto connection = connect(i % 2 == 0 ? HttpConnection::SEQUENTIAL : HttpConnection::CONCURRENT);
            for (int r = 0; r < requests; ++r) {
                // Changes the language at worker 0's sixth request, while other workers may be
                // reading it for theirs.
                if (i == 0 && r == requests / 2) factory.setLanguageType(LanguageType::FRENCH);
                // Gives each request its own id: worker 2's fourth request has 203.
                connection->setRequestId(static_cast<unsigned long long>(i * 100 + r));
                if (connection->performGet(url("/shared"), ACCEPT_JSON, "Shared")->get_outcome() ==
                    NetworkRequestOutcome::OK) {
                    ++ok;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ok.load(), workers * requests);
    const auto sample = factory.getHttpStatistics()->getStatisticsAndReset().toJson();
    EXPECT_EQ(sample["endpoints"]["Shared"]["statusCode"]["200"].asUInt(), unsigned(workers * requests));
    // Only the sequential workers take the lock, so 2 workers with 10 requests each make 20 of the
    // 40.
    EXPECT_EQ(sample["requestLock"]["n"].asUInt(), unsigned(workers / 2 * requests));
    // Each request must leave exactly one copy, whichever thread and mode it came from.
    EXPECT_EQ(probe->waitFor(workers * requests).size(), std::size_t(workers * requests));
}

}  // namespace
}  // namespace qavra_network

namespace qavra_network {
namespace {

// The process-wide lock: a sequential request cannot reach the server before the other one was answered.
TEST_F(HttpConnectionTest, SequentialTransfersNeverOverlap) {
    backend->setDefault("GET", "/serial", ScriptedAnswer().status(200).delayMs(300));
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // Each thread has a connection of its own, so a lock kept inside the connection would not
        // be enough to pass.
        threads.emplace_back([this] { connect()->performGet(url("/serial"), ACCEPT_JSON, "Serial"); });
    }
    for (auto& thread : threads) thread.join();
    const auto seen = backend->requestsFor("GET", "/serial");
    ASSERT_EQ(seen.size(), 2u);
    // The first request is answered after 300 ms, and the second may start only then. The absolute
    // value is taken because the order of the records is not relied on.
    EXPECT_GE(std::abs(seen[1].time - seen[0].time), 0.3);
}

TEST_F(HttpConnectionTest, FactoryTextsAndSnifferReachOnlyLaterConnections) {
    CurlHttpConnectionFactory fresh;
    backend->setDefault("GET", "/who", ScriptedAnswer().status(200));
    // Made before the factory is initialised, so it stands for a connection without any of the
    // texts.
    auto before = fresh.instance(backend->caPath().string(), false, false, 20, 300, HttpConnection::SEQUENTIAL);
    auto oldProbe = std::make_shared<SnifferProbe>();
    auto oldSniffer = std::make_shared<HcSniffer>();
    oldSniffer->setAuxiliaryController(oldProbe);
    // The second initialize() below replaces the texts and the sniffer, but first must keep what
    // it was made with.
    fresh.initialize("?", "1.2.3", "machine-7", oldSniffer);
    auto first = fresh.instance(backend->caPath().string(), false, false, 20, 300, HttpConnection::SEQUENTIAL);
    auto newProbe = std::make_shared<SnifferProbe>();
    auto newSniffer = std::make_shared<HcSniffer>();
    newSniffer->setAuxiliaryController(newProbe);
    fresh.initialize("?", "2.0.0", "machine-8", newSniffer);
    auto second = fresh.instance(backend->caPath().string(), false, false, 20, 300, HttpConnection::SEQUENTIAL);

    before->performGet(url("/who"), ACCEPT_JSON, "L");
    first->performGet(url("/who"), ACCEPT_JSON, "L");
    second->performGet(url("/who"), ACCEPT_JSON, "L");
    const auto seen = backend->requestsFor("GET", "/who");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].header("X-Machine-Id"), "");
    // The texts are simply empty here; the User-Agent keeps its shape with nothing behind the
    // slashes.
    EXPECT_NE(seen[0].header("User-Agent").find(") qavra/ game/ curl/"), std::string::npos);
    EXPECT_EQ(seen[1].header("X-Machine-Id"), "machine-7");
    EXPECT_NE(seen[1].header("User-Agent").find(" game/1.2.3 curl/"), std::string::npos);
    EXPECT_EQ(seen[2].header("X-Machine-Id"), "machine-8");
    // A copy at the old probe shows that the first connection still reports to the sniffer it was
    // made with, even after the factory got a new one.
    EXPECT_EQ(oldProbe->waitFor(1).size(), 1u);
    EXPECT_EQ(newProbe->waitFor(1).size(), 1u);
}

// Initialisation may run while workers make their connections; run under ThreadSanitizer too.
TEST(CurlHttpConnectionFactory, InitializeAndInstanceFromDifferentThreads) {
    CurlHttpConnectionFactory factory;
    std::atomic<bool> done{false};
    std::thread initializer([&] {
        // Runs for as long as the other thread makes connections, so that the two calls can meet
        // at many different points.
        for (int i = 0; !done; ++i) {
            // Replaces both texts and the sniffer in each round. A factory that read them without
            // a lock could copy a string just as it changes.
            factory.initialize("?", "v" + std::to_string(i), "m" + std::to_string(i), std::make_shared<HcSniffer>());
        }
    });
    // Holds on to the connections, so that none is destroyed before the initialising thread has
    // ended.
    std::vector<std::shared_ptr<HttpConnection>> made;
    for (int i = 0; i < 200; ++i) {
        made.push_back(factory.instance("/ca.pem", false, false, 20, 300, HttpConnection::CONCURRENT));
        // Walks through the language values 0 to 9, which adds writes from this thread while the
        // other one is initialising.
        factory.setLanguageType(static_cast<LanguageType>(i % 10));
    }
    done = true;
    // The thread refers to factory and done on this stack, so it must end before they go out of
    // scope.
    initializer.join();
    EXPECT_EQ(made.size(), 200u);
}

}  // namespace
}  // namespace qavra_network
