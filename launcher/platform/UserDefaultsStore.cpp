// The user defaults kept in a JSON file through the network library's store.
#include "platform/UserDefaultsStore.h"

#include "user-defaults/UserDefaults.h"

namespace qavra::launcher {

struct JsonFileUserDefaults::Store {
    qavra_network::UserDefaults defaults;
};

JsonFileUserDefaults::JsonFileUserDefaults(std::filesystem::path file)
    : store_(std::make_unique<Store>(Store{qavra_network::UserDefaults(std::move(file))})) {}

JsonFileUserDefaults::~JsonFileUserDefaults() = default;

std::optional<bool> JsonFileUserDefaults::getBool(const std::string& key) {
    return store_->defaults.getBool(key);
}

void JsonFileUserDefaults::setBool(const std::string& key, bool value) {
    lastWriteOk_ = store_->defaults.setBool(key, value);
}

std::optional<std::string> JsonFileUserDefaults::getString(const std::string& key) {
    return store_->defaults.getString(key);
}

void JsonFileUserDefaults::setString(const std::string& key, const std::string& value) {
    lastWriteOk_ = store_->defaults.setString(key, value);
}

// Every set is already on disk; this only reports whether the last one made it.
bool JsonFileUserDefaults::synchronize() {
    return lastWriteOk_;
}

}  // namespace qavra::launcher
