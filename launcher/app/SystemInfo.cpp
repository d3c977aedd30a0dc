// The host description read from the file system and the host values.
#include "app/SystemInfo.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "app/LauncherSpawn.h"

namespace fs = std::filesystem;

namespace {

// Gives nothing for a file that is missing, unreadable, empty or holds only white space, so
// callers need a single test for "no value". NUL bytes are stripped from the end as well, because
// device-tree texts such as proc/device-tree/model end with one.
std::optional<std::string> readTrimmed(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\0' || std::isspace(static_cast<unsigned char>(s.back())))) s.pop_back();
    if (s.empty()) return std::nullopt;
    return s;
}

// Reads KEY=value lines into a map, where a later line with the same key replaces the earlier one.
// A missing file fails the first getline and gives an empty map, which the caller treats like a
// file without the keys.
std::map<std::string, std::string> readOsRelease(const fs::path& p) {
    std::map<std::string, std::string> out;
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        // The size test keeps a lone quote from counting as both the opening and the closing one,
        // where size() - 2 would wrap around.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        out[line.substr(0, eq)] = value;
    }
    return out;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

SystemInfo::SystemInfo(const SystemInfoSources& sources) {
    setupSystemInformation(sources);
}

void SystemInfo::setupSystemInformation(const SystemInfoSources& src) {
    struct utsname u {};
    bool haveUname = src.useHost && uname(&u) == 0;
    // The entry lies in storage the C library owns and may reuse on the next password lookup, so
    // the fields needed are copied into strings within this method. It is null when the user has
    // no entry.
    struct passwd* pw = src.useHost ? getpwuid(geteuid()) : nullptr;

    sysName = src.nodeName ? src.nodeName : (haveUname ? std::optional<std::string>(u.nodename) : std::nullopt);
    if (src.userName)
        sysUserName = src.userName;
    else if (pw && pw->pw_name && *pw->pw_name)
        sysUserName = pw->pw_name;
    if (src.fullUserName)
        sysFullUserName = src.fullUserName;
    else if (pw && pw->pw_gecos) {
        std::string gecos = pw->pw_gecos;
        // Without a comma, find gives npos and the whole text stays. "Jane Doe,Room 1" becomes
        // "Jane Doe". A given fullUserName is taken uncut.
        gecos = gecos.substr(0, gecos.find(','));
        if (!gecos.empty()) sysFullUserName = gecos;
    }

    auto osRelease = readOsRelease(src.root / "etc/os-release");
    if (osRelease.count("PRETTY_NAME") && !osRelease["PRETTY_NAME"].empty())
        sysOSName = osRelease["PRETTY_NAME"];
    else if (osRelease.count("NAME"))
        sysOSName = trim(osRelease["NAME"] + " " + osRelease["VERSION"]);

    std::optional<std::string> release =
        src.kernelRelease ? src.kernelRelease : (haveUname ? std::optional<std::string>(u.release) : std::nullopt);
    // Needs both halves: VERSION_ID "12" and release "6.1.0" give "12 (6.1.0)". If either is
    // missing the field stays unset.
    if (osRelease.count("VERSION_ID") && release) sysOSVersion = osRelease["VERSION_ID"] + " (" + *release + ")";

    fs::path dmi = src.root / "sys/class/dmi/id";
    sysSerialNumber = readTrimmed(dmi / "product_serial");
    sysUUID = readTrimmed(dmi / "product_uuid");
    sysModelID = readTrimmed(dmi / "product_name");
    if (!sysModelID) sysModelID = readTrimmed(src.root / "proc/device-tree/model");

    std::ifstream cpuinfo(src.root / "proc/cpuinfo");
    std::optional<std::string> brand;
    // Threads of one core repeat the same package and core pair, so the set's size is the number
    // of physical cores. Eight "processor" blocks over four cores insert each pair twice and leave
    // 4.
    std::set<std::pair<std::string, std::string>> cores;
    std::string line, physicalId;
    std::uint64_t processors = 0;
    while (std::getline(cpuinfo, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
        // A new block forgets the previous package number, so a block without "physical id"
        // doesn't inherit it. "physical id" must come before "core id" within a block, since the
        // pair is stored when "core id" is read.
        if (key == "processor")
            ++processors, physicalId.clear();
        else if (key == "model name" && !brand)
            brand = value;
        else if (key == "physical id")
            physicalId = value;
        else if (key == "core id")
            cores.insert({physicalId, value});
    }
    sysProcessorName = _parseBrandName(brand);
    // Where cpuinfo lists no "core id", the number of logical processors stands in. With neither,
    // the count stays unset.
    if (!cores.empty())
        sysProcessorCount = cores.size();
    else if (processors > 0)
        sysProcessorCount = processors;

    std::optional<std::string> machine =
        src.machine ? src.machine : (haveUname ? std::optional<std::string>(u.machine) : std::nullopt);
    std::optional<int> type = machine ? LauncherCpuTypeForMachine(*machine) : std::nullopt;
    // has_value() travels beside the number, so the 0 put in for an unknown machine can be told
    // from a real type.
    sysCpuType = LauncherResolveCpuArchName(type.value_or(0), type.has_value(), 0, false);
}

// Splits at every ASCII byte that is not a letter or digit, then rejoins the kept parts with
// single blanks. "AMD Ryzen 7 5800X 8-Core Processor" loses "7", "5800X" and "8" and gives "AMD
// Ryzen Core Processor". A brand with no part left gives an empty text, while an absent brand
// gives nothing.
std::optional<std::string> SystemInfo::_parseBrandName(const std::optional<std::string>& brand) {
    if (!brand) return std::nullopt;
    std::vector<std::string> parts(1);
    for (unsigned char c : *brand) {
        // Bytes of multi-byte characters count as letters, so a non-ASCII name is not cut apart.
        if (std::isalnum(c) || c >= 0x80)
            parts.back() += static_cast<char>(c);
        else
            parts.emplace_back();
    }
    std::string out;
    for (const std::string& part : parts) {
        // Compared with case, unlike "r" and "tm" below. The clock speed that follows the word is
        // dropped with it.
        if (part == "CPU") break;
        std::string low;
        for (char c : part) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (part.empty() || low == "r" || low == "tm" || std::isdigit(static_cast<unsigned char>(part[0]))) continue;
        if (!out.empty()) out += ' ';
        out += part;
    }
    return out;
}
