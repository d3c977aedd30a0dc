/*
 * Gathers requests for player profiles into batches and answers each caller through its own
 * promise. addRequest stores the promise in pendingPromises and either starts the timer or, at the
 * threshold, sends a batch. requestProfiles creates a context and passes on its id; the worker
 * later calls getPlayerIds, which moves the waiting promises into that context. onProfilesReceived
 * answers what the reply covers and returns the rest to pendingPromises for another period. Where
 * both mutexes are held, pendingPromisesMutex is taken first.
 */
#include "debouncer/ProfileRequestDebouncer.h"

#include <utility>

namespace qavra_network {

namespace {

void answer(ProfileRequestDebouncer::ProfilePromise& promise, NetworkRequestOutcome outcome, const char* text) {
    promise.set_value(std::make_shared<const NetworkResponse<ProfileRequestDebouncer::PlayerProfile>>(outcome, text));
}

}  // namespace

ProfileRequestDebouncer::ProfileRequestDebouncer(const std::shared_ptr<EventLoop>& eventLoop,
                                                 const std::shared_ptr<RestServerRestInvoker>& restServerRestInvoker,
                                                 unsigned int maxPlayerIdsPerRequest)
    : eventLoop(eventLoop),
      restServerRestInvoker(restServerRestInvoker),
      maxPlayerIdsPerRequest(maxPlayerIdsPerRequest),
      debounceTimer(eventLoop->getIoService()) {}

ProfileRequestDebouncer::~ProfileRequestDebouncer() {
    debounceTimer.cancel();
    // Without an answer, a destroyed promise would leave its future with a broken_promise
    // exception. A promise is moved between the tables and so is never in two of them, which means
    // none is answered twice.
    for (auto& [id, promise] : pendingPromises) {
        answer(promise, NetworkRequestOutcome::REQUEST_ABORTED, "Request aborted");
    }
    for (auto& [contextId, context] : requestContexts) {
        for (auto& [id, promise] : context.promises) {
            answer(promise, NetworkRequestOutcome::REQUEST_ABORTED, "Request aborted");
        }
    }
}

NetworkResponseFuture<ProfileRequestDebouncer::PlayerProfile> ProfileRequestDebouncer::addRequest(
    const long long& playerId) {
    ProfilePromise promise;
    auto future = promise.get_future();
    std::lock_guard lock(pendingPromisesMutex);
    pendingPromises.emplace(playerId, std::move(promise));
    // The 26th waiting entry sends the batch without waiting out the delay; repeated ids count
    // too, as each request keeps its own entry.
    if (pendingPromises.size() >= REQUESTS_THRESHOLD) {
        debounceTimer.cancel();
        requestProfiles();
    } else if (!debouncePeriodActive) {
        startDebouncePeriod();
    }
    return future;
}

void ProfileRequestDebouncer::startDebouncePeriod() {
    // Stays true after the timer fires, until getPlayerIds takes the table, so requests that
    // arrive in between join that batch rather than start another period.
    debouncePeriodActive = true;
    debounceTimer.expires_after(DEBOUNCE_DELAY);
    // Weak: a handler that the loop runs after the owner let go must not touch a destroyed debouncer.
    debounceTimer.async_wait([weak = weak_from_this()](const std::error_code& error) {
        if (error) return;
        if (auto self = weak.lock()) self->requestProfiles();
    });
}

void ProfileRequestDebouncer::requestProfiles() {
    unsigned int contextId = 0;
    {
        std::lock_guard lock(requestContextsMutex);
        contextId = nextContextId++;
        // The context must exist before the invoker is called, because the worker may ask for its
        // ids at once and getPlayerIds returns an empty set for an unknown context.
        requestContexts.try_emplace(contextId, eventLoop->getIoService());
    }
    auto future = std::make_shared<NetworkResponseFuture<PlayerProfiles>>(restServerRestInvoker->profilesByPlayerIds(
        ProfileRequestLazyContext(contextId, std::weak_ptr<ProfileRequestLazyContext::PlayerIdProvider>(
                                                 std::static_pointer_cast<ProfileRequestLazyContext::PlayerIdProvider>(
                                                     shared_from_this())))));
    // The waiter's timer belongs to the loop, so the wait starts there even for a batch that a caller started.
    std::weak_ptr<ProfileRequestDebouncer> weak = weak_from_this();
    eventLoop->post([weak, contextId, future] {
        auto self = weak.lock();
        if (!self) return;
        RequestContext* context = self->getContext(contextId);
        if (!context) return;
        context->futureWaiter.waitAsync(std::move(*future), POLL_FOR_REST_RESPONSE_DELAY,
                                        [weak, contextId](const NetworkResponsePtr<PlayerProfiles>& response) {
                                            if (auto owner = weak.lock()) owner->onProfilesReceived(contextId, response);
                                        });
    });
}

// The pointer outlives the lock because an unordered_map keeps its elements in place when it
// grows; it ends with the erase that onProfilesReceived posts.
ProfileRequestDebouncer::RequestContext* ProfileRequestDebouncer::getContext(unsigned int contextId) {
    std::lock_guard lock(requestContextsMutex);
    auto found = requestContexts.find(contextId);
    return found == requestContexts.end() ? nullptr : &found->second;
}

ProfileRequestDebouncer::PromiseTable* ProfileRequestDebouncer::getContextPromises(unsigned int contextId) {
    RequestContext* context = getContext(contextId);
    return context ? &context->promises : nullptr;
}

std::unordered_set<long long> ProfileRequestDebouncer::getPlayerIds(unsigned int contextId) {
    std::unordered_set<long long> ids;
    PromiseTable* promises = getContextPromises(contextId);
    if (!promises) return ids;
    {
        std::lock_guard lock(pendingPromisesMutex);
        debouncePeriodActive = false;
        std::swap(pendingPromises, *promises);
    }
    unsigned int counted = 0;
    for (const auto& entry : *promises) {
        // The limit counts entries, not distinct ids: with a limit of 3 and entries 7, 7, 9, 12
        // met in that order, the result is {7, 9}. The promise for 12 stays in the context.
        if (counted >= maxPlayerIdsPerRequest) break;
        ids.insert(entry.first);
        ++counted;
    }
    return ids;
}

void ProfileRequestDebouncer::onProfilesReceived(unsigned int contextId,
                                                 const NetworkResponsePtr<PlayerProfiles>& response) {
    PromiseTable* promises = getContextPromises(contextId);
    if (!promises) return;
    const NetworkRequestOutcome outcome = response ? response->get_outcome() : NetworkRequestOutcome::REQUEST_ABORTED;
    if (outcome == NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND) {
        for (auto& [id, promise] : *promises) {
            answer(promise, NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND, "Profile not found");
        }
        promises->clear();
    } else if (outcome != NetworkRequestOutcome::OK) {
        std::lock_guard lock(pendingPromisesMutex);
        // If the request failed before getPlayerIds ran, the flag is still true and the promises
        // are still pending; without this reset, returnProfilePromises would start no period for
        // them.
        debouncePeriodActive = false;
    } else if (response->get_result()) {
        for (const PlayerProfile& profile : response->get_payload().player_profile()) {
            auto [first, last] = promises->equal_range(profile.player_id());
            if (first == last) continue;
            for (auto it = first; it != last; ++it) {
                it->second.set_value(std::make_shared<const NetworkResponse<PlayerProfile>>(
                    std::make_shared<PlayerProfile>(profile)));
            }
            // Removing answered entries leaves those that must be asked for again, and a second
            // profile with the same id then finds an empty range.
            promises->erase(first, last);
        }
    }
    returnProfilePromises(*promises);
    // The waiter is still running this callback; it goes on a later turn of the loop.
    eventLoop->post([weak = weak_from_this(), contextId] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->requestContextsMutex);
        self->requestContexts.erase(contextId);
    });
}

void ProfileRequestDebouncer::returnProfilePromises(PromiseTable& promises) {
    std::lock_guard lock(pendingPromisesMutex);
    // merge moves every node, repeated ids included, and leaves the context's table empty.
    pendingPromises.merge(promises);
    if (!debouncePeriodActive && !pendingPromises.empty()) startDebouncePeriod();
}

}  // namespace qavra_network
