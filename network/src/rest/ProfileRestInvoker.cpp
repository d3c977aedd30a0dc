/*
 * Writes a player profile to the service with a PUT request and reports success through an
 * optional callback on the worker. Independently of that, it holds a weak reference to the session
 * state, replaced under a mutex.
 */
#include "rest/ProfileRestInvoker.h"

#include "rest/OpaqueReplies.h"

namespace qavra_network {

NetworkResponseFuture<void> ProfileRestInvoker::updateProfile(const qavra::protobuf::PlayerProfile& profile,
                                                              bool inGameFieldsOnly, std::function<void()> onSuccess) {
    static const std::string label = "Update Profile";
    static const std::string gameFieldsLabel = "Update Profile Game Fields Concurrent";
    return push<void>(
        [this, profile, inGameFieldsOnly, onSuccess](HttpConnection& connection) {
            // The base URL ends in a slash, so the id follows directly: player 42 gives "42", or
            // "42/in-game-fields" for the partial update. Reading it through this means the
            // invoker must outlive the queued task.
            const std::string url = getBaseUrl() + std::to_string(static_cast<int64_t>(profile.player_id())) +
                                    (inGameFieldsOnly ? "/in-game-fields" : "");
            auto response = HttpHelper::convertToVoidResponse(
                connection.performPut(url, rest::PROTOBUF_CONTENT_TYPE, HttpHelper::protobufToCharVector(profile),
                                      rest::NO_ACCEPT, inGameFieldsOnly ? gameFieldsLabel : label, false));
            // Calling an empty std::function would throw, hence the second test.
            if (response->get_outcome() == NetworkRequestOutcome::OK && onSuccess) onSuccess();
            return response;
        },
        rest::RequestFlags::authenticated());
}

void ProfileRestInvoker::setGlobalState(std::weak_ptr<const GlobalState> state) {
    std::lock_guard lock(globalStateMutex);
    globalState = std::move(state);
}

}  // namespace qavra_network
