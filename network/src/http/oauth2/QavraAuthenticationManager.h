#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "http/oauth2/AuthenticationManager.h"
#include "http/oauth2/Oauth2Credentials.h"
#include "util/SteadyClock.h"

namespace qavra_network {

// Thread-safe. A whole attendance runs under attendanceMutex (taken first); the token state is guarded by
// stateMutex, which is never held while a request is in flight; listeners are called with no lock held.
class QavraAuthenticationManager : public AuthenticationManager {
public:
    static const std::string FIND_AUTHENTICATION_SERVER_LABEL;
    static const std::string ACQUIRE_ACCESS_TOKEN_LABEL;
    static const std::string REFRESH_ACCESS_TOKEN_LABEL;
    static const std::string DEFAULT_BASE_WEB_URL;

    QavraAuthenticationManager(std::shared_ptr<SteadyClock> clock, std::string serverUrl);

    // The token endpoint must be https; plain http is accepted, for loopback addresses only, when this is set.
    void setAllowPlainHttpLoopbackTokenEndpoint(bool allow);

    bool isAccessTokenInvalidOrExpired() const override;
    std::string getAccessTokenHeader() const override;
    std::string getRefreshToken() const override;
    std::string getOauth2CredentialsString() const override;
    std::string getSessionStaleFromToken() const override;
    std::string getSubjectFromToken() const override;
    std::string getOauthClient() const override;
    void setLoggedIn(bool loggedIn) override { this->loggedIn.store(loggedIn); }
    bool isLoggedIn() const override { return loggedIn.load(); }
    NetworkResponse<void> attendToAccessToken(HttpConnection& connection) override;
    void setRequestId(unsigned long long id) override;
    unsigned long long getRequestId() const override;
    unsigned long long takeRequestId() override;
    void setAccessTokenAsExpired() override;
    bool expireAccessTokenIfCurrent(const std::string& refusedAuthorizationLine) override;
    void confirmAccessToken(const std::string& acceptedAuthorizationLine) override;
    void resetCredentials() override;
    std::shared_ptr<const NetworkResponse<void>> setCredentials(const std::string& oauth2Json,
                                                                const std::string& clientId) override;
    void setCredentials(const std::string& username, const std::string& password, const std::string& clientId) override;
    void setClientCredentials(const std::string& clientId, const std::string& clientSecret) override;
    std::shared_ptr<const NetworkResponse<void>> setCredentials(const std::string& oauth2Json,
                                                                const std::string& username,
                                                                const std::string& password,
                                                                const std::string& clientId) override;
    std::string getBaseWebUrl() const override;
    bool consumeFeatureGateUpdate(std::unordered_set<std::string>& gates) override;
    void registerTokenRefreshListener(std::weak_ptr<TokenRefreshListener> listener) override;
    void requestProactiveRefresh() override;

    // The discovered token endpoint; empty until discovered.
    std::string getTokenUrl() const;

private:
    NetworkResponse<void> acquireAccessToken(HttpConnection& connection);
    NetworkResponse<void> refreshAccessToken(HttpConnection& connection);
    NetworkResponse<void> findAuthenticationServer(HttpConnection& connection);
    struct TokenAnswer {
        NetworkResponse<void> result;  // OK once the answer's tokens are kept
        std::string text;              // the post's body or error text, by which the callers judge a refusal
        bool endpointUnknown = false;  // the token endpoint could not be found, so nothing was posted
        bool replaced = false;         // the credentials it was asked with were replaced meanwhile: dropped
    };
    // Posts one token form to the token endpoint, found first when url is empty, and keeps the tokens of a good
    // answer while the credentials of that generation are still the current ones; the caller holds
    // attendanceMutex only.
    TokenAnswer requestTokens(HttpConnection& connection, std::string url, const std::string& form,
                              const std::string& label, bool withRefreshToken, unsigned long long generation);
    // Answers the attendance of credentials that were replaced while their token request was on its way.
    static NetworkResponse<void> replacedCredentials();
    // These run with stateMutex held.
    void setTokens(const std::shared_ptr<const Oauth2Credentials>& newCredentials, bool computeExpiry);
    void clearTokenHeaders();
    void resetBackOff();
    void replaceFeatureGates(std::unordered_set<std::string> gates);
    bool isTokenEndpointAllowed(const std::string& url) const;

    const std::shared_ptr<SteadyClock> clock;
    const std::string authServerInfoUrl;

    mutable std::mutex stateMutex;
    std::shared_ptr<const Oauth2Credentials> credentials;
    std::string accessTokenHeader;
    SteadyClock::TimePoint accessTokenExpiry{};
    unsigned attemptCount = 0;
    SteadyClock::TimePoint nextAttemptTime{};
    bool refreshTokenMissing = true;
    unsigned long long requestId = 1;
    std::string username;
    std::string password;
    std::string oauthClient;
    // Counts the game's changes of credentials: an answer to a request made under an earlier count is not theirs.
    unsigned long long credentialsGeneration = 0;
    std::string tokenUrl;
    bool clientCredentialsMode = false;
    std::string baseWebUrl;
    bool allowPlainHttpLoopback = false;

    std::mutex featureGatesMutex;
    std::unordered_set<std::string> featureGates;
    std::atomic<bool> featureGatesUpdated{false};

    std::atomic<bool> loggedIn{false};

    std::mutex listenersMutex;
    std::vector<std::weak_ptr<TokenRefreshListener>> tokenRefreshListeners;

    std::mutex attendanceMutex;
};

}  // namespace qavra_network
