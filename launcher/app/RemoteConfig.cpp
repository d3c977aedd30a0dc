// Remote configuration: the experimentation client behind the interface the delegate asks for the game
// version file of a staged roll-out, the game executable names and extra game arguments.
#include "app/RemoteConfig.h"

#include "experimentation/OSXClient.h"

namespace qavra::launcher {

namespace {

class ExperimentationRemoteConfig final : public RemoteConfigSource {
public:
    // Ends the library's client while the process's static objects still exist: left to the
    // static destructors, its queued requests would outlive the objects they use.
    ~ExperimentationRemoteConfig() override {
        QavraLauncherExperimentation::OSXClient::DestroyInst();
        if (libraryStarted_) qavra_network::shutdown_qavra_network();
    }
    bool InitNoLogin(const std::string& serverAddress, const std::string& installFolder) override {
        const bool ok = client().InitNoLogin(serverAddress, installFolder);
        libraryStarted_ = libraryStarted_ || ok;
        return ok;
    }
    std::string GetWEXVersion() override { return client().GetWEXVersion(); }
    std::string GetMachineID() override { return client().GetMachineID(); }
    bool GetVerCur(std::string& verCur, const Attributes& attributes) override {
        return QavraLauncherExperimentation::OSXClient::GetInst()->GetVerCur(verCur, attributes);
    }
    bool GetConfig(std::string& exeName, std::string& exeNameSilicon, std::string& commands,
                   const Attributes& attributes) override {
        return QavraLauncherExperimentation::OSXClient::GetInst()->GetConfig(exeName, exeNameSilicon, commands,
                                                                             attributes);
    }

private:
    static QavraLauncherExperimentationClient& client() {
        return QavraLauncherExperimentation::OSXClient::GetInst()->client();
    }
    bool libraryStarted_ = false;
};

}  // namespace

std::unique_ptr<RemoteConfigSource> MakeExperimentationRemoteConfig() {
    return std::make_unique<ExperimentationRemoteConfig>();
}

}  // namespace qavra::launcher
