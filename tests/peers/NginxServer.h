#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "support/PeerProcess.h"
#include "support/TestEnv.h"

namespace qavra::test {

// One request nginx answered.
struct NginxRequest {
    bool http2Listener = false;  // came in on the listener that offers HTTP/2
    long connection = 0;         // nginx's connection serial: equal numbers mean one connection
    std::string protocol;        // "HTTP/2.0" or "HTTP/1.1"
    std::string path;
    int status = 0;
};

// nginx (tests/peers/nginx_server.py) serving `root` over HTTPS on 127.0.0.1 on two listeners: one
// offers HTTP/2 and HTTP/1.1 in its handshake, as content servers do, the other HTTP/1.1 only. The CA is
// made in a private folder; the server stops when the object dies. Owned by the test's thread.
class NginxServer {
public:
    // slowRate: files below "slow/" go out at most at this many bytes per second each (0: no limit).
    explicit NginxServer(std::filesystem::path root, long slowRate = 0);

    const std::string& http2Url() const { return http2Url_; }  // "https://127.0.0.1:P/"
    const std::string& http1Url() const { return http1Url_; }
    const std::filesystem::path& caPath() const { return caPath_; }
    // The requests answered so far, in the order nginx logged them; waits up to ten seconds until there are
    // at least `atLeast` (nginx logs a request after its last byte went out, so a client may finish first).
    std::vector<NginxRequest> requests(size_t atLeast = 0) const;

private:
    std::filesystem::path root_;
    TempDir certs_;
    PeerProcess process_;
    std::string http2Url_, http1Url_;
    std::filesystem::path caPath_, log_;
};

}  // namespace qavra::test
