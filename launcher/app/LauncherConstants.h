#pragma once

// Names fixed by the backend, the download server or the crash service, kept verbatim (they
// say "Mac" because the peers were built for them), and the launcher's own version.
namespace qavra::launcher {

inline constexpr const char* kLauncherVersion = "1.2.0";
inline constexpr int kLauncherBuild = 167798;
inline constexpr const char* kReleaseName = "QavraLauncher";

inline constexpr const char* kCrashHandlerResource = "QavraMacCrashHandler";
inline constexpr const char* kCrashHandlerInstalled = "QavraMacLauncherCrashHandler";
inline constexpr const char* kCrashDatabaseFolder = ".sentryLauncher";
inline constexpr const char* kLauncherLogRelative = "Logs/Launcher_log.txt";

}  // namespace qavra::launcher
