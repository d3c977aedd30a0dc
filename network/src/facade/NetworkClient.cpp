/*
 * Puts the public client in front of the implementation object, which it owns through a unique
 * pointer. Calls are forwarded to that object, and where a method finds the pointer empty it
 * returns a neutral value or the not-initialized answer. Request methods from the shared interface
 * list are generated by a macro, while the few with other needs are written out by hand.
 */
#include "QavraNetwork/NetworkClient.h"

#include "facade/GuardAnswers.h"
#include "facade/NetworkClientImpl.h"
#include "http/CurlHttpConnectionFactory.h"
#include "machine-id/MachineIdProvider.h"

namespace qavra_network {

NetworkClient::NetworkClient(const std::string& machineIdOverride)
    : impl(std::make_unique<NetworkClientImpl>(MachineIdProviderFactory::instance(machineIdOverride),
                                               std::make_shared<CurlHttpConnectionFactory>())) {}

NetworkClient::~NetworkClient() {
    // The member is empty while the facade stops, so a late call answers instead of reaching a half-gone facade.
    auto facade = std::move(impl);
    // Runs the facade's destructor while impl is already null, since moving from a unique pointer
    // empties it.
    facade.reset();
}

int NetworkClient::globalInitialize() {
    return NetworkClientImpl::globalInitialize();
}

void NetworkClient::globalCleanup() {
    NetworkClientImpl::globalCleanup();
}

void NetworkClient::initialize(const std::string& serverUrl, const std::string& caBundlePath,
                               const std::function<void(char*)>& loggingFunction, const std::string& clientVersion,
                               const NetworkClientOptions& options) {
    impl->initialize(serverUrl, caBundlePath, loggingFunction, clientVersion, options);
}

void NetworkClient::registerLoggingFunction(const std::function<void(char*)>& loggingFunction) {
    if (impl) impl->registerLoggingFunction(loggingFunction);
}

const NetworkClientOptions& NetworkClient::getOptions() const {
    // The method returns a reference, so the fallback has to be static; a local object would be
    // gone when the caller reads it.
    static const NetworkClientOptions defaults;
    return impl ? impl->getOptions() : defaults;
}

long long NetworkClient::getPlayerId() {
    return impl ? impl->getPlayerId() : 0;
}

std::string NetworkClient::getSessionId() {
    return impl ? impl->getSessionId() : std::string();
}

NetworkResponseFuture<std::string> NetworkClient::logInWithClientCredentials(
    const std::string& clientId, const std::string& clientSecret, const std::vector<std::string>& analyticsPairs,
    const LoginOptions& loginOptions) {
    if (!impl) return guard::answer<NetworkResponseFuture<std::string>>(guard::Answer::INIT);
    return impl->logInWithClientCredentials(clientId, clientSecret, analyticsPairs, loginOptions);
}

// Shorthand for callers without analytics data: it passes an empty list to the longer overload.
NetworkResponseFuture<std::string> NetworkClient::logInWithEmailAndPassword(const std::string& email,
                                                                            const std::string& password,
                                                                            const LoginOptions& loginOptions,
                                                                            const std::string& clientId) {
    return logInWithEmailAndPassword(email, password, {}, loginOptions, clientId);
}

// Ignores the entry's answerKind, because without a facade the reason is the same for each method.
// For example, a bool method then returns false and a NetworkRequestOutcome method returns
// NOT_INITIALIZED.
#define QAVRA_DEFINE_CLIENT_METHOD(name, method, R, answerKind, ...) \
    R NetworkClient::method(QAVRA_API_PARAMS(__VA_ARGS__)) {         \
        if (!impl) return guard::answer<R>(guard::Answer::INIT);     \
        return impl->method(QAVRA_API_ARGS(__VA_ARGS__));            \
    }
// A method added to the interface list gets its forwarding body here, and the implementation must
// offer the same name and parameters or this line fails to compile.
QAVRA_NETWORK_API(QAVRA_DEFINE_CLIENT_METHOD)
#undef QAVRA_DEFINE_CLIENT_METHOD

}  // namespace qavra_network
