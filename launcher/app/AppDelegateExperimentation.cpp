// The delegate's experimentation check, at every update check: the game version file of a staged
// roll-out, the game executable names and extra game arguments, asked of the remote configuration;
// and the graphics information it reports to the system log.
#include <cstdio>

#include "app/AppDelegate.h"
#include "app/GraphicsInfo.h"
#include "app/LauncherCrashReporting.h"
#include "experimentation/QavraLauncherExperimentationClient.h"
#include "log/Log.h"
#include "patcher/UpdateFiles.h"
#include "platform/Folders.h"

namespace update_files = qavra::updater::update_files;

namespace qavra::launcher {

namespace {

// The platform's system log: a desktop session's journal keeps the launcher's standard error.
void SystemLog(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
    return out;
}

}  // namespace

void AppDelegate::CheckExperimentation() {
    if (!remoteConfig) return;
    if (QAVRA_SERVER_URL.empty()) {
        if (!SetLoginURL() || terminated()) return;
        SetWebAddress(QAVRA_LOGIN_URL);
    }
    if (!bHasInitExperimentation) {
        const std::string install = installFolder_.empty() ? GetApplicationFolder() : installFolder_;
        if (!remoteConfig->InitNoLogin(QAVRA_SERVER_URL, install)) {
            SystemLog("Error: could not initialize experimentation client");
            return;
        }
        const std::string machineId = remoteConfig->GetMachineID();
        logf("[Info] WEX: %s\n", remoteConfig->GetWEXVersion().c_str());
        logf("[Info] Machine ID: %s\n", machineId.c_str());
        SetSentryMachineId(machineId);
        bHasInitExperimentation = true;
    }

    namespace exp = QavraLauncherExperimentation;
    const SystemInfo host(hostSources);
    const RemoteConfigSource::Attributes attributes{
        {exp::USER_ATTRIBUTE_OS_NAME, host.sysOSName.value_or("")},
        {exp::USER_ATTRIBUTE_PROCESSOR_NAME, host.sysProcessorName.value_or("")},
        {exp::USER_ATTRIBUTE_MODEL_ID, host.sysModelID.value_or("")},
        {exp::USER_ATTRIBUTE_GPU, joined(GetGraphicsInfo(hostSources.root), ", ")},
        {exp::USER_ATTRIBUTE_CPU_ARCH, host.sysCpuType.value_or("")},
    };

    // Names from the service name files inside the install folder and on the update root; one
    // that would leave them is refused and the previous choice stays.
    std::string verCur;
    if (remoteConfig->GetVerCur(verCur, attributes)) {
        if (auto safe = update_files::SafeRelativePath(verCur)) {
            dlVerCurExperimentation = *safe;
        } else {
            logf("Launcher: Refusing remote VerCur %s\n", verCur.c_str());
        }
    }

    configExeName.clear();
    configExeNameSilicon.clear();
    configCommands.clear();
    std::string exeName, exeNameSilicon, commands;
    remoteConfig->GetConfig(exeName, exeNameSilicon, commands, attributes);
    for (auto [given, target] :
         {std::pair{&exeName, &configExeName}, std::pair{&exeNameSilicon, &configExeNameSilicon}}) {
        if (given->empty()) continue;
        if (auto safe = update_files::SafeRelativePath(*given)) {
            *target = *safe;
        } else {
            logf("Launcher: Refusing remote executable name %s\n", given->c_str());
        }
    }
    if (!commands.empty()) configCommands = commands;
}

void AppDelegate::displayGraphicsInfo() {
    for (const auto& entry : GetGraphicsInfo(hostSources.root)) SystemLog(entry);
}

}  // namespace qavra::launcher
