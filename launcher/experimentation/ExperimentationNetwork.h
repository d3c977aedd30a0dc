#pragma once
#include <string>
#include <vector>

#include "QavraNetwork/QavraNetwork.h"

namespace QavraLauncherExperimentation {

using FeatureRequest = qavra::protobuf::experimentation::FeatureRequest;
using FeatureResponse = qavra::protobuf::experimentation::FeatureResponse;

// The network library's public functions that the experimentation client uses. The launcher
// takes LibraryNetwork(); tests wrap it to watch what reaches the library.
class ExperimentationNetwork {
public:
    virtual ~ExperimentationNetwork() = default;
    virtual void initialize(const std::string& serverUrl, const std::string& caBundlePath,
                            const qavra_network::NetworkClientOptions& options) = 0;
    virtual void initializeTelemetry() = 0;
    virtual qavra_network::NetworkResponseFuture<FeatureResponse> featureResponse(const FeatureRequest& request) = 0;
    virtual qavra_network::NetworkResponseFuture<FeatureResponse> featureResponseByMachineId(
        const FeatureRequest& request) = 0;
    virtual void sendAnalyticsEvent(const std::string& name, const std::vector<std::string>& properties) = 0;
    virtual std::string version() = 0;
    virtual std::string machineId() = 0;
    virtual qavra_network::NetworkResponseFuture<std::string> logInWithAccessTokenJson(const std::string& tokenJson) = 0;
    virtual qavra_network::NetworkResponseFuture<qavra::protobuf::PlayerProfile> myProfile() = 0;
    virtual void logOut() = 0;
};

// Forwards to the library's free functions; lives for the whole process.
ExperimentationNetwork& LibraryNetwork();

}  // namespace QavraLauncherExperimentation
