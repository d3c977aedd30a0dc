#pragma once
// The library's public interface: free functions over one process-wide client. Call
// initialize_qavra_network first; initialisation and shutdown must not run beside any other call.
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "QavraNetwork/NetworkApi.h"
#include "QavraNetwork/ValidationErrorCode.h"

namespace qavra_network {

NetworkRequestOutcome initialize_qavra_network(const std::string& serverUrl, const std::string& caBundlePath,
                                               const std::function<void(char*)>& loggingFunction,
                                               const std::string& clientVersion, const std::string& machineIdOverride,
                                               const NetworkClientOptions& options);
void shutdown_qavra_network();
void register_logging_function(const std::function<void(const char*)>& loggingFunction);

// The returned texts stay valid for the life of the process.
const std::string& get_version();
const std::string& machine_id();
const std::string& get_session_id();

std::string to_iso_8601(long seconds);
long from_iso_8601(const std::string& text);
ValidationErrorCode validate_property(ProfileProperties property, const std::string& value);
std::list<ValidationErrorCode> parse_validation_error_message(const std::string& errorMessage);

// Logs in without analytics pairs.
NetworkResponseFuture<std::string> log_in_with_email_and_password(const std::string& email, const std::string& password,
                                                                  const LoginOptions& loginOptions,
                                                                  const std::string& clientId);

#define QAVRA_DECLARE_FREE_FUNCTION(name, method, R, guard, ...) R name(QAVRA_API_PARAMS(__VA_ARGS__));
QAVRA_NETWORK_API(QAVRA_DECLARE_FREE_FUNCTION)
#undef QAVRA_DECLARE_FREE_FUNCTION

}  // namespace qavra_network
