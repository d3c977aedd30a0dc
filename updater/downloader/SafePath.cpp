// The checks names from outside pass before they reach the disk or a request address.
#include "downloader/SafePath.h"

namespace qavra::updater {

std::optional<std::string> SafeRelativePath(std::string_view text) {
    std::string path(text);
    for (char& c : path) {
        if (c == '\\') c = '/';
        if (c == '\0') return std::nullopt;
    }
    if (path.empty() || path.front() == '/') return std::nullopt;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string_view segment(path.data() + start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
        start = end + 1;
    }
    return path;
}

std::optional<std::string> JoinInsideText(const std::string& normalBase, std::string_view relative) {
    auto safe = SafeRelativePath(relative);
    if (!safe) return std::nullopt;
    // The name holds plain segments only, so it stays below the base and the joined path is as
    // normal as the base is: no path parsing, which cost more than the rest of a comparison entry.
    if (normalBase.empty() || normalBase == ".") return safe;
    std::string joined;
    joined.reserve(normalBase.size() + 1 + safe->size());
    joined += normalBase;
    if (joined.back() != '/') joined += '/';
    joined += *safe;
    return joined;
}

std::optional<std::filesystem::path> JoinInside(const std::filesystem::path& base, std::string_view relative) {
    auto joined = JoinInsideText(base.lexically_normal().native(), relative);
    if (!joined) return std::nullopt;
    return std::filesystem::path(std::move(*joined));
}

std::string EscapeUrlPath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved || c == '/') {
            out += static_cast<char>(c);
        } else if (c == '\\') {
            out += '/';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace qavra::updater
