#pragma once
#include <functional>
#include <optional>
#include <string>

namespace qavra_network {

namespace time_zone_provider {
// The IANA name of the local zone (such as Europe/Paris), never a file path; "UTC" when nothing tells.
std::string getLocalTimeZone();
}  // namespace time_zone_provider

namespace time_zone_provider_internal {
std::string getLocalTimeZone(const std::function<std::optional<std::string>()>& primary,
                             const std::function<std::string()>& fallback);

// The lookup with its sources given: the TZ value (nullopt when unset), the path of the localtime link and
// of the zone-name file.
std::string lookupLocalTimeZone(const std::optional<std::string>& tzVariable, const std::string& localtimePath,
                                const std::string& timezoneFilePath);
}  // namespace time_zone_provider_internal

}  // namespace qavra_network
