#pragma once
// Paired rounds for the benchmarks: every round runs each tool once, in an order that gives each
// tool every place in turn, and a figure is the median of the per-round ratios of ours to a
// reference. A shared machine's swings then touch both sides of a pair alike, and the interval
// printed beside the median says how far another run may land from it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

namespace qavra::bench {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The order in which `tools` tools run in round `round`: rotated by one place each round and
// reversed every other cycle, so no tool always follows the same one or always comes first.
inline std::vector<size_t> roundOrder(size_t tools, int round) {
    std::vector<size_t> order(tools);
    std::iota(order.begin(), order.end(), size_t{0});
    if (tools == 0) return order;
    std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(round) % tools),
                order.end());
    if ((static_cast<size_t>(round) / tools) % 2 == 1) std::reverse(order.begin(), order.end());
    return order;
}

struct RatioSummary {
    double median = 0;
    // A distribution-free 95 % interval of the median (order statistics of the sorted ratios).
    double low = 0, high = 0;
    size_t pairs = 0;
    double halfWidth() const { return (high - low) / 2; }
};

inline RatioSummary summarize(std::vector<double> ratios) {
    RatioSummary s;
    s.pairs = ratios.size();
    if (ratios.empty()) return s;
    std::sort(ratios.begin(), ratios.end());
    s.median = median(ratios);
    const double n = static_cast<double>(ratios.size());
    const double reach = std::floor((n - 1.96 * std::sqrt(n)) / 2);
    const size_t k = reach > 0 ? static_cast<size_t>(reach) : 0;
    s.low = ratios[k];
    s.high = ratios[ratios.size() - 1 - k];
    return s;
}

// "1.02 (95 % within 0.99-1.05, 45 pairs)"
inline std::string describe(const RatioSummary& s) {
    char text[96];
    std::snprintf(text, sizeof text, "%.2f (95 %% within %.2f-%.2f, %zu pairs)", s.median, s.low, s.high, s.pairs);
    return text;
}

}  // namespace qavra::bench
