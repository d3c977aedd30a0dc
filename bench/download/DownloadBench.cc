// Our downloader beside curl --parallel fetching the same file sets over HTTPS from a local nginx on
// 127.0.0.1, once from a server that speaks only HTTP/1.1 and once from one that offers HTTP/2. The
// references are curl with 16 transfers at once and curl held to as many as ours had on average in an
// untimed first run (what the downloader's own limit on transfers in flight, 5 at first and growing
// while throughput grows, costs against 16); against the HTTP/2 server each also with --http1.1, since
// curl may choose either there. Every set is fetched in rounds; each round runs every tool once, in an
// order that gives each tool every place in turn, and the disk is synced before each timed run. A
// ratio is the median over the rounds of ours' wall time over a reference's in the same round, printed
// with its 95 % interval: a slow spell of a shared machine touches both sides of a pair, where the
// fastest reference by its own median swung with the machine (in three runs the update set over HTTP/2
// read 0.75, 1.17 and 1.23 against it while ours stayed within 8 %). The headline names the reference
// ours fares worst against. Single rounds scatter widely, also on a quiet machine, so the small set,
// quick per round, takes forty-five rounds, the large and update sets eleven, and each takes more, up
// to twice as many, while a headline's interval is wider than 0.05 (QAVRA_BENCH_ROUNDS sets one fixed
// count for all).
//
// Placement is timed apart, from a staging folder on the disk, as the patch step (the placement and
// the deletion of the download folder) beside cp -r of the same staged files and one sync: for the
// update set, and for a release of many tiny files in a few hundred folders.
//
// The downloader writes four launcher log entries per file (open, append, flush, close, echo), which
// is its specified work and most of what the small set costs beyond the transfers. The time ours
// spends inside the log writer is measured in the same runs (the benchmark wraps the writer at link
// time) and printed beside each ratio, with the ratio it leaves once taken out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "curl/CurlSetup.h"
#include "downloader/CRC32.h"
#include "downloader/Downloader.h"
#include "downloader/DownloaderSettings.h"
#include "downloader/DownloaderTestAccess.h"
#include "patcher/Patcher.h"
#include "patcher/PatcherFlat.h"
#include "support/LoopbackPort.h"
#include "support/PairedRounds.h"

using qavra::updater::Downloader;
using qavra::updater::DownloaderTestAccess;
using qavra::updater::gCRC;
using qavra::updater::GetDownloaderSettings;
using qavra::updater::GetPatcherSettings;

namespace fs = std::filesystem;

// The launcher log writer, wrapped at link time: the time this process spent inside it.
extern "C" void __real__Z3LogPKc(const char* text);
namespace {
std::atomic<int64_t> logNanoseconds{0};
}  // namespace
extern "C" void __wrap__Z3LogPKc(const char* text) {
    const auto start = std::chrono::steady_clock::now();
    __real__Z3LogPKc(text);
    logNanoseconds.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count(),
        std::memory_order_relaxed);
}

