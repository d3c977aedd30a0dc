/*
 * Joins the stored pairs into one query string, sizing the buffer once beforehand.
 */
#include "util/QueryStringBuilder.h"

namespace qavra_network {

std::string QueryStringBuilder::getString(bool withQuestionMark) const {
    if (entries.empty()) return {};
    std::size_t length = withQuestionMark ? 1 : 0;
    for (const auto& [key, value] : entries) length += key.size() + value.size() + 2;
    // Each pair counted both "=" and "&", but the first has no "&": a=1&b=2 needs 4 + 4 - 1 = 7.
    --length;
    std::string out;
    out.reserve(length);
    if (withQuestionMark) out.push_back('?');
    bool first = true;
    for (const auto& [key, value] : entries) {
        if (!first) out.push_back('&');
        first = false;
        out.append(key).append("=").append(value);
    }
    return out;
}

}  // namespace qavra_network
