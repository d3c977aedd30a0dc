/*
 * Finds the name of the local time zone by trying sources in turn: the TZ variable, then the
 * target of the localtime link, then the first line of the zone-name file. Each source yields
 * nullopt when it cannot tell, which passes the question to the next one, and a fixed "UTC" ends
 * the chain. The public function only supplies the real environment and paths to the internal
 * lookup.
 */
#include "util/TimeZoneProvider.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace qavra_network {

namespace {

const std::string zoneinfoMarker = "zoneinfo/";

// The part of a zoneinfo path after "zoneinfo/", when it looks like a zone name.
std::optional<std::string> zoneFromPath(const std::string& path) {
    // The last marker counts, so directories before it do not matter:
    // "/usr/share/zoneinfo/posix/Europe/Paris" is cut to "posix/Europe/Paris" here and to
    // "Europe/Paris" by the loop below.
    const auto pos = path.rfind(zoneinfoMarker);
    if (pos == std::string::npos) return std::nullopt;
    std::string name = path.substr(pos + zoneinfoMarker.size());
    // Debian's "posix/" and "right/" trees hold the same zones under another root.
    for (const char* root : {"posix/", "right/"}) {
        if (name.rfind(root, 0) == 0) name.erase(0, std::string(root).size());
    }
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<std::string> zoneFromLink(const std::string& linkPath) {
    std::error_code error;
    const std::filesystem::path link(linkPath);
    // A missing path ends here too: the error_code overload answers false instead of throwing.
    if (!std::filesystem::is_symlink(link, error)) return std::nullopt;
    const auto target = std::filesystem::read_symlink(link, error);
    if (error) return std::nullopt;
    if (auto zone = zoneFromPath(target.string())) return zone;
    // A relative or chained link: the resolved path still tells the zone.
    const auto resolved = std::filesystem::weakly_canonical(link.parent_path() / target, error);
    if (error) return std::nullopt;
    return zoneFromPath(resolved.string());
}

// Only the first line is looked at. One that is empty or blank gives nullopt, even if a name
// follows further down.
std::optional<std::string> zoneFromFile(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    const auto begin = line.find_first_not_of(" \t\r");
    const auto end = line.find_last_not_of(" \t\r");
    if (begin == std::string::npos) return std::nullopt;
    return line.substr(begin, end - begin + 1);
}

std::optional<std::string> zoneFromVariable(const std::optional<std::string>& tzVariable) {
    if (!tzVariable) return std::nullopt;
    std::string value = *tzVariable;
    // POSIX lets TZ start with a colon, so ":Europe/Paris" and "Europe/Paris" give the same
    // result.
    if (!value.empty() && value.front() == ':') value.erase(0, 1);
    if (value.empty()) return std::nullopt;
    if (value.front() == '/') {
        // A file path: its zone name, or, for a path such as /etc/localtime, whatever it links to.
        if (auto zone = zoneFromPath(value)) return zone;
        return zoneFromLink(value);
    }
    return value;
}

}  // namespace

namespace time_zone_provider_internal {

std::string getLocalTimeZone(const std::function<std::optional<std::string>()>& primary,
                             const std::function<std::string()>& fallback) {
    // The fallback is called only when the primary has no value.
    if (auto value = primary()) return *value;
    return fallback();
}

std::string lookupLocalTimeZone(const std::optional<std::string>& tzVariable, const std::string& localtimePath,
                                const std::string& timezoneFilePath) {
    return getLocalTimeZone(
        [&]() -> std::optional<std::string> {
            if (auto zone = zoneFromVariable(tzVariable)) return zone;
            if (auto zone = zoneFromLink(localtimePath)) return zone;
            return zoneFromFile(timezoneFilePath);
        },
        [] { return std::string("UTC"); });
}

}  // namespace time_zone_provider_internal

namespace time_zone_provider {

std::string getLocalTimeZone() {
    const char* tz = std::getenv("TZ");
    // An unset TZ must become nullopt, because building a std::string from a null pointer is
    // undefined.
    return time_zone_provider_internal::lookupLocalTimeZone(tz ? std::optional<std::string>(tz) : std::nullopt,
                                                            "/etc/localtime", "/etc/timezone");
}

}  // namespace time_zone_provider

}  // namespace qavra_network
