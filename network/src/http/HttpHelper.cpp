/*
 * Converts data on both sides of a request: JSON, text and protobuf messages into what is sent,
 * and raw answers into typed responses. Each response conversion tests the outcome first and
 * passes a failure on before it touches the payload. JSON answers go through parseJson(), which
 * turns unreadable text into a failed response, so callers check one outcome for transport and
 * parsing alike.
 */
#include "http/HttpHelper.h"

#include <google/protobuf/message_lite.h>
#include <json/writer.h>

#include <utility>

#include "util/FileCompression.h"
#include "util/JsonRead.h"
#include "util/Logger.h"

namespace qavra_network {

std::string HttpHelper::jsonToString(const Json::Value& value) {
    // True for null and for an empty array as well as an empty object, so an empty array is also
    // written as an object.
    if (value.empty()) {
        return EMPTY_JSON_OBJECT;
    }
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, value);
}

std::string HttpHelper::stringToGzip(const std::string& text) {
    std::string packed;
    return stringToGzip(text, packed) ? packed : text;
}

bool HttpHelper::stringToGzip(const std::string& text, std::string& compressed) {
    std::string packed;
    // A non-zero result means failure. The output goes to a local string first, which keeps the
    // caller's string untouched in that case.
    if (FileCompression::compressToGzip(text, packed, "stringToGzip ")) return false;
    compressed = std::move(packed);
    return true;
}

std::vector<char> HttpHelper::protobufToCharVector(const google::protobuf::MessageLite& message) {
    // Sized beforehand because the serialiser writes into a fixed array and cannot grow it.
    std::vector<char> bytes(message.ByteSizeLong());
    if (!message.SerializePartialToArray(bytes.data(), static_cast<int>(bytes.size()))) {
        Logger::error("Failed to encode protobuf.");
    }
    return bytes;
}

std::string HttpHelper::sanitizeUrl(const std::string& url) {
    // Removes one slash at most: "a/" becomes "a", "a//" becomes "a/", and a lone "/" becomes
    // empty.
    if (!url.empty() && url.back() == '/') {
        return url.substr(0, url.size() - 1);
    }
    return url;
}

std::string HttpHelper::redactUrl(const std::string& url) {
    std::string shown = url.substr(0, url.find_first_of("?#"));
    const auto scheme = shown.find("://");
    const auto authorityStart = scheme == std::string::npos ? 0 : scheme + 3;
    const auto authorityEnd = shown.find('/', authorityStart);
    // Searching backwards from the end of the host part leaves an @ in the path alone and takes
    // the last one when the credentials contain an @ themselves.
    const auto at = shown.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    // An @ before the scheme separator must be ignored, or the unsigned length of the erased range
    // would wrap around.
    if (at != std::string::npos && at >= authorityStart) shown.erase(authorityStart, at + 1 - authorityStart);
    return shown;
}

std::shared_ptr<const NetworkResponse<Json::Value>> HttpHelper::parseJson(const std::string& text) {
    auto value = std::make_shared<Json::Value>();
    std::string errors;
    if (readJson(text, *value, &errors)) {
        return std::make_shared<const NetworkResponse<Json::Value>>(std::move(value));
    }
    if (text.empty()) {
        Logger::error("Error parsing empty JSON: %s\nJSON: [empty]", errors.c_str());
    } else {
        Logger::error("Error parsing JSON: %s\nJSON: [%zu bytes withheld]", errors.c_str(), text.size());
    }
    // The caller gets a fixed text; the parser's own message goes only to the log.
    return std::make_shared<const NetworkResponse<Json::Value>>(NetworkRequestOutcome::JSON_PARSING_ERROR,
                                                                "Error parsing json");
}

std::shared_ptr<const NetworkResponse<Json::Value>> HttpHelper::parseJson(const std::vector<char>& bytes) {
    return parseJson(std::string(bytes.begin(), bytes.end()));
}

std::shared_ptr<const NetworkResponse<void>> HttpHelper::convertToVoidResponse(const RawResponse& raw) {
    if (raw->get_outcome() != NetworkRequestOutcome::OK) {
        return NetworkResponseHelper::convertNetworkResponsePtrError<std::vector<char>, void>(raw);
    }
    // There is no payload to hand over, so success is expressed by the outcome alone and the body
    // is dropped.
    return std::make_shared<const NetworkResponse<void>>(NetworkRequestOutcome::OK, std::string());
}

std::shared_ptr<const NetworkResponse<std::string>> HttpHelper::convertToStringResponse(const RawResponse& raw) {
    if (raw->get_outcome() != NetworkRequestOutcome::OK) {
        return NetworkResponseHelper::convertNetworkResponsePtrError<std::vector<char>, std::string>(raw);
    }
    // Copied by range and not as a C string, so zero bytes inside the body are kept.
    const auto& body = raw->get_payload();
    return std::make_shared<const NetworkResponse<std::string>>(
        std::make_shared<std::string>(body.begin(), body.end()));
}

std::shared_ptr<const NetworkResponse<std::vector<unsigned char>>> HttpHelper::convertToUint8Response(
    const RawResponse& raw) {
    if (raw->get_outcome() != NetworkRequestOutcome::OK) {
        return NetworkResponseHelper::convertNetworkResponsePtrError<std::vector<char>, std::vector<unsigned char>>(
            raw);
    }
    // Each char is converted modulo 256, so a byte held as -1 becomes 255 and the bit pattern
    // survives.
    const auto& body = raw->get_payload();
    return std::make_shared<const NetworkResponse<std::vector<unsigned char>>>(
        std::make_shared<std::vector<unsigned char>>(body.begin(), body.end()));
}

std::shared_ptr<const NetworkResponse<Json::Value>> HttpHelper::convertToJsonResponse(const RawResponse& raw) {
    // The identity mapping reuses the general JSON conversion, so a parse failure comes back as
    // JSON_PARSING_ERROR here too.
    return convertToResultResponse<Json::Value>(
        raw, std::function<Json::Value(const Json::Value&)>([](const Json::Value& value) { return value; }));
}

}  // namespace qavra_network
