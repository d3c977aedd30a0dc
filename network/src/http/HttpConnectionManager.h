#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpConnection.h"
#include "http/HttpConnectionFactory.h"

namespace qavra_network {

// Thread-safe: any thread queues; worker i runs worker(i) on a thread of its own. `mutex` guards the derived
// queue, threadPoolSize, the time-outs and the derived flags; workersMutex guards the thread list (taken first).
class HttpConnectionManager {
public:
    static constexpr unsigned INITIAL_CONNECTIONS_COUNT = 3;

    HttpConnectionManager(std::shared_ptr<HttpConnectionFactory> connectionFactory, std::string caBundlePath,
                          bool skipSslCertificateCheck, unsigned long timeout, unsigned long uploadTimeout,
                          HttpConnection::HttpRequestMode requestMode, unsigned threadCount);
    virtual ~HttpConnectionManager();
    HttpConnectionManager(const HttpConnectionManager&) = delete;
    HttpConnectionManager& operator=(const HttpConnectionManager&) = delete;

    // Throws std::system_error when a thread cannot be created.
    void startWorkers();
    // Workers with an index at or above n end after their current task; a larger n starts the missing ones.
    void setThreadPoolSize(unsigned n);
    // Finishes the running tasks, leaves the queued ones unrun and joins every worker; for good.
    void shutdown();
    // Whether workers were ever started (a queue that never got a request has none).
    bool hasStartedWorkers();
    void setTimeout(unsigned long seconds);
    void setUploadTimeout(unsigned long seconds);

protected:
    virtual void worker(unsigned index) { (void)index; }
    // Starts the workers unless they were started (or shut down) before.
    void startWorkersOnce();
    // Runs worker(index), logging instead of letting an exception end the process.
    void runWorker(unsigned index);

    const std::shared_ptr<HttpConnectionFactory> connectionFactory;
    const std::string caBundlePath;
    const bool skipSslCertificateCheck;
    unsigned long timeout;
    unsigned long uploadTimeout;
    unsigned threadPoolSize;
    const HttpConnection::HttpRequestMode requestMode;

    std::mutex mutex;
    std::condition_variable condition;

private:
    void startThreadsLocked(unsigned from, unsigned to);

    std::mutex workersMutex;
    std::vector<std::thread> workers;
    bool started = false;
};

}  // namespace qavra_network
