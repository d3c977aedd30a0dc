#include "QavraNetwork/QavraNetwork.h"

#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include "LibInfo.h"
#include "QavraNetwork/NetworkClient.h"
#include "facade/GuardAnswers.h"
#include "facade/NetworkClientImpl.h"
#include "machine-id/MachineIdProvider.h"
#include "util/Logger.h"

namespace qavra_network {

namespace {

// The process-wide client. Made after the logger, so the client still held at exit is destroyed before it.
// The caller serialises initialisation and shutdown against every other call.
struct ClientSlot {
    ClientSlot() { Logger::getLogger(); }
    std::unique_ptr<NetworkClient> client;
};

ClientSlot& slot() {
    static ClientSlot instance;
    return instance;
}

NetworkClient* client() {
    return slot().client.get();
}

// Texts handed out by reference live here for the rest of the process: a session id outlives its log-out and
// a machine id the provider that a later override replaces. Any thread.
const std::string& keep(const std::string& text) {
    static std::mutex& mutex = *new std::mutex;
    static std::set<std::string>& texts = *new std::set<std::string>;
    std::lock_guard lock(mutex);
    return *texts.insert(text).first;
}

}  // namespace

NetworkRequestOutcome initialize_qavra_network(const std::string& serverUrl, const std::string& caBundlePath,
                                               const std::function<void(char*)>& loggingFunction,
                                               const std::string& clientVersion, const std::string& machineIdOverride,
                                               const NetworkClientOptions& options) {
    try {
        NetworkClient::globalInitialize();
        auto fresh = std::make_unique<NetworkClient>(machineIdOverride);
        // The previous client goes while the slot already holds the new, still uninitialised one.
        slot().client = std::move(fresh);
        slot().client->initialize(serverUrl, caBundlePath, loggingFunction, clientVersion, options);
        return NetworkRequestOutcome::OK;
    } catch (const std::exception& failure) {
        try {
            Logger::error("Failed to initialize WEX: %s", failure.what());
        } catch (...) {
            // A sink that throws loses this line; the caller still gets its answer.
        }
        return NetworkRequestOutcome::INITIALIZATION_FAILED;
    } catch (...) {
        // Whatever a caller's sink or a dependency throws stays on this side of the interface.
        try {
            Logger::error("Failed to initialize WEX: %s", "unknown exception");
        } catch (...) {
        }
        return NetworkRequestOutcome::INITIALIZATION_FAILED;
    }
}

void shutdown_qavra_network() {
    slot().client.reset();
    NetworkClient::globalCleanup();
}

void register_logging_function(const std::function<void(const char*)>& loggingFunction) {
    std::function<void(char*)> wrapper;
    if (loggingFunction) wrapper = [loggingFunction](char* text) { loggingFunction(text); };
    if (auto* current = client()) current->registerLoggingFunction(wrapper);
}

const std::string& get_version() {
    return NetworkClientImpl::getVersion();
}

const std::string& machine_id() {
    return keep(MachineIdProviderFactory::instance("")->getValue());
}

const std::string& get_session_id() {
    auto* current = client();
    return keep(current ? current->getSessionId() : std::string());
}

std::string to_iso_8601(long seconds) {
    return NetworkClientImpl::toIso8601(seconds);
}

long from_iso_8601(const std::string& text) {
    return NetworkClientImpl::fromIso8601(text);
}

ValidationErrorCode validate_property(ProfileProperties property, const std::string& value) {
    return NetworkClientImpl::validateProperty(property, value);
}

std::list<ValidationErrorCode> parse_validation_error_message(const std::string& errorMessage) {
    return NetworkClientImpl::parseValidationErrorMessage(errorMessage);
}

NetworkResponseFuture<std::string> log_in_with_email_and_password(const std::string& email, const std::string& password,
                                                                  const LoginOptions& loginOptions,
                                                                  const std::string& clientId) {
    auto* current = client();
    if (!current) return guard::answer<NetworkResponseFuture<std::string>>(guard::Answer::INIT);
    return current->logInWithEmailAndPassword(email, password, loginOptions, clientId);
}

#define QAVRA_DEFINE_FREE_FUNCTION(name, method, R, answerKind, ...) \
    R name(QAVRA_API_PARAMS(__VA_ARGS__)) {                          \
        auto* current = client();                                    \
        if (!current) return guard::answer<R>(guard::Answer::INIT);  \
        return current->method(QAVRA_API_ARGS(__VA_ARGS__));         \
    }
QAVRA_NETWORK_API(QAVRA_DEFINE_FREE_FUNCTION)
#undef QAVRA_DEFINE_FREE_FUNCTION

}  // namespace qavra_network
