/*
 * Obtains, renews and drops the access token that authenticated requests carry.
 * attendToAccessToken is the entry point: it first tries the refresh token and then the stored
 * credentials, and both ways go through requestTokens, which finds the token endpoint when it is
 * not known yet and installs the answer with setTokens. Network calls run under the attendance
 * mutex but without the state mutex, so credentials can be replaced meanwhile; a generation
 * counter detects that, and the late answer is dropped. Token requests are spaced by a growing
 * back-off, which ends when a request confirms the token or the credentials change.
 */
#include "http/oauth2/QavraAuthenticationManager.h"

#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "http/HttpConnection.h"
#include "http/HttpHelper.h"
#include "http/oauth2/JsonText.h"
#include "util/JsonRead.h"
#include "util/Logger.h"
#include "util/QueryStringBuilder.h"
#include "util/StringHelper.h"

namespace qavra_network {

const std::string QavraAuthenticationManager::FIND_AUTHENTICATION_SERVER_LABEL = "Find Authentication Server";
const std::string QavraAuthenticationManager::ACQUIRE_ACCESS_TOKEN_LABEL = "Acquire Access Token";
const std::string QavraAuthenticationManager::REFRESH_ACCESS_TOKEN_LABEL = "Refresh Access Token";
// Stands until the server's information names another web address.
const std::string QavraAuthenticationManager::DEFAULT_BASE_WEB_URL = "https://www.qavra.com";

namespace {
const char* const FORM_CONTENT_TYPE = "Content-Type: application/x-www-form-urlencoded";
const char* const JSON_ACCEPT = "Accept: application/json";
// Taken off the token's lifetime so that it does not run out on the way: an answer with 300
// seconds is used for 270.
constexpr std::chrono::seconds EXPIRY_MARGIN{30};
constexpr std::chrono::seconds MAX_BACK_OFF{60};

// Gives empty text for a missing member, another type or a non-object, so callers need no type
// checks and JsonCpp has no reason to throw.
std::string memberText(const Json::Value& object, const char* name) {
    if (!object.isObject() || !object.isMember(name) || !object[name].isString()) return {};
    return object[name].asString();
}

std::string bodyText(const NetworkResponse<std::vector<char>>& raw) {
    if (!raw.get_result()) return {};
    const auto& body = raw.get_payload();
    return std::string(body.begin(), body.end());
}

// Uses readJson rather than parseJsonText, since a body that is no JSON is a normal case here and
// should not be logged as an error.
bool hasInvalidGrantError(const std::string& text) {
    Json::Value answer;
    if (text.empty() || !readJson(text, answer)) return false;
    return memberText(answer, "error") == "invalid_grant";
}

NetworkResponse<void> failure(NetworkRequestOutcome outcome, std::string text) {
    return NetworkResponse<void>(outcome, std::move(text));
}
}  // namespace

// A null clock is replaced by a real SteadyClock; a caller can pass its own to control expiry and
// back-off.
QavraAuthenticationManager::QavraAuthenticationManager(std::shared_ptr<SteadyClock> clock, std::string serverUrl)
    : clock(clock ? std::move(clock) : std::make_shared<SteadyClock>()),
      authServerInfoUrl(std::move(serverUrl) + "/api/auth"),
      baseWebUrl(DEFAULT_BASE_WEB_URL) {}

// Takes effect at the next discovery; an endpoint that was already accepted is not checked again.
void QavraAuthenticationManager::setAllowPlainHttpLoopbackTokenEndpoint(bool allow) {
    std::lock_guard lock(stateMutex);
    allowPlainHttpLoopback = allow;
}

bool QavraAuthenticationManager::isAccessTokenInvalidOrExpired() const {
    const auto now = clock->now();
    std::lock_guard lock(stateMutex);
    // The boundary counts as expired, matching the strict comparison in attendToAccessToken.
    return accessTokenHeader.empty() || now >= accessTokenExpiry;
}

std::string QavraAuthenticationManager::getAccessTokenHeader() const {
    std::lock_guard lock(stateMutex);
    return accessTokenHeader;
}

std::string QavraAuthenticationManager::getRefreshToken() const {
    std::lock_guard lock(stateMutex);
    if (!credentials || !credentials->getRefreshToken()) return {};
    return credentials->getRefreshToken()->asString();
}

std::string QavraAuthenticationManager::getOauth2CredentialsString() const {
    std::lock_guard lock(stateMutex);
    return credentials ? credentials->asString() : std::string();
}

std::string QavraAuthenticationManager::getSessionStaleFromToken() const {
    std::lock_guard lock(stateMutex);
    // Needs no null check on the access token: credentials come from Oauth2Credentials::parse,
    // which fails without one.
    return credentials ? credentials->getAccessToken()->getSessionState() : std::string();
}

std::string QavraAuthenticationManager::getSubjectFromToken() const {
    std::lock_guard lock(stateMutex);
    return credentials ? credentials->getAccessToken()->getSubject() : std::string();
}

std::string QavraAuthenticationManager::getOauthClient() const {
    std::lock_guard lock(stateMutex);
    return oauthClient;
}

std::string QavraAuthenticationManager::getBaseWebUrl() const {
    std::lock_guard lock(stateMutex);
    return baseWebUrl;
}

std::string QavraAuthenticationManager::getTokenUrl() const {
    std::lock_guard lock(stateMutex);
    return tokenUrl;
}

void QavraAuthenticationManager::setRequestId(unsigned long long id) {
    std::lock_guard lock(stateMutex);
    requestId = id;
}

unsigned long long QavraAuthenticationManager::getRequestId() const {
    std::lock_guard lock(stateMutex);
    return requestId;
}

unsigned long long QavraAuthenticationManager::takeRequestId() {
    std::lock_guard lock(stateMutex);
    // Answers the value before the increment: after setRequestId(7) the callers get 7, 8, 9,
    // without duplicates between threads.
    return requestId++;
}

void QavraAuthenticationManager::setAccessTokenAsExpired() {
    std::lock_guard lock(stateMutex);
    // The header stays, so the next attendance still sees a token and tries to refresh before it
    // logs in again.
    accessTokenExpiry = SteadyClock::TimePoint{};
}

bool QavraAuthenticationManager::expireAccessTokenIfCurrent(const std::string& refusedAuthorizationLine) {
    std::lock_guard lock(stateMutex);
    // If requests A and B both carried the old token and A's 401 already led to a new one, B's
    // late 401 no longer matches and the new token survives. The empty test keeps a request
    // without a token from matching a cleared header.
    if (refusedAuthorizationLine.empty() || refusedAuthorizationLine != accessTokenHeader) return false;
    accessTokenExpiry = SteadyClock::TimePoint{};
    return true;
}

void QavraAuthenticationManager::confirmAccessToken(const std::string& acceptedAuthorizationLine) {
    std::lock_guard lock(stateMutex);
    // An answer for an older token proves nothing about the current one, so it leaves the back-off
    // alone.
    if (!acceptedAuthorizationLine.empty() && acceptedAuthorizationLine == accessTokenHeader) resetBackOff();
}

// Makes the token usable or says why it can't. One call takes one step of the back-off, even when
// a refused refresh is followed by an acquisition.
NetworkResponse<void> QavraAuthenticationManager::attendToAccessToken(HttpConnection& connection) {
    // Held over the network calls, so workers attend one at a time. The state mutex is taken only
    // in short blocks inside it; the getters therefore do not wait for the server.
    std::lock_guard attendance(attendanceMutex);
    const auto now = clock->now();
    bool haveToken = false;
    {
        std::lock_guard lock(stateMutex);
        haveToken = !accessTokenHeader.empty();
        // Another attendance may have renewed the token while this one waited for its turn: nothing to send, so
        // nothing to throttle.
        if (haveToken && now < accessTokenExpiry) return {};
        if (now < nextAttemptTime) {
            return failure(NetworkRequestOutcome::TOO_MANY_ACCESS_TOKEN_REQUESTS,
                           "Could not acquire access token due to throttling");
        }
        // The attempts wait 1, 2, 4, 8, 16 and 32 seconds; the next would be 64 and is cut to 60.
        // The test against 31 keeps the shift within the type's width however long the failures go
        // on.
        const auto backOff =
            attemptCount > 31 ? MAX_BACK_OFF : std::min(MAX_BACK_OFF, std::chrono::seconds(1LL << attemptCount));
        nextAttemptTime = now + backOff;
        // Booked before anything is sent, so a failing or throwing request counts as well.
        ++attemptCount;
    }
    if (!haveToken) return acquireAccessToken(connection);
    if (refreshAccessToken(connection).get_outcome() == NetworkRequestOutcome::OK) return {};
    // Reached after every kind of refresh failure, replaced credentials included; the acquisition
    // then reads the new ones afresh.
    return acquireAccessToken(connection);
}

// Asks the server for its identity service and builds the token address from "url" and "realm".
// The address is kept in tokenUrl, so later token requests skip this step; on failure tokenUrl
// stays as it was and the next token request asks again.
NetworkResponse<void> QavraAuthenticationManager::findAuthenticationServer(HttpConnection& connection) {
    connection.setRequestId(takeRequestId());
    auto raw = connection.performGet(authServerInfoUrl, AcceptHeader{JSON_ACCEPT}, FIND_AUTHENTICATION_SERVER_LABEL);
    Json::Value answer;
    NetworkResponse<void> result;
    if (raw->get_outcome() != NetworkRequestOutcome::OK) {
        result = failure(raw->get_outcome(), raw->get_error_message());
    } else if (auto parseFailure = parseJsonText(bodyText(*raw), answer)) {
        result = *parseFailure;
    }
    if (result.get_outcome() != NetworkRequestOutcome::OK) {
        Logger::error("Error finding authorization server: [%d] %s", static_cast<int>(result.get_outcome()),
                      result.get_error_message().c_str());
        return result;
    }
    const std::string url = HttpHelper::sanitizeUrl(memberText(answer, "url")) + "/realms/" +
                            memberText(answer, "realm") + "/protocol/openid-connect/token";
    // Taken before the check, since isTokenEndpointAllowed reads a setting guarded by this mutex.
    std::lock_guard lock(stateMutex);
    // The user's password and refresh token go to this address: never in clear, never to a guessed host.
    if (!isTokenEndpointAllowed(url)) {
        Logger::error("Error finding authorization server: [%d] %s",
                      static_cast<int>(NetworkRequestOutcome::UNEXPECTED_HTTP_RESPONSE), "token endpoint is not https");
        return failure(NetworkRequestOutcome::UNEXPECTED_HTTP_RESPONSE, "Token endpoint is not https");
    }
    tokenUrl = url;
    const std::string webUrl = HttpHelper::sanitizeUrl(memberText(answer, "webUrl"));
    // Optional: without it the web address stays at its earlier value and discovery still
    // succeeds.
    if (!webUrl.empty()) {
        baseWebUrl = webUrl;
        Logger::info("Web URL: %s", webUrl.c_str());
    }
    return {};
}

// The caller holds the state mutex. HTTPS passes for any host; plain HTTP passes just for a
// loopback host, and then only when that was switched on.
bool QavraAuthenticationManager::isTokenEndpointAllowed(const std::string& url) const {
    const std::string lower = StringHelper::toLower(std::string(url));
    if (lower.rfind("https://", 0) == 0) return true;
    if (!allowPlainHttpLoopback || lower.rfind("http://", 0) != 0) return false;
    const std::string authority = lower.substr(7, lower.find_first_of("/?#", 7) - 7);
    // User information would mislead the cut at the colon below: "localhost:x@elsewhere" would
    // read as "localhost" though the host is "elsewhere".
    if (authority.find('@') != std::string::npos) return false;
    std::string host;
    // An IPv6 host has colons of its own, so it ends at its bracket: "[::1]:8080" gives "[::1]",
    // while "localhost:8080" is cut at the colon.
    if (!authority.empty() && authority.front() == '[') {
        host = authority.substr(0, authority.find(']') + 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Posts the form and installs the tokens. generation is the value of credentialsGeneration read
// together with the credentials in the form. The answer's text is the response's error message
// when the post failed, else the body; the callers use it to judge a refusal.
QavraAuthenticationManager::TokenAnswer QavraAuthenticationManager::requestTokens(
    HttpConnection& connection, std::string url, const std::string& form, const std::string& label,
    bool withRefreshToken, unsigned long long generation) {
    TokenAnswer answer;
    if (url.empty()) {
        answer.result = findAuthenticationServer(connection);
        if (answer.result.get_outcome() != NetworkRequestOutcome::OK) {
            // Tells the callers that the credentials were never sent, so a 401 from discovery is
            // not taken for a refusal of them.
            answer.endpointUnknown = true;
            return answer;
        }
        url = getTokenUrl();
    }
    connection.setRequestId(takeRequestId());
    // Marked after any discovery, right before the post that carries the secrets, so that the mark
    // does not fall on the wrong request.
    connection.markNextRequestSensitive();
    auto raw = connection.performPost(url, ContentTypeHeader{FORM_CONTENT_TYPE}, form, AcceptHeader{JSON_ACCEPT}, label,
                                      false);
    if (raw->get_outcome() != NetworkRequestOutcome::OK) {
        answer.text = raw->get_error_message();
        answer.result = failure(raw->get_outcome(), answer.text);
        return answer;
    }
    answer.text = bodyText(*raw);
    const auto parsed = Oauth2Credentials::parse(answer.text, withRefreshToken);
    if (parsed->get_outcome() != NetworkRequestOutcome::OK) {
        answer.result = failure(parsed->get_outcome(), parsed->get_error_message());
        return answer;
    }
    {
        std::lock_guard lock(stateMutex);
        // Comparison and installation share one lock. If the form was built at generation 4 and
        // new credentials made it 5, the tokens belong to the old login and must not overwrite the
        // new state.
        answer.replaced = generation != credentialsGeneration;
        if (!answer.replaced) setTokens(parsed->get_result(), true);
    }
    if (answer.replaced) answer.result = replacedCredentials();
    return answer;
}

// Reported as missing credentials rather than as a 401, since the new credentials have not been
// refused.
NetworkResponse<void> QavraAuthenticationManager::replacedCredentials() {
    Logger::info("Token answer dropped: the credentials it was asked with were replaced");
    return failure(NetworkRequestOutcome::NO_CREDENTIALS_TO_REQUEST_ACCESS_TOKEN_WITH,
                   "Could not acquire access token because the credentials were replaced");
}

// Logs in with the user's password or, in client mode, with the client secret. A refusal wipes the
// user's login, while other failures leave it for a later attempt.
NetworkResponse<void> QavraAuthenticationManager::acquireAccessToken(HttpConnection& connection) {
    bool clientMode = false;
    std::string client, user, secret, url;
    unsigned long long generation = 0;
    {
        std::lock_guard lock(stateMutex);
        // Copied under one lock with the credentials, so that the number and the form describe the
        // same login.
        generation = credentialsGeneration;
        clientMode = clientCredentialsMode;
        if (!clientMode && username.empty()) {
            return failure(NetworkRequestOutcome::NO_CREDENTIALS_TO_REQUEST_ACCESS_TOKEN_WITH,
                           "Could not acquire access token because credentials are missing");
        }
        // Copies, because the lock must be released before the network call.
        client = oauthClient;
        user = username;
        secret = password;
        url = tokenUrl;
    }
    QueryStringBuilder form;
    form.add("client_id", connection.escapeUrl(client));
    if (clientMode) {
        form.add("grant_type", "client_credentials");
        form.add("client_secret", connection.escapeUrl(secret));
    } else {
        form.add("grant_type", "password");
        form.add("username", connection.escapeUrl(user));
        form.add("password", connection.escapeUrl(secret));
    }
    // Client credentials need no refresh token, as the same secret can be sent again; hence the
    // demand for one just in password mode.
    const auto answer =
        requestTokens(connection, url, form.getString(false), ACQUIRE_ACCESS_TOKEN_LABEL, !clientMode, generation);
    const auto& [result, answerText, endpointUnknown, replaced] = answer;
    const auto outcome = result.get_outcome();
    // None of these is a refusal of the current credentials, so they are kept.
    if (endpointUnknown || replaced || outcome == NetworkRequestOutcome::OK) return result;
    const bool refused = outcome == NetworkRequestOutcome::HTTP_STATUS_UNAUTHORIZED ||
                         outcome == NetworkRequestOutcome::HTTP_STATUS_FORBIDDEN;
    // The password grant can be refused with a 400 as well. Other causes of a 400 say nothing
    // about the password, so the body has to name this error.
    const bool invalidGrant =
        outcome == NetworkRequestOutcome::HTTP_STATUS_BAD_REQUEST && !clientMode && hasInvalidGrantError(answerText);
    if (!refused && !invalidGrant) {
        Logger::error("Error acquiring access token: [%d] %s", static_cast<int>(outcome),
                      result.get_error_message().c_str());
        return failure(outcome, result.get_error_message());
    }
    bool replacedMeanwhile = false;
    {
        // The refusal is of the credentials it was asked with; newer ones of the game's stay.
        std::lock_guard lock(stateMutex);
        // Tested again, since the credentials may have changed while the refusal was under way.
        replacedMeanwhile = generation != credentialsGeneration;
        if (!replacedMeanwhile) {
            clearTokenHeaders();
            // Nothing is sent again until new credentials come, so nothing is left to hold back.
            resetBackOff();
            // Without a username the next acquisition stops before it sends, so a refused password
            // is not tried over and over.
            username.clear();
            password.clear();
            loggedIn.store(false);
        }
    }
    if (replacedMeanwhile) return replacedCredentials();
    Logger::error(invalidGrant ? "Error acquiring access token (invalid_grant): [%d] %s"
                               : "Error acquiring access token: [%d] %s",
                  static_cast<int>(outcome), answerText.c_str());
    // Reported as a 401 also when the server answered 403 or 400, which gives callers one outcome
    // for refused credentials.
    return failure(NetworkRequestOutcome::HTTP_STATUS_UNAUTHORIZED, answerText);
}

// Trades the refresh token for new tokens. A failure here is not final, as attendToAccessToken
// goes on to acquireAccessToken.
NetworkResponse<void> QavraAuthenticationManager::refreshAccessToken(HttpConnection& connection) {
    std::string refreshToken, client, url;
    unsigned long long generation = 0;
    {
        std::lock_guard lock(stateMutex);
        generation = credentialsGeneration;
        const auto refresh = credentials ? credentials->getRefreshToken() : nullptr;
        // The expiration comes from the token's claim and is calendar time, so it is compared with
        // the system clock, not with the steady clock used for the access token.
        if (refreshTokenMissing || !refresh || std::chrono::system_clock::now() >= refresh->getExpirationTime()) {
            return failure(NetworkRequestOutcome::REFRESH_TOKEN_EXPIRED, "Refresh token expired");
        }
        refreshToken = refresh->asString();
        client = oauthClient;
        url = tokenUrl;
    }
    QueryStringBuilder form;
    form.add("grant_type", "refresh_token");
    form.add("refresh_token", connection.escapeUrl(refreshToken));
    form.add("client_id", connection.escapeUrl(client));
    const auto answer =
        requestTokens(connection, url, form.getString(false), REFRESH_ACCESS_TOKEN_LABEL, true, generation);
    const auto& [result, answerText, endpointUnknown, replaced] = answer;
    const auto outcome = result.get_outcome();
    if (endpointUnknown || replaced || outcome == NetworkRequestOutcome::OK) return result;
    // Any 400 counts as a refusal here, without a look at the body: what is lost is just the
    // tokens, not the username and password.
    const bool refused = outcome == NetworkRequestOutcome::HTTP_STATUS_BAD_REQUEST ||
                         outcome == NetworkRequestOutcome::HTTP_STATUS_UNAUTHORIZED ||
                         outcome == NetworkRequestOutcome::HTTP_STATUS_FORBIDDEN;
    bool replacedMeanwhile = false;
    if (refused) {
        std::lock_guard lock(stateMutex);
        replacedMeanwhile = generation != credentialsGeneration;
        // Drops the header too, so later attendances go straight to the acquisition. After a
        // timeout or server error the tokens stay, and the refresh is tried again.
        if (!replacedMeanwhile) clearTokenHeaders();
    }
    if (replacedMeanwhile) return replacedCredentials();
    Logger::error("Error refreshing access token: [%d] %s", static_cast<int>(outcome),
                  result.get_error_message().c_str());
    if (refused) return failure(NetworkRequestOutcome::HTTP_STATUS_UNAUTHORIZED, answerText);
    return failure(outcome, result.get_error_message());
}

// The caller holds the state mutex, and newCredentials must hold an access token.
void QavraAuthenticationManager::setTokens(const std::shared_ptr<const Oauth2Credentials>& newCredentials,
                                           bool computeExpiry) {
    credentials = newCredentials;
    // The complete header line, since expireAccessTokenIfCurrent and confirmAccessToken compare it
    // with the line a request carried.
    accessTokenHeader = HttpConnection::AUTHORIZATION_BEARER_HEADER + credentials->getAccessToken()->asString();
    // Without computeExpiry the token counts as expired at once and the first attendance refreshes
    // it.
    accessTokenExpiry =
        computeExpiry ? clock->now() + std::chrono::seconds(credentials->getAccessTokenExpiresIn()) - EXPIRY_MARGIN
                      : SteadyClock::TimePoint{};
    // The back-off stays until a request proves the token: a backend that refuses every token, fresh ones too,
    // must not get a token request per request.
    refreshTokenMissing = false;
    // A token without the claim empties the gates, so those of an earlier token do not linger.
    const auto gates = credentials->getFeatureGates();
    replaceFeatureGates(gates.hasValue() ? gates.getValue() : std::unordered_set<std::string>{});
}

// The caller holds the state mutex. The credentials object stays in place; refreshTokenMissing is
// what keeps refreshAccessToken from using its refresh token.
void QavraAuthenticationManager::clearTokenHeaders() {
    accessTokenHeader.clear();
    accessTokenExpiry = SteadyClock::TimePoint{};
    refreshTokenMissing = true;
    replaceFeatureGates({});
}

// The caller holds the state mutex. The next attendance may send at once, and the waits start
// again at one second.
void QavraAuthenticationManager::resetBackOff() {
    attemptCount = 0;
    nextAttemptTime = SteadyClock::TimePoint{};
}

// Runs inside the state mutex when called from setTokens or clearTokenHeaders. The order is state
// mutex first, then this one; the reverse anywhere could deadlock.
void QavraAuthenticationManager::replaceFeatureGates(std::unordered_set<std::string> gates) {
    std::lock_guard lock(featureGatesMutex);
    featureGates = std::move(gates);
    featureGatesUpdated.store(true);
}

std::shared_ptr<const NetworkResponse<void>> QavraAuthenticationManager::setCredentials(const std::string& oauth2Json,
                                                                                        const std::string& clientId) {
    // Tokens without a user: nothing to log in again with once the refresh token runs out.
    return QavraAuthenticationManager::setCredentials(oauth2Json, std::string(), std::string(), clientId);
}

// Installs tokens handed in as JSON, with a user to fall back on. The text is parsed before the
// lock, so invalid JSON changes nothing and the current login goes on.
std::shared_ptr<const NetworkResponse<void>> QavraAuthenticationManager::setCredentials(const std::string& oauth2Json,
                                                                                        const std::string& user,
                                                                                        const std::string& secret,
                                                                                        const std::string& clientId) {
    auto parsed = Oauth2Credentials::parse(oauth2Json, true);
    if (parsed->get_outcome() != NetworkRequestOutcome::OK) {
        return std::make_shared<const NetworkResponse<void>>(parsed->get_outcome(), parsed->get_error_message());
    }
    {
        std::lock_guard lock(stateMutex);
        // How long ago these tokens were issued is unknown here, so "expires_in" is not trusted
        // and the first authenticated request refreshes.
        setTokens(parsed->get_result(), false);
        resetBackOff();
        // Makes answers to requests sent with the former credentials stale; each change of
        // credentials has to do this under the same lock as the change.
        ++credentialsGeneration;
        username = StringHelper::toLower(std::string(user));
        password = secret;
        clientCredentialsMode = false;
        oauthClient = clientId;
    }
    loggedIn.store(false);
    return std::make_shared<const NetworkResponse<void>>();
}

// Stores a login without contacting the server; the next attendance finds no header and acquires a
// token with it.
void QavraAuthenticationManager::setCredentials(const std::string& user, const std::string& secret,
                                                const std::string& clientId) {
    {
        std::lock_guard lock(stateMutex);
        clearTokenHeaders();
        resetBackOff();
        ++credentialsGeneration;
        username = StringHelper::toLower(std::string(user));
        password = secret;
        clientCredentialsMode = false;
        oauthClient = clientId;
    }
    loggedIn.store(false);
}

// Switches to client mode: the secret takes the password's place, and acquireAccessToken then
// sends no username.
void QavraAuthenticationManager::setClientCredentials(const std::string& clientId, const std::string& clientSecret) {
    {
        std::lock_guard lock(stateMutex);
        clearTokenHeaders();
        resetBackOff();
        ++credentialsGeneration;
        oauthClient = clientId;
        password = clientSecret;
        clientCredentialsMode = true;
    }
    loggedIn.store(false);
}

// Forgets the login. A token request still under way cannot bring it back, because its generation
// no longer matches.
void QavraAuthenticationManager::resetCredentials() {
    {
        std::lock_guard lock(stateMutex);
        clearTokenHeaders();
        resetBackOff();
        ++credentialsGeneration;
        username.clear();
        password.clear();
        oauthClient.clear();
        clientCredentialsMode = false;
    }
    loggedIn.store(false);
}

// Hands each change of the gates to one caller. False leaves the argument untouched; true replaces
// it, possibly with an empty set.
bool QavraAuthenticationManager::consumeFeatureGateUpdate(std::unordered_set<std::string>& gates) {
    // A cheap look without the lock for the common case; the exchange below decides between
    // callers that both got past it.
    if (!featureGatesUpdated.load()) return false;
    std::lock_guard lock(featureGatesMutex);
    const bool updated = featureGatesUpdated.exchange(false);
    // Leaves the caller's old set in the member, which is harmless: it is not read until
    // replaceFeatureGates has overwritten it.
    if (updated) gates.swap(featureGates);
    return updated;
}

// Keeps weak references, so registering does not extend a listener's life. Registering the same
// object twice has no effect, and dead entries met on the way are removed.
void QavraAuthenticationManager::registerTokenRefreshListener(std::weak_ptr<TokenRefreshListener> listener) {
    auto candidate = listener.lock();
    if (!candidate) return;
    std::lock_guard lock(listenersMutex);
    for (auto it = tokenRefreshListeners.begin(); it != tokenRefreshListeners.end();) {
        auto live = it->lock();
        if (!live) {
            it = tokenRefreshListeners.erase(it);
        } else if (live == candidate) {
            return;
        } else {
            ++it;
        }
    }
    tokenRefreshListeners.push_back(std::move(listener));
}

// Expires the token first, so that a listener woken here finds it in need of attention. The
// refresh itself is left to a later attendance.
void QavraAuthenticationManager::requestProactiveRefresh() {
    setAccessTokenAsExpired();
    std::vector<std::weak_ptr<TokenRefreshListener>> listeners;
    {
        std::lock_guard lock(listenersMutex);
        // Copied so that the listeners run without this mutex; one that registers a listener from
        // its callback would otherwise lock it twice.
        listeners = tokenRefreshListeners;
    }
    for (auto& weak : listeners) {
        if (auto listener = weak.lock()) listener->onTokenRefreshRequested();
    }
}

}  // namespace qavra_network
