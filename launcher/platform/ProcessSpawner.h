#pragma once
// The platform interface that starts child processes and reports their exit.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qavra::launcher {

using ExitWatchId = std::uint64_t;

struct SpawnResult {
    bool started = false;
    int pid = -1;
    ExitWatchId watch = 0;  // non-zero when an exit callback is armed
    // Started, but already ended when spawn returned; its exit callback still runs later.
    bool endedAtOnce = false;
    int errorCode = 0;      // errno-style code when not started
    std::string errorText;
};

// Starts child processes and watches their exit. Main thread; the exit callback runs on the
// main thread with the raw wait status (WIFEXITED/WIFSIGNALED apply).
class ProcessSpawner {
public:
    virtual ~ProcessSpawner() = default;
    // argv[0] is the path; the child gets the launcher's environment. onExit may be empty.
    virtual SpawnResult spawn(const std::string& path, const std::vector<std::string>& args,
                              std::function<void(int waitStatus)> onExit) = 0;
    // The callback of this watch will not run; the child is still reaped. Unknown ids are ignored.
    virtual void cancelWatch(ExitWatchId watch) = 0;
};

}  // namespace qavra::launcher
