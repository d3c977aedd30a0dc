#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace qavra::test {

// The launcher's way of driving the patcher through its flat functions: start-up, then update
// checks with up to three retries of a failed phase, each check running preparation, download
// and placement on worker threads in turn while the calling thread reads the progress. A failed
// version check ends the run at once, as the launcher quits then. Owned by the calling thread.
struct CallOrderOptions {
    std::string downloadFolder;  // with a final "/"
    std::string installFolder;   // with a final "/"
    std::string verCurName;      // replacement game version file name, or empty
    int retries = 3;
    // Runs on the calling thread once the download phase is over and before the patch phase, as
    // the launcher's wait to patch does (attempt: 1 for the first check).
    std::function<void(int attempt)> beforePatch;
};

struct CallOrderOutcome {
    enum Result { UP_TO_DATE, UPDATED, LAUNCHER_UPDATE, NOT_CONNECTED, FAILED } result = FAILED;
    bool mandatory = false;
    int attempts = 0;
    int32_t code = 0, subcode = 0, line = 0;
    std::string file;
    std::string launcherUrl;
    // Progress read during the download phase, all reads consistent with each other.
    bool progressConsistent = true;
    bool sawProgress = false;
};

CallOrderOutcome RunLauncherCallOrder(const CallOrderOptions& options);
const char* ResultName(CallOrderOutcome::Result result);

}  // namespace qavra::test
