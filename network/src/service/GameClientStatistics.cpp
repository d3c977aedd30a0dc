/*
 * Keeps a list of named callbacks supplied by the game and merges their answers into one JSON
 * object on request. Registration appends to the list, deregistration removes by name, and
 * toJson() walks it with the caller's interval. All three take the same mutex, so the list cannot
 * change in the middle of a sample.
 */
#include "service/GameClientStatistics.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "util/Logger.h"

namespace qavra_network {

GameClientStatistics::JsonStatistics::JsonStatistics(std::string name, Provider function)
    : name(std::move(name)), function(std::move(function)) {}

Json::Value GameClientStatistics::JsonStatistics::toJson(std::chrono::seconds interval) const {
    return function(interval);
}

bool GameClientStatistics::registerTelemetryJson(const std::string& name, Provider function) {
    // An empty function could only fail later, on telemetry's thread; refuse it here where the caller sees it.
    if (!function) return false;
    // The lock covers both the search and the insertion; otherwise two threads could each find the
    // name free and add it twice.
    std::lock_guard lock(mutex);
    const bool taken = std::any_of(providers.begin(), providers.end(),
                                   [&name](const JsonStatistics& provider) { return provider.getName() == name; });
    if (taken) return false;
    providers.emplace_back(name, std::move(function));
    return true;
}

bool GameClientStatistics::deregisterTelemetryJson(const std::string& name) {
    std::lock_guard lock(mutex);
    auto found = std::find_if(providers.begin(), providers.end(),
                              [&name](const JsonStatistics& provider) { return provider.getName() == name; });
    if (found == providers.end()) return false;
    // toJson() holds this mutex while callbacks run, so once this call returns the removed
    // callback is not running and will not be called again. The remaining providers keep their
    // order.
    providers.erase(found);
    return true;
}

Json::Value GameClientStatistics::toJson(std::chrono::seconds interval) const {
    std::lock_guard lock(mutex);
    Json::Value json(Json::objectValue);
    for (const JsonStatistics& provider : providers) {
        // The game's code runs on telemetry's thread; a throwing provider loses its member, not the sample.
        try {
            // The member is created after the callback has returned, so one that throws leaves no
            // half-made entry behind.
            Json::Value value = provider.toJson(interval);
            if (!value.isNull()) json[provider.getName()] = std::move(value);
        } catch (const std::exception& e) {
            Logger::warn("Telemetry provider %s failed: %s", provider.getName().c_str(), e.what());
        } catch (...) {
            Logger::warn("Telemetry provider %s failed", provider.getName().c_str());
        }
    }
    return json;
}

}  // namespace qavra_network
