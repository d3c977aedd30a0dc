// Starts the launcher's crash reporting the way a launcher run does, leaves a trail, then dies of
// SIGSEGV. The test looks at the report it leaves behind.
#include <cstdint>
#include <cstring>

#include "app/LauncherCrashReporting.h"
#include "log/Log.h"
#include "platform/Settings.h"

int main(int argc, char** argv) {
    qavra::launcher::LauncherSettings settings;  // no DSN: the report must wait for the next start
    Log("Launcher: Starting Sentry.\n");
    qavra::launcher::StartSentry(settings);
    qavra::launcher::AddSentryBreadCrumb("before the crash");
    qavra::launcher::SetSentryMachineId("machine-1234");
    Log("Launcher: about to crash\n");
    if (argc > 1 && std::strcmp(argv[1], "trap") == 0) __builtin_trap();
    // The address comes through a volatile so the compiler cannot see (or fold) the bad store.
    volatile std::uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
    return 0;
}
