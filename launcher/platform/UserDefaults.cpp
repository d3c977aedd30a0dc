/*
 * Keeps booleans and strings by key in one JSON file, with no copy of the values held between
 * calls. Each get parses the file again; each set parses it, changes one key and stores the whole
 * document. The mutex is held from load to store, so two threads using the same object cannot
 * overwrite each other's change. The setters return nothing: synchronize() only reports whether
 * the latest store succeeded, and writes nothing itself.
 */
#include "UserDefaults.h"

#include <json/json.h>

#include <fstream>

#include "AtomicFile.h"

namespace qavra::launcher {

namespace {

// A missing or broken file reads as an empty store; the next write replaces it.
Json::Value load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!in || !Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) return Json::objectValue;
    return root;
}

// The directory error is not checked here; if the folder is still absent, the write is what fails
// and reports it. Mode 0600 limits the file to its owner.
bool store(const std::filesystem::path& file, const Json::Value& root) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    Json::StreamWriterBuilder w;
    w["indentation"] = "  ";
    return WriteFileAtomically(file, Json::writeString(w, root) + "\n", 0600);
}

}  // namespace

JsonFileUserDefaults::JsonFileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<bool> JsonFileUserDefaults::getBool(const std::string& key) {
    std::lock_guard lock(mutex_);
    Json::Value root = load(file_);
    if (!root.isMember(key)) return std::nullopt;
    const Json::Value& v = root[key];
    if (v.isBool()) return v.asBool();
    // Numbers are accepted as flags: 0 reads as false, 1 or 2 as true.
    if (v.isIntegral()) return v.asInt64() != 0;
    return std::nullopt;
}

void JsonFileUserDefaults::setBool(const std::string& key, bool value) {
    std::lock_guard lock(mutex_);
    Json::Value root = load(file_);
    root[key] = value;
    lastWriteOk_ = store(file_, root);
}

std::optional<std::string> JsonFileUserDefaults::getString(const std::string& key) {
    std::lock_guard lock(mutex_);
    Json::Value root = load(file_);
    if (!root.isMember(key) || !root[key].isString()) return std::nullopt;
    return root[key].asString();
}

void JsonFileUserDefaults::setString(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    Json::Value root = load(file_);
    root[key] = value;
    lastWriteOk_ = store(file_, root);
}

bool JsonFileUserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    return lastWriteOk_;
}

}  // namespace qavra::launcher
