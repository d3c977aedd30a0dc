#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QavraNetwork/NetworkClientOptions.h"
#include "QavraNetwork/NetworkResponse.h"
#include "http/oauth2/AuthenticationManager.h"
#include "machine-id/MachineIdProvider.h"
#include "qavra_protocol.pb.h"
#include "rest/ExperimentsRestInvoker.h"
#include "rest/RestInvoker.h"
#include "service/GlobalState.h"

namespace qavra_network {

// Thread-safe: any thread calls; the requests and both callbacks run on a worker of the sequential queue; the
// relay secret is guarded by secretMutex.
// The user service's session endpoints: log-in with the relay secret, log-out and the password-reset e-mail.
class AuthServerRestInvoker : private rest::RestInvoker {
public:
    // Fills key with a new relay key from a cryptographically secure source and answers true, or answers false
    // with the failing call in errorText. The relay codec's key generation is of this shape.
    using RelayKeyGenerator = std::function<bool(std::string& key, std::string& errorText)>;

    static constexpr std::size_t RELAY_SECRET_SIZE = 16;

    // What the log-in callback receives; the facade builds the session from it.
    struct OnLoggedInInfo {
        OnLoggedInInfo(std::string sessionId, const qavra::protobuf::PerSessionInfo& perSessionInfo,
                       GlobalState::EncryptionInfo encryptionInfo, const qavra::protobuf::EconomyConfig& economyConfig)
            : sessionId(std::move(sessionId)),
              perSessionInfo(perSessionInfo),
              encryptionInfo(std::move(encryptionInfo)),
              economyConfig(economyConfig) {}

        std::string sessionId;
        qavra::protobuf::PerSessionInfo perSessionInfo;
        GlobalState::EncryptionInfo encryptionInfo;
        qavra::protobuf::EconomyConfig economyConfig;
    };
    using LoggedInCallback = std::function<void(const OnLoggedInInfo&)>;
    using LoggedOutCallback = std::function<void()>;

    AuthServerRestInvoker(std::shared_ptr<MachineIdProvider> machineIdProvider,
                          std::shared_ptr<AuthenticationManager> authenticationManager,
                          const std::shared_ptr<QavraHttpConnectionManager>& sequentialManager,
                          std::shared_ptr<ExperimentsRestInvoker> experiments, std::string serverUrl,
                          RelayKeyGenerator relayKeyGenerator = generateRelayKey);

    // Payload on success: the OAuth2 credentials text. The callback runs before the logged-in flag is set.
    NetworkResponseFuture<std::string> logIn(const std::vector<std::string>& analyticsPairs,
                                             const LoginOptions& options, const LoggedInCallback& callback);
    // Payload on success: the credentials text after they were reset.
    NetworkResponseFuture<std::string> logOut(const LoggedOutCallback& callback);
    NetworkResponseFuture<void> resetPassword(const std::string& email);

    // Makes a relay secret when there is none; every log-in replaces it with a new one of its own.
    void defineSecretKey();
    std::string getSecretKey() const;

    // 16 bytes from OpenSSL's generator.
    static bool generateRelayKey(std::string& key, std::string& errorText);

private:
    std::shared_ptr<const NetworkResponse<std::string>> doLogIn(HttpConnection& connection,
                                                                const std::vector<std::string>& analyticsPairs,
                                                                const LoginOptions& options,
                                                                const LoggedInCallback& callback);
    std::shared_ptr<const NetworkResponse<std::string>> processLogInResponse(
        const std::shared_ptr<const NetworkResponse<qavra::protobuf::LoginResponse>>& response,
        const std::string& sessionId, const std::string& secret, const LoggedInCallback& callback);
    qavra::protobuf::LoginRequest buildLoginRequest(const std::vector<std::string>& analyticsPairs,
                                                    const LoginOptions& options, const std::string& relaySecret) const;
    // A new secret for this log-in, kept as the current one; empty (and logged) when none could be made.
    std::string renewSecretKey();
    std::string makeSecretKey() const;
    std::shared_ptr<const NetworkResponse<std::string>> doLogOut(HttpConnection& connection,
                                                                 const LoggedOutCallback& callback);

    const std::shared_ptr<MachineIdProvider> machineIdProvider;
    const std::shared_ptr<AuthenticationManager> authenticationManager;
    const std::shared_ptr<ExperimentsRestInvoker> experiments;
    const RelayKeyGenerator relayKeyGenerator;

    mutable std::mutex secretMutex;
    std::string relaySecret;  // empty, or exactly RELAY_SECRET_SIZE raw bytes
};

}  // namespace qavra_network
