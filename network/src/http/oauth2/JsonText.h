#pragma once
#include <json/value.h>

#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "util/JsonRead.h"
#include "util/Logger.h"

namespace qavra_network {

// Any thread. Parses text as JSON; on failure logs the parser's complaint and answers 23, on success nothing.
inline std::shared_ptr<const NetworkResponse<void>> parseJsonText(const std::string& text, Json::Value& out) {
    std::string errors;
    if (!text.empty() && readJson(text, out, &errors)) return nullptr;
    Logger::error("Error parsing JSON: %s", text.empty() ? "empty text" : errors.c_str());
    return std::make_shared<const NetworkResponse<void>>(NetworkRequestOutcome::JSON_PARSING_ERROR,
                                                         "Error parsing json");
}

// A member that is there and not null; a non-object has none.
inline bool isPresent(const Json::Value& object, const char* name) {
    return object.isObject() && object.isMember(name) && !object[name].isNull();
}

}  // namespace qavra_network
