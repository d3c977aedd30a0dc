// The web login's requests, addresses and the reading of their answers.
#include "app/WebLogin.h"

#include <curl/curl.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <sstream>

#include "platform/JsonFromStream.h"

namespace qavra::launcher {

namespace {

// libcurl calls this once for each piece of the body, so it appends. Returning any number other
// than the bytes offered would make libcurl end the transfer with a write error.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Owns the handle and the header list, so each way out of perform frees both. The list has to live
// as long as the transfer because libcurl keeps only the pointer to it.
struct CurlEasy {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlEasy() {
        curl_slist_free_all(headers);
        if (handle) curl_easy_cleanup(handle);
    }
};

// The URL-loading errors the login reports, by code: the description the crash reports and
// dialogs have always carried, and the key of its text in the language files.
struct UrlErrorRow {
    long code;
    const char* description;
    const char* key;
};
constexpr long kUnknownUrlError = -1;
// Each code LoginErrorFromCurl can pick needs a row here, as it uses the row found without a null
// test. Codes must be unique, since the search stops at the first match.
constexpr UrlErrorRow kUrlErrors[] = {
    {-1001, "The request timed out.", "error.timedout"},
    {-1000, "unsupported URL", "error.unsupportedurl"},
    {-1002, "unsupported URL", "error.unsupportedurl"},
    {-1003, "A server with the specified hostname could not be found.", "error.hostnotfound"},
    {-1004, "Could not connect to the server.", "error.cannotconnect"},
    {-1005, "The network connection was lost.", "error.connectionlost"},
    {-1007, "too many HTTP redirects", "error.toomanyredirects"},
    {-1200, "An SSL error has occurred and a secure connection to the server cannot be made.",
     "error.secureconnection"},
    {-1202, "The certificate for this server is invalid.", "error.servercertificate"},
    {kUnknownUrlError, "An unknown error occurred.", "error.unknown"},
};

const UrlErrorRow* urlError(long code) {
    for (const UrlErrorRow& r : kUrlErrors)
        if (r.code == code) return &r;
    return nullptr;
}

}  // namespace

// Builds two layers: the outer error has the URL-loading code and its fixed description, the
// underlying one the CURLcode and libcurl's own text. CURLE_OPERATION_TIMEDOUT, for example, gives
// -1001 "The request timed out." above the curl error.
LoginError LoginErrorFromCurl(int curlCode, const std::string& curlMessage) {
    // The URL-loading code each libcurl failure stands for; any other is an unknown error.
    struct Row {
        CURLcode curl;
        long code;
    };
    static const Row kTable[] = {
        {CURLE_OPERATION_TIMEDOUT, -1001},
        {CURLE_URL_MALFORMAT, -1000},
        {CURLE_UNSUPPORTED_PROTOCOL, -1002},
        {CURLE_COULDNT_RESOLVE_HOST, -1003},
        {CURLE_COULDNT_RESOLVE_PROXY, -1003},
        {CURLE_COULDNT_CONNECT, -1004},
        {CURLE_GOT_NOTHING, -1005},
        {CURLE_RECV_ERROR, -1005},
        {CURLE_SEND_ERROR, -1005},
        {CURLE_PARTIAL_FILE, -1005},
        {CURLE_TOO_MANY_REDIRECTS, -1007},
        {CURLE_SSL_CONNECT_ERROR, -1200},
        {CURLE_PEER_FAILED_VERIFICATION, -1202},
        {CURLE_SSL_CACERT_BADFILE, -1202},
    };
    // Stays in force for results without a row, such as CURLE_FAILED_INIT, which then read "An
    // unknown error occurred."
    long code = kUnknownUrlError;
    for (const Row& r : kTable) {
        if (r.curl != curlCode) continue;
        code = r.code;
        break;
    }
    LoginError error{kLoginUrlErrorDomain, code, urlError(code)->description, nullptr};
    // An empty message, as when the transfer never started or libcurl left the buffer untouched,
    // is replaced by the generic text for the code.
    const char* text = curlMessage.empty() ? curl_easy_strerror(static_cast<CURLcode>(curlCode)) : curlMessage.c_str();
    error.underlying = std::make_shared<LoginError>(LoginError{kLoginCurlErrorDomain, curlCode, text, nullptr});
    return error;
}

// The domain is tested with the code because the same number can mean different things in
// different domains. A URL error whose code has no row gives an empty key, not the key for unknown
// errors.
std::string LoginErrorTextKey(const LoginError& error) {
    if (error.domain == kLoginUrlErrorDomain) {
        const UrlErrorRow* row = urlError(error.code);
        return row ? row->key : std::string();
    }
    if (error.domain == kLoginJsonErrorDomain && error.code == kLoginJsonErrorCode) return "error.badresponse";
    // WebKit's refusal of a page's certificate (GLib's bad-certificate TLS error).
    if (error.domain == "g-tls-error-quark" && error.code == 2) return "error.servercertificate";
    return {};
}

LoginHttpResult CurlLoginHttpClient::get(const std::string& url) {
    return perform(url, nullptr, {"Cache-Control: no-cache"});
}

LoginHttpResult CurlLoginHttpClient::post(const std::string& url, const std::string& body,
                                          const std::vector<std::string>& headers) {
    return perform(url, &body, headers);
}

// Shared by both requests: a null postBody makes a GET, and a non-null one a POST even when the
// body is empty. Blocks until the transfer ends or the time limit passes.
LoginHttpResult CurlLoginHttpClient::perform(const std::string& url, const std::string* postBody,
                                             const std::vector<std::string>& headers) {
    LoginHttpResult result;
    CurlEasy easy;
    if (!easy.handle) {
        result.error = LoginErrorFromCurl(CURLE_FAILED_INIT, "");
        return result;
    }
    CURL* h = easy.handle;
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process and
    // not just this request.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Limits the whole transfer, redirects included, not each step of it.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, kLoginRequestTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, allowHttp_ ? "http,https" : "https");
    // Redirect targets have a list of their own. With allowHttp_ false, a redirect to plain http
    // ends the transfer with an error and isn't followed.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, allowHttp_ ? "http,https" : "https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The same bundle the game's and the library's connections trust, once start-up has placed it.
    if (!bundle_.empty() && bundle_[0] == '/' && ::access(bundle_.c_str(), R_OK) == 0)
        curl_easy_setopt(h, CURLOPT_CAINFO, bundle_.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.body);
    // The request carries exactly the caller's headers; curl would add "Expect" to some POSTs.
    easy.headers = curl_slist_append(easy.headers, "Expect:");
    for (const auto& header : headers) easy.headers = curl_slist_append(easy.headers, header.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
    if (postBody) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl doesn't copy this data, so the body must stay unchanged until curl_easy_perform
        // returns. The explicit size below lets it contain NUL bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Read even after a failure, because a connection can break after the status line has arrived.
    // An HTTP status such as 404 or 500 isn't a transport failure here: error stays unset and the
    // caller has to look at status.
    result.status = status;
    if (code != CURLE_OK) result.error = LoginErrorFromCurl(code, errorBuffer);
    return result;
}

std::string RedirectUriWithoutSlash(const std::string& setting) {
    std::string uri = setting;
    while (!uri.empty() && uri.back() == '/') uri.pop_back();
    return uri;
}

// Stripping first guarantees exactly one slash at the end, however many the setting has. An empty
// setting gives "/".
std::string RedirectUriWithSlash(const std::string& setting) {
    return RedirectUriWithoutSlash(setting) + "/";
}

std::string PercentEncodeComponent(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a signed byte above 0x7F would be negative and index outside
    // kHex. The two bytes C3 A9 of an accented letter become "%C3%A9", and a blank becomes "%20".
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Has no leading slash because LoginRealmAddress already ends with one. The redirect address is
// encoded so that its own ":" and "/" stay inside a single query value.
std::string LoginPath(const std::string& redirectUriSetting) {
    return std::string("protocol/openid-connect/auth?client_id=") + kLoginClientId +
           "&redirect_uri=" + PercentEncodeComponent(RedirectUriWithSlash(redirectUriSetting)) +
           "&login=true&response_type=code";
}

std::string RegistrationPath(const std::string& redirectUriSetting) {
    return "protocol/openid-connect/registrations?redirect_uri=" +
           PercentEncodeComponent(RedirectUriWithSlash(redirectUriSetting)) +
           "&login=true&client_id=" + kLoginClientId + "&response_type=code";
}

std::string LoginPageAddress(const std::string& launcher, const std::string& realm, const std::string& path) {
    return LoginRealmAddress(launcher, realm) + path;
}

std::string LoginRealmAddress(const std::string& launcher, const std::string& realm) {
    return launcher + "/realms/" + realm + "/";
}

// Accepts an address that equals a form's page or continues it with a query or a fragment.
bool IsLoginFormAddress(const std::string& address, const std::string& realmAddress) {
    if (realmAddress.empty()) return false;
    // The pages the login and the registration paths open, and the forms' own targets, which
    // show the form again with its error after a refused attempt.
    static constexpr const char* kFormPaths[] = {"protocol/openid-connect/auth",
                                                 "protocol/openid-connect/registrations", "login-actions/authenticate",
                                                 "login-actions/registration"};
    for (const char* path : kFormPaths) {
        const std::string page = realmAddress + path;
        if (address.size() < page.size() || strncasecmp(address.c_str(), page.c_str(), page.size()) != 0) continue;
        // Without this boundary test, any longer path that merely begins the same way would match:
        // "auth?client_id=x" is accepted, "authx" is not.
        if (address.size() == page.size() || address[page.size()] == '?' || address[page.size()] == '#') return true;
    }
    return false;
}

std::string TokenEndpointAddress(const std::string& url, const std::string& realm) {
    return url + "realms/" + realm + "/protocol/openid-connect/token";
}

// codePart already starts with "code=", as AccessCodePart returns it, so no parameter name is
// added before it.
std::string TokenRequestBody(const std::string& codePart, const std::string& redirectUriSetting) {
    return "grant_type=authorization_code&" + codePart +
           "&redirect_url=" + RedirectUriWithoutSlash(redirectUriSetting) + "&client_id=" + kLoginClientId;
}

std::string WelcomeSlideshowAddress(const std::string& slideshowUrl) {
    return slideshowUrl + "?registration=true";
}

// Keeps the marker itself and everything after it, later parameters included.
std::optional<std::string> AccessCodePart(const std::string& address) {
    const auto at = address.find(kAccessCodeMarker);
    if (at == std::string::npos) return std::nullopt;
    return address.substr(at);
}

// Takes one sequence per round: the lead byte gives the number of continuation bytes, each of
// which adds six bits to the code point. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9. An empty text
// is valid.
bool IsValidUtf8(const std::string& text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Catches a sequence cut off by the end of the text before the loop below reads past it.
        if (i + extra >= n) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past the last code point are not UTF-8.
        static const std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // kMin is indexed by the number of continuation bytes and holds the smallest code point
        // that needs that many. C0 80 decodes to 0, below 0x80, and is refused.
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Also gives nothing when the digest can't be computed, so an absent result doesn't prove that the
// text was malformed. An empty text does have a fingerprint.
std::optional<std::string> AccessCodeFingerprintOf(const std::string& code) {
    if (!IsValidUtf8(code)) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(code.data(), code.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::string hex;
    // Room for two digits and the terminating NUL. The zero padding in the format keeps 0x0A as
    // "0a", so the length stays fixed.
    char byte[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

// "kc_locale=de&x=1" gives "de". A marker directly followed by "&" or by the end gives an empty
// text, which differs from having no marker.
std::optional<std::string> PageLanguageCode(const std::string& address) {
    const auto at = address.find(kLanguageMarker);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + std::string(kLanguageMarker).size();
    const auto end = address.find('&', start);
    return address.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool EndsWith(const std::string& text, const std::string& tail) {
    // The size test must come first, as the unsigned subtraction would wrap for a text shorter
    // than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool StartsWith(const std::string& text, const std::string& head) {
    // compare stops at the text's end, so a text shorter than the head is simply unequal and needs
    // no size test.
    return text.compare(0, head.size(), head) == 0;
}

namespace {

// The object test comes first because member lookups in jsoncpp are not meant for arrays, numbers
// or texts. A member of another type counts as absent and isn't converted.
std::optional<std::string> textMember(const Json::Value& root, const char* name) {
    if (!root.isObject() || !root.isMember(name) || !root[name].isString()) return std::nullopt;
    return root[name].asString();
}

}  // namespace

LoginInformation ParseLoginInformation(const std::string& body) {
    LoginInformation info;
    Json::Value root;
    Json::CharReaderBuilder builder;
    // Makes the reader refuse anything but white space after the value, so "{} x" counts as not
    // JSON.
    builder["failIfExtra"] = true;
    builder["collectComments"] = false;
    std::istringstream in(body);
    // Kind still has its default, NOT_JSON, at this point.
    if (!ReadJson(builder, in, root)) return info;
    if (root.isNull()) {
        info.kind = LoginInformation::Kind::NULL_ANSWER;
        return info;
    }
    // VALUE promises only that the body was JSON other than null. An array, or an object without
    // the three members, also ends up here with all three texts unset, so callers must test each
    // one.
    info.kind = LoginInformation::Kind::VALUE;
    info.launcher = textMember(root, "launcher");
    info.url = textMember(root, "url");
    info.realm = textMember(root, "realm");
    return info;
}

}  // namespace qavra::launcher
