/*
 * Sends HTTP requests through one libcurl easy handle and turns each result into a RawResponse.
 * The public perform methods describe a request and pass it to transfer, which resets the handle,
 * sets method, body and headers, and calls performRequest to run it, record statistics and map the
 * HTTP status to an outcome. The handle, the header list and the stored header lines are shared
 * state, so one connection serves one request at a time. Setters take effect on the next request,
 * since the header list is rebuilt for each. Redirects are followed here rather than by libcurl,
 * so that lines bound to the asked origin can be dropped on the way.
 */
#include "http/CurlHttpConnection.h"

#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "LibInfo.h"
#include "http/HttpHelper.h"
#include "http/HttpStatistics.h"
#include "resources/OsInfoProvider.h"
#include "sniffer/HcSniffer.h"
#include "util/Logger.h"
#include "util/Stopwatch.h"

namespace qavra_network {

// One lock for the whole process, not one per connection: sequential transfers of different
// connections wait for each other on it, while concurrent ones do not take it.
std::mutex CurlHttpConnection::libcryptoMutex;

namespace {

// The copy for the companion app never carries credentials.
bool isAuthorizationLine(const char* line) {
    // 14 is the length of the name with its colon, so a longer name that merely begins with
    // Authorization does not match. Case is ignored, as HTTP header names require.
    return strncasecmp(line, "Authorization:", 14) == 0;
}

// An empty value gives an empty line, which appendHeader skips. Passing an empty id to a setter is
// therefore how its header is switched off.
std::string headerLineOrEmpty(const std::string& name, const std::string& value) {
    return value.empty() ? std::string() : name + value;
}

// Cuts off the fraction instead of rounding: 1,999,999 ns becomes 1 ms, and a transfer under a
// millisecond counts as 0.
long wholeMilliseconds(std::chrono::nanoseconds elapsed) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Compares only the length of the prefix and ignores case. The line must be zero-terminated, as
// the entries of a curl_slist are.
bool startsWith(const char* line, const std::string& prefix) {
    return strncasecmp(line, prefix.c_str(), prefix.size()) == 0;
}

// Lines that belong to the asked origin only: credentials, this machine, the session and the user's ride.
bool isOriginBound(const char* line) {
    // Uses the same name constants the setters build their lines from, so a renamed header is
    // still recognised. A new header that carries something private to the asked origin has to be
    // added here, or it travels along to other hosts on a redirect.
    return isAuthorizationLine(line) || startsWith(line, "X-Machine-Id:") ||
           startsWith(line, CurlHttpConnection::SESSION_ID_HEADER_NAME) ||
           startsWith(line, CurlHttpConnection::RIDE_ID_HEADER_NAME) ||
           startsWith(line, CurlHttpConnection::ACTIVITY_ID_HEADER_NAME);
}

// The three parts that decide whether two addresses share an origin. The port is filled in even
// when the address does not spell it out.
struct Origin {
    std::string scheme, host, port;
};

// Gives nothing when the address does not parse or lacks one of the three parts. The parts are
// collected in a local first, so a half-read origin is not returned, and all paths after the
// parser is made reach its cleanup.
std::optional<Origin> originOf(const std::string& url) {
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return std::nullopt;
    std::optional<Origin> origin;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        const auto part = [parsed](CURLUPart which, std::string& into) {
            char* text = nullptr;
            if (curl_url_get(parsed, which, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return false;
            into = text;
            curl_free(text);
            return true;
        };
        Origin found;
        if (part(CURLUPART_SCHEME, found.scheme) && part(CURLUPART_HOST, found.host) &&
            part(CURLUPART_PORT, found.port)) {
            origin = std::move(found);
        }
    }
    curl_url_cleanup(parsed);
    return origin;
}

// An address that cannot be read counts as another origin.
bool sameOrigin(const std::string& a, const std::string& b) {
    const auto first = originOf(a);
    const auto second = originOf(b);
    // Scheme and host ignore case, since neither is case-sensitive in an address. The optionals
    // are tested first, so the parts are not read when parsing failed.
    return first && second && strcasecmp(first->scheme.c_str(), second->scheme.c_str()) == 0 &&
           strcasecmp(first->host.c_str(), second->host.c_str()) == 0 && first->port == second->port;
}

// Only statuses that send the client to another address count; 300 and 304 do not, and such a
// reply is returned as it is.
bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// An answer the request takes as raw bytes is a download (assets, files, road and playback data).
std::size_t replyLimitFor(const AcceptHeader& accept) {
    // Compares the whole Accept line, not just the media type. A line with a parameter or a second
    // type added gets the API limit.
    return strcasecmp(accept.line.c_str(), "Accept: application/octet-stream") == 0
               ? CurlHttpConnection::DOWNLOAD_REPLY_LIMIT
               : CurlHttpConnection::API_REPLY_LIMIT;
}

// The smaller of the two sizes keeps the end iterator inside the body when the reply is shorter
// than the limit.
std::string errorText(const std::vector<char>& body) {
    return std::string(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(
                                                        std::min(body.size(), CurlHttpConnection::ERROR_TEXT_LIMIT)));
}

}  // namespace

// languageType and abortRequested are kept as references to the caller's atomics, so later changes
// are seen by running and future requests; both must outlive the connection. The versions and the
// machine id, in contrast, are fixed into header lines here.
CurlHttpConnection::CurlHttpConnection(std::shared_ptr<HttpStatistics> statistics, std::shared_ptr<HcSniffer> sniffer,
                                       std::string caBundlePath, bool skipSslCertificateCheck, bool forceHttp11,
                                       unsigned long timeout, unsigned long uploadTimeout,
                                       const std::string& curlVersion, const std::string& clientVersion,
                                       const std::string& gameVersion, const std::string& machineId,
                                       const std::atomic<LanguageType>& languageType, std::atomic<bool>& abortRequested,
                                       HttpRequestMode mode, bool allowPlainHttp, EasyHandleMaker makeHandle)
    : statistics(std::move(statistics)),
      sniffer(std::move(sniffer)),
      caBundlePath(std::move(caBundlePath)),
      skipSslCertificateCheck(skipSslCertificateCheck),
      forceHttp11(forceHttp11),
      allowPlainHttp(allowPlainHttp),
      timeout(timeout),
      uploadTimeout(uploadTimeout),
      languageType(languageType),
      abortRequested(abortRequested),
      mode(mode) {
    // The connection owns the handle from here on and releases it in the destructor. A null handle
    // does not stop construction: transfer then answers each request with a curl error, and
    // escapeUrl gives an empty text.
    curlHandle = makeHandle();
    if (curlHandle == nullptr) {
        Logger::error("Fail to acquire curl handle.");
    }
    platformHeader = "PLATFORM: " + OsInfoProvider::QAVRA_PLATFORM;
    userAgentHeader = "User-Agent: " + LibInfo::NAME + "/" + LibInfo::VERSION + " (" +
                      OsInfoProvider::getNameAndVersion() + ")" + " qavra/" + clientVersion + " game/" + gameVersion +
                      " curl/" + curlVersion;
    machineIdHeader = "X-Machine-Id: " + machineId;
    // In the other mode the line stays out of requests; performRequest checks the mode again
    // before adding it.
    if (mode == CONCURRENT) {
        concurrentHeader = CONCURRENT_HEADER;
    }
}

// The handle goes first because libcurl does not copy the header list but keeps a pointer to it.
// The list may be null, which curl_slist_free_all accepts.
CurlHttpConnection::~CurlHttpConnection() {
    if (curlHandle != nullptr) {
        curl_easy_cleanup(curlHandle);
    }
    curl_slist_free_all(headerList);
}

// These two values enter the request hash only; setting them adds no header. They must match the
// session in use before performPostWithHash is called, and they stay until replaced or cleared.
void CurlHttpConnection::setTokenInfo(const std::string& sessionValue, const std::string& subject) {
    tokenSessionId = sessionValue;
    tokenSubject = subject;
}

void CurlHttpConnection::clearTokenInfo() {
    tokenSessionId.clear();
    tokenSubject.clear();
}

// The line is kept across requests until the next call here. An empty id removes it from later
// requests.
void CurlHttpConnection::setSessionIdHeader(const std::string& id) {
    sessionIdHeader = headerLineOrEmpty(SESSION_ID_HEADER_NAME, id);
}

void CurlHttpConnection::setRideIdHeader(const std::string& id) {
    rideIdHeader = headerLineOrEmpty(RIDE_ID_HEADER_NAME, id);
}

void CurlHttpConnection::setActivityIdHeader(const std::string& id) {
    activityIdHeader = headerLineOrEmpty(ACTIVITY_ID_HEADER_NAME, id);
}

void CurlHttpConnection::setPreferredTimezoneHeader(const std::string& zoneName) {
    preferredTimezoneHeader = headerLineOrEmpty(PREFER_TIMEZONE_HEADER_NAME, zoneName);
}

// The number is also stored by itself, because the endpoint events in the statistics carry it.
// Unlike the text ids, 0 has no special meaning and is still sent.
void CurlHttpConnection::setRequestId(unsigned long long id) {
    requestId = id;
    requestIdHeader = REQUEST_ID_HEADER_NAME + std::to_string(id);
}

RawResponse CurlHttpConnection::performGet(const std::string& url, const AcceptHeader& accept,
                                           const std::string& label) {
    // Redirects are not followed here: a 302 comes back as an unexpected HTTP response.
    return transfer({.method = HTTP_METHOD_GET, .url = url, .label = label, .accept = accept});
}

RawResponse CurlHttpConnection::performGetWithFollowRedirects(const std::string& url, const AcceptHeader& accept,
                                                              const std::string& label) {
    // followRedirects hands the chain to performFollowing, which bounds its length and its total
    // time.
    return transfer({.method = HTTP_METHOD_GET, .url = url, .label = label, .accept = accept, .followRedirects = true});
}

RawResponse CurlHttpConnection::performDelete(const std::string& url, const AcceptHeader& accept,
                                              const std::string& label) {
    return transfer({.method = HTTP_METHOD_DELETE, .url = url, .label = label, .accept = accept});
}

RawResponse CurlHttpConnection::performPost(const std::string& url, const AcceptHeader& accept,
                                            const std::string& label) {
    // EMPTY_POST makes transfer set a body of size 0 explicitly. Without that libcurl would wait
    // for body data from its read callback. The sniffer is told of no body in this case.
    return transfer(
        {.method = HTTP_METHOD_POST, .url = url, .label = label, .accept = accept, .bodyKind = BodyKind::EMPTY_POST});
}

RawResponse CurlHttpConnection::performPost(const std::string& url, const ContentTypeHeader& contentType,
                                            const std::string& body, const AcceptHeader& accept,
                                            const std::string& label, bool isUpload) {
    // The request refers to the caller's bytes instead of copying them. That holds because
    // transfer is synchronous and returns only after libcurl has finished with the body.
    auto request = withBody(HTTP_METHOD_POST, url, label, accept, contentType, body.data(), body.size());
    // Selects the upload timeout in place of the normal one; the bytes sent are the same either
    // way.
    request.isUpload = isUpload;
    return transfer(request);
}

RawResponse CurlHttpConnection::performPost(const std::string& url, const ContentTypeHeader& contentType,
                                            const std::vector<char>& body, const AcceptHeader& accept,
                                            const std::string& label, bool isUpload) {
    auto request = withBody(HTTP_METHOD_POST, url, label, accept, contentType, body.data(), body.size());
    request.isUpload = isUpload;
    return transfer(request);
}

RawResponse CurlHttpConnection::performPost(const std::string& url, const ContentTypeHeader& contentType,
                                            const std::vector<unsigned char>& body, const AcceptHeader& accept,
                                            const std::string& label, bool isUpload) {
    // The cast changes only the pointer type, since char and unsigned char have the same size; the
    // bytes go out unchanged.
    auto request = withBody(HTTP_METHOD_POST, url, label, accept, contentType,
                            reinterpret_cast<const char*>(body.data()), body.size());
    request.isUpload = isUpload;
    return transfer(request);
}

RawResponse CurlHttpConnection::performPostWithTimeout(const std::string& url, const ContentTypeHeader& contentType,
                                                       const std::string& body, const AcceptHeader& accept,
                                                       const std::string& label, unsigned long timeoutSeconds) {
    auto request = withBody(HTTP_METHOD_POST, url, label, accept, contentType, body.data(), body.size());
    // A value other than 0 replaces the configured limit for this request; 0 falls back to the
    // normal timeout.
    request.timeout = timeoutSeconds;
    return transfer(request);
}

RawResponse CurlHttpConnection::performPostWithHash(const std::string& url, const ContentTypeHeader& contentType,
                                                    const std::vector<char>& body, const AcceptHeader& accept,
                                                    const std::string& label, const std::string& hashExtra) {
    auto request = withBody(HTTP_METHOD_POST, url, label, accept, contentType, body.data(), body.size());
    // A non-null pointer is what asks transfer for the hash header, so an empty hashExtra still
    // gives one. The pointer refers to the caller's string, which lives until transfer returns.
    request.hashExtra = &hashExtra;
    return transfer(request);
}

RawResponse CurlHttpConnection::performPut(const std::string& url, const AcceptHeader& accept,
                                           const std::string& label) {
    return transfer({.method = HTTP_METHOD_PUT, .url = url, .label = label, .accept = accept});
}

RawResponse CurlHttpConnection::performPut(const std::string& url, const ContentTypeHeader& contentType,
                                           const std::string& body, const AcceptHeader& accept,
                                           const std::string& label, bool isUpload) {
    auto request = withBody(HTTP_METHOD_PUT, url, label, accept, contentType, body.data(), body.size());
    request.isUpload = isUpload;
    return transfer(request);
}

RawResponse CurlHttpConnection::performPut(const std::string& url, const ContentTypeHeader& contentType,
                                           const std::vector<char>& body, const AcceptHeader& accept,
                                           const std::string& label, bool isUpload) {
    auto request = withBody(HTTP_METHOD_PUT, url, label, accept, contentType, body.data(), body.size());
    request.isUpload = isUpload;
    return transfer(request);
}

RawResponse CurlHttpConnection::performPutOrPost(bool put, const std::string& url, const ContentTypeHeader& contentType,
                                                 const std::string& body, const AcceptHeader& accept,
                                                 const std::string& putLabel, const std::string& postLabel,
                                                 bool isUpload) {
    // Each verb has its own label, so the statistics count creating and replacing separately
    // although the body and address are the same.
    return put ? performPut(url, contentType, body, accept, putLabel, isUpload)
               : performPost(url, contentType, body, accept, postLabel, isUpload);
}

RawResponse CurlHttpConnection::performPutOrPost(bool put, const std::string& url, const ContentTypeHeader& contentType,
                                                 const std::vector<char>& body, const AcceptHeader& accept,
                                                 const std::string& putLabel, const std::string& postLabel,
                                                 bool isUpload) {
    return put ? performPut(url, contentType, body, accept, putLabel, isUpload)
               : performPost(url, contentType, body, accept, postLabel, isUpload);
}

// For a single part of an address, not a whole one: "a b/c" becomes "a%20b%2Fc", slash included.
// An empty result can also mean that the handle is missing or libcurl could not escape the text.
std::string CurlHttpConnection::escapeUrl(const std::string& text) const {
    if (curlHandle == nullptr) {
        return {};
    }
    // The length is passed explicitly so a zero byte inside the text is escaped rather than ending
    // it. The returned buffer is libcurl's, hence the copy and curl_free below.
    char* escaped = curl_easy_escape(curlHandle, text.data(), static_cast<int>(text.size()));
    if (escaped == nullptr) {
        return {};
    }
    std::string result(escaped);
    curl_free(escaped);
    return result;
}

// Takes all its inputs as arguments, so the result depends on nothing else in the connection. The
// order of separators and parts is part of the hash: swapping two of them changes the value for
// the same request.
std::string CurlHttpConnection::computeRequestHash(const char* body, std::size_t bodySize,
                                                   const std::string& tokenSessionId, const std::string& tokenSubject,
                                                   const std::string& hashExtra) {
    std::string input;
    // The extra 8 only leaves room for the separators. It is a hint to avoid regrowth, not a
    // limit.
    input.reserve(bodySize + tokenSessionId.size() + tokenSubject.size() + hashExtra.size() + 8);
    input += HASH_SEPARATOR_1;
    // Appended with its size, so a binary body with zero bytes is hashed whole.
    input.append(body, bodySize);
    input += HASH_SEPARATOR_2;
    input += tokenSessionId;
    input += HASH_SEPARATOR_3;
    input += tokenSubject;
    input += HASH_SEPARATOR_4;
    input += hashExtra;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &digestSize, EVP_md5(), nullptr) != 1) {
        Logger::error("Fail to compute the request hash.");
        return {};
    }
    static const char* const hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < digestSize; ++i) {
        // Writes the high half of the byte before the low one: 0xa7 gives "a7". An MD5 digest has
        // 16 bytes, so the text has 32 lowercase characters.
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0f];
    }
    return text;
}

