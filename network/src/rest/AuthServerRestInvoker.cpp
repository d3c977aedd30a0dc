/*
 * Opens and closes the player's session with the user service and requests password-reset e-mails.
 * A log-in runs on the queue's worker: doLogIn makes a fresh relay secret and session id, posts
 * them, and processLogInResponse turns the reply into the callback's data and then sets the
 * logged-in flag. Log-out sends the refresh token and drops the credentials whatever the server
 * answers. The current relay secret is shared between threads under secretMutex, yet a log-in
 * works on its own copy, so overlapping log-ins do not mix their keys.
 */
#include "rest/AuthServerRestInvoker.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <utility>

#include "AnalyticsConstants.h"
#include "http/HttpHelper.h"
#include "http/NetworkResponseHelper.h"
#include "rest/OpaqueReplies.h"
#include "util/Logger.h"
#include "util/QueryStringBuilder.h"
#include "util/Uuid.h"

namespace qavra_network {

using rest::RequestFlags;

namespace {
const ContentTypeHeader LOGIN_CONTENT_TYPE{"Content-Type: application/x-protobuf-lite; version=2.0"};
}

AuthServerRestInvoker::AuthServerRestInvoker(std::shared_ptr<MachineIdProvider> machineIdProvider,
                                             std::shared_ptr<AuthenticationManager> authenticationManager,
                                             const std::shared_ptr<QavraHttpConnectionManager>& sequentialManager,
                                             std::shared_ptr<ExperimentsRestInvoker> experiments,
                                             std::string serverUrl, RelayKeyGenerator relayKeyGenerator)
    : RestInvoker(sequentialManager, std::move(serverUrl)),
      machineIdProvider(std::move(machineIdProvider)),
      authenticationManager(std::move(authenticationManager)),
      experiments(std::move(experiments)),
      relayKeyGenerator(std::move(relayKeyGenerator)) {}

bool AuthServerRestInvoker::generateRelayKey(std::string& key, std::string& errorText) {
    // Filled locally first, so key stays untouched on failure.
    std::string bytes(RELAY_SECRET_SIZE, '\0');
    // RAND_bytes reports success as 1 and failure as 0 or -1, so a plain truth test would let -1
    // pass.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
        char text[256] = {};
        // ERR_get_error takes the oldest entry from this thread's error queue, so it must run on
        // the thread where RAND_bytes failed. The text is cut to the buffer and terminated.
        ERR_error_string_n(ERR_get_error(), text, sizeof(text));
        errorText = std::string("RAND_bytes: ") + text;
        return false;
    }
    key = std::move(bytes);
    return true;
}

void AuthServerRestInvoker::defineSecretKey() {
    // Test and fill in one critical section: two callers running at once must share one secret.
    std::lock_guard lock(secretMutex);
    // Empty covers a secret not made yet, a failed attempt and one dropped after a log-in without
    // encryption; in all three cases this call tries again.
    if (!relaySecret.empty()) return;
    relaySecret = makeSecretKey();
}

std::string AuthServerRestInvoker::renewSecretKey() {
    // Every log-in starts the relay channels afresh (connection ids and counters from 0), so it needs a key of
    // its own: under an earlier key the same frame IVs would come again.
    std::lock_guard lock(secretMutex);
    // A failed attempt stores the empty text over the old secret, so an earlier key cannot slip
    // into the new session.
    relaySecret = makeSecretKey();
    // The copy is made before the lock is released, so the caller gets the secret it has just made
    // even if another log-in replaces the member right after.
    return relaySecret;
}

// Callers hold secretMutex, which is not recursive: locking it here, or a generator that calls
// getSecretKey or defineSecretKey, would deadlock. Failure is reported as empty text, not as an
// exception.
std::string AuthServerRestInvoker::makeSecretKey() const {
    std::string key;
    std::string errorText;
    // A missing generator takes the same path, with an empty error text in the log.
    if (!relayKeyGenerator || !relayKeyGenerator(key, errorText)) {
        Logger::error("Failed to get secret key: %s", errorText.c_str());
        return {};
    }
    // Keeps the rule that the secret is empty or exactly 16 bytes: a key of 15 bytes is dropped,
    // not padded.
    if (key.size() != RELAY_SECRET_SIZE) {
        Logger::error("Failed to get secret key: %s", "the key generator gave a key of the wrong size");
        return {};
    }
    return key;
}

// Returns a copy taken under the lock; callers must expect it to be empty.
std::string AuthServerRestInvoker::getSecretKey() const {
    std::lock_guard lock(secretMutex);
    return relaySecret;
}

