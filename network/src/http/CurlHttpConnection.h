/*
 * Carries out the HttpConnection verbs through libcurl, on one easy handle kept for the life of
 * the object. The setters store header lines, token texts and time-outs as state of the
 * connection, while what belongs to a single call travels in a Request that points at the verb's
 * arguments. libcurl hands back data through static callbacks: body bytes go into a ReplyBody,
 * header lines into a list, and the progress callback is given the abort flag. The language and
 * the abort flag are references to atomics owned elsewhere, so other threads can change them while
 * the connection is in use.
 */
#pragma once
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QavraNetwork/LanguageType.h"
#include "http/HttpConnection.h"

namespace qavra_network {

// Held here through shared_ptr alone, which accepts an incomplete type, so this header does not
// need theirs.
class HcSniffer;
class HttpStatistics;

// Owned by one request worker, which alone calls its setters and verbs; one easy handle, reused for every
// request so the server connection stays warm.
class CurlHttpConnection : public HttpConnection {
public:
    // Being std::string objects with static lifetime, these can be bound to the reference
    // Request::method without creating a temporary that would dangle.
    static inline const std::string HTTP_METHOD_GET = "GET";
    static inline const std::string HTTP_METHOD_POST = "POST";
    static inline const std::string HTTP_METHOD_PUT = "PUT";
    static inline const std::string HTTP_METHOD_DELETE = "DELETE";
    // A complete line, as are ACCEPT_ENCODING_HEADER and CONCURRENT_HEADER. The constants ending
    // in _NAME are prefixes that already hold their separator, so a value is appended directly:
    // PREFER_TIMEZONE_HEADER_NAME plus "UTC" gives "Prefer: timezone=UTC".
    static inline const std::string SOURCE_HEADER = "SOURCE: Game Client";
    static inline const std::string ACCEPT_ENCODING_HEADER = "Accept-Encoding: gzip,deflate";
    static inline const std::string SESSION_ID_HEADER_NAME = "X-Qavra-Session-Id: ";
    static inline const std::string RIDE_ID_HEADER_NAME = "X-Qavra-Ride-Id: ";
    static inline const std::string ACTIVITY_ID_HEADER_NAME = "X-Qavra-Activity-Id: ";
    static inline const std::string REQUEST_ID_HEADER_NAME = "X-Request-Id: ";
    static inline const std::string HASH_HEADER_NAME = "X-Qavra-Hash: ";
    static inline const std::string ACCEPT_LANGUAGE_HEADER_NAME = "Accept-Language: ";
    static inline const std::string PREFER_TIMEZONE_HEADER_NAME = "Prefer: timezone=";
    static inline const std::string CONCURRENT_HEADER = "X-Requested-With: ConcurrentHttpRequest";
    // The separators of the request hash, shared with the side that checks it.
    static inline const std::string HASH_SEPARATOR_1 = "\x1e\x01";
    // Each separator is two bytes long, because the second backslash ends the first hex escape.
    // Changing a byte changes the resulting hash, so both sides have to change together.
    static inline const std::string HASH_SEPARATOR_2 = "\x1e\x02";
    static inline const std::string HASH_SEPARATOR_3 = "\x1e\x03";
    static inline const std::string HASH_SEPARATOR_4 = "\x1e\x04";
    static constexpr long MAX_REDIRECTS = 10;
    // Decoded bytes one reply may hold. No API answer of the backend comes near the first (the largest carry a
    // user file, whose content is at most 10 MiB); raw bytes (assets, files, road and playback data) get the
    // second.
    static constexpr std::size_t API_REPLY_LIMIT = std::size_t{64} << 20;
    // The cast comes before the shift so that the arithmetic is done in size_t: 64 << 20 is
    // 67,108,864 bytes (64 MiB) and 1 << 30 is 1,073,741,824 bytes (1 GiB). As decoded bytes
    // count, a compressed reply can reach its limit after far fewer bytes on the wire.
    static constexpr std::size_t DOWNLOAD_REPLY_LIMIT = std::size_t{1} << 30;
    // What of an error body becomes the failure's text (backend error records are far shorter), and what a log
    // line shows of it.
    static constexpr std::size_t ERROR_TEXT_LIMIT = std::size_t{64} << 10;
    // In bytes, against 64 << 10 = 65,536 for the failure's text, so a long error body shows less
    // in the log than in the response.
    static constexpr std::size_t ERROR_LOG_LIMIT = 1024;

