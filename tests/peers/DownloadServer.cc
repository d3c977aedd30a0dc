#include "peers/DownloadServer.h"

#include <stdexcept>

namespace qavra::test {

DownloadServer::DownloadServer(std::filesystem::path root, bool plainHttp, const std::filesystem::path& certDir)
    : root_(std::move(root)) {
    std::filesystem::create_directories(root_);
    std::vector<std::string> argv{python(), peerScript("download_server.py"), "--root", root_.string(), "--certdir",
                                  (certDir.empty() ? certs_.path() : certDir).string()};
    if (plainHttp) argv.push_back("--plain");
    Json::Value ready = parseJsonText(process_.start(argv));
    port_ = ready["port"].asInt();
    controlPort_ = ready["control_port"].asInt();
    baseUrl_ = ready["base_url"].asString();
    caPath_ = ready["ca"].asString();
    if (!ready["http_port"].isNull()) {
        httpPort_ = ready["http_port"].asInt();
        httpBaseUrl_ = ready["http_base_url"].asString();
    }
}

void DownloadServer::installCaBundle(const std::filesystem::path& baseDir) const {
    writeFile(baseDir / "data" / "cacert.pem", readFile(caPath_));
}

void DownloadServer::putFile(const std::string& relPath, const std::string& content) const {
    writeFile(root_ / relPath, content);
}

void DownloadServer::setRule(const std::string& path, const FaultRule& rule) {
    Json::Value body(Json::objectValue);
    body[path] = rule.toJson();
    controlJson(controlPort_, "POST", "/rules", body);
}

void DownloadServer::setRules(const std::map<std::string, FaultRule>& rules) {
    Json::Value body(Json::objectValue);
    for (const auto& [path, rule] : rules) body[path] = rule.toJson();
    controlJson(controlPort_, "PUT", "/rules", body);
}

void DownloadServer::clearRules() { controlJson(controlPort_, "PUT", "/rules", Json::Value(Json::objectValue)); }

std::vector<DownloadRequest> DownloadServer::requests() {
    std::vector<DownloadRequest> out;
    Json::Value snapshot = controlJson(controlPort_, "GET", "/requests");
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

int DownloadServer::maxConcurrent() { return controlJson(controlPort_, "GET", "/requests")["max_concurrent"].asInt(); }

int DownloadServer::activeRequests() { return controlJson(controlPort_, "GET", "/requests")["active"].asInt(); }

void DownloadServer::resetRecord() { controlJson(controlPort_, "POST", "/reset"); }

}  // namespace qavra::test