NetworkResponseFuture<std::string> AuthServerRestInvoker::logIn(const std::vector<std::string>& analyticsPairs,
                                                                const LoginOptions& options,
                                                                const LoggedInCallback& callback) {
    // Arguments are captured by value because the task runs after this call may have returned;
    // this is a bare pointer, so the invoker must outlive the queue's work.
    return push<std::string>(
        [this, analyticsPairs, options, callback](HttpConnection& connection) {
            return doLogIn(connection, analyticsPairs, options, callback);
        },
        RequestFlags::authenticated());
}

// The relaySecret parameter hides the member of that name on purpose of use here: the request
// carries the caller's copy, and no lock is needed.
qavra::protobuf::LoginRequest AuthServerRestInvoker::buildLoginRequest(const std::vector<std::string>& analyticsPairs,
                                                                       const LoginOptions& options,
                                                                       const std::string& relaySecret) const {
    qavra::protobuf::LoginRequest request;
    auto* properties = request.mutable_analytics_event_properties();
    // The list is flat, name then value. Testing i + 1 ignores a name without a value and copes
    // with an empty list: {"a", "1", "b"} gives a=1 alone, as i = 2 fails 3 < 3.
    for (std::size_t i = 0; i + 1 < analyticsPairs.size(); i += 2) {
        auto* property = properties->add_analytics_event_property();
        property->set_property(analyticsPairs[i]);
        property->set_value(analyticsPairs[i + 1]);
    }
    auto* machineId = properties->add_analytics_event_property();
    machineId->set_property(AnalyticsConstants::MACHINE_ID_KEY);
    machineId->set_value(machineIdProvider->getValue());
    // The field stays unset without a secret, so has_relay_secret tells the caller whether there
    // was one.
    if (!relaySecret.empty()) request.set_relay_secret(relaySecret);
    request.set_use_computed_economy_config(options.useComputedEconomyConfig);
    request.set_recompute_economy_config(options.recomputeEconomyConfig);
    request.set_force_simultaneous_login(options.forceSimultaneousLogin);
    request.set_xp_table_version(options.xpTableVersion);
    return request;
}

std::shared_ptr<const NetworkResponse<std::string>> AuthServerRestInvoker::doLogIn(
    HttpConnection& connection, const std::vector<std::string>& analyticsPairs, const LoginOptions& options,
    const LoggedInCallback& callback) {
    static const std::string label = "Log In V2";
    // Held in a local for the whole exchange: the same value goes into the request and on to
    // processLogInResponse. Reading the member again after the reply could pick up another
    // log-in's key.
    const std::string secret = renewSecretKey();
    const std::string sessionId = Uuid::generateAsString();
    // The client picks the session id. It is set on the connection before the POST, and the same
    // id later reaches the callback.
    connection.setSessionIdHeader(sessionId);
    const auto request = buildLoginRequest(analyticsPairs, options, secret);
    if (!request.has_relay_secret()) {
        Logger::error("Failed to get secret key. Cannot log in.");
    }
    // The body carries the relay secret: no copy of this exchange may keep it.
    connection.markNextRequestSensitive();
    // The mark above applies to the next request, so no other request may be placed between the
    // two.
    const auto raw = connection.performPost(getBaseUrl() + "/api/users/login", LOGIN_CONTENT_TYPE,
                                            HttpHelper::protobufToCharVector(request), rest::PROTOBUF_ACCEPT, label,
                                            false);
    return processLogInResponse(HttpHelper::convertToResultResponse<qavra::protobuf::LoginResponse>(raw), sessionId,
                                secret, callback);
}

