/*
 * Queues typed requests and prepares each one on the worker that runs it. pushRequestTask wraps a
 * request with encapsulateTask, hides its result type in a RequestTaskContext and returns the
 * future of the typed task. On the worker the wrapped function may first attend to the access
 * token, then takes a request id, sends, and reports the outcome back to the authentication
 * manager. Requests that belong to a RequestTaskComposer take the same path, but also run after a
 * failed attendance, with a failure preset on the connection, so that their slot is filled.
 */
#pragma once
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "http/HttpConnectionManager.h"
#include "http/NetworkResponseHelper.h"
#include "http/RequestTaskComposer.h"
#include "http/oauth2/AuthenticationManager.h"
#include "service/GlobalState.h"
#include "util/Logger.h"
#include "util/Stopwatch.h"

namespace qavra_network {

// Thread-safe: any thread queues; three workers, started at construction, take the tasks in order.
// Lock order: this queue's mutex, then the authentication manager's token-state lock; a token attendance runs
// with no queue mutex held.
// The authenticated queue: bearer tokens with attendance, session headers, request ids, refusal while the
// session is displaced by a login elsewhere, token expiry on a 401 answer.
class QavraHttpConnectionManager : public HttpConnectionManager, public AuthenticationManager::TokenRefreshListener {
public:
    // Message of the responses given to requests refused because of the displaced flag.
    static inline const std::string DISCONNECTED_MESSAGE = "Disconnected due to simultaneous log ins";

    // One queue entry for a request of any result type: the typed result goes to the caller's
    // future inside the task, so the entry itself returns just a null pointer. It is move-only, as
    // packaged_task is.
    struct RequestTaskContext {
        std::packaged_task<std::nullptr_t(HttpConnection&, bool)> task;
        bool requiresAuthentication = false;
        // Made when the entry is built, so it measures from the moment of queueing.
        Stopwatch queuedTime;
    };

    // displacedBySimultaneousLogin: the client object's flag, shared so that neither side can outlive it.
    QavraHttpConnectionManager(const std::shared_ptr<HttpConnectionFactory>& connectionFactory,
                               const std::string& caBundlePath, bool skipSslCertificateCheck,
                               std::shared_ptr<AuthenticationManager> authenticationManager,
                               std::shared_ptr<const std::atomic<bool>> displacedBySimultaneousLogin,
                               unsigned long timeout, unsigned long uploadTimeout, HttpConnection::HttpRequestMode mode,
                               unsigned threadCount, const std::string& preferredTimezone);
    ~QavraHttpConnectionManager() override;

    // Queues a request and returns the future of its response. With runTaskOnTokenFailure the
    // request function is also called after a failed token attendance, so it must then look at the
    // connection's failure preset before it sends.
    template <typename T>
    std::future<std::shared_ptr<const NetworkResponse<T>>> pushRequestTask(
        const std::function<std::shared_ptr<const NetworkResponse<T>>(HttpConnection&)>& request,
        bool requiresAuthentication, bool runWhenDisconnected, bool runTaskOnTokenFailure) {
        // Tested at queueing, before a task exists; the refusal reaches the caller through the
        // future like an ordinary response.
        if (!runWhenDisconnected && displacedBySimultaneousLogin->load()) {
            return NetworkResponseHelper::makeNetworkResponseFuture<T>(
                NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS, DISCONNECTED_MESSAGE);
        }
        // Shared so that the queued lambda below can own the typed task while its future is handed
        // out here.
        auto typed =
            std::make_shared<std::packaged_task<std::shared_ptr<const NetworkResponse<T>>(HttpConnection&, bool)>>(
                encapsulateTask<T>(request, runTaskOnTokenFailure));
        auto future = typed->get_future();
        {
            std::lock_guard lock(mutex);
            // Running the inner packaged_task stores a response or an exception in the caller's
            // future, so a throwing request does not throw out of the queued task.
            tasks.push_back(RequestTaskContext{std::packaged_task<std::nullptr_t(HttpConnection&, bool)>(
                                                   [typed](HttpConnection& connection, bool attendToToken) {
                                                       (*typed)(connection, attendToToken);
                                                       return nullptr;
                                                   }),
                                               requiresAuthentication, Stopwatch()});
        }
        // Notified after the mutex is released, so the woken worker does not run straight into a
        // held lock.
        condition.notify_one();
        return future;
    }

