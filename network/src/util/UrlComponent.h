#pragma once
#include <string>
#include <string_view>

namespace qavra_network {

// Text from outside (an id, a goal) put into a URL must stay one piece of it: every byte but the unreserved ones
// (letters, digits, "-", ".", "_", "~") is percent-escaped, so "/", "?", "#", "&" or "=" cannot add a path
// segment, a query or a fragment. The ids the services give out are unreserved and go out unchanged. A piece made
// of dots alone is escaped too, since "." and ".." would be taken as moves within the path.
inline std::string escapeUrlComponent(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const bool dotsOnly = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '~' ||
                                (byte == '.' && !dotsOnly);
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

}  // namespace qavra_network
