#pragma once
#include <json/value.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qavra_network {

// The per-user settings shared by the launcher and the library (MachineId, bAutoUpdate): one JSON object in
// ${XDG_CONFIG_HOME:-$HOME/.config}/Qavra/defaults.json. Any thread: every call reads the file, and every write
// rewrites it atomically (writeFileDurably) under a process-wide lock, so no update is lost within
// the process and a reader never sees half a file.
class UserDefaults {
public:
    static std::filesystem::path defaultPath();

    explicit UserDefaults(std::filesystem::path path = defaultPath());

    // nullopt when the key is missing, holds another type, or the file is absent or unreadable.
    std::optional<std::string> getString(const std::string& key) const;
    std::optional<bool> getBool(const std::string& key) const;

    // False when the file could not be written; the previous file is then left untouched.
    bool setString(const std::string& key, const std::string& value);
    bool setBool(const std::string& key, bool value);
    bool remove(const std::string& key);

    const std::filesystem::path& path() const { return filePath; }

private:
    Json::Value load() const;
    bool update(const std::string& key, const Json::Value* value);

    std::filesystem::path filePath;
};

}  // namespace qavra_network
