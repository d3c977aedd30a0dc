/*
 * Turns a REFRESH_PLAYER_TOKEN world attribute into a proactive refresh request and ignores other
 * types.
 */
#include "session/FeatureGateWorldAttributeListener.h"

#include <utility>

#include "util/Logger.h"

namespace qavra_network {

// The flag is taken from the member because the parameter has been moved from by then. A null
// manager leaves a listener that ignores every attribute instead of failing.
FeatureGateWorldAttributeListener::FeatureGateWorldAttributeListener(
    std::shared_ptr<AuthenticationManager> authenticationManager)
    : authenticationManager(std::move(authenticationManager)), initialized(this->authenticationManager != nullptr) {
    if (!initialized) {
        Logger::warn("FeatureGateWorldAttributeListener cannot be initialized; authenticationManager is null");
    }
}

void FeatureGateWorldAttributeListener::handleWorldAttribute(const qavra::protobuf::WorldAttribute& attribute) {
    if (!initialized || attribute.type() != qavra::protobuf::WorldAttribute::REFRESH_PLAYER_TOKEN) return;
    Logger::debug("Received REFRESH_PLAYER_TOKEN world attribute, triggering token refresh");
    authenticationManager->requestProactiveRefresh();
}

}  // namespace qavra_network
