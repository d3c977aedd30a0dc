/*
 * Drives a download server running as a child process. Files are written straight into the served
 * folder, while fault rules and the request record travel as JSON over the peer's control port.
 * Those control calls go through controlJson, which throws unless the peer answers 200, so a
 * failed call cannot pass unnoticed. Nothing is cached here: each query fetches a new snapshot, so
 * two calls in a row may see different states.
 */
#include "peers/DownloadServer.h"

#include <stdexcept>

namespace qavra::test {

namespace {
// Hands the path back so that the folder can be made inside the member initialiser list, ahead of
// peer_, whose constructor starts the process. A folder that already exists is accepted.
std::filesystem::path madeDirectory(std::filesystem::path dir) {
    std::filesystem::create_directories(dir);
    return dir;
}
}  // namespace

DownloadServer::DownloadServer(std::filesystem::path root, bool plainHttp, const std::filesystem::path& certDir)
    : root_(madeDirectory(std::move(root))),
      peer_("download_server.py", {"--root", root_.string()}, plainHttp, certDir) {}

void DownloadServer::installCaBundle(const std::filesystem::path& baseDir) const {
    writeFile(baseDir / "data" / "cacert.pem", readFile(peer_.caPath()));
}

void DownloadServer::putFile(const std::string& relPath, const std::string& content) const {
    writeFile(root_ / relPath, content);
}

void DownloadServer::setRule(const std::string& path, const FaultRule& rule) {
    Json::Value body(Json::objectValue);
    body[path] = rule.toJson();
    controlJson(peer_.controlPort(), "POST", "/rules", body);
}

void DownloadServer::setRules(const std::map<std::string, FaultRule>& rules) {
    Json::Value body(Json::objectValue);
    for (const auto& [path, rule] : rules) body[path] = rule.toJson();
    controlJson(peer_.controlPort(), "PUT", "/rules", body);
}

// The body must be an empty object, not a null value: controlJson turns null into an empty request
// body, which carries no JSON at all.
void DownloadServer::clearRules() { controlJson(peer_.controlPort(), "PUT", "/rules", Json::Value(Json::objectValue)); }

std::vector<DownloadRequest> DownloadServer::requests() {
    std::vector<DownloadRequest> out;
    Json::Value snapshot = controlJson(peer_.controlPort(), "GET", "/requests");
    for (const auto& r : snapshot["requests"]) {
        DownloadRequest d;
        d.seq = r["seq"].asInt();
        d.method = r["method"].asString();
        d.path = r["path"].asString();
        d.query = r["query"].asString();
        d.scheme = r["scheme"].asString();
        d.connection = r["connection"].asInt();
        d.time = r["time"].asDouble();
        d.endTime = r["end_time"].isNull() ? 0 : r["end_time"].asDouble();
        d.concurrent = r["concurrent"].asInt();
        // A null status becomes 0, which cannot be confused with a real HTTP status.
        d.status = r["status"].isNull() ? 0 : r["status"].asInt();
        d.bytes = r["bytes"].asInt64();
        for (const auto& f : r["faults"]) d.faults.push_back(f.asString());
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<DownloadRequest> DownloadServer::requestsFor(const std::string& path) {
    std::vector<DownloadRequest> out;
    for (auto& r : requests())
        if (r.path == path) out.push_back(std::move(r));
    return out;
}

int DownloadServer::maxConcurrent() { return controlJson(peer_.controlPort(), "GET", "/requests")["max_concurrent"].asInt(); }

int DownloadServer::activeRequests() { return controlJson(peer_.controlPort(), "GET", "/requests")["active"].asInt(); }

void DownloadServer::resetRecord() { controlJson(peer_.controlPort(), "POST", "/reset"); }

}  // namespace qavra::test
