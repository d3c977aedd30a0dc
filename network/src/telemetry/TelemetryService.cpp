/*
 * Runs telemetry on one event loop: it fetches the configuration, reads the statistics at
 * intervals and hands the results to the invoker. initialize starts a chain in which
 * onConfigReceived arms the timers, sampleMetrics collects and prepareAndSendTelemetry uploads.
 * The setters post to the loop, so user data, pending samples and timers are used there without a
 * lock. What other threads reach directly sits behind a mutex, an atomic or the concurrent queue.
 */
#include "telemetry/TelemetryService.h"

#include <algorithm>
#include <asio/post.hpp>

#include "LibInfo.h"
#include "http/HttpConnection.h"
#include "util/Logger.h"

namespace qavra_network {

namespace {

// On a const value operator[] gives null for a missing key and adds nothing, so absent and wrongly
// typed settings both yield the fallback; the text "true" is not a boolean.
bool readBool(const Json::Value& config, const char* key, bool fallback) {
    const Json::Value& value = config[key];
    return value.isBool() ? value.asBool() : fallback;
}

// A missing or non-text setting reads as empty, which for the URLs means not configured.
std::string readText(const Json::Value& config, const char* key) {
    const Json::Value& value = config[key];
    return value.isString() ? value.asString() : std::string();
}

// The configuration's interval in whole seconds. 0 or less would arm the timers for no time at all, again and
// again: it is refused and the current one stays. A longer one than the timers can wait (their nanoseconds would
// overflow to the same) asks for samples next to never, so they wait the longest they can. A value that is no
// number reads as absent, so an odd configuration cannot stop the loop.
std::chrono::seconds configuredInterval(const Json::Value& config, const char* key, std::chrono::seconds current) {
    const Json::Value& value = config[key];
    if (!value.isNumeric()) return current;
    constexpr auto longest = TelemetryService::MAX_TIMER_INTERVAL;
    // Only whole numbers pass: 30 gives 30 s, while 2.5 and -1 fall through to the refusal at the
    // end.
    if (value.isInt64() && value.asInt64() > 0 && value.asInt64() <= longest.count()) {
        return std::chrono::seconds(value.asInt64());
    }
    // Compared as double because a value that gets here may be too large for int64.
    if (value.asDouble() > static_cast<double>(longest.count())) {
        Logger::warn("Telemetry configuration: interval beyond the timers' reach: %s %s; waiting %lld s", key,
                     value.asString().c_str(), static_cast<long long>(longest.count()));
        return longest;
    }
    Logger::warn("Telemetry configuration: interval refused: %s %s", key, value.asString().c_str());
    return current;
}

// Accepts a number or its text form. The whole text must be used up, so "12" gives 12, while
// "12m", "-1" and values beyond 32 bits give the default. stoll throws on text that is no number,
// and that ends in the default too.
unsigned readRadius(const Json::Value& config) {
    const Json::Value& value = config["innermostCullingRadius"];
    if (value.isUInt()) return value.asUInt();
    if (value.isString()) {
        try {
            std::size_t used = 0;
            const long long parsed = std::stoll(value.asString(), &used);
            if (used == value.asString().size() && parsed >= 0 && parsed <= 0xFFFFFFFFLL) {
                return static_cast<unsigned>(parsed);
            }
        } catch (const std::exception&) {
        }
    }
    return TelemetryService::DEFAULT_INNERMOST_CULLING_RADIUS;
}

}  // namespace

// The timers and waiters take the loop's io service, so loop must be initialised before them. A
// null clock is replaced by a default one, and stopwatch uses this->clock because the parameter
// may already have been moved from. No telemetry work starts until initialize.
TelemetryService::TelemetryService(std::shared_ptr<TelemetryRestInvoker> invoker, Sources sources,
                                   std::shared_ptr<MachineIdProvider> machineIdProvider, std::string gameVersion,
                                   std::chrono::seconds sampleInterval, std::chrono::seconds batchInterval,
                                   std::chrono::milliseconds connectionMetricsInterval,
                                   std::shared_ptr<const SteadyClock> clock, DelayPolicy delayPolicy,
                                   OsInfoProvider::Info osInfo)
    : loop(std::make_shared<EventLoop>()),
      invoker(std::move(invoker)),
      sources(std::move(sources)),
      gameClientStatistics(std::make_shared<GameClientStatistics>()),
      machineIdProvider(std::move(machineIdProvider)),
      clock(clock ? std::move(clock) : std::make_shared<const SteadyClock>()),
      delayPolicy(std::move(delayPolicy)),
      osInfo(std::move(osInfo)),
      gameVersion(std::move(gameVersion)),
      connectionMetricsInterval(connectionMetricsInterval),
      sampleInterval(sampleInterval),
      batchInterval(batchInterval),
      stopwatch(this->clock),
      configRetryTimer(loop->getIoService()),
      samplingTimer(loop->getIoService()),
      sendingTimer(loop->getIoService()),
      metricsTimer(loop->getIoService()),
      configWaiter(loop->getIoService()),
      uploadWaiter(loop->getIoService()) {}

TelemetryService::~TelemetryService() {
    shutdown();
}

void TelemetryService::initialize(const std::string& semanticVersion) {
    loop->post([this, semanticVersion] {
        gameSemanticVersion = semanticVersion;
        Logger::info("Initialize telemetry");
        fetchConfig(true);
    });
}

// One call wins the exchange and posts the cancellation. Timers and waiters belong to the loop, so
// they are cancelled there and not on the calling thread, and the loop's shutdown is enqueued
// after that task.
void TelemetryService::shutdown() {
    // The owner stops it and the destructor again: the second call only waits for the first.
    if (shutdownRequested.exchange(true)) {
        loop->joinIOServiceThread();
        return;
    }
    loop->post([this] {
        configRetryTimer.cancel();
        samplingTimer.cancel();
        sendingTimer.cancel();
        metricsTimer.cancel();
        // A waiter stops polling when a newer wait supersedes it: an empty future that never becomes ready.
        configWaiter.waitAsync({}, POLL_FOR_REST_RESPONSE_DELAY, nullptr);
        uploadWaiter.waitAsync({}, POLL_FOR_REST_RESPONSE_DELAY, nullptr);
    });
    loop->enqueueShutdown();
}

// The timers are set only here, so delayPolicy can replace the wait for each kind. A new expiry
// ends a wait still pending on the same timer; its handler then gets an error and does nothing, as
// after cancel. A timer fires once per call and repeats only because its action arms it again.
void TelemetryService::arm(asio::steady_timer& timer, TimerKind kind, std::chrono::nanoseconds delay,
                           std::function<void()> action) {
    timer.expires_after(delayPolicy ? delayPolicy(kind, delay) : delay);
    timer.async_wait([action = std::move(action)](const std::error_code& error) {
        if (!error) action();
    });
}

// first is true only for the attempt made by initialize. After a retry the first sample waits a
// full interval and is not marked as first.
void TelemetryService::fetchConfig(bool first) {
    configWaiter.waitAsync(invoker->fetchConfig(), POLL_FOR_REST_RESPONSE_DELAY,
                           [this, first](const std::shared_ptr<const NetworkResponse<Json::Value>>& reply) {
                               onConfigReceived(reply, first);
                           });
}

// A failed request only arms a retry. An OK reply ends the fetching: its settings are applied here
// on the loop, and the timers are armed last, so that they start with the final intervals.
void TelemetryService::onConfigReceived(const std::shared_ptr<const NetworkResponse<Json::Value>>& response,
                                        bool first) {
    if (!response || response->get_outcome() != NetworkRequestOutcome::OK) {
        Logger::error("Failed to get telemetry config");
        arm(configRetryTimer, TimerKind::CONFIG_RETRY, FETCH_CONFIG_RETRY_DELAY, [this] { fetchConfig(false); });
        return;
    }
    // An OK reply without a JSON object counts as an empty configuration. isEnabled is then
    // missing, so telemetry is turned off and no retry follows.
    const Json::Value config =
        response->get_result() && response->get_payload().isObject() ? response->get_payload() : Json::Value();
    const auto read = [&config](const char* key) -> const Json::Value& {
        static const Json::Value null;
        return config.isObject() ? config[key] : null;
    };
    enabled.store(read("isEnabled").isBool() && read("isEnabled").asBool());
    configReceived.store(true);
    {
        std::lock_guard lock(structuredEventsMutex);
        // An empty text tells readers of getStructuredEventsUrl that the configuration has arrived
        // without a URL so far; no value means that it has not arrived.
        if (!structuredEventsUrl) structuredEventsUrl = std::string();
    }
    if (!enabled.load()) {
        Logger::info("Telemetry disabled");
        sources.http->disable();
        disableBatchMode();
        return;
    }
    // When this is off, samples are still taken to keep the state current, but they are not stored
    // for upload.
    telemetryEvents.store(readBool(config, "telemetryEvents", true));
    uploadUrl = readText(config, "url");
    if (uploadUrl.empty()) {
        Logger::info("Telemetry disabled (empty URL)");
        enabled.store(false);
        sources.http->disable();
        disableBatchMode();
        return;
    }
    // The key is a credential: it goes into the header only, never into a log line or a body.
    authorization = HttpConnection::AUTHORIZATION_BASIC_HEADER + readText(config, "key");
    // The default stands for an interval nobody has chosen. Another one, given to the constructor
    // or set by updateSampleInterval before the reply, wins over the configuration.
    if (sampleInterval == DEFAULT_SAMPLE_INTERVAL) {
        sampleInterval = configuredInterval(config, "sampleInterval", sampleInterval);
    }
    sources.udp->setSampleInterval(sampleInterval);
    sources.udp->setInnermostDistance(readRadius(config));

    batchUrl = config.isMember("urlBatch") ? readText(config, "urlBatch") : std::string();
    if (!batchUrl.empty()) {
        batchMode.store(true);
        if (batchInterval == DEFAULT_BATCH_INTERVAL) {
            batchInterval = configuredInterval(config, "batchInterval", batchInterval);
        }
        if (config.isMember("gzip")) gzip = readBool(config, "gzip", false);
        // Governs only events from sendAnalyticsEventFromMixpanel; those from sendAnalyticsEvent
        // depend on batchMode alone.
        analyticsEventsAccepted.store(readBool(config, "analyticsEvents", false));
        if (!analyticsEventsAccepted.load()) {
            // Events the configuration refuses may already be waiting. The queue cannot be
            // filtered in place, so it is emptied and the other events go back in; the lock keeps
            // producers out meanwhile.
            std::lock_guard lock(analyticsMutex);
            std::vector<AnalyticsEvent> kept;
            AnalyticsEvent event;
            while (analyticsEvents.try_dequeue(event)) {
                if (!event.fromMixpanel) kept.push_back(std::move(event));
            }
            for (auto& keep : kept) analyticsEvents.enqueue(std::move(keep));
        }
    } else {
        // Cleared before the queue is emptied, so that later sendAnalyticsEvent calls add nothing.
        // Outside batch mode no body carries analytics events.
        batchMode.store(false);
        disableBatchMode();
    }
    if (config.isMember("structuredEventsUrl")) {
        std::lock_guard lock(structuredEventsMutex);
        structuredEventsUrl = readText(config, "structuredEventsUrl");
    }
    std::string suffix;
    if (!telemetryEvents.load()) suffix += " only for analytics events";
    if (batchMode.load() && gzip) {
        suffix += " (compressed batch mode)";
        extraHeader = CONTENT_ENCODING_GZIP;
    } else if (batchMode.load()) {
        suffix += " (batch mode)";
    }
    Logger::info("Telemetry enabled%s", suffix.c_str());

    // Started before sampling is armed, because sampleMetrics reads the stopwatch first.
    stopwatch.start();
    arm(samplingTimer, TimerKind::SAMPLING, first ? std::chrono::seconds(0) : sampleInterval,
        [this, first] { sampleMetrics(first, false); });
    if (batchMode.load()) {
        arm(sendingTimer, TimerKind::SENDING, batchInterval, [this] { prepareAndSendTelemetry(false, false); });
    }
    arm(metricsTimer, TimerKind::CONNECTION_METRICS, connectionMetricsInterval, [this] { metricsPass(); });
}

// Refuses further Mixpanel events and throws away whatever is queued. It does not change
// batchMode.
void TelemetryService::disableBatchMode() {
    analyticsEventsAccepted.store(false);
    std::lock_guard lock(analyticsMutex);
    AnalyticsEvent event;
    while (analyticsEvents.try_dequeue(event)) {
    }
}

// Takes one sample and, unless it is the last, arms the next. The last can come at any moment
// within an interval, so it reports the measured time instead of sampleInterval.
void TelemetryService::sampleMetrics(bool first, bool final) {
    // Dividing two durations gives a whole count, so 2.9 s becomes 2. It has to be read before the
    // stopwatch is started again below.
    const auto elapsed = std::chrono::seconds(stopwatch.partial() / std::chrono::seconds(1));
    std::chrono::seconds reported = elapsed;
    if (!final) {
        stopwatch.start();
        // Armed before the sources are read, so the time spent reading them does not lengthen the
        // interval.
        arm(samplingTimer, TimerKind::SAMPLING, sampleInterval, [this] { sampleMetrics(false, false); });
        reported = first ? std::chrono::seconds(0) : sampleInterval;
    }
    TelemetryRestInvoker::TelemetryStatisticsSample sample;
    sample.http = sources.http->getStatisticsAndReset();
    sample.udp = sources.udp->getSample();
    sample.tcp = sources.tcp->getSample();
    sample.worldClock = sources.worldClock->getSample();
    if (sources.lanDevices) sample.lanDevices = sources.lanDevices->getSample();
    if (sources.companion) sample.companion = sources.companion->getSample();
    sample.worldAttributes = sources.worldAttributes->getSample();
    sample.resources = sources.resources->getSample();
    sample.game = gameClientStatistics->toJson(reported);
    sample.state.sampleInterval = reported;
    sample.state.first = first;
    sample.state.final = final;
    fillState(sample.state, sample.udp);
    if (!sample.companion.isEmptySample()) sample.state.companionClient = sample.companion.phoneClient;
    // Copied before the sample is moved away below. Uploads started by the sending timer use this
    // copy, as they may have no new sample.
    currentState = sample.state;
    stateReady = true;
    if (telemetryEvents.load()) pendingSamples.push_back(std::move(sample));
    // Outside batch mode each sample goes out at once. In batch mode only the first and the last
    // do, and the rest wait for the sending timer.
    if (!batchMode.load() || first || final) prepareAndSendTelemetry(first, final);
}

// When the session is gone, state keeps the values it had.
void TelemetryService::refreshFromSession(TelemetryRestInvoker::StateStatisticsSample& state) {
    const auto session = globalState.lock();
    if (!session) return;
    state.profileId = session->getPlayerId();
    state.worldId = session->getWorldId();
    state.sessionId = session->getSessionInfo().sessionId;
    state.relaySessionId = session->getRelaySessionId();
    state.uptime =
        std::chrono::duration_cast<std::chrono::seconds>(clock->now() - session->getSessionInfo().startTime).count();
}

// The session is read first because the count of samples in a world depends on worldId. The user
// data is copied in one assignment to the base part.
void TelemetryService::fillState(TelemetryRestInvoker::StateStatisticsSample& state, const UdpStatistics::Sample& udp) {
    state.profileId = 0;
    state.worldId = 0;
    if (globalState.lock()) {
        refreshFromSession(state);
        const double loss = udp.datagramLostPercentage;
        // Quality falls in a straight line: a loss of 0.04, if below the threshold, gives 1 - 0.2
        // = 0.8. From the threshold on it is 0, and a negative loss counts as full quality.
        double quality = 1 - 5 * loss;
        if (loss >= DATAGRAM_LOST_THRESHOLD_FOR_ZERO_CONNECTION_QUALITY) quality = 0;
        if (loss < 0) quality = 1;
        connectionQuality.store(quality);
    }
    state.libraryVersion = LibInfo::VERSION;
    state.gameVersion = gameVersion;
    state.gameSemanticVersion = gameSemanticVersion;
    state.machineId = machineIdProvider ? machineIdProvider->getValue() : std::string();
    state.osInfo = osInfo;
    state.takenAt = std::chrono::steady_clock::now();
    static_cast<TelemetryRestInvoker::UserState&>(state) = user;
    if (state.worldId > 0) {
        // Three samples in world 7 count 0, 1, 2, and moving to world 8 starts at 0 again.
        // previousWorldId is updated outside a world too, so coming back to world 7 also restarts
        // the count.
        samplesInWorld = state.worldId == previousWorldId ? samplesInWorld + 1 : 0;
        state.samplesInWorld = samplesInWorld;
    }
    previousWorldId = state.worldId;
}

void TelemetryService::prepareAndSendTelemetry(bool first, bool final) {
    if (!first && !final) {
        // Armed before the early returns below; otherwise one pass with nothing to send would end
        // the chain.
        arm(sendingTimer, TimerKind::SENDING, batchInterval, [this] { prepareAndSendTelemetry(false, false); });
    }
    // Until a sample has been taken there is no state to describe an upload with.
    if (!stateReady) return;
    // size_approx is an estimate and may miss an event that is just being added; such an event
    // goes with a later pass.
    if (pendingSamples.empty() && analyticsEvents.size_approx() == 0 &&
        sources.http->getEndpointEventsQueue().size_approx() == 0) {
        return;
    }
    if (!first) {
        // currentState may be as old as the last sample. Its session and user ids are renewed
        // because the context and the identity of queued events come from it. The first upload
        // follows directly on its sample and skips this.
        refreshFromSession(currentState);
        currentState.userId = user.userId;
    }
    const bool batch = batchMode.load();
    auto future = invoker->sendTelemetry(batch ? batchUrl : uploadUrl, authorization, currentState, pendingSamples,
                                         analyticsEvents, sources.http->getEndpointEventsQueue(), first, final, batch,
                                         gzip, extraHeader);
    // The reply to the last upload is awaited on the loop itself instead of by polling. get may
    // throw, and the exception is turned into an aborted response so that it does not leave the
    // handler.
    if (final) {
        std::shared_ptr<const NetworkResponse<void>> reply;
        try {
            reply = future.get();
        } catch (const std::exception& e) {
            reply = std::make_shared<const NetworkResponse<void>>(NetworkRequestOutcome::REQUEST_ABORTED, e.what());
        }
        onTelemetrySent(reply);
    } else {
        uploadWaiter.waitAsync(
            std::move(future), POLL_FOR_REST_RESPONSE_DELAY,
            [this](const std::shared_ptr<const NetworkResponse<void>>& reply) { onTelemetrySent(reply); });
    }
    // sendTelemetry has already turned the samples into text, so they can go before the reply is
    // known. A failed upload is logged, not repeated.
    pendingSamples.clear();
}

void TelemetryService::onTelemetrySent(const std::shared_ptr<const NetworkResponse<void>>& response) {
    if (response && response->get_outcome() != NetworkRequestOutcome::OK) {
        Logger::error("Failed to send telemetry [%d] %s", static_cast<int>(response->get_outcome()),
                      response->get_error_message().c_str());
    }
}

// The sources fill a working copy without the lock. Only the copy to publishedMetrics is locked,
// so readers on other threads do not wait for the sources.
void TelemetryService::metricsPass() {
    sources.udp->getConnectionMetrics(workingMetrics);
    sources.tcp->getConnectionMetrics(workingMetrics);
    sources.worldClock->getConnectionMetrics(workingMetrics);
    {
        std::lock_guard lock(metricsMutex);
        publishedMetrics = workingMetrics;
    }
    arm(metricsTimer, TimerKind::CONNECTION_METRICS, connectionMetricsInterval, [this] { metricsPass(); });
}

// Held weakly, so telemetry does not keep the session alive; each use checks whether it still
// exists.
void TelemetryService::setGlobalState(const std::weak_ptr<GlobalState>& state) {
    loop->post([this, state] { globalState = state; });
}

// The profile is copied into the task. Fields it lacks clear the stored value instead of keeping
// the previous profile's. The sex is a flag there: true gives MALE, false FEMALE, and an absent
// flag no value.
void TelemetryService::setProfileInfo(const qavra::protobuf::PlayerProfile& profile) {
    loop->post([this, profile] {
        user.userId = profile.has_mixpanel_distinct_id() ? profile.mixpanel_distinct_id() : std::string();
        user.playerType.setOrClear(profile.has_player_type(), profile.has_player_type() ? profile.player_type() : 0);
        user.weight.setOrClear(profile.has_weight_in_grams(),
                               profile.has_weight_in_grams() ? profile.weight_in_grams() : 0);
        user.gender.setOrClear(
            profile.has_male(),
            !profile.has_male() ? 0 : (profile.male() ? qavra::protobuf::MALE : qavra::protobuf::FEMALE));
    });
}

// With userId empty, uploads from then on go out under the machine id.
void TelemetryService::clearUserState() {
    loop->post([this] {
        user.userId.clear();
        user.playerType.clearValue();
        user.weight.clearValue();
        user.gender.clearValue();
        user.activityId.clearValue();
        user.rideSessionId.clearValue();
    });
}

void TelemetryService::setActivityId(long long id) {
    loop->post([this, id] { user.activityId = id; });
}

// An empty id clears the value, just as clearRideSessionId does.
void TelemetryService::setRideSessionId(const std::string& id) {
    loop->post([this, id] { user.rideSessionId.setOrClear(!id.empty(), id); });
}

void TelemetryService::clearRideSessionId() {
    loop->post([this] { user.rideSessionId.clearValue(); });
}

void TelemetryService::setPowerSourceType(unsigned type) {
    loop->post([this, type] { user.powerSourceType = type; });
}

// Posts a final sample: it does not arm another, is uploaded even in batch mode, and holds the
// loop until the reply is there.
void TelemetryService::lastSampleMetrics() {
    loop->post([this] { sampleMetrics(false, true); });
}

// Both limits are allowed values. true means that the change was posted, not that it is in force:
// a sampling timer already armed keeps its wait, and the next one uses the new interval.
bool TelemetryService::updateSampleInterval(std::chrono::seconds interval) {
    if (interval < MIN_SAMPLE_INTERVAL || interval > MAX_SAMPLE_INTERVAL) return false;
    loop->post([this, interval] {
        sampleInterval = interval;
        sources.udp->setSampleInterval(interval);
    });
    return true;
}

// Gives the result of the last metricsPass, so it can be about one connectionMetricsInterval old.
void TelemetryService::getConnectionMetrics(ConnectivityInfo& info) {
    std::lock_guard lock(metricsMutex);
    info = publishedMetrics;
}

Optional<std::string> TelemetryService::getStructuredEventsUrl() {
    std::lock_guard lock(structuredEventsMutex);
    return structuredEventsUrl;
}

// Check and insertion share the lock, so producers cannot pass the limit together. At the limit
// the new event is dropped and the waiting ones stay.
void TelemetryService::enqueueAnalyticsEvent(AnalyticsEvent event) {
    std::lock_guard lock(analyticsMutex);
    if (analyticsEvents.size_approx() >= MAX_QUEUED_ANALYTICS_EVENTS) {
        Logger::warn("Analytics event %s dropped: %d events already wait for an upload", event.name.c_str(),
                     static_cast<int>(MAX_QUEUED_ANALYTICS_EVENTS));
        return;
    }
    analyticsEvents.enqueue(std::move(event));
}

// Ignored outside batch mode, and so also before a configuration has turned that mode on.
void TelemetryService::sendAnalyticsEvent(const std::string& name, const std::vector<std::string>& properties) {
    if (batchMode.load()) enqueueAnalyticsEvent(AnalyticsEvent(name, properties, false));
}

void TelemetryService::sendAnalyticsEventFromMixpanel(const std::string& name,
                                                      const std::vector<std::string>& properties) {
    if (analyticsEventsAccepted.load()) enqueueAnalyticsEvent(AnalyticsEvent(name, properties, true));
}

// The returned function shares ownership, so the service lives at least as long as the function
// does. A null service gives no value, the same answer as before the configuration arrives.
std::function<Optional<std::string>()> structuredEventsUrlSource(std::shared_ptr<TelemetryService> telemetry) {
    return [telemetry = std::move(telemetry)]() -> Optional<std::string> {
        if (!telemetry) return {};
        return telemetry->getStructuredEventsUrl();
    };
}

// Events from this sink take the Mixpanel path, so they are accepted only while the configuration
// allows analyticsEvents. With a null service the function does nothing.
std::function<void(const std::string& name, const std::vector<std::string>& properties)> analyticsEventSink(
    std::shared_ptr<TelemetryService> telemetry) {
    return [telemetry = std::move(telemetry)](const std::string& name, const std::vector<std::string>& properties) {
        if (telemetry) telemetry->sendAnalyticsEventFromMixpanel(name, properties);
    };
}

}  // namespace qavra_network
