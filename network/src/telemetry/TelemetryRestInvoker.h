/*
 * Defines the data that passes from the telemetry loop into the upload JSON, and the class that
 * builds and sends it. A TelemetryStatisticsSample joins one reading of the statistics sources
 * with the state of that moment, while AnalyticsEvent is what waits in a queue between uploads.
 * The static builders turn these into JSON without a connection, so they can be called on their
 * own; sendTelemetry combines them and queues the transfer. The compressor is the one member that
 * can be replaced later, and nothing guards it, so setCompressor must run before the first upload.
 */
#pragma once
#include <concurrentqueue/concurrentqueue.h>
#include <json/value.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QavraNetwork/NetworkResponse.h"
#include "QavraNetwork/Optional.h"
#include "http/GenericHttpConnectionManager.h"
#include "http/HttpStatistics.h"
#include "companion/AuxiliaryControllerStatistics.h"
#include "http/QavraHttpConnectionManager.h"
#include "lan/LanExerciseDeviceStatistics.h"
#include "resources/OsInfoProvider.h"
#include "resources/ResourcesStatistics.h"
#include "service/WorldAttributeService.h"
#include "service/WorldClockStatistics.h"
#include "tcp/TcpStatistics.h"
#include "udp/UdpStatistics.h"
#include "util/DateTime.h"

namespace qavra_network {

// Members are fixed at construction. fetchConfig may be called from any thread; sendTelemetry and the body
// builders run on the telemetry service's loop, the transfers on the managers' workers.
// The HTTP side of telemetry: the configuration request and the uploads, and the request JSON.
class TelemetryRestInvoker {
public:
    static inline const std::string TELEMETRY_EVENT_NAME = "WEX Telemetry";
    static inline const std::string ENDPOINT_EVENT_NAME = "Endpoint Usage";
    // Two places rely on this text: the upload passes it as its request label, and
    // buildEndpointEvents compares record labels with it to recognise an upload.
    static inline const std::string SEND_TELEMETRY_LABEL = "Send Telemetry";
    static inline const std::string GET_TELEMETRY_CONFIG_LABEL = "Get Telemetry Config";
    // Goes with an OK outcome when there was nothing to send.
    static inline const std::string EMPTY_JSON_MESSAGE = "Empty JSON";
    static inline const std::string FAILED_TO_SEND_MESSAGE = "Failed to send telemetry";
    // Indexed by powerSourceType: 0 gives HPOWER, 1 POWERMETER, 2 SMARTTRAINER. The order
    // therefore matters, and 3 or more is left out of the JSON.
    static inline const std::array<std::string, 3> POWER_SOURCE_TYPE_NAMES{"HPOWER", "POWERMETER", "SMARTTRAINER"};

    // True and the compressed bytes on success; false when the body could not be compressed.
    using Compressor = std::function<bool(const std::string& text, std::string& compressed)>;

    struct AnalyticsEvent {
        // try_dequeue fills an existing object, which is what the default constructor is needed
        // for.
        AnalyticsEvent() = default;
        AnalyticsEvent(const std::string& name, const std::vector<std::string>& properties, bool fromMixpanel);
        std::chrono::steady_clock::time_point time;
        std::string name;
        std::vector<std::string> properties;  // key 1, value 1, key 2, value 2, ...
        // Tells which entry point queued the event. The service drops marked events when the
        // configuration refuses them; the flag itself is not uploaded.
        bool fromMixpanel = false;
    };

    // What the service is told of the signed-in user and the ride, copied into each sample.
    struct UserState {
        // Empty means no known user; uploads then carry machineId as anonymousId.
        std::string userId;
        // Raw protobuf enum number, turned into its name only when the JSON is built; gender works
        // the same way.
        Optional<int> playerType;
        // In grams.
        Optional<uint32_t> weight;
        Optional<int> gender;
        Optional<long long> activityId;
        Optional<std::string> rideSessionId;
        Optional<uint32_t> powerSourceType;
    };

    // The user part is a base class, so the service can copy it in one assignment. Inside a sample
    // this gives the properties; passed on its own it gives an upload's context and identity.
    struct StateStatisticsSample : UserState {
        // 0 for the first sample, the set interval for regular ones, the measured time for the
        // last.
        std::chrono::seconds sampleInterval{0};
        // For this and worldId, 0 means unknown and keeps the member out of the JSON.
        long long profileId = 0;
        long long worldId = 0;
        std::string sessionId;
        uint32_t relaySessionId = 0;
        // Whole seconds since the session began.
        long long uptime = 0;
        std::string libraryVersion;
        std::string gameVersion;
        std::string gameSemanticVersion;
        std::string machineId;
        // 0 for the first sample in a world, then rising by one; no value outside a world.
        Optional<long long> samplesInWorld;
        OsInfoProvider::Info osInfo;
        bool first = false;
        bool final = false;
        // On the steady clock, because the age of the sample is worked out from it when a batch is
        // built.
        std::chrono::steady_clock::time_point takenAt;
        Optional<qavra::protobuf::ClientInfo> companionClient;
    };

