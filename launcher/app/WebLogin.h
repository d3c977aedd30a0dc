#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The web login's fixed texts, address building, markers and the two blocking requests. No
// toolkit and no delegate state here; AppDelegateLogin.cpp drives the flow with them.
namespace qavra::launcher {

inline constexpr const char* kLoginClientId = "Game_Launcher";
// The code part of the redirect address starts at this marker and runs to the address's end.
inline constexpr const char* kAccessCodeMarker = "code=qavra_refresh_token";
inline constexpr long kLoginRequestTimeoutSeconds = 15;
inline constexpr const char* kLanguageMarker = "kc_locale=";

// An error as the login reports it: a domain, a code, a readable description, and the lower
// layer's error when there is one.
struct LoginError {
    std::string domain;
    long code = 0;
    std::string description;
    std::shared_ptr<const LoginError> underlying;
};

// The domain of transport failures; codes follow the platform's URL-loading codes so the crash
// reports read the same on every platform (-1001 timed out, -1004 cannot connect, ...).
inline constexpr const char* kLoginUrlErrorDomain = "NSURLErrorDomain";
// The underlying libcurl error of a transport failure (code: the CURLcode).
inline constexpr const char* kLoginCurlErrorDomain = "CURLErrorDomain";
// A body that is not JSON (code 3840, the platform's JSON reading failure).
inline constexpr const char* kLoginJsonErrorDomain = "NSCocoaErrorDomain";
inline constexpr long kLoginJsonErrorCode = 3840;

// One blocking request's outcome. A transport failure has `error` set; `status` is the HTTP
// status when an answer arrived (0 otherwise), even alongside an error.
struct LoginHttpResult {
    std::optional<LoginError> error;
    long status = 0;
    std::string body;
    bool hasResponse() const { return status != 0; }
};

// The login-information answer. NOT_JSON for a body that is not exactly one JSON value, NULL_ANSWER
// for a bare "null"; otherwise each of "launcher", "url" and "realm" is set when it is a text.
struct LoginInformation {
    enum class Kind { NOT_JSON, NULL_ANSWER, VALUE };
    Kind kind = Kind::NOT_JSON;
    std::optional<std::string> launcher;
    std::optional<std::string> url;
    std::optional<std::string> realm;
};
LoginInformation ParseLoginInformation(const std::string& body);

// The two requests of the login, blocking, each with the 15-second limit. Main thread.
class LoginHttpClient {
public:
    virtual ~LoginHttpClient() = default;
    // GET without local or remote caching.
    virtual LoginHttpResult get(const std::string& url) = 0;
    // POST of `body` with exactly the given extra headers ("Name: value").
    virtual LoginHttpResult post(const std::string& url, const std::string& body,
                                 const std::vector<std::string>& headers) = 0;
};

// libcurl easy transfers: https only (plain http too when `allowHttp`, for loopback backends),
// peer and host verified against the system's trust store, or against `bundle` once start-up has
// placed it (the install folder's, which the game's and the library's connections trust too), at
// most 10 redirects and never from https down to http. Main thread.
class CurlLoginHttpClient : public LoginHttpClient {
public:
    CurlLoginHttpClient(bool allowHttp, std::string bundle) : allowHttp_(allowHttp), bundle_(std::move(bundle)) {}
    LoginHttpResult get(const std::string& url) override;
    LoginHttpResult post(const std::string& url, const std::string& body,
                         const std::vector<std::string>& headers) override;

private:
    LoginHttpResult perform(const std::string& url, const std::string* postBody,
                            const std::vector<std::string>& headers);
    bool allowHttp_;
    std::string bundle_;
};

// The language files' key for the description of `error`, so a box states it in the launcher's
// language rather than the process locale's; empty for an error without one (its own
// description is shown then).
std::string LoginErrorTextKey(const LoginError& error);

// The platform error of a libcurl result code, with the curl error as the underlying error.
LoginError LoginErrorFromCurl(int curlCode, const std::string& curlMessage);

// The redirect URI setting in its two forms: without and with one trailing slash.
std::string RedirectUriWithoutSlash(const std::string& setting);
std::string RedirectUriWithSlash(const std::string& setting);
// Percent-encodes every byte but the unreserved ones (letters, digits, "-", ".", "_", "~").
std::string PercentEncodeComponent(const std::string& text);
// The query paths of the login and the registration page (after "/realms/<realm>/").
std::string LoginPath(const std::string& redirectUriSetting);
std::string RegistrationPath(const std::string& redirectUriSetting);
// "launcher" + "/realms/" + realm + "/" + path.
std::string LoginPageAddress(const std::string& launcher, const std::string& realm, const std::string& path);
// "url" + "realms/" + realm + "/protocol/openid-connect/token"; no slash is inserted after "url".
std::string TokenEndpointAddress(const std::string& url, const std::string& realm);
// The form body of the token request for a code part ("code=qavra_refresh_token...").
std::string TokenRequestBody(const std::string& codePart, const std::string& redirectUriSetting);
// The identity service's address of the realm: "launcher" + "/realms/" + realm + "/".
std::string LoginRealmAddress(const std::string& launcher, const std::string& realm);
// True when `address` is one of the login's own forms under `realmAddress` (a
// LoginRealmAddress): the sign-in or the registration page, or either form shown again after it
// was refused, whatever its query (a language, say). Compared without regard to case, as
// addresses of the login are; false for an empty realm address.
bool IsLoginFormAddress(const std::string& address, const std::string& realmAddress);
// The slideshow page with "?registration=true".
std::string WelcomeSlideshowAddress(const std::string& slideshowUrl);

// The address from the first code marker to its end; nothing without a marker.
std::optional<std::string> AccessCodePart(const std::string& address);
// SHA-256 of the text's bytes as 64 lower-case hex digits; nothing when the text is not UTF-8.
std::optional<std::string> AccessCodeFingerprintOf(const std::string& code);
// The text after "kc_locale=" up to the next "&"; nothing without the marker.
std::optional<std::string> PageLanguageCode(const std::string& address);

bool EndsWith(const std::string& text, const std::string& tail);
bool StartsWith(const std::string& text, const std::string& head);
bool IsValidUtf8(const std::string& text);

}  // namespace qavra::launcher
