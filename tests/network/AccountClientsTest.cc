// The generic clients, the web login link and the profile update client against the loopback backend.
#include <gtest/gtest.h>

#include "BackendFixture.h"
#include "rest/GenericAuthenticatedRestInvoker.h"
#include "rest/GenericRestInvoker.h"
#include "rest/ProfileRestInvoker.h"
#include "rest/WebRestInvoker.h"

using namespace backend_test;

namespace {

// The conversion test reads the "ok" member of this answer back, so the two have to change
// together.
const auto JSON_ANSWER = ScriptedAnswer().json(qavra::test::parseJsonText(R"({"ok": true})"));

class AccountClients : public ServiceClientTest {
protected:
    // The web client gets a base ending in /web and appends /auth/login-link to it, while the
    // profile client gets the bare root and adds /api/profiles/ itself, as the expected paths
    // below show.
    void SetUp() override {
        ServiceClientTest::SetUp();
        genericClient = std::make_unique<GenericRestInvoker>(genericQueue());
        authenticated = std::make_unique<GenericAuthenticatedRestInvoker>(concurrent());
        web = std::make_unique<WebRestInvoker>(sequential(), url("/web"));
        profiles = std::make_unique<ProfileRestInvoker>(concurrent(), url(""));
    }
    std::unique_ptr<GenericRestInvoker> genericClient;
    std::unique_ptr<GenericAuthenticatedRestInvoker> authenticated;
    std::unique_ptr<WebRestInvoker> web;
    std::unique_ptr<ProfileRestInvoker> profiles;
};

// use_metric starts as true so that a test can flip it after the call and tell from the sent body
// which state was serialized.
qavra::protobuf::PlayerProfile profile(long long id) {
    qavra::protobuf::PlayerProfile p;
    p.set_player_id(id);
    p.set_use_metric(true);
    return p;
}

TEST_F(AccountClients, RequestsGoOutAsTheServicesExpect) {
    int successes = 0;
    // Paths and queries are listed in the escaped form they were given in: a%20b and %2F must
    // arrive unchanged, neither decoded nor escaped a second time. The profile rows use ids 0 and
    // -17 to show that the id goes into the path as a signed decimal, with no special case for
    // zero.
    expectOnTheWire({
        {"generic text", "GET", "/files/a%20b", "x=1&y=%2F", "application/octet-stream", "", std::nullopt,
         "Generic Get Request", ScriptedAnswer().body("x"),
         [&] { return outcomeOf(genericClient->get(url("/files/a%20b?x=1&y=%2F"))); }, false},
        {"generic JSON", "GET", "/doc.json", "", "application/json", "", std::nullopt, "Generic JSON Get Request",
         JSON_ANSWER, [&] { return outcomeOf(genericClient->getJson(url("/doc.json"))); }, false},
        {"authenticated JSON", "GET", "/auth.json", "q=1", "application/json", "", std::nullopt,
         "JSON Auth Get Request", JSON_ANSWER,
         [&] { return outcomeOf(authenticated->getJsonAuthUrl(url("/auth.json?q=1"))); }},
        {"web login link", "POST", "/web/auth/login-link", "", "application/json", "application/json",
         std::string(R"({"redirectUri":"qavra://back?x=1"})"), "Get Web Login Url", JSON_ANSWER,
         [&] { return outcomeOf(web->getWebLoginUrl("qavra://back?x=1")); }},
        {"empty redirect", "POST", "/web/auth/login-link", "", "application/json", "application/json",
         std::string(R"({"redirectUri":""})"), "Get Web Login Url", JSON_ANSWER,
         [&] { return outcomeOf(web->getWebLoginUrl("")); }},
        {"whole profile", "PUT", "/api/profiles/0", "", "", "application/x-protobuf-lite",
         profile(0).SerializeAsString(), "Update Profile", ScriptedAnswer().status(204),
         [&] { return outcomeOf(profiles->updateProfile(profile(0), false, [&] { ++successes; })); }},
        {"in-game fields", "PUT", "/api/profiles/-17/in-game-fields", "", "", "application/x-protobuf-lite",
         profile(-17).SerializeAsString(), "Update Profile Game Fields Concurrent", ScriptedAnswer().status(204),
         [&] { return outcomeOf(profiles->updateProfile(profile(-17), true, [&] { ++successes; })); }},
    });
    // Two rows pass a counting callback, the whole profile and the in-game fields; one call from
    // each gives 2.
    EXPECT_EQ(successes, 2);
}

TEST_F(AccountClients, RepliesConvertAsTheirKindSays) {
    // The explicit length 4 matters: without it the string would end at the embedded NUL and hold
    // just "a". The 0xff byte is not valid UTF-8, so a client that treated the payload as text
    // could not return it unchanged.
    backend->script("GET", "/bytes", {ScriptedAnswer().body(std::string("a\0b\xff", 4))});
    const auto bytes = genericClient->get(url("/bytes")).get();
    ASSERT_EQ(bytes->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(bytes->get_payload(), std::string("a\0b\xff", 4));

    struct Case {
        ScriptedAnswer answer;
        NetworkRequestOutcome outcome;
        std::string message;
    };
    // An empty body counts as a parsing error, not as an empty JSON value. For an HTTP error the
    // body becomes the message without being parsed: 404 has an outcome of its own, whereas 418
    // falls into the general one.
    const std::vector<Case> cases{
        {JSON_ANSWER, NetworkRequestOutcome::OK, ""},
        {ScriptedAnswer().body("<html>not json</html>"), NetworkRequestOutcome::JSON_PARSING_ERROR,
         "Error parsing json"},
        {ScriptedAnswer().body(""), NetworkRequestOutcome::JSON_PARSING_ERROR, "Error parsing json"},
        {ScriptedAnswer().status(404).body("gone away"), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND, "gone away"},
        {ScriptedAnswer().status(418).body("teapot"), NetworkRequestOutcome::UNEXPECTED_HTTP_RESPONSE, "teapot"},
    };
    for (const auto& c : cases) {
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(c.message + " via " + std::to_string(kind));
            // Both routes get the same answer in each round, so whichever client the round picks
            // meets it; clearing first keeps an earlier case from answering instead.
            backend->clearScripts();
            backend->setDefault("GET", "/x", c.answer);
            backend->setDefault("POST", "/web/auth/login-link", c.answer);
            const auto response = kind == 0   ? genericClient->getJson(url("/x")).get()
                                  : kind == 1 ? authenticated->getJsonAuthUrl(url("/x")).get()
                                              : web->getWebLoginUrl("r").get();
            EXPECT_EQ(response->get_outcome(), c.outcome);
            EXPECT_EQ(response->get_error_message(), c.message);
            // The payload is read for the successful case alone, since the failures have no JSON
            // to look into.
            if (c.outcome == NetworkRequestOutcome::OK) {
                EXPECT_TRUE(response->get_payload()["ok"].asBool());
            }
        }
    }
}

TEST_F(AccountClients, WebBaseAddressIsReadWhenTheRequestRuns) {
    auto queue = singleWorker(HttpConnection::SEQUENTIAL);
    WebRestInvoker oneWorker(queue, url("/old"));
    backend->setDefault("POST", "/new/auth/login-link", JSON_ANSWER);
    // The gate must take the queue's single worker before the request is queued. The request then
    // waits until release(), which leaves time to change the base address between the call and its
    // execution.
    WorkerGate gate(*queue);
    auto link = oneWorker.getWebLoginUrl("r");
    oneWorker.setBaseWebUrl(url("/new"));
    gate.release();
    EXPECT_EQ(link.get()->get_outcome(), NetworkRequestOutcome::OK);
    // The answer is set up under /new, and no request under /old shows that the address was not
    // fixed when getWebLoginUrl() was called.
    EXPECT_TRUE(backend->requestsFor("POST", "/old/auth/login-link").empty());
}

TEST_F(AccountClients, ProfileSuccessCallbackRunsOnlyForSuccess) {
    struct Case {
        ScriptedAnswer answer;
        NetworkRequestOutcome outcome;
        int calls;
    };
    for (const auto& c : std::vector<Case>{{ScriptedAnswer().status(204), NetworkRequestOutcome::OK, 1},
                                           {ScriptedAnswer().status(200).body("ignored"), NetworkRequestOutcome::OK, 1},
                                           {ScriptedAnswer().status(404), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND, 0},
                                           {ScriptedAnswer().status(500), NetworkRequestOutcome::UNEXPECTED_HTTP_RESPONSE,
                                            0}}) {
        backend->script("PUT", "/api/profiles/5", {c.answer});
        // Atomic because the callback may run on a worker thread. The count is read straight after
        // get(), so the callback has to finish before the future becomes ready.
        std::atomic<int> calls{0};
        auto future = profiles->updateProfile(profile(5), false, [&] { ++calls; });
        const auto response = future.get();
        EXPECT_EQ(response->get_outcome(), c.outcome);
        EXPECT_EQ(calls.load(), c.calls);
    }
    // The body is the profile as it was when the call was made.
    backend->resetRecord();
    // The loop above left four PUTs to this path on record, hence the reset before only() looks
    // for this one.
    backend->script("PUT", "/api/profiles/5", {ScriptedAnswer().status(204)});
    auto changing = profile(5);
    // A null callback is allowed, even when the update succeeds.
    auto future = profiles->updateProfile(changing, false, nullptr);
    changing.set_use_metric(false);
    EXPECT_EQ(future.get()->get_outcome(), NetworkRequestOutcome::OK);
    // The comparison is with a fresh profile(5), whose use_metric is true, and not with the
    // changed object.
    EXPECT_EQ(only("PUT", "/api/profiles/5").body, profile(5).SerializeAsString());
}

// The generic client must work in the worst session state, with no credentials and the displaced
// flag set, and must not attach a token. The other three clients are then shown to refuse.
TEST_F(AccountClients, GenericClientIgnoresTheSessionWhileAuthenticatedOnesAreRefused) {
    auth->resetCredentials();
    displaced->store(true);
    backend->script("GET", "/public", {ScriptedAnswer().body("open")});
    EXPECT_EQ(outcomeOf(genericClient->get(url("/public"))), NetworkRequestOutcome::OK);
    EXPECT_FALSE(only("GET", "/public").hasHeader("Authorization"));
    displaced->store(false);
    expectRefusedWhileDisplaced({
        {"getJsonAuthUrl", [&] { return outcomeOf(authenticated->getJsonAuthUrl(url("/x"))); }},
        {"getWebLoginUrl", [&] { return outcomeOf(web->getWebLoginUrl("r")); }},
        {"updateProfile", [&] { return outcomeOf(profiles->updateProfile(profile(1), false, nullptr)); }},
    });
}

// The login link signs the user in on the web: its copy for the companion app leaves both bodies out.
TEST_F(AccountClients, LoginLinkIsNotCopiedToTheSniffer) {
    auto probe = std::make_shared<SnifferProbe>();
    // The probe has to be in place before the request, or the copies made on the way would be
    // missed.
    sniffer->setAuxiliaryController(probe);
    const std::string link = "https://web.test/login?code=one-time-4711";
    Json::Value answer;
    answer["url"] = link;
    backend->script("POST", "/web/auth/login-link", {ScriptedAnswer().json(answer)});
    const auto response = web->getWebLoginUrl("r").get();
    ASSERT_EQ(response->get_outcome(), NetworkRequestOutcome::OK);
    // The caller still gets the whole link; it is left out of the copies alone.
    EXPECT_EQ(response->get_payload()["url"].asString(), link);
    // Protobuf stores strings as raw bytes, so searching the serialized copy covers its string
    // fields at once, whichever one the code might have leaked into.
    for (const auto& copy : probe->waitFor(3)) {
        EXPECT_EQ(copy->SerializeAsString().find("one-time-4711"), std::string::npos) << copy->http_request().url();
    }
}

}  // namespace
