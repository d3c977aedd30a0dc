#pragma once
#include <string>

namespace qavra::launcher {

// Opens addresses in the user's default browser. Main thread.
class Browser {
public:
    virtual ~Browser() = default;
    // Only http and https addresses are opened; false for any other address or a failed open.
    virtual bool openUrl(const std::string& url) = 0;
};

// True for an absolute http or https address (scheme compared without regard to case) with a host.
bool IsBrowserAddressAllowed(const std::string& url);

}  // namespace qavra::launcher
