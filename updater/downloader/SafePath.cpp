// The checks names from outside pass before they reach the disk or a request address.
#include "downloader/SafePath.h"

#include <vector>

#include "curl/CurlSetup.h"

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

namespace {

// A name as a file system that ignores letter case compares it: ASCII letters in small form, and
// the few letters beyond ASCII whose folded form is ASCII (the Kelvin sign, the long s, sharp s,
// the Latin ligatures) replaced by it, so that they cannot stand in for a letter of an ASCII name.
std::string folded(std::string_view name) {
    static constexpr struct {
        std::string_view from, to;
    } beyondAscii[] = {{"\xE2\x84\xAA", "k"},   {"\xC5\xBF", "s"},      {"\xC3\x9F", "ss"},     {"\xE1\xBA\x9E", "ss"},
                       {"\xEF\xAC\x80", "ff"},  {"\xEF\xAC\x81", "fi"}, {"\xEF\xAC\x82", "fl"}, {"\xEF\xAC\x83", "ffi"},
                       {"\xEF\xAC\x84", "ffl"}, {"\xEF\xAC\x85", "st"}, {"\xEF\xAC\x86", "st"}};
    std::string out;
    out.reserve(name.size());
    while (!name.empty()) {
        const auto c = static_cast<unsigned char>(name.front());
        if (c < 0x80) {
            // Not the C library's tolower: a locale must not change how a name compares.
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            name.remove_prefix(1);
            continue;
        }
        bool replaced = false;
        for (const auto& [from, to] : beyondAscii) {
            if (name.substr(0, from.size()) == from) {
                out += to;
                name.remove_prefix(from.size());
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        out += name.front();
        name.remove_prefix(1);
    }
    return out;
}

bool isUpdatersOwn(std::string_view segment) {
    struct Own {
        std::string name;
        bool prefix;  // any name that begins with it
    };
    static const std::vector<Own> owns = [] {
        const std::string temporary(SAVED_TEMPORARY_INFIX);
        return std::vector<Own>{{folded(PLACEMENT_FOLDER), false},
                                {folded(PLACEMENT_LOCK_FILE), false},
                                {folded(INSTALL_NAME_FILE), false},
                                {folded(INSTALL_MARKER_FILE), false},
                                {folded(std::string(INSTALL_NAME_FILE) + temporary), true},
                                {folded(std::string(INSTALL_MARKER_FILE) + temporary), true},
                                {folded(CASE_PROBE_PREFIX), true}};
    }();
    const std::string name = folded(segment);
    for (const auto& own : owns) {
        if (own.prefix ? name.compare(0, own.name.size(), own.name) == 0 : name == own.name) return true;
    }
    return false;
}

std::string_view firstSegment(std::string_view path) {
    return path.substr(0, path.find('/'));
}

// Both folded already: the path is the name's entry or lies below it.
bool atOrBelow(std::string_view path, std::string_view name) {
    return path.substr(0, name.size()) == name && (path.size() == name.size() || path[name.size()] == '/');
}

}  // namespace

std::optional<std::string> SafeInstallPath(std::string_view text) {
    static const std::string bundle = folded(CERT_BUNDLE_NAME);
    auto safe = SafeRelativePath(text);
    if (!safe || isUpdatersOwn(firstSegment(*safe))) return std::nullopt;
    // Below it too: making the folder would put the bundle aside.
    if (atOrBelow(folded(*safe), bundle)) return std::nullopt;
    return safe;
}

std::optional<std::string> FoldedInstallName(std::string_view text) {
    auto safe = SafeRelativePath(text);
    if (!safe) return std::nullopt;
    return folded(*safe);
}

bool FoldedInstallNamesCollide(std::string_view a, std::string_view b) {
    return atOrBelow(a, b) || atOrBelow(b, a);
}

bool InstallNamesCollide(std::string_view a, std::string_view b) {
    auto foldedA = FoldedInstallName(a), foldedB = FoldedInstallName(b);
    return foldedA && foldedB && FoldedInstallNamesCollide(*foldedA, *foldedB);
}

std::optional<std::filesystem::path> JoinInstall(const std::filesystem::path& base, std::string_view relative) {
    if (!SafeInstallPath(relative)) return std::nullopt;
    return JoinInside(base, relative);
}

std::optional<std::string> SafePlacementPath(std::string_view text) {
    if (text == INSTALL_NAME_FILE) return std::string(text);
    return SafeInstallPath(text);
}

std::optional<std::filesystem::path> JoinPlacement(const std::filesystem::path& base, std::string_view relative) {
    if (!SafePlacementPath(relative)) return std::nullopt;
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

}  // namespace qavra::updater
