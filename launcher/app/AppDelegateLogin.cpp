// The delegate's web login: the login-information request, the navigation watch, the code
// exchange with its duplicate guard, the page language and the override page's guard.

#include <cstdarg>
#include <cstdio>

#include "app/AppDelegate.h"
#include "app/LauncherCrashReporting.h"
#include "app/LauncherSpawn.h"
#include "curl/CurlSetup.h"
#include "log/Log.h"

namespace qavra::launcher {

namespace {

std::string sformat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes. The first call writes nothing and only measures, and the second fills a
// string of that size. A pass uses up its argument list, so the measuring one works on a copy. For
// example, "responseLen=%ld" with 42 measures 14 characters.
std::string sformat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    // The extra byte is for the terminator, which lands on the string's own closing null. A failed
    // measurement (negative) or an empty result skips this pass and returns an empty string.
    if (size > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
    va_end(args);
    return out;
}

// The returned pointer borrows the optional's text, so it is good only while that value lives
// unchanged.
const char* orNil(const std::optional<std::string>& value) {
    return value ? value->c_str() : "(nil)";
}

// True when the address names a host ("scheme://host..."), as the new-window rule asks.
bool HasHost(const std::string& url) {
    // Something must stand before "://", so "://host" is refused here, and so is "about:blank",
    // which lacks the separator.
    const auto scheme = url.find("://");
    if (scheme == std::string::npos || scheme == 0) return false;
    std::string authority = url.substr(scheme + 3, url.find_first_of("/?#", scheme + 3) - (scheme + 3));
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    // A bracketed IPv6 address needs more than the two brackets, so "[]" is no host. Below, a
    // leading colon means a port without a host, as in ":80".
    if (!authority.empty() && authority.front() == '[') return authority.size() > 2;
    return !authority.empty() && authority.front() != ':';
}

}  // namespace

LoginHttpClient& AppDelegate::loginHttpClient() {
    // The HTTP permission and the certificate bundle path are read once, at the first request;
    // later changes to either do not reach a client already made. One set beforehand is kept.
    if (!loginHttp)
        loginHttp = std::make_unique<CurlLoginHttpClient>(platform_.settings.allowHttp,
                                                          installFolder_ + qavra::updater::CERT_BUNDLE_NAME);
    return *loginHttp;
}

void AppDelegate::LogNSError(const LoginError* error, const char* code, const std::string& context) {
    if (!error) return;
    const char* codeText = code ? code : "(nil)";
    logf("Launcher: %s error - domain=%s code=%ld desc=%s context=%s\n", codeText, error->domain.c_str(), error->code,
         error->description.c_str(), context.c_str());
    // Only one level of underlying error is written; a deeper chain is not followed.
    if (const auto& u = error->underlying)
        logf("Launcher: %s underlying error - domain=%s code=%ld desc=%s\n", codeText, u->domain.c_str(), u->code,
             u->description.c_str());
}

// Falls back to the error's own description both when no text key belongs to the error and when
// the language files give an empty text for the key.
std::string AppDelegate::errorDescription(const LoginError& error) const {
    const std::string key = LoginErrorTextKey(error);
    const std::string localized = key.empty() ? std::string() : text(key);
    return localized.empty() ? error.description : localized;
}

// ---------------------------------------------------------------------------------------------
// Login information

bool AppDelegate::SetLoginURL() {
    // The default only fills a gap, so a server address chosen earlier is kept.
    if (QAVRA_SERVER_URL.empty()) QAVRA_SERVER_URL = QAVRA_DEFAULT_SERVER_URL;
    const std::string request = QAVRA_SERVER_URL + "/api/auth";
    logf("Launcher: SetLoginURL requesting %s\n", request.c_str());
    const LoginHttpResult answer = loginHttpClient().get(request);

    // A reported error decides before the body is looked at. A status that came with it is logged
    // but changes nothing.
    if (answer.error) {
        const LoginError& e = *answer.error;
        LogNSError(&e, "HLM04", request);
        if (answer.hasResponse()) logf("Launcher: HLM04 HTTP status=%ld\n", answer.status);
        SentryMessage("ErrorLog: HLM04",
                      sformat("ErrorLog: HLM04 domain=%s code=%ld url=%s", e.domain.c_str(), e.code, request.c_str()));
        ShowMessageBoxError(
            FormatLocalizedText(text("errormac.internet"), {errorDescription(e), std::string("HLM04")}));
        return false;
    }
    // Without a transport error an empty answer is the only way to have no data at all.
    if (answer.body.empty()) {
        Log("Launcher: SetLoginURL received nil response data without error\n");
        // No box is shown and the login and token addresses keep their previous values; true only
        // tells the caller to go on.
        return true;
    }

    const LoginInformation info = ParseLoginInformation(answer.body);
    if (info.kind == LoginInformation::Kind::NOT_JSON) {
        // The parser reports just the kind of failure, so an error is built here to share the
        // logging and box path of real request errors. The log and the report get the answer's
        // length, not its content.
        const LoginError e{kLoginJsonErrorDomain, kLoginJsonErrorCode,
                           "The data couldn't be read because it isn't in the correct format.", nullptr};
        const long length = static_cast<long>(answer.body.size());
        LogNSError(&e, "HLM05", sformat("responseLen=%ld", length));
        SentryMessage("ErrorLog: HLM05",
                      sformat("ErrorLog: HLM05 domain=%s code=%ld responseLen=%ld", e.domain.c_str(), e.code, length));
        ShowMessageBoxError(
            FormatLocalizedText(text("errormac.internet"), {errorDescription(e), std::string("HLM05")}));
        return false;
    }
    // A bare "null" parses to nothing without an error: the login cannot be confirmed, and the
    // game starts without a token.
    if (info.kind == LoginInformation::Kind::NULL_ANSWER) {
        SentryMessage("ErrorLog: Login Server", std::string("ErrorLog: Login Server"));
        ShowMessageBoxOK(text("warn.credentials"));
        // Set before the launch, because no access code exchange will come to set it on this path.
        bCanLaunchQavra = true;
        LaunchQavra();
        return true;
    }

    const auto& launcher = info.launcher;
    const auto& url = info.url;
    const auto& realm = info.realm;
    // Absent and empty fields are refused alike. The log still tells them apart: absent prints as
    // "(nil)", empty as nothing.
    auto missing = [](const std::optional<std::string>& v) { return !v || v->empty(); };
    if (missing(launcher) || missing(url) || missing(realm)) {
        logf("Launcher: HLM06 missing auth fields - launcher=%s url=%s realm=%s\n", orNil(launcher), orNil(url),
             orNil(realm));
        SentryMessage("ErrorLog: HLM06", sformat("ErrorLog: HLM06 launcher=%s url=%s realm=%s", orNil(launcher),
                                                 orNil(url), orNil(realm)));
        ShowMessageBoxError(FormatLocalizedText(text("errormac.communication"), {std::string("HLM06")}));
        return false;
    }

    loginRealmAddress = LoginRealmAddress(*launcher, *realm);
    // This method can run again, so the state of an earlier override is dropped before the
    // preferences are looked at.
    resolvedWebLauncherURLOverride.reset();
    bWebLauncherOverrideEnabled = false;
    bAwaitingInitialWebLauncherOverrideNavigation = false;

    std::string loginPage;
    if (webLauncherURLOverrideFromPrefs) {
        const auto resolved = LauncherSpawn::ResolveWebLauncherOverrideURL(webLauncherURLOverrideFromPrefs);
        if (!resolved || resolved->empty()) {
            logf("Launcher: HLM07 invalid WEB_LAUNCHER_URL_OVERRIDE value: %s\n",
                 webLauncherURLOverrideFromPrefs->c_str());
            SentryMessage("ErrorLog: HLM07", sformat("ErrorLog: HLM07 invalid WEB_LAUNCHER_URL_OVERRIDE=%s",
                                                     orNil(webLauncherURLOverrideFromPrefs)));
            ShowMessageBoxError(FormatLocalizedText(text("errormac.communication"), {std::string("HLM07")}));
            return false;
        }
        resolvedWebLauncherURLOverride = resolved;
        bWebLauncherOverrideEnabled = true;
        // Armed before the override page is loaded. The first redirect or finished page disarms
        // it, and so does the first provisional failure that is not ignored; until then such a
        // failure can end in the HLM08 box.
        bAwaitingInitialWebLauncherOverrideNavigation = true;
        logf("Launcher: WEB_LAUNCHER_URL_OVERRIDE active. Using %s\n", resolved->c_str());
        loginPage = *resolved;
    } else {
        // Without a prefs file the player is sent to registration, otherwise to login.
        const std::string& redirect = platform_.settings.loginRedirectUri;
        loginPage =
            LoginPageAddress(*launcher, *realm,
                             DoesPrefsFileExist(GetPrefsFilePath()) ? LoginPath(redirect) : RegistrationPath(redirect));
    }

    // Both addresses are assigned only after the checks have passed, so a failed request leaves
    // the earlier pair in place. The login page is built from the launcher field or the override,
    // the token endpoint from the url field.
    QAVRA_LOGIN_URL = loginPage;
    QAVRA_ACCESS_CODE_URL = TokenEndpointAddress(*url, *realm);
    logf("Launcher: Qavra Login URL set as %s\n", QAVRA_LOGIN_URL.c_str());
    return true;
}

// ---------------------------------------------------------------------------------------------
// Browser and new windows

void AppDelegate::OpenNewBrowserWindow(const std::string& url) {
    // Only web addresses leave the launcher; anything else would start some other handler.
    if (!IsBrowserAddressAllowed(url)) return;
    platform_.browser.openUrl(url);
}

void AppDelegate::webViewDecidePolicyForNavigationAction(const std::string& url,
                                                         const std::function<void(bool allow)>& decisionHandler) {
    // The redirect address is never loaded, however the view gets there: whoever answers its
    // one-word host on the player's network would read the code, and the code alone buys a
    // token. Nor does the browser get it when it was the new window's address.
    if (StartsWith(url, RedirectUriWithSlash(platform_.settings.loginRedirectUri))) {
        // Cleared here too, or the next ordinary page with a host would be sent to the browser.
        bShouldOpenNewBrowserWindow = false;
        decisionHandler(false);
        // The navigation has just been refused, so the code exchange is started directly. Should
        // the same address be reported again, the duplicate guard drops its code.
        webViewDidReceiveServerRedirectForProvisionalNavigation(url);
        return;
    }
    // An address without a host, such as "about:blank", loads normally and leaves the flag set for
    // the address that follows.
    if (bShouldOpenNewBrowserWindow && HasHost(url)) {
        bShouldOpenNewBrowserWindow = false;
        decisionHandler(false);
        OpenNewBrowserWindow(url);
        return;
    }
    decisionHandler(true);
}

void AppDelegate::webViewCreateWebViewForNavigationAction(const std::string& url) {
    // The request is loaded by the launcher itself, which the web content could not do: a page
    // must not get a local file or another scheme shown this way.
    if (!IsBrowserAddressAllowed(url)) return;
    SetWebAddress(url);
    // The policy callback consumes this flag: the next address with a host is refused in the view
    // and handed to the browser.
    bShouldOpenNewBrowserWindow = true;
}

// ---------------------------------------------------------------------------------------------
// Navigation watch and code exchange

void AppDelegate::webViewDidReceiveServerRedirectForProvisionalNavigation(const std::string& address) {
    const bool isRedirectUri = StartsWith(address, RedirectUriWithSlash(platform_.settings.loginRedirectUri));
    Log("Launcher: Webview loaded some URL.\n");
    // Any redirect counts, whatever its address, so this stands before the early returns below.
    if (bAwaitingInitialWebLauncherOverrideNavigation) {
        bAwaitingInitialWebLauncherOverrideNavigation = false;
        Log("Launcher: Initial WEB_LAUNCHER_URL_OVERRIDE redirect observed; clearing provisional fail-closed guard.\n");
    }
    // The redirect address carries the access code and is kept out of lastNavigatedURL.
    if (!isRedirectUri) lastNavigatedURL = address;
    // Remembered across redirects and failed exchanges until a token is held, since the
    // registration address comes earlier than the code.
    if (address.find("registration=new") != std::string::npos) bShowWelcomeScreen = true;
    if (EndsWith(address, "/launcher/")) {
        bLoggedIn = true;
        TryDisplayingDeferUpdateButton();
        return;
    }
    if (EndsWith(address, "/logout/") || address.find("/openid-connect/") != std::string::npos) {
        bLoggedIn = false;
        TryDisplayingDeferUpdateButton();
        return;
    }
    if (!isRedirectUri) return;

    Log("Launcher: Found Qavra Scheme.\n");
    const auto codePart = AccessCodePart(address);
    if (!codePart) {
        // A redirect without a code cannot be exchanged, so the player returns to the login page.
        SetWebAddress(QAVRA_LOGIN_URL);
        return;
    }
    // From here on FinishProcessingAccessCode must run on every path, or the guard stays closed
    // and later codes are dropped as duplicates.
    if (!BeginProcessingAccessCode(*codePart)) return;

    const LoginHttpResult answer =
        loginHttpClient().post(QAVRA_ACCESS_CODE_URL, TokenRequestBody(*codePart, platform_.settings.loginRedirectUri),
                               {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"});
    if (!answer.error && answer.status >= 200 && answer.status <= 299) {
        Log("Launcher: Access Code Received.\n");
        // Kept and handed on exactly as received; a body that is not UTF-8 is no text at all.
        accessToken = IsValidUtf8(answer.body) ? answer.body : std::string();
    } else {
        Log("Launcher: Access Code Not Found.\n");
        // Records the status and length, not the body. An errorCode of 0 means the request itself
        // reported no error and the status caused the failure.
        AddSentryBreadCrumb(sformat("Access code exchange failed status=%ld responseLen=%lu errorCode=%ld",
                                    answer.status, static_cast<unsigned long>(answer.body.size()),
                                    answer.error ? answer.error->code : 0L));
        accessToken.clear();
    }
    // One test covers a failed request, an empty body and a body that is not UTF-8, since each
    // leaves the token empty.
    const bool tokenHeld = !accessToken.empty();
    FinishProcessingAccessCode(tokenHeld);

    if (!tokenHeld) {
        bCanLaunchQavra = false;
        SetWebAddress(QAVRA_LOGIN_URL);
        TryDisplayingDeferUpdateButton();
        return;
    }
    bCanLaunchQavra = true;
    std::string next = platform_.settings.slideshowUrl;
    if (bShowWelcomeScreen) {
        // Cleared on use, so the welcome address is chosen once per registration.
        bShowWelcomeScreen = false;
        next = WelcomeSlideshowAddress(platform_.settings.slideshowUrl);
    }
    bool started = false;
    if (bFirstUpdateCheckPending) {
        // Before the first check has decided, nothing says the game is installed or current.
        Log("Launcher: Access code arrived before the first update check; the check starts the game.\n");
        bLaunchAfterUpdate = true;
    } else if ((!bIsCurrentlyUpdating || bDeferUpdateRequested) && !IsQavraAppRunning()) {
        // Reached when no update is running, or the player asked to defer it, and the game is not
        // already running. During an update without that request nothing starts, and the button is
        // refreshed below instead.
        LaunchQavra();
        started = true;
    }
    SetWebAddress(next);
    if (!started) TryDisplayingDeferUpdateButton();
}

std::optional<std::string> AppDelegate::AccessCodeFingerprint(const std::string& code) {
    return AccessCodeFingerprintOf(code);
}

// Claims a code for one exchange. True obliges the caller to finish it; false means it must be
// left alone.
bool AppDelegate::BeginProcessingAccessCode(const std::string& code) {
    if (code.empty()) {
        Log("Launcher: Ignoring empty Qavra access code.\n");
        return false;
    }
    const auto fingerprint = AccessCodeFingerprint(code);
    if (!fingerprint || fingerprint->empty()) {
        Log("Launcher: Ignoring Qavra access code with no fingerprint.\n");
        return false;
    }
    // An unset last fingerprint differs from any real one, so the first code passes. If code A is
    // running, both A and B are refused. After A succeeds, A stays refused and B passes; after A
    // fails, A passes again.
    if (!bProcessingAccessCode && lastProcessedAccessCodeFingerprint != fingerprint) {
        bProcessingAccessCode = true;
        lastProcessedAccessCodeFingerprint = fingerprint;
        return true;
    }
    // Only the code's length goes into the log and the breadcrumb.
    const std::string message = sformat("Duplicate Qavra Scheme ignored processing=%d codeLen=%lu",
                                        bProcessingAccessCode ? 1 : 0, static_cast<unsigned long>(code.size()));
    logf("Launcher: %s\n", message.c_str());
    AddSentryBreadCrumb(message);
    return false;
}

void AppDelegate::FinishProcessingAccessCode(bool success) {
    // A failed exchange may be tried again with the same code; a spent one never is.
    if (!success) lastProcessedAccessCodeFingerprint.reset();
    bProcessingAccessCode = false;
}

// ---------------------------------------------------------------------------------------------
// Page language and the override page's guard

void AppDelegate::webViewDidFinishNavigation(const std::string& address) {
    // Once a page has finished, later navigation failures no longer count against the override.
    bAwaitingInitialWebLauncherOverrideNavigation = false;
    const auto language = PageLanguageCode(address);
    if (!language) return;
    // The language is applied first because the write below takes no argument and relies on the
    // current state.
    SetLanguage(*language);
    WriteLanguageToPrefs();
}

void AppDelegate::webViewDidFailProvisionalNavigation(const LoginError& error) {
    // This code returns before the guard is touched, so the guard stays armed for the navigation
    // that follows.
    if (error.code == -999) return;
    if (!bAwaitingInitialWebLauncherOverrideNavigation) return;
    // Disarmed before the error is judged, so only one failure per armed override can reach the
    // box.
    bAwaitingInitialWebLauncherOverrideNavigation = false;
    if (!LauncherSpawn::ShouldFailClosedForOverrideNavigationError(error.domain, error.code)) {
        logf("Launcher: Ignoring non-fatal initial override provisional navigation interruption domain=%s code=%ld\n",
             error.domain.c_str(), error.code);
        return;
    }
    logf("Launcher: HLM08 WEB_LAUNCHER_URL_OVERRIDE navigation failed url=%s domain=%s code=%ld\n",
         orNil(resolvedWebLauncherURLOverride), error.domain.c_str(), error.code);
    SentryMessage("ErrorLog: HLM08", sformat("ErrorLog: HLM08 override navigation failed domain=%s code=%ld url=%s",
                                             error.domain.c_str(), error.code, orNil(resolvedWebLauncherURLOverride)));
    ShowMessageBoxError(
        FormatLocalizedText(text("errormac.internet"), {errorDescription(error), std::string("HLM08")}));
}

}  // namespace qavra::launcher
