// A fresh install of a large game: 100,000 small files (QAVRA_BENCH_FILES changes the count)
// from a local nginx on 127.0.0.1, through the launcher's call order of the patcher, in a child
// process. Reports the wall time of each phase and of the whole install, and the child's peak
// memory. The phase after the last download (the check that every file came in whole) is the
// one that grew with the square of the file count. The whole install is printed beside what the
// same work costs with the standard tools, timed in the same rounds: curl --parallel 32 fetching
// the tree from the same server, then cp -r of what it fetched into an install folder and one sync.
// The placement phase (placing the files, flushing them with what the downloads left unwritten,
// deleting the download folder) is printed beside that cp -r + sync. Rounds (3; QAVRA_BENCH_ROUNDS
// sets another count) alternate which goes first; ratios are medians of the paired rounds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "downloader/CRC32.h"
#include "downloader/DownloaderSettings.h"
#include "patcher/Patcher.h"
#include "patcher/PatcherFlat.h"
#include "support/LoopbackPort.h"
#include "support/PairedRounds.h"

using qavra::updater::gCRC;
using qavra::updater::GetDownloaderSettings;
using qavra::updater::GetPatcherSettings;

namespace fs = std::filesystem;

namespace {

using qavra::bench::freePort;
using qavra::bench::median;
using qavra::bench::waitForPort;

void writeFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The install, in the child, into folders below `base`: phase times written to out. 0 when the
// game was installed.
int install(const fs::path& base, const std::string& root, int out) {
    auto& settings = GetDownloaderSettings();
    settings.publicProbeHost = root;
    settings.fallbackProbeHost = root;
    settings.probeAttempts = 1;
    GetPatcherSettings().updateRoot = root + "gameassets/Qavra_Updates_Root/";
    std::string d = (base / "staging").string() + "/", i = (base / "install").string() + "/";
    fs::create_directories(base / "install");
    writeFile(base / "install/QavraMac_ver_cur.xml",
              "<Qavra version=\"0.0.0\" manifest=\"QavraMac_0.0.0_manifest.xml\" />\n");
    writeFile(base / "install/QavraMac_0.0.0_manifest.xml", "<manifest>\n<files/>\n</manifest>\n");
    writeFile(base / "install/LauncherMac_ver_cur.xml", "<Launcher version=\"1.0.0\" />\n");

    double times[4] = {};  // check and comparison, downloads, after the last download, placement
    auto start = std::chrono::steady_clock::now();
    patcher_Init(d.data(), i.data());
    if (!patcher_InternetConnected()) return 2;
    while (!patcher_AvailabilityWasChecked())
        if (patcher_SoftwareUpdateProcessCheck() || patcher_GetFailed()) break;
    if (patcher_GetFailed() || !patcher_SoftwareUpdateProcessAvail()) return 3;
    while (!patcher_SoftwareUpdateProcessPrep() && !patcher_GetFailed()) {
    }
    times[0] = since(start);
    start = std::chrono::steady_clock::now();
    // The last step of the download phase runs once nothing is left to fetch.
    double lastStep = 0;
    for (;;) {
        auto step = std::chrono::steady_clock::now();
        const bool done = patcher_SoftwareUpdateProcessDownload();
        lastStep = since(step);
        if (done || patcher_GetFailed()) break;
        patcher_SoftwareUpdateProcessDownloadPause(1);
    }
    if (patcher_GetFailed()) return 4;
    times[1] = since(start) - lastStep;
    times[2] = lastStep;
    start = std::chrono::steady_clock::now();
    patcher_SoftwareUpdateProcessPatch();
    times[3] = since(start);
    if (patcher_GetFailed()) return 5;
    if (write(out, times, sizeof times) != static_cast<ssize_t>(sizeof times)) return 6;
    return 0;
}

}  // namespace

