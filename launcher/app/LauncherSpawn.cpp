// The platform decisions of the game start and the web login: spawn arguments, override address, CPU names.
#include "app/LauncherSpawn.h"

#include <sys/utsname.h>

#include <cctype>

namespace LauncherSpawn {

// Answers the launcher's platform questions from the arguments alone and keeps nothing between
// calls. SpawnDisclaimingTCC fails with an error that IsExpectedTccDisclaimFallbackError can
// recognise, which leaves the ordinary start and its argument vector. An override address is taken
// apart by parseUrl, checked and put back together. WebKitGTK errors must pass through
// MapWebKitGtkNavigationError before ShouldFailClosedForOverrideNavigationError can match them.
// The CPU name goes from uname's text to a type number and from there to a display name.
SpawnArgv BuildSpawnArgv(const std::string& path, const std::vector<std::string>& args) {
    SpawnArgv out;
    // This reservation is needed for correctness: if storage grew in the loop, its strings would
    // move and the pointers already in argv could dangle. Two arguments need 3 strings and 4
    // pointers, the last one null.
    out.storage.reserve(args.size() + 1);
    out.argv.reserve(args.size() + 2);
    out.storage.push_back(path);
    out.argv.push_back(out.storage.back().data());
    for (const auto& a : args) {
        out.storage.push_back(a);
        out.argv.push_back(out.storage.back().data());
    }
    out.argv.push_back(nullptr);
    return out;
}

bool IsTccDisclaimAvailable() {
    return false;
}

bool ShouldDisclaimTccResponsibility(int major, int, int) {
    return major >= 15;
}

bool SpawnDisclaimingTCC(const std::string& path, const std::vector<std::string>&, int*, SpawnError* error) {
    if (path.empty()) {
        if (error) *error = {kSpawnErrorDomain, 22, "empty launch path"};
        return false;
    }
    if (error) *error = {kSpawnErrorDomain, 78, "responsibility_spawnattrs_setdisclaim unavailable at runtime"};
    return false;
}

// Code 22, the empty path, is not expected, so a caller can tell a bad request from the missing
// feature.
bool IsExpectedTccDisclaimFallbackError(const SpawnError& error) {
    return error.code == 78 && (error.domain == kSpawnErrorDomain || error.domain == kPosixErrorDomain);
}

namespace {

struct UrlParts {
    std::string scheme, authority, host, path;
    std::optional<std::string> query, fragment;
};

// Enough of RFC 3986 to take an address apart the way a URL-components parser does; false
// where such a parser refuses (characters that must be percent-encoded, a bad scheme).
bool parseUrl(const std::string& s, UrlParts& u) {
    // Reading bytes as unsigned makes UTF-8 bytes compare as 0x80 and above, so they are refused
    // here.
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}')
            return false;
    std::size_t i = 0;
    auto colon = s.find(':');
    auto firstDelim = s.find_first_of("/?#");
    // A colon ends a scheme only when it comes before any delimiter: "/a:b" has no scheme, and
    // neither has ":b".
    if (colon != std::string::npos && (firstDelim == std::string::npos || colon < firstDelim) && colon > 0) {
        u.scheme = s.substr(0, colon);
        if (!std::isalpha(static_cast<unsigned char>(u.scheme[0]))) return false;
        for (unsigned char c : u.scheme)
            if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
        i = colon + 1;
    }
    if (s.compare(i, 2, "//") == 0) {
        std::size_t end = s.find_first_of("/?#", i + 2);
        if (end == std::string::npos) end = s.size();
        u.authority = s.substr(i + 2, end - i - 2);
        // User information ends at the last '@', so "u@h:80" gives the host "h" while authority
        // keeps the whole text.
        std::string hostPort =
            u.authority.substr(u.authority.rfind('@') == std::string::npos ? 0 : u.authority.rfind('@') + 1);
        // A bracketed IPv6 host contains colons itself, so it is cut at the bracket: "[::1]:80"
        // gives "[::1]".
        if (!hostPort.empty() && hostPort[0] == '[') {
            auto close = hostPort.find(']');
            if (close == std::string::npos) return false;
            u.host = hostPort.substr(0, close + 1);
        } else {
            u.host = hostPort.substr(0, hostPort.find(':'));
        }
        i = end;
    }
    std::size_t pathEnd = s.find_first_of("?#", i);
    if (pathEnd == std::string::npos) pathEnd = s.size();
    u.path = s.substr(i, pathEnd - i);
    i = pathEnd;
    // An empty query is stored as present, so a bare trailing "?" survives reassembly. A '?' after
    // '#' belongs to the fragment.
    if (i < s.size() && s[i] == '?') {
        std::size_t end = s.find('#', i);
        if (end == std::string::npos) end = s.size();
        u.query = s.substr(i + 1, end - i - 1);
        i = end;
    }
    if (i < s.size() && s[i] == '#') u.fragment = s.substr(i + 1);
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::optional<std::string> ResolveWebLauncherOverrideURL(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const char* ws = " \t\r\n\f\v";
    auto b = text->find_first_not_of(ws);
    if (b == std::string::npos) return std::nullopt;
    std::string s = text->substr(b, text->find_last_not_of(ws) - b + 1);
    UrlParts u;
    if (!parseUrl(s, u) || u.scheme.empty() || u.host.empty()) return std::nullopt;
    // The lower-case copy serves the comparison only; the result is built from the original
    // spelling.
    std::string scheme = lower(u.scheme);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    // The loop stops at one character, so "/" and "//" both end as "/" and are then cleared.
    std::string path = u.path;
    while (path.size() >= 2 && path.back() == '/') path.pop_back();
    if (path == "/") path.clear();
    std::string out = u.scheme + "://" + u.authority + path;
    if (u.query) out += "?" + *u.query;
    if (u.fragment) out += "#" + *u.fragment;
    return out;
}

bool ShouldFailClosedForOverrideNavigationError(const std::string& domain, long code) {
    return !(domain == kWebKitErrorDomain && code == 102);
}

SpawnError MapWebKitGtkNavigationError(const std::string& domain, int code) {
    struct Row {
        const char* gtkDomain;
        int gtkCode;
        const char* domain;
        int code;
    };
    static const Row kTable[] = {
        {"WebKitPolicyError", 102, kWebKitErrorDomain, 102},  // frame load interrupted by policy change
        {"WebKitNetworkError", 302, kUrlErrorDomain, -999},   // navigation cancelled
    };
    // Domain and code must both match; a cancelled load becomes -999, which still counts as
    // fail-closed.
    for (const Row& r : kTable)
        if (domain == r.gtkDomain && code == r.gtkCode) return {r.domain, r.code, ""};
    return {domain, code, ""};
}

void CancelDispatchSource(qavra::launcher::ProcessSpawner& spawner, qavra::launcher::ExitWatchId& watch) {
    // Zero means no watch, so resetting it below makes a second call do nothing.
    if (watch == 0) return;
    spawner.cancelWatch(watch);
    watch = 0;
}

}  // namespace LauncherSpawn

std::string LauncherResolveCpuArchName(int cpuType, bool cpuTypeKnown, int translated, bool translatedKnown) {
    if (!cpuTypeKnown) return "unknown arch";
    // The mask drops the 64-bit flag: 0x01000007 becomes 7, the same family as a 32-bit x86 type.
    int family = cpuType & 0x00FFFFFF;
    if (family == 12) return "arm64";
    // A translated x86 process runs on an ARM machine, so the machine's architecture is reported,
    // but only if the flag is known.
    if (family == 7) return translatedKnown && translated == 1 ? "arm64" : "x86_64";
    return "unknown arch " + std::to_string(family);
}

std::optional<int> LauncherCpuTypeForMachine(const std::string& machine) {
    constexpr int k64 = 0x01000000;
    struct Row {
        const char* machine;
        int cpuType;
    };
    static const Row kTable[] = {
        {"x86_64", 7 | k64}, {"amd64", 7 | k64},    {"i386", 7},         {"i486", 7},    {"i586", 7},
        {"i686", 7},         {"aarch64", 12 | k64}, {"arm64", 12 | k64}, {"armv7l", 12}, {"armv6l", 12},
        {"ppc64", 18 | k64}, {"ppc64le", 18 | k64}, {"ppc", 18},
    };
    for (const Row& r : kTable)
        if (machine == r.machine) return r.cpuType;
    return std::nullopt;
}

std::string LauncherDetectCpuArchName() {
    struct utsname u;
    std::optional<int> type;
    // If uname fails or the machine name is not in the table, type stays empty and the result is
    // "unknown arch"; the 0 passed in its place is not looked at.
    if (uname(&u) == 0) type = LauncherCpuTypeForMachine(u.machine);
    return LauncherResolveCpuArchName(type.value_or(0), type.has_value(), 0, false);
}
