#pragma once
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "QavraNetwork/NetworkResponse.h"
#include "rest/ProfileRequestLazyContext.h"
#include "rest/RestServerRestInvoker.h"
#include "service/EventLoop.h"
#include "service/FutureWaiter.h"

namespace qavra_network {

// Threads: addRequest on any caller thread; the period timer, every batch's waiter and the reply handling on the
// service loop's thread; getPlayerIds on the worker that sends a batch. Made with std::make_shared only. Its owner
// stops the service loop before releasing it.
class ProfileRequestDebouncer : public ProfileRequestLazyContext::PlayerIdProvider,
                                public std::enable_shared_from_this<ProfileRequestDebouncer> {
public:
    using PlayerProfile = qavra::protobuf::PlayerProfile;
    using PlayerProfiles = qavra::protobuf::PlayerProfiles;
    using ProfilePromise = std::promise<NetworkResponsePtr<PlayerProfile>>;
    using PromiseTable = std::unordered_multimap<long long, ProfilePromise>;

    static constexpr std::chrono::milliseconds DEBOUNCE_DELAY{200};
    static constexpr std::size_t REQUESTS_THRESHOLD = 26;
    static constexpr std::chrono::milliseconds POLL_FOR_REST_RESPONSE_DELAY{50};

    ProfileRequestDebouncer(const std::shared_ptr<EventLoop>& eventLoop,
                            const std::shared_ptr<RestServerRestInvoker>& restServerRestInvoker,
                            unsigned int maxPlayerIdsPerRequest);
    ~ProfileRequestDebouncer() override;
    ProfileRequestDebouncer(const ProfileRequestDebouncer&) = delete;
    ProfileRequestDebouncer& operator=(const ProfileRequestDebouncer&) = delete;

    // Answered later with the profile, 404 "Profile not found", or 20 "Request aborted" when the debouncer goes.
    NetworkResponseFuture<PlayerProfile> addRequest(const long long& playerId);

    std::unordered_set<long long> getPlayerIds(unsigned int contextId) override;

private:
    struct RequestContext {
        explicit RequestContext(asio::io_context& ioService) : futureWaiter(ioService) {}
        FutureWaiter<NetworkResponsePtr<PlayerProfiles>> futureWaiter;
        PromiseTable promises;
    };

    void startDebouncePeriod();
    void requestProfiles();
    RequestContext* getContext(unsigned int contextId);
    PromiseTable* getContextPromises(unsigned int contextId);
    void onProfilesReceived(unsigned int contextId, const NetworkResponsePtr<PlayerProfiles>& response);
    void returnProfilePromises(PromiseTable& promises);

    std::shared_ptr<EventLoop> eventLoop;
    std::shared_ptr<RestServerRestInvoker> restServerRestInvoker;
    unsigned int maxPlayerIdsPerRequest;
    asio::steady_timer debounceTimer;
    bool debouncePeriodActive = false;
    PromiseTable pendingPromises;
    std::mutex pendingPromisesMutex;
    unsigned int nextContextId = 1;
    std::unordered_map<unsigned int, RequestContext> requestContexts;
    std::mutex requestContextsMutex;
};

}  // namespace qavra_network
