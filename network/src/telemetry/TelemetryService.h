#pragma once
#include <concurrentqueue/concurrentqueue.h>
#include <json/value.h>

#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QavraNetwork/ConnectivityInfo.h"
#include "QavraNetwork/Optional.h"
#include "machine-id/MachineIdProvider.h"
#include "profiles.pb.h"
#include "service/EventLoop.h"
#include "service/FutureWaiter.h"
#include "service/GameClientStatistics.h"
#include "service/GlobalState.h"
#include "telemetry/TelemetryRestInvoker.h"
#include "util/SteadyClock.h"
#include "util/Stopwatch.h"

namespace qavra_network {

// Runs on its own event loop: timers, replies, sampling, the profile values and the body building all belong to
// that loop's thread. The public operations may be called from any thread; those that change state post to the
// loop. The flags, the connection quality, the published metrics and the structured-events address are atomic or
// guarded by their own mutex because callers read them directly.
// Fetches the telemetry configuration, samples every statistics source and uploads samples and events.
class TelemetryService {
public:
    using AnalyticsEvent = TelemetryRestInvoker::AnalyticsEvent;
    enum class TimerKind { CONFIG_RETRY, SAMPLING, SENDING, CONNECTION_METRICS };
    // Maps a delay the service asks for to the delay it waits; tests shorten the waits this way.
    using DelayPolicy = std::function<std::chrono::nanoseconds(TimerKind, std::chrono::nanoseconds)>;

    static constexpr std::chrono::seconds DEFAULT_SAMPLE_INTERVAL{60};
    static constexpr std::chrono::seconds DEFAULT_BATCH_INTERVAL{120};
    static constexpr std::chrono::milliseconds DEFAULT_CONNECTION_METRICS_INTERVAL{3000};
    static constexpr unsigned DEFAULT_INNERMOST_CULLING_RADIUS = 1500;
    static constexpr std::chrono::seconds MIN_SAMPLE_INTERVAL{6};
    static constexpr std::chrono::seconds MAX_SAMPLE_INTERVAL{60};
    // The longest wait of the service's timers, which count nanoseconds in 64 bits.
    static constexpr std::chrono::seconds MAX_TIMER_INTERVAL =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
    static constexpr std::chrono::milliseconds POLL_FOR_REST_RESPONSE_DELAY{100};
    static constexpr std::chrono::seconds FETCH_CONFIG_RETRY_DELAY{5};
    static constexpr double DATAGRAM_LOST_THRESHOLD_FOR_ZERO_CONNECTION_QUALITY = 0.2;
    // Events wait in memory until a batch upload takes them; beyond this many new ones are dropped.
    static constexpr std::size_t MAX_QUEUED_ANALYTICS_EVENTS = 1000;
    static inline const std::string CONTENT_ENCODING_GZIP = "Content-Encoding: gzip";

    struct Sources {
        std::shared_ptr<HttpStatistics> http;
        std::shared_ptr<UdpStatistics> udp;
        std::shared_ptr<TcpStatistics> tcp;
        std::shared_ptr<WorldClockStatistics> worldClock;
        std::shared_ptr<WorldAttributeStatistics> worldAttributes;
        std::shared_ptr<ResourcesStatistics> resources;
        std::shared_ptr<LanExerciseDeviceStatistics> lanDevices;
        std::shared_ptr<AuxiliaryControllerStatistics> companion;
    };

    TelemetryService(std::shared_ptr<TelemetryRestInvoker> invoker, Sources sources,
                     std::shared_ptr<MachineIdProvider> machineIdProvider, std::string gameVersion,
                     std::chrono::seconds sampleInterval = DEFAULT_SAMPLE_INTERVAL,
                     std::chrono::seconds batchInterval = DEFAULT_BATCH_INTERVAL,
                     std::chrono::milliseconds connectionMetricsInterval = DEFAULT_CONNECTION_METRICS_INTERVAL,
                     std::shared_ptr<const SteadyClock> clock = nullptr, DelayPolicy delayPolicy = nullptr,
                     OsInfoProvider::Info osInfo = OsInfoProvider::getInfo());
    virtual ~TelemetryService();
    TelemetryService(const TelemetryService&) = delete;
    TelemetryService& operator=(const TelemetryService&) = delete;

