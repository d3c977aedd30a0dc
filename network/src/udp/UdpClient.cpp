/*
 * Keeps the game's encrypted UDP link to a relay server. The game's thread has a player state
 * checked in sendPlayerState and posted to the event loop, where transmit first follows a change
 * of world, map or road, which may pick another server and reconnect, and then seals and sends.
 * Received datagrams are opened, checked for repeats and parsed; those about the current world are
 * queued for the game's thread to pop. Socket, codec and server choice belong to the loop once it
 * runs, so other threads reach them through post.
 */
#include "udp/UdpClient.h"

#include <asio/buffer.hpp>
#include <cstring>

#include "udp/PlayerStateHelper.h"
#include "util/Logger.h"

namespace qavra_network {

using qavra::protobuf::ClientToServer;
using qavra::protobuf::PlayerState;
using qavra::protobuf::ServerToClient;

namespace {
constexpr std::chrono::milliseconds ANOTHER_WORLD_LOG_PERIOD{10000};
}  // namespace

// Opens no connection: it loads the relay id and key into the codec and starts the metrics timer.
// The socket is first opened when a place change, an address update, an encryption change or a
// forced reconnection leads to connect. The timers are built from loop and clock, so those two
// members must stay declared ahead of them.
UdpClient::UdpClient(std::shared_ptr<GlobalState> globalState, std::shared_ptr<WorldClockService> worldClock,
                     std::shared_ptr<UdpStatistics> statistics, std::shared_ptr<RelayServerRestInvoker> relayClient,
                     std::shared_ptr<TelemetryService> telemetry, std::shared_ptr<HcSniffer> sniffer,
                     Listener& listener, bool resendLatestOnConnect, std::chrono::seconds connectionTimeout,
                     std::chrono::milliseconds throttledSendInterval, std::shared_ptr<const SteadyClock> clock)
    : globalState(std::move(globalState)),
      worldClock(std::move(worldClock)),
      statistics(std::move(statistics)),
      relayClient(std::move(relayClient)),
      telemetry(std::move(telemetry)),
      sniffer(std::move(sniffer)),
      listener(listener),
      clock(std::move(clock)),
      resendLatestOnConnect(resendLatestOnConnect),
      connectionTimeout(connectionTimeout),
      throttledSendInterval(throttledSendInterval),
      loop(std::make_shared<EventLoop>()),
      resolver(loop->getIoService()),
      socket(loop->getIoService()),
      connectionTimer(loop->getIoService(), this->clock),
      interpolationTimer(loop->getIoService(), this->clock),
      metricsTimer(loop->getIoService(), this->clock),
      anotherWorldLogger(loop->getIoService(), ANOTHER_WORLD_LOG_PERIOD,
                         [](unsigned count, std::chrono::milliseconds period) {
                             // A period of zero means there is no span to speak of, so the text
                             // leaves out count and seconds; otherwise 10000 ms is printed as 10
                             // s.
                             if (period.count() == 0) {
                                 Logger::warn("Received datagram about another world");
                             } else {
                                 Logger::warn("Received %d datagrams about another world in the last %ds",
                                              static_cast<int>(count), static_cast<int>(period.count() / 1000));
                             }
                         }) {
    // The parameter of the same name has been moved from by now, so the member must be reached
    // through this.
    encryptionInfo = this->globalState->getEncryptionInfo();
    codec.setRelayId(encryptionInfo.relaySessionId);
    hasKey = codec.setKey(encryptionInfo.secret);
    if (!hasKey)
        Logger::error("UDP relay key refused (%d bytes, or all zero); the client stays stopped",
                      static_cast<int>(encryptionInfo.secret.size()));
    // Posted because the timers are handled on the loop's thread.
    post([this] { armMetricsTimer(); });
}

UdpClient::~UdpClient() {
    shutdown();
}

void UdpClient::post(std::function<void()> task) {
    loop->post(std::move(task));
}

void UdpClient::shutdown() {
    // The owner stops it and the destructor again: the second call only waits for the first.
    if (shutdownRequested.exchange(true)) {
        loop->joinIOServiceThread();
        return;
    }
    // stop is posted ahead of the loop's own shutdown, so the timers and the socket are closed on
    // the thread that uses them.
    post([this] { stop(); });
    loop->enqueueShutdown();
}

void UdpClient::stop() {
    // Set before the socket closes: closing aborts the pending receive, and its handler calls
    // receive again, which must find the client stopped.
    stopped = true;
    connectionTimer.cancel();
    interpolationTimer.cancel();
    metricsTimer.cancel();
    anotherWorldLogger.cancel();
    disconnect();
    currentServer = {};
    endpoints = {};
}

void UdpClient::reset() {
    post([this] {
        // World 0, map 0 and road -1 go through the ordinary place change, so server choice,
        // global state and listener all follow. The statistics are cleared afterwards because
        // choosing a server may still read the fan viewed player from them.
        handleWorldAndMapRevisionChanges(worldClock->getWorldTime(), 0, 0, -1);
        statistics->reset();
    });
}

void UdpClient::forceReconnect() {
    post([this] { replaceConnection(); });
}

ClientToServer UdpClient::getLatestClientToServer() {
    // The loop replaces latest while other threads may ask for it, so the copy is made under the
    // lock.
    std::lock_guard lock(latestMutex);
    return latest.message;
}

// ---- Sending (the game's thread checks and posts) ----

NetworkRequestOutcome UdpClient::sendPlayerState(long long worldId, const PlayerState& state) {
    // The refusals all come before sequenceNumber moves on, so a call that is turned away uses up
    // no number.
    if (worldId < 0) return NetworkRequestOutcome::INVALID_WORLD_ID;
    if (worldId == 0) return NetworkRequestOutcome::NO_WORLD_SELECTED;
    const unsigned mapRevision = PlayerStateHelper::getMapRevisionId(state);
    if (mapRevision == 0) return NetworkRequestOutcome::NO_MAP_REVISION_ID_SELECTED;
    // The socket itself belongs to the loop; this flag is what the calling thread may read of it.
    if (!socketOpen.load()) return NetworkRequestOutcome::UDP_CLIENT_STOPPED;
    // -1 stands for no portal road, which keeps road 0 usable as an id.
    const int road = state.is_on_portal_road() ? PlayerStateHelper::getRoadId(state) : -1;
    if (displaced.load()) {
        sendDisplacedMessage(state, mapRevision, road);
        return NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS;
    }
    // The exchange takes the reason out, so one expunge is answered to one call and the next call
    // sends again. A reason without a case of its own returns OK, but the state of that call is
    // not sent.
    switch (pendingExpungeReason.exchange(0)) {
        case 0:
            break;
        case qavra::protobuf::WORLD_FULL:
            return NetworkRequestOutcome::WORLD_FULL;
        case qavra::protobuf::ROADS_CLOSED:
            return NetworkRequestOutcome::ROADS_CLOSED;
        default:
            return NetworkRequestOutcome::OK;
    }

    Outgoing outgoing;
    outgoing.mapRevisionId = mapRevision;
    outgoing.roadId = road;
    auto& message = outgoing.message;
    message.set_world_id(worldId);
    message.set_player_id(state.player_id());
    message.set_sequence_number(sequenceNumber++);
    // Without a world clock there is no time to stamp the state with, so the message goes out with
    // ids and sequence number only. transmit still records when that number was sent.
    if (!worldClock->isInitialized()) {
        message.set_send_time(0);
        sendMessage(std::move(outgoing));
        return NetworkRequestOutcome::WORLD_CLOCK_NOT_INITIALIZED_YET;
    }
    const auto worldTime = static_cast<uint64_t>(worldClock->getWorldTime());
    auto* copy = message.mutable_player_state();
    copy->CopyFrom(state);
    message.set_send_time(worldTime);
    // A time the caller already set is kept; only a missing one becomes the current world time.
    // For the profile, 0 means that no update has been announced yet.
    if (!copy->has_as_of()) copy->set_as_of(worldTime);
    if (const uint64_t updated = profileUpdatedTime.load(); updated != 0) copy->set_profile_updated_at(updated);
    sendMessage(std::move(outgoing));
    return NetworkRequestOutcome::OK;
}

// Keeps a displaced client talking to the server, since an ordinary reply is what ends the
// displacement in handleServerToClient. Calls within throttledSendInterval of the last one sent
// are dropped, not queued. The message carries DISCONNECTED_WORLD, which the place change on the
// loop ignores, so world and server stay as they were.
void UdpClient::sendDisplacedMessage(const PlayerState& state, unsigned mapRevision, int road) {
    const auto current = now();
    if (current < nextDisplacedSendTime) return;
    nextDisplacedSendTime = current + throttledSendInterval;
    Outgoing outgoing;
    outgoing.message.set_world_id(DISCONNECTED_WORLD);
    outgoing.message.set_player_id(state.player_id());
    outgoing.message.set_send_time(0);
    outgoing.mapRevisionId = mapRevision;
    outgoing.roadId = road;
    sendMessage(std::move(outgoing));
}

void UdpClient::sendMessage(Outgoing outgoing) {
    post([this, outgoing = std::move(outgoing)] { transmit(outgoing); });
}

void UdpClient::transmit(const Outgoing& outgoing) {
    const auto worldTime = static_cast<unsigned long long>(worldClock->getWorldTime());
    const auto& message = outgoing.message;
    ownPlayerId = message.player_id();
    {
        // Stored before the place change below, because that may open a new connection and connect
        // may resend what is stored here. The lock must be released by then: connect takes the
        // same mutex, which is not recursive.
        std::lock_guard lock(latestMutex);
        latest = outgoing;
        hasLatest = true;
    }
    // Must precede the place change, which may choose the server by this position.
    handlePositionChanges(message);
    handleWorldAndMapRevisionChanges(worldTime, message.world_id(), outgoing.mapRevisionId, outgoing.roadId);

    const std::size_t size = message.ByteSizeLong();
    // The extra byte is the message version in front of the protobuf. Checking first keeps an
    // oversized message from being written into sendBuffer.
    if (!fitsDatagram(size + 1)) return;
    sendBuffer[0] = UDP_MESSAGE_V2;
    if (!message.SerializeToArray(sendBuffer.data() + 1, static_cast<int>(size))) {
        Logger::error("Failed to serialize UDP CtS");
        return;
    }
    statistics->inspectClientToServer(message, worldTime);
    handleFanViewedPlayerChanges(worldTime);
    if (sniffer && sniffer->shouldSendSniffedData()) {
        sniff(std::string(reinterpret_cast<const char*>(sendBuffer.data()), size + 1), true);
    }
    if (!sealAndSend(size + 1)) return;
    // Reached only when the message was sealed and handed to the socket, so a number that never
    // left gets no send time.
    if (message.world_id() > 0) worldClock->storeSequenceNumberSendTime(message.sequence_number());
}

// Works out the sealed size before anything is encrypted, so an oversized message is refused
// without spending a frame counter. The header length is asked for each time because it can differ
// from one frame to the next.
bool UdpClient::fitsDatagram(std::size_t plaintextSize) {
    const std::size_t sealed =
        plaintextSize + codec.nextHeaderLength() + static_cast<std::size_t>(protocol_encryption::Codec::TAG_LENGTH);
    if (sealed <= MAX_DATAGRAM_SIZE) return true;
    statistics->increaseEncryptionEncodeError();
    Logger::error("UDP message is too big (%d bytes sealed, at most %d); not sent", static_cast<int>(sealed),
                  static_cast<int>(MAX_DATAGRAM_SIZE));
    return false;
}

// Returns false when the datagram could not be sealed or came out too big. A socket error is
// counted and logged but still returns true, because by then the frame has been made and its
// counter is used.
bool UdpClient::sealAndSend(std::size_t plaintextSize) {
    // Room for the largest overhead, as the length of the header is not known until the codec has
    // written it.
    encodeBuffer.resize(plaintextSize + protocol_encryption::Codec::MAX_OVERHEAD);
    const int sealed =
        codec.encodeDirect(sendBuffer.data(), plaintextSize, encodeBuffer.data(), encodeBuffer.size(), codecError);
    if (sealed < 0) {
        statistics->increaseEncryptionEncodeError();
        Logger::error("Failed to encode UDP CtS [%s].", codecError.c_str());
        if (sealed == protocol_encryption::Codec::COUNTER_SPENT) {
            // The next datagram goes out on a new connection, under the next connection id.
            replaceConnection();
        }
        return false;
    }
    if (static_cast<std::size_t>(sealed) > MAX_DATAGRAM_SIZE) {
        // Only when a restart grew the header after the size check.
        statistics->increaseEncryptionEncodeError();
        Logger::error("UDP message is too big (%d bytes sealed, at most %d); not sent", sealed,
                      static_cast<int>(MAX_DATAGRAM_SIZE));
        return false;
    }
    std::memcpy(sendBuffer.data(), encodeBuffer.data(), static_cast<std::size_t>(sealed));
    std::error_code error;
    socket.send(asio::buffer(sendBuffer.data(), static_cast<std::size_t>(sealed)), 0, error);
    if (error) {
        statistics->increaseSendErrorCount();
        ++sendErrors;
        Logger::error("Failed to send UDP CtS: %s [%d]", error.message().c_str(), error.value());
    } else {
        ++clientToServerSent;
    }
    return true;
}

void UdpClient::handlePositionChanges(const ClientToServer& message) {
    const auto& state = message.player_state();
    // While another player is in focus the coordinates are not taken as the player's own; the last
    // own position stays, for selectHostAndPorts to fall back on.
    const bool watchingSelf = state.focused_player_id() == 0 || state.focused_player_id() == state.player_id();
    if (watchingSelf && state.has_x() && state.has_z()) {
        ownX = state.x();
        ownZ = state.z();
    }
}

// ---- Place and server choice (UDP loop) ----

void UdpClient::handleWorldAndMapRevisionChanges(unsigned long long worldTime, long long newWorldId,
                                                 unsigned newMapRevisionId, int newRoadId) {
    // A displaced client sends this world id. Following it would drop the place to which the
    // player returns once the other login ends.
    if (newWorldId == DISCONNECTED_WORLD) return;
    if (newWorldId == worldId && newMapRevisionId == mapRevisionId) {
        // Each outgoing message comes through here, so an unchanged place must return without
        // touching the connection or the listener.
        if (newRoadId == roadId) return;
        if (roadId < 0) {
            Logger::info("%s portal road [%lld,%u,%u]", "Enter into", newWorldId, newMapRevisionId,
                         static_cast<unsigned>(newRoadId));
        } else if (newRoadId < 0) {
            // The new road is -1 here, so the log names the one being left.
            Logger::info("%s portal road [%lld,%u,%u]", "Exit from", newWorldId, newMapRevisionId,
                         static_cast<unsigned>(roadId));
        } else {
            Logger::info("%s portal road [%lld,%u,%u]", "Change to", newWorldId, newMapRevisionId,
                         static_cast<unsigned>(newRoadId));
        }
    } else {
        Logger::info("Changed to world-map [%lld,%u]", newWorldId, newMapRevisionId);
    }
    // The place must be stored before the server is chosen, since the address lookup reads these
    // members.
    worldId = newWorldId;
    mapRevisionId = newMapRevisionId;
    roadId = newRoadId;
    positionDependent = false;
    // A finished request answered for the old place, so a new one may be made. A pending one is
    // left alone, as its future is still to be collected.
    if (fanViewRequest == FanViewRequest::DONE) fanViewRequest = FanViewRequest::NONE;
    handleRelayAddress(worldTime);
    globalState->setWorldId(newWorldId);
    listener.handleWorldAndMapRevisionChanged(newWorldId, newMapRevisionId, newRoadId);
}

void UdpClient::handleRelayAddress(unsigned long long worldTime) {
    Logger::debug("handleRelayAddress worldTime: %llu", worldTime);
    const auto chosen = selectHostAndPorts(worldTime);
    // The same server keeps its connection, so a change of place alone does not cost a new
    // handshake of connection ids.
    if (chosen == currentServer) return;
    // On failure the old connection is closed too, since it leads to a server that no longer fits.
    // resolveAndSetEndpoint has then emptied currentServer, so the next call does not take the
    // host for unchanged and tries it again.
    if (resolveAndSetEndpoint(chosen.first, chosen.second)) {
        replaceConnection();
    } else {
        disconnect();
    }
}

RelayHostAndPort UdpClient::selectHostAndPorts(unsigned long long worldTime) {
    // Without a world time the age of a known position cannot be judged, so a server is picked
    // without regard to position.
    if (worldTime == 0 && !displaced.load()) {
        return addressService.getRandomAddress(worldId, mapRevisionId, roadId, ownPlayerId, positionDependent);
    }
    const long long fan = statistics->getLatestFanViewedPlayerId();
    const UdpStatistics::PlayerStateInfo* info = statistics->getLatestInfoFromFanViewedPlayer();
    // When the server depends on position and another player is watched, that player's position
    // decides. If it is missing or aged, it is requested from the relay and the present server is
    // kept meanwhile. Once the request is DONE this branch is skipped, whatever the answer was, so
    // a failed request cannot hold up the choice for ever.
    if (positionDependent && fanViewRequest != FanViewRequest::DONE && fan != 0) {
        if (info != nullptr && !info->isAged(worldTime)) {
            fanViewedPlayerLastUsed = fan;
        } else {
            if (fanViewRequest == FanViewRequest::NONE && relayClient) {
                fanViewFuture = relayClient->latestPlayerState(worldId, fan);
                fanViewRequest = FanViewRequest::PENDING;
            }
            // 0 differs from the watched player's id, so handleFanViewedPlayerChanges does not
            // return early and goes on polling for the answer.
            fanViewedPlayerLastUsed = 0;
            // Returning the present server makes handleRelayAddress do nothing until the position
            // is known.
            return currentServer;
        }
    } else {
        fanViewedPlayerLastUsed = fan;
    }
    float x = ownX;
    float z = ownZ;
    // The position is taken in this order: for a watched player with known info, the configured
    // focus position if it is that player's, else the one in the info; without info, the focus
    // position if the focus is the player's own id, else the last own position sent.
    if (info != nullptr) {
        const bool focused = focusedPlayerId == static_cast<uint64_t>(fan);
        x = focused ? focusX : info->x;
        z = focused ? focusZ : info->z;
    } else if (focusedPlayerId == static_cast<uint64_t>(ownPlayerId)) {
        x = focusX;
        z = focusZ;
    }
    return addressService.getAddress(worldId, mapRevisionId, roadId, x, z, positionDependent);
}

bool UdpClient::resolveAndSetEndpoint(const std::string& host, unsigned short port) {
    std::error_code error;
    asio::ip::udp::resolver::results_type results;
    // An empty host is turned into an error without a lookup and so shares the clean-up below.
    if (host.empty()) {
        error = asio::error::host_not_found;
    } else {
        // The lookup blocks the loop, so sends posted meanwhile wait and then go to the server
        // chosen here.
        results = resolver.resolve(host, std::to_string(port), error);
    }
    if (error) {
        Logger::error("Error resolving UDP host %s:%d [%d] %s", host.c_str(), static_cast<int>(port), error.value(),
                      error.message().c_str());
        currentServer = {};
        endpoints = {};
        return false;
    }
    // A name may resolve to several endpoints; connect tries them in turn. Both members change
    // only after success, so currentServer names a host that was resolved.
    endpoints = std::move(results);
    currentServer = {host, port};
    if (hasKey) {
        statistics->setEncryptionEnabled(true);
        Logger::info("UDP host %s:%d (secure)", host.c_str(), static_cast<int>(port));
    }
    return true;
}

// Expects endpoints to be filled and the old socket to be closed. Each call asks the codec for a
// new connection id, then opens a socket, arms both timers, may resend the latest message and
// starts receiving.
void UdpClient::connect() {
    if (!hasKey) {
        socketOpen.store(false);
        // Every renewal and address change comes here; once is enough until the key changes.
        if (!missingKeyLogged) {
            missingKeyLogged = true;
            Logger::error("UDP has no usable relay key; not connecting to %s:%d", currentServer.first.c_str(),
                          static_cast<int>(currentServer.second));
        }
        statistics->increaseEncryptionNewConnectionError();
        return;
    }
    if (!codec.newConnection(codecError)) {
        statistics->increaseEncryptionNewConnectionError();
        Logger::error("UDP failed to get new connection id [%s].", codecError.c_str());
    }
    // The report is made once per connection, so a new connection may report its own loss.
    connectionLostReported = false;
    // Kept apart from currentServer so that messages about the open connection name the host it
    // was made to, even after another has been chosen.
    connectedServer = currentServer;
    statistics->restartDatagramWindow();
    Logger::info("Connecting to UDP server with relay id %d...", static_cast<int>(globalState->getRelaySessionId()));
    bool connected = false;
    for (const auto& entry : endpoints) {
        std::error_code error;
        // The socket is opened anew for each endpoint, as one attempt may need IPv4 and the next
        // IPv6.
        if (socket.is_open()) socket.close(error);
        socket.open(entry.endpoint().protocol(), error);
        // Connecting a UDP socket only fixes the peer address and sends nothing, so success does
        // not show that the server is there. The connection timer finds that out.
        if (!error) socket.connect(entry.endpoint(), error);
        if (!error) {
            connectedEndpoint = entry.endpoint();
            connected = true;
            break;
        }
    }
    if (!connected) {
        std::error_code ignored;
        socket.close(ignored);
        socketOpen.store(false);
        Logger::error("Error connecting to UDP host %s:%d", connectedServer.first.c_str(),
                      static_cast<int>(connectedServer.second));
        return;
    }
    socketOpen.store(true);
    armConnectionTimer(connectionTimeout);
    armInterpolationTimer();
    if (resendLatestOnConnect) {
        std::unique_lock lock(latestMutex);
        if (hasLatest) {
            const ClientToServer message = latest.message;
            // Unlocked before sending: if the frame counter is spent, sealAndSend comes back into
            // connect, which locks this mutex again and would block for ever.
            lock.unlock();
            const std::size_t size = message.ByteSizeLong();
            sendBuffer[0] = UDP_MESSAGE_V2;
            if (fitsDatagram(size + 1) && message.SerializeToArray(sendBuffer.data() + 1, static_cast<int>(size))) {
                sealAndSend(size + 1);
            }
        }
    }
    receive();
}

void UdpClient::replaceConnection() {
    // The socket stays open to callers meanwhile: what they send now is posted behind the new connection, so
    // answering "stopped" for the moment between close and open would only be a race they lose.
    closeSocket();
    connect();
}

// Unlike replaceConnection this also clears socketOpen, so sendPlayerState answers that the client
// is stopped.
void UdpClient::disconnect() {
    closeSocket();
    socketOpen.store(false);
}

void UdpClient::closeSocket() {
    if (socket.is_open()) {
        std::error_code error;
        socket.shutdown(asio::ip::udp::socket::shutdown_both, error);
        if (error) Logger::warn("Error shutting down UDP socket [%d] %s", error.value(), error.message().c_str());
        error.clear();
        socket.close(error);
        if (error) Logger::warn("Error closing UDP socket [%d] %s", error.value(), error.message().c_str());
    }
}

// ---- Receiving (UDP loop) ----

void UdpClient::receive() {
    // At most one receive is outstanding, because they all share receiveBuffer and senderEndpoint.
    // After a reconnection the aborted receive of the old socket still counts as outstanding, so
    // the call from connect returns here.
    if (receiving || stopped || !socket.is_open()) return;
    receiving = true;
    socket.async_receive_from(asio::buffer(receiveBuffer), senderEndpoint,
                              [this](const std::error_code& error, std::size_t size) { onReceive(error, size); });
}

void UdpClient::onReceive(const std::error_code& error, std::size_t size) {
    // Closing the socket ends the pending receive this way. It is no error of the connection; the
    // new receive starts here, on the replacement socket if there is one.
    if (error == asio::error::operation_aborted) {
        receiving = false;
        receive();
        return;
    }
    if (error) {
        Logger::error("Error receiving UDP datagram [%d] %s", error.value(), error.message().c_str());
        ++receiveErrors;
        // Cleared before reconnecting, because connect calls receive, which would otherwise see a
        // receive still running and start none.
        receiving = false;
        reconnect(false);
        return;
    }
    // receiving stays set during the processing, so nothing called from there can start a receive
    // that overwrites receiveBuffer.
    processDatagram(size);
    receiving = false;
    receive();
}

void UdpClient::processDatagram(std::size_t size) {
    // The test guards an unsigned subtraction: 40 bytes give room for 36, while 3 minus 4 would
    // wrap round to a huge length.
    decodeBuffer.resize(size < 5 ? 0 : size - 4);
    protocol_encryption::Codec::OpenedFrame frame;
    const int length =
        codec.openDirect(receiveBuffer.data(), size, decodeBuffer.data(), decodeBuffer.size(), frame, codecError);
    if (length < 0) {
        reportUnopened();
        // Only reported here. The timer is left running, and when it expires reconnect sees the
        // same condition and replaces the connection.
        if (codec.verificationsSpent()) reportConnectionLost();
        return;
    }
    // A replay opens as well as the original, so the window decides before the codec records the frame: a
    // refused one changes nothing. Counters start again under each connection id, and no id comes twice with
    // one key, so the window belongs to the id: a new connection has a new one.
    const bool sameConnection = replayWindowConnectionId == frame.connectionId;
    if (sameConnection && !replayWindow.isNew(frame.counter)) {
        statistics->increaseRepeatedDatagramCount();
        return;
    }
    if (!codec.takeOpened(frame, codecError)) {
        reportUnopened();
        return;
    }
    // The window moves to a new connection id only after takeOpened has agreed, so a refused frame
    // cannot wipe the counters of the present connection.
    if (!sameConnection) {
        replayWindow.restart();
        replayWindowConnectionId = frame.connectionId;
    }
    replayWindow.accept(frame.counter);
    // Only the relay can seal a datagram new to the connection; anything else says nothing of its being there.
    armConnectionTimer(connectionTimeout);
    armInterpolationTimer();
    if (sniffer && sniffer->shouldSendSniffedData()) {
        sniff(std::string(reinterpret_cast<const char*>(decodeBuffer.data()), static_cast<std::size_t>(length)), false);
    }
    auto message = std::make_shared<ServerToClient>();
    // Protobuf can parse zero bytes as a message with no fields set, so an empty plaintext has to
    // be refused separately.
    if (length == 0 || !message->ParseFromArray(decodeBuffer.data(), length)) {
        Logger::error("Failed to parse UDP StC (%d bytes)", length);
        statistics->increaseParseErrorCount();
        return;
    }
    ++serverToClientReceived;
    handleServerToClient(std::move(message));
}

// Must directly follow the failed codec call, whose text is still in codecError. A failure from
// the connected endpoint is logged as an error; datagrams from elsewhere are counted apart and
// logged at debug level only.
void UdpClient::reportUnopened() {
    const std::string address = senderEndpoint.address().to_string();
    const auto port = static_cast<int>(senderEndpoint.port());
    // The server is named by host name; the datagram carries the address it resolved to.
    if (senderEndpoint == connectedEndpoint) {
        statistics->increaseEncryptionDecodeError();
        Logger::error("Failed to decode UDP StC [%s].", codecError.c_str());
    } else if (senderEndpoint.address().is_v6()) {
        Logger::debug("Ignore UDP StC from wrong IPv6 %s:%d (expect %s:%d)", address.c_str(), port,
                      connectedServer.first.c_str(), static_cast<int>(connectedServer.second));
        statistics->increaseEncryptionWrongServerIpV6();
    } else {
        Logger::debug("Ignore UDP StC from wrong %s:%d (expect %s:%d)", address.c_str(), port,
                      connectedServer.first.c_str(), static_cast<int>(connectedServer.second));
        statistics->increaseEncryptionWrongServer();
    }
}

void UdpClient::reportConnectionLost() {
    if (connectionLostReported) return;
    connectionLostReported = true;
    statistics->incrementConnectionErrorCount();
    Logger::error(
        "UDP connection %d lost after %d datagrams failed verification; replaced when the connection "
        "timer expires",
        static_cast<int>(codec.getConnectionId()), static_cast<int>(protocol_encryption::Codec::MAX_FAILED_OPENS));
}

// Settles displacement first, then sorts by world. A message for the current world without a
// pending expunge goes to the clock, the statistics and the game's queue. One with world id 0, one
// about another world and one that carries an expunge reason end at the last line, where the
// statistics see them but the game does not.
void UdpClient::handleServerToClient(std::shared_ptr<ServerToClient> message) {
    if (message->disconnection_requested()) {
        if (!displaced.load()) {
            displaced.store(true);
            statistics->setDisconnectedDueToSimultaneousLogin(true);
            listener.handleDisconnectRequested(true);
            Logger::warn("Disconnected due to simultaneous login");
        }
        statistics->inspectServerToClient(*message, worldClock->getWorldTime(), currentServer.first);
        return;
    }
    // Any parsed message that no longer asks for disconnection ends the displacement; there is no
    // separate signal for it.
    if (displaced.load()) {
        displaced.store(false);
        statistics->setDisconnectedDueToSimultaneousLogin(false);
        listener.handleDisconnectRequested(false);
        Logger::warn("Simultaneous login has ceased");
    }
    if (message->world_id() != 0) {
        if (message->world_id() != worldId) {
            anotherWorldLogger.log();
        } else {
            bool consumed = false;
            if (message->has_expunge_reason()) {
                const int reason = message->expunge_reason();
                // Left for the next sendPlayerState, which returns it to the game as its outcome.
                pendingExpungeReason.store(reason);
                statistics->incrementExpungeReasonReceived();
                Logger::info("World-map [%lld,%u] expunge reason: %d", worldId, mapRevisionId, reason);
                // Reason 0 means no expunge, so such a message is still delivered as an ordinary
                // one.
                consumed = reason != 0;
            }
            if (!consumed) {
                // The clock takes the message before its time is read for the statistics on the
                // next line.
                worldClock->handleServerToClient(*message);
                statistics->inspectServerToClient(*message, worldClock->getWorldTime(), currentServer.first);
                for (const auto& state : message->player_state()) {
                    handlePlayerProfileUpdates(message->send_time(), state);
                }
                // Must come last, since the message is moved away here. The time stored with it
                // lets popServerToClient measure how long it waited.
                serverToClientQueue.enqueue({std::move(message), now()});
                return;
            }
        }
    }
    statistics->inspectServerToClient(*message, worldClock->getWorldTime(), currentServer.first);
}

void UdpClient::handlePlayerProfileUpdates(uint64_t sendTime, const PlayerState& state) {
    if (!state.has_profile_updated_at()) return;
    // A player not seen before starts at 0. The entry changes only when the player is queued, so a
    // time that was passed over can still be reported by a later state, while one already queued
    // is not queued again.
    uint64_t& reported = profileUpdates[state.player_id()];
    const uint64_t updatedAt = state.profile_updated_at();
    if (updatedAt >= sendTime - SERVER_PROFILE_CACHE_UPDATE_PERIOD_IN_MILLIS || updatedAt == reported) return;
    reported = updatedAt;
    updatedProfileQueue.enqueue(state.player_id());
}

// Drives the choice of server when the player watches somebody else, one step per message sent. A
// newly watched player resets the request, and handleRelayAddress then asks for the position if it
// is not known. Later calls poll the future until the answer comes, and the last
// handleRelayAddress chooses with it.
void UdpClient::handleFanViewedPlayerChanges(unsigned long long worldTime) {
    if (!positionDependent) return;
    const long long fan = statistics->getLatestFanViewedPlayerId();
    if (fan == fanViewedPlayerLastUsed) return;
    if (fan != fanViewedPlayerRequested) {
        fanViewedPlayerRequested = fan;
        fanViewRequest = FanViewRequest::NONE;
    } else if (fanViewRequest == FanViewRequest::PENDING && fanViewFuture.valid() &&
               fanViewFuture.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        // Set before the outcome is known, so a failed request counts as finished too and the
        // choice goes on with whatever position is known. It also keeps get from being called
        // twice, which a future does not allow.
        fanViewRequest = FanViewRequest::DONE;
        const auto response = fanViewFuture.get();
        if (response->get_outcome() != NetworkRequestOutcome::OK) {
            Logger::error("Error requesting fan viewed player state: [%d] %s",
                          static_cast<int>(response->get_outcome()), response->get_error_message().c_str());
        } else {
            // Registered before the server is chosen below, which reads the position back from the
            // statistics.
            statistics->registerPlayerStateInfo(response->get_payload());
            // Wrapped as a server message so that the game receives this state through the same
            // queue as those that come over UDP.
            auto message = std::make_shared<ServerToClient>();
            *message->add_player_state() = response->get_payload();
            serverToClientQueue.enqueue({std::move(message), now()});
        }
    }
    handleRelayAddress(worldTime);
}

// ---- Listener operations ----

void UdpClient::handleUdpConfigChange(const qavra::protobuf::UdpConfigVOD& config, unsigned long long worldTime) {
    post([this, config, worldTime] {
        // The focus and the addresses must both be in place before handleRelayAddress, which
        // chooses by them.
        focusedPlayerId = config.focused_player_id();
        focusX = config.focused_player_position_x();
        focusZ = config.focused_player_position_z();
        addressService.updateAddresses(config);
        if (fanViewRequest == FanViewRequest::DONE) fanViewRequest = FanViewRequest::NONE;
        handleRelayAddress(worldTime);
    });
}

void UdpClient::handleEncryptionChange(const GlobalState::EncryptionInfo& info) {
    post([this, relaySessionId = info.relaySessionId, secret = info.secret] {
        encryptionInfo.relaySessionId = relaySessionId;
        codec.setRelayId(relaySessionId);
        // The relay id is always taken over, but a secret only while no key is set, and only if it
        // differs from the one last held. A refused secret that comes again is therefore neither
        // tried nor logged a second time.
        if (!hasKey && secret != encryptionInfo.secret) {
            encryptionInfo.secret = secret;
            missingKeyLogged = false;
            if (protocol_encryption::Codec::isUsableKey(secret)) hasKey = codec.setKey(secret);
        }
        replaceConnection();
    });
}

void UdpClient::handleWorldAttribute(const qavra::protobuf::WorldAttribute& attribute) {
    if (attribute.type() == qavra::protobuf::WorldAttribute::PLAYER_PROFILE_UPDATED) {
        // Stored directly rather than posted, because sendPlayerState reads it on the game's
        // thread and copies it into the next state.
        profileUpdatedTime.store(attribute.value_as_of());
    }
}

// ---- Timers ----

void UdpClient::reconnect(bool timedOut) {
    // A connection that opens nothing more is replaced wherever the player is: displaced, the client would
    // otherwise never hear that the other login has ceased.
    if ((worldId > 0 && !displaced.load()) || codec.verificationsSpent()) {
        ++reconnectionAttempts;
        // Silence and socket errors lead to the same replacement but are counted apart.
        if (timedOut) {
            statistics->incrementConnectionTimeoutCount();
            ++timeoutsSoFar;
            Logger::warn("UDP connection timeout (%d so far), reconnection attempt %d", static_cast<int>(timeoutsSoFar),
                         static_cast<int>(reconnectionAttempts));
        } else {
            statistics->incrementConnectionErrorCount();
            Logger::warn("UDP communication error, reconnection attempt %d", static_cast<int>(reconnectionAttempts));
        }
        replaceConnection();
    }
    // Armed after replaceConnection, because connect arms the same timer with connectionTimeout
    // and would override the interval used once the attempts reach their maximum. It is also armed
    // when nothing was replaced, so the check comes round again.
    armConnectionTimer(reconnectionAttempts >= maximumReconnectionAttempts
                           ? std::chrono::duration_cast<std::chrono::nanoseconds>(reconnectionInterval)
                           : std::chrono::duration_cast<std::chrono::nanoseconds>(connectionTimeout));
}

void UdpClient::armConnectionTimer(std::chrono::nanoseconds delay) {
    // connect and each accepted datagram start the wait again, so it runs out only after a full
    // delay without either.
    connectionTimer.expiresAfter(delay, [this] { reconnect(true); });
}

void UdpClient::armInterpolationTimer() {
    // Only counts the gap and leaves the connection alone. It does not arm itself again, so one
    // long silence is not counted over and over; the next datagram or connection does that.
    interpolationTimer.expiresAfter(DEFAULT_GAME_INTERPOLATION_TIMEOUT, [this] {
        if (worldId > 0 && !displaced.load()) statistics->incrementGameInterpolationTimeoutCount();
    });
}

void UdpClient::armMetricsTimer() {
    metricsTimer.expiresAfter(METRICS_LOG_INTERVAL, [this] {
        Logger::info("UDP metrics {StC Rx: %d, Rx error: %d, CtS Tx: %d, Tx error: %d}",
                     static_cast<int>(serverToClientReceived), static_cast<int>(receiveErrors),
                     static_cast<int>(clientToServerSent), static_cast<int>(sendErrors));
        // Cleared after each report, so the log shows the figures of one interval, not running
        // totals.
        serverToClientReceived = receiveErrors = clientToServerSent = sendErrors = 0;
        armMetricsTimer();
    });
}

// ---- Queues (the game's thread) ----

bool UdpClient::popServerToClient(std::shared_ptr<const ServerToClient>& out) {
    QueuedMessage entry;
    if (!serverToClientQueue.try_dequeue(entry)) return false;
    out = std::move(entry.first);
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(now() - entry.second);
    // The size is read after the message was taken, so it is roughly what remains, without this
    // one.
    statistics->registerServerToClientQueueStatistics(delay.count(),
                                                      static_cast<unsigned long>(serverToClientQueue.size_approx()));
    return true;
}

bool UdpClient::popPlayerIdWithUpdatedProfile(long long& out) {
    return updatedProfileQueue.try_dequeue(out);
}

// ---- Companion copies ----

void UdpClient::sniff(const std::string& plaintext, bool clientToServer) {
    // With an error code these calls give an empty endpoint instead of throwing when the socket is
    // not connected, so the copy is still sent, with an unspecified address and port 0.
    std::error_code error;
    const auto local = socket.local_endpoint(error);
    const auto remote = socket.remote_endpoint(error);
    const auto& source = clientToServer ? local : remote;
    const auto& destination = clientToServer ? remote : local;
    auto copy = std::make_shared<GameToPhoneSniffedData>();
    copy->set_source_ip(source.address().to_string());
    copy->set_source_port(source.port());
    copy->set_dest_ip(destination.address().to_string());
    copy->set_dest_port(destination.port());
    // The bytes are the unencrypted ones. Those of the client still carry the version byte in
    // front, those of the server are as the codec opened them.
    if (clientToServer) {
        copy->set_udp_client_to_server(plaintext);
    } else {
        copy->set_udp_server_to_client(plaintext);
    }
    sniffer->send(copy);
}

}  // namespace qavra_network
