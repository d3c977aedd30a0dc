#pragma once
#include <json/json.h>

#include <string>

namespace qavra::test {

struct ControlReply {
    int status = 0;  // 0 when the peer could not be reached
    std::string body;
};

// One request to a peer's plain-HTTP control port on 127.0.0.1 (a fresh connection each
// time, no libcurl, so the control traffic never touches the code under test's globals).
ControlReply controlRequest(int port, const std::string& method, const std::string& path,
                            const std::string& body = {});

// The same with JSON in and out; throws std::runtime_error unless the peer answers 200.
Json::Value controlJson(int port, const std::string& method, const std::string& path,
                        const Json::Value& body = Json::Value());

// Strict JSON parse; throws std::runtime_error on malformed text.
Json::Value parseJsonText(const std::string& text);
std::string toJsonText(const Json::Value& value);

// Path of a script in tests/peers/.
std::string peerScript(const std::string& name);

}  // namespace qavra::test
