#pragma once
#include <google/protobuf/message_lite.h>
#include <json/value.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "QavraNetwork/NetworkResponse.h"
#include "http/HttpConnection.h"
#include "http/HttpHelper.h"
#include "http/NetworkResponseHelper.h"
#include "http/QavraHttpConnectionManager.h"
#include "util/Logger.h"

namespace qavra_network::rest {

// One operation of a backend service: its path below the client's base address and its statistics label.
struct Endpoint {
    std::string path;
    std::string label;
};

// The three queue flags of an operation, in the queue's order.
struct RequestFlags {
    bool requiresAuthentication = false;
    bool runWhenDisconnected = false;
    bool runTaskOnTokenFailure = false;

    static constexpr RequestFlags none() { return {}; }
    // Bearer token, and sent even while the session is displaced by a log-in elsewhere.
    static constexpr RequestFlags authenticatedEvenWhenDisplaced() { return {true, true, false}; }
    static constexpr RequestFlags authenticated() { return {true, false, false}; }
};

inline const ContentTypeHeader PROTOBUF_CONTENT_TYPE{"Content-Type: application/x-protobuf-lite"};
inline const AcceptHeader PROTOBUF_ACCEPT{"Accept: application/x-protobuf-lite"};
inline const ContentTypeHeader JSON_CONTENT_TYPE{"Content-Type: application/json"};
inline const AcceptHeader JSON_ACCEPT{"Accept: application/json"};

// A request body: the bytes are taken when the call is made, so a caller may change its message afterwards.
struct Body {
    ContentTypeHeader contentType;
    std::vector<char> bytes;
};
inline Body ProtobufBody(const google::protobuf::MessageLite& message) {
    return {PROTOBUF_CONTENT_TYPE, HttpHelper::protobufToCharVector(message)};
}
inline Body JsonBody(const Json::Value& value) {
    const auto text = HttpHelper::jsonToString(value);
    return {JSON_CONTENT_TYPE, std::vector<char>(text.begin(), text.end())};
}

// How a raw reply becomes the operation's result: protobuf messages, JSON, text and nothing.
template <typename T>
std::shared_ptr<const NetworkResponse<T>> convertReply(const RawResponse& raw) {
    if constexpr (std::is_void_v<T>) {
        return HttpHelper::convertToVoidResponse(raw);
    } else if constexpr (std::is_same_v<T, Json::Value>) {
        return HttpHelper::convertToJsonResponse(raw);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return HttpHelper::convertToStringResponse(raw);
    } else {
        static_assert(std::is_base_of_v<google::protobuf::MessageLite, T>, "no default conversion for this result");
        return HttpHelper::convertToResultResponse<T>(raw);
    }
}

// An operation whose path ends in an id or name given at call time, under the endpoint's label.
inline Endpoint appendPath(const Endpoint& endpoint, const std::string& tail) {
    return {endpoint.path + tail, endpoint.label};
}

// An empty Accept argument: the request carries no Accept line.
inline const AcceptHeader NO_ACCEPT{""};

// A conversion chosen by the operation instead of the default one of its result type.
template <typename T>
using ReplyConversion = std::function<NetworkResponsePtr<T>(const RawResponse&)>;

// A JSON answer read member by member into T. An answer of the wrong shape (a typed read that the JSON library
// refuses) becomes outcome 23 here: an exception would otherwise reach the caller through the future.
template <typename T>
ReplyConversion<T> jsonReply(std::function<T(const Json::Value&)> map) {
    return [map = std::move(map)](const RawResponse& raw) -> NetworkResponsePtr<T> {
        try {
            return HttpHelper::convertToResultResponse<T>(raw, map);
        } catch (const Json::Exception& e) {
            Logger::error("Unexpected JSON answer: %s", e.what());
            return std::make_shared<const NetworkResponse<T>>(NetworkRequestOutcome::JSON_PARSING_ERROR,
                                                              "Unexpected JSON answer");
        }
    };
}

// The shared plumbing of the REST clients on the authenticated queues: an operation is its endpoint, body,
// flags and result type. Thread-safe: any thread may call; the work runs on the queue's workers.
class RestInvoker {
public:
    RestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& manager, std::string baseUrl)
        : manager(manager), baseUrl(std::move(baseUrl)) {}

    const std::string& getBaseUrl() const { return baseUrl; }

protected:
    template <typename T>
    NetworkResponseFuture<T> post(const Endpoint& endpoint, Body body, RequestFlags flags,
                                  const AcceptHeader& accept = PROTOBUF_ACCEPT) {
        return send<T>(Verb::POST, endpoint, "", std::move(body), flags, accept);
    }

    template <typename T>
    NetworkResponseFuture<T> get(const Endpoint& endpoint, const std::string& query, RequestFlags flags,
                                 const AcceptHeader& accept = PROTOBUF_ACCEPT) {
        return send<T>(Verb::GET, endpoint, query, std::nullopt, flags, accept);
    }

    template <typename T>
    NetworkResponseFuture<T> put(const Endpoint& endpoint, Body body, RequestFlags flags,
                                 const AcceptHeader& accept = PROTOBUF_ACCEPT) {
        return send<T>(Verb::PUT, endpoint, "", std::move(body), flags, accept);
    }

    // A POST or PUT without a body (state changes named by the path alone).
    template <typename T>
    NetworkResponseFuture<T> postEmpty(const Endpoint& endpoint, const std::string& query, RequestFlags flags,
                                       const AcceptHeader& accept = PROTOBUF_ACCEPT) {
        return send<T>(Verb::POST, endpoint, query, std::nullopt, flags, accept);
    }

