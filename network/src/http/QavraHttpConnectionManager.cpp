/*
 * A request queue whose workers each prepare and reuse one connection of their own. A worker takes
 * the front task under the mutex, unlocks, replaces the headers left by the previous task and runs
 * the new one. If a task needs authentication and the token is unusable, that worker sets
 * blockedForToken and tells the task to attend to the token; the others wait.
 * attendToAccessToken() ends that state and wakes them.
 */
#include "http/QavraHttpConnectionManager.h"

#include "http/HttpStatistics.h"

namespace qavra_network {

// A null displacedBySimultaneousLogin is replaced by a constant false flag, so later reads need no
// null test.
QavraHttpConnectionManager::QavraHttpConnectionManager(
    const std::shared_ptr<HttpConnectionFactory>& connectionFactory, const std::string& caBundlePath,
    bool skipSslCertificateCheck, std::shared_ptr<AuthenticationManager> authenticationManager,
    std::shared_ptr<const std::atomic<bool>> displacedBySimultaneousLogin, unsigned long timeout,
    unsigned long uploadTimeout, HttpConnection::HttpRequestMode mode, unsigned threadCount,
    const std::string& preferredTimezone)
    : HttpConnectionManager(connectionFactory, caBundlePath, skipSslCertificateCheck, timeout, uploadTimeout, mode,
                            threadCount),
      authenticationManager(std::move(authenticationManager)),
      displacedBySimultaneousLogin(displacedBySimultaneousLogin ? std::move(displacedBySimultaneousLogin)
                                                                : std::make_shared<const std::atomic<bool>>(false)),
      preferredTimezone(preferredTimezone) {
    // Started only here, when the members the workers use exist and worker() resolves to this
    // class; from the base constructor the base's empty worker() would run.
    startWorkers();
}

QavraHttpConnectionManager::~QavraHttpConnectionManager() {
    // Joins while tasks, globalState and authenticationManager still exist, since running workers
    // use them.
    shutdown();
    // Queued tasks are destroyed unrun with `tasks`: their callers' futures break.
}

void QavraHttpConnectionManager::setGlobalState(const std::weak_ptr<GlobalState>& state) {
    std::lock_guard lock(mutex);
    // Held weakly, so the queue does not keep the session alive. Workers pick up the change with
    // their next task.
    globalState = state;
}

void QavraHttpConnectionManager::setTokenOn(HttpConnection& connection) {
    connection.setAuthorizationHeader(authenticationManager->getAccessTokenHeader());
    connection.setTokenInfo(authenticationManager->getSessionStaleFromToken(),
                            authenticationManager->getSubjectFromToken());
}

void QavraHttpConnectionManager::worker(unsigned index) {
    std::shared_ptr<HttpConnection> connection;
    {
        std::lock_guard lock(mutex);
        // Made under the mutex because both time-outs are guarded by it. They are set again before
        // each task, so later changes reach this connection too.
        connection = connectionFactory->instance(caBundlePath, skipSslCertificateCheck, false, timeout, uploadTimeout,
                                                 requestMode);
    }
    const auto statistics = connectionFactory->getHttpStatistics();
    std::unique_lock lock(mutex);
    for (;;) {
        // The index test comes first, so a surplus worker leaves even when tasks are queued or the
        // queue is blocked: if the size drops from 3 to 2, worker 2 returns while 0 and 1 go on.
        condition.wait(lock, [&] { return index >= threadPoolSize || (!blockedForToken && !tasks.empty()); });
        if (index >= threadPoolSize) return;
        // Only what the queue guards is read under its mutex; the connection is this worker's
        // own and is prepared after the unlock, so the other workers are not held up by it.
        auto& front = tasks.front();
        bool attendToToken = false;
        // The check and the flag share one hold of the mutex, so two workers cannot both decide to
        // attend to the token.
        if (front.requiresAuthentication && authenticationManager->isAccessTokenInvalidOrExpired()) {
            // Until this task's attendance ends no worker of this queue starts a task.
            blockedForToken = true;
            attendToToken = true;
        }
        // A task that has to attend starts without the authorization header, as the current token
        // was just found unusable.
        const bool withToken = front.requiresAuthentication && !attendToToken;
        const auto waited = front.queuedTime.elapsed();
        // Everything needed from front is read or moved out before pop_front(), which leaves the
        // reference dangling.
        auto task = std::move(front.task);
        tasks.pop_front();
        const unsigned long taskTimeout = timeout, taskUploadTimeout = uploadTimeout;
        auto state = globalState.lock();
        lock.unlock();

        // The connection is reused, so without clearing, a task that needs no authentication would
        // send the previous task's token.
        connection->clearAuthorizationHeader();
        connection->clearExtraHeaders();
        connection->clearTokenInfo();
        if (withToken) setTokenOn(*connection);
        if (statistics) statistics->addWaitingTime(waited);
        connection->setTimeout(taskTimeout);
        connection->setUploadTimeout(taskUploadTimeout);
        if (state) {
            connection->setSessionIdHeader(state->getSessionInfo().sessionId);
            auto [rideId, activityId] = state->getRideAndActivityIds();
            connection->setRideIdHeader(rideId);
            connection->setActivityIdHeader(activityId);
        } else {
            // Overwritten even without a session, or the ids of an earlier task would stay on the
            // connection.
            connection->setSessionIdHeader("");
            connection->setRideIdHeader("");
            connection->setActivityIdHeader("");
        }
        connection->setPreferredTimezoneHeader(preferredTimezone);
        // Released before the task, whose caller may release the session next and expects it gone.
        state.reset();
        // Runs unlocked because the task may need the mutex itself: attendToAccessToken() locks it
        // to end the blocking, and it is not recursive.
        task(*connection, attendToToken);
        // Destroys whatever the task captured now, outside the mutex, and not after a possibly
        // long wait for the next one.
        task = {};
        lock.lock();
    }
}

NetworkResponse<void> QavraHttpConnectionManager::attendToAccessToken(HttpConnection& connection) {
    connection.clearAuthorizationHeader();
    connection.clearExtraHeaders();
    connection.clearTokenInfo();
    // However the attendance ends, exception included, the queue must not stay blocked.
    struct Unblock {
        QavraHttpConnectionManager& queue;
        ~Unblock() {
            {
                std::lock_guard lock(queue.mutex);
                queue.blockedForToken = false;
            }
            queue.condition.notify_all();
        }
    } unblock{*this};
    // The result is complete before unblock is destroyed, so other workers resume only after the
    // attendance has finished.
    return authenticationManager->attendToAccessToken(connection);
}

void QavraHttpConnectionManager::onTokenRefreshRequested() {
    // The queued function sends nothing and only returns a response, so any token work happens on
    // a worker with its own connection and not on the calling thread.
    pushRequestTask<void>([](HttpConnection&) { return std::make_shared<const NetworkResponse<void>>(); }, true, false,
                          false);
}

}  // namespace qavra_network
