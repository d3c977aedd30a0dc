#pragma once
#include <json/json.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/JsonText.h"
#include "support/PeerProcess.h"
#include "support/TestEnv.h"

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

// Path of a script in tests/peers/.
std::string peerScript(const std::string& name);

// An HTTPS peer of tests/peers/ run as a child process: it takes "--certdir" (the folder of the test CA;
// certDir, or a private one that dies with the object) and "--plain" (also answer plain HTTP on a second
// port), and announces its ports and CA file in a JSON ready line. The peer stops when the object dies.
class HttpsPeer {
public:
    HttpsPeer(const std::string& script, const std::vector<std::string>& args, bool plainHttp,
              const std::filesystem::path& certDir);

    const std::string& baseUrl() const { return baseUrl_; }
    const std::string& httpBaseUrl() const { return httpBaseUrl_; }  // "" without plain HTTP
    int port() const { return port_; }
    int httpPort() const { return httpPort_; }  // 0 without plain HTTP
    int controlPort() const { return controlPort_; }
    const std::filesystem::path& caPath() const { return caPath_; }

private:
    TempDir certs_;
    PeerProcess process_;
    std::string baseUrl_, httpBaseUrl_;
    int port_ = 0, httpPort_ = 0, controlPort_ = 0;
    std::filesystem::path caPath_;
};

}  // namespace qavra::test
