/*
 * Keeps string and boolean settings in one JSON object on disk and holds no copy in memory. A
 * getter parses the whole file again, and the setters and remove go through update, which loads
 * the object, changes one key and writes everything back. The getters and update take the same
 * mutex, and load relies on its caller holding it. A file that cannot be opened or does not hold a
 * JSON object reads as an empty object.
 */
#include "user-defaults/UserDefaults.h"

#include <json/writer.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "util/DurableFile.h"
#include "util/JsonRead.h"

namespace qavra_network {

namespace {

// Shared by all instances, so two objects on the same path still exclude each other. The
// function-local static is created on first use, which C++ makes thread-safe.
std::mutex& storeMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::filesystem::path UserDefaults::defaultPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    // A relative or empty value is passed over, since it would make the location depend on the
    // working directory.
    if (config != nullptr && *config == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home ? home : "") / ".config";
    }
    return base / "Qavra" / "defaults.json";
}

UserDefaults::UserDefaults(std::filesystem::path path) : filePath(std::move(path)) {}

Json::Value UserDefaults::load() const {
    std::ifstream in(filePath, std::ios::binary);
    if (!in) return Json::Value(Json::objectValue);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    Json::Value root;
    if (!readJson(content, root) || !root.isObject()) return Json::Value(Json::objectValue);
    return root;
}

std::optional<std::string> UserDefaults::getString(const std::string& key) const {
    std::lock_guard lock(storeMutex());
    // The const matters: on a const object a missing key yields a null value, which then fails the
    // type test, while the non-const operator would insert the key.
    const Json::Value root = load();
    const Json::Value& value = root[key];
    if (!value.isString()) return std::nullopt;
    return value.asString();
}

std::optional<bool> UserDefaults::getBool(const std::string& key) const {
    std::lock_guard lock(storeMutex());
    const Json::Value root = load();
    const Json::Value& value = root[key];
    if (!value.isBool()) return std::nullopt;
    return value.asBool();
}

bool UserDefaults::setString(const std::string& key, const std::string& value) {
    const Json::Value json(value);
    return update(key, &json);
}

bool UserDefaults::setBool(const std::string& key, bool value) {
    const Json::Value json(value);
    return update(key, &json);
}

bool UserDefaults::remove(const std::string& key) {
    return update(key, nullptr);
}

bool UserDefaults::update(const std::string& key, const Json::Value* value) {
    std::lock_guard lock(storeMutex());
    Json::Value root = load();
    // A null pointer means removal; removing a key that is not there changes nothing, but the file
    // is still written.
    if (value != nullptr) {
        root[key] = *value;
    } else {
        root.removeMember(key);
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    const std::string text = Json::writeString(writer, root) + "\n";

    std::error_code error;
    // The error-code overload does not throw. The code is not checked because a folder that is
    // still missing makes the write below fail.
    std::filesystem::create_directories(filePath.parent_path(), error);
    return !writeFileDurably(filePath, text);
}

}  // namespace qavra_network