    template <typename T>
    NetworkResponseFuture<T> putEmpty(const Endpoint& endpoint, const std::string& query, RequestFlags flags,
                                      const AcceptHeader& accept = PROTOBUF_ACCEPT) {
        return send<T>(Verb::PUT, endpoint, query, std::nullopt, flags, accept);
    }

    template <typename T>
    NetworkResponseFuture<T> del(const Endpoint& endpoint, const std::string& query, RequestFlags flags,
                                 const AcceptHeader& accept = PROTOBUF_ACCEPT) {
        return send<T>(Verb::DELETE, endpoint, query, std::nullopt, flags, accept);
    }

    enum class Verb { GET, POST, PUT, DELETE };

    // One request on the client's base address; the body's bytes are copied into the task.
    template <typename T>
    NetworkResponseFuture<T> send(Verb verb, const Endpoint& endpoint, const std::string& query,
                                  std::optional<Body> body, RequestFlags flags, const AcceptHeader& accept) {
        return push<T>(
            [verb, url = baseUrl + endpoint.path + query, label = endpoint.label, body = std::move(body),
             accept](HttpConnection& connection) {
                return convertReply<T>(perform(connection, verb, url, label, body, accept));
            },
            flags);
    }

    static RawResponse perform(HttpConnection& connection, Verb verb, const std::string& url, const std::string& label,
                               const std::optional<Body>& body, const AcceptHeader& accept) {
        switch (verb) {
            case Verb::GET:
                return connection.performGet(url, accept, label);
            case Verb::DELETE:
                return connection.performDelete(url, accept, label);
            case Verb::PUT:
                return body ? connection.performPut(url, body->contentType, body->bytes, accept, label, false)
                            : connection.performPut(url, accept, label);
            case Verb::POST:
                break;
        }
        return body ? connection.performPost(url, body->contentType, body->bytes, accept, label, false)
                    : connection.performPost(url, accept, label);
    }

    // POST and DELETE whose answer is read by the operation's own conversion.
    template <typename T>
    NetworkResponseFuture<T> post(const Endpoint& endpoint, Body body, RequestFlags flags, const AcceptHeader& accept,
                                  ReplyConversion<T> convert) {
        auto url = baseUrl + endpoint.path;
        return push<T>(
            [url = std::move(url), label = endpoint.label, body = std::move(body), accept,
             convert = std::move(convert)](HttpConnection& connection) {
                return convert(connection.performPost(url, body.contentType, body.bytes, accept, label, false));
            },
            flags);
    }

    template <typename T>
    NetworkResponseFuture<T> del(const Endpoint& endpoint, const std::string& query, RequestFlags flags,
                                 const AcceptHeader& accept, ReplyConversion<T> convert) {
        auto url = baseUrl + endpoint.path + query;
        return push<T>(
            [url = std::move(url), label = endpoint.label, accept, convert = std::move(convert)](
                HttpConnection& connection) { return convert(connection.performDelete(url, accept, label)); },
            flags);
    }

    // A POST that carries the request-integrity header. The endpoint's path, not the whole URL, enters the hash,
    // so the header does not depend on the server address.
    template <typename T>
    NetworkResponseFuture<T> postWithHash(const Endpoint& endpoint, Body body, RequestFlags flags,
                                          const AcceptHeader& accept = NO_ACCEPT) {
        auto url = baseUrl + endpoint.path;
        return push<T>(
            [url = std::move(url), path = endpoint.path, label = endpoint.label, body = std::move(body),
             accept](HttpConnection& connection) {
                return convertReply<T>(
                    connection.performPostWithHash(url, body.contentType, body.bytes, accept, label, path));
            },
            flags);
    }

    // A GET of a whole URL named by an earlier answer, outside this client's base address.
    template <typename T>
    NetworkResponseFuture<T> getUrl(std::string url, const std::string& label, RequestFlags flags,
                                    const AcceptHeader& accept) {
        return push<T>(
            [url = std::move(url), label, accept](HttpConnection& connection) {
                return convertReply<T>(connection.performGet(url, accept, label));
            },
            flags);
    }

    // An answer made before any I/O, for a call that cannot be sent as asked.
    template <typename T>
    static NetworkResponseFuture<T> refuse(NetworkRequestOutcome outcome, std::string message) {
        return NetworkResponseHelper::makeNetworkResponseFuture<T>(outcome, std::move(message));
    }

    // The usual refusal: an argument that cannot be sent.
    template <typename T>
    static NetworkResponseFuture<T> refuse(std::string message) {
        return refuse<T>(NetworkRequestOutcome::INVALID_ARGUMENT, std::move(message));
    }

    template <typename T>
    NetworkResponseFuture<T> push(std::function<std::shared_ptr<const NetworkResponse<T>>(HttpConnection&)> request,
                                  RequestFlags flags) const {
        return manager->pushRequestTask<T>(request, flags.requiresAuthentication, flags.runWhenDisconnected,
                                           flags.runTaskOnTokenFailure);
    }

private:
    const std::shared_ptr<QavraHttpConnectionManager> manager;
    const std::string baseUrl;

protected:
    // For operations whose transfer the verbs above do not cover (composed lists, uploads, own conversions).
    const std::shared_ptr<QavraHttpConnectionManager>& getManager() const { return manager; }
};

}  // namespace qavra_network::rest