int main() {
    if (std::system("command -v nginx >/dev/null 2>&1") != 0) {
        std::printf("bench_install: nginx not found (scripts/bench installs nginx-light); skipped\n");
        return 0;
    }
    const char* countText = std::getenv("QAVRA_BENCH_FILES");
    const int files = countText ? std::max(1, std::atoi(countText)) : 100000;

    char tmpl[] = "/tmp/qavra-bench-install-XXXXXX";
    const fs::path work = mkdtemp(tmpl);
    const fs::path www = work / "www";
    const fs::path release = www / "gameassets/Qavra_Updates_Root";
    std::string manifest = "<manifest folder=\"v1\">\n<files>\n";
    for (int n = 0; n < files; ++n) {
        char name[64];
        std::snprintf(name, sizeof name, "data/pack%03d/asset%06d.bin", n % 500, n);
        const std::string content = "asset " + std::to_string(n) + " of the game\n";
        writeFile(release / "v1" / name, content);
        const uint32_t crc = gCRC.FullCRC(reinterpret_cast<const unsigned char*>(content.data()), content.size());
        manifest += std::string("  <file><path>") + name + "</path><length>" + std::to_string(content.size()) +
                    "</length><modified>2024-5-6 7:8:9</modified><checksum>" + std::to_string(crc) +
                    "</checksum></file>\n";
    }
    manifest += "</files>\n</manifest>\n";
    writeFile(release / "QavraMac_1.0.0_manifest.xml", manifest);
    writeFile(release / "QavraMac_ver_cur.xml",
              "<Qavra version=\"1.0.0\" manifest=\"QavraMac_1.0.0_manifest.xml\" />\n");
    writeFile(release / "LauncherMac_ver_cur.xml", "<Launcher version=\"1.0.0\" URL=\"https://example.invalid/\" />\n");

    const int port = freePort();
    const fs::path conf = work / "nginx.conf";
    {
        std::ofstream c(conf);
        // As root, nginx's workers would otherwise drop to a user that cannot read the private folder.
        if (geteuid() == 0) c << "user root;\n";
        c << "worker_processes 4;\ndaemon off;\npid " << (work / "nginx.pid").string() << ";\n"
          << "error_log " << (work / "error.log").string() << ";\nevents { worker_connections 1024; }\n"
          << "http { access_log off; keepalive_requests 1000000; server { listen 127.0.0.1:" << port << "; root "
          << www.string() << "; } }\n";
    }
    pid_t nginx = fork();
    if (nginx == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        execlp("nginx", "nginx", "-c", conf.c_str(), "-p", work.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (!waitForPort(port)) {
        std::printf("bench_install: nginx did not start\n");
        kill(nginx, SIGTERM);
        waitpid(nginx, nullptr, 0);
        return 1;
    }

    const std::string root = "http://127.0.0.1:" + std::to_string(port) + "/";
    const fs::path fetched = work / "curl-fetched", refInstall = work / "ref-install";
    {
        std::ofstream config(work / "curl.cfg");
        for (int n = 0; n < files; ++n) {
            char name[64];
            std::snprintf(name, sizeof name, "data/pack%03d/asset%06d.bin", n % 500, n);
            config << "url = \"" << root << "gameassets/Qavra_Updates_Root/v1/" << name << "\"\noutput = \""
                   << (fetched / name).string() << "\"\n";
        }
    }
    const char* roundsText = std::getenv("QAVRA_BENCH_ROUNDS");
    const int rounds = std::max(1, roundsText ? std::atoi(roundsText) : 3);
    struct Round {
        double phases[4] = {};  // check and comparison, downloads, after the last download, placement
        double install = 0, curl = 0, copy = 0;
        long peakKiB = 0;
    };
    std::vector<Round> done;
    bool ok = true;
    int failedStatus = 0;
    for (int round = 0; round < rounds && ok; ++round) {
        Round r;
        for (size_t tool : qavra::bench::roundOrder(2, round)) {
            // Each side starts from a disk with nothing left to write.
            sync();
            if (tool == 0) {
                int pipeFds[2];
                if (pipe(pipeFds) != 0) return 1;
                const fs::path base = work / "ours";
                auto start = std::chrono::steady_clock::now();
                pid_t child = fork();
                if (child == 0) {
                    close(pipeFds[0]);
                    // The patcher's log lines, which go to standard output without a log file.
                    if (!std::freopen("/dev/null", "w", stdout)) _exit(1);
                    _exit(install(base, root, pipeFds[1]));
                }
                close(pipeFds[1]);
                int status = 0;
                struct rusage usage {};
                wait4(child, &status, 0, &usage);
                r.install = since(start);
                r.peakKiB = usage.ru_maxrss;
                ok = read(pipeFds[0], r.phases, sizeof r.phases) == static_cast<ssize_t>(sizeof r.phases) &&
                     WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
                if (!ok) failedStatus = status;
                close(pipeFds[0]);
                std::error_code ec;
                fs::remove_all(base, ec);
            } else {
                auto start = std::chrono::steady_clock::now();
                const std::string fetch =
                    "curl -s --no-progress-meter -f --create-dirs --parallel --parallel-max 32 -K '" +
                    (work / "curl.cfg").string() + "'";
                ok = std::system(fetch.c_str()) == 0 && ok;
                r.curl = since(start);
                // What curl left unwritten is flushed by the sync after the copy, as the install's
                // placement flushes what its downloads left.
                start = std::chrono::steady_clock::now();
                const std::string copy = "cp -r '" + fetched.string() + "/.' '" + refInstall.string() + "'";
                ok = std::system(copy.c_str()) == 0 && ok;
                sync();
                r.copy = since(start);
                std::error_code ec;
                fs::remove_all(fetched, ec);
                fs::remove_all(refInstall, ec);
            }
        }
        done.push_back(r);
    }
    kill(nginx, SIGTERM);
    waitpid(nginx, nullptr, 0);
    std::error_code ec;
    fs::remove_all(work, ec);
    if (!ok) {
        std::printf("bench_install: the install or its reference failed (child status %d)\n", failedStatus);
        return 1;
    }
    long peakKiB = 0;
    for (const Round& r : done) peakKiB = std::max(peakKiB, r.peakKiB);
    auto each = [&](auto field) {
        std::vector<double> v;
        for (const Round& r : done) v.push_back(field(r));
        return v;
    };
    std::printf(
        "fresh install of %d files: check %.2f s, downloads %.2f s, after the last download %.2f s, "
        "placement %.2f s (medians of %d rounds)\n",
        files, median(each([](const Round& r) { return r.phases[0]; })),
        median(each([](const Round& r) { return r.phases[1]; })),
        median(each([](const Round& r) { return r.phases[2]; })),
        median(each([](const Round& r) { return r.phases[3]; })), rounds);
    std::printf("curl --parallel 32 of the same tree %.2f s, cp -r of what it fetched + sync %.2f s\n",
                median(each([](const Round& r) { return r.curl; })),
                median(each([](const Round& r) { return r.copy; })));
    std::printf("placement of %d files: ours / cp -r + sync of the same tree wall time = %s\n", files,
                qavra::bench::describe(qavra::bench::summarize(each([](const Round& r) {
                    return r.phases[3] / r.copy;
                }))).c_str());
    std::printf(
        "install %d files: ours / curl --parallel 32 + cp -r + sync wall time = %s (ours %.2f s, peak memory "
        "%.1f MiB)\n",
        files, qavra::bench::describe(qavra::bench::summarize(each([](const Round& r) {
                   return r.install / (r.curl + r.copy);
               }))).c_str(),
        median(each([](const Round& r) { return r.install; })), static_cast<double>(peakKiB) / 1024.0);
    return 0;
}
