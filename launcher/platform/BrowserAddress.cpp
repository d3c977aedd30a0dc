// Which addresses the launcher hands to the browser.
#include <cctype>

#include "platform/Browser.h"

namespace qavra::launcher {

bool IsBrowserAddressAllowed(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos) return false;
    std::string scheme;
    for (char c : url.substr(0, colon)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") return false;
    if (url.compare(colon + 1, 2, "//") != 0) return false;
    size_t hostStart = colon + 3;
    size_t hostEnd = url.find_first_of("/?#", hostStart);
    if (hostEnd == std::string::npos) hostEnd = url.size();
    if (hostEnd <= hostStart) return false;
    // Control characters or blanks would let an address smuggle a second argument to the opener.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace qavra::launcher
