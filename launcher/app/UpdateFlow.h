#pragma once
// The update and launch flows' pure decisions and the machine facts they read through seams.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qavra::launcher {

class UpdatePatcher;

// Free and total bytes of the file system holding a folder.
struct FileSystemSpace {
    double freeBytes = 0;
    double totalBytes = 0;
};

// What the update and launch flows read from the machine; the defaults read the real one.
// Main thread.
struct UpdateFlowSeams {
    UpdateFlowSeams();
    UpdatePatcher* patcher = nullptr;  // nullptr: the patcher's flat functions
    // statvfs of the folder; nothing when it failed.
    std::function<std::optional<FileSystemSpace>(const std::string& folder)> fileSystemSpace;
    // Milliseconds on the download clock.
    std::function<std::uint32_t()> clockMs;
    // Running processes of this user with one of these executable names.
    std::function<bool(const std::vector<std::string>& names)> processRunning;
    // Stops this user's processes with one of these names.
    std::function<void(const std::vector<std::string>& names)> killProcesses;
    // The processor's architecture name ("arm64", "x86_64").
    std::function<std::string()> cpuArch;
    // Pause of the version check's busy poll.
    std::function<void()> pollPause;
};

// ---- Download progress texts ----
// Progress bar value from the patcher's totals, computed in single precision; 0 before the total
// is known.
double ProgressPercent(std::int64_t completed, std::int64_t total);
// "%d Minutes Remaining", "%d Seconds Remaining" or "%d Second Remaining" for the bytes left at
// the mean rate.
std::string TimeRemainingText(std::uint64_t bytesRemaining, double meanRate);
// "%.1f kB/sec", "%d bytes/sec" or "%.1f MB/sec" (the last with the newest sample).
std::string RateText(double meanRate, double newestSample);

// ---- Free-space check ----
// Megabytes (in steps of 100) the low-space box names, or nothing when the download may start.
std::optional<long long> LowSpaceMegabytes(std::uint64_t bytesRemaining, double freeBytes);

// ---- Game launch ----
// The game's arguments: only with a token; the launcher version, the token, then each piece of
// the remote commands split at every single blank.
std::vector<std::string> BuildGameArguments(const std::string& launcherVersion, const std::string& token,
                                            const std::string& commands);
// Number of pieces the remote commands give (0 when there are none).
std::size_t CommandPieceCount(const std::string& commands);
// An executable name from preferences or remote configuration, when it names a file inside the
// install folder; `fallback` otherwise.
std::string CheckedExecutableName(const std::string& configured, const std::string& fallback);

enum class ExecutableChoice { SILICON, INTEL, DEV, NO_EXECUTABLE, NO_ROSETTA };
// The executable the start takes, from what the machine is and which builds exist.
ExecutableChoice ChooseExecutable(bool appleSilicon, bool siliconExists, bool intelExists, bool devExists,
                                  bool rosettaPresent);

// Default game executable names and the development build.
inline constexpr const char* kQavraAppName = "QavraApp";
inline constexpr const char* kQavraAppSiliconName = "QavraAppSilicon";
inline constexpr const char* kQavraAppDevName = "QavraAppDev";
inline constexpr const char* kRosettaMarker = "/Library/Apple/usr/libexec/oah/libRosettaRuntime";

}  // namespace qavra::launcher
