/*
 * Starts nginx through a Python script and turns its access log into request records. The
 * constructor takes the addresses, the CA and the log path from the JSON line the script prints
 * when ready. Later calls to requests() read the whole log again from the start, so results are
 * cumulative.
 */
#include "peers/NginxServer.h"

#include <chrono>
#include <sstream>
#include <thread>

#include "peers/PeerControl.h"

namespace qavra::test {

NginxServer::NginxServer(std::filesystem::path root, long slowRate) : root_(std::move(root)) {
    const Json::Value ready =
        parseJsonText(process_.start({python(), peerScript("nginx_server.py"), "--root", root_.string(), "--certdir",
                                      certs_.path().string(), "--slow-rate", std::to_string(slowRate)}));
    http2Url_ = ready["h2_url"].asString();
    http1Url_ = ready["h1_url"].asString();
    caPath_ = ready["ca"].asString();
    log_ = ready["log"].asString();
}

namespace {

std::vector<NginxRequest> parseLog(const std::string& text) {
    std::vector<NginxRequest> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string listener;
        NginxRequest r;
        // Lines whose first five words do not fit are skipped. "h2 3 HTTP/2.0 /a 200" gives
        // connection 3, path "/a" and status 200 on the HTTP/2 listener.
        if (!(words >> listener >> r.connection >> r.protocol >> r.path >> r.status)) continue;
        r.http2Listener = listener == "h2";
        out.push_back(r);
    }
    return out;
}

}  // namespace

// Running out of time is not an error: the shorter list is returned, so callers must check its
// size before indexing. With atLeast 0 the log is read once, without waiting.
std::vector<NginxRequest> NginxServer::requests(size_t atLeast) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<NginxRequest> out = parseLog(readFile(log_));
    while (out.size() < atLeast && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        out = parseLog(readFile(log_));
    }
    return out;
}

}  // namespace qavra::test
