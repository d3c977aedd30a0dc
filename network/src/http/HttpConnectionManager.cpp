/*
 * Runs a resizable set of worker threads for a request queue, while a derived class supplies the
 * queue and the loop in worker(). Each thread has a fixed index, and threadPoolSize decides which
 * indices may go on; lowering it and notifying the condition is how threads are told to end.
 * Starting, resizing and stopping hold workersMutex throughout and take mutex only briefly to read
 * or change the size.
 */
#include "http/HttpConnectionManager.h"

#include <exception>

#include "util/Logger.h"

namespace qavra_network {

HttpConnectionManager::HttpConnectionManager(std::shared_ptr<HttpConnectionFactory> connectionFactory,
                                             std::string caBundlePath, bool skipSslCertificateCheck,
                                             unsigned long timeout, unsigned long uploadTimeout,
                                             HttpConnection::HttpRequestMode requestMode, unsigned threadCount)
    : connectionFactory(std::move(connectionFactory)),
      caBundlePath(std::move(caBundlePath)),
      skipSslCertificateCheck(skipSslCertificateCheck),
      timeout(timeout),
      uploadTimeout(uploadTimeout),
      threadPoolSize(threadCount),
      requestMode(requestMode) {}

HttpConnectionManager::~HttpConnectionManager() {
    // The derived destructors shut down first, while worker() still dispatches to them; this only catches
    // a manager that never became a derived one.
    shutdown();
}

void HttpConnectionManager::startWorkers() {
    std::lock_guard workersLock(workersMutex);
    started = true;
    unsigned size;
    {
        std::lock_guard lock(mutex);
        size = threadPoolSize;
    }
    // Starting at the current list size makes a repeated call add only what is absent: with 3
    // threads listed and a size of 3 nothing is created.
    startThreadsLocked(static_cast<unsigned>(workers.size()), size);
}

void HttpConnectionManager::startWorkersOnce() {
    std::lock_guard workersLock(workersMutex);
    if (started) return;
    started = true;
    unsigned size;
    {
        std::lock_guard lock(mutex);
        size = threadPoolSize;
    }
    startThreadsLocked(0, size);
}

// The caller holds workersMutex. The range is half open, so from 3 to 5 creates workers 3 and 4,
// and from at or above to creates none.
void HttpConnectionManager::startThreadsLocked(unsigned from, unsigned to) {
    for (unsigned i = from; i < to; ++i) workers.emplace_back([this, i] { runWorker(i); });
}

// An exception still ends this worker. Its finished thread stays in the list, so startWorkers()
// goes on counting it as present.
void HttpConnectionManager::runWorker(unsigned index) {
    try {
        worker(index);
    } catch (const std::exception& e) {
        Logger::error("Request worker %u ended: %s", index, e.what());
    } catch (...) {
        Logger::error("Request worker %u ended", index);
    }
}

void HttpConnectionManager::setThreadPoolSize(unsigned n) {
    std::lock_guard workersLock(workersMutex);
    unsigned old;
    {
        std::lock_guard lock(mutex);
        old = threadPoolSize;
        threadPoolSize = n;
    }
    if (n < old) {
        // Only waiting workers need the wake-up; busy ones see the new size after their task. The
        // list is not shortened here, so it can be longer than threadPoolSize.
        condition.notify_all();
    } else if (n > old && started) {
        // Threads of indices that ended earlier are replaced; their old thread objects are joined first.
        while (workers.size() > old) {
            if (workers.back().joinable()) workers.back().join();
            workers.pop_back();
        }
        startThreadsLocked(old, n);
    }
}

bool HttpConnectionManager::hasStartedWorkers() {
    std::lock_guard workersLock(workersMutex);
    // Reports false again after shutdown(), which empties the list.
    return !workers.empty();
}

void HttpConnectionManager::shutdown() {
    std::lock_guard workersLock(workersMutex);
    // Set even if no thread ever ran, so that a later startWorkersOnce() returns without creating
    // one.
    started = true;
    {
        std::lock_guard lock(mutex);
        // With a size of 0 every index is out of range. Changing it under mutex means a worker
        // about to wait cannot miss the notification.
        threadPoolSize = 0;
    }
    condition.notify_all();
    for (auto& thread : workers) {
        if (!thread.joinable()) continue;
        if (thread.get_id() == std::this_thread::get_id()) {
            // A task that releases its own queue: this thread ends once the task returns.
            thread.detach();
        } else {
            try {
                thread.join();
            } catch (const std::exception&) {
            }
        }
    }
    // Emptied so that a repeated call, such as the base destructor's after a derived one's, finds
    // nothing to join.
    workers.clear();
}

void HttpConnectionManager::setTimeout(unsigned long seconds) {
    std::lock_guard lock(mutex);
    // Workers read the value under the same mutex when they take a task, so a running task keeps
    // the time-out it began with.
    timeout = seconds;
}

void HttpConnectionManager::setUploadTimeout(unsigned long seconds) {
    std::lock_guard lock(mutex);
    uploadTimeout = seconds;
}

}  // namespace qavra_network
