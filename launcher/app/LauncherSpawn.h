#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/ProcessSpawner.h"

// Single platform decisions and steps of the game start and the web login. No state; main thread.
namespace LauncherSpawn {

inline constexpr const char* kSpawnErrorDomain = "QavraLauncherSpawn";
inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kWebKitErrorDomain = "WebKitErrorDomain";
inline constexpr const char* kUrlErrorDomain = "NSURLErrorDomain";

struct SpawnError {
    std::string domain;
    int code = 0;
    std::string description;
};

// The argument vector of one spawn; `argv` points into `storage` and ends with a null pointer.
struct SpawnArgv {
    SpawnArgv() = default;
    SpawnArgv(const SpawnArgv&) = delete;  // argv points into this object's own storage
    SpawnArgv& operator=(const SpawnArgv&) = delete;
    SpawnArgv(SpawnArgv&&) = default;  // moving a vector keeps its buffer, so the pointers stay valid
    std::vector<std::string> storage;
    std::vector<char*> argv;
};

SpawnArgv BuildSpawnArgv(const std::string& path, const std::vector<std::string>& args);

// There is no responsibility-disclaiming spawn on this platform.
bool IsTccDisclaimAvailable();
bool ShouldDisclaimTccResponsibility(int major, int minor, int patch);
// Reports ("QavraLauncherSpawn", 22) for an empty path and otherwise ("QavraLauncherSpawn", 78):
// the caller then takes the ordinary start.
bool SpawnDisclaimingTCC(const std::string& path, const std::vector<std::string>& args, int* pid, SpawnError* error);
bool IsExpectedTccDisclaimFallbackError(const SpawnError& error);

// Accepts a trimmed, parsable http/https address with a host; removes trailing slashes of
// the path (a bare "/" path disappears); scheme, host, query and fragment stay as written.
std::optional<std::string> ResolveWebLauncherOverrideURL(const std::optional<std::string>& text);
// False only for ("WebKitErrorDomain", 102), the frame-load interruption.
bool ShouldFailClosedForOverrideNavigationError(const std::string& domain, long code);

// WebKitGTK's load-failed errors in the terms above: the policy error 102 (frame load
// interrupted by a policy change) becomes ("WebKitErrorDomain", 102) and the network error 302
// (cancelled) becomes ("NSURLErrorDomain", -999); every other error keeps its domain and code.
// `domain` is g_quark_to_string(error->domain).
SpawnError MapWebKitGtkNavigationError(const std::string& domain, int code);

// Stops the exit watch, if any, and forgets it.
void CancelDispatchSource(qavra::launcher::ProcessSpawner& spawner, qavra::launcher::ExitWatchId& watch);

}  // namespace LauncherSpawn

// The architecture name of a CPU type (the low 24 bits: 12 ARM, 7 x86) and the translated flag.
std::string LauncherResolveCpuArchName(int cpuType, bool cpuTypeKnown, int translated, bool translatedKnown);
// The CPU type number of a uname machine name ("x86_64", "aarch64", ...); nothing when unknown.
std::optional<int> LauncherCpuTypeForMachine(const std::string& machine);
// From uname; this platform never runs translated.
std::string LauncherDetectCpuArchName();
