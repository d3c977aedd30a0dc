/*
 * The interface through which request tasks talk HTTP, independent of the library underneath. A
 * task first sets what should accompany the request, then calls one verb, which returns the raw
 * response bytes with their outcome. The settings belong to the connection and not to a call, so
 * what one task leaves set can still be there for the next task on the same worker. Beside the
 * verbs, a preset error lets a composed request be answered without being sent.
 */
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "QavraNetwork/NetworkRequestOutcome.h"
#include "QavraNetwork/NetworkResponse.h"

namespace qavra_network {

// One whole header line ("Accept: application/json"); empty means the request carries no Accept line.
struct AcceptHeader {
    // Accept and content type have types of their own, so swapping the two in a verb call fails to
    // compile, which two plain strings would not.
    std::string line;
};

// One whole header line ("Content-Type: application/json"); empty means no Content-Type line.
struct ContentTypeHeader {
    std::string line;
};

using RawResponse = std::shared_ptr<const NetworkResponse<std::vector<char>>>;

// Owned by one request worker: its setters and verbs never run concurrently with each other.
class HttpConnection {
public:
    // Unscoped, so the values are written HttpConnection::SEQUENTIAL without the name of the enum.
    enum HttpRequestMode : int { SEQUENTIAL = 0, CONCURRENT = 1 };

    // A prefix ending in a space: append the token to get the whole line that
    // setAuthorizationHeader takes, so "abc" gives "Authorization: Bearer abc". The Basic scheme
    // expects the Base64 form of "user:password" instead.
    static inline const std::string AUTHORIZATION_BEARER_HEADER = "Authorization: Bearer ";
    static inline const std::string AUTHORIZATION_BASIC_HEADER = "Authorization: Basic ";

    virtual ~HttpConnection() = default;

    virtual void setAuthorizationHeader(const std::string& line) = 0;
    virtual void addExtraHeader(const std::string& line) = 0;
    virtual void clearExtraHeaders() = 0;
    virtual void clearAuthorizationHeader() = 0;
    // Returns a reference, so copy the line before changing it if it has to be restored
    // afterwards.
    virtual const std::string& getAuthorizationHeader() const = 0;
    virtual void setTokenInfo(const std::string& sessionValue, const std::string& subject) = 0;
    virtual void clearTokenInfo() = 0;
    virtual void setSessionIdHeader(const std::string& id) = 0;
    virtual void setRideIdHeader(const std::string& id) = 0;
    virtual void setActivityIdHeader(const std::string& id) = 0;
    virtual void setPreferredTimezoneHeader(const std::string& zoneName) = 0;
    virtual void setRequestId(unsigned long long id) = 0;
    virtual void setTimeout(unsigned long seconds) = 0;
    // In seconds, like the setter, so a caller can save the value and put it back; the upload
    // time-out has no such getter.
    virtual unsigned long getTimeout() = 0;
    virtual void setUploadTimeout(unsigned long seconds) = 0;

    virtual RawResponse performGet(const std::string& url, const AcceptHeader& accept, const std::string& label) = 0;
    virtual RawResponse performGetWithFollowRedirects(const std::string& url, const AcceptHeader& accept,
                                                      const std::string& label) = 0;
    virtual RawResponse performDelete(const std::string& url, const AcceptHeader& accept, const std::string& label) = 0;
    // The overload without content type and body, for a POST that carries no data.
    virtual RawResponse performPost(const std::string& url, const AcceptHeader& accept, const std::string& label) = 0;
    virtual RawResponse performPost(const std::string& url, const ContentTypeHeader& contentType,
                                    const std::string& body, const AcceptHeader& accept, const std::string& label,
                                    bool isUpload) = 0;
    virtual RawResponse performPost(const std::string& url, const ContentTypeHeader& contentType,
                                    const std::vector<char>& body, const AcceptHeader& accept, const std::string& label,
                                    bool isUpload) = 0;
    // Like the other body types, the vector brings its own length, so binary data with zero bytes
    // needs no encoding.
    virtual RawResponse performPost(const std::string& url, const ContentTypeHeader& contentType,
                                    const std::vector<unsigned char>& body, const AcceptHeader& accept,
                                    const std::string& label, bool isUpload) = 0;
    virtual RawResponse performPostWithTimeout(const std::string& url, const ContentTypeHeader& contentType,
                                               const std::string& body, const AcceptHeader& accept,
                                               const std::string& label, unsigned long timeoutSeconds) = 0;
    // hashExtra is text that goes into the request hash in addition to the body and the token
    // texts.
    virtual RawResponse performPostWithHash(const std::string& url, const ContentTypeHeader& contentType,
                                            const std::vector<char>& body, const AcceptHeader& accept,
                                            const std::string& label, const std::string& hashExtra) = 0;
    virtual RawResponse performPut(const std::string& url, const AcceptHeader& accept, const std::string& label) = 0;
    virtual RawResponse performPut(const std::string& url, const ContentTypeHeader& contentType,
                                   const std::string& body, const AcceptHeader& accept, const std::string& label,
                                   bool isUpload) = 0;
    virtual RawResponse performPut(const std::string& url, const ContentTypeHeader& contentType,
                                   const std::vector<char>& body, const AcceptHeader& accept, const std::string& label,
                                   bool isUpload) = 0;
    // The verb is chosen at run time by put, so the caller supplies a label for either case.
    virtual RawResponse performPutOrPost(bool put, const std::string& url, const ContentTypeHeader& contentType,
                                         const std::string& body, const AcceptHeader& accept,
                                         const std::string& putLabel, const std::string& postLabel, bool isUpload) = 0;
    virtual RawResponse performPutOrPost(bool put, const std::string& url, const ContentTypeHeader& contentType,
                                         const std::vector<char>& body, const AcceptHeader& accept,
                                         const std::string& putLabel, const std::string& postLabel, bool isUpload) = 0;
    virtual std::string escapeUrl(const std::string& text) const = 0;

    // The next exchange carries credentials or secrets in its bodies (token grants, login, relay-session
    // renewal, account creation, partner tokens, URL signing): its copy for the companion app leaves both
    // bodies out. Applies to the next verb only.
    virtual void markNextRequestSensitive() = 0;

    // A composed request reads this preset instead of sending while hasHttpError is set.
    template <typename T>
    std::shared_ptr<const NetworkResponse<T>> getHttpErrorResponse() const {
        // Builds a new response from the preset outcome and message, without a payload. It does
        // not look at hasHttpError: with nothing preset the outcome would be OK with an empty
        // message, so the flag has to be checked first.
        return std::make_shared<const NetworkResponse<T>>(httpErrorOutcome, httpErrorMessage);
    }

    // These three fields form one state and are set together: the flag says whether the outcome
    // and message count. They have no lock, relying on the connection being used by a single
    // worker.
    NetworkRequestOutcome httpErrorOutcome = NetworkRequestOutcome::OK;
    std::string httpErrorMessage;
    // No member of this interface lowers the flag, so whoever raises it must see that it is
    // lowered again; otherwise later composed requests on this connection would get the same error
    // instead of being sent.
    bool hasHttpError = false;
};

}  // namespace qavra_network
