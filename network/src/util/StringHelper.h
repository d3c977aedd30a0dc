#pragma once
#include <string>

namespace qavra_network {

// Stateless; any thread. ASCII letters only, as the C library's tolower in the "C" locale.
class StringHelper {
public:
    static std::string toLower(std::string&& text);
    static bool caseInsensitiveEquals(const std::string& a, const std::string& b);
    // Each byte as two upper-case hex digits and a blank: 0x0A 0xFF give "0A FF ".
    static std::string toHexString(const char* bytes, unsigned length);
};

}  // namespace qavra_network
