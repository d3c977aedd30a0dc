#include "SafePath.h"

#include <algorithm>
#include <cctype>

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

std::optional<std::filesystem::path> JoinInside(const std::filesystem::path& base, std::string_view relative) {
    auto safe = SafeRelativePath(relative);
    if (!safe) return std::nullopt;
    std::filesystem::path normalBase = base.lexically_normal();
    std::filesystem::path joined = (normalBase / *safe).lexically_normal();
    auto rel = joined.lexically_relative(normalBase);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return joined;
}

std::optional<std::string> SafeInstallPath(std::string_view text) {
    auto safe = SafeRelativePath(text);
    if (!safe) return std::nullopt;
    const std::string_view first = std::string_view(*safe).substr(0, safe->find('/'));
    if (first.size() == PLACEMENT_FOLDER.size() &&
        std::equal(first.begin(), first.end(), PLACEMENT_FOLDER.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
        return std::nullopt;
    return safe;
}

std::optional<std::filesystem::path> JoinInstall(const std::filesystem::path& base, std::string_view relative) {
    if (!SafeInstallPath(relative)) return std::nullopt;
    return JoinInside(base, relative);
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