    struct TelemetryStatisticsSample {
        HttpStatistics::Sample http;
        UdpStatistics::Sample udp;
        std::optional<TcpStatistics::Sample> tcp;  // no sample of its own: reported as an empty object
        WorldClockStatistics::Sample worldClock;
        LanExerciseDeviceStatistics::Sample lanDevices;
        AuxiliaryControllerStatistics::Sample companion;
        WorldAttributeStatistics::Sample worldAttributes;
        ResourcesStatistics::Sample resources;
        StateStatisticsSample state;
        Json::Value game{Json::objectValue};
    };

    // finalSendTimeout takes the place of the connection's own timeout for the last upload only.
    TelemetryRestInvoker(std::shared_ptr<GenericHttpConnectionManager> generic,
                         std::shared_ptr<QavraHttpConnectionManager> authenticated, std::string serverUrl,
                         unsigned long finalSendTimeout = 3);

    NetworkResponseFuture<Json::Value> fetchConfig();

    // state and samples are read only until the call returns. The future holds the reply to the
    // upload, or an OK at once when nothing was sent.
    NetworkResponseFuture<void> sendTelemetry(
        const std::string& url, const std::string& authorization, const StateStatisticsSample& state,
        const std::vector<TelemetryStatisticsSample>& samples,
        moodycamel::ConcurrentQueue<AnalyticsEvent>& analyticsEvents,
        moodycamel::ConcurrentQueue<HttpStatistics::EndpointEvent>& endpointEvents, bool first, bool final, bool batch,
        bool gzip, const std::string& extraHeader);

    static Json::Value buildTelemetryContextJson(const StateStatisticsSample& state);
    static Json::Value buildTelemetryPropertiesOsJson(const OsInfoProvider::Info& info);
    static Json::Value buildTelemetryPropertiesEncryptionJson(const TelemetryStatisticsSample& sample);
    static Json::Value buildTelemetryPropertiesJson(const TelemetryStatisticsSample& sample);
    static Json::Value buildAnalyticsPropertiesJson(const AnalyticsEvent& event);
    static Json::Value buildEndpointPropertiesJson(const HttpStatistics::EndpointEvent& event);
    // Entries go in at index count, which each builder advances, so the builders can run in turn
    // on the same array.
    static void buildTelemetryEvents(Json::Value& batch, unsigned& count, const std::string& sentAt,
                                     DateTime::TimePoint systemNow, std::chrono::steady_clock::time_point steadyNow,
                                     const std::vector<TelemetryStatisticsSample>& samples);
    static void buildAnalyticsEvents(Json::Value& batch, unsigned& count, const std::string& sentAt,
                                     DateTime::TimePoint systemNow, std::chrono::steady_clock::time_point steadyNow,
                                     const std::string& idKey, const std::string& idValue,
                                     moodycamel::ConcurrentQueue<AnalyticsEvent>& analyticsEvents);
    // Returns whether the last event taken was the record of a telemetry upload.
    static bool buildEndpointEvents(Json::Value& batch, unsigned& count, const std::string& sentAt,
                                    DateTime::TimePoint systemNow, std::chrono::steady_clock::time_point steadyNow,
                                    const std::string& idKey, const std::string& idValue,
                                    moodycamel::ConcurrentQueue<HttpStatistics::EndpointEvent>& endpointEvents,
                                    HttpStatistics::EndpointEvent* last);
    static Json::Value buildTelemetryRequestBatch(
        const StateStatisticsSample& state, const std::vector<TelemetryStatisticsSample>& samples,
        moodycamel::ConcurrentQueue<AnalyticsEvent>& analyticsEvents,
        moodycamel::ConcurrentQueue<HttpStatistics::EndpointEvent>& endpointEvents);
    static Json::Value buildTelemetryRequestBody(const StateStatisticsSample& state,
                                                 const TelemetryStatisticsSample& sample);
    // Runs inside the transfer task on a worker, so it must not use members of the invoker.
    static std::shared_ptr<const NetworkResponse<void>> errorSendingTelemetry(
        const std::shared_ptr<const NetworkResponse<Json::Value>>& response);

    // zlib gzip stream (window bits 31, level default); false when zlib fails.
    static bool gzipCompress(const std::string& text, std::string& compressed);
    // Tests replace the compressor to see a failed compression.
    void setCompressor(Compressor replacement) { compressor = std::move(replacement); }

private:
    const std::shared_ptr<GenericHttpConnectionManager> generic;
    const std::shared_ptr<QavraHttpConnectionManager> authenticated;
    const std::string serverUrl;
    const unsigned long finalSendTimeout;
    Compressor compressor = gzipCompress;  // set before the first upload, then only read on the loop
};

}  // namespace qavra_network
