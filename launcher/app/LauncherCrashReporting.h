#pragma once
#include <optional>
#include <string>

#include "crash/CrashReporter.h"

namespace qavra::launcher {

struct LauncherSettings;

// The launcher's crash-reporting set-up on our own reporter. Main thread.

// The options of a launcher run: DSN from the settings, release "QavraLauncher@1.2.0+167798",
// database <documents>/.sentryLauncher, the launcher log as attachment.
qavra::crash::CrashOptions LauncherCrashOptions(const LauncherSettings& settings);
// Makes sure the install folder exists, provides QavraMacLauncherCrashHandler there (copied from
// the resource "QavraMacCrashHandler" when missing, then mode 0755; an existing one is left as
// it is) and sets it as the handler path. Failures are logged; start-up goes on.
void SetupCrashHandler(qavra::crash::CrashOptions& options);
// Creates the options, sets up the crash handler and starts the reporter.
void StartSentry(const LauncherSettings& settings);
void AddSentryBreadCrumb(const std::string& text);
// The error event: exception.values[0] = {type, value or "unknown", level "warning", and the
// caller's stack when at least two frames remain after dropping the reporting frame}.
void SentryMessage(const std::string& type, const std::optional<std::string>& value);
// The event SentryMessage captures, from a stack taken at the call (innermost first).
Json::Value BuildErrorEvent(const std::string& type, const std::optional<std::string>& value,
                            const std::vector<std::uintptr_t>& stackInnermostFirst);
// Identity and context set by other steps.
void SetSentryMachineId(const std::string& machineId);
void SetSentryDeviceStorage(double storageSize, double freeStorage);
void CloseSentry();

}  // namespace qavra::launcher
