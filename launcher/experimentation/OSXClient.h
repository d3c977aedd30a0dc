#pragma once
#include <memory>
#include <string>

#include "experimentation/QavraLauncherExperimentationClient.h"

namespace QavraLauncherExperimentation {

// The launcher's one experimentation client and the two questions it asks. The accessor is not
// guarded: main thread only.
class OSXClient {
public:
    static OSXClient* GetInst();
    static void DestroyInst();

    // The roll-out's game version file name; true when the feature gave one.
    bool GetVerCur(std::string& verCur, UserAttributes attributes);
    // Executable names and extra game arguments; out-parameters without a variable keep their
    // values. True when the configuration feature answered with variables.
    bool GetConfig(std::string& exeName, std::string& exeNameSilicon, std::string& commands, UserAttributes attributes);

    QavraLauncherExperimentationClient& client() { return client_; }

private:
    OSXClient() : client_("OSXLauncher") {}

    QavraLauncherExperimentationClient client_;
    static std::unique_ptr<OSXClient> s_Instance;
};

}  // namespace QavraLauncherExperimentation
