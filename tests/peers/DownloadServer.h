#pragma once
#include "peers/PeerControl.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qavra::test {

// A fault for the requests of one path, built fluently: FaultRule().status(503).count(2).
// Members left out do nothing; several combine (e.g. delayMs with flipByte). Details in
// tests/peers/download_server.py.
class FaultRule {
public:
    FaultRule& count(int n) { return set("count", n); }              // first n matching requests only
    FaultRule& status(int s) { return set("status", s); }            // answer this status (403, 404, 500, 503 ...)
    FaultRule& delayMs(int ms) { return set("delay_ms", ms); }       // wait before the headers
    FaultRule& closeAfter(int64_t n) { return set("close_after", n); }  // full Content-Length, n bytes, drop
    FaultRule& shortBody(int64_t n) { return set("short_body", n); }    // n bytes with a Content-Length of n
    FaultRule& flipByte(int64_t at) { return set("flip_byte", at); }    // invert the body byte at this offset
    FaultRule& stallAfter(int64_t n, int64_t ms = 3600000) {            // n bytes, silence for ms, the rest
        set("stall_after", n);
        return set("stall_ms", ms);
    }
    FaultRule& rate(int64_t bytesPerSecond) { return set("rate", bytesPerSecond); }
    FaultRule& html404() { return set("html_404", true); }            // 200 with an HTML "404 Not Found" page
    FaultRule& redirectLoop() { return set("redirect_loop", true); }  // 302 to the same address
    FaultRule& redirectHttp() { return set("redirect_http", true); }  // HTTPS only: 302 to the plain listener
    FaultRule& append(int64_t n) { return set("append", n); }           // n filler bytes after the file
    FaultRule& noLength() { return set("no_length", true); }            // no Content-Length: ends at close

    const Json::Value& toJson() const { return json_; }

private:
    FaultRule& set(const char* key, Json::Value value) {
        json_[key] = std::move(value);
        return *this;
    }
    Json::Value json_{Json::objectValue};
};

// One request as the server saw it.
struct DownloadRequest {
    int seq = 0;
    std::string method, path, query, scheme;
    int connection = 0;    // per-connection id: equal ids mean a reused connection
    double time = 0;       // seconds since 1970 when the request arrived
    double endTime = 0;    // when the answer was finished (0 while in progress)
    int concurrent = 0;    // requests in progress when it arrived, itself included
    int status = 0;
    int64_t bytes = 0;     // body bytes sent
    std::vector<std::string> faults;  // rule members applied to it
};

// The loopback download server of tests/peers/download_server.py: serves `root` over HTTPS
// (and over plain HTTP when asked) on 127.0.0.1, its throw-away CA made in a private folder.
// The peer stops when the object dies. Errors throw std::runtime_error (the test fails).
// Owned by the test's thread.
class DownloadServer {
public:
    // plainHttp also serves the tree over plain HTTP on a second port. certDir: folder of the
    // test CA, shared with other peers so one bundle trusts them all (default: a private one).
    explicit DownloadServer(std::filesystem::path root, bool plainHttp = false,
                            const std::filesystem::path& certDir = {});

    const std::string& baseUrl() const { return peer_.baseUrl(); }          // "https://127.0.0.1:P/"
    const std::string& httpBaseUrl() const { return peer_.httpBaseUrl(); }  // "http://127.0.0.1:Q/" or ""
    int port() const { return peer_.port(); }
    int httpPort() const { return peer_.httpPort(); }
    int controlPort() const { return peer_.controlPort(); }
    const std::filesystem::path& caPath() const { return peer_.caPath(); }  // PEM of the test CA
    const std::filesystem::path& root() const { return root_; }

    // Copies the test CA to <baseDir>/data/cacert.pem, where the updater looks for its bundle.
    void installCaBundle(const std::filesystem::path& baseDir) const;

    // Writes a file below root (folders made as needed).
    void putFile(const std::string& relPath, const std::string& content) const;

    void setRule(const std::string& path, const FaultRule& rule);  // add or replace one
    void setRules(const std::map<std::string, FaultRule>& rules);   // replace all
    void clearRules();

    std::vector<DownloadRequest> requests();
    std::vector<DownloadRequest> requestsFor(const std::string& path);
    int maxConcurrent();
    int activeRequests();  // being answered right now (a stalled one counts until its client hangs up)
    void resetRecord();  // forgets the record and the concurrency peak; rules stay

private:
    std::filesystem::path root_;  // made before the peer starts serving it
    HttpsPeer peer_;
};

}  // namespace qavra::test
