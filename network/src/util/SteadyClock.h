#pragma once
#include <chrono>
#include <cstdint>

namespace qavra_network {

// Stateless; a substitute clock can be handed to whatever measures time.
class SteadyClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~SteadyClock() = default;
    virtual TimePoint now() const { return std::chrono::steady_clock::now(); }
    int64_t nowInMilliseconds() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
    }
};

}  // namespace qavra_network
