#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qavra_network {

// Stateless; any thread. ASCII letters only, as the C library's tolower in the "C" locale.
class StringHelper {
public:
    static std::string toLower(std::string&& text);
    static bool caseInsensitiveEquals(const std::string& a, const std::string& b);
    // Each byte as two upper-case hex digits and a blank: 0x0A 0xFF give "0A FF ".
    static std::string toHexString(const char* bytes, unsigned length);
    // The decimal number the text starts with: blanks and a sign may come before its digits. False when no digit
    // follows them or the number does not fit in 64 bits; otherwise *length, when asked, is how many characters
    // the number took, so a caller that wants the whole text a number compares it with the text's size.
    static bool leadingInt64(const std::string& text, int64_t& out, std::size_t* length = nullptr);
};

}  // namespace qavra_network
