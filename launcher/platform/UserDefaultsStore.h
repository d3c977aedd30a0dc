#pragma once
// The launcher's user-defaults store and its implementation in the network library's JSON file.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qavra::launcher {

// The user-defaults store (bAutoUpdate, MachineId). Implementations are safe to call from any thread.
class UserDefaults {
public:
    virtual ~UserDefaults() = default;
    virtual std::optional<bool> getBool(const std::string& key) = 0;
    virtual void setBool(const std::string& key, bool value) = 0;
    virtual std::optional<std::string> getString(const std::string& key) = 0;
    virtual void setString(const std::string& key, const std::string& value) = 0;
    // Writes pending changes; false when the store could not be written.
    virtual bool synchronize() = 0;
};

// defaults.json (GetUserDefaultsPath()) through the network library's store, so the launcher and
// the library share one writer and one lock for the file.
class JsonFileUserDefaults : public UserDefaults {
public:
    explicit JsonFileUserDefaults(std::filesystem::path file);
    ~JsonFileUserDefaults() override;
    std::optional<bool> getBool(const std::string& key) override;
    void setBool(const std::string& key, bool value) override;
    std::optional<std::string> getString(const std::string& key) override;
    void setString(const std::string& key, const std::string& value) override;
    bool synchronize() override;

private:
    struct Store;
    std::unique_ptr<Store> store_;
    std::atomic<bool> lastWriteOk_{true};
};

}  // namespace qavra::launcher
