/*
 * Describes the host from three places: the kernel's uname call, an os-release file and the
 * cpuinfo file. The forms without arguments use the default Sources, and every call reads its
 * places afresh, with nothing kept in between. The helpers return empty text for what they cannot
 * read, and the public methods then pick a substitute such as "?" or a shorter description.
 */
#include "resources/OsInfoProvider.h"

#include <sys/utsname.h>

#include <fstream>
#include <map>

namespace qavra_network {

namespace {

bool unameKernel(std::string& release, std::string& machine) {
    utsname names{};
    if (uname(&names) != 0) return false;
    release = names.release;
    machine = names.machine;
    return true;
}

void readKernel(const OsInfoProvider::Sources& sources, std::string& release, std::string& machine) {
    // The two branches differ in type, so the conditional yields a temporary std::function, which
    // the const reference keeps alive until the function ends.
    const auto& reader = sources.readKernel ? sources.readKernel : unameKernel;
    if (!reader(release, machine)) {
        // A reader may have filled one text before failing; clearing both lets callers test for
        // empty alone.
        release.clear();
        machine.clear();
    }
}

// os-release values may be quoted and use backslash escapes for the quote characters.
std::string unquote(const std::string& raw) {
    if (raw.size() < 2 || (raw.front() != '"' && raw.front() != '\'') || raw.back() != raw.front()) return raw;
    std::string value;
    for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
        // The bound keeps a backslash that stands right before the closing quote as an ordinary
        // character. Elsewhere the backslash is dropped and the next character taken as it is, so
        // "a\"b" in quotes gives a"b.
        if (raw[i] == '\\' && i + 2 < raw.size()) ++i;
        value.push_back(raw[i]);
    }
    return value;
}

std::map<std::string, std::string> readOsRelease(const OsInfoProvider::Sources& sources) {
    std::map<std::string, std::string> values;
    for (const auto& path : sources.osReleasePaths) {
        std::ifstream in(path);
        if (!in) continue;
        std::string line;
        while (std::getline(in, line)) {
            const auto equals = line.find('=');
            if (line.empty() || line.front() == '#' || equals == std::string::npos) continue;
            values[line.substr(0, equals)] = unquote(line.substr(equals + 1));
        }
        // The first file that opens is the sole one used; values from a later path are not merged
        // in.
        break;
    }
    return values;
}

std::string readCpuModel(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        // The key is trimmed first because /proc/cpuinfo pads it with tabs before the colon. The
        // first match ends the search, so one processor's model stands for the whole machine.
        if (key != "model name") continue;
        const auto start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return {};
}

}  // namespace

std::string OsInfoProvider::getNameAndVersion() {
    return getNameAndVersion(Sources{});
}

std::string OsInfoProvider::getNameAndVersion(const Sources& sources) {
    std::string release;
    std::string machine;
    readKernel(sources, release, machine);
    if (release.empty()) return QAVRA_PLATFORM;
    auto osRelease = readOsRelease(sources);
    std::string name = osRelease["PRETTY_NAME"];
    // Indexing the map adds an empty text for a missing key, so absent and empty values are
    // treated alike. With NAME Debian, VERSION_ID 12 and kernel 6.1 the result is "Debian 12;
    // Linux Kernel 6.1".
    if (name.empty() && !osRelease["NAME"].empty()) {
        name = osRelease["NAME"];
        if (!osRelease["VERSION_ID"].empty()) name += " " + osRelease["VERSION_ID"];
    }
    if (name.empty()) return "Linux Kernel " + release;
    return name + "; Linux Kernel " + release;
}

OsInfoProvider::Info OsInfoProvider::getInfo() {
    return getInfo(Sources{});
}

OsInfoProvider::Info OsInfoProvider::getInfo(const Sources& sources) {
    Info info;
    std::string release;
    std::string machine;
    readKernel(sources, release, machine);
    auto osRelease = readOsRelease(sources);
    info.name = QAVRA_PLATFORM;
    info.architecture = machine.empty() ? "?" : machine;
    info.release = osRelease["VERSION_ID"].empty() ? "?" : osRelease["VERSION_ID"];
    info.version = release;
    const std::string cpu = readCpuModel(sources.cpuInfoPath);
    info.cpu = cpu.empty() ? "?" : cpu;
    // Linux runs the binary as built; no translation layer is in between.
    info.translation = NATIVE;
    return info;
}

}  // namespace qavra_network
