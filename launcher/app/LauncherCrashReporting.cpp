// The launcher's crash-reporting options from the settings and the handler program's place.
#include "app/LauncherCrashReporting.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "app/LauncherConstants.h"
#include "app/Prefs.h"
#include "log/Log.h"
#include "platform/Folders.h"
#include "platform/Settings.h"

namespace qavra::launcher {

namespace fs = std::filesystem;

// Prepares the crash reporter's options and passes messages, breadcrumbs and machine details to
// the single CrashReporter instance. StartSentry runs the set-up in order: the options come from
// the settings, SetupCrashHandler adds the handler path, and only then is the reporter initialised
// with them. For an error message, SentryMessage captures the stack and BuildErrorEvent turns it
// into JSON, which keeps the event's layout independent of the reporter.
qavra::crash::CrashOptions LauncherCrashOptions(const LauncherSettings& settings) {
    qavra::crash::CrashOptions o;
    o.dsn = settings.crashDsn;
    char release[128];
    snprintf(release, sizeof release, "%s%s+%d", "QavraLauncher@", kLauncherVersion, kLauncherBuild);
    o.release = release;
    std::string docs = GetUserDocQavraFolder();
    o.databasePath = docs + kCrashDatabaseFolder;
    o.attachments.push_back(docs + kLauncherLogRelative);
    return o;
}

void SetupCrashHandler(qavra::crash::CrashOptions& options) {
    std::string install = GetApplicationFolder();
    // Comes before the copy, since copy_file does not create missing parent folders.
    SetupInstallFolder(install);
    fs::path handler = fs::path(install) / kCrashHandlerInstalled;
    std::error_code ec;
    if (!fs::exists(handler, ec)) {
        if (fs::path resource = GetResourcePath(kCrashHandlerResource, ""); !resource.empty())
            fs::copy_file(resource, handler, ec);
        char line[5000];
        // Testing for the file again covers both a missing resource and a failed copy, so the
        // copy's error code is not looked at.
        if (!fs::exists(handler, ec)) {
            snprintf(line, sizeof line, "Launcher: Unable to create crashhandler '%s'\n", handler.c_str());
            Log(line);
        }
        if (chmod(handler.c_str(), 0755) != 0) {
            // Saved at once, because the calls that follow may change errno.
            int err = errno;
            snprintf(line, sizeof line, "CrashHandler: error in chmod(%s, %s) - %d (%s)\n", handler.c_str(), "0755",
                     err, strerror(err));
            Log(line);
        }
    }
    // Set even when the handler could not be provided; the failure is only logged.
    options.handlerPath = handler;
}

void StartSentry(const LauncherSettings& settings) {
    qavra::crash::CrashOptions options = LauncherCrashOptions(settings);
    SetupCrashHandler(options);
    qavra::crash::CrashReporter::instance().init(options);
}

void AddSentryBreadCrumb(const std::string& text) {
    qavra::crash::CrashReporter::instance().addBreadcrumb(text);
}

Json::Value BuildErrorEvent(const std::string& type, const std::optional<std::string>& value,
                            const std::vector<std::uintptr_t>& stack) {
    Json::Value exception;
    exception["type"] = type;
    // Only an absent value becomes "unknown"; an empty string is sent as it is.
    exception["value"] = value ? *value : "unknown";
    exception["level"] = "warning";
    if (stack.size() >= 3) {  // the reporting frame is dropped; a trace needs two frames left
        std::vector<std::uintptr_t> callers(stack.begin() + 1, stack.end());
        exception["stacktrace"] = qavra::crash::StacktraceFromAddresses(callers);
    }
    Json::Value event;
    event["exception"]["values"].append(exception);
    return event;
}

// Must keep a stack frame of its own: BuildErrorEvent drops the first address as the reporting
// frame, and with inlining that could be the caller's.
__attribute__((noinline)) void SentryMessage(const std::string& type, const std::optional<std::string>& value) {
    std::vector<std::uintptr_t> stack = qavra::crash::CaptureStack(32);
    qavra::crash::CrashReporter::instance().captureEvent(BuildErrorEvent(type, value, stack));
}

void SetSentryMachineId(const std::string& machineId) {
    auto& r = qavra::crash::CrashReporter::instance();
    // The id is sent both as a tag and as the user's id.
    r.setTag("machine_id", machineId);
    Json::Value user;
    user["id"] = machineId;
    r.setUser(user);
}

void SetSentryDeviceStorage(double storageSize, double freeStorage) {
    Json::Value storage;
    storage["storage_size"] = storageSize;
    storage["free_storage"] = freeStorage;
    qavra::crash::CrashReporter::instance().setContext("Device Storage", storage);
}

void CloseSentry() {
    qavra::crash::CrashReporter::instance().close();
}

}  // namespace qavra::launcher
