#pragma once
#include <map>
#include <memory>
#include <string>

namespace qavra::launcher {

// What remote configuration asks the experimentation service; the launcher's comes from
// MakeExperimentationRemoteConfig(), tests stand in with their own. Main thread.
class RemoteConfigSource {
public:
    using Attributes = std::map<std::string, std::string>;
    virtual ~RemoteConfigSource() = default;
    virtual bool InitNoLogin(const std::string& serverAddress, const std::string& installFolder) = 0;
    virtual std::string GetWEXVersion() = 0;
    virtual std::string GetMachineID() = 0;
    virtual bool GetVerCur(std::string& verCur, const Attributes& attributes) = 0;
    virtual bool GetConfig(std::string& exeName, std::string& exeNameSilicon, std::string& commands,
                           const Attributes& attributes) = 0;
};

// The experimentation client singleton behind the interface above.
std::unique_ptr<RemoteConfigSource> MakeExperimentationRemoteConfig();

}  // namespace qavra::launcher
