#include "SafePath.h"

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
