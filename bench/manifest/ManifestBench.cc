// Comparison of two 50,000-entry manifests (read and compare, and compare alone) beside the
// time tinyxml2 alone takes to parse the same two files, in one run; and the comparison of a fresh
// install, where nothing is installed yet.
#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "patcher/Patcher.h"
#include "patcher/UpdateFiles.h"

using qavra::updater::Patcher;
namespace update_files = qavra::updater::update_files;

namespace fs = std::filesystem;

namespace {

constexpr int kEntries = 50000;

struct Files {
    fs::path dir, installed, server;
    Files() {
        char pattern[] = "/tmp/qavra-manifest-bench-XXXXXX";
        dir = mkdtemp(pattern);
        installed = dir / "installed.xml";
        server = dir / "server.xml";
        // Every tenth file changed, every hundredth new on the server or gone from it.
        auto write = [](const fs::path& file, bool isServer) {
            std::ofstream out(file);
            out << "<manifest folder=\"v2\">\n<files>\n";
            for (int i = 0; i < kEntries; ++i) {
                if (i % 100 == (isServer ? 1 : 2)) continue;
                unsigned checksum = 1000003u * static_cast<unsigned>(i) + ((isServer && i % 10 == 0) ? 7u : 0u);
                out << "  <file><path>Data\\Pack" << i % 97 << "\\Asset_" << i << ".pak</path><length>" << 1000 + i
                    << "</length><modified>2024-5-6 7:8:9</modified><checksum>" << checksum << "</checksum></file>\n";
            }
            out << "</files>\n</manifest>\n";
        };
        write(installed, false);
        write(server, true);
        setenv("HOME", dir.c_str(), 1);  // the comparison's log lines stay in the bench folder
    }
    ~Files() { fs::remove_all(dir); }
};

const Files& files() {
    static const Files f;
    return f;
}

void BM_TinyXml2ParseOnly(benchmark::State& state) {
    const Files& f = files();
    for (auto _ : state) {
        tinyxml2::XMLDocument a(true, tinyxml2::PRESERVE_WHITESPACE), b(true, tinyxml2::PRESERVE_WHITESPACE);
        benchmark::DoNotOptimize(a.LoadFile(f.installed.c_str()));
        benchmark::DoNotOptimize(b.LoadFile(f.server.c_str()));
    }
}

void BM_ReadAndCompare(benchmark::State& state) {
    const Files& f = files();
    const std::string staging = (f.dir / "dl").string() + "/", install = (f.dir / "inst").string() + "/";
    for (auto _ : state) {
        update_files::Manifest local, server;
        update_files::ReadManifest(f.installed, false, local);
        update_files::ReadManifest(f.server, true, server);
        Patcher p;
        p.Init(staging.c_str(), install.c_str());
        p.SetManifestsForTesting(std::move(local), std::move(server));
        p.MakeSoftwareUpdateList();
        benchmark::DoNotOptimize(p.MissingFiles().size());
    }
}

// The comparison alone, of the installed manifest or, for a fresh install, of none: then every entry
// is missing, looked for in the download folder and logged.
void BM_Compare(benchmark::State& state, bool freshInstall) {
    const Files& f = files();
    update_files::Manifest local, server;
    if (!freshInstall) update_files::ReadManifest(f.installed, false, local);
    update_files::ReadManifest(f.server, true, server);
    const std::string staging = (f.dir / "dl").string() + "/", install = (f.dir / "inst").string() + "/";
    Patcher p;
    for (auto _ : state) {
        state.PauseTiming();
        p.Init(staging.c_str(), install.c_str());
        p.SetManifestsForTesting(local, server);
        state.ResumeTiming();
        p.MakeSoftwareUpdateList();
        benchmark::DoNotOptimize(p.MissingFiles().size());
    }
    state.counters["missing"] = static_cast<double>(p.MissingFiles().size());
    state.counters["extraneous"] = static_cast<double>(p.ExtraneousFiles().size());
}

BENCHMARK(BM_TinyXml2ParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndCompare)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compare, Only, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compare, FreshInstall, true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