namespace {

using qavra::bench::freePort;
using qavra::bench::median;

// How far two runs' ratios may lie apart; a headline whose interval is wider gets more rounds.
constexpr double kTolerance = 0.05;
using qavra::bench::waitForPort;

struct FileSet {
    std::string name;
    std::string label;
    std::vector<std::string> names;
    std::vector<uint64_t> sizes;
    std::vector<uint32_t> crcs;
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
        // Progress chatter (openssl's key generation) stays off the report; failures show in the status.
        int quiet = open("/dev/null", O_WRONLY);
        if (quiet >= 0) dup2(quiet, STDERR_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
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

// A game update: sizes drawn log-normally between 4 KiB and 64 MiB, scaled so they add up to
// the total; files spread over a few nested folders.
std::vector<uint64_t> updateSizes(int count, uint64_t total) {
    std::mt19937_64 gen(27);
    std::lognormal_distribution<double> draw(std::log(256.0 * 1024), 2.0);
    const double lo = 4096, hi = 64.0 * 1024 * 1024;
    std::vector<double> sizes(static_cast<size_t>(count));
    for (auto& s : sizes) s = std::clamp(draw(gen), lo, hi);
    for (int pass = 0; pass < 50; ++pass) {
        double sum = 0;
        for (double s : sizes) sum += s;
        const double scale = static_cast<double>(total) / sum;
        for (auto& s : sizes) s = std::clamp(s * scale, lo, hi);
    }
    std::vector<uint64_t> out;
    uint64_t sum = 0;
    for (double s : sizes) {
        out.push_back(static_cast<uint64_t>(s) & ~uint64_t{7});
        sum += out.back();
    }
    // The rounding rest goes to the largest file below the cap.
    auto big = std::max_element(out.begin(), out.end(), [&](uint64_t a, uint64_t b) {
        return (a + total - sum <= hi ? a : 0) < (b + total - sum <= hi ? b : 0);
    });
    if (sum < total) *big += (total - sum) & ~uint64_t{7};
    return out;
}

std::string updateName(int i) {
    static const char* folders[] = {"bin", "data/maps", "data/textures/hd", "data/sound", "data/video", "lib"};
    char buf[96];
    std::snprintf(buf, sizeof buf, "update/%s/file%03d.pak", folders[i % 6], i);
    return buf;
}

void syncDisk() {
    sync();
}

// Milliseconds-resolution wall time of fn in this process.
double wallOf(const std::function<void()>& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<char> writable(const std::string& s) {
    return std::vector<char>(s.c_str(), s.c_str() + s.size() + 1);
}

// One placement round, in a child: the patcher checks, prepares and downloads the update (not
// timed), then places it (timed); cp -r of the same staged files (hard links of them) followed
// by one sync is the reference. Writes the two wall times to `out`; order as `placeFirst` says.
int placementRound(const fs::path& work, const std::string& root, int round, bool placeFirst, int out) {
    if (!std::freopen("/dev/null", "w", stdout)) return 1;
    setenv("HOME", work.c_str(), 1);
    qavra::updater::SetCertBasePath((work / "certbase").string());
    GetPatcherSettings().updateRoot = root;
    // Every probe stays on the local server.
    GetDownloaderSettings().publicProbeHost = root;
    GetDownloaderSettings().fallbackProbeHost = root;
    const fs::path base = work / "place" / std::to_string(round);
    const fs::path install = base / "install", staging = base / "staging", refStaging = base / "ref-staging",
                   refInstall = base / "ref-install";
    fs::create_directories(install);
    fs::create_directories(refInstall);
    writeFile(install / "QavraMac_ver_cur.xml",
              "<Qavra version=\"0.0.0\" sversion=\"0.0.0\" manifest=\"QavraMac_0.0.0_manifest.xml\" />\n");
    writeFile(install / "QavraMac_0.0.0_manifest.xml", "<manifest>\n<files/>\n</manifest>\n");
    writeFile(install / "LauncherMac_ver_cur.xml", "<Launcher version=\"1.0.0\" />\n");
    auto d = writable(staging.string() + "/"), i = writable(install.string() + "/");
    patcher_Init(d.data(), i.data());
    auto failed = [](const char* step) {
        std::fprintf(stderr, "bench_download: placement round: %s failed (patcher code %d)\n", step,
                     patcher_GetFailed_Code());
        return 1;
    };
    if (!patcher_InternetConnected()) return failed("the connectivity probe");
    while (!patcher_AvailabilityWasChecked())
        if (patcher_SoftwareUpdateProcessCheck() || patcher_GetFailed()) break;
    if (patcher_GetFailed() || !patcher_SoftwareUpdateProcessAvail()) return failed("the check");
    while (!patcher_SoftwareUpdateProcessPrep() && !patcher_GetFailed()) {
    }
    while (!patcher_SoftwareUpdateProcessDownload() && !patcher_GetFailed())
        patcher_SoftwareUpdateProcessDownloadPause(1);
    if (patcher_GetFailed()) return failed("the download");
    if (run({"cp", "-al", staging.string(), refStaging.string()}) != 0) return failed("cp -al");
    double times[2] = {0, 0};
    auto ours = [&] {
        sync();
        times[0] = wallOf([] { patcher_SoftwareUpdateProcessPatch(); });
    };
    auto reference = [&] {
        sync();
        times[1] = wallOf([&] {
            run({"cp", "-r", (refStaging / ".").string(), refInstall.string()});
            sync();
        });
    };
    if (placeFirst) {
        ours();
        reference();
    } else {
        reference();
        ours();
    }
    if (patcher_GetFailed()) return failed("the placement");
    if (write(out, times, sizeof times) != static_cast<ssize_t>(sizeof times)) return 1;
    return 0;
}

}  // namespace

int main() {
    for (const char* tool : {"nginx", "curl", "openssl"}) {
        char probe[128];
        std::snprintf(probe, sizeof probe, "command -v %s >/dev/null 2>&1", tool);
        if (std::system(probe) != 0) {
            std::printf("bench_download: %s not found (scripts/bench installs nginx-light); skipped\n", tool);
            return 0;
        }
    }
    const char* roundsText = std::getenv("QAVRA_BENCH_ROUNDS");
    auto roundsFor = [&](int fallback) { return std::max(3, roundsText ? std::atoi(roundsText) : fallback); };
    // A comma-separated subset of small, large, update, place and place-many (all by default).
    const std::string only = std::getenv("QAVRA_BENCH_SETS") ? std::getenv("QAVRA_BENCH_SETS") : "";
    auto wanted = [&](const std::string& name) {
        return only.empty() || ("," + only + ",").find("," + name + ",") != std::string::npos;
    };

    char tmpl[] = "/tmp/qavra-bench-download-XXXXXX";
    fs::path work = mkdtemp(tmpl);
    // Served files and downloads live in memory where the machine has a tmpfs: on a disk shared
    // with other work its write-back, not the clients, would set the times. Placement is timed
    // on the disk, since flushing to it is what it is about.
    fs::path fast = work;
    char fastTmpl[] = "/dev/shm/qavra-bench-download-XXXXXX";
    if (!std::getenv("QAVRA_BENCH_ON_DISK") && mkdtemp(fastTmpl)) fast = fastTmpl;
    fs::path www = fast / "www";
    std::vector<FileSet> sets(3);
    sets[0].name = "small";
    sets[0].label = "2000x16KiB";
    for (int i = 0; i < 2000; ++i) sets[0].names.push_back(fileName("small", i)), sets[0].sizes.push_back(16 * 1024);
    sets[1].name = "large";
    sets[1].label = "8x64MiB";
    for (int i = 0; i < 8; ++i) sets[1].names.push_back(fileName("large", i)), sets[1].sizes.push_back(64u << 20);
    sets[2].name = "update";
    sets[2].label = "300 files 4KiB-64MiB 1GiB";
    sets[2].sizes = updateSizes(300, uint64_t{1} << 30);
    for (int i = 0; i < 300; ++i) sets[2].names.push_back(updateName(i));
    for (size_t s = 0; s < sets.size(); ++s) {
        if (!wanted(sets[s].name) && !(sets[s].name == "update" && wanted("place"))) continue;
        for (size_t i = 0; i < sets[s].names.size(); ++i) {
            std::string data = randomData(sets[s].sizes[i], static_cast<unsigned>(s * 100000 + i));
            sets[s].crcs.push_back(gCRC.FullCRC(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
            writeFile(www / sets[s].names[i], data);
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

    // One server per protocol: the HTTP/2 one offers h2 and http/1.1 in its handshake, as
    // content servers do; the other offers only http/1.1.
    struct Server {
        const char* protocol;
        int port;
        std::string base;
    };
    std::vector<Server> servers = {{"http/1.1", freePort(), ""}, {"http/2", 0, ""}};
    do servers[1].port = freePort();
    while (servers[1].port == servers[0].port);
    // Placement is timed from the staging folder; the files reach it over plain HTTP, which the
    // patcher allows for an update root given as http:// (its connectivity probe carries no
    // certificate of ours).
    int plainPort = 0;
    do plainPort = freePort();
    while (plainPort == servers[0].port || plainPort == servers[1].port);
    fs::path conf = work / "nginx.conf";
    {
        std::ofstream c(conf);
        if (geteuid() == 0) c << "user root;\n";
        c << "worker_processes 4;\ndaemon off;\npid " << (work / "nginx.pid").string() << ";\n"
          << "error_log " << (work / "error.log").string() << ";\nevents { worker_connections 1024; }\n"
          << "http {\n  access_log off;\n  sendfile on;\n  keepalive_requests 100000;\n"
          << "  client_body_temp_path " << (work / "tmp").string() << ";\n";
        for (const Server& server : servers) {
            c << "  server {\n    listen 127.0.0.1:" << server.port << " ssl"
              << (std::string(server.protocol) == "http/2" ? " http2" : "") << ";\n"
              << "    ssl_certificate " << cert.string() << ";\n    ssl_certificate_key " << key.string() << ";\n"
              << "    root " << www.string() << ";\n  }\n";
        }
        c << "  server {\n    listen 127.0.0.1:" << plainPort << ";\n    root " << www.string() << ";\n  }\n";
        c << "}\n";
    }
    fs::create_directories(work / "tmp");
    pid_t nginx = fork();
    if (nginx == 0) {
        // A benchmark that dies takes its server with it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        execlp("nginx", "nginx", "-c", conf.c_str(), "-p", work.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (Server& server : servers) {
        if (!waitForPort(server.port)) {
            std::printf("bench_download: nginx did not start\n");
            kill(nginx, SIGTERM);
            waitpid(nginx, nullptr, 0);
            return 1;
        }
        server.base = "https://127.0.0.1:" + std::to_string(server.port) + "/";
    }

    auto fresh = [&](const char* tool) {
        fs::path out = fast / "out" / tool;
        fs::remove_all(out);
        fs::create_directories(out);
        return out;
    };
    // What the child of our run reports: the mean number of its transfers in flight over the run, and
    // the seconds it spent inside the launcher log writer.
    struct OursReport {
        double inFlight;
        double logSeconds;
    };
    auto* report = static_cast<OursReport*>(
        mmap(nullptr, sizeof(OursReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    struct Reference {
        int parallel;
        bool http11;  // --http1.1 against a server that offers HTTP/2
        std::string label;
        std::vector<double> wall, cpu;
    };
    auto runCurl = [&](const FileSet& set, const Server& server, const Reference& ref) {
        fs::path out = fresh("curl");
        {
            std::ofstream config(work / "curl.cfg");
            for (const auto& n : set.names)
                config << "url = \"" << server.base << n << "\"\noutput = \"" << (out / n).string() << "\"\n";
        }
        syncDisk();
        std::vector<std::string> argv{"curl", "-s", "--no-progress-meter", "-f", "--create-dirs", "--parallel"};
        argv.insert(argv.end(), {"--parallel-max", std::to_string(ref.parallel), "--cacert", cert.string()});
        if (ref.http11) argv.push_back("--http1.1");
        argv.insert(argv.end(), {"-K", (work / "curl.cfg").string()});
        return measure([&] { return run(argv); });
    };
    auto runOurs = [&](const FileSet& set, const Server& server) {
        fs::path out = fresh("ours");
        syncDisk();
        return measure([&] {
            // The launcher log (kept, as in production) also echoes to standard output.
            if (!std::freopen("/dev/null", "w", stdout)) return 1;
            setenv("HOME", work.c_str(), 1);
            qavra::updater::SetCertBasePath((work / "certbase").string());
            logNanoseconds = 0;
            Downloader dl;
            dl.SetServerURLPath(server.base.c_str());
            dl.SetLocalPath((out.string() + "/").c_str());
            dl.Download(set.names, set.sizes, {}, set.crcs);
            // Stepped like the launcher's download worker: one pass, then a pause of at most a
            // millisecond that ends early when a transfer's socket is ready.
            double weighted = 0;
            auto last = std::chrono::steady_clock::now();
            const auto first = last;
            while (dl.Update() > 0) {
                const size_t running = DownloaderTestAccess::current(dl).size();
                dl.Wait(1);
                const auto now = std::chrono::steady_clock::now();
                weighted += static_cast<double>(running) * std::chrono::duration<double>(now - last).count();
                last = now;
            }
            const double span = std::chrono::duration<double>(last - first).count();
            report->inFlight = span > 0 ? weighted / span : 0;
            report->logSeconds = static_cast<double>(logNanoseconds.load()) / 1e9;
            return dl.FullyCompletedSuccessfully() && !dl.Failed() ? 0 : 1;
        });
    };

    std::printf("%-7s %-9s %-30s %10s %10s %10s\n", "set", "protocol", "tool", "wall s", "cpu s", "runs");
    std::vector<std::string> summary;
    for (const FileSet& set : sets) {
        if (!wanted(set.name)) continue;
        const int rounds = roundsFor(set.name == "small" ? 45 : 11);
        for (const Server& server : servers) {
            // An untimed first run of ours warms the server's cache and the disk and tells how many
            // transfers ours keeps in flight, which the held reference then keeps for every round.
            const Timing warm = runOurs(set, server);
            const int held = std::max(1, static_cast<int>(std::lround(report->inFlight)));
            const bool offersH2 = std::string(server.protocol) == "http/2";
            std::vector<Reference> refs;
            std::vector<int> levels{16};
            if (held != 16) levels.push_back(held);
            for (int parallel : levels) {
                for (bool http11 : {false, true}) {
                    if (http11 && !offersH2) continue;
                    refs.push_back({parallel,
                                    http11,
                                    "curl --parallel " + std::to_string(parallel) + (http11 ? " --http1.1" : ""),
                                    {},
                                    {}});
                }
            }
            std::vector<double> oursWall, oursCpu, logWall, flights;
            bool ok = warm.ok;
            // Ours beside each reference, round by round; the headline is the reference ours fares worst
            // against, and the held one is curl at ours' own transfers in flight (without --http1.1).
            size_t heldRef = 0;
            for (size_t i = 0; i < refs.size(); ++i)
                if (refs[i].parallel == held && !refs[i].http11) heldRef = i;
            auto paired = [&](size_t ref, bool withoutLogShare) {
                std::vector<double> ratios;
                for (size_t round = 0; round < oursWall.size(); ++round)
                    ratios.push_back((oursWall[round] - (withoutLogShare ? logWall[round] : 0)) /
                                     refs[ref].wall[round]);
                return qavra::bench::summarize(ratios);
            };
            auto hardest = [&] {
                size_t worst = 0;
                for (size_t i = 0; i < refs.size(); ++i)
                    if (paired(i, false).median > paired(worst, false).median) worst = i;
                return worst;
            };
            // More rounds while a headline's interval is wider than two runs may differ.
            int round = 0;
            for (; round < rounds || (round < 2 * rounds && !roundsText &&
                                      std::max(paired(hardest(), false).halfWidth(),
                                               paired(heldRef, false).halfWidth()) > kTolerance / 2);
                 ++round) {
                for (size_t tool : qavra::bench::roundOrder(refs.size() + 1, round)) {
                    if (tool < refs.size()) {
                        const Timing t = runCurl(set, server, refs[tool]);
                        ok = ok && t.ok;
                        refs[tool].wall.push_back(t.wall);
                        refs[tool].cpu.push_back(t.cpu);
                        continue;
                    }
                    const Timing ours = runOurs(set, server);
                    ok = ok && ours.ok;
                    oursWall.push_back(ours.wall);
                    oursCpu.push_back(ours.cpu);
                    logWall.push_back(report->logSeconds);
                    flights.push_back(report->inFlight);
                }
            }
            for (size_t i = 0; i < refs.size(); ++i) {
                std::printf("%-7s %-9s %-30s %10.3f %10.3f %10d%s\n", set.name.c_str(), server.protocol,
                            refs[i].label.c_str(), median(refs[i].wall), median(refs[i].cpu), round,
                            i == heldRef ? "  (held to ours' transfers in flight)" : "");
            }
            std::printf(
                "%-7s %-9s %-30s %10.3f %10.3f %10d  (%.1f transfers in flight on average; log writer "
                "%.3f s)%s\n",
                set.name.c_str(), server.protocol, "qavra Downloader", median(oursWall), median(oursCpu), round,
                median(flights), median(logWall), ok ? "" : "  (failed)");
            std::fflush(stdout);
            const size_t worst = hardest();
            char line[400];
            std::snprintf(line, sizeof line,
                          "%-7s %s over %s: ours / hardest reference (%s) wall time = %s (log writer %.3f s of "
                          "ours' %.3f s; without it %.2f)",
                          set.name.c_str(), set.label.c_str(), server.protocol, refs[worst].label.c_str(),
                          qavra::bench::describe(paired(worst, false)).c_str(), median(logWall), median(oursWall),
                          paired(worst, true).median);
            summary.push_back(line);
            std::snprintf(line, sizeof line,
                          "%-7s %s over %s: ours / curl held to ours' transfers in flight (--parallel %d; ours "
                          "%.1f) wall time = %s (without the log writer %.2f)",
                          set.name.c_str(), set.label.c_str(), server.protocol, held, median(flights),
                          qavra::bench::describe(paired(heldRef, false)).c_str(), paired(heldRef, true).median);
            summary.push_back(line);
        }
    }
    // Placement, of two releases each published as a game version with its manifest below an update
    // root of its own: the update set, and many tiny files in a few hundred folders (the shape of a
    // large game's release, where the cost per file is what shows).
    struct PlacementSet {
        std::string name, label, root, folder;  // the update root and its manifest's folder
        std::vector<std::string> paths;         // in the manifest's folder
        std::vector<uint64_t> sizes;
        std::vector<uint32_t> crcs;
        std::vector<double> ratios, ours, reference;
        bool ok = true;
    };
    std::vector<PlacementSet> placements;
    if (wanted("place")) {
        const FileSet& set = sets[2];
        PlacementSet place{
            "place", "300 files 1GiB", "Qavra_Updates_Root", "update", {}, set.sizes, set.crcs, {}, {}, {}, true};
        for (const auto& name : set.names) place.paths.push_back(name.substr(7));
        placements.push_back(std::move(place));
    }
    if (wanted("place-many")) {
        PlacementSet many{"place-many", "", "Qavra_Updates_Many", "tiny", {}, {}, {}, {}, {}, {}, true};
        const int files = 50000, folders = 250;
        for (int i = 0; i < files; ++i) {
            char path[64];
            std::snprintf(path, sizeof path, "pack%03d/asset%06d.bin", i % folders, i);
            const std::string content = "asset " + std::to_string(i) + " of the game\n";
            writeFile(www / many.folder / path, content);
            many.paths.push_back(path);
            many.sizes.push_back(content.size());
            many.crcs.push_back(gCRC.FullCRC(reinterpret_cast<const unsigned char*>(content.data()), content.size()));
        }
        many.label = std::to_string(files) + " files of ~25 B in " + std::to_string(folders) + " folders";
        placements.push_back(std::move(many));
    }
    for (const PlacementSet& set : placements) {
        const fs::path root = www / "gameassets" / set.root;
        fs::create_directories(root);
        fs::create_directory_symlink(www / set.folder, root / set.folder);
        std::ostringstream manifest;
        manifest << "<manifest folder=\"" << set.folder << "\">\n<files>\n";
        for (size_t i = 0; i < set.paths.size(); ++i) {
            manifest << "  <file><path>" << set.paths[i] << "</path><length>" << set.sizes[i]
                     << "</length><modified>2024-5-6 7:8:9</modified><checksum>" << set.crcs[i]
                     << "</checksum></file>\n";
        }
        manifest << "</files>\n</manifest>\n";
        writeFile(root / "QavraMac_1.0.0_manifest.xml", manifest.str());
        writeFile(root / "QavraMac_ver_cur.xml",
                  "<Qavra version=\"1.0.0\" manifest=\"QavraMac_1.0.0_manifest.xml\" />\n");
        writeFile(root / "LauncherMac_ver_cur.xml", "<Launcher version=\"1.0.0\" URL=\"https://127.0.0.1/\" />\n");
    }
    for (PlacementSet& set : placements) {
        for (int round = 0; round < roundsFor(5); ++round) {
            int pipeFds[2];
            if (pipe(pipeFds) != 0) return 1;
            std::fflush(stdout);
            pid_t child = fork();
            if (child == 0) {
                close(pipeFds[0]);
                _exit(placementRound(work,
                                     "http://127.0.0.1:" + std::to_string(plainPort) + "/gameassets/" + set.root + "/",
                                     round, round % 2 == 0, pipeFds[1]));
            }
            close(pipeFds[1]);
            double times[2] = {0, 0};
            bool got = read(pipeFds[0], times, sizeof times) == static_cast<ssize_t>(sizeof times);
            close(pipeFds[0]);
            int status = 0;
            waitpid(child, &status, 0);
            fs::remove_all(work / "place" / std::to_string(round));
            if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                set.ok = false;
                continue;
            }
            set.ratios.push_back(times[0] / times[1]);
            set.ours.push_back(times[0]);
            set.reference.push_back(times[1]);
        }
        char line[256];
        if (set.ratios.empty()) {
            std::snprintf(line, sizeof line, "%-7s %s from staging: failed", set.name.c_str(), set.label.c_str());
        } else {
            std::printf("%-10s %-40s %-22s %10.3f\n", set.name.c_str(), set.label.c_str(), "cp -r + sync",
                        median(set.reference));
            std::printf("%-10s %-40s %-22s %10.3f%s\n", set.name.c_str(), set.label.c_str(), "qavra placement",
                        median(set.ours), set.ok ? "" : "  (a round failed)");
            std::snprintf(line, sizeof line, "%-7s %s from staging: ours / cp + sync wall time = %s", set.name.c_str(),
                          set.label.c_str(), qavra::bench::describe(qavra::bench::summarize(set.ratios)).c_str());
        }
        summary.push_back(line);
    }

    for (const auto& line : summary) std::printf("%s\n", line.c_str());

    kill(nginx, SIGTERM);
    waitpid(nginx, nullptr, 0);
    fs::remove_all(work);
    fs::remove_all(fast);
    return 0;
}