size_t CurlHttpConnection::writeCallback(char* data, size_t size, size_t count, void* reply) {
    auto& target = *static_cast<ReplyBody*>(reply);
    const size_t length = size * count;
    // Returning less than the length offered makes libcurl stop the transfer. With a limit of 100
    // and 90 bytes held, a block of 20 is refused because only 10 fit. Since this check keeps the
    // held size within the limit, the subtraction cannot wrap below zero, and no sum is formed
    // that could overflow.
    if (length > target.limit - target.bytes.size()) return 0;
    target.bytes.insert(target.bytes.end(), data, data + length);
    return length;
}

// libcurl calls this during a transfer, and a result other than 0 aborts it; the request then ends
// as a curl error. The flag is only read here, so while it stays set, further requests are aborted
// too. Being atomic, it may be set from another thread.
int CurlHttpConnection::progressCallback(void* abortRequested, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool>*>(abortRequested)->load() ? 1 : 0;
}

size_t CurlHttpConnection::headerCallback(char* data, size_t size, size_t count, void* lines) {
    // libcurl passes one line per call without a terminating zero, so the length is needed. Line
    // ends are kept, and after redirects the lines of earlier hops remain in front of the last
    // one's.
    static_cast<std::vector<std::string>*>(lines)->emplace_back(data, size * count);
    return size * count;
}

