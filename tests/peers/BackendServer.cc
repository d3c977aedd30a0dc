/*
 * Drives a backend peer from C++: each operation becomes a JSON request to the peer's control
 * port, and what the peer returns is turned back into C++ values. Scripted answers are built up as
 * JSON objects and posted per route; recorded requests come back as one snapshot that is unpacked
 * into structs. Bodies travel as base64 in both directions, since raw bytes cannot be carried in
 * JSON strings. Nothing is cached on this side, so each query is a fresh round trip and shows the
 * peer's state at that moment.
 */
#include "peers/BackendServer.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace qavra::test {

static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const std::string& bytes) {
    std::string out;
    size_t i = 0;
    // Takes full groups of three bytes. Adding 2 to i, rather than subtracting it from size(),
    // keeps the unsigned arithmetic from wrapping on empty input.
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
    }
    // One or two bytes are left over, padded with zero bits and then "=" up to four characters:
    // "ab" gives the indexes 24, 22 and 8, so "YWI=".
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string base64Decode(const std::string& text) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        // strchr also matches the terminating zero, so a zero character must be ruled out first or
        // it would count as index 64.
        const char* p = c ? std::strchr(kAlphabet, c) : nullptr;
        if (!p) continue;
        // Old bits fall off the top of acc harmlessly, because at most the lowest 12 are still
        // needed. Bits left at the end are padding and are dropped: "YWI=" carries 18 bits, giving
        // two bytes and 2 spare bits.
        acc = (acc << 6) | uint32_t(p - kAlphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

ScriptedAnswer& ScriptedAnswer::header(const std::string& name, const std::string& value) {
    // A two-element array per header, not an object key, keeps repeated names and their order.
    Json::Value pair(Json::arrayValue);
    pair.append(name);
    pair.append(value);
    json_["headers"].append(pair);
    return *this;
}

ScriptedAnswer& ScriptedAnswer::body(const std::string& bytes) {
    // body and json replace each other, so the later call wins.
    json_.removeMember("json");
    return set("body_b64", base64Encode(bytes));
}

ScriptedAnswer& ScriptedAnswer::json(const Json::Value& value) {
    json_.removeMember("body_b64");
    return set("json", value);
}

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
}

// Tells a header sent with an empty value from an absent one, which header() cannot.
bool RecordedRequest::hasHeader(const std::string& name) const {
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    return false;
}

static std::string formDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape is decoded only with two hex digits behind the "%", which also keeps stoi from
        // throwing; a cut-off "%4" is copied as it stands. "%40" becomes "@", and i skips both
        // digits.
        if (s[i] == '+') out.push_back(' ');
        else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(uint8_t(s[i + 1])) && std::isxdigit(uint8_t(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else out.push_back(s[i]);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> RecordedRequest::formFields() const {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    // The <= lets a trailing "&" yield one last empty field: for "a=1&" start reaches 4, equal to
    // the size, and the next step to 5 ends the loop. An empty body yields no fields.
    while (start <= body.size() && !body.empty()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        std::string part = body.substr(start, end - start);
        size_t eq = part.find('=');
        // Splitting comes before decoding, so an escaped "&" or "=" stays inside its value.
        // Without "=" the whole part is the name and the value is empty.
        out.emplace_back(formDecode(part.substr(0, eq)), eq == std::string::npos ? "" : formDecode(part.substr(eq + 1)));
        start = end + 1;
    }
    return out;
}

BackendServer::BackendServer(bool plainHttp, const std::filesystem::path& certDir)
    : peer_("backend_server.py", {}, plainHttp, certDir) {}

// Asks the peer each time, so a realm changed by configureIdentity shows up at once.
std::string BackendServer::tokenPath() { return identity()["token_path"].asString(); }

void BackendServer::script(const std::string& method, const std::string& path,
                           const std::vector<ScriptedAnswer>& answers) {
    Json::Value route(Json::objectValue);
    route["method"] = method;
    route["path"] = path;
    route["answers"] = Json::Value(Json::arrayValue);
    for (const auto& a : answers) route["answers"].append(a.toJson());
    controlJson(peer_.controlPort(), "POST", "/script", route);
}

// Posts to the same control path as script but sends "default" in place of "answers"; answers
// already queued for the route are still played first.
void BackendServer::setDefault(const std::string& method, const std::string& path, const ScriptedAnswer& answer) {
    Json::Value route(Json::objectValue);
    route["method"] = method;
    route["path"] = path;
    route["default"] = answer.toJson();
    controlJson(peer_.controlPort(), "POST", "/script", route);
}

void BackendServer::clearScripts() { controlJson(peer_.controlPort(), "DELETE", "/script"); }

void BackendServer::configureIdentity(const Json::Value& settings) {
    controlJson(peer_.controlPort(), "POST", "/identity", settings);
}

void BackendServer::resetIdentity(const Json::Value& settings) {
    controlJson(peer_.controlPort(), "PUT", "/identity", settings);
}

Json::Value BackendServer::identity() { return controlJson(peer_.controlPort(), "GET", "/identity"); }

std::vector<RecordedRequest> BackendServer::requests() {
    std::vector<RecordedRequest> out;
    // Must stay a named variable: the loop walks a reference into it, which would dangle if taken
    // from a temporary.
    Json::Value snapshot = controlJson(peer_.controlPort(), "GET", "/requests");
    for (const auto& r : snapshot["requests"]) {
        RecordedRequest q;
        q.seq = r["seq"].asInt();
        q.time = r["time"].asDouble();
        q.method = r["method"].asString();
        q.target = r["target"].asString();
        q.path = r["path"].asString();
        q.query = r["query"].asString();
        q.version = r["version"].asString();
        q.scheme = r["scheme"].asString();
        for (const auto& h : r["headers"]) q.headers.emplace_back(h[0].asString(), h[1].asString());
        q.body = base64Decode(r["body_b64"].asString());
        q.connection = r["connection"].asInt();
        // A null status is mapped to 0, which no real HTTP answer uses.
        q.status = r["status"].isNull() ? 0 : r["status"].asInt();
        out.push_back(std::move(q));
    }
    return out;
}

std::vector<RecordedRequest> BackendServer::requestsFor(const std::string& method, const std::string& path) {
    std::vector<RecordedRequest> out;
    // Compares exactly, so a wildcard that works in script matches nothing here. Moving out is
    // fine because requests() returns a vector of our own.
    for (auto& r : requests())
        if (r.method == method && r.path == path) out.push_back(std::move(r));
    return out;
}

int BackendServer::activeRequests() { return controlJson(peer_.controlPort(), "GET", "/requests")["active"].asInt(); }

void BackendServer::release(const std::string& name) {
    Json::Value body(Json::objectValue);
    body["name"] = name;
    controlJson(peer_.controlPort(), "POST", "/release", body);
}

void BackendServer::resetRecord() { controlJson(peer_.controlPort(), "POST", "/reset"); }

}  // namespace qavra::test
