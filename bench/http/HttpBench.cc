// One 1 KiB GET on a warm connection through CurlHttpConnection (its headers, statistics and result record) beside
// a bare libcurl easy handle doing the same exchange, in the same run against the same server: nginx serving a file
// over HTTPS, and the tests' backend peer (Python). The reference is set up as ours sets up each request (the handle
// reset, the same options: progress callback, automatic decoding, time-out, protocols, and the same header lines),
// so the two differ only in our client's own work. A bare handle with libcurl's defaults is shown beside; it sends
// fewer header lines and skips the reset and decoding set-up, so it is not the same exchange. nginx runs one worker
// here, so every client's connection is served by the same process; with two, which worker and core served each was
// left to chance (earlier runs read the bare handle at 64 to 326 us per request while ours stayed near 40). Rounds
// of 100 requests run the three clients in an order that gives each every place in turn; the figure is the median
// of the per-round ratios over 60 rounds, with its 95 % interval.
#include <curl/curl.h>
#include <dirent.h>
#include <json/json.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/CurlHttpConnectionFactory.h"
#include "support/PairedRounds.h"

extern char** environ;

namespace {

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

Json::Value parse(const std::string& text) {
    Json::Value value;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        throw std::runtime_error("unreadable JSON: " + errors);
    }
    return value;
}

// A peer script of the tests, run for the whole benchmark; its first line of output is its JSON ready line.
class Peer {
public:
    explicit Peer(const std::vector<std::string>& args) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> argv{QAVRA_PYTHON};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        if (posix_spawn(&pid, QAVRA_PYTHON, &actions, nullptr, raw.data(), environ) != 0) {
            throw std::runtime_error("cannot start " + args[0]);
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        FILE* stream = fdopen(out[0], "r");
        char line[8192];
        if (fgets(line, sizeof line, stream) == nullptr) throw std::runtime_error(args[0] + " gave no ready line");
        fclose(stream);
        ready = parse(line);
    }
    ~Peer() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    // Every thread of the peer, and each it starts later, on this one core.
    void pin(int cpu) const {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* dir = opendir(tasks.c_str());
        if (!dir) return;
        while (const dirent* entry = readdir(dir)) {
            const int tid = std::atoi(entry->d_name);
            if (tid > 0) sched_setaffinity(tid, sizeof one, &one);
        }
        closedir(dir);
    }
    Json::Value ready;

private:
    pid_t pid = 0;
};

std::string script(const char* name) {
    return std::string(QAVRA_PEERS_DIR) + "/" + name;
}

// One request to a plain-HTTP control port.
std::string control(const std::string& url, const std::string& body) {
    std::string answer;
    CURL* handle = curl_easy_init();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    if (!body.empty()) curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(handle);
    curl_easy_cleanup(handle);
    if (code != CURLE_OK) throw std::runtime_error("control request failed: " + url);
    return answer;
}

struct Server {
    std::string name, url, ca;
};

int keepGoing(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return 0;
}

// A bare easy handle: with libcurl's defaults, or set up for each request as CurlHttpConnection sets up
// its handle, sending the given header lines (besides what libcurl adds itself).
class BareClient {
public:
    BareClient(const std::vector<std::string>& lines, bool asOurs) : asOurs(asOurs) {
        for (const auto& line : lines) headers = curl_slist_append(headers, line.c_str());
    }
    ~BareClient() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(handle);
    }
    BareClient(const BareClient&) = delete;
    BareClient& operator=(const BareClient&) = delete;
    bool get(const Server& server) {
        body.clear();
        if (asOurs) {
            curl_easy_reset(handle);
            curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, keepGoing);
            curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
            curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
            curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
            curl_easy_setopt(handle, CURLOPT_TIMEOUT, 20L);
        }
        curl_easy_setopt(handle, CURLOPT_URL, server.url.c_str());
        curl_easy_setopt(handle, CURLOPT_CAINFO, server.ca.c_str());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
        return curl_easy_perform(handle) == CURLE_OK && body.size() == 1024;
    }

private:
    const bool asOurs;
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    std::string body;
};

using qavra::bench::median;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Figure {
    double wall = 0;  // microseconds per request
    double cpu = 0;
    bool ok = true;
};

