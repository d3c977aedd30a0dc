#pragma once
#include <memory>

#include "http/oauth2/AuthenticationManager.h"
#include "qavra_protocol.pb.h"
#include "service/WorldAttributeService.h"

namespace qavra_network {

// Runs on the TCP client's loop through the world-attribute service.
// A token-refresh attribute makes the authentication manager refresh the access token at once.
class FeatureGateWorldAttributeListener : public WorldAttributeService::Listener {
public:
    explicit FeatureGateWorldAttributeListener(std::shared_ptr<AuthenticationManager> authenticationManager);
    void handleWorldAttribute(const qavra::protobuf::WorldAttribute& attribute) override;

private:
    std::shared_ptr<AuthenticationManager> authenticationManager;
    bool initialized = false;
};

}  // namespace qavra_network
