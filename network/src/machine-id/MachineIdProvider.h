#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace qavra_network {

// Immutable once made, so getValue() needs no lock.
class MachineIdProvider {
public:
    // The backend knows the number 2 for this launcher's platform; it is the only one used.
    enum class Platform : int { OSX = 2 };

    virtual ~MachineIdProvider() = default;
    virtual const std::string& getValue() const = 0;

    // The whole text is the platform number, "-" and a UUID of hex digits of either case grouped 8-4-4-4-12.
    static bool validateMachineId(const std::string& id, Platform platform);
};

// Where the Linux provider looks; tests point these at fixture files.
struct MachineIdSources {
    std::filesystem::path machineIdPath = "/etc/machine-id";
    // Empty: the user-defaults store's own location, read when the provider is made.
    std::filesystem::path userDefaultsPath;
};

// Immutable once made.
class LinuxMachineIdProvider : public MachineIdProvider {
public:
    explicit LinuxMachineIdProvider(const std::string& overrideId, const MachineIdSources& sources = {});
    const std::string& getValue() const override { return machineId; }

    // Override, else the id derived from the host's machine id, else the stored MachineId when valid, else a new
    // one (stored).
    static std::string acquireMachineId(const std::string& overrideId, const MachineIdSources& sources);
    // "2-" and an application-specific UUID derived from the host's machine id; empty when there is none.
    static std::string getPlatformUuid(const std::filesystem::path& machineIdPath);
    static std::string createMachineId(const std::filesystem::path& userDefaultsPath);

private:
    std::string machineId;
};

// Process-wide; instance() may be called from any thread (one lock covers the check, creation and replacement).
class MachineIdProviderFactory {
public:
    // Makes the provider on the first call and again whenever overrideId is not empty.
    static std::shared_ptr<MachineIdProvider> instance(const std::string& overrideId);
    // Forgets the provider and uses these sources for the next one.
    static void resetForTesting(const MachineIdSources& sources);
};

}  // namespace qavra_network