RawResponse CurlHttpConnection::transfer(const Request& request) {
    // Reads and clears the mark in one step, before the check for a handle. It therefore covers
    // exactly one request, even one that fails at once.
    const bool sensitive = std::exchange(sensitiveNext, false);
    if (curlHandle == nullptr) {
        // Without a handle nothing reaches libcurl; the answer is the one libcurl gives for a missing handle.
        extraHeaders.clear();
        const CURLcode code = CURLE_BAD_FUNCTION_ARGUMENT;
        const std::string message = curl_easy_strerror(code);
        // Recorded as a failed transfer with status 0 and no elapsed time, so the statistics also
        // show requests that never started.
        statistics->addRequestErrorCode(request.label, code);
        statistics->enqueueEndpointEvent(request.label, requestId, 0, code, 0);
        Logger::error("Curl error: [%d] '%s' for: %s %s", code, message.c_str(), request.method.c_str(),
                      HttpHelper::redactUrl(request.url).c_str());
        return std::make_shared<const NetworkResponse<std::vector<char>>>(NetworkRequestOutcome::CURL_ERROR, message);
    }
    // Must come before the settings below, because it wipes the handle's options and starts a new
    // header list.
    reset(request.isUpload, request.timeout, true);
    if (request.method == HTTP_METHOD_POST) {
        // GET needs no branch, being libcurl's default after a reset.
        curl_easy_setopt(curlHandle, CURLOPT_POST, 1L);
    } else if (request.method != HTTP_METHOD_GET) {
        // Replaces only the verb word. A PUT with a body is sent through the POST fields set
        // below, and this option keeps its verb from turning into POST.
        curl_easy_setopt(curlHandle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    const char* body = nullptr;
    if (request.bodyKind != BodyKind::NONE) {
        // A null pointer would make libcurl read the body from its read callback (standard input).
        body = request.body != nullptr ? request.body : "";
        // With an explicit size libcurl does not measure the body as text, so zero bytes inside it
        // are sent. POSTFIELDS keeps only the pointer; the bytes must stay in place until the
        // transfer ends.
        curl_easy_setopt(curlHandle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodySize));
        curl_easy_setopt(curlHandle, CURLOPT_POSTFIELDS, body);
    }
    if (request.contentType != nullptr) {
        appendHeader(request.contentType->line);
    }
    appendHeader(request.accept.line);
    if (request.hashExtra != nullptr) {
        // Hashes the same pointer and size that libcurl was given, so the header describes the
        // body as sent.
        appendHashHeader(body, request.bodySize, *request.hashExtra);
    }
    // Only a real body is passed on, for the sniffer's copy; other kinds pass null. libcurl
    // already has its own pointer to the body by now.
    return performRequest(request.method, request.url, request.label,
                          request.bodyKind == BodyKind::BYTES ? body : nullptr, static_cast<long>(request.bodySize),
                          sensitive, replyLimitFor(request.accept), request.followRedirects);
}

// Prepares the handle for the next request, so that no option of the previous one carries over.
// Afterwards the header list holds the default lines followed by the extra ones.
void CurlHttpConnection::reset(bool isUpload, unsigned long timeoutSeconds, bool includeAuthorization) {
    // Keeps open connections and cached name lookups, so reusing the handle saves new handshakes.
    // It also makes the handle forget the old header list, which is why the list is freed only
    // after it.
    curl_easy_reset(curlHandle);
    curl_slist_free_all(headerList);
    // appendHeader extends whatever this points to, so it has to be null once the old list is
    // freed.
    headerList = nullptr;

    curl_easy_setopt(curlHandle, CURLOPT_XFERINFOFUNCTION, &CurlHttpConnection::progressCallback);
    curl_easy_setopt(curlHandle, CURLOPT_XFERINFODATA, static_cast<void*>(&abortRequested));
    // libcurl does not call the progress function while NOPROGRESS is at its default of 1. Without
    // this line the abort flag would have no effect on a running transfer.
    curl_easy_setopt(curlHandle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curlHandle, CURLOPT_WRITEFUNCTION, &CurlHttpConnection::writeCallback);
    curl_easy_setopt(curlHandle, CURLOPT_CAINFO, caBundlePath.c_str());
    // Keeps libcurl from using signals for its timeouts, which does not work well with several
    // threads.
    curl_easy_setopt(curlHandle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curlHandle, CURLOPT_ACCEPT_ENCODING, "");
    const char* protocols = allowPlainHttp ? "http,https" : "https";
    // This list also governs redirects followed here, since each hop is started as a new transfer.
    // With plain HTTP off, a redirect from https to http ends as a curl error.
    curl_easy_setopt(curlHandle, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curlHandle, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    if (forceHttp11) {
        curl_easy_setopt(curlHandle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    }
    // The request's own limit wins, then the upload or normal one. A limit of 30 is used even for
    // an upload; with 0, an upload gets uploadTimeout. If the outcome is 0, libcurl sets no limit,
    // and performFollowing treats 0 the same way.
    const uint64_t limit = timeoutSeconds != 0 ? timeoutSeconds : (isUpload ? uploadTimeout : timeout);
    curl_easy_setopt(curlHandle, CURLOPT_TIMEOUT, static_cast<long>(limit));
    // Kept so that performFollowing can share the same budget among all hops of a redirect chain.
    transferLimit = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(limit));
    if (skipSslCertificateCheck) {
        // The reset above turned both checks on again, so they have to be switched off for each
        // request. One covers the certificate chain, the other the host name in the certificate.
        curl_easy_setopt(curlHandle, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curlHandle, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // Read once, so the check for NONE and the text built from the value agree even if another
    // thread changes the language in between.
    const LanguageType language = languageType.load();
    appendDefaultHeaders(includeAuthorization, language != LanguageType::NONE, language);
    appendExtraHeaders();
}

void CurlHttpConnection::appendDefaultHeaders(bool includeAuthorization, bool includeLanguage, LanguageType language) {
    appendHeader(platformHeader);
    appendHeader(SOURCE_HEADER);
    appendHeader(userAgentHeader);
    appendHeader(machineIdHeader);
    if (includeLanguage) {
        appendHeader(ACCEPT_LANGUAGE_HEADER_NAME + languageText(language));
    }
    if (includeAuthorization) {
        // While there is no authorization line, the text is empty and appendHeader leaves it out.
        appendHeader(authorizationHeader);
    }
    appendHeader(ACCEPT_ENCODING_HEADER);
}

void CurlHttpConnection::appendHeader(const std::string& line) {
    if (!line.empty()) {
        // libcurl copies the text, so a temporary string may be passed. The returned head must be
        // stored, because the first append turns the null list into a real one.
        headerList = curl_slist_append(headerList, line.c_str());
    }
}

void CurlHttpConnection::appendExtraHeaders() {
    for (const auto& line : extraHeaders) {
        appendHeader(line);
    }
    // Extra lines hold for a single request; without the clear they would be sent again with the
    // next one.
    extraHeaders.clear();
}

void CurlHttpConnection::appendHashHeader(const char* body, std::size_t bodySize, const std::string& hashExtra) {
    appendHeader(HASH_HEADER_NAME +
                 computeRequestHash(body != nullptr ? body : "", bodySize, tokenSessionId, tokenSubject, hashExtra));
}

RawResponse CurlHttpConnection::performRequest(const std::string& method, const std::string& url,
                                               const std::string& label, const char* body, long bodySize,
                                               bool sensitive, std::size_t replyLimit, bool followRedirects) {
    // These lines are read at send time, so an id set before the request is included without
    // rebuilding anything else.
    appendHeader(sessionIdHeader);
    appendHeader(requestIdHeader);
    appendHeader(rideIdHeader);
    appendHeader(activityIdHeader);
    appendHeader(preferredTimezoneHeader);
    if (mode == CONCURRENT) {
        appendHeader(concurrentHeader);
    }
    curl_easy_setopt(curlHandle, CURLOPT_URL, url.c_str());
    // Comes after the last append: the handle stores the list's head, and the list must stay alive
    // and unchanged through the transfer.
    curl_easy_setopt(curlHandle, CURLOPT_HTTPHEADER, headerList);

    auto response = std::make_shared<std::vector<char>>();
    // Refers to the response buffer and its limit. The handle keeps a raw pointer to this local,
    // which is valid because the transfer ends before this method returns; the next reset removes
    // the pointer.
    ReplyBody reply{*response, replyLimit};
    curl_easy_setopt(curlHandle, CURLOPT_WRITEDATA, static_cast<void*>(&reply));
    std::vector<std::string> responseHeaders;
    // Headers are collected only when someone will receive them. sendSnifferEvent asks again
    // afterwards, so if the sniffer turns on in between, its copy has no response headers.
    if (sniffer && sniffer->shouldSendSniffedData()) {
        curl_easy_setopt(curlHandle, CURLOPT_HEADERFUNCTION, &CurlHttpConnection::headerCallback);
        curl_easy_setopt(curlHandle, CURLOPT_HEADERDATA, static_cast<void*>(&responseHeaders));
    }

    long elapsedMs = 0;
    const CURLcode code =
        mode == CONCURRENT ? performConcurrentRequest(method, url, label, bodySize, elapsedMs, followRedirects, reply)
                           : performSequentialRequest(method, url, label, bodySize, elapsedMs, followRedirects, reply);
    if (code != CURLE_OK) {
        statistics->addRequestErrorCode(label, code);
        // The status is given as 0 even if a reply had begun, since a failed transfer has no
        // usable result. sendSnifferEvent relies on that 0 to leave out the response.
        statistics->enqueueEndpointEvent(label, requestId, 0, code, elapsedMs);
        sendSnifferEvent(method, url, elapsedMs, body, bodySize, response, responseHeaders, code, 0, sensitive);
        // A reply past its bound ends as libcurl's write error, a failed transfer like any other.
        if (code == CURLE_OPERATION_TIMEDOUT) {
            Logger::warn("Request timed out for: %s %s", method.c_str(), HttpHelper::redactUrl(url).c_str());
            // A timeout has its own outcome, so callers can tell a slow server from other transfer
            // failures.
            return std::make_shared<const NetworkResponse<std::vector<char>>>(NetworkRequestOutcome::REQUEST_TIMED_OUT,
                                                                              "Request timed out");
        }
        const std::string message = curl_easy_strerror(code);
        Logger::error("Curl error: [%d] '%s' for: %s %s", code, message.c_str(), method.c_str(),
                      HttpHelper::redactUrl(url).c_str());
        return std::make_shared<const NetworkResponse<std::vector<char>>>(NetworkRequestOutcome::CURL_ERROR, message);
    }

    long requestSize = 0;
    curl_easy_getinfo(curlHandle, CURLINFO_REQUEST_SIZE, &requestSize);
    statistics->addRequestSize(label, static_cast<unsigned long>(requestSize));
    statistics->addResponseSize(label, static_cast<unsigned long>(response->size()));
    long status = 0;
    // After redirects this is the status of the last hop, the one whose body is in the buffer.
    curl_easy_getinfo(curlHandle, CURLINFO_RESPONSE_CODE, &status);
    statistics->addRequestStatusCode(label, status);
    statistics->enqueueEndpointEvent(label, requestId, status, code, elapsedMs);
    const NetworkRequestOutcome outcome = translateToOutcome(status);
    // Has to run before the successful return below, which moves the response buffer away.
    sendSnifferEvent(method, url, elapsedMs, body, bodySize, response, responseHeaders, code, status, sensitive);

    if (outcome == NetworkRequestOutcome::UNEXPECTED_HTTP_RESPONSE) {
        // Two cuts apply: the caller gets up to ERROR_TEXT_LIMIT bytes, the log at most
        // ERROR_LOG_LIMIT of those. Withholding affects the log line only; the caller still
        // receives the text.
        std::string text = errorText(*response);
        // The error answer of a sensitive request may echo what it was sent (signed addresses, tokens).
        std::string shown =
            sensitive ? "[" + std::to_string(response->size()) + " bytes withheld]" : text.substr(0, ERROR_LOG_LIMIT);
        // Adds the full size when the log shows only a part, so a cut reply of 5000 bytes ends
        // with "... (5000 bytes)".
        if (!sensitive && response->size() > shown.size())
            shown += "... (" + std::to_string(response->size()) + " bytes)";
        Logger::warn("Unexpected HTTP response: [%d] '%s' for: %s %s", static_cast<int>(status), shown.c_str(),
                     method.c_str(), HttpHelper::redactUrl(url).c_str());
        return std::make_shared<const NetworkResponse<std::vector<char>>>(outcome, std::move(text));
    }
    // The shown address is built only for a line that is kept.
    if (Logger::shouldLog(LogLevel::Debug)) {
        Logger::debug("Completed request: %s %s (status: %d, elapsed: %lims)", method.c_str(),
                      HttpHelper::redactUrl(url).c_str(), static_cast<int>(status), elapsedMs);
    }
    if (outcome == NetworkRequestOutcome::OK) {
        // Success carries the raw bytes, uncut. The buffer is moved from, so nothing may use
        // response after this.
        return std::make_shared<const NetworkResponse<std::vector<char>>>(std::move(response));
    }
    // Reached for statuses with an outcome of their own, such as 404. They are expected answers,
    // so they carry the error text without a warning in the log.
    return std::make_shared<const NetworkResponse<std::vector<char>>>(outcome, errorText(*response));
}

// Runs the transfer while holding the process-wide lock and measures waiting and transferring
// separately. Time spent waiting counts neither in elapsedMs nor against the request's timeout,
// because both clocks start once the lock is held.
CURLcode CurlHttpConnection::performSequentialRequest(const std::string& method, const std::string& url,
                                                      const std::string& label, long bodySize, long& elapsedMs,
                                                      bool followRedirects, ReplyBody& reply) {
    Stopwatch lockWait;
    lockWait.start();
    Stopwatch transferTime;
    CURLcode code;
    {
        std::lock_guard lock(libcryptoMutex);
        lockWait.stop();
        Logger::debug("Performing request: %s %s (payload: %li bytes)", method.c_str(), url.c_str(), bodySize);
        transferTime.start();
        code = performFollowing(url, followRedirects, reply);
        transferTime.stop();
    }
    // Statistics are recorded after the lock is released, so the next waiting request can start
    // sooner.
    statistics->addRequestLockTime(lockWait.elapsed());
    const auto elapsed = transferTime.elapsed();
    statistics->addRequestElapsedTime(label, elapsed);
    elapsedMs = wholeMilliseconds(elapsed);
    return code;
}

// Does the same as the sequential form but without the lock, so there is no waiting time to
// record.
CURLcode CurlHttpConnection::performConcurrentRequest(const std::string& method, const std::string& url,
                                                      const std::string& label, long bodySize, long& elapsedMs,
                                                      bool followRedirects, ReplyBody& reply) {
    Logger::debug("Performing concurrent request: %s %s (payload: %li bytes)", method.c_str(), url.c_str(), bodySize);
    Stopwatch transferTime;
    transferTime.start();
    const CURLcode code = performFollowing(url, followRedirects, reply);
    transferTime.stop();
    const auto elapsed = transferTime.elapsed();
    statistics->addRequestElapsedTime(label, elapsed);
    elapsedMs = wholeMilliseconds(elapsed);
    return code;
}

// Runs the request and, if asked, each redirect as a further transfer on the same handle, until a
// reply is no redirect, a transfer fails or a bound is reached. The clock covers the whole chain,
// and the reply ends up holding the last hop's body only.
CURLcode CurlHttpConnection::performFollowing(const std::string& url, bool followRedirects, ReplyBody& reply) {
    Stopwatch chain;
    chain.start();
    CURLcode code = curl_easy_perform(curlHandle);
    bool leftOrigin = false;
    // The method is not changed between hops. Following is requested by a GET, so 303 and 307 need
    // no different handling.
    for (long hops = 0; followRedirects && code == CURLE_OK; ++hops) {
        long status = 0;
        curl_easy_getinfo(curlHandle, CURLINFO_RESPONSE_CODE, &status);
        const char* location = nullptr;
        // libcurl gives the target as a full address, with a relative Location already resolved,
        // because it is not following redirects itself.
        curl_easy_getinfo(curlHandle, CURLINFO_REDIRECT_URL, &location);
        // A redirect status without a target is returned as the final reply.
        if (!isRedirect(status) || location == nullptr) break;
        // Checked only when another redirect has arrived. If the bound were 3, three hops would be
        // followed and the fourth redirect would end the chain.
        if (hops == MAX_REDIRECTS) return CURLE_TOO_MANY_REDIRECTS;
        // The pointer belongs to the handle and may not survive the next transfer, so the address
        // is copied.
        const std::string next = location;
        // Once the chain has left the asked origin, the lines stay off even if it comes back.
        if (!leftOrigin && !sameOrigin(url, next)) {
            leftOrigin = true;
            dropOriginBoundLines();
            // The old list has just been freed and the handle still points to it, so the new one
            // must be set before the next transfer.
            curl_easy_setopt(curlHandle, CURLOPT_HTTPHEADER, headerList);
        }
        // Drops the redirect's own body, which would otherwise stand in front of the real reply.
        // The size limit thus applies to each hop by itself.
        reply.bytes.clear();
        // Each hop is a transfer of its own to libcurl; the time limit is the request's, so a hop gets what the
        // hops before it left.
        if (transferLimit.count() != 0) {
            // With a limit of 30 s and 12.4 s used, the next hop gets 17,600 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(transferLimit - chain.partial());
            // Less than a millisecond left is cut to 0, and libcurl would read 0 as no limit at
            // all. The chain therefore ends as a timeout here.
            if (left.count() <= 0) return CURLE_OPERATION_TIMEDOUT;
            curl_easy_setopt(curlHandle, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }
        curl_easy_setopt(curlHandle, CURLOPT_URL, next.c_str());
        code = curl_easy_perform(curlHandle);
    }
    return code;
}

// Builds a new list of the lines that may travel on, then frees the old one. The caller must hand
// the new list to the handle afterwards. Stored header lines are untouched, so the next request
// sends them again.
void CurlHttpConnection::dropOriginBoundLines() {
    curl_slist* kept = nullptr;
    for (const curl_slist* item = headerList; item != nullptr; item = item->next) {
        if (!isOriginBound(item->data)) kept = curl_slist_append(kept, item->data);
    }
    curl_slist_free_all(headerList);
    headerList = kept;
}

NetworkRequestOutcome CurlHttpConnection::translateToOutcome(long status) const {
    // 200 and 206 both count as success; 207 does not and falls through to the unexpected
    // response.
    if (status >= 200 && status <= 206) {
        return NetworkRequestOutcome::OK;
    }
    switch (status) {
        case 400:
        case 401:
        case 403:
        case 404:
        case 409:
        case 410:
        case 503:
        case 509:
            // The cast relies on the enum values being equal to the HTTP status numbers, so 404
            // becomes the outcome with value 404. A status may be added to this list only if the
            // enum has a value with its number.
            return static_cast<NetworkRequestOutcome>(status);
        default:
            return NetworkRequestOutcome::UNEXPECTED_HTTP_RESPONSE;
    }
}

// Builds the companion app's copy of a finished request, successful or not. A sensitive request is
// still reported with its address, headers and timing, but without either body.
void CurlHttpConnection::sendSnifferEvent(const std::string& method, const std::string& url, long elapsedMs,
                                          const char* body, long bodySize,
                                          const std::shared_ptr<std::vector<char>>& response,
                                          const std::vector<std::string>& responseHeaders, const CURLcode& code,
                                          long status, bool sensitive) const {
    if (!sniffer || !sniffer->shouldSendSniffedData()) {
        return;
    }
    auto copy = std::make_shared<GameToPhoneSniffedData>();
    auto* http = copy->mutable_http_request();
    http->set_url(HttpHelper::redactUrl(url));
    http->set_method(method);
    http->set_error_code(static_cast<int32_t>(code));
    // The body is null for requests without bytes to show, so the field stays unset instead of
    // being empty.
    if (body != nullptr && !sensitive) {
        http->set_request(body, static_cast<std::size_t>(bodySize));
    }
    http->set_response_time(static_cast<int32_t>(elapsedMs));
    // Reads the list as it was last sent: after a redirect to another origin, the dropped lines
    // are missing here too. The list stays alive until the next reset.
    for (const curl_slist* item = headerList; item != nullptr; item = item->next) {
        if (!isAuthorizationLine(item->data)) {
            http->add_request_headers(item->data);
        }
    }
    // Status 0 marks a failed transfer, for which the copy has an error code but no response part.
    if (status > 0) {
        http->set_status_code(static_cast<int32_t>(status));
        if (!sensitive) {
            http->set_response(response->data(), response->size());
        }
        for (const auto& line : responseHeaders) {
            http->add_response_headers(line);
        }
    }
    sniffer->send(copy);
}

}  // namespace qavra_network
