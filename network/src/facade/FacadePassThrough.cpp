/*
 * Forwards the game's calls to whichever service is currently present: the phone companion
 * controller, the UDP and TCP clients, the clocks, the session state or the relay client. Sending
 * to the phone needs a connected and paired controller, while settings and polling from it just
 * need a controller to exist. When a service is missing, the caller gets an outcome code, false,
 * zero, an empty or default value, or a refused future, and void calls do nothing. The pop methods
 * are for polling, with false meaning that nothing was handed out this time.
 */
#include "companion/AuxiliaryController.h"
#include "facade/GuardAnswers.h"
#include "facade/NetworkClientImpl.h"
#include "rest/RelayServerRestInvoker.h"
#include "service/GlobalState.h"
#include "service/WorldAttributeService.h"
#include "service/WorldClockService.h"

namespace qavra_network {

// Each call reads a member once and works on that copy, so a log-out meanwhile cannot free it under the call.
std::shared_ptr<AuxiliaryController> NetworkClientImpl::pairedController() const {
    auto controller = auxiliaryController.load();
    // Tests and returns the same copy, so a caller cannot check one controller and then send
    // through another. The link can still drop after this test.
    return controller && controller->connected_.load() && controller->paired_.load() ? controller : nullptr;
}

bool NetworkClientImpl::isPairedToPhone() {
    const auto controller = auxiliaryController.load();
    return controller && controller->connected_.load() && controller->paired_.load();
}

NetworkRequestOutcome NetworkClientImpl::setTeleportingAllowed(bool allowed) {
    const auto controller = auxiliaryController.load();
    // A controller is created for a player id, hence this outcome when there is none. Pairing is
    // not required: the flag is stored in the controller whether or not a phone is connected.
    if (!controller) return NetworkRequestOutcome::NO_PLAYER_ID_YET;
    controller->teleporting_allowed_.store(allowed);
    return NetworkRequestOutcome::OK;
}

NetworkRequestOutcome NetworkClientImpl::setVideoReadyToSave(bool ready) {
    const auto controller = auxiliaryController.load();
    if (!controller) return NetworkRequestOutcome::NO_PLAYER_ID_YET;
    controller->video_ready_to_save_.store(ready);
    return NetworkRequestOutcome::OK;
}

// Forms a whole method body: it declares a local, returns early when no phone is paired, and
// leaves the last semicolon to the place of use. OK means that the call was made, not that the
// phone received anything, as a result of the controller's method would be ignored. Methods that
// must report such a result are written out below instead.
#define QAVRA_TO_PAIRED_PHONE(call)                                              \
    const auto controller = pairedController();                                  \
    if (!controller) return NetworkRequestOutcome::NOT_PAIRED_TO_PHONE;          \
    controller->call;                                                            \
    return NetworkRequestOutcome::OK

NetworkRequestOutcome NetworkClientImpl::sendRiderListEntries(
    const std::list<qavra::protobuf::RiderListEntry>& entries) {
    QAVRA_TO_PAIRED_PHONE(send_rider_list_entries(entries));
}

NetworkRequestOutcome NetworkClientImpl::sendPlayerProfile(const qavra::protobuf::PlayerProfile& profile) {
    QAVRA_TO_PAIRED_PHONE(send_player_profile(profile));
}

NetworkRequestOutcome NetworkClientImpl::sendAutomationResponse(const qavra::protobuf::AutomationResponse& response) {
    QAVRA_TO_PAIRED_PHONE(send_automation_response(response));
}

NetworkRequestOutcome NetworkClientImpl::sendSetPowerUpCommand(const std::string& text, const std::string& color,
                                                               const std::string& textColor, int powerUpId) {
    // The commas do not split the macro argument, because they stand inside the call's own
    // parentheses.
    QAVRA_TO_PAIRED_PHONE(send_set_power_up_command(text, color, textColor, powerUpId));
}

NetworkRequestOutcome NetworkClientImpl::sendActivatePowerUpCommand(int powerUpId, uint32_t timerInSeconds) {
    QAVRA_TO_PAIRED_PHONE(send_activate_power_up_command(powerUpId, timerInSeconds));
}

NetworkRequestOutcome NetworkClientImpl::sendClearPowerUpCommand() {
    QAVRA_TO_PAIRED_PHONE(send_clear_power_up_command());
}

NetworkRequestOutcome NetworkClientImpl::sendSocialPlayerAction(const qavra::protobuf::SocialPlayerAction& action) {
    QAVRA_TO_PAIRED_PHONE(send_social_player_action(action));
}

NetworkRequestOutcome NetworkClientImpl::sendMobileAlert(const qavra::protobuf::MobileAlert& alert) {
    QAVRA_TO_PAIRED_PHONE(send_mobile_alert(alert));
}

NetworkRequestOutcome NetworkClientImpl::sendMobileAlertCancelCommand(const qavra::protobuf::MobileAlert& alert) {
    QAVRA_TO_PAIRED_PHONE(send_mobile_alert_cancel_command(alert));
}

NetworkRequestOutcome NetworkClientImpl::sendBlePeripheralRequest(const qavra::protobuf::BLEPeripheralRequest& request) {
    QAVRA_TO_PAIRED_PHONE(send_ble_peripheral_request(request));
}

NetworkRequestOutcome NetworkClientImpl::sendCustomizeActionButtonCommand(uint32_t actionId, uint32_t position,
                                                                          const std::string& text,
                                                                          const std::string& iconUrl, bool hide) {
    QAVRA_TO_PAIRED_PHONE(send_customize_action_button_command(actionId, position, text, iconUrl, hide));
}

NetworkRequestOutcome NetworkClientImpl::sendDefaultActivityNameCommand(const std::string& name) {
    QAVRA_TO_PAIRED_PHONE(send_default_activity_name(name));
}

NetworkRequestOutcome NetworkClientImpl::sendGamePacket(const std::string& bytes, bool sendNow) {
    QAVRA_TO_PAIRED_PHONE(send_game_packet(bytes, sendNow));
}

#undef QAVRA_TO_PAIRED_PHONE

// Returns the controller's own outcome, so a failure after the pairing check reaches the caller,
// unlike in the macro-based methods.
NetworkRequestOutcome NetworkClientImpl::sendImageToMobileApp(const std::string& filePath,
                                                              const std::string& imageName) {
    const auto controller = pairedController();
    if (!controller) return NetworkRequestOutcome::NOT_PAIRED_TO_PHONE;
    return controller->send_image_to_mobile_app(filePath, imageName);
}

// Sends one piece per call and keeps no position between calls, so the caller cuts the video and
// supplies the offset and total size. The pairing is checked anew for each chunk, and a video can
// therefore fail midway.
NetworkRequestOutcome NetworkClientImpl::sendVideoChunkToMobileApp(const std::string& chunk, unsigned long totalSize,
                                                                   unsigned long offset, const std::string& videoName) {
    const auto controller = pairedController();
    if (!controller) return NetworkRequestOutcome::NOT_PAIRED_TO_PHONE;
    return controller->send_video_chunk_to_mobile_app(chunk, totalSize, offset, videoName);
}

// Does not ask for pairing, so a dropped link alone does not stop the game from polling the
// controller.
bool NetworkClientImpl::popPhoneToGameCommand(std::shared_ptr<const qavra::protobuf::PhoneToGameCommand>& command) {
    const auto controller = auxiliaryController.load();
    return controller && controller->pop_phone_to_game_command(command);
}

bool NetworkClientImpl::motionData(Motion& motion) {
    const auto controller = auxiliaryController.load();
    return controller && controller->motion_data(motion);
}

// Hands out at most one message per call, asking UDP first and TCP when UDP had none. While UDP
// keeps delivering, TCP messages wait, so a caller should repeat the call until it returns false
// to drain both.
bool NetworkClientImpl::popServerToClient(std::shared_ptr<const qavra::protobuf::ServerToClient>& message) {
    if (!loggedIn.load()) return false;
    if (const auto udp = udpClient.load(); udp && udp->popServerToClient(message)) return true;
    const auto tcp = tcpClient.load();
    return tcp && tcp->popServerToClient(message);
}

bool NetworkClientImpl::popPlayerIdWithUpdatedProfile(long long& playerId) {
    if (!loggedIn.load()) return false;
    // These ids come from UDP alone; there is no TCP fallback as in popServerToClient.
    const auto udp = udpClient.load();
    return udp && udp->popPlayerIdWithUpdatedProfile(playerId);
}

bool NetworkClientImpl::popWorldAttribute(std::shared_ptr<const qavra::protobuf::WorldAttribute>& attribute) {
    if (!loggedIn.load()) return false;
    const auto attributes = worldAttributes.load();
    return attributes && attributes->popWorldAttribute(attribute);
}

// Zero is also the answer when there is no world clock, so callers should not take it for a real
// time.
int64_t NetworkClientImpl::worldTime() {
    const auto clock = worldClock.load();
    return clock ? clock->getWorldTime() : 0;
}

// Zero can mean a missing clock rather than a very fast connection.
int64_t NetworkClientImpl::roundTripLatencyInMilliseconds() {
    const auto clock = worldClock.load();
    return clock ? clock->getRoundTripLatencyInMilliseconds() : 0;
}

// Reads networkClock, which is separate from the world clock behind worldTime, and counts in
// seconds.
long NetworkClientImpl::networkTime() {
    const auto clock = networkClock.load();
    return clock ? static_cast<long>(clock->getNetworkTimeInSeconds()) : 0;
}

// Resets the UDP client in place: it stays the current client, and TCP is not touched.
void NetworkClientImpl::returnToHome() {
    if (const auto udp = udpClient.load()) udp->reset();
}

NetworkResponseFuture<qavra::protobuf::LateJoinInformation> NetworkClientImpl::getLateJoinInformation(
    long long eventSubgroupId) {
    // relayServerClient is a slot that must exist here, while its content may be null; that case
    // is answered as not logged in.
    const auto relayClient = relayServerClient->load();
    if (!relayClient) {
        return guard::answer<NetworkResponseFuture<qavra::protobuf::LateJoinInformation>>(guard::Answer::LOGIN);
    }
    return relayClient->getLateJoinInformation(eventSubgroupId);
}

std::string NetworkClientImpl::getPublicId() {
    const auto state = sessionState.load();
    return state ? state->getPublicId() : std::string();
}

qavra::protobuf::EconomyConfig NetworkClientImpl::getEconomyConfig() {
    // Built once, on the first call, and copied to callers that have no session, who thus get a
    // config with its fields unset instead of an error.
    static const qavra::protobuf::EconomyConfig defaultConfig;
    const auto state = sessionState.load();
    return state ? state->getEconomyConfig() : defaultConfig;
}

void NetworkClientImpl::setActivityId(long long id) {
    // Without a session the id is dropped, not kept for a later one.
    if (const auto state = sessionState.load()) state->setActivityId(id);
}

void NetworkClientImpl::clearActivityId() {
    if (const auto state = sessionState.load()) state->clearActivityId();
}

// Applies the same limit as the request methods: 1 is the lowest valid id, and 0 is as invalid as
// a negative one.
bool NetworkClientImpl::isPlayerIdInvalid(long long playerId) {
    return playerId <= 0;
}

}  // namespace qavra_network
