/*
 * Runs a whole update through the flat patcher_ functions and turns what they report into a
 * CallOrderOutcome. RunLauncherCallOrder initialises and probes the connection, then calls
 * oneCheck until a Step is final or the retries run out. oneCheck initialises again, polls the
 * version check on the calling thread, then runs preparation, download and patching on threads
 * that are each joined before the next phase begins. The phases pass their results on through the
 * patcher's global state, so patcher_GetFailed is asked after each one and a failure ends the
 * attempt.
 */
#include "LauncherCallOrder.h"

#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "log/Log.h"
#include "patcher/PatcherFlat.h"
#include "patcher/UpdateFiles.h"

namespace update_files = qavra::updater::update_files;

namespace qavra::test {

namespace {

void pause(std::chrono::microseconds d) {
    std::this_thread::sleep_for(d);
}

// The flat functions take char*, so they get a mutable copy. It includes the final NUL, so its
// size() is one more than the text's: "abc" gives 4 bytes.
std::vector<char> writable(const std::string& s) {
    return std::vector<char>(s.c_str(), s.c_str() + s.size() + 1);
}

// CHECK_FAILED: the version check itself failed; the launcher shows its box and quits, it
// never retries that. FAILED: a phase failed, which the launcher retries.
enum class Step { OK, FAILED, CHECK_FAILED, LAUNCHER_UPDATE, UP_TO_DATE, NOT_CONNECTED };

Step oneCheck(const CallOrderOptions& o, CallOrderOutcome& out) {
    Log("Launcher: Resetting Patcher\n");
    auto download = writable(o.downloadFolder), install = writable(o.installFolder);
    patcher_Init(download.data(), install.data());
    if (!patcher_InternetConnected()) return Step::NOT_CONNECTED;
    if (!o.verCurName.empty()) {
        auto name = writable(o.verCurName);
        patcher_SetSoftwareUpdateProcessServerDownloadVerCur(name.data());
    }
    // A failure or a finished check leaves the loop even if availability was never settled, so the
    // failure has to be asked for again below.
    while (!patcher_AvailabilityWasChecked()) {
        bool done = patcher_SoftwareUpdateProcessCheck();
        if (patcher_GetFailed() || done) break;
        pause(std::chrono::microseconds(100));
    }
    if (patcher_GetFailed()) return Step::CHECK_FAILED;
    if (patcher_IsLauncherUpdateAvailable()) {
        // An empty URL does not end the check here: control goes on to the game update as if no
        // launcher update were offered.
        out.launcherUrl = patcher_GetLauncherUpdateURL();
        if (!out.launcherUrl.empty()) return Step::LAUNCHER_UPDATE;
    }
    if (!patcher_SoftwareUpdateProcessAvail()) return Step::UP_TO_DATE;
    out.mandatory = patcher_SoftwareUpdateProcessIsMandatoryUpdate();

    // The marker goes in before preparation starts, and only the success path at the end deletes
    // it, so a later failure leaves it in the install folder. data.size() counts the NUL, which is
    // therefore saved too. Joining at once keeps the locals captured by reference alive for the
    // thread.
    std::thread([&] {
        std::string marker = o.installFolder + update_files::UPDATE_MARKER_FILE;
        std::string text = update_files::UPDATE_MARKER_TEXT;
        auto path = writable(marker);
        auto data = writable(text);
        patcher_SaveFile(path.data(), data.data(), data.size());
        for (;;) {
            bool done = patcher_SoftwareUpdateProcessPrep();
            if (done || patcher_GetFailed()) break;
            pause(std::chrono::microseconds(100));
        }
    }).join();
    if (patcher_GetFailed()) return Step::FAILED;
    struct statvfs fsInfo {};
    // Free bytes are blocks times block size, widened to 64 bits first: 1000 blocks of 4096 make
    // 4096000, too few for 5000000 remaining. If statvfs itself fails, the space test is skipped
    // and the download goes ahead.
    if (statvfs(o.installFolder.c_str(), &fsInfo) == 0 &&
        static_cast<uint64_t>(fsInfo.f_bavail) * fsInfo.f_frsize < patcher_GetSoftwareUpdateBytesRemaining()) {
        return Step::FAILED;
    }

    std::atomic<bool> downloading{true};
    std::thread worker([&] {
        for (;;) {
            if (patcher_SoftwareUpdateProcessDownload() || patcher_GetFailed()) break;
            patcher_SoftwareUpdateProcessDownloadPause(1);
        }
        // Cleared after the loop whether the download finished or failed, otherwise the reading
        // loop below would not end.
        downloading = false;
    });
    while (downloading) {
        // What the progress bar and the time estimate read while the worker steps.
        int64_t total = patcher_GetSoftwareUpdateBytesTotal();
        int64_t completed = patcher_GetSoftwareUpdateBytesCompleted();
        uint64_t remaining = patcher_GetSoftwareUpdateBytesRemaining();
        int64_t curTotal = patcher_GetSoftwareUpdateCurFileLengthTotal();
        int64_t curDone = patcher_GetSoftwareUpdateCurFileLengthCompleted();
        (void)remaining;
        // Both flags latch: once changed they stay so, across retries too, as the attempts share
        // one outcome. A download that ends before the first read can leave sawProgress false.
        if (total < 0 || completed < 0 || curDone > curTotal) out.progressConsistent = false;
        if (completed > 0) out.sawProgress = true;
        pause(std::chrono::milliseconds(1));
    }
    worker.join();
    if (patcher_GetFailed()) return Step::FAILED;
    if (o.beforePatch) o.beforePatch(out.attempts);

    std::thread([&] {
        patcher_SoftwareUpdateProcessPatch();
        // Verification runs only on a placement that recorded no failure.
        if (!patcher_GetFailed()) {
            patcher_VerifyLocalSoftwareFiles();
        }
    }).join();
    if (patcher_GetFailed()) return Step::FAILED;
    auto marker = writable(o.installFolder + update_files::UPDATE_MARKER_FILE);
    patcher_DelFile(marker.data());
    return Step::OK;
}

}  // namespace

const char* ResultName(CallOrderOutcome::Result result) {
    switch (result) {
        case CallOrderOutcome::UP_TO_DATE:
            return "UP_TO_DATE";
        case CallOrderOutcome::UPDATED:
            return "UPDATED";
        case CallOrderOutcome::LAUNCHER_UPDATE:
            return "LAUNCHER_UPDATE";
        case CallOrderOutcome::NOT_CONNECTED:
            return "NOT_CONNECTED";
        case CallOrderOutcome::FAILED:
            return "FAILED";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

CallOrderOutcome RunLauncherCallOrder(const CallOrderOptions& o) {
    CallOrderOutcome out;
    // Start-up: the launcher initialises once and probes before scheduling the first check.
    auto download = writable(o.downloadFolder), install = writable(o.installFolder);
    patcher_Init(download.data(), install.data());
    if (!patcher_InternetConnected()) {
        out.result = CallOrderOutcome::NOT_CONNECTED;
        return out;
    }
    // retries counts the repeats, not the checks: 3 allows up to 4 checks, 0 allows one.
    for (int attempt = 0; attempt <= o.retries; ++attempt) {
        out.attempts = attempt + 1;
        Step step = oneCheck(o, out);
        switch (step) {
            case Step::OK:
                out.result = CallOrderOutcome::UPDATED;
                return out;
            case Step::UP_TO_DATE:
                out.result = CallOrderOutcome::UP_TO_DATE;
                return out;
            case Step::LAUNCHER_UPDATE:
                out.result = CallOrderOutcome::LAUNCHER_UPDATE;
                return out;
            case Step::NOT_CONNECTED:
                out.result = CallOrderOutcome::NOT_CONNECTED;
                return out;
            case Step::FAILED:
            case Step::CHECK_FAILED:
                out.result = CallOrderOutcome::FAILED;
                // Copied before the next attempt, whose patcher_Init resets them. A later success
                // does not clear the copies, so an UPDATED outcome after 2 attempts still carries
                // the first one's code.
                out.file = patcher_GetFailed_File();
                out.code = patcher_GetFailed_Code();
                out.subcode = patcher_GetFailed_SubCode();
                out.line = patcher_GetFailed_Line();
                if (step == Step::CHECK_FAILED) return out;
                break;
        }
    }
    return out;
}

}  // namespace qavra::test
