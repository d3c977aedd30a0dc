#pragma once
#include <json/value.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "QavraNetwork/NetworkResponse.h"
#include "http/HttpConnection.h"
#include "http/NetworkResponseHelper.h"
#include "qavra_protocol.pb.h"

namespace google::protobuf {
class MessageLite;
}

namespace qavra_network {

// Stateless; runs on the worker thread of the request that converts its answer. A failed raw response keeps
// its outcome through every conversion; only the protobuf conversion replaces its text, with the backend's
// error body when the body is one.
class HttpHelper {
public:
    static inline const std::string EMPTY_JSON_OBJECT = "{}";

    static std::string jsonToString(const Json::Value& value);
    // The text itself when zlib fails.
    static std::string stringToGzip(const std::string& text);
    // For a caller that must know: false when zlib fails (logged), compressed then left as it was.
    static bool stringToGzip(const std::string& text, std::string& compressed);
    // Serialises without checking required fields: a request body may lack them.
    static std::vector<char> protobufToCharVector(const google::protobuf::MessageLite& message);
    static std::string sanitizeUrl(const std::string& url);
    // The address as logs and traffic copies may show it: signed addresses carry their secret in the query and
    // some carry credentials before the host, so both go.
    static std::string redactUrl(const std::string& url);
    // A parse failure is logged without the input, which may hold credentials (a token answer, a form).
    static std::shared_ptr<const NetworkResponse<Json::Value>> parseJson(const std::string& text);
    static std::shared_ptr<const NetworkResponse<Json::Value>> parseJson(const std::vector<char>& bytes);

    static std::shared_ptr<const NetworkResponse<void>> convertToVoidResponse(const RawResponse& raw);
    static std::shared_ptr<const NetworkResponse<std::string>> convertToStringResponse(const RawResponse& raw);
    static std::shared_ptr<const NetworkResponse<std::vector<unsigned char>>> convertToUint8Response(
        const RawResponse& raw);
    static std::shared_ptr<const NetworkResponse<Json::Value>> convertToJsonResponse(const RawResponse& raw);

    // T is a protobuf message class.
    template <typename T>
    static std::shared_ptr<const NetworkResponse<T>> convertToResultResponse(const RawResponse& raw) {
        if (raw->get_outcome() != NetworkRequestOutcome::OK) {
            qavra::protobuf::HErrorMessageProtobuf errorBody;
            if (errorBody.ParseFromString(raw->get_error_message()) && errorBody.has_message()) {
                return std::make_shared<const NetworkResponse<T>>(raw->get_outcome(), errorBody.message());
            }
            return NetworkResponseHelper::convertNetworkResponsePtrError<std::vector<char>, T>(raw);
        }
        auto message = std::make_shared<T>();
        const auto& body = raw->get_payload();
        // The parser takes an int size: a larger body must not be read as its remainder.
        if (body.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
            !message->ParseFromArray(body.data(), static_cast<int>(body.size()))) {
            return std::make_shared<const NetworkResponse<T>>(NetworkRequestOutcome::PROTOBUF_FAILURE_TO_DECODE,
                                                              "Failed to decode protobuf");
        }
        return std::make_shared<const NetworkResponse<T>>(std::move(message));
    }

    // A JSON answer mapped to T; an exception of the mapping is not caught here (the queue hands it to the
    // caller's future).
    template <typename T>
    static std::shared_ptr<const NetworkResponse<T>> convertToResultResponse(
        const RawResponse& raw, const std::function<T(const Json::Value&)>& map) {
        if (raw->get_outcome() != NetworkRequestOutcome::OK) {
            return NetworkResponseHelper::convertNetworkResponsePtrError<std::vector<char>, T>(raw);
        }
        const auto parsed = parseJson(raw->get_payload());
        if (parsed->get_outcome() != NetworkRequestOutcome::OK) {
            return NetworkResponseHelper::convertNetworkResponsePtrError<Json::Value, T>(parsed);
        }
        return std::make_shared<const NetworkResponse<T>>(std::make_shared<T>(map(parsed->get_payload())));
    }

    // A value known before the request; the body is ignored.
    template <typename T, typename V>
    requires(std::is_convertible_v<V, T> && !std::is_invocable_v<V, const Json::Value&>) static std::shared_ptr<
        const NetworkResponse<T>> convertToResultResponse(const RawResponse& raw, V value) {
        if (raw->get_outcome() != NetworkRequestOutcome::OK) {
            return NetworkResponseHelper::convertNetworkResponsePtrError<std::vector<char>, T>(raw);
        }
        return std::make_shared<const NetworkResponse<T>>(std::make_shared<T>(std::move(value)));
    }
};

}  // namespace qavra_network
