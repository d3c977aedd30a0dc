#pragma once
#include <string>

namespace qavra_network {

// Property names the analytics backend keys its events by.
struct AnalyticsConstants {
    static inline const std::string MACHINE_ID_KEY = "Machine Id";
    static inline const std::string GAME_VERSION_KEY = "Game Version";
};

}  // namespace qavra_network
