// Our downloader beside aria2c (-j16) and curl --parallel (16) fetching the same file sets over
// HTTPS from a local nginx on 127.0.0.1, in one run: wall time and CPU time of each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CRC32.h"
#include "CurlSetup.h"
#include "Downloader.h"
#include "DownloaderSettings.h"

namespace fs = std::filesystem;

namespace {

struct FileSet {
    std::string name;
    int count;
    size_t size;
};

struct Timing {
    double wall = 0;
    double cpu = 0;
    bool ok = false;
};

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs fn in a child process so its CPU time is measured alone.
Timing measure(const std::function<int()>& fn) {
    std::fflush(stdout);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    Timing t;
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return t;
}

int run(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

bool waitForPort(int port) {
    for (int i = 0; i < 200; ++i) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool up = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(s);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void writeFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string randomData(size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t r = gen();
        std::memcpy(&s[i], &r, 8);
    }
    return s;
}

// Formatted rather than concatenated: GCC 12 warns falsely on operator+ with a literal here.
std::string fileName(const std::string& set, int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "/f%d.bin", i);
    return set + buf;
}

}  // namespace

int main() {
    for (const char* tool : {"nginx", "aria2c", "curl", "openssl"}) {
        char probe[128];
        std::snprintf(probe, sizeof probe, "command -v %s >/dev/null 2>&1", tool);
        if (std::system(probe) != 0) {
            std::printf("bench_download: %s not found (scripts/bench installs nginx-light and aria2); skipped\n", tool);
            return 0;
        }
    }
    char tmpl[] = "/tmp/qavra-bench-download-XXXXXX";
    fs::path work = mkdtemp(tmpl);
    fs::path www = work / "www";
    const std::vector<FileSet> sets = {{"small", 2000, 16 * 1024}, {"large", 8, 64u << 20}};
    std::vector<std::vector<uint32_t>> crcs(sets.size());
    for (size_t s = 0; s < sets.size(); ++s) {
        for (int i = 0; i < sets[s].count; ++i) {
            std::string data = randomData(sets[s].size, static_cast<unsigned>(s * 100000 + i));
            crcs[s].push_back(gCRC.FullCRC(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
            writeFile(www / fileName(sets[s].name, i), data);
        }
    }

    // A throw-away certificate for 127.0.0.1, trusted by every client as its only root.
    fs::path key = work / "key.pem", cert = work / "cert.pem";
    if (run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-addext",
             "basicConstraints=critical,CA:TRUE"}) != 0) {
        std::printf("bench_download: openssl failed\n");
        return 1;
    }
    fs::create_directories(work / "certbase/data");
    fs::copy_file(cert, work / "certbase/data/cacert.pem");

    const int port = freePort();
    fs::path conf = work / "nginx.conf";
    {
        std::ofstream c(conf);
        if (geteuid() == 0) c << "user root;\n";
        c << "worker_processes 4;\ndaemon off;\npid " << (work / "nginx.pid").string() << ";\n"
          << "error_log " << (work / "error.log").string() << ";\nevents { worker_connections 1024; }\n"
          << "http {\n  access_log off;\n  sendfile on;\n  keepalive_requests 100000;\n"
          << "  client_body_temp_path " << (work / "tmp").string() << ";\n"
          << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
          << "    ssl_certificate " << cert.string() << ";\n    ssl_certificate_key " << key.string() << ";\n"
          << "    root " << www.string() << ";\n  }\n}\n";
    }
    fs::create_directories(work / "tmp");
    pid_t nginx = fork();
    if (nginx == 0) {
        execlp("nginx", "nginx", "-c", conf.c_str(), "-p", work.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (!waitForPort(port)) {
        std::printf("bench_download: nginx did not start\n");
        kill(nginx, SIGTERM);
        waitpid(nginx, nullptr, 0);
        return 1;
    }
    const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/";

    std::printf("%-7s %-22s %10s %10s\n", "set", "tool", "wall s", "cpu s");
    for (size_t s = 0; s < sets.size(); ++s) {
        const FileSet& set = sets[s];
        std::vector<std::string> names;
        for (int i = 0; i < set.count; ++i) names.push_back(fileName(set.name, i));

        auto fresh = [&](const char* tool) {
            fs::path out = work / "out" / tool;
            fs::remove_all(out);
            fs::create_directories(out);
            return out;
        };

        fs::path ariaOut = fresh("aria2c");
        {
            std::ofstream list(work / "aria2.txt");
            for (const auto& n : names) list << base << n << "\n  out=" << n << "\n";
        }
        Timing aria = measure([&] {
            return run({"aria2c", "-q", "-j16", "-x1", "--ca-certificate=" + cert.string(), "--allow-overwrite=true",
                        "--auto-file-renaming=false", "--file-allocation=none", "-d", ariaOut.string(), "-i",
                        (work / "aria2.txt").string()});
        });

        fs::path curlOut = fresh("curl");
        {
            std::ofstream config(work / "curl.cfg");
            for (const auto& n : names)
                config << "url = \"" << base << n << "\"\noutput = \"" << (curlOut / n).string() << "\"\n";
        }
        Timing curl = measure([&] {
            return run({"curl", "-s", "--no-progress-meter", "-f", "--create-dirs", "--parallel", "--parallel-max",
                        "16", "--cacert", cert.string(), "-K", (work / "curl.cfg").string()});
        });

        fs::path oursOut = fresh("ours");
        Timing ours = measure([&] {
            // The launcher log (kept, as in production) also echoes to standard output.
            if (!std::freopen("/dev/null", "w", stdout)) return 1;
            setenv("HOME", work.c_str(), 1);
            qavra::SetCertBasePath((work / "certbase").string());
            Downloader dl;
            dl.SetServerURLPath(base.c_str());
            dl.SetLocalPath((oursOut.string() + "/").c_str());
            dl.Download(names, std::vector<uint64_t>(names.size(), set.size), {}, crcs[s]);
            // Stepped like the launcher's download worker: one pass, then about a millisecond.
            while (dl.Update() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return dl.FullyCompletedSuccessfully() && !dl.Failed() ? 0 : 1;
        });

        std::string label = std::to_string(set.count) + "x" + std::to_string(set.size / 1024) + "KiB";
        std::printf("%-7s %-22s %10.3f %10.3f%s\n", set.name.c_str(), "aria2c -j16", aria.wall, aria.cpu,
                    aria.ok ? "" : "  (failed)");
        std::printf("%-7s %-22s %10.3f %10.3f%s\n", set.name.c_str(), "curl --parallel 16", curl.wall, curl.cpu,
                    curl.ok ? "" : "  (failed)");
        std::printf("%-7s %-22s %10.3f %10.3f%s\n", set.name.c_str(), "qavra Downloader", ours.wall, ours.cpu,
                    ours.ok ? "" : "  (failed)");
        double best = std::min(aria.ok ? aria.wall : 1e9, curl.ok ? curl.wall : 1e9);
        std::printf("%-7s %s: ours / best reference wall time = %.2f\n", set.name.c_str(), label.c_str(),
                    ours.wall / best);
    }

    kill(nginx, SIGTERM);
    waitpid(nginx, nullptr, 0);
    fs::remove_all(work);
    return 0;
}
