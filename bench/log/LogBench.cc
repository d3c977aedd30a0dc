// One launcher log entry as the downloader writes one (formatted, stamped, echoed, appended to a
// file opened and closed for it) beside the floor any such entry pays: an open for appending, one
// write of the same line and a close. The echo goes to /dev/null, as in the download bench's child,
// and the home is a fresh folder on the disk the machine's temporary folder is on. The ratio is the
// median of nine repeats, run interleaved.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <iostream>
#include <string>

#include "log/Log.h"
#include "support/MedianReporter.h"

namespace fs = std::filesystem;

namespace {

const char* const kPath = "/tmp/qavra-bench-home/some/download/folder/data/pack017/asset004217.bin";

fs::path& home() {
    static fs::path h;
    return h;
}

void LogEntry(benchmark::State& state) {
    for (auto _ : state) LogText(FormatLogText("Downloader::Update() local path = %s\n", kPath));
}

void OpenAppendClose(benchmark::State& state) {
    const std::string file = (home() / "Documents/Qavra/Logs/Launcher_log.txt").string();
    const std::string line = "[12:00:00 2026-12-19] Downloader::Update() local path = " + std::string(kPath) + "\n";
    for (auto _ : state) {
        const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
        close(fd);
    }
}

BENCHMARK(LogEntry)->Unit(benchmark::kMicrosecond)->Repetitions(9);
BENCHMARK(OpenAppendClose)->Unit(benchmark::kMicrosecond)->Repetitions(9);

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/qavra-bench-log-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    home() = tmpl;
    setenv("HOME", tmpl, 1);
    // The entries' echo goes to /dev/null; the report to where standard output went.
    const int report = dup(STDOUT_FILENO);
    if (report < 0 || !std::freopen("/dev/null", "w", stdout)) return 1;
    __gnu_cxx::stdio_filebuf<char> buffer(report, std::ios::out);
    std::ostream out(&buffer);

    qavra::bench::InitializeInterleaved(argc, argv);
    qavra::bench::MedianReporter reporter;
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&out);
    LogText("Launcher: first entry of the run\n");  // the rotation, once
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto *entry = reporter.median("LogEntry"), *floor = reporter.median("OpenAppendClose");
    if (entry && floor && floor->GetAdjustedCPUTime() > 0) {
        char line[200];
        std::snprintf(line, sizeof line,
                      "log: one entry / open, append and close of its line CPU time = %.2f (%.2f against %.2f us)\n",
                      entry->GetAdjustedCPUTime() / floor->GetAdjustedCPUTime(), entry->GetAdjustedCPUTime(),
                      floor->GetAdjustedCPUTime());
        out << line;
    }
    out.flush();
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return 0;
}
