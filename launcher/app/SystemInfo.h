#pragma once
// The description of the host the launcher reports: system, version, machine and user names.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// Where SystemInfo reads from; tests point `root` at a fake tree and fill the host values.
struct SystemInfoSources {
    std::filesystem::path root = "/";  // proc/cpuinfo, sys/class/dmi/id/*, etc/os-release below it
    // Host values normally taken from uname and the password database; set to override.
    std::optional<std::string> nodeName, kernelRelease, machine, userName, fullUserName;
    bool useHost = true;  // false: values not given above are absent instead of read from the host
};

// A description of the host, read once at creation. Created, read and dropped on one thread.
class SystemInfo {
public:
    SystemInfo() : SystemInfo(SystemInfoSources{}) {}
    explicit SystemInfo(const SystemInfoSources& sources);

    std::optional<std::string> sysName;              // host name
    std::optional<std::string> sysUserName;          // login name
    std::optional<std::string> sysFullUserName;      // first field of the GECOS entry
    std::optional<std::string> sysOSName;            // os-release PRETTY_NAME, "Debian GNU/Linux 12 (bookworm)"
    std::optional<std::string> sysOSVersion;         // os-release VERSION_ID + " (" + kernel release + ")"
    std::optional<std::string> sysSerialNumber;      // DMI product_serial (readable by root only on most hosts)
    std::optional<std::string> sysUUID;              // DMI product_uuid
    std::optional<std::string> sysModelID;           // DMI product_name, or the device-tree model
    std::optional<std::string> sysProcessorName;     // cpuinfo "model name" through the brand-name rules
    std::optional<std::uint64_t> sysProcessorCount;  // physical cores
    std::optional<std::string> sysCpuType;           // LauncherResolveCpuArchName
    std::optional<std::string> sysPhysicalMemory;    // never filled
    std::optional<std::string> sysProcessorSpeed;    // never filled

    // "Intel(R) Core(TM) i7-8700B CPU @ 3.20GHz" -> "Intel Core i7".
    static std::optional<std::string> _parseBrandName(const std::optional<std::string>& brand);

private:
    void setupSystemInformation(const SystemInfoSources& sources);
};
