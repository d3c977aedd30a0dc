#pragma once
#include <string>

namespace qavra_network {

// Process-wide constants; the version also goes into the User-Agent.
struct LibInfo {
    static inline const std::string NAME = "WEX";
    static inline const std::string VERSION = "3.83.8";
};

}  // namespace qavra_network