    void initialize(const std::string& gameSemanticVersion);
    void shutdown();
    void setGlobalState(const std::weak_ptr<GlobalState>& state);
    void setProfileInfo(const qavra::protobuf::PlayerProfile& profile);
    void clearUserState();
    void setActivityId(long long id);
    void setRideSessionId(const std::string& id);
    void clearRideSessionId();
    void setPowerSourceType(unsigned type);
    void lastSampleMetrics();
    bool isEnabled() const { return enabled.load(); }
    bool updateSampleInterval(std::chrono::seconds interval);
    void getConnectionMetrics(ConnectivityInfo& info);
    double getConnectionQuality() const { return connectionQuality.load(); }
    Optional<std::string> getStructuredEventsUrl();
    const std::shared_ptr<GameClientStatistics>& getGameClientStatistics() const { return gameClientStatistics; }
    void sendAnalyticsEvent(const std::string& name, const std::vector<std::string>& properties);
    void sendAnalyticsEventFromMixpanel(const std::string& name, const std::vector<std::string>& properties);

protected:
    virtual void onConfigReceived(const std::shared_ptr<const NetworkResponse<Json::Value>>& response, bool first);
    virtual void onTelemetrySent(const std::shared_ptr<const NetworkResponse<void>>& response);
    virtual void prepareAndSendTelemetry(bool first, bool final);

private:
    void fetchConfig(bool first);
    void sampleMetrics(bool first, bool final);
    void fillState(TelemetryRestInvoker::StateStatisticsSample& state, const UdpStatistics::Sample& udp);
    void refreshFromSession(TelemetryRestInvoker::StateStatisticsSample& state);
    void metricsPass();
    void disableBatchMode();
    void enqueueAnalyticsEvent(AnalyticsEvent event);
    void arm(asio::steady_timer& timer, TimerKind kind, std::chrono::nanoseconds delay, std::function<void()> action);

    // Declared first so that it is released last: every timer below is built on its context.
    std::shared_ptr<EventLoop> loop;
    const std::shared_ptr<TelemetryRestInvoker> invoker;
    const Sources sources;
    const std::shared_ptr<GameClientStatistics> gameClientStatistics;
    const std::shared_ptr<MachineIdProvider> machineIdProvider;
    const std::shared_ptr<const SteadyClock> clock;
    const DelayPolicy delayPolicy;
    const OsInfoProvider::Info osInfo;
    const std::string gameVersion;
    const std::chrono::milliseconds connectionMetricsInterval;

    std::atomic<bool> enabled{false};
    std::atomic<bool> shutdownRequested{false};
    std::atomic<bool> batchMode{true};
    std::atomic<bool> analyticsEventsAccepted{true};
    std::atomic<bool> telemetryEvents{false};
    std::atomic<bool> configReceived{false};

    // Loop only, except gameSemanticVersion, written by initialize before the fetch is posted.
    bool gzip = false;
    std::string gameSemanticVersion;
    TelemetryRestInvoker::UserState user;
    std::chrono::seconds sampleInterval;
    std::chrono::seconds batchInterval;
    std::vector<TelemetryRestInvoker::TelemetryStatisticsSample> pendingSamples;
    TelemetryRestInvoker::StateStatisticsSample currentState;
    bool stateReady = false;
    std::string uploadUrl;
    std::string batchUrl;
    std::string authorization;
    std::string extraHeader;
    std::weak_ptr<GlobalState> globalState;
    Stopwatch stopwatch;
    ConnectivityInfo workingMetrics;
    long long previousWorldId = 0;
    long long samplesInWorld = 0;

    asio::steady_timer configRetryTimer;
    asio::steady_timer samplingTimer;
    asio::steady_timer sendingTimer;
    asio::steady_timer metricsTimer;
    FutureWaiter<std::shared_ptr<const NetworkResponse<Json::Value>>> configWaiter;
    FutureWaiter<std::shared_ptr<const NetworkResponse<void>>> uploadWaiter;

    // Producers (game threads, HTTP workers) and the rebuild on the loop share this lock so that dropping the
    // game API client's copies cannot lose an event added at the same moment; the drain needs no lock.
    std::mutex analyticsMutex;
    moodycamel::ConcurrentQueue<AnalyticsEvent> analyticsEvents{100};

    std::mutex metricsMutex;
    ConnectivityInfo publishedMetrics;
    std::atomic<double> connectionQuality{0};

    std::mutex structuredEventsMutex;
    Optional<std::string> structuredEventsUrl;
};

// What the REST clients get in telemetry's place (they sit on a floor below it): its structured-events address,
// for ActionsRestInvoker, and its intake of the game API server's analytics events, for RestServerRestInvoker.
// Any thread; without a service the address is absent and the events go nowhere.
std::function<Optional<std::string>()> structuredEventsUrlSource(std::shared_ptr<TelemetryService> telemetry);
std::function<void(const std::string& name, const std::vector<std::string>& properties)> analyticsEventSink(
    std::shared_ptr<TelemetryService> telemetry);

}  // namespace qavra_network
