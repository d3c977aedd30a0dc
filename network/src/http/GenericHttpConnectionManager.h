/*
 * Runs typed HTTP requests one after another on a worker thread and gives each caller a future. A
 * request is wrapped twice: an inner task that fulfils the typed future, and an outer one of a
 * single type, so that one deque can hold requests for different T. Both sides touch the deque
 * under the inherited mutex.
 */
#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>

#include "QavraNetwork/NetworkResponse.h"
#include "http/HttpConnectionManager.h"
#include "http/RequestTaskComposer.h"

namespace qavra_network {

// Thread-safe: any thread queues; one worker, started by the first request, runs the tasks in order.
// The plain queue: no token, no session headers, no request ids.
class GenericHttpConnectionManager : public HttpConnectionManager {
public:
    GenericHttpConnectionManager(const std::shared_ptr<HttpConnectionFactory>& connectionFactory,
                                 const std::string& caBundlePath, bool skipSslCertificateCheck,
                                 unsigned long timeout = 20, unsigned long uploadTimeout = 300,
                                 HttpConnection::HttpRequestMode mode = HttpConnection::SEQUENTIAL);
    ~GenericHttpConnectionManager() override;

    template <typename T>
    std::future<std::shared_ptr<const NetworkResponse<T>>> pushRequestTask(
        const std::function<std::shared_ptr<const NetworkResponse<T>>(HttpConnection&)>& request) {
        startWorkersOnce();
        auto typed =
            std::make_shared<std::packaged_task<std::shared_ptr<const NetworkResponse<T>>(HttpConnection&)>>(request);
        auto future = typed->get_future();
        {
            std::lock_guard lock(mutex);
            // The lambda shares ownership of the inner task, so dropping the outer task unrun
            // destroys the inner one too and its future reports a broken promise.
            tasks.emplace_back([typed](HttpConnection& connection) {
                (*typed)(connection);
                // A placeholder result. An exception from the request is caught by the inner task
                // and stored in its future, so it does not reach the worker's loop.
                return nullptr;
            });
        }
        condition.notify_one();
        return future;
    }

    template <typename R, typename T>
    void pushComposableRequestTask(
        typename RequestTaskComposer<R, T>::Composable composable,
        const std::function<std::shared_ptr<const NetworkResponse<T>>(HttpConnection&)>& request) {
        // The future is dropped, which does not block for a packaged_task; the result goes by way
        // of the composer's wrapper.
        pushRequestTask<T>(composable.composer->wrap(composable.index, request));
    }

protected:
    void worker(unsigned index) override;

private:
    std::deque<std::packaged_task<std::nullptr_t(HttpConnection&)>> tasks;
};

}  // namespace qavra_network
