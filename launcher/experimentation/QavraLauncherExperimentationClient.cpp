// The experimentation client's feature requests and the reading of their variables.
#include "experimentation/QavraLauncherExperimentationClient.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>

using namespace QavraLauncherExperimentation;
using qavra_network::NetworkRequestOutcome;

namespace {

// The value's text by its kind; nothing for a null or unset value.
std::optional<std::string> variableText(const qavra::protobuf::experimentation::Value& value) {
    using Value = qavra::protobuf::experimentation::Value;
    // Used for integers only: a signed 64-bit value takes at most 20 characters plus the
    // terminator.
    char buffer[512];
    switch (value.kind_case()) {
        case Value::kBoolValue:
            return value.bool_value() ? "1" : "0";
        case Value::kIntValue:
            std::snprintf(buffer, sizeof buffer, "%" PRId64, static_cast<std::int64_t>(value.int_value()));
            return std::string(buffer);
        case Value::kDoubleValue: {
            // %f of a huge double needs more than any fixed buffer; ask for the length first.
            const int length = std::snprintf(nullptr, 0, "%f", value.double_value());
            // For 1.5 the measured length is 8 and the text becomes "1.500000". The size + 1 below
            // counts the terminator, which lands on the string's own closing null.
            std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
            std::snprintf(text.data(), text.size() + 1, "%f", value.double_value());
            return text;
        }
        case Value::kStringValue:
            return value.string_value();
        default:
            return std::nullopt;
    }
}

}  // namespace

QavraLauncherExperimentationClient::QavraLauncherExperimentationClient(std::string clientName,
                                                                       ExperimentationNetwork& network)
    : clientName(std::move(clientName)), network_(&network) {}

bool QavraLauncherExperimentationClient::InitNoLogin(std::string serverAddress, std::string applicationFolder) {
    // A repeated call with another address or folder changes nothing.
    if (initialized) return true;
    const std::string caBundle = applicationFolder + "/" + "data/cacert.pem";
    {
        // Opening the file is the whole test; its content is not read. The inner scope closes the
        // stream before the library gets the path, and a failed probe leaves initialized false, so
        // the call can be repeated.
        std::ifstream probe(caBundle);
        if (!probe.is_open()) return false;
    }
    qavra_network::NetworkClientOptions options;
    options.setHttpOnly(true);
    network_->initialize(serverAddress, caBundle, options);
    network_->initializeTelemetry();
    initialized = true;
    return true;
}

// Builds a request for one feature, picks the identity to send and blocks until the answer is
// there. Both public feature queries rest on it and tell a failure (no value) from an answer that
// holds nothing (an empty response).
std::optional<FeatureResponse> QavraLauncherExperimentationClient::requestFeature(
    const char* featureKey, const UserAttributes& attributes) const {
    if (!initialized) return std::nullopt;
    FeatureRequest request;
    // A null key is sent as an empty one, since a null pointer must not be read as a string.
    request.add_params()->set_featurekey(featureKey ? featureKey : "");
    for (const auto& [key, value] : attributes) (*request.mutable_userattributes())[key] = value;
    qavra_network::NetworkResponseFuture<FeatureResponse> future;
    // The id and the endpoint must match: player 42 goes out as "42" through featureResponse,
    // while without a login the machine id goes through featureResponseByMachineId.
    if (IsLoggedIn()) {
        request.set_userid(std::to_string(playerId));
        future = network_->featureResponse(request);
    } else {
        request.set_userid(network_->machineId());
        future = network_->featureResponseByMachineId(request);
    }
    if (!future.valid()) return std::nullopt;
    const auto response = future.get();
    if (!response) return std::nullopt;
    if (response->get_outcome() != NetworkRequestOutcome::OK) {
        SendAnalyticsErrorEvent(response->get_error_message());
        return std::nullopt;
    }
    // Success without a result counts as an answer with zero params. GetFeatureVariables therefore
    // empties the caller's map here, whereas it keeps the map when nullopt comes back.
    if (!response->get_result()) return FeatureResponse();
    return response->get_payload();
}

bool QavraLauncherExperimentationClient::IsFeatureEnabled(const char* featureKey, UserAttributes attributes) const {
    const auto answer = requestFeature(featureKey, attributes);
    // The request carried one feature, so only the first entry is read, and the size check must
    // come before that access.
    if (!answer || answer->params_size() == 0) return false;
    return answer->params(0).enabled();
}

bool QavraLauncherExperimentationClient::GetFeatureVariables(const char* featureKey, UserAttributes attributes,
                                                             FeatureVariables& variables) const {
    const auto answer = requestFeature(featureKey, attributes);
    if (!answer) return false;
    variables.clear();
    if (answer->params_size() == 0) return false;
    for (const auto& [key, value] : answer->params(0).variables().fields()) {
        if (auto text = variableText(value)) {
            variables[key] = std::move(*text);
        } else {
            // A value of an unsupported kind is skipped and the remaining variables are still
            // stored. If every value is skipped, the map ends up empty and the result is false.
            std::printf("[GetFeatureVariables][unknown type]\n");
        }
    }
    return !variables.empty();
}

void QavraLauncherExperimentationClient::SendAnalyticsErrorEvent(std::string message) const {
    // An empty client name turns error events off. With "OSXLauncher" the event is named
    // "OSXLauncherError", and its properties are the label "Message" followed by the text.
    if (clientName.empty()) return;
    network_->sendAnalyticsEvent(clientName + "Error", {"Message", message});
}

std::string QavraLauncherExperimentationClient::GetWEXVersion() const { return network_->version(); }

std::string QavraLauncherExperimentationClient::GetMachineID() const { return network_->machineId(); }

// Two blocking steps: the token login, then the profile that supplies the player id. playerId is
// written only after both succeed, so a failure in either leaves the earlier identity in place.
bool QavraLauncherExperimentationClient::Login(std::string accessTokenJson) {
    if (!initialized) return false;
    auto login = network_->logInWithAccessTokenJson(accessTokenJson);
    const auto loggedIn = login.valid() ? login.get() : nullptr;
    if (!loggedIn) return false;
    if (loggedIn->get_outcome() != NetworkRequestOutcome::OK) {
        SendAnalyticsErrorEvent(loggedIn->get_error_message());
        return false;
    }
    auto profileFuture = network_->myProfile();
    const auto profile = profileFuture.valid() ? profileFuture.get() : nullptr;
    if (!profile) return false;
    if (profile->get_outcome() != NetworkRequestOutcome::OK) {
        SendAnalyticsErrorEvent(profile->get_error_message());
        return false;
    }
    if (!profile->get_result()) return false;
    playerId = static_cast<std::uint64_t>(profile->get_payload().player_id());
    return true;
}

void QavraLauncherExperimentationClient::Logout() {
    if (!IsLoggedIn()) return;
    network_->logOut();
    // Zero means no player, so later feature requests fall back to the machine id. initialized
    // stays true, and no new InitNoLogin is needed.
    playerId = 0;
}
