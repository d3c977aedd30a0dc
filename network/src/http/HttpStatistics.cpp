/*
 * Gathers request figures per endpoint label together with overall totals, and hands them out one
 * window at a time. The add methods update the current window under one mutex;
 * getStatisticsAndReset() moves it into a Sample, whose toJson() then works on its own copy
 * without the lock. Single endpoint events take a separate path through the lock-free queue and
 * belong to no window. After disable() the per-label figures stop, while the totals, the lock and
 * waiting times and the events carry on.
 */
#include "http/HttpStatistics.h"

#include <utility>

namespace qavra_network {

namespace {

// JSON object names must be strings, so a status of 200 seen 3 times becomes "200": 3. Creating
// the object explicitly makes an empty map come out as an empty object and not as null.
template <typename Key>
Json::Value countsToJson(const std::unordered_map<Key, unsigned>& counts) {
    Json::Value object(Json::objectValue);
    for (const auto& [key, count] : counts) {
        object[std::to_string(key)] = Json::Value(count);
    }
    return object;
}

}  // namespace

Json::Value HttpStatistics::EndpointStatistics::toJson() const {
    Json::Value object(Json::objectValue);
    object["requestTime"] = requestTime.toJson();
    object["errorCode"] = countsToJson(errorCodes);
    object["statusCode"] = countsToJson(statusCodes);
    // The cast selects the 64-bit JSON number, so byte totals beyond 32 bits are kept.
    object["netIn"] = Json::Value(static_cast<Json::UInt64>(netIn));
    object["netOut"] = Json::Value(static_cast<Json::UInt64>(netOut));
    return object;
}

Json::Value HttpStatistics::Sample::toJson() const {
    Json::Value object(Json::objectValue);
    // Indexing creates the intermediate objects as it goes, so neither level has to be set up
    // first.
    object["queues"]["qavra"]["waitingTime"] = waitingTime.toJson();
    object["netIn"] = Json::Value(static_cast<Json::UInt64>(netIn));
    object["netOut"] = Json::Value(static_cast<Json::UInt64>(netOut));
    object["requestLock"] = requestLock.toJson();
    Json::Value endpointsJson(Json::objectValue);
    for (const auto& [label, statistics] : endpoints) {
        endpointsJson[label] = statistics.toJson();
    }
    object["endpoints"] = std::move(endpointsJson);
    return object;
}

HttpStatistics::EndpointEvent::EndpointEvent(const std::string& label, unsigned long long requestId, long status,
                                             int curlCode, long elapsedMs)
    : time(std::chrono::steady_clock::now()),
      label(label),
      requestId(requestId),
      status(status),
      curlCode(curlCode),
      elapsedMs(elapsedMs) {}

// The 100 is the capacity allocated up front, not a limit: enqueue() allocates more when needed,
// and MAX_ENDPOINT_EVENTS is what bounds the queue.
HttpStatistics::HttpStatistics() : endpointEventsQueue(100) {}

void HttpStatistics::disable() {
    std::lock_guard lock(mutex);
    // Nothing in the class sets this back to true. Per-label figures already gathered stay until
    // the next getStatisticsAndReset().
    enabled = false;
}

void HttpStatistics::addRequestElapsedTime(const std::string& label, std::chrono::nanoseconds elapsed) {
    std::lock_guard lock(mutex);
    if (enabled) {
        // Indexing creates the entry the first time a label is seen, so labels need no
        // registration.
        endpointStatistics[label].requestTime.addElapsedTime(elapsed);
    }
}

void HttpStatistics::addRequestErrorCode(const std::string& label, int curlCode) {
    std::lock_guard lock(mutex);
    if (enabled) {
        // A new code starts at 0, so its first occurrence is counted as 1.
        ++endpointStatistics[label].errorCodes[curlCode];
    }
}

void HttpStatistics::addRequestStatusCode(const std::string& label, long status) {
    std::lock_guard lock(mutex);
    if (enabled) {
        ++endpointStatistics[label].statusCodes[status];
    }
}

void HttpStatistics::addRequestLockTime(std::chrono::nanoseconds elapsed) {
    std::lock_guard lock(mutex);
    requestLock.addElapsedTime(elapsed);
}

void HttpStatistics::addWaitingTime(std::chrono::nanoseconds elapsed) {
    std::lock_guard lock(mutex);
    waitingTime.addElapsedTime(elapsed);
}

void HttpStatistics::addRequestSize(const std::string& label, unsigned long bytes) {
    std::lock_guard lock(mutex);
    // Counted before the flag is tested. With 100 bytes sent before disable() and 50 after it in
    // one window, the total is 150 but the label shows 100.
    netOut += bytes;
    if (enabled) {
        endpointStatistics[label].netOut += bytes;
    }
}

void HttpStatistics::addResponseSize(const std::string& label, unsigned long bytes) {
    std::lock_guard lock(mutex);
    netIn += bytes;
    if (enabled) {
        endpointStatistics[label].netIn += bytes;
    }
}

void HttpStatistics::enqueueEndpointEvent(const std::string& label, unsigned long long requestId, long status,
                                          int curlCode, long elapsedMs) {
    // The count is approximate under concurrent producers; the bound only has to stop unlimited growth.
    if (endpointEventsQueue.size_approx() >= MAX_ENDPOINT_EVENTS) {
        return;
    }
    // The event takes its steady-clock time on construction, so it marks the moment of queueing,
    // not the start of the request.
    endpointEventsQueue.enqueue(EndpointEvent(label, requestId, status, curlCode, elapsedMs));
}

HttpStatistics::Sample HttpStatistics::getStatisticsAndReset() {
    // One lock covers the whole exchange, so all figures of a sample cover the same window and no
    // addition is lost or counted twice.
    std::lock_guard lock(mutex);
    Sample sample;
    sample.endpoints = std::exchange(endpointStatistics, {});
    sample.requestLock = std::exchange(requestLock, {});
    sample.waitingTime = std::exchange(waitingTime, {});
    sample.netIn = std::exchange(netIn, 0);
    sample.netOut = std::exchange(netOut, 0);
    return sample;
}

}  // namespace qavra_network
