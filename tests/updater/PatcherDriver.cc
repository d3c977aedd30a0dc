// Test-only driver: runs the launcher's call order against a download server and reports the
// outcome on one line. Exit status 0 after an update, no update or a launcher update; otherwise
// the failure code (255 when it does not fit an exit status).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "LauncherCallOrder.h"
#include "PlacementRecorder.h"
#include "curl/CurlSetup.h"
#include "downloader/DownloaderSettings.h"
#include "patcher/Patcher.h"

using qavra::updater::DL_FAIL_NOT_CONNECTED;
using qavra::updater::GetDownloaderSettings;
using qavra::updater::GetPatcherSettings;
using qavra::updater::PlacementStage;
using qavra::updater::SetPlacementFilesForTesting;
using qavra::updater::SetPlacementHookForTesting;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: updater_patcher_driver --download DIR/ --install DIR/ --root URL --cert-base DIR/\n"
                 "       [--probe-host URL] [--ver-cur NAME] [--retry-wait-ms N] [--retries N]\n"
                 "       [--stop-at checked|file|extraneous|manifest|version|name|op[:N] --ready FILE]\n"
                 "       [--count-ops FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0) return usage();
        args[argv[i] + 2] = argv[i + 1];
    }
    if (!args.count("download") || !args.count("install") || !args.count("root") || !args.count("cert-base"))
        return usage();

    qavra::updater::SetCertBasePath(args["cert-base"]);
    auto& settings = GetDownloaderSettings();
    settings.retryWait =
        std::chrono::milliseconds(args.count("retry-wait-ms") ? std::atoi(args["retry-wait-ms"].c_str()) : 20);
    if (args.count("probe-host")) {
        settings.publicProbeHost = args["probe-host"];
        settings.fallbackProbeHost = args["probe-host"];
        settings.probeAttempts = 1;
        settings.probeWaitMilliseconds = 1;
    }
    GetPatcherSettings().updateRoot = args["root"];

    // Every file operation of placement and recovery goes through the recorder, which can stop
    // the process before the N-th one, and tell how many a placement made.
    static qavra::test::PlacementRecorder recorder;
    const bool stopAtOp = args.count("stop-at") && args["stop-at"].rfind("op:", 0) == 0;
    if (stopAtOp || args.count("count-ops")) SetPlacementFilesForTesting(&recorder);
    if (stopAtOp) {
        const size_t nth = std::strtoull(args["stop-at"].c_str() + 3, nullptr, 10);
        if (nth == 0 || !args.count("ready")) return usage();
        std::string ready = args["ready"];
        recorder.before = [=](size_t index, const qavra::test::FileOp&) {
            if (index + 1 != nth) return 0;
            std::ofstream(ready) << "stopped\n";
            // Wait here for the test's SIGKILL.
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        };
    } else if (args.count("stop-at")) {
        static const std::map<std::string, PlacementStage> stages = {
            {"checked", PlacementStage::PLACEMENT_CHECKED},     {"file", PlacementStage::FILE_PLACED},
            {"extraneous", PlacementStage::EXTRANEOUS_DELETED}, {"manifest", PlacementStage::MANIFEST_PLACED},
            {"version", PlacementStage::VERSION_FILE_PLACED},   {"name", PlacementStage::NAME_FILE_WRITTEN},
        };
        std::string spec = args["stop-at"];
        int nth = 1;
        if (auto colon = spec.find(':'); colon != std::string::npos) {
            nth = std::atoi(spec.c_str() + colon + 1);
            spec.resize(colon);
        }
        auto it = stages.find(spec);
        if (it == stages.end() || !args.count("ready")) return usage();
        PlacementStage wanted = it->second;
        std::string ready = args["ready"];
        auto seen = std::make_shared<int>(0);
        SetPlacementHookForTesting([=](PlacementStage stage, const std::string&) {
            if (stage != wanted || ++*seen != nth) return;
            std::ofstream(ready) << "stopped\n";
            // Wait here for the test's SIGKILL.
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        });
    }

    qavra::test::CallOrderOptions options;
    options.downloadFolder = args["download"];
    options.installFolder = args["install"];
    if (args.count("ver-cur")) options.verCurName = args["ver-cur"];
    if (args.count("retries")) options.retries = std::atoi(args["retries"].c_str());

    auto out = qavra::test::RunLauncherCallOrder(options);
    if (args.count("count-ops")) {
        // How many ops, and the index of the commit (the append to an existing journal).
        size_t commit = recorder.ops.size();
        for (size_t i = 0; i < recorder.ops.size(); ++i) {
            const auto& op = recorder.ops[i];
            if (op.kind == qavra::test::FileOp::APPEND && !op.create) commit = i;
        }
        std::ofstream(args["count-ops"]) << recorder.ops.size() << " " << commit << "\n";
    }
    // On a line of its own: the last log entry echoed before it may lack its line end.
    std::printf("\nRESULT %s code=%d subcode=%d file=%s line=%d attempts=%d mandatory=%d progress_ok=%d\n",
                qavra::test::ResultName(out.result), out.code, out.subcode, out.file.c_str(), out.line, out.attempts,
                out.mandatory ? 1 : 0, out.progressConsistent ? 1 : 0);
    std::fflush(stdout);
    switch (out.result) {
        case qavra::test::CallOrderOutcome::UPDATED:
        case qavra::test::CallOrderOutcome::UP_TO_DATE:
        case qavra::test::CallOrderOutcome::LAUNCHER_UPDATE:
            return 0;
        case qavra::test::CallOrderOutcome::NOT_CONNECTED:
            return DL_FAIL_NOT_CONNECTED;
        case qavra::test::CallOrderOutcome::FAILED:
            return out.code > 0 && out.code < 255 ? out.code : 255;
    }
    return 255;
}
