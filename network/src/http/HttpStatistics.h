#pragma once
#include <concurrentqueue/concurrentqueue.h>
#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/ElapsedTimeStatistics.h"

namespace qavra_network {

// Shared by every connection of one factory and by the request queues; any thread may call anything. The mutex
// guards the windowed figures; the endpoint-event queue is lock-free with one consumer (telemetry).
class HttpStatistics {
public:
    // Beyond this many undrained events new ones are dropped, so a client without telemetry cannot grow
    // without limit.
    static constexpr std::size_t MAX_ENDPOINT_EVENTS = 1000;

    struct EndpointStatistics {
        ElapsedTimeStatistics requestTime;
        std::unordered_map<int, unsigned> errorCodes;
        std::unordered_map<long, unsigned> statusCodes;
        uint64_t netIn = 0;
        uint64_t netOut = 0;

        Json::Value toJson() const;
    };

    struct EndpointEvent {
        EndpointEvent() = default;
        EndpointEvent(const std::string& label, unsigned long long requestId, long status, int curlCode,
                      long elapsedMs);

        std::chrono::steady_clock::time_point time;
        std::string label;
        uint64_t requestId = 0;
        int64_t status = 0;
        int curlCode = 0;
        int64_t elapsedMs = 0;
    };

    struct Sample {
        std::unordered_map<std::string, EndpointStatistics> endpoints;
        ElapsedTimeStatistics requestLock;
        ElapsedTimeStatistics waitingTime;
        uint64_t netIn = 0;
        uint64_t netOut = 0;

        Json::Value toJson() const;
    };

    HttpStatistics();

    void disable();
    void addRequestElapsedTime(const std::string& label, std::chrono::nanoseconds elapsed);
    void addRequestErrorCode(const std::string& label, int curlCode);
    void addRequestStatusCode(const std::string& label, long status);
    void addRequestLockTime(std::chrono::nanoseconds elapsed);
    void addWaitingTime(std::chrono::nanoseconds elapsed);
    void addRequestSize(const std::string& label, unsigned long bytes);
    void addResponseSize(const std::string& label, unsigned long bytes);
    void enqueueEndpointEvent(const std::string& label, unsigned long long requestId, long status, int curlCode,
                              long elapsedMs);
    moodycamel::ConcurrentQueue<EndpointEvent>& getEndpointEventsQueue() { return endpointEventsQueue; }
    Sample getStatisticsAndReset();

private:
    bool enabled = true;
    std::unordered_map<std::string, EndpointStatistics> endpointStatistics;
    ElapsedTimeStatistics requestLock;
    ElapsedTimeStatistics waitingTime;
    uint64_t netIn = 0;
    uint64_t netOut = 0;
    std::mutex mutex;
    moodycamel::ConcurrentQueue<EndpointEvent> endpointEventsQueue;
};

}  // namespace qavra_network
