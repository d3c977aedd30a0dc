// One 1 KiB GET per iteration on a warm connection to the loopback backend peer: through CurlHttpConnection
// (headers, statistics, result record) and through a bare easy handle, in the same run against the same server.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "http/CurlHttpConnectionFactory.h"

extern char** environ;

namespace {

// The backend peer of the tests, started for the whole run and stopped at exit.
class Backend {
public:
    Backend() {
        char pattern[] = "/tmp/qavra-bench-XXXXXX";
        certDir = mkdtemp(pattern);
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string script = std::string(QAVRA_PEERS_DIR) + "/backend_server.py";
        const char* argv[] = {QAVRA_PYTHON, script.c_str(), "--certdir", certDir.c_str(), nullptr};
        if (posix_spawn(&pid, QAVRA_PYTHON, &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
            throw std::runtime_error("cannot start the backend peer");
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        FILE* stream = fdopen(out[0], "r");
        char line[8192];
        if (fgets(line, sizeof line, stream) == nullptr) throw std::runtime_error("backend peer gave no ready line");
        Json::Value ready;
        std::string errors;
        const std::string text(line);
        const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        if (!reader->parse(text.data(), text.data() + text.size(), &ready, &errors)) {
            throw std::runtime_error("unreadable ready line: " + errors);
        }
        baseUrl = ready["base_url"].asString();
        caPath = ready["ca"].asString();
        const std::string control = "http://127.0.0.1:" + std::to_string(ready["control_port"].asInt()) + "/script";
        Json::Value route;
        route["method"] = "GET";
        route["path"] = "/bench";
        route["default"]["status"] = 200;
        route["default"]["body"] = std::string(1024, 'b');
        const std::string body = Json::writeString(Json::StreamWriterBuilder(), route);
        CURL* handle = curl_easy_init();
        curl_easy_setopt(handle, CURLOPT_URL, control.c_str());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(
            handle, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
        if (curl_easy_perform(handle) != CURLE_OK) throw std::runtime_error("cannot script the backend peer");
        curl_easy_cleanup(handle);
    }
    ~Backend() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(certDir);
    }
    std::string baseUrl, caPath;

private:
    pid_t pid = 0;
    std::string certDir;
};

Backend& backend() {
    static Backend instance;
    return instance;
}

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

void CurlHttpConnectionGet(benchmark::State& state) {
    qavra_network::CurlHttpConnectionFactory factory;
    factory.initialize("?", "bench", "bench-machine", nullptr);
    auto connection =
        factory.instance(backend().caPath, false, false, 20, 300, qavra_network::HttpConnection::SEQUENTIAL);
    const std::string url = backend().baseUrl + "/bench";
    const qavra_network::AcceptHeader accept{"Accept: application/octet-stream"};
    connection->performGet(url, accept, "Bench");  // warm: TLS session and connection
    for (auto _ : state) {
        auto response = connection->performGet(url, accept, "Bench");
        if (response->get_outcome() != qavra_network::NetworkRequestOutcome::OK) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(response);
    }
}

void BareCurlEasyLoop(benchmark::State& state) {
    CURL* handle = curl_easy_init();
    const std::string url = backend().baseUrl + "/bench";
    std::string body;
    auto once = [&] {
        body.clear();
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_CAINFO, backend().caPath.c_str());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        return curl_easy_perform(handle);
    };
    once();
    for (auto _ : state) {
        if (once() != CURLE_OK) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(body);
    }
    curl_easy_cleanup(handle);
}

BENCHMARK(CurlHttpConnectionGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareCurlEasyLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_ALL);
    benchmark::Initialize(&argc, argv);
    backend();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
