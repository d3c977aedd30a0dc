/*
 * Lower-cases and compares text, prints bytes as hex and parses a leading number; the functions do
 * not call one another.
 */
#include "util/StringHelper.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace qavra_network {

std::string StringHelper::toLower(std::string&& text) {
    // tolower needs a value that fits an unsigned char (or EOF), so a negative char must be cast
    // before the call.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::move(text);
}

bool StringHelper::caseInsensitiveEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string StringHelper::toHexString(const char* bytes, unsigned length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(length * 3);
    for (unsigned i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
        out.push_back(' ');
    }
    return out;
}

bool StringHelper::leadingInt64(const std::string& text, int64_t& out, std::size_t* length) {
    const char* begin = text.c_str();
    const char* digits = begin;
    while (std::isspace(static_cast<unsigned char>(*digits))) ++digits;
    if (*digits == '+' || *digits == '-') ++digits;
    if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
    // A successful strtoll leaves errno alone, so an ERANGE left over from an earlier call would
    // pass for an overflow here.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(begin, &end, 10);
    if (errno == ERANGE) return false;
    out = value;
    // Counted from the start of the text, blanks and sign included: " -42abc" gives -42 and a
    // length of 4.
    if (length) *length = static_cast<std::size_t>(end - begin);
    return true;
}

}  // namespace qavra_network
