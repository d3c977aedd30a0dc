#pragma once
// The launcher's JSON parse of a stream, which reports malformed input as a failure instead of throwing.
#include <json/reader.h>
#include <json/value.h>

#include <exception>
#include <istream>
#include <string>

namespace qavra::launcher {

// Parses the stream as JSON into out; false if it is none. jsoncpp throws instead of failing on input
// nested past its limit, which is just another malformed file.
inline bool ReadJson(const Json::CharReaderBuilder& builder, std::istream& in, Json::Value& out) {
    std::string errors;
    try {
        return Json::parseFromStream(builder, in, &out, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace qavra::launcher
