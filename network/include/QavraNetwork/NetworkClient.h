#pragma once
#include <memory>
#include <string>

#include "QavraNetwork/NetworkApi.h"

namespace qavra_network {

class NetworkClientImpl;

// The handle behind the free functions: owns the facade and forwards every call to it unchanged. Used on the
// threads of its callers; construction, initialize and destruction are serialised by the caller.
class NetworkClient {
public:
    explicit NetworkClient(const std::string& machineIdOverride);
    ~NetworkClient();
    NetworkClient(const NetworkClient&) = delete;
    NetworkClient& operator=(const NetworkClient&) = delete;

    static int globalInitialize();
    static void globalCleanup();

    void initialize(const std::string& serverUrl, const std::string& caBundlePath,
                    const std::function<void(char*)>& loggingFunction, const std::string& clientVersion,
                    const NetworkClientOptions& options);
    void registerLoggingFunction(const std::function<void(char*)>& loggingFunction);
    const NetworkClientOptions& getOptions() const;
    long long getPlayerId();
    // The session id, copied: the session state that holds it may go at any log-out.
    std::string getSessionId();
    NetworkResponseFuture<std::string> logInWithClientCredentials(const std::string& clientId,
                                                                  const std::string& clientSecret,
                                                                  const std::vector<std::string>& analyticsPairs,
                                                                  const LoginOptions& loginOptions);
    NetworkResponseFuture<std::string> logInWithEmailAndPassword(const std::string& email, const std::string& password,
                                                                 const LoginOptions& loginOptions,
                                                                 const std::string& clientId);

#define QAVRA_DECLARE_CLIENT_METHOD(name, method, R, guard, ...) R method(QAVRA_API_PARAMS(__VA_ARGS__));
    QAVRA_NETWORK_API(QAVRA_DECLARE_CLIENT_METHOD)
#undef QAVRA_DECLARE_CLIENT_METHOD

private:
    std::unique_ptr<NetworkClientImpl> impl;
};

}  // namespace qavra_network
