// The one check of a name in the install folder, and the updater's own names it keeps free.
#include "downloader/InstallName.h"

#include <vector>

#include "downloader/SafePath.h"

namespace qavra::updater {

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
                                {folded(LAUNCHER_VERSION_NAME), false},
                                {folded(std::string(INSTALL_NAME_FILE) + temporary), true},
                                {folded(std::string(INSTALL_MARKER_FILE) + temporary), true},
                                {folded(LAUNCHER_VERSION_TEMPORARY_PREFIX), true},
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

std::optional<InstallName> InstallName::Check(std::string_view text) {
    auto safe = SafeRelativePath(text);
    if (!safe || isUpdatersOwn(firstSegment(*safe))) return std::nullopt;
    return InstallName(std::move(*safe));
}

std::optional<std::string> SafeInstallPath(std::string_view text) {
    auto name = InstallName::Check(text);
    if (!name) return std::nullopt;
    return name->str();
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
    if (!InstallName::Check(relative)) return std::nullopt;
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

}  // namespace qavra::updater