    // Every SEQUENTIAL transfer of the process holds it for the duration of the transfer.
    static std::mutex libcryptoMutex;

    using EasyHandleMaker = CURL* (*)();

    // allowPlainHttp admits http:// besides https:// (loopback development and tests only).
    CurlHttpConnection(std::shared_ptr<HttpStatistics> statistics, std::shared_ptr<HcSniffer> sniffer,
                       std::string caBundlePath, bool skipSslCertificateCheck, bool forceHttp11, unsigned long timeout,
                       unsigned long uploadTimeout, const std::string& curlVersion, const std::string& clientVersion,
                       const std::string& gameVersion, const std::string& machineId,
                       const std::atomic<LanguageType>& languageType, std::atomic<bool>& abortRequested,
                       HttpRequestMode mode, bool allowPlainHttp = false, EasyHandleMaker makeHandle = &curl_easy_init);
    ~CurlHttpConnection() override;
    // A copy would hold the same raw easy handle and header list as the original, and libcurl
    // forbids using one easy handle from two threads at once.
    CurlHttpConnection(const CurlHttpConnection&) = delete;
    CurlHttpConnection& operator=(const CurlHttpConnection&) = delete;

    // Takes the whole line, name included, and replaces the previous one. It stays for later
    // requests until it is replaced or cleared, and an empty string stands for no line.
    void setAuthorizationHeader(const std::string& line) override { authorizationHeader = line; }
    // Appends without looking for duplicates: the same line added twice is stored twice, until
    // clearExtraHeaders drops the whole list.
    void addExtraHeader(const std::string& line) override { extraHeaders.push_back(line); }
    void clearExtraHeaders() override { extraHeaders.clear(); }
    void clearAuthorizationHeader() override { authorizationHeader.clear(); }
    // The reference is to the member itself, so a caller that wants to restore the line later must
    // copy it before setting or clearing.
    const std::string& getAuthorizationHeader() const override { return authorizationHeader; }
    // Separate from the Authorization line: setting or clearing that line leaves the token texts
    // as they were, so a change of token needs both calls. The texts are inputs of
    // computeRequestHash.
    void setTokenInfo(const std::string& sessionValue, const std::string& subject) override;
    void clearTokenInfo() override;
    void setSessionIdHeader(const std::string& id) override;
    void setRideIdHeader(const std::string& id) override;
    void setActivityIdHeader(const std::string& id) override;
    void setPreferredTimezoneHeader(const std::string& zoneName) override;
    void setRequestId(unsigned long long id) override;
    void setTimeout(unsigned long seconds) override { timeout = seconds; }
    unsigned long getTimeout() override { return static_cast<unsigned long>(timeout); }
    void setUploadTimeout(unsigned long seconds) override { uploadTimeout = seconds; }

