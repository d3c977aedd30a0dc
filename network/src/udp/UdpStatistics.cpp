/*
 * Gathers figures on a game client's UDP traffic and hands them out per sampling window as a
 * Sample, which renders itself as JSON. The inspect methods read outgoing and incoming messages
 * and feed shared counters, value lists and the fan view. getSample turns these into deltas,
 * medians and ratios, then clears the window, while getConnectionMetrics reports lifetime figures
 * and leaves the window alone. Public methods that touch the counters take the mutex, which is not
 * recursive, so the private helpers expect it held and must not call a locking method.
 */
#include "udp/UdpStatistics.h"

#include <algorithm>
#include <cmath>

#include "udp/PlayerStateHelper.h"

namespace qavra_network {
namespace {

using qavra::protobuf::ClientToServer;
using qavra::protobuf::PlayerState;
using qavra::protobuf::ServerToClient;

// The per-second collections never need more room than an hour of samples up front.
constexpr std::size_t MAX_PRESIZED_SECONDS = 3600;

// Picks the value at position size * p of the sorted order without sorting fully, so 10, 20, 30,
// 40 with p = 0.5 gives index 2 and thus 30, the upper of the two middle values. The vector is
// reordered in place, which suits callers that care only about its contents. An empty vector gives
// an empty Optional, so "no data" stays distinct from zero.
template <typename T>
Optional<T> computePercentile(std::vector<T>& values, float p) {
    if (values.empty()) return {};
    const auto index = static_cast<std::size_t>(static_cast<float>(values.size()) * p);
    // The clamp keeps the iterator in front of end(), even if p reaches 1 or the float product
    // rounds up to the size.
    const auto nth = values.begin() + static_cast<std::ptrdiff_t>(std::min(index, values.size() - 1));
    std::nth_element(values.begin(), nth, values.end());
    return *nth;
}

Json::Value unsignedJson(uint32_t value) {
    return Json::Value(static_cast<Json::UInt>(value));
}

}  // namespace

Json::Value UdpStatistics::FanViewStats::toJson() const {
    Json::Value json(Json::objectValue);
    json["userCount"] = unsignedJson(userCount);
    json["starvationCount"] = unsignedJson(starvationCount);
    json["missingCount"] = unsignedJson(missingCount);
    // long long and the 64-bit type of jsoncpp can be different types of the same width, so the
    // cast selects one constructor where the call could otherwise be ambiguous.
    json["profileId"] = Json::Value(static_cast<Json::Int64>(profileId));
    speed.setJson(json, "speed");
    power.setJson(json, "power");
    cadence.setJson(json, "cadence");
    heartRate.setJson(json, "heartRate");
    elevation.setJson(json, "elevation");
    // Seconds by now: computeFanView has converted the milliseconds before the sample was copied.
    json["duration"] = Json::Value(static_cast<Json::UInt64>(duration));
    // The order is z first, then x; a reader of this string depends on it.
    if (hasPosition) json["position"] = std::to_string(z) + "," + std::to_string(x);
    distance.setJson(json, "distance");
    return json;
}

Json::Value UdpStatistics::Sample::toJson() const {
    Json::Value json(Json::objectValue);
    json["connectionTimeout"] = unsignedJson(connectionTimeout);
    json["connectionError"] = unsignedJson(connectionError);
    json["parseErrorCount"] = unsignedJson(parseErrorCount);
    json["sendErrorCount"] = unsignedJson(sendErrorCount);
    json["cumulativeConnectionTimeoutCount"] = unsignedJson(cumulativeConnectionTimeoutCount);
    json["cumulativeConnectionErrorCount"] = unsignedJson(cumulativeConnectionErrorCount);
    json["gameInterpolationTimeout"] = unsignedJson(gameInterpolationTimeout);
    json["cumulativeGameInterpolationTimeoutCount"] = unsignedJson(cumulativeGameInterpolationTimeoutCount);
    json["datagramsReceived"] = unsignedJson(datagramsReceived);
    json["repeatedDatagramsReceived"] = unsignedJson(repeatedDatagramsReceived);
    json["outOfOrderDatagramsReceived"] = unsignedJson(outOfOrderDatagramsReceived);
    // Both ratios are fractions from getSample, so one datagram in four missing is written as
    // 0.25, not 25.
    json["datagramLostPercentage"] = datagramLostPercentage;
    json["datagramOutOfOrderPercentage"] = datagramOutOfOrderPercentage;
    // With nobody watched during the window the whole object is left out, rather than written with
    // zeros.
    if (fanView.userCount != 0) json["fanView"] = fanView.toJson();
    json["netIn"] = Json::Value(static_cast<Json::UInt64>(netIn));
    json["netOut"] = Json::Value(static_cast<Json::UInt64>(netOut));
    json["playerStatesReceived"] = unsignedJson(playerStatesReceived);
    json["playerStatesSent"] = unsignedJson(playerStatesSent);
    json["expungeReasonReceived"] = unsignedJson(expungeReasonReceived);
    json["latestHost"] = latestHost;
    json["seenPlayers"] = unsignedJson(seenPlayers);
    json["allSeenPlayers"] = unsignedJson(allSeenPlayers);
    json["disconnectedDueToSimultaneousLogin"] = disconnectedDueToSimultaneousLogin;
    tripDurationP50.setJson(json, "tripDurationP50");
    tripDurationP90.setJson(json, "tripDurationP90");
    speed.setJson(json, "speed");
    power.setJson(json, "power");
    cadence.setJson(json, "cadence");
    heartRate.setJson(json, "heartRate");
    totalPlayersInTheWorld.setJson(json, "totalPlayersInTheWorld");
    isLurking.setJson(json, "isLurking");
    subgroupId.setJson(json, "subgroupId");
    json["subgroupIdChangesCount"] = unsignedJson(subgroupIdChangesCount);
    // Written by its protobuf enum name, so the JSON does not depend on the enum's numbers.
    sport.setJson(json, "sport", [](qavra::protobuf::Sport value) { return qavra::protobuf::Sport_Name(value); });
    mapId.setJson(json, "mapId");
    workoutMode.setJson(json, "workoutMode");
    hasPhoneConnected.setJson(json, "hasPhoneConnected");
    position.setJson(json, "position");
    elevation.setJson(json, "elevation");
    // A queue without measurements in this window is left out, so no minimum or average over
    // nothing appears.
    if (serverToClientQueueDelay.count != 0) {
        json["serverToClientQueueDelay"] = serverToClientQueueDelay.toJson<long long>();
    }
    if (serverToClientQueueSize.count != 0) {
        json["serverToClientQueueSize"] = serverToClientQueueSize.toJson<unsigned long>();
    }
    return json;
}

// The encryption figures are kept out of toJson, so a caller that wants them must ask for this
// object as well. The counts cover one window, while the enabled flag holds until it is set again.
Json::Value UdpStatistics::Sample::encryptionToJson() const {
    Json::Value json(Json::objectValue);
    json["enabled"] = encryptionEnabled;
    json["wrongServerCount"] = unsignedJson(wrongServerCount);
    json["wrongServerIpV6Count"] = unsignedJson(wrongServerIpV6Count);
    json["newConnectionErrorCount"] = unsignedJson(newConnectionErrorCount);
    json["decodeErrorCount"] = unsignedJson(decodeErrorCount);
    json["encodeErrorCount"] = unsignedJson(encodeErrorCount);
    return json;
}

UdpStatistics::UdpStatistics() = default;

void UdpStatistics::incrementConnectionTimeoutCount() {
    std::lock_guard lock(mutex);
    ++connectionTimeoutCount;
}

void UdpStatistics::incrementConnectionErrorCount() {
    std::lock_guard lock(mutex);
    ++connectionErrorCount;
}

void UdpStatistics::increaseParseErrorCount() {
    std::lock_guard lock(mutex);
    ++parseErrorCount;
}

void UdpStatistics::increaseSendErrorCount() {
    std::lock_guard lock(mutex);
    ++sendErrorCount;
}

// Two counters move together because resetFields zeroes the first at each sample, and the second
// keeps the lifetime total.
void UdpStatistics::incrementGameInterpolationTimeoutCount() {
    std::lock_guard lock(mutex);
    ++gameInterpolationTimeoutCount;
    ++cumulativeGameInterpolationTimeoutCount;
}

void UdpStatistics::incrementExpungeReasonReceived() {
    std::lock_guard lock(mutex);
    ++expungeReasonReceivedCount;
}

void UdpStatistics::setEncryptionEnabled(bool enabled) {
    std::lock_guard lock(mutex);
    encryptionEnabled = enabled;
}

void UdpStatistics::increaseEncryptionWrongServer() {
    std::lock_guard lock(mutex);
    ++wrongServerCount;
}

void UdpStatistics::increaseEncryptionWrongServerIpV6() {
    std::lock_guard lock(mutex);
    ++wrongServerIpV6Count;
}

void UdpStatistics::increaseEncryptionNewConnectionError() {
    std::lock_guard lock(mutex);
    ++newConnectionErrorCount;
}

void UdpStatistics::increaseEncryptionDecodeError() {
    std::lock_guard lock(mutex);
    ++decodeErrorCount;
}

void UdpStatistics::increaseEncryptionEncodeError() {
    std::lock_guard lock(mutex);
    ++encodeErrorCount;
}

// Sampling does not clear this flag: it shows up in each sample and in the connection metrics
// until a caller sets it back.
void UdpStatistics::setDisconnectedDueToSimultaneousLogin(bool isDisplaced) {
    std::lock_guard lock(mutex);
    displaced = isDisplaced;
}

// Takes the player's own state from an outgoing message. The newest values replace the earlier
// ones and are reported at the next sample, while speed, power, cadence and heart rate are
// collected for medians.
void UdpStatistics::inspectClientToServer(const ClientToServer& message, unsigned long long worldTime) {
    std::lock_guard lock(mutex);
    // A message without a state is treated as an empty one, which also ends a running fan view, as
    // its focused and own player ids are equal.
    const PlayerState& state = message.has_player_state() ? message.player_state() : PlayerState::default_instance();
    registerFanView(state, worldTime);

    if (message.has_player_state()) {
        ++playerStatesSent;
        ownX = state.x();
        ownZ = state.z();
        ownAsOf = state.as_of();
        // Later code only asks whether this is nonzero, as the sign that an own position has been
        // seen: isInsideInnermostRing and computeFanView measure no distance before that.
        if (ownPlayerId == 0) ownPlayerId = state.player_id();
    }
    // An absent field reads as its default, so dropping out of a subgroup counts as a change just
    // as entering one does. The last id outlives the sample, so staying in one subgroup across
    // windows adds nothing.
    if (state.current_event_subgroup_id() != lastSubgroupIdSeen) {
        ++subgroupIdChangesCount;
        lastSubgroupIdSeen = state.current_event_subgroup_id();
    }

    lurking.setOrClear(state.has_lurking(), state.lurking());
    subgroupId.setOrClear(state.has_current_event_subgroup_id(), state.current_event_subgroup_id());
    sport.setOrClear(state.has_current_sport(), state.current_sport());
    // Both arguments are evaluated before the call, so the helper runs even if the field is absent
    // and has to cope with that. The same holds for the helper calls below.
    mapRevisionId.setOrClear(state.has_aux_2(), PlayerStateHelper::getMapRevisionId(state));
    workoutMode.setOrClear(state.has_aux_4(), PlayerStateHelper::getWorkoutMode(state));
    phoneConnected.setOrClear(state.has_aux_2(), PlayerStateHelper::getHasPhoneConnected(state));
    position.setOrClear(PlayerStateHelper::hasPosition(state), PlayerStateHelper::getPosition(state));
    elevation.setOrClear(state.has_elevation_climbed_in_meters(), state.elevation_climbed_in_meters());

    // One value a second whatever the send rate, so the medians weigh time, not message count.
    if (worldTime >= nextPerSecondSampleTime) {
        // After a message at 5000 the next value is taken at 6000 or later; one at 5999 is passed
        // over. The slot is used up even if the message carries none of the four fields.
        nextPerSecondSampleTime = worldTime + 1000;
        if (state.has_speed_in_millimeters_per_hour()) speeds.push_back(state.speed_in_millimeters_per_hour());
        if (state.has_power_output()) powers.push_back(state.power_output());
        if (state.has_cadence()) cadences.push_back(state.cadence());
        if (state.has_heart_rate_in_bpm()) heartRates.push_back(state.heart_rate_in_bpm());
    }
    // This is the serialized size of the protobuf message, without anything the transport adds
    // around it.
    netOut += message.ByteSizeLong();
}

// Follows whom the player watches and acts only when that changes. A change closes the running
// watch, checks whether the rider left behind had gone quiet, and opens a new watch if there is a
// new rider.
void UdpStatistics::registerFanView(const PlayerState& state, uint64_t worldTime) {
    long long fan = state.focused_player_id();
    // Focusing on oneself is ordinary riding, so it is handled as watching nobody.
    if (fan == state.player_id()) fan = 0;
    // Must be set before the early return below: computeFanView closes a running watch at this
    // time, and an unchanged watch would otherwise gain no duration.
    fanView.latestWorldTime = worldTime;
    if (fan == fanViewedPlayerId.load()) return;

    // Only time spent actually watching someone counts; a gap with nobody watched adds nothing.
    if (fanView.userCount != 0 && fanView.active) fanView.duration += worldTime - fanView.startTime;
    fanView.startTime = worldTime;
    if (const long long previous = fanViewedPlayerId.load(); previous != 0) {
        // Starvation is judged at the moment of leaving: the rider counts if the last known state
        // is 5000 ms old or more. A rider no longer in the cache is not counted.
        if (const PlayerStateInfo* info = playerStateCache.find(previous); info && info->isStarved(worldTime)) {
            ++fanView.starvationCount;
        }
    }
    fanViewedPlayerId.store(fan);
    if (fan == 0) {
        fanView.active = false;
        return;
    }
    ++fanView.userCount;
    fanView.active = true;
    fanView.profileId = fan;
    const PlayerStateInfo* info = playerStateCache.find(fan);
    // Counted once, when the watch begins, if there is nothing to show yet or the known state is
    // already 2000 ms old or more.
    if (info == nullptr || info->isAged(worldTime)) ++fanView.missingCount;
}

// Books the datagram first, then goes through its player states. The booking returns no verdict,
// so the states and bytes of a repeated number that gets here are still counted.
void UdpStatistics::inspectServerToClient(const ServerToClient& message, unsigned long long worldTime,
                                          const std::string& host) {
    std::lock_guard lock(mutex);
    registerReceivedDatagram(message.sequence_number(), host);
    for (const PlayerState& state : message.player_state()) {
        if (isInsideInnermostRing(state, worldTime)) {
            // The subtraction is unsigned and the cast brings its sign back: a state stamped 10020
            // and read at 10000 gives -20 instead of a huge number.
            tripDurations.push_back(static_cast<int64_t>(worldTime - state.as_of()));
            windowSeenPlayers.insert(state.player_id());
            allSeenPlayers.insert(state.player_id());
        }
        storePlayerStateInfo(state);
        registerFanViewLatestPlayerStateInfo(state);
    }
    if (message.has_number_of_players_in_world()) playersInWorld = message.number_of_players_in_world();
    playerStatesReceived += static_cast<uint32_t>(message.player_state_size());
    netIn += message.ByteSizeLong();
}

bool UdpStatistics::isInsideInnermostRing(const PlayerState& state, uint64_t worldTime) const {
    // Without a fresh own position the distance would be measured from a stale or unknown place.
    if (ownPlayerId == 0) return false;
    // The own position may be at most 1999 ms old.
    if (worldTime - ownAsOf > 1999) return false;
    const float dx = ownX - state.x();
    const float dz = ownZ - state.z();
    // Widened to double before multiplying, so large coordinates do not lose precision in the
    // squares. Comparing squares also spares a square root for each rider.
    const double squared = static_cast<double>(dx) * dx + static_cast<double>(dz) * dz;
    // Strictly inside: with a radius of 100, a rider 60 and 80 away gives 10000 > 10000, which is
    // false.
    return innermostSquaredDistance > squared;
}

// Sorts a sequence number into new, repeated or late, and feeds two separate tallies: the window
// set behind the sampled ratios, and the range since the last loss count behind the lifetime
// total.
void UdpStatistics::registerReceivedDatagram(uint32_t sequenceNumber, const std::string& host) {
    if (host != latestHost) {
        // Each relay host numbers its datagrams afresh.
        resetServerToClientSequenceNumber();
        latestHost = host;
    }
    // The first number of an empty window sets the base one below itself, so a stream starting at
    // 101 gets base 100 and nothing before it counts as lost.
    if (highestSequenceNumber == 0) highestSequenceNumber = baseSequenceNumber = sequenceNumber - 1;
    // Numbers at or below the base have left the set, so they can no longer be told from repeats
    // and are counted as such.
    if (sequenceNumber <= baseSequenceNumber || windowSequenceNumbers.contains(sequenceNumber)) {
        ++repeatedDatagrams;
        return;
    }
    windowSequenceNumbers.insert(sequenceNumber);
    // A number equal to the highest was caught as repeated above, so a smaller one here is new but
    // late.
    if (sequenceNumber < highestSequenceNumber) {
        ++outOfOrderDatagrams;
    } else {
        highestSequenceNumber = sequenceNumber;
        // The set stays bounded even if no sample is taken. The check is needed only here, since a
        // late number does not widen the span.
        if (highestSequenceNumber - baseSequenceNumber > SEQUENCE_WINDOW_SPAN) foldSequenceWindow();
    }
    ++datagramsReceived;
    if (sequenceNumber > highestSinceLostCount) {
        highestSinceLostCount = sequenceNumber;
        // Set only at the start of a stream. Afterwards countLostDatagrams moves it on, so a gap
        // right after a count is still noticed.
        if (firstSinceLostCount == 0) firstSinceLostCount = sequenceNumber;
    }
}

void UdpStatistics::increaseRepeatedDatagramCount() {
    std::lock_guard lock(mutex);
    ++repeatedDatagrams;
}

void UdpStatistics::restartDatagramWindow() {
    std::lock_guard lock(mutex);
    resetServerToClientSequenceNumber();
}

void UdpStatistics::foldSequenceWindow() {
    // A datagram this far behind is counted as repeated: a late one is as good as lost for the game.
    const uint32_t newBase = highestSequenceNumber - SEQUENCE_WINDOW_SPAN / 2;
    // With base 1000 and highest 5097 the span is 4097, so the new base is 3049 and 2049 numbers
    // become expected. Those among them found in the set count as received, and the difference
    // shows up as loss in the sample.
    expectedDatagramsTotal += newBase - baseSequenceNumber;
    for (auto it = windowSequenceNumbers.begin(); it != windowSequenceNumbers.end();) {
        if (*it <= newBase) {
            ++receivedDatagramsTotal;
            it = windowSequenceNumbers.erase(it);
        } else {
            ++it;
        }
    }
    baseSequenceNumber = newBase;
}

std::size_t UdpStatistics::trackedSequenceNumbers() const {
    std::lock_guard lock(mutex);
    return windowSequenceNumbers.size();
}

// Closes the current numbering: its expected and received counts go into the sample's totals
// before the window is emptied, so nothing gathered on the old connection is lost. Calling it
// twice in a row adds nothing the second time.
void UdpStatistics::resetServerToClientSequenceNumber() {
    expectedDatagramsTotal += highestSequenceNumber - baseSequenceNumber;
    receivedDatagramsTotal += static_cast<uint32_t>(windowSequenceNumbers.size());
    windowSequenceNumbers.clear();
    highestSequenceNumber = baseSequenceNumber = 0;
    // Has to run before the two range fields are zeroed, as it measures the old stream's losses
    // from them.
    countLostDatagrams();
    highestSinceLostCount = 0;
    firstSinceLostCount = 0;
}

// Adds the losses since the previous count: the width of the number range minus the distinct
// datagrams received. With 101 to 105 expected and four received, one is lost, and the next range
// starts at 106. If 103 then arrives late, the range is empty and the sum is 0 - 1, which takes
// the loss back.
void UdpStatistics::countLostDatagrams() {
    // Also guards a fresh stream, where both bounds are 0 and the formula would give 0 - 0 + 1, a
    // loss that never happened.
    if (datagramsReceived == receivedAtLostCount) return;
    // Modular arithmetic on purpose: a late datagram counted lost before lowers the total again.
    datagramsLost += (highestSinceLostCount - firstSinceLostCount + 1) - (datagramsReceived - receivedAtLostCount);
    receivedAtLostCount = datagramsReceived;
    firstSinceLostCount = highestSinceLostCount + 1;
}

// The locking entry for a single state; inspectServerToClient already holds the mutex and calls
// storePlayerStateInfo directly.
void UdpStatistics::registerPlayerStateInfo(const PlayerState& state) {
    std::lock_guard lock(mutex);
    storePlayerStateInfo(state);
}

void UdpStatistics::storePlayerStateInfo(const PlayerState& state) {
    PlayerStateInfo& info = playerStateCache.add(state.player_id());
    // A recycled entry still holds another rider; an older state never replaces a newer one.
    if (info.playerId != state.player_id() || state.as_of() > info.time) {
        info.playerId = state.player_id();
        info.time = state.as_of();
        if (state.has_x() && state.has_z()) {
            info.x = state.x();
            info.z = state.z();
        }
    }
}

void UdpStatistics::registerFanViewLatestPlayerStateInfo(const PlayerState& state) {
    const long long fan = fanViewedPlayerId.load();
    // The watched rider's own state, not the state of someone else who happens to watch the same rider.
    if (fan == 0 || state.player_id() != fan) return;
    fanView.speed.setOrClear(state.has_speed_in_millimeters_per_hour(), state.speed_in_millimeters_per_hour());
    fanView.power.setOrClear(state.has_power_output(), state.power_output());
    fanView.cadence.setOrClear(state.has_cadence(), state.cadence());
    fanView.heartRate.setOrClear(state.has_heart_rate_in_bpm(), state.heart_rate_in_bpm());
    fanView.elevation.setOrClear(state.has_elevation_climbed_in_meters(), state.elevation_climbed_in_meters());
    // Half a position is treated as none, and computeFanView then leaves the distance empty.
    fanView.hasPosition = state.has_x() && state.has_z();
    fanView.x = fanView.hasPosition ? state.x() : 0;
    fanView.z = fanView.hasPosition ? state.z() : 0;
}

void UdpStatistics::registerServerToClientQueueStatistics(long long delayMs, unsigned long size) {
    std::lock_guard lock(mutex);
    queueDelay.add(delayMs);
    queueSize.add(size);
}

// Clears the fan view only: counters, the datagram window, the seen players and the state cache
// carry on.
void UdpStatistics::reset() {
    std::lock_guard lock(mutex);
    fanViewedPlayerId.store(0);
    fanView = FanViewStats{};
}

long long UdpStatistics::getLatestFanViewedPlayerId() const {
    return fanViewedPlayerId.load();
}

// Takes no lock and returns a pointer into the cache, which is why it is tied to the thread that
// writes the cache. The result is null if nobody is watched or no state of that rider is held, so
// callers must check it.
const UdpStatistics::PlayerStateInfo* UdpStatistics::getLatestInfoFromFanViewedPlayer() const {
    const long long fan = fanViewedPlayerId.load();
    return fan == 0 ? nullptr : playerStateCache.find(fan);
}

// Builds the sample and starts the next window under one lock, so no event falls between the two
// or is counted twice. The order matters: the open datagram window is closed before the ratios,
// the fan view is finished before it is copied, and resetFields comes last because it erases what
// is read here.
UdpStatistics::Sample UdpStatistics::getSample() {
    std::lock_guard lock(mutex);
    Sample sample;
    // Lifetime counter minus its value at the last sample, so the window figure is obtained
    // without touching the total that getConnectionMetrics reports.
    sample.connectionTimeout = connectionTimeoutCount - sampledConnectionTimeoutCount;
    sample.connectionError = connectionErrorCount - sampledConnectionErrorCount;
    sample.parseErrorCount = parseErrorCount - sampledParseErrorCount;
    sample.sendErrorCount = sendErrorCount - sampledSendErrorCount;
    sample.cumulativeConnectionTimeoutCount = connectionTimeoutCount;
    sample.cumulativeConnectionErrorCount = connectionErrorCount;
    sample.gameInterpolationTimeout = gameInterpolationTimeoutCount;
    sample.cumulativeGameInterpolationTimeoutCount = cumulativeGameInterpolationTimeoutCount;

    // Adds the part of the window not folded yet. With base 100 and 101, 102 and 104 received, 4
    // are expected and 3 are there, a loss of 0.25.
    expectedDatagramsTotal += highestSequenceNumber - baseSequenceNumber;
    receivedDatagramsTotal += static_cast<uint32_t>(windowSequenceNumbers.size());
    const uint32_t windowOutOfOrder = outOfOrderDatagrams - sampledOutOfOrderDatagrams;
    sample.datagramsReceived = receivedDatagramsTotal;
    sample.repeatedDatagramsReceived = repeatedDatagrams - sampledRepeatedDatagrams;
    sample.outOfOrderDatagramsReceived = windowOutOfOrder;
    sample.datagramLostPercentage =
        expectedDatagramsTotal == 0 ? 0.0 : 1.0 - static_cast<double>(receivedDatagramsTotal) / expectedDatagramsTotal;
    sample.datagramOutOfOrderPercentage =
        receivedDatagramsTotal == 0 ? 0.0 : static_cast<double>(windowOutOfOrder) / receivedDatagramsTotal;

    sample.speed = computePercentile(speeds, 0.5f);
    sample.power = computePercentile(powers, 0.5f);
    sample.cadence = computePercentile(cadences, 0.5f);
    sample.heartRate = computePercentile(heartRates, 0.5f);
    // Both percentiles use the same vector; the reordering by the first does not affect the
    // second.
    sample.tripDurationP50 = computePercentile(tripDurations, 0.5f);
    sample.tripDurationP90 = computePercentile(tripDurations, 0.9f);

    sample.encryptionEnabled = encryptionEnabled;
    sample.wrongServerCount = wrongServerCount;
    sample.wrongServerIpV6Count = wrongServerIpV6Count;
    sample.newConnectionErrorCount = newConnectionErrorCount;
    sample.decodeErrorCount = decodeErrorCount;
    sample.encodeErrorCount = encodeErrorCount;
    sample.netIn = netIn - sampledNetIn;
    sample.netOut = netOut - sampledNetOut;
    sample.playerStatesReceived = playerStatesReceived;
    sample.playerStatesSent = playerStatesSent;
    sample.expungeReasonReceived = expungeReasonReceivedCount;
    sample.totalPlayersInTheWorld = playersInWorld;
    sample.isLurking = lurking;
    sample.subgroupId = subgroupId;
    sample.subgroupIdChangesCount = subgroupIdChangesCount;
    sample.sport = sport;
    sample.mapId = mapRevisionId;
    sample.workoutMode = workoutMode;
    sample.hasPhoneConnected = phoneConnected;
    sample.position = position;
    sample.elevation = elevation;
    sample.serverToClientQueueDelay = queueDelay;
    sample.serverToClientQueueSize = queueSize;
    sample.latestHost = latestHost;
    // The first set is emptied at each sample, while the second keeps growing for the life of this
    // object.
    sample.seenPlayers = static_cast<uint32_t>(windowSeenPlayers.size());
    sample.allSeenPlayers = static_cast<uint32_t>(allSeenPlayers.size());
    sample.disconnectedDueToSimultaneousLogin = displaced;
    if (fanView.userCount != 0) computeFanView();
    sample.fanView = fanView;

    resetFields();
    return sample;
}

// Finishes the fan view in place for the sample. It converts the duration from milliseconds to
// seconds, so it may run only once per window, before resetFanViewFields sets the duration back to
// zero.
void UdpStatistics::computeFanView() {
    // The distance of an earlier sample would otherwise remain when no position is known now.
    fanView.distance.clearValue();
    if (fanView.hasPosition && ownPlayerId != 0) {
        const double dx = static_cast<double>(ownX) - fanView.x;
        const double dz = static_cast<double>(ownZ) - fanView.z;
        fanView.distance = std::sqrt(dx * dx + dz * dz);
    }
    if (fanView.active) {
        // Books the running watch up to the last outgoing message and moves its start there, so
        // the next window does not count that time again. A watch from 10000 to 14000 and another
        // from 14000 to 19500 make 9500 ms, reported as 9.
        fanView.duration += fanView.latestWorldTime - fanView.startTime;
        fanView.startTime = fanView.latestWorldTime;
    }
    // A watch that spans the whole window is reported as the window, not as the time between messages.
    if (fanView.userCount == 1 && fanView.carriedOver) {
        fanView.duration = static_cast<uint64_t>(sampleInterval.count());
    } else {
        fanView.duration /= 1000;
    }
}

void UdpStatistics::resetFields() {
    // These snapshots are the zero line for the next sample's differences; each lifetime counter
    // that getSample subtracts from needs one here.
    sampledConnectionTimeoutCount = connectionTimeoutCount;
    sampledConnectionErrorCount = connectionErrorCount;
    sampledParseErrorCount = parseErrorCount;
    sampledSendErrorCount = sendErrorCount;
    sampledRepeatedDatagrams = repeatedDatagrams;
    sampledOutOfOrderDatagrams = outOfOrderDatagrams;
    sampledNetIn = netIn;
    sampledNetOut = netOut;
    gameInterpolationTimeoutCount = 0;
    playerStatesReceived = 0;
    playerStatesSent = 0;
    expungeReasonReceivedCount = 0;
    playersInWorld.clearValue();
    subgroupIdChangesCount = 0;
    wrongServerCount = 0;
    wrongServerIpV6Count = 0;
    newConnectionErrorCount = 0;
    decodeErrorCount = 0;
    encodeErrorCount = 0;
    // The elevation climbed only grows during a ride, so the last one stays meaningful in a quiet window.
    lurking.clearValue();
    subgroupId.clearValue();
    sport.clearValue();
    mapRevisionId.clearValue();
    workoutMode.clearValue();
    phoneConnected.clearValue();
    position.clearValue();
    // Clearing keeps the capacity, so the room reserved by setSampleInterval serves later windows
    // too.
    speeds.clear();
    powers.clear();
    cadences.clear();
    heartRates.clear();
    tripDurations.clear();
    windowSeenPlayers.clear();
    queueDelay.reset();
    queueSize.reset();
    // The highest number is kept as the new base, so a gap across the boundary is still seen: if
    // this window ended at 110 and the next brings 112 and 113, 3 are expected and 2 received. A
    // datagram from before the boundary that arrives later counts as repeated.
    baseSequenceNumber = highestSequenceNumber;
    windowSequenceNumbers.clear();
    expectedDatagramsTotal = 0;
    receivedDatagramsTotal = 0;
    resetFanViewFields();
}

void UdpStatistics::resetFanViewFields() {
    if (fanViewedPlayerId.load() != 0) {
        // A watch still running enters the new window as its first one, without a new call to
        // registerFanView, and keeps the rider's last known values.
        fanView.userCount = 1;
        fanView.carriedOver = true;
    } else {
        fanView.userCount = 0;
        fanView.carriedOver = false;
        fanView.profileId = 0;
        fanView.hasPosition = false;
        fanView.x = 0;
        fanView.z = 0;
        fanView.speed.clearValue();
        fanView.power.clearValue();
        fanView.cadence.clearValue();
        fanView.heartRate.clearValue();
    }
    fanView.starvationCount = 0;
    fanView.missingCount = 0;
    fanView.duration = 0;
}

// Leaves the sampling window untouched, so it can be called at any time between samples. It is not
// const because the loss count is brought up to date here.
void UdpStatistics::getConnectionMetrics(ConnectivityInfo& info) {
    std::lock_guard lock(mutex);
    info.udpConnectionTimeoutCount = connectionTimeoutCount;
    info.udpSendErrorCount = sendErrorCount;
    info.udpParseErrorCount = parseErrorCount;
    info.udpDatagramsReceived = datagramsReceived;
    info.udpRepeatedDatagrams = repeatedDatagrams;
    info.udpOutOfOrderDatagrams = outOfOrderDatagrams;
    info.udpNetIn = netIn;
    info.udpNetOut = netOut;
    info.disconnectedDueToSimultaneousLogin = displaced;
    // Has to precede the read below, or losses since the last count would be missing from it.
    countLostDatagrams();
    // Always the lifetime figure, so losses counted at a relay-host change reach a record too.
    info.udpDatagramsLost = datagramsLost;
}

// The interval is also the duration reported for a watch carried over a whole window, so it should
// match the real time between calls to getSample.
void UdpStatistics::setSampleInterval(std::chrono::seconds interval) {
    std::lock_guard lock(mutex);
    sampleInterval = interval;
    // A negative interval becomes 0 before the cast, which would otherwise turn it into a huge
    // size.
    const auto seconds =
        std::min<std::size_t>(static_cast<std::size_t>(std::max<long long>(interval.count(), 0)), MAX_PRESIZED_SECONDS);
    // One more than the seconds, because values 1000 ms apart can fall on both ends: 60 seconds
    // hold up to 61.
    speeds.reserve(seconds + 1);
    powers.reserve(seconds + 1);
    cadences.reserve(seconds + 1);
    heartRates.reserve(seconds + 1);
}

void UdpStatistics::setInnermostDistance(unsigned int radius) {
    std::lock_guard lock(mutex);
    // Kept squared to match the comparison in isInsideInnermostRing. The product is formed in 32
    // bits, so the radius has to stay at or below 65535.
    innermostSquaredDistance = static_cast<double>(static_cast<uint32_t>(radius * radius));
}

double UdpStatistics::getInnermostSquaredDistance() const {
    std::lock_guard lock(mutex);
    return innermostSquaredDistance;
}

unsigned UdpStatistics::getParseErrorCount() const {
    std::lock_guard lock(mutex);
    return parseErrorCount;
}

}  // namespace qavra_network
