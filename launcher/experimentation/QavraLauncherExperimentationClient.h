#pragma once
// The launcher's experimentation client: the features it asks the backend for and the machine it describes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "experimentation/ExperimentationNetwork.h"

namespace QavraLauncherExperimentation {

// Keys of the user attributes the launcher describes the machine with; the backend knows them
// by these names.
inline constexpr const char* USER_ATTRIBUTE_OS_NAME = "QAVRA_LAUNCHER_OSX_OS_NAME";
inline constexpr const char* USER_ATTRIBUTE_PROCESSOR_NAME = "QAVRA_LAUNCHER_OSX_PROCESSOR_NAME";
inline constexpr const char* USER_ATTRIBUTE_MODEL_ID = "QAVRA_LAUNCHER_OSX_MODEL_ID";
inline constexpr const char* USER_ATTRIBUTE_GPU = "QAVRA_LAUNCHER_OSX_GPU";
inline constexpr const char* USER_ATTRIBUTE_CPU_ARCH = "QAVRA_LAUNCHER_OSX_ARCH";

// Feature keys and variables the launcher reads.
inline constexpr const char* FEATURE_ROLLOUT = "qavra_launcher_osx_rollout";
inline constexpr const char* FEATURE_CONFIG = "qavra_launcher_osx_config";
inline constexpr const char* VARIABLE_VER_CUR = "ver_cur";
inline constexpr const char* VARIABLE_EXE_NAME = "exe_name";
inline constexpr const char* VARIABLE_EXE_NAME_SILICON = "exe_name_silicon";
inline constexpr const char* VARIABLE_COMMANDS = "commands";

using UserAttributes = std::map<std::string, std::string>;
using FeatureVariables = std::map<std::string, std::string>;

}  // namespace QavraLauncherExperimentation

// Asks the backend's experimentation service for one feature at a time by the machine id (or the
// player id once logged in), without logging the library in. Failed requests become one analytics
// error event named after the client. Main thread; every request blocks until its answer.
class QavraLauncherExperimentationClient {
public:
    explicit QavraLauncherExperimentationClient(
        std::string clientName,
        QavraLauncherExperimentation::ExperimentationNetwork& network = QavraLauncherExperimentation::LibraryNetwork());

    // True once the certificate bundle <applicationFolder>/data/cacert.pem was found and the
    // library initialised (HTTP only) against serverAddress; later calls answer true at once.
    bool InitNoLogin(std::string serverAddress, std::string applicationFolder);
    bool IsFeatureEnabled(const char* featureKey, QavraLauncherExperimentation::UserAttributes attributes) const;
    // True when at least one variable was stored; `variables` is emptied first on an answer and
    // left alone on a failed request.
    bool GetFeatureVariables(const char* featureKey, QavraLauncherExperimentation::UserAttributes attributes,
                             QavraLauncherExperimentation::FeatureVariables& variables) const;
    void SendAnalyticsErrorEvent(std::string message) const;
    std::string GetWEXVersion() const;
    std::string GetMachineID() const;
    bool Login(std::string accessTokenJson);
    void Logout();
    bool IsLoggedIn() const { return initialized && playerId != 0; }

private:
    // The answer, or nothing when the client is not initialised, no answer came or it failed
    // (then the error event has been sent).
    std::optional<QavraLauncherExperimentation::FeatureResponse> requestFeature(
        const char* featureKey, const QavraLauncherExperimentation::UserAttributes& attributes) const;

    bool initialized = false;
    std::uint64_t playerId = 0;
    std::string clientName;
    QavraLauncherExperimentation::ExperimentationNetwork* network_;
};