    RawResponse performGet(const std::string& url, const AcceptHeader& accept, const std::string& label) override;
    // Following redirects has to be asked for, as Request::followRedirects is false by default.
    RawResponse performGetWithFollowRedirects(const std::string& url, const AcceptHeader& accept,
                                              const std::string& label) override;
    RawResponse performDelete(const std::string& url, const AcceptHeader& accept, const std::string& label) override;
    RawResponse performPost(const std::string& url, const AcceptHeader& accept, const std::string& label) override;
    RawResponse performPost(const std::string& url, const ContentTypeHeader& contentType, const std::string& body,
                            const AcceptHeader& accept, const std::string& label, bool isUpload) override;
    RawResponse performPost(const std::string& url, const ContentTypeHeader& contentType, const std::vector<char>& body,
                            const AcceptHeader& accept, const std::string& label, bool isUpload) override;
    // Request::body is a const char pointer, so unsigned bytes have to be viewed as char to fit
    // it; their values on the wire stay the same.
    RawResponse performPost(const std::string& url, const ContentTypeHeader& contentType,
                            const std::vector<unsigned char>& body, const AcceptHeader& accept,
                            const std::string& label, bool isUpload) override;
    // The time-out is an argument of the call, so the caller need not change the stored one and
    // put it back.
    RawResponse performPostWithTimeout(const std::string& url, const ContentTypeHeader& contentType,
                                       const std::string& body, const AcceptHeader& accept, const std::string& label,
                                       unsigned long timeoutSeconds) override;
    RawResponse performPostWithHash(const std::string& url, const ContentTypeHeader& contentType,
                                    const std::vector<char>& body, const AcceptHeader& accept, const std::string& label,
                                    const std::string& hashExtra) override;
    RawResponse performPut(const std::string& url, const AcceptHeader& accept, const std::string& label) override;
    RawResponse performPut(const std::string& url, const ContentTypeHeader& contentType, const std::string& body,
                           const AcceptHeader& accept, const std::string& label, bool isUpload) override;
    RawResponse performPut(const std::string& url, const ContentTypeHeader& contentType, const std::vector<char>& body,
                           const AcceptHeader& accept, const std::string& label, bool isUpload) override;
    RawResponse performPutOrPost(bool put, const std::string& url, const ContentTypeHeader& contentType,
                                 const std::string& body, const AcceptHeader& accept, const std::string& putLabel,
                                 const std::string& postLabel, bool isUpload) override;
    RawResponse performPutOrPost(bool put, const std::string& url, const ContentTypeHeader& contentType,
                                 const std::vector<char>& body, const AcceptHeader& accept, const std::string& putLabel,
                                 const std::string& postLabel, bool isUpload) override;
    std::string escapeUrl(const std::string& text) const override;
    // No call takes the mark back, so set it directly before the verb it is meant for; another
    // verb in between would use it up.
    void markNextRequestSensitive() override { sensitiveNext = true; }

    // The "X-Qavra-Hash: " value for a body, token texts and extra text: 32 lower-case hex digits.
    static std::string computeRequestHash(const char* body, std::size_t bodySize, const std::string& tokenSessionId,
                                          const std::string& tokenSubject, const std::string& hashExtra);

