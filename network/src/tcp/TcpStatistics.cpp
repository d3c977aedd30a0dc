/*
 * Gathers health and traffic figures for the TCP connection and hands them out in two forms, as
 * the window since the last sample and as running totals. Events raise the counters through the
 * increase and register calls, and received messages feed the delay figures through
 * inspectServerToClient. getSample packs the window into a Sample, which can render itself as two
 * JSON objects, one for the connection and one for encryption. One mutex guards all of this state,
 * and addWorldAttributeDelays relies on its caller to hold it.
 */
#include "tcp/TcpStatistics.h"

#include <utility>

#include "util/EncryptionFigures.h"

namespace qavra_network {

// The parameters carry the members' names, so in each initializer the outer name is the member and
// the inner one the parameter. The host arrives by value and is moved, which saves a second string
// copy.
TcpStatistics::Sample::Sample(bool enabled, bool encryptionEnabled, uint32_t connectionTimeoutCount,
                              uint32_t communicationErrorCount, uint32_t parseErrorCount,
                              uint32_t newConnectionErrorCount, uint32_t decodeErrorCount, uint32_t encodeErrorCount,
                              uint32_t encodeBufferTruncateCount, uint64_t netIn, uint64_t netOut,
                              NumericStatistics<long long> worldAttributeDelay, Optional<unsigned> raceRank,
                              NumericStatistics<long long> oneLegLatency, std::string latestHost)
    : enabled(enabled),
      encryptionEnabled(encryptionEnabled),
      connectionTimeoutCount(connectionTimeoutCount),
      communicationErrorCount(communicationErrorCount),
      parseErrorCount(parseErrorCount),
      newConnectionErrorCount(newConnectionErrorCount),
      decodeErrorCount(decodeErrorCount),
      encodeErrorCount(encodeErrorCount),
      encodeBufferTruncateCount(encodeBufferTruncateCount),
      netIn(netIn),
      netOut(netOut),
      worldAttributeDelay(worldAttributeDelay),
      raceRank(raceRank),
      oneLegLatency(oneLegLatency),
      latestHost(std::move(latestHost)) {}

// The encryption flag and its error counts are left to encryptionToJson.
Json::Value TcpStatistics::Sample::toJson() const {
    Json::Value json(Json::objectValue);
    json["enabled"] = enabled;
    json["connectionTimeoutCount"] = Json::Value(static_cast<Json::UInt>(connectionTimeoutCount));
    json["communicationErrorCount"] = Json::Value(static_cast<Json::UInt>(communicationErrorCount));
    json["parseErrorCount"] = Json::Value(static_cast<Json::UInt>(parseErrorCount));
    // The byte counts keep 64 bits here; a cast to Json::UInt like those above would cut off a
    // window of 4 GiB or more.
    json["netIn"] = Json::Value(static_cast<Json::UInt64>(netIn));
    json["netOut"] = Json::Value(static_cast<Json::UInt64>(netOut));
    json["latestHost"] = latestHost;
    // An empty distribution is left out altogether, so a missing key means that nothing was
    // measured in the window, not that the delay was zero.
    if (worldAttributeDelay.count != 0) json["worldAttributeDelay"] = worldAttributeDelay.toJson<long long>();
    raceRank.setJson(json, "raceRank");
    if (oneLegLatency.count != 0) json["oneLegLatency"] = oneLegLatency.toJson<long long>();
    return json;
}

Json::Value TcpStatistics::Sample::encryptionToJson() const {
    return EncryptionFigures{.enabled = encryptionEnabled,
                             .newConnectionErrors = newConnectionErrorCount,
                             .decodeErrors = decodeErrorCount,
                             .encodeErrors = encodeErrorCount,
                             .encodeBufferTruncates = encodeBufferTruncateCount}
        .toJson();
}

// The flag is a state, not an event: getSample copies its current value and leaves it set, so a
// change back and forth between two samples goes unseen.
void TcpStatistics::setTcpEnable(bool enabled) {
    std::lock_guard lock(mutex);
    tcpEnabled = enabled;
}

void TcpStatistics::setEncryptionEnabled(bool enabled) {
    std::lock_guard lock(mutex);
    encryptionEnabled = enabled;
}

void TcpStatistics::increaseConnectionTimeoutCount() {
    std::lock_guard lock(mutex);
    ++connectionTimeoutCount;
}

void TcpStatistics::increaseCommunicationErrorCount() {
    std::lock_guard lock(mutex);
    ++communicationErrorCount;
}

void TcpStatistics::increaseParseErrorCount() {
    std::lock_guard lock(mutex);
    ++parseErrorCount;
}

// This and the three encryption counters after it have no sampled baseline. getSample sets them
// back to zero, so no running total of them exists.
void TcpStatistics::increaseEncryptionNewConnectionError() {
    std::lock_guard lock(mutex);
    ++newConnectionErrorCount;
}

void TcpStatistics::increaseEncryptionDecodeError() {
    std::lock_guard lock(mutex);
    ++decodeErrorCount;
}

void TcpStatistics::increaseEncryptionEncodeError() {
    std::lock_guard lock(mutex);
    ++encodeErrorCount;
}

void TcpStatistics::increaseEncryptionEncodeBufferTruncate() {
    std::lock_guard lock(mutex);
    ++encodeBufferTruncateCount;
}

void TcpStatistics::registerNetUseIn(unsigned long bytes) {
    std::lock_guard lock(mutex);
    netIn += bytes;
}

void TcpStatistics::registerNetUseOut(unsigned long bytes) {
    std::lock_guard lock(mutex);
    netOut += bytes;
}

void TcpStatistics::inspectServerToClient(const qavra::protobuf::ServerToClient& message, unsigned long long worldTime,
                                          const std::string& host) {
    std::lock_guard lock(mutex);
    // Stored before the clock check, so the host is kept up to date even while worldTime is 0.
    latestHost = host;
    // Without a running world clock no delay can be measured.
    if (worldTime == 0) return;
    // Calls the helper and not registerWorldAttributeDelays, which would lock the non-recursive
    // mutex a second time on this thread.
    addWorldAttributeDelays(message, worldTime);
    // The subtraction is unsigned, so a send time after worldTime would wrap to a huge value. With
    // worldTime 1000, a send time of 940 adds a latency of 60, while 1040 or an unset or zero send
    // time adds nothing.
    if (message.has_send_time() && message.send_time() >= 1 && message.send_time() <= worldTime) {
        oneLegLatency.add(static_cast<long long>(worldTime - message.send_time()));
    }
    if (message.has_event_subgroup_placements()) {
        // A later placement message overwrites the rank, so a sample carries the last one recorded
        // in its window.
        raceRank = message.event_subgroup_placements().focused_player_rank();
    }
}

// Adds the attribute delays alone; the host, the one-way latency and the race rank stay as they
// are.
void TcpStatistics::registerWorldAttributeDelays(const qavra::protobuf::ServerToClient& message,
                                                 unsigned long long worldTime) {
    std::lock_guard lock(mutex);
    addWorldAttributeDelays(message, worldTime);
}

// The caller must already hold the mutex. Each attribute in the message counts as its own
// measurement, and one stamped exactly at worldTime adds a delay of 0.
void TcpStatistics::addWorldAttributeDelays(const qavra::protobuf::ServerToClient& message,
                                            unsigned long long worldTime) {
    for (const auto& attribute : message.world_attribute()) {
        // An attribute stamped after our clock would give a negative delay; it says nothing about transit.
        if (attribute.value_as_of() <= worldTime) {
            worldAttributeDelay.add(static_cast<long long>(worldTime - attribute.value_as_of()));
        }
    }
}

// Reading and resetting happen under one lock, so no event can fall between two windows or be
// counted in both.
TcpStatistics::Sample TcpStatistics::getSample() {
    std::lock_guard lock(mutex);
    // Must be built before the lines below move the baselines. If the timeout total is 5 and the
    // previous sample left the baseline at 3, this window reports 2 and the baseline becomes 5.
    Sample sample(tcpEnabled, encryptionEnabled, connectionTimeoutCount - sampledConnectionTimeoutCount,
                  communicationErrorCount - sampledCommunicationErrorCount, parseErrorCount - sampledParseErrorCount,
                  newConnectionErrorCount, decodeErrorCount, encodeErrorCount, encodeBufferTruncateCount,
                  netIn - sampledNetIn, netOut - sampledNetOut, worldAttributeDelay, raceRank, oneLegLatency,
                  latestHost);
    sampledConnectionTimeoutCount = connectionTimeoutCount;
    sampledCommunicationErrorCount = communicationErrorCount;
    sampledParseErrorCount = parseErrorCount;
    sampledNetIn = netIn;
    sampledNetOut = netOut;
    // These can be cleared because getConnectionMetrics doesn't report them; clearing the totals
    // above would make its figures drop back.
    newConnectionErrorCount = 0;
    decodeErrorCount = 0;
    encodeErrorCount = 0;
    encodeBufferTruncateCount = 0;
    worldAttributeDelay.reset();
    oneLegLatency.reset();
    raceRank.clearValue();
    return sample;
}

// Copies all five totals under one lock, so they describe the same moment. The sampled baselines
// play no part, so calls to getSample don't change the result.
void TcpStatistics::getConnectionMetrics(ConnectivityInfo& info) const {
    std::lock_guard lock(mutex);
    info.tcpConnectionTimeoutCount = connectionTimeoutCount;
    info.tcpCommunicationErrorCount = communicationErrorCount;
    info.tcpParseErrorCount = parseErrorCount;
    info.tcpNetIn = netIn;
    info.tcpNetOut = netOut;
}

unsigned TcpStatistics::getParseErrorCount() const {
    std::lock_guard lock(mutex);
    return parseErrorCount;
}

}  // namespace qavra_network
