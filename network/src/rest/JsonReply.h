#pragma once
#include <json/value.h>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>

#include "QavraNetwork/NetworkResponse.h"
#include "http/HttpConnection.h"
#include "http/HttpHelper.h"
#include "util/Logger.h"

namespace qavra_network::rest {

// A JSON reply mapped to T by a reader. A reply of another shape than the reader expects (a text where a
// number belongs, an array where an object belongs) makes jsoncpp throw; that becomes an error answer here
// instead of an exception in the caller's future.
template <typename T>
std::shared_ptr<const NetworkResponse<T>> convertJsonReply(const RawResponse& raw,
                                                           const std::function<T(const Json::Value&)>& reader) {
    try {
        return HttpHelper::convertToResultResponse<T>(raw, reader);
    } catch (const std::exception& error) {
        Logger::error("Unexpected shape of a JSON reply: %s", error.what());
        return std::make_shared<const NetworkResponse<T>>(NetworkRequestOutcome::JSON_PARSING_ERROR,
                                                          "Error parsing json");
    }
}

// The member "id" of a reply object as a 64-bit number; 0 when missing or null.
inline long long readIdMember(const Json::Value& value) {
    if (!value.isObject() && !value.isNull()) {
        throw std::invalid_argument("reply is not an object");
    }
    return value.get("id", Json::Value(0)).asInt64();
}

}  // namespace qavra_network::rest
