#pragma once
#include <memory>
#include <string>
#include <unordered_set>

#include "QavraNetwork/NetworkResponse.h"

namespace qavra_network {

class HttpConnection;

// Thread-safe: the request workers of both authenticated queues and the caller's threads use one manager.
// Holds the user's OAuth2 credentials and keeps the access token usable.
class AuthenticationManager {
public:
    // Called with none of the manager's locks held.
    class TokenRefreshListener {
    public:
        virtual ~TokenRefreshListener() = default;
        virtual void onTokenRefreshRequested() = 0;
    };

    virtual ~AuthenticationManager() = default;

    virtual bool isAccessTokenInvalidOrExpired() const = 0;
    virtual std::string getAccessTokenHeader() const = 0;
    virtual std::string getRefreshToken() const = 0;
    virtual std::string getOauth2CredentialsString() const = 0;
    virtual std::string getSessionStaleFromToken() const = 0;
    virtual std::string getSubjectFromToken() const = 0;
    virtual std::string getOauthClient() const = 0;
    virtual void setLoggedIn(bool loggedIn) = 0;
    virtual bool isLoggedIn() const = 0;
    virtual NetworkResponse<void> attendToAccessToken(HttpConnection& connection) = 0;
    virtual void setRequestId(unsigned long long id) = 0;
    virtual unsigned long long getRequestId() const = 0;
    // The next request id, taken atomically: every queue that shares this manager draws from one counter.
    virtual unsigned long long takeRequestId() = 0;
    virtual void setAccessTokenAsExpired() = 0;
    // A refusal speaks for the token its request carried: only when that is the current token does it expire;
    // answers true then.
    virtual bool expireAccessTokenIfCurrent(const std::string& refusedAuthorizationLine) = 0;
    // A request carrying the current token was answered: the token works, and the back-off starts over.
    virtual void confirmAccessToken(const std::string& acceptedAuthorizationLine) = 0;
    virtual void resetCredentials() = 0;
    virtual std::shared_ptr<const NetworkResponse<void>> setCredentials(const std::string& oauth2Json,
                                                                        const std::string& clientId) = 0;
    virtual void setCredentials(const std::string& username, const std::string& password,
                                const std::string& clientId) = 0;
    virtual void setClientCredentials(const std::string& clientId, const std::string& clientSecret) = 0;
    virtual std::shared_ptr<const NetworkResponse<void>> setCredentials(const std::string& oauth2Json,
                                                                        const std::string& username,
                                                                        const std::string& password,
                                                                        const std::string& clientId) = 0;
    virtual std::string getBaseWebUrl() const = 0;
    virtual bool consumeFeatureGateUpdate(std::unordered_set<std::string>& gates) = 0;
    virtual void registerTokenRefreshListener(std::weak_ptr<TokenRefreshListener> listener) = 0;
    virtual void requestProactiveRefresh() = 0;
};

}  // namespace qavra_network
