#pragma once
// Texts of the LAN service's debug lines.
#include <cstdint>
#include <cstdio>
#include <string>

#include "util/Logger.h"

namespace qavra_network::lan {

// Two lower-case digits and a blank per byte.
inline std::string hexDump(const uint8_t* data, size_t length) {
    std::string text;
    text.reserve(length * 3);
    char digits[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof digits, "%02x ", data[i]);
        text += digits;
    }
    return text;
}

inline bool debugEnabled() {
    return Logger::shouldLog(LogLevel::Debug);
}

inline const char* boolText(bool value) {
    return value ? "true" : "false";
}

}  // namespace qavra_network::lan