    // Queues one part of a composed request. The result travels through the composer's slot, so
    // the future of the single task is dropped; a packaged_task's future does not block when
    // destroyed.
    template <typename R, typename T>
    void pushComposableRequestTask(
        typename RequestTaskComposer<R, T>::Composable composable,
        const std::function<std::shared_ptr<const NetworkResponse<T>>(HttpConnection&)>& request,
        bool requiresAuthentication, bool runWhenDisconnected) {
        if (!runWhenDisconnected && displacedBySimultaneousLogin->load()) {
            // The wrapped request will not run, so the slot is filled here; an empty slot would
            // keep the composer's future waiting.
            composable.composer->setResult(
                composable.index,
                std::make_shared<const NetworkResponse<T>>(
                    NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS, DISCONNECTED_MESSAGE));
            return;
        }
        // The final true makes the wrapped function run after a failed attendance as well, which
        // is how the failure gets into the slot.
        pushRequestTask<T>(composable.composer->wrap(composable.index, request), requiresAuthentication,
                           runWhenDisconnected, true);
    }

    // The function a worker runs with its connection and whether the token needs attention first.
    template <typename T>
    std::function<std::shared_ptr<const NetworkResponse<T>>(HttpConnection&, bool)> encapsulateTask(
        const std::function<std::shared_ptr<const NetworkResponse<T>>(HttpConnection&)>& request,
        bool runTaskOnTokenFailure) {
        // The request is copied, as it outlives the caller's reference, but this is a bare
        // pointer: the manager must outlive its queued tasks.
        return [this, request, runTaskOnTokenFailure](HttpConnection& connection,
                                                      bool attendToToken) -> std::shared_ptr<const NetworkResponse<T>> {
            if (attendToToken) {
                auto attendance = attendToAccessToken(connection);
                if (attendance.get_outcome() != NetworkRequestOutcome::OK) {
                    Logger::error("Could not attend to access token [%d] %s",
                                  static_cast<int>(attendance.get_outcome()), attendance.get_error_message().c_str());
                    // The response of this call is ignored; the caller's own future gets the same
                    // failure from the return below.
                    if (runTaskOnTokenFailure) runOnFailurePreset(connection, attendance, request);
                    return std::make_shared<const NetworkResponse<T>>(attendance.get_outcome(),
                                                                      attendance.get_error_message());
                }
                // Has to follow the attendance, which may have replaced the token.
                setTokenOn(connection);
            }
            // Taken after the attendance, which sets ids of its own on the same connection: if
            // discovery and token request took 7 and 8, this request gets 9.
            connection.setRequestId(authenticationManager->takeRequestId());
            auto response = request(connection);
            // The answer speaks for the token the request carried, which may have been replaced meanwhile.
            const std::string& carried = connection.getAuthorizationHeader();
            // The refused request is not sent again; its 401 goes to the caller, and the expiry
            // takes effect for later requests.
            if (response && response->get_outcome() == NetworkRequestOutcome::HTTP_STATUS_UNAUTHORIZED) {
                if (authenticationManager->expireAccessTokenIfCurrent(carried)) {
                    Logger::warn("Request status unauthorized, token invalidated.");
                } else {
                    Logger::info("Request status unauthorized for a token no longer in use.");
                }
            } else if (response && response->get_outcome() == NetworkRequestOutcome::OK) {
                // Outcomes other than OK and 401, a 404 or a timeout for instance, neither confirm
                // nor expire the token.
                authenticationManager->confirmAccessToken(carried);
            }
            return response;
        };
    }

    NetworkResponse<void> attendToAccessToken(HttpConnection& connection);
    void setGlobalState(const std::weak_ptr<GlobalState>& state);
    void onTokenRefreshRequested() override;

protected:
    void worker(unsigned index) override;

private:
    void setTokenOn(HttpConnection& connection);

    // A composed request sends nothing while the preset is on; it only fills its slot with the failure.
    template <typename T>
    static void runOnFailurePreset(
        HttpConnection& connection, const NetworkResponse<void>& failure,
        const std::function<std::shared_ptr<const NetworkResponse<T>>(HttpConnection&)>& request) {
        connection.httpErrorOutcome = failure.get_outcome();
        connection.httpErrorMessage = failure.get_error_message();
        // RequestTaskComposer::wrap tests this flag and answers with the preset outcome and
        // message instead of calling its request.
        connection.hasHttpError = true;
        try {
            request(connection);
        } catch (...) {
            // The connection serves later tasks too; a flag left on would make the next composed
            // request fail without being sent, so it is cleared on both ways out.
            connection.hasHttpError = false;
            throw;
        }
        connection.hasHttpError = false;
    }

    const std::shared_ptr<AuthenticationManager> authenticationManager;
    const std::shared_ptr<const std::atomic<bool>> displacedBySimultaneousLogin;
    // Guarded by the base class's mutex.
    std::deque<RequestTaskContext> tasks;
    bool blockedForToken = false;
    // Weak, so that a queue does not keep the global state alive.
    std::weak_ptr<GlobalState> globalState;
    const std::string preferredTimezone;
};

}  // namespace qavra_network
