#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "qavra_protocol.pb.h"
#include "rest/RestInvoker.h"
#include "service/GlobalState.h"

namespace qavra_network {

// Thread-safe: any thread calls; writes run on the concurrent authenticated queue's workers, each success
// callback on the worker of its request; the session state reference is guarded by globalStateMutex.
// Writes the player's profile back to the profile service.
class ProfileRestInvoker : private rest::RestInvoker {
public:
    ProfileRestInvoker(std::shared_ptr<QavraHttpConnectionManager> concurrentManager, const std::string& serverUrl)
        : RestInvoker(concurrentManager, serverUrl + "/api/profiles/") {}

    // onSuccess runs on the worker, only for outcome 0, before the future becomes ready.
    NetworkResponseFuture<void> updateProfile(const qavra::protobuf::PlayerProfile& profile, bool inGameFieldsOnly,
                                              std::function<void()> onSuccess);
    void setGlobalState(std::weak_ptr<const GlobalState> state);

private:
    std::mutex globalStateMutex;
    std::weak_ptr<const GlobalState> globalState;
};

}  // namespace qavra_network