Figure timed(int requests, const std::function<bool()>& once) {
    Figure f;
    const double cpu0 = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) f.ok = once() && f.ok;
    f.wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / requests;
    f.cpu = (cpuSeconds() - cpu0) * 1e6 / requests;
    return f;
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_ALL);
    const char* roundsText = std::getenv("QAVRA_BENCH_ROUNDS");
    const int rounds = std::max(3, roundsText ? std::atoi(roundsText) : 60);
    constexpr int kRequests = 100;
    {
        char pattern[] = "/tmp/qavra-bench-http-XXXXXX";
        const std::filesystem::path work = mkdtemp(pattern);
        std::filesystem::create_directories(work / "www");
        std::ofstream(work / "www/bench", std::ios::binary) << std::string(1024, 'b');
        std::vector<std::unique_ptr<Peer>> peers;
        std::vector<Server> servers;
        try {
            peers.push_back(std::make_unique<Peer>(
                std::vector<std::string>{script("nginx_server.py"), "--root", (work / "www").string(), "--certdir",
                                         (work / "nginx").string(), "--workers", "1"}));
            servers.push_back(
                {"nginx", peers.back()->ready["h1_url"].asString() + "bench", peers.back()->ready["ca"].asString()});
        } catch (const std::exception& e) {
            std::printf("bench_http: nginx: %s; skipped (scripts/setup-deps installs it)\n", e.what());
        }
        peers.push_back(std::make_unique<Peer>(
            std::vector<std::string>{script("backend_server.py"), "--certdir", (work / "backend").string()}));
        const Json::Value& ready = peers.back()->ready;
        const std::string backendControl = "http://127.0.0.1:" + std::to_string(ready["control_port"].asInt());
        Json::Value route;
        route["method"] = "GET";
        route["path"] = "/bench";
        route["default"]["status"] = 200;
        route["default"]["body"] = std::string(1024, 'b');
        control(backendControl + "/script", Json::writeString(Json::StreamWriterBuilder(), route));
        servers.push_back({"the backend peer", ready["base_url"].asString() + "/bench", ready["ca"].asString()});
        // The clients on one core and the backend peer on another: left to move, a figure depended on
        // which cores the client and the peer's threads landed on, and runs read 1.06 to 1.29.
        // nginx keeps its workers free.
        {
            std::vector<int> cpus;
            cpu_set_t allowed;
            if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
                for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
                    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
            if (cpus.size() == 2) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpus[0], &one);
                sched_setaffinity(0, sizeof one, &one);
                peers.back()->pin(cpus[1]);
            }
        }

        qavra_network::CurlHttpConnectionFactory factory;
        factory.initialize("?", "bench", "bench-machine", nullptr);
        const qavra_network::AcceptHeader accept{"Accept: application/octet-stream"};
        // The header lines ours sends, as the backend peer recorded them (libcurl adds Host itself).
        std::vector<std::string> ourLines;
        {
            auto probe =
                factory.instance(servers.back().ca, false, false, 20, 300, qavra_network::HttpConnection::SEQUENTIAL);
            probe->performGet(servers.back().url, accept, "Bench");
            const Json::Value record = parse(control(backendControl + "/requests", ""));
            for (const auto& pair : record["requests"][record["requests"].size() - 1]["headers"]) {
                if (pair[0].asString() != "Host") ourLines.push_back(pair[0].asString() + ": " + pair[1].asString());
            }
        }

        std::printf("%-18s %-28s %12s %12s\n", "server", "client", "wall us", "cpu us");
        std::vector<std::string> summary;
        for (const Server& server : servers) {
            auto connection =
                factory.instance(server.ca, false, false, 20, 300, qavra_network::HttpConnection::SEQUENTIAL);
            BareClient defaults({}, false), sameWork(ourLines, true);
            // Each client by its place in a round: ours, the bare handle doing the same exchange, libcurl's defaults.
            std::vector<std::function<bool()>> clients{
                [&] {
                    auto response = connection->performGet(server.url, accept, "Bench");
                    return response->get_outcome() == qavra_network::NetworkRequestOutcome::OK &&
                           response->get_payload().size() == 1024;
                },
                [&] { return sameWork.get(server); },
                [&] { return defaults.get(server); },
            };
            // Warm: connection and TLS session of each client.
            bool ok = true;
            for (auto& client : clients) ok = client() && ok;
            std::vector<double> sameRatios, defaultRatios, wall[3], cpu[3];
            for (int round = 0; round < rounds; ++round) {
                Figure f[3];
                for (size_t i : qavra::bench::roundOrder(clients.size(), round)) f[i] = timed(kRequests, clients[i]);
                for (int i = 0; i < 3; ++i) {
                    ok = ok && f[i].ok;
                    wall[i].push_back(f[i].wall);
                    cpu[i].push_back(f[i].cpu);
                }
                sameRatios.push_back(f[0].wall / f[1].wall);
                defaultRatios.push_back(f[0].wall / f[2].wall);
                // The backend peer keeps a record of every request; it is not what is measured.
                if (server.name != "nginx") control(backendControl + "/reset", "{}");
            }
            const char* names[3] = {"CurlHttpConnection", "bare, same exchange", "bare, libcurl defaults"};
            for (int i : {2, 1, 0}) {
                std::printf("%-18s %-28s %12.1f %12.1f%s\n", server.name.c_str(), names[i], median(wall[i]),
                            median(cpu[i]), i == 0 && !ok ? "  (failed)" : "");
            }
            char line[320];
            std::snprintf(line, sizeof line,
                          "rest    1 KiB GET from %s: ours / bare easy handle doing the same exchange (our options "
                          "and header lines) wall time = %s; ours / bare handle with libcurl's defaults: %.2f",
                          server.name.c_str(), qavra::bench::describe(qavra::bench::summarize(sameRatios)).c_str(),
                          median(defaultRatios));
            summary.push_back(line);
        }
        for (const auto& line : summary) std::printf("%s\n", line.c_str());
        peers.clear();
        std::filesystem::remove_all(work);
    }
    curl_global_cleanup();
    return 0;
}
