#pragma once
#include <functional>
#include <string>
#include <vector>

namespace qavra_network {

// Stateless; any thread.
class OsInfoProvider {
public:
    // The platform name the backend knows this launcher by (also the PLATFORM header).
    static inline const std::string QAVRA_PLATFORM = "OSX";

    enum Translation : int { TRANSLATION_UNKNOWN = 1, TRANSLATED = 2, NATIVE = 3 };

    struct Info {
        std::string name;          // QAVRA_PLATFORM
        std::string architecture;  // uname machine, or "?"
        std::string release;       // os-release VERSION_ID, or "?"
        std::string version;       // kernel release (may be empty)
        std::string cpu;           // processor model name, or "?"
        int translation = TRANSLATION_UNKNOWN;
        std::string edition;  // always empty
    };

    // Where the host description comes from; tests give fixture files and a fixed kernel.
    struct Sources {
        std::vector<std::string> osReleasePaths{"/etc/os-release", "/usr/lib/os-release"};
        std::string cpuInfoPath = "/proc/cpuinfo";
        // Fills the kernel release and machine architecture; false when they cannot be read.
        std::function<bool(std::string& release, std::string& machine)> readKernel;
    };

    // "<distribution>; Linux Kernel <release>", "Linux Kernel <release>" without a distribution name, or
    // QAVRA_PLATFORM when the kernel release is unknown.
    static std::string getNameAndVersion();
    static std::string getNameAndVersion(const Sources& sources);
    static Info getInfo();
    static Info getInfo(const Sources& sources);
};

}  // namespace qavra_network
