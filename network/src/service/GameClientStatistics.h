#pragma once
#include <json/value.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qavra_network {

// The game's own telemetry providers, by name. Registration runs on the game's threads, toJson() on
// telemetry's loop; the mutex serialises them and is held while providers run, so a provider must not call
// back into the registry.
class GameClientStatistics {
public:
    using Provider = std::function<Json::Value(std::chrono::seconds)>;

    class JsonStatistics {
    public:
        JsonStatistics(std::string name, Provider function);
        const std::string& getName() const { return name; }
        Json::Value toJson(std::chrono::seconds interval) const;

    private:
        std::string name;
        Provider function;
    };

    // False, with nothing changed, for a name already registered or an empty function.
    bool registerTelemetryJson(const std::string& name, Provider function);
    bool deregisterTelemetryJson(const std::string& name);
    // One member per provider whose value is not null; providers are called in registration order.
    Json::Value toJson(std::chrono::seconds interval) const;

private:
    mutable std::mutex mutex;
    std::vector<JsonStatistics> providers;
};

}  // namespace qavra_network