std::shared_ptr<const NetworkResponse<std::string>> AuthServerRestInvoker::processLogInResponse(
    const std::shared_ptr<const NetworkResponse<qavra::protobuf::LoginResponse>>& response,
    const std::string& sessionId, const std::string& secret, const LoggedInCallback& callback) {
    if (response->get_outcome() != NetworkRequestOutcome::OK) {
        // Any failed log-in drops the stored credentials, a conflict included.
        authenticationManager->resetCredentials();
        // HTTP 409 gets an outcome of its own so that callers can tell an existing session from
        // other failures.
        if (response->get_outcome() == NetworkRequestOutcome::HTTP_STATUS_CONFLICT) {
            return std::make_shared<const NetworkResponse<std::string>>(
                NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS, "User already has a session");
        }
        Logger::error("Couldn't obtain a session id from the server.");
        return NetworkResponseHelper::convertNetworkResponsePtrError<qavra::protobuf::LoginResponse, std::string>(
            response);
    }
    const auto& reply = response->get_payload();
    GlobalState::EncryptionInfo encryption;
    // The session gets the secret this very request carried, whatever another log-in did meanwhile.
    if (reply.has_relay_session_id()) {
        Logger::debug("Server has encryption enabled (relay id %u)", reply.relay_session_id());
        encryption.secret = secret;
    } else {
        Logger::debug("Server has encryption disabled (no relay_session_id in login response)");
        std::lock_guard lock(secretMutex);
        // Clears the shared secret only if it is still this request's. If log-in A sent K1 and B
        // has since stored K2, A's reply without a relay id finds K2 and leaves it alone.
        if (relaySecret == secret) relaySecret.clear();
    }
    // Read in both cases: an unset protobuf field gives its default.
    encryption.relaySessionId = reply.relay_session_id();
    encryption.relaySessionExpiresIn = static_cast<int64_t>(reply.relay_session_expires_in());
    if (reply.has_economy_config()) {
        Logger::info("Economy configuration received from server");
    }
    // info is a local passed by reference, so a callback that needs it later must copy it.
    const OnLoggedInInfo info(sessionId, reply.per_session_info(), std::move(encryption), reply.economy_config());
    if (callback) callback(info);
    authenticationManager->setLoggedIn(true);
    return std::make_shared<const NetworkResponse<std::string>>(
        std::make_shared<std::string>(authenticationManager->getOauth2CredentialsString()));
}

NetworkResponseFuture<std::string> AuthServerRestInvoker::logOut(const LoggedOutCallback& callback) {
    // Checked on the caller's thread before anything is queued. When not logged in, the callback
    // also runs right here, before logOut returns, so the caller must not hold a lock the callback
    // needs.
    if (!authenticationManager->isLoggedIn()) {
        if (callback) callback();
        return NetworkResponseHelper::makeNetworkResponseFuture<std::string>(NetworkRequestOutcome::NOT_LOGGED_IN,
                                                                             "Not logged in");
    }
    // These flags differ from logIn's so that the log-out can still be sent once another session
    // has displaced this one.
    return push<std::string>(
        [this, callback](HttpConnection& connection) { return doLogOut(connection, callback); },
        RequestFlags::authenticatedEvenWhenDisplaced());
}

std::shared_ptr<const NetworkResponse<std::string>> AuthServerRestInvoker::doLogOut(HttpConnection& connection,
                                                                                    const LoggedOutCallback& callback) {
    static const std::string label = "Log Out";
    QueryStringBuilder form;
    form.add("grant_type", "refresh_token");
    // Escaped because the values go into a form body, where a raw & or + would change their
    // meaning. The token must be read here, ahead of the reset below.
    form.add("refresh_token", connection.escapeUrl(authenticationManager->getRefreshToken()));
    form.add("client_id", connection.escapeUrl(authenticationManager->getOauthClient()));
    // The form carries the refresh token.
    connection.markNextRequestSensitive();
    const auto raw = connection.performPost(getBaseUrl() + "/api/users/logout", rest::FORM_CONTENT_TYPE,
                                            form.getString(false), rest::NO_ACCEPT, label, false);
    const auto converted = HttpHelper::convertToVoidResponse(raw);
    // Runs before the outcome is looked at: after a failed request the client is logged out
    // locally too, the callback still fires, and the error is then returned.
    authenticationManager->resetCredentials();
    if (callback) callback();
    if (converted->get_outcome() != NetworkRequestOutcome::OK) {
        return std::make_shared<const NetworkResponse<std::string>>(converted->get_outcome(),
                                                                    converted->get_error_message());
    }
    return std::make_shared<const NetworkResponse<std::string>>(
        std::make_shared<std::string>(authenticationManager->getOauth2CredentialsString()));
}

NetworkResponseFuture<void> AuthServerRestInvoker::resetPassword(const std::string& email) {
    static const std::string label = "Reset Password";
    std::string url = getBaseUrl() + "/api/users/reset-password-email";
    // The finished URL and a copy of the e-mail go into the task, so it does not use the invoker.
    return push<void>(
        [url = std::move(url), email](HttpConnection& connection) {
            // Form data reads a raw + as a space, so an unescaped name such as a+b would arrive as
            // "a b". If escaping yields nothing, the text is sent as given.
            std::string escaped = connection.escapeUrl(email);
            if (escaped.empty()) escaped = email;
            return HttpHelper::convertToVoidResponse(connection.performPut(
                url, rest::FORM_CONTENT_TYPE, "username=" + escaped, rest::NO_ACCEPT, label, false));
        },
        {false, true, false});
}

}  // namespace qavra_network
