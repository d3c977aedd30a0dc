#pragma once
#include <json/reader.h>
#include <json/value.h>

#include <exception>
#include <memory>
#include <string>

namespace qavra_network {

// Any thread. Parses text as JSON into out; false if it is none, with the parser's complaint in errors.
// jsoncpp throws instead of failing on input nested past its limit: that is just another malformed text.
inline bool readJson(const std::string& text, Json::Value& out, std::string* errors = nullptr) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), &out, errors);
    } catch (const std::exception& error) {
        if (errors != nullptr) *errors = error.what();
        return false;
    }
}

}  // namespace qavra_network