    // The write target of a transfer: the body so far and the most it may hold.
    struct ReplyBody {
        // A reference to the caller's vector, which therefore has to outlive the transfer.
        std::vector<char>& bytes;
        // The limit itself is still allowed: with 67,108,864 a reply of exactly that many bytes
        // fits, and one byte more ends the transfer.
        std::size_t limit;
    };
    // Ends the transfer (libcurl's write error) rather than hold more than the reply's limit.
    static size_t writeCallback(char* data, size_t size, size_t count, void* reply);
    // Has the signature of libcurl's transfer-info callback, where a nonzero result ends the
    // transfer with CURLE_ABORTED_BY_CALLBACK. This gives an abort requested on another thread a
    // way into a transfer that is blocking its worker. The pointer arrives as void*, so it must be
    // the address of the very type the callback casts it to.
    static int progressCallback(void* abortRequested, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    // libcurl calls this once per header line, the status line and the closing blank line
    // included, with data that is not zero-terminated. A result other than size * count ends the
    // transfer with a write error.
    static size_t headerCallback(char* data, size_t size, size_t count, void* lines);

private:
    // The body pointer alone could not tell these cases apart: it is null for a request without a
    // body, and data() of an empty vector may be null as well although its kind is BYTES.
    enum class BodyKind { NONE, EMPTY_POST, BYTES };
    // Describes one call by references and pointers to the verb's arguments, so it must not
    // outlive that call. The four reference members have no default and must be given at every
    // construction; the other defaults describe a request without a body.
    struct Request {
        const std::string& method;
        const std::string& url;
        const std::string& label;
        const AcceptHeader& accept;
        // Null when the verb takes no content type. A non-null one may still have an empty line,
        // which also means no Content-Type line.
        const ContentTypeHeader* contentType = nullptr;
        BodyKind bodyKind = BodyKind::NONE;
        // Not owned and not necessarily zero-terminated: bodySize gives the length, so zero bytes
        // inside the body count like others.
        const char* body = nullptr;
        std::size_t bodySize = 0;
        bool isUpload = false;
        unsigned long timeout = 0;
        bool followRedirects = false;
        // A pointer, so that null (no extra text given) stays distinct from an empty extra text.
        const std::string* hashExtra = nullptr;
    };

    // Stores the addresses of its arguments, so a temporary passed as contentType would dangle
    // once the calling statement ends. The kind is BYTES even for a bodySize of 0.
    static Request withBody(const std::string& method, const std::string& url, const std::string& label,
                            const AcceptHeader& accept, const ContentTypeHeader& contentType, const char* body,
                            std::size_t bodySize) {
        // Designated initializers must keep the order of the fields in Request. Those left out
        // keep their defaults (timeout 0, no upload, no redirects, no hash text), so a verb that
        // needs others sets them on the returned object.
        return {.method = method,
                .url = url,
                .label = label,
                .accept = accept,
                .contentType = &contentType,
                .bodyKind = BodyKind::BYTES,
                .body = body,
                .bodySize = bodySize};
    }
    RawResponse transfer(const Request& request);
    // Options set on an easy handle stay until they are changed, so on a reused handle the
    // previous request's settings would otherwise carry over into the next one.
    void reset(bool isUpload, unsigned long timeout, bool includeAuthorization);
    // The language comes as a value, so one read of the shared atomic can serve a whole request
    // even if another thread changes it meanwhile.
    void appendDefaultHeaders(bool includeAuthorization, bool includeLanguage, LanguageType language);
    void appendHeader(const std::string& line);
    void appendExtraHeaders();
    // The bytes hashed must be exactly the bytes sent, or the checking side computes a different
    // value.
    void appendHashHeader(const char* body, std::size_t bodySize, const std::string& hashExtra);
    RawResponse performRequest(const std::string& method, const std::string& url, const std::string& label,
                               const char* body, long bodySize, bool sensitive, std::size_t replyLimit,
                               bool followRedirects);
    // The CURLcode tells how the transport went, not what the server answered: a 404 is still
    // CURLE_OK unless CURLOPT_FAILONERROR is set. The duration comes back through elapsedMs and
    // the body through reply.
    CURLcode performSequentialRequest(const std::string& method, const std::string& url, const std::string& label,
                                      long bodySize, long& elapsedMs, bool followRedirects, ReplyBody& reply);
    CURLcode performConcurrentRequest(const std::string& method, const std::string& url, const std::string& label,
                                      long bodySize, long& elapsedMs, bool followRedirects, ReplyBody& reply);
    // Follows redirects itself, so that lines meant for the asked origin never reach another one.
    CURLcode performFollowing(const std::string& url, bool followRedirects, ReplyBody& reply);
    // The header list belongs to the handle, not to an address, so libcurl would send the same
    // lines to the next host as well.
    void dropOriginBoundLines();
    NetworkRequestOutcome translateToOutcome(long status) const;
    void sendSnifferEvent(const std::string& method, const std::string& url, long elapsedMs, const char* body,
                          long bodySize, const std::shared_ptr<std::vector<char>>& response,
                          const std::vector<std::string>& responseHeaders, const CURLcode& code, long status,
                          bool sensitive) const;

    std::shared_ptr<HttpStatistics> statistics;
    std::shared_ptr<HcSniffer> sniffer;
    std::string caBundlePath;
    bool skipSslCertificateCheck;
    bool forceHttp11;
    bool allowPlainHttp;
    uint64_t timeout;
    uint64_t uploadTimeout;
    std::chrono::seconds transferLimit{0};  // of the request under way, redirects included; 0: none
    uint64_t requestId = 0;
    const std::atomic<LanguageType>& languageType;
    // Not const, unlike languageType: the address of a const atomic would not convert to the void*
    // that progressCallback takes.
    std::atomic<bool>& abortRequested;
    HttpRequestMode mode;
    // The default maker, curl_easy_init, returns null when it fails.
    CURL* curlHandle = nullptr;
    // libcurl does not copy a list set as CURLOPT_HTTPHEADER, so it must stay allocated until the
    // transfer is over. Appending returns the head of the list, or null on failure with the old
    // list still allocated.
    curl_slist* headerList = nullptr;
    std::string platformHeader;
    std::string userAgentHeader;
    std::string authorizationHeader;
    std::string machineIdHeader;
    std::string sessionIdHeader;
    std::string rideIdHeader;
    std::string activityIdHeader;
    std::string requestIdHeader;
    std::string concurrentHeader;
    std::string preferredTimezoneHeader;
    std::string tokenSessionId;
    std::string tokenSubject;
    std::vector<std::string> extraHeaders;
    bool sensitiveNext = false;
};

}  // namespace qavra_network
