#pragma once
#include "peers/PeerControl.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qavra::test {

// One scripted answer of the backend, built fluently:
//   ScriptedAnswer().status(503).header("Retry-After", "1").body("busy").delayMs(200)
// Details in tests/peers/backend_server.py.
class ScriptedAnswer {
public:
    ScriptedAnswer& status(int s) { return set("status", s); }
    ScriptedAnswer& header(const std::string& name, const std::string& value);  // sent in call order
    ScriptedAnswer& body(const std::string& bytes);      // any bytes (sent as base64 to the peer)
    ScriptedAnswer& json(const Json::Value& value);      // JSON body, Content-Type application/json
    ScriptedAnswer& delayMs(int ms) { return set("delay_ms", ms); }
    ScriptedAnswer& gzip() { return set("gzip", true); }             // Content-Encoding: gzip
    // No answer at all. libcurl resends a request once when its reused connection dies
    // like this, so make it the route's default when the client must see the failure.
    ScriptedAnswer& dropConnection() { return set("close", true); }
    ScriptedAnswer& identity() { return set("identity", true); }     // the built-in identity answer
    // Sent only once the test calls BackendServer::release with the same name; made after that.
    ScriptedAnswer& holdUntilReleased(const std::string& name) { return set("hold", name); }
    // A body of that many filler bytes made by the peer, for replies too large to script; chunked: without
    // Content-Length. endlessFill: chunked and never ending, until the client hangs up.
    ScriptedAnswer& fill(unsigned long long bytes, bool chunked = false) {
        Json::Value f(Json::objectValue);
        f["bytes"] = Json::UInt64(bytes);
        f["chunked"] = chunked;
        return set("fill", f);
    }
    ScriptedAnswer& endlessFill() {
        Json::Value f(Json::objectValue);
        f["bytes"] = Json::Value();
        f["chunked"] = true;
        return set("fill", f);
    }

    const Json::Value& toJson() const { return json_; }

private:
    ScriptedAnswer& set(const char* key, Json::Value value) {
        json_[key] = std::move(value);
        return *this;
    }
    Json::Value json_{Json::objectValue};
};

// One request as the backend received it.
struct RecordedRequest {
    int seq = 0;
    double time = 0;  // seconds since 1970
    std::string method, target, path, query, version, scheme;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;
    int connection = 0;  // per-connection id: equal ids mean a reused connection
    int status = 0;      // answered status; 0 when the connection was dropped

    // Value of the first header of that name (case-insensitive), or "" when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
    // Form fields of an application/x-www-form-urlencoded body, decoded, in order.
    std::vector<std::pair<std::string, std::string>> formFields() const;
};

// The loopback backend of tests/peers/backend_server.py: HTTPS on 127.0.0.1 with a
// throw-away CA, scripted answers per method and path, a full request record, and the
// identity service ("/api/auth" discovery and the OAuth2 token endpoint, which by default
// accepts any user and client). The peer stops when the object dies. Errors throw
// std::runtime_error (the test fails). Owned by the test's thread.
class BackendServer {
public:
    // plainHttp also answers over plain HTTP on a second port. certDir: folder of the test CA,
    // shared with other peers so one bundle trusts them all (default: a private one).
    explicit BackendServer(bool plainHttp = false, const std::filesystem::path& certDir = {});

    const std::string& baseUrl() const { return peer_.baseUrl(); }          // "https://127.0.0.1:P", no "/"
    const std::string& httpBaseUrl() const { return peer_.httpBaseUrl(); }  // "http://127.0.0.1:Q" or ""
    int port() const { return peer_.port(); }
    int controlPort() const { return peer_.controlPort(); }
    const std::filesystem::path& caPath() const { return peer_.caPath(); }
    // "/realms/<realm>/protocol/openid-connect/token" for the current realm.
    std::string tokenPath();
    std::string tokenUrl() { return peer_.baseUrl() + tokenPath(); }

    // Queues answers for method ("GET", ..., or "*") and path (no query; wildcards allowed);
    // each is used once, in order, before the route's default.
    void script(const std::string& method, const std::string& path, const std::vector<ScriptedAnswer>& answers);
    void setDefault(const std::string& method, const std::string& path, const ScriptedAnswer& answer);
    void clearScripts();

    // Identity settings (realm, expires_in, refresh_expires_in, feature_gates, users, clients,
    // auth_url, web_url): merged into the current ones; resetIdentity restores the defaults and
    // forgets the issued tokens.
    void configureIdentity(const Json::Value& settings);
    void resetIdentity(const Json::Value& settings = Json::Value(Json::objectValue));
    // {"config", "issued": [{"grant", "client_id", "username", "access_token", "refresh_token"}], "token_path"}
    Json::Value identity();

    std::vector<RecordedRequest> requests();
    std::vector<RecordedRequest> requestsFor(const std::string& method, const std::string& path);
    int activeRequests();  // being answered right now (a delayed one counts until its client hangs up)
    // Lets the answers held under this name go out, and later ones under it go out at once.
    void release(const std::string& name);
    void resetRecord();

private:
    HttpsPeer peer_;
};

std::string base64Encode(const std::string& bytes);
std::string base64Decode(const std::string& text);  // skips characters outside the alphabet

}  // namespace qavra::test
