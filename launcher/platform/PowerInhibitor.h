#pragma once
#include <string>

namespace qavra::launcher {

// Keeps the machine from idle sleep and suspend while an update runs. Main thread.
class PowerInhibitor {
public:
    virtual ~PowerInhibitor() = default;
    // True when the platform granted the inhibition; a second call replaces the first.
    virtual bool inhibit(const std::string& reason) = 0;
    // Releases the inhibition, if any.
    virtual void release() = 0;
};

}  // namespace qavra::launcher
