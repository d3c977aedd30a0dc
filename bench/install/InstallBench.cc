// A fresh install of a large game: 100,000 small files (QAVRA_BENCH_FILES changes the count)
// from a local nginx on 127.0.0.1, through the launcher's call order of the patcher, in a child
// process. Reports the wall time of each phase and of the whole install, and the child's peak
// memory. The phase after the last download (the check that every file came in whole) is the
// one that grew with the square of the file count. The placement phase (placing the files,
// flushing them with what the downloads left unwritten, deleting the download folder) is printed
// beside cp -r of a tree of the same shape and one sync.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include <string>
#include <thread>

#include "CRC32.h"
#include "DownloaderSettings.h"
#include "Patcher.h"
#include "PatcherFlat.h"
#include "support/LoopbackPort.h"

namespace fs = std::filesystem;

namespace {

using qavra::bench::freePort;
using qavra::bench::waitForPort;

void writeFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The install, in the child: phase times written to out. 0 when the game was installed.
int install(const fs::path& work, const std::string& root, int out) {
    auto& settings = GetDownloaderSettings();
    settings.publicProbeHost = root;
    settings.fallbackProbeHost = root;
    settings.probeAttempts = 1;
    GetPatcherSettings().updateRoot = root + "gameassets/Qavra_Updates_Root/";
    std::string d = (work / "staging").string() + "/", i = (work / "install").string() + "/";
    fs::create_directories(work / "install");
    writeFile(work / "install/QavraMac_ver_cur.xml",
              "<Qavra version=\"0.0.0\" manifest=\"QavraMac_0.0.0_manifest.xml\" />\n");
    writeFile(work / "install/QavraMac_0.0.0_manifest.xml", "<manifest>\n<files/>\n</manifest>\n");
    writeFile(work / "install/LauncherMac_ver_cur.xml", "<Launcher version=\"1.0.0\" />\n");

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
    writeFile(release / "QavraMac_ver_cur.xml", "<Qavra version=\"1.0.0\" manifest=\"QavraMac_1.0.0_manifest.xml\" />\n");
    writeFile(release / "LauncherMac_ver_cur.xml", "<Launcher version=\"1.0.0\" URL=\"https://example.invalid/\" />\n");

    const int port = freePort();
    const fs::path conf = work / "nginx.conf";
    {
        std::ofstream c(conf);
        // As root, nginx's workers would otherwise drop to a user that cannot read the private folder.
        if (geteuid() == 0) c << "user root;\n";
        c << "worker_processes 4;\ndaemon off;\npid " << (work / "nginx.pid").string() << ";\n"
          << "error_log " << (work / "error.log").string() << ";\nevents { worker_connections 1024; }\n"
          << "http { access_log off; keepalive_requests 1000000; server { listen 127.0.0.1:" << port
          << "; root " << www.string() << "; } }\n";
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

    int pipeFds[2];
    if (pipe(pipeFds) != 0) return 1;
    const std::string root = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        // The patcher's log lines, which go to standard output without a log file.
        if (!std::freopen("/dev/null", "w", stdout)) _exit(1);
        _exit(install(work, root, pipeFds[1]));
    }
    close(pipeFds[1]);
    int status = 0;
    struct rusage usage {};
    wait4(child, &status, 0, &usage);
    const double wall = since(start);
    double times[4] = {};
    bool ok = read(pipeFds[0], times, sizeof times) == static_cast<ssize_t>(sizeof times) &&
                    WIFEXITED(status) && WEXITSTATUS(status) == 0;
    close(pipeFds[0]);
    kill(nginx, SIGTERM);
    waitpid(nginx, nullptr, 0);
    // The reference for the placement phase: cp -r of a tree of the same shape (the served release)
    // and one sync, from a disk with nothing left to write.
    double reference = 0;
    if (ok) {
        sync();
        const auto copyStart = std::chrono::steady_clock::now();
        const std::string copy = "cp -r '" + (release / "v1").string() + "/.' '" + (work / "reference").string() + "'";
        ok = std::system(copy.c_str()) == 0;
        sync();
        reference = since(copyStart);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    if (!ok) {
        std::printf("bench_install: the install failed (child status %d)\n", status);
        return 1;
    }
    std::printf("fresh install of %d files: check %.2f s, downloads %.2f s, after the last download %.2f s, "
                "placement %.2f s\n",
                files, times[0], times[1], times[2], times[3]);
    std::printf("placement of %d files: %.2f s beside cp -r + sync of the same tree %.2f s: ours / cp + sync "
                "wall time = %.2f\n",
                files, times[3], reference, times[3] / reference);
    std::printf("install %d files: wall time = %.2f s, peak memory = %.1f MiB\n", files, wall,
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
