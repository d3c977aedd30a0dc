#pragma once
// mDNS messages as the tests write them by hand.
#include <cstdint>
#include <string>
#include <vector>

namespace qavra::test {

// A name in DNS labels, from dotted text without escapes.
inline void appendName(std::vector<uint8_t>& out, const std::string& dotted) {
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        if (dot > start) {
            out.push_back(static_cast<uint8_t>(dot - start));
            out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
        }
        start = dot + 1;
    }
    out.push_back(0);
}

// An answer with one PTR record naming the instance of the service.
inline std::vector<uint8_t> ptrAnswer(const std::string& service, const std::string& instance) {
    std::vector<uint8_t> target;
    appendName(target, instance);
    std::vector<uint8_t> out = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    appendName(out, service);
    out.insert(out.end(), {0, 12, 0, 1, 0, 0, 0, 120, uint8_t(target.size() >> 8), uint8_t(target.size())});
    out.insert(out.end(), target.begin(), target.end());
    return out;
}

}  // namespace qavra::test
