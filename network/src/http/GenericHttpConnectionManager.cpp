#include "http/GenericHttpConnectionManager.h"

namespace qavra_network {

GenericHttpConnectionManager::GenericHttpConnectionManager(
    const std::shared_ptr<HttpConnectionFactory>& connectionFactory, const std::string& caBundlePath,
    bool skipSslCertificateCheck, unsigned long timeout, unsigned long uploadTimeout,
    HttpConnection::HttpRequestMode mode)
    : HttpConnectionManager(connectionFactory, caBundlePath, skipSslCertificateCheck, timeout, uploadTimeout, mode, 1) {
}

GenericHttpConnectionManager::~GenericHttpConnectionManager() {
    shutdown();
    // Queued tasks are destroyed unrun here: their callers' futures break.
}

void GenericHttpConnectionManager::worker(unsigned index) {
    std::unique_lock lock(mutex);
    // Plain-queue connections always ask for HTTP/1.1 and keep the time-outs they were made with.
    auto connection =
        connectionFactory->instance(caBundlePath, skipSslCertificateCheck, true, timeout, uploadTimeout, requestMode);
    for (;;) {
        condition.wait(lock, [&] { return index >= threadPoolSize || !tasks.empty(); });
        if (index >= threadPoolSize) return;
        auto task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        task(*connection);
        task = {};
        lock.lock();
    }
}

}  // namespace qavra_network
