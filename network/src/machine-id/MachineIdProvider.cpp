/*
 * Settles on one textual machine id, trying in turn a caller's override, an id derived from the
 * host's id file, a value kept in the user defaults and a newly generated UUID, which is then
 * stored. The provider makes this search in its constructor and afterwards just returns the
 * result. The factory holds one shared provider and its sources behind a mutex. When it replaces
 * that provider, callers still holding the earlier pointer keep the old object and its id.
 */
#include "machine-id/MachineIdProvider.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <fstream>
#include <mutex>
#include <regex>

#include "user-defaults/UserDefaults.h"
#include "util/Logger.h"
#include "util/Uuid.h"

namespace qavra_network {

namespace {

const std::string USER_DEFAULTS_KEY = "MachineId";

// Separates this application's id from the host's machine id, which is not to be exposed as it stands.
// Not a secret: anyone may derive the same id on the same host.
constexpr std::array<unsigned char, 16> APPLICATION_KEY = {0x6b, 0x2f, 0x91, 0xd4, 0x3a, 0x58, 0x4e, 0x07,
                                                           0xb1, 0xc9, 0x22, 0x7e, 0x5d, 0x90, 0xa3, 0x1f};

std::string platformPrefix(MachineIdProvider::Platform platform) {
    return std::to_string(static_cast<int>(platform)) + "-";
}

bool isHexMachineId(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

bool MachineIdProvider::validateMachineId(const std::string& id, Platform platform) {
    static const std::regex uuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    const std::string prefix = platformPrefix(platform);
    // A text shorter than the prefix compares as different here, so past this line the id holds at
    // least the prefix and the iterator addition below stays in range.
    if (id.compare(0, prefix.size(), prefix) != 0) return false;
    return std::regex_match(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(), uuid);
}

LinuxMachineIdProvider::LinuxMachineIdProvider(const std::string& overrideId, const MachineIdSources& sources)
    : machineId(acquireMachineId(overrideId, sources)) {}

std::string LinuxMachineIdProvider::acquireMachineId(const std::string& overrideId, const MachineIdSources& sources) {
    // Returns before any source is read, so a run with an override neither consults nor changes
    // the stored id.
    if (!overrideId.empty()) return platformPrefix(Platform::OSX) + overrideId;

    std::string id = getPlatformUuid(sources.machineIdPath);
    // The derived id is not stored: the same host file gives the same id at the next start.
    if (!id.empty()) return id;

    const auto defaultsPath = sources.userDefaultsPath.empty() ? UserDefaults::defaultPath() : sources.userDefaultsPath;
    auto stored = UserDefaults(defaultsPath).getString(USER_DEFAULTS_KEY);
    // A stored text that fails validation counts as missing, and createMachineId writes a new id
    // under the same key.
    if (stored && validateMachineId(*stored, Platform::OSX)) return *stored;

    return createMachineId(defaultsPath);
}

std::string LinuxMachineIdProvider::getPlatformUuid(const std::filesystem::path& machineIdPath) {
    std::ifstream in(machineIdPath);
    std::string hostId;
    if (!in || !std::getline(in, hostId)) {
        Logger::info("Could not read %s to get machine id", machineIdPath.c_str());
        return {};
    }
    while (!hostId.empty() && std::isspace(static_cast<unsigned char>(hostId.back()))) hostId.pop_back();
    if (!isHexMachineId(hostId)) {
        // systemd writes "uninitialized" until first boot completes; such a text identifies nothing.
        Logger::info("Could not read %s to get machine id", machineIdPath.c_str());
        return {};
    }
    // The hash works on the characters, so without folding the case the same host id written in
    // capitals would give another UUID.
    for (char& c : hostId) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    std::array<unsigned char, 32> mac{};
    size_t macLength = 0;
    // HMAC-SHA256 gives 32 bytes, of which the first 16 become the UUID; the length check makes
    // sure the copy below has them all.
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, APPLICATION_KEY.data(), APPLICATION_KEY.size(),
                  reinterpret_cast<const unsigned char*>(hostId.data()), hostId.size(), mac.data(), mac.size(),
                  &macLength) == nullptr ||
        macLength < 16) {
        Logger::error("Could not derive the machine id from %s", machineIdPath.c_str());
        return {};
    }
    std::array<uint8_t, 16> bytes{};
    std::copy_n(mac.begin(), 16, bytes.begin());
    // These two lines set the version 4 and variant bits of a UUID and keep the other bits of the
    // hash. A byte 0xC7 becomes 0x47 at index 6 and 0x87 at index 8.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    return platformPrefix(Platform::OSX) + Uuid::fromBytes(bytes).toString();
}

std::string LinuxMachineIdProvider::createMachineId(const std::filesystem::path& userDefaultsPath) {
    const std::string id = platformPrefix(Platform::OSX) + Uuid::generateAsString();
    // A failed write is logged and the id is still returned, so it holds for this provider
    // although a later start may not find it.
    if (!UserDefaults(userDefaultsPath).setString(USER_DEFAULTS_KEY, id)) {
        Logger::error("Could not store the machine id in %s", userDefaultsPath.c_str());
    }
    Logger::info("New machine id created: %s", id.c_str());
    return id;
}

namespace {

// A function-local static, so a caller running during static initialisation still finds it ready.
struct FactoryState {
    std::mutex mutex;
    std::shared_ptr<MachineIdProvider> provider;
    bool initialized = false;
    MachineIdSources sources;
};

FactoryState& factoryState() {
    static FactoryState state;
    return state;
}

}  // namespace

std::shared_ptr<MachineIdProvider> MachineIdProviderFactory::instance(const std::string& overrideId) {
    FactoryState& state = factoryState();
    std::lock_guard lock(state.mutex);
    // An empty override returns the provider already held, even one that an earlier override made.
    if (!state.initialized || !overrideId.empty()) {
        state.provider = std::make_shared<LinuxMachineIdProvider>(overrideId, state.sources);
        state.initialized = true;
    }
    return state.provider;
}

void MachineIdProviderFactory::resetForTesting(const MachineIdSources& sources) {
    FactoryState& state = factoryState();
    std::lock_guard lock(state.mutex);
    state.provider.reset();
    state.initialized = false;
    state.sources = sources;
}

}  // namespace qavra_network
