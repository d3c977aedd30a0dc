// The launcher's one experimentation client and its two questions.
#include "experimentation/OSXClient.h"

namespace QavraLauncherExperimentation {

// Keeps one client in a static pointer and turns the answers for two features into plain strings.
// Both questions go through GetFeatureVariables, so InitNoLogin must have succeeded on client()
// first; until then they return false and leave the out-parameters alone.
std::unique_ptr<OSXClient> OSXClient::s_Instance;

OSXClient* OSXClient::GetInst() {
    // Plain new, because std::make_unique cannot reach the private constructor.
    if (!s_Instance) s_Instance.reset(new OSXClient());
    return s_Instance.get();
}

// Pointers from earlier GetInst calls dangle after this. The next GetInst builds a fresh client
// that needs InitNoLogin again.
void OSXClient::DestroyInst() { s_Instance.reset(); }

bool OSXClient::GetVerCur(std::string& verCur, UserAttributes attributes) {
    FeatureVariables variables;
    if (!client_.GetFeatureVariables(FEATURE_ROLLOUT, std::move(attributes), variables)) return false;
    const auto found = variables.find(VARIABLE_VER_CUR);
    if (found == variables.end()) return false;
    verCur = found->second;
    return true;
}

bool OSXClient::GetConfig(std::string& exeName, std::string& exeNameSilicon, std::string& commands,
                          UserAttributes attributes) {
    FeatureVariables variables;
    if (!client_.GetFeatureVariables(FEATURE_CONFIG, std::move(attributes), variables)) return false;
    for (auto [name, target] : {std::pair{VARIABLE_EXE_NAME, &exeName}, std::pair{VARIABLE_EXE_NAME_SILICON, &exeNameSilicon},
                                std::pair{VARIABLE_COMMANDS, &commands}}) {
        const auto found = variables.find(name);
        if (found != variables.end()) *target = found->second;
    }
    return true;
}

}  // namespace QavraLauncherExperimentation
