/*
 * Keeps an encrypted TCP connection to a relay server and carries length-prefixed protobuf
 * messages over it, reconnecting after errors, silence, or a change of address or relay session.
 * Public calls mostly post their work to the event loop, whose handlers own the connection and
 * subscription state. A connection runs from reconnect() through waitDisconnection(),
 * onDisconnected() and resolveEndpointAndConnect() to sayHello(), after which readHeader() and
 * readPayload() take turns. Handlers compare connectionGeneration with the value they captured, so
 * those of a dropped connection do nothing. Segment subscriptions outlive connections: each hello
 * lists them again, and their promises are answered once an ack has led to a leaderboard fetch, or
 * with a failure.
 */
#include "tcp/TcpClient.h"

#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <utility>

#include "util/Logger.h"

namespace qavra_network {

QAVRA_DEFINE_ENUM_NAME_MAP(TcpCommand)

namespace {

constexpr size_t PREFIX_LENGTH = 4;  // 16-bit length, 0x02, command
// How often waitDisconnection() looks again at a socket that is still open.
constexpr std::chrono::milliseconds DISCONNECTION_POLL{100};

TcpClient::LeaderboardResponse failure(NetworkRequestOutcome outcome, const char* message) {
    return std::make_shared<const NetworkResponse<qavra::protobuf::SegmentResults>>(outcome, message);
}

const char* yesNo(bool value) {
    return value ? "true" : "false";
}

std::string commandName(TcpCommand command) {
    const auto& names = getTcpCommandMap();
    auto found = names.find(command);
    return found == names.end() ? "TcpCommand::UNKNOWN" : found->second;
}

}  // namespace

// Answers the waiting future at most once. A second set_value() on a std::promise throws, so the
// answered flag turns later attempts, such as unsubscribing after the leaderboard has arrived,
// into a log line.
void TcpClient::SegmentSubscription::setPromiseValue(long long segmentId, const LeaderboardResponse& response) {
    if (!promise) {
        Logger::debug("SEGMENT RESULTS: Attempted to set value on an invalid promise to segment %lld", segmentId);
        return;
    }
    if (answered) {
        Logger::debug("SEGMENT RESULTS: Attempted to set value on a promise that already had a value for segment %lld",
                      segmentId);
        return;
    }
    Logger::debug("SEGMENT RESULTS: Set value on a promise for segment %lld", segmentId);
    promise->set_value(response);
    answered = true;
}

TcpClient::TcpClient(std::shared_ptr<GlobalState> sessionState, std::shared_ptr<WorldClockService> worldClock,
                     std::shared_ptr<WorldAttributeService> worldAttributes, std::shared_ptr<TcpStatistics> statistics,
                     std::shared_ptr<TcpConfigSource> relayServer,
                     std::shared_ptr<SegmentLeaderboardSource> segmentResults, std::shared_ptr<HcSniffer> sniffer,
                     Listener& listener, std::chrono::milliseconds inactivityTimeout,
                     std::chrono::milliseconds reconnectionDelay)
    : sessionState(std::move(sessionState)),
      worldClock(std::move(worldClock)),
      worldAttributes(std::move(worldAttributes)),
      statistics(std::move(statistics)),
      relayServer(std::move(relayServer)),
      segmentResults(std::move(segmentResults)),
      sniffer(std::move(sniffer)),
      listener(listener),
      inactivityTimeout(inactivityTimeout),
      reconnectionDelay(reconnectionDelay),
      eventLoop(std::make_shared<EventLoop>()),
      configurationWaiter(eventLoop->getIoService()),
      socket(eventLoop->getIoService()),
      receiveBuffer(RECEIVE_BUFFER_SIZE),
      inactivityTimer(eventLoop->getIoService()),
      reconnectionTimer(eventLoop->getIoService()),
      disconnectionTimer(eventLoop->getIoService()) {
    this->statistics->setTcpEnable(true);
    // Posted as the last step because the task uses the members built above and may run before the
    // constructor returns.
    eventLoop->post([this] { startUp(); });
}

// Handlers capture this, so the loop's thread has to be joined before the members are destroyed;
// after an earlier shutdown() the call returns at once.
TcpClient::~TcpClient() {
    shutdown();
}

// Does not block: returns false when nothing is queued. Only messages with
// event_subgroup_placements reach this queue; processPayload() deals with the rest itself.
bool TcpClient::popServerToClient(std::shared_ptr<const qavra::protobuf::ServerToClient>& out) {
    return serverToClientQueue.try_dequeue(out);
}

// Returns at once. The future is answered later from the loop, with the leaderboard or with a
// failure response, so the caller has to check the outcome and not just wait for readiness.
std::future<TcpClient::LeaderboardResponse> TcpClient::subscribeToSegmentAndGetLeaderboard(long long segmentId) {
    auto promise = std::make_shared<std::promise<LeaderboardResponse>>();
    auto future = promise->get_future();
    if (shutdownRequested.load()) {
        promise->set_value(failure(NetworkRequestOutcome::REQUEST_ABORTED, "Shutdown TCP connection"));
        return future;
    }
    eventLoop->post([this, segmentId, promise] { processSegmentSubscription(segmentId, promise); });
    return future;
}

void TcpClient::unsubscribeFromSegment(long long segmentId) {
    if (shutdownRequested.load()) return;
    eventLoop->post([this, segmentId] { processSegmentUnsubscription(segmentId); });
}

// Stores the new place, then keeps the connection if its address also serves that place. Otherwise
// it reconnects with the addresses already known, without asking for a new TcpConfig. A negative
// road id means the map revision identifies the place in the log; from 0 up the road id does.
void TcpClient::handleWorldAndMapRevisionChanged(long long newWorldId, unsigned newMapRevisionId, int newRoadId) {
    if (shutdownRequested.load()) return;
    eventLoop->post([this, newWorldId, newMapRevisionId, newRoadId] {
        if (stopped) return;
        worldId = newWorldId;
        mapRevisionId = newMapRevisionId;
        roadId = newRoadId;
        Logger::debug("TCP handleWorldAndMapRevisionChanged (world,%s): (%d,%d) ", roadId < 0 ? "map" : "road",
                      static_cast<int>(worldId), roadId < 0 ? static_cast<int>(mapRevisionId) : roadId);
        if (addressService.isValidAddress(worldId, mapRevisionId, roadId, currentHost, currentPort)) {
            Logger::debug("TCP handleWorldAndMapRevisionChanged isValidAddress() true");
            return;
        }
        Logger::debug("TCP handleWorldAndMapRevisionChanged isValidAddress() false");
        reconnect(false);
    });
}

void TcpClient::handleTcpConfigChanged(const qavra::protobuf::TcpConfig& config) {
    if (shutdownRequested.load()) return;
    // The config is captured by value, since the caller's reference may be gone when the task
    // runs.
    eventLoop->post([this, config] {
        if (stopped) return;
        Logger::debug("TCP handleTcpConfigChanged");
        applyTcpConfig(config);
    });
}

// Every change installs the new relay session id and reconnects, but the secret is used only while
// no key has been accepted. A client whose key was refused in startUp() can therefore begin to
// connect from here.
void TcpClient::handleEncryptionChange(const GlobalState::EncryptionInfo& info) {
    if (shutdownRequested.load()) return;
    const uint32_t relaySessionId = info.relaySessionId;
    const std::string secret = info.secret;
    eventLoop->post([this, relaySessionId, secret] {
        if (stopped) return;
        encryptionInfo.relaySessionId = relaySessionId;
        codec.setRelayId(relaySessionId);
        if (!hasKey && protocol_encryption::Codec::isUsableKey(secret)) hasKey = codec.setKey(secret);
        reconnect(true);
    });
}

// The first call does the work and later ones return at once. It blocks until the loop's thread
// has ended, so it must not be called from a handler on that thread, which would then wait for
// itself.
void TcpClient::shutdown() {
    if (shutdownRequested.exchange(true)) return;
    // Posted ahead of enqueueShutdown() because the timers, socket and subscriptions belong to the
    // loop. Subscriptions are answered and cleared before disconnect(), so the failure callbacks
    // of dropped frames find no entries left to change.
    eventLoop->post([this] {
        stopped = true;  // a configuration answer still in flight is then ignored
        inactivityTimer.cancel();
        reconnectionTimer.cancel();
        disconnectionTimer.cancel();
        segmentSubscriptionsShutdown();
        disconnect();
        currentHost.clear();
        currentPort = 0;
        endpoints = {};
    });
    eventLoop->enqueueShutdown();
    eventLoop->joinIOServiceThread();
}

// Takes the starting state from the session. Without a tcp_config an empty one is applied, and the
// subscription limit keeps its initial value when the session names none. If the key is refused,
// hasKey stays false and resolveEndpointAndConnect() turns down each attempt until
// handleEncryptionChange() brings a usable key.
void TcpClient::startUp() {
    const qavra::protobuf::PerSessionInfo info = sessionState->getPerSessionInfo();
    applyTcpConfig(info.has_tcp_config() ? info.tcp_config() : qavra::protobuf::TcpConfig());
    if (info.has_maximum_allowed_segment_subscriptions()) {
        maxSegmentSubscriptions = info.maximum_allowed_segment_subscriptions();
        Logger::debug("Received max allowed segment subscriptions from session: %d",
                      static_cast<int>(maxSegmentSubscriptions));
    }
    encryptionInfo = sessionState->getEncryptionInfo();
    codec.setRelayId(encryptionInfo.relaySessionId);
    hasKey = codec.setKey(encryptionInfo.secret);
    if (!hasKey)
        Logger::error("TCP relay key refused (%d bytes, or all zero); the client stays stopped",
                      static_cast<int>(encryptionInfo.secret.size()));
}

// Shared by start-up, posted changes, fetched configs and configs inside server messages. It
// reconnects only if the address service reports an update for the current place and address, so
// receiving a config does not by itself break the connection.
void TcpClient::applyTcpConfig(const qavra::protobuf::TcpConfig& config) {
    if (addressService.updateAddresses(config, worldId, mapRevisionId, roadId, currentHost, currentPort)) {
        Logger::debug("TCP hostAndPortUpdated: %d ", 1);
        reconnect(false);
    }
}

// Closes the connection now and opens the next one from a timer handler. Requests made before that
// handler runs are merged, and a wish to refresh is not lost: reconnect(true) followed by
// reconnect(false) gives true || false, so the config is still refreshed.
void TcpClient::reconnect(bool refreshTcpConfigIfNeeded) {
    if (stopped) return;
    Logger::debug("TCP reconnect refreshTcpConfigIfNeeded: %d ", refreshTcpConfigIfNeeded);
    disconnect();
    pendingRefresh = pendingRefresh || refreshTcpConfigIfNeeded;
    waitDisconnection(pendingRefresh);
}

// Safe to call with no open socket: the state is reset all the same. The generation is raised
// first, so that handlers still pending for the old connection see a mismatch and return without
// touching the new one.
void TcpClient::disconnect() {
    ++connectionGeneration;
    connected = false;
    dropQueuedFrames();
    if (!socket.is_open()) {
        Logger::debug("TCP disconnect socket is not open");
        return;
    }
    std::error_code error;
    // Shutting down fails if the socket was opened but never connected. That is only logged, since
    // close() must follow in either case to release the socket for the next connection.
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, error);
    if (error) Logger::warn("Error shutting down TCP socket [%d] %s", error.value(), error.message().c_str());
    socket.close(error);
    if (error) Logger::warn("Error closing TCP socket [%d] %s", error.value(), error.message().c_str());
}

void TcpClient::waitDisconnection(bool refreshTcpConfigIfNeeded) {
    Logger::debug("TCP waitDisconnection refreshTcpConfigIfNeeded: %d", refreshTcpConfigIfNeeded);
    // The first check runs once the current handler is done, so start-up installs the key before any connection.
    disconnectionTimer.expires_after(socket.is_open() ? DISCONNECTION_POLL : std::chrono::milliseconds(0));
    disconnectionTimer.async_wait([this, refreshTcpConfigIfNeeded](const std::error_code& error) {
        if (error == asio::error::operation_aborted) return;  // a newer reconnection took over
        if (error) {
            Logger::error("Error waiting disconnection [%d] %s", error.value(), error.message().c_str());
            return;
        }
        if (stopped) return;
        // The socket is checked again after each poll interval; no new connection is begun while
        // it is open.
        if (socket.is_open()) {
            waitDisconnection(refreshTcpConfigIfNeeded);
            return;
        }
        Logger::info("TCP disconnected");
        // The wish to refresh now travels in the argument. It is cleared before connecting so that
        // the next reconnection starts without it.
        pendingRefresh = false;
        onDisconnected(refreshTcpConfigIfNeeded);
    });
}

// Tries the next address straight away and fetches a new config only as a supplement: when a
// refresh was asked for, the address service reports its last address, and there is a source to
// ask. isLastAddress() is read after resolveEndpointAndConnect() has called getAddress(), so it
// reflects the address picked for this attempt.
void TcpClient::onDisconnected(bool refreshTcpConfigIfNeeded) {
    currentHost.clear();
    currentPort = 0;
    endpoints = {};
    resolveEndpointAndConnect();
    const bool isLastAddress = addressService.isLastAddress();
    Logger::debug("TCP onDisconnected refreshTcpConfigIfNeeded: %d isLastAddress: %d", refreshTcpConfigIfNeeded,
                  isLastAddress);
    if (!refreshTcpConfigIfNeeded || !isLastAddress || !relayServer) return;
    // The fetch runs beside the connection attempt. A good answer may replace that attempt through
    // applyTcpConfig(); a failed one is only logged and leaves it alone.
    configurationWaiter.waitAsync(
        relayServer->fetchTcpConfig(), POLL_FOR_REST_RESPONSE_DELAY,
        [this](const NetworkResponsePtr<qavra::protobuf::TcpConfig>& response) {
            if (stopped) return;
            if (!response || response->get_outcome() != NetworkRequestOutcome::OK || !response->get_result()) {
                Logger::error("Failed to fetch tcp config: [%d] %s",
                              response ? static_cast<int>(response->get_outcome()) : -1,
                              response ? response->get_error_message().c_str() : "no response");
                return;
            }
            Logger::debug("TCP TcpConfig from endpoint");
            applyTcpConfig(response->get_payload());
        });
}

// Picks the address for the current place, resolves it and starts an asynchronous connect. The
// name lookup is synchronous, so other work on the loop waits until it returns.
void TcpClient::resolveEndpointAndConnect() {
    const RelayHostAndPort address = addressService.getAddress(worldId, mapRevisionId, roadId);
    const std::string& host = address.first;
    const unsigned short port = address.second;
    Logger::debug("TCP resolveEndpointAndConnect %s:%d ", host.c_str(), port);

    // No retry timer is armed on this path. The next attempt comes with the next reconnect(), for
    // instance when handleEncryptionChange() supplies a key.
    if (!hasKey) {
        statistics->increaseEncryptionNewConnectionError();
        Logger::error("TCP has no usable relay key; not connecting to %s:%d", host.c_str(), port);
        return;
    }

    const std::string where = host + ":" + std::to_string(port);
    std::error_code error;
    asio::ip::tcp::resolver resolver(eventLoop->getIoService());
    auto results =
        host.empty() ? asio::ip::tcp::resolver::results_type()
                     : resolver.resolve(host, std::to_string(port), asio::ip::tcp::resolver::address_configured, error);
    // An empty host skips the lookup and is reported as host_not_found, as is a lookup that
    // succeeds with no results. Both then take the normal error path and are retried after
    // reconnectionDelay.
    if (host.empty() && !error) error = asio::error::host_not_found;
    if (!error && results.empty()) error = asio::error::host_not_found;
    if (error) {
        handleCommunicationError(error, "Error resolving TCP host " + where);
        return;
    }
    // Recorded once the name resolves, before the connection is up: from here on, place and config
    // changes are compared with this address and leave the attempt running if it still fits.
    currentHost = host;
    currentPort = port;
    endpoints = results;

    // The first connection initialises the codec and keeps id 0; later ones take the next id.
    if (!codec.newConnection(codecError)) {
        statistics->increaseEncryptionNewConnectionError();
        Logger::error("TCP failed to get new connection id [%s].", codecError.c_str());
    }

    statistics->setEncryptionEnabled(true);
    Logger::info("TCP host %s:%d (secure)", currentHost.c_str(), currentPort);
    Logger::info("Connecting to TCP server...");
    // Captured by value to detect a disconnection in between: if the connect starts at generation
    // 3 and disconnect() raises it to 4, the handler sees 3 != 4 and returns.
    const uint64_t generation = connectionGeneration;
    asio::async_connect(socket, endpoints,
                        [this, generation, where](const std::error_code& connectError, const asio::ip::tcp::endpoint&) {
                            if (generation != connectionGeneration) return;
                            if (connectError) {
                                handleCommunicationError(connectError, "Error connecting to TCP host " + where);
                                return;
                            }
                            // A retry armed by an earlier error would otherwise fire later and
                            // tear down this new connection.
                            reconnectionTimer.cancel();
                            // Must come before sayHello(), because sendClientToServer() refuses
                            // frames while this is false.
                            connected = true;
                            sayHello();
                        });
}

// Greets the relay and renews the held subscriptions in the same message, so they survive a
// reconnection without a message each. Every entry is marked as waiting for an ack, and its
// ackGeneration is raised so that timers and callbacks from the previous connection no longer
// apply. No ack timer is started for these renewals.
void TcpClient::sayHello() {
    Logger::info("Saying hello to TCP server (largest wa is %llu)",
                 worldAttributes ? worldAttributes->getLargestWorldAttributeTimestamp() : 0ULL);
    qavra::protobuf::ClientToServer hello;
    hello.set_player_id(sessionState->getPlayerId());
    hello.set_send_time(0);
    hello.set_largest_world_attribute_timestamp(worldAttributes ? worldAttributes->getLargestWorldAttributeTimestamp()
                                                                : 0ULL);
    for (auto& [segmentId, subscription] : segmentSubscriptions) {
        hello.add_subscribe_to_segment_id(segmentId);
        subscription->waitingAck = true;
        subscription->resubscribing = true;
        ++subscription->ackGeneration;
        subscription->ackTimer.cancel();
    }
    const uint64_t generation = connectionGeneration;
    // Reading and the inactivity timer begin only once the hello has been written. If it fails, no
    // subscription is left marked as waiting for an ack that cannot come.
    sendClientToServer(
        TcpCommand::HELLO_MESSAGE, hello,
        [this, generation] {
            if (generation != connectionGeneration) return;
            startInactivityTimer();
            readHeader();
        },
        [this] {
            for (auto& entry : segmentSubscriptions) entry.second->waitingAck = false;
        });
}

void TcpClient::sendClientToServer(TcpCommand command, qavra::protobuf::ClientToServer& message, Action onSuccess,
                                   Action onFailure) {
    // Numbers, frames, encodes and queues one message. onSuccess runs after the frame has been
    // written; onFailure runs if it is refused, fails to be written or is dropped from the queue,
    // and may run before this call returns. A frame in flight when the connection is dropped gets
    // neither callback; the next hello resets the ack state instead.
    if (!connected) {
        message.set_sequence_number(nextSequenceNumber++);
        // A frame encoded now would take the first-frame header of a connection that has not been greeted.
        Logger::debug("TCP not connected; %s not sent", commandName(command).c_str());
        if (onFailure) onFailure();
        return;
    }
    // Set before measuring because the number is part of the message and its encoded length varies
    // with its value. The counter itself moves on only after the size check.
    message.set_sequence_number(nextSequenceNumber);
    // Also stores the sizes that SerializeWithCachedSizesToArray() relies on below, so the message
    // must not change between the two calls.
    const size_t protobufLength = message.ByteSizeLong();
    // Length field, header, [0x02][command], message and tag must fit the send buffer. Refused before encoding,
    // so that no sequence number or frame counter moves for a frame the relay never sees.
    const size_t frameLength =
        2 + codec.nextHeaderLength() + 2 + protobufLength + protocol_encryption::Codec::TAG_LENGTH;
    // For example, a 100-byte message with a 3-byte header needs 2 + 3 + 2 + 100 = 107 bytes plus
    // the tag.
    if (frameLength > SEND_BUFFER_SIZE) {
        statistics->increaseEncryptionEncodeBufferTruncate();
        Logger::error("TCP CtS too big (%d bytes); %s not sent", static_cast<int>(protobufLength),
                      commandName(command).c_str());
        if (onFailure) onFailure();
        // Without its hello a connection is never read nor timed: start over like after any failed write.
        if (command == TcpCommand::HELLO_MESSAGE)
            handleCommunicationError(asio::error::make_error_code(asio::error::message_size),
                                     "Error sending TCP " + commandName(command) + " message");
        return;
    }
    ++nextSequenceNumber;
    std::vector<uint8_t> plain(PREFIX_LENGTH + protobufLength);
    // Big-endian length of what follows the length field, including the two bytes for 0x02 and the
    // command. A 300-byte message gives 302, or 0x012E, so the buffer starts 0x01, 0x2E, 0x02,
    // command.
    plain[0] = static_cast<uint8_t>((protobufLength + 2) >> 8);
    plain[1] = static_cast<uint8_t>(protobufLength + 2);
    plain[2] = 0x02;
    plain[3] = static_cast<uint8_t>(command);
    message.SerializeWithCachedSizesToArray(plain.data() + PREFIX_LENGTH);
    sniff(true, plain.data(), plain.size());

    // Encoding starts at offset 2, so the plain length is left out; the finished frame gets its
    // own length field, computed from the encoded size. The scratch buffer allows for the codec's
    // largest overhead.
    encodeScratch.resize(protobufLength + 2 + protocol_encryption::Codec::MAX_OVERHEAD);
    const int encoded = codec.encodeDirect(plain.data() + 2, protobufLength + 2, encodeScratch.data(),
                                           encodeScratch.size(), codecError);
    if (encoded < 0) {
        statistics->increaseEncryptionEncodeError();
        Logger::error("Failed to encode TCP CtS [%s].", codecError.c_str());
        // The sender's callback runs first, then handleCommunicationError() arms a reconnection,
        // as it does after a failed write.
        if (onFailure) onFailure();
        handleCommunicationError(asio::error::make_error_code(asio::error::invalid_argument),
                                 "Error sending TCP " + commandName(command) + " message");
        return;
    }
    if (static_cast<size_t>(encoded) + 2 > SEND_BUFFER_SIZE) {
        // A cut frame cannot pass the server's tag check; it is counted and not sent.
        statistics->increaseEncryptionEncodeBufferTruncate();
        Logger::error("TCP CtS does not fit the send buffer (%d bytes); %s not sent", encoded,
                      commandName(command).c_str());
        if (onFailure) onFailure();
        return;
    }
    OutgoingFrame frame;
    frame.bytes.resize(static_cast<size_t>(encoded) + 2);
    // Counts the encoded bytes but not these two: 300 encoded bytes give 0x01, 0x2C and a frame of
    // 302 bytes.
    frame.bytes[0] = static_cast<uint8_t>(encoded >> 8);
    frame.bytes[1] = static_cast<uint8_t>(encoded);
    std::copy(encodeScratch.begin(), encodeScratch.begin() + encoded, frame.bytes.begin() + 2);
    statistics->registerNetUseOut(frame.bytes.size());
    frame.command = command;
    frame.onSuccess = std::move(onSuccess);
    frame.onFailure = std::move(onFailure);
    outgoing.push_back(std::move(frame));
    // At most one write may be active, as overlapping async_write calls on one socket could
    // interleave their bytes. While one is running, its completion handler picks up the queued
    // frames in order.
    if (!writing) writeNext();
}

// Sends the frame at the front of the queue and calls itself from the completion handler until the
// queue is empty; clearing the flag then lets the next sendClientToServer() start a write itself.
void TcpClient::writeNext() {
    if (outgoing.empty()) {
        writing = false;
        return;
    }
    writing = true;
    // The frame in flight is owned by its completion, so a disconnection that empties the queue cannot free the
    // bytes under the write.
    auto frame = std::make_shared<OutgoingFrame>(std::move(outgoing.front()));
    outgoing.pop_front();
    const uint64_t generation = connectionGeneration;
    asio::async_write(
        socket, asio::buffer(frame->bytes), [this, generation, frame](const std::error_code& error, size_t) {
            if (generation != connectionGeneration) return;  // that connection is gone, and so is its queue
            writing = false;
            if (error) {
                if (frame->onFailure) frame->onFailure();
                handleCommunicationError(error, "Error sending TCP " + commandName(frame->command) + " message");
                return;
            }
            // writing is already false here, so a callback that sends a message starts the next
            // write itself. It may also drop the connection, which is why both the flag and the
            // generation are checked again before going on.
            if (frame->onSuccess) frame->onSuccess();
            if (!writing && generation == connectionGeneration) writeNext();
        });
}

// The queue is swapped out first, so a callback that touches it cannot disturb this loop. Clearing
// the flag lets the next connection write its first frame; the old completion handler returns on
// the generation check before it could reset the flag.
void TcpClient::dropQueuedFrames() {
    std::deque<OutgoingFrame> dropped;
    dropped.swap(outgoing);
    writing = false;
    for (auto& frame : dropped)
        if (frame.onFailure) frame.onFailure();
}

void TcpClient::readHeader() {
    const uint64_t generation = connectionGeneration;
    asio::async_read(socket, asio::buffer(headerBuffer, 2), [this, generation](const std::error_code& error, size_t) {
        if (generation != connectionGeneration) return;
        if (error) {
            handleCommunicationError(error, "Error receiving TCP header");
            return;
        }
        // Any header counts as a sign of life, even one that announces an empty frame.
        startInactivityTimer();
        // Big-endian, not counting the two length bytes: 0x01, 0x2C means that 300 bytes follow.
        const size_t length = (static_cast<size_t>(headerBuffer[0]) << 8) | headerBuffer[1];
        // An empty frame has nothing to decode. Its two bytes are counted and the next header is
        // read.
        if (length == 0) {
            statistics->registerNetUseIn(2);
            readHeader();
            return;
        }
        readPayload(length);
    });
}

// Waits for exactly length bytes. The receive buffer has to hold that many, since the asio buffer
// is built from the length as given; the 16-bit field limits it to 65535.
void TcpClient::readPayload(size_t length) {
    const uint64_t generation = connectionGeneration;
    asio::async_read(socket, asio::buffer(receiveBuffer.data(), length),
                     [this, generation, length](const std::error_code& error, size_t) {
                         if (generation != connectionGeneration) return;
                         if (error) {
                             handleCommunicationError(error, "Error receiving TCP payload");
                             return;
                         }
                         startInactivityTimer();
                         // After a frame that cannot be read the stream is out of step: stop reading and let
                         // the reconnection start afresh instead of counting every later frame as an error.
                         if (processPayload(length) && generation == connectionGeneration) readHeader();
                     });
}

// Decodes and parses one frame, then hands its parts to their consumers. It returns false if the
// frame cannot be decoded or parsed, after arming a reconnection. A true result does not promise
// that the connection is still the same: a tcp_config in the message may have dropped it, so the
// caller also checks the generation.
bool TcpClient::processPayload(size_t length) {
    const long long worldTime = worldClock ? worldClock->getWorldTime() : 0;
    statistics->registerNetUseIn(length + 2);
    // The output buffer is four bytes shorter than the frame: 100 bytes received leave room for
    // 96, while frames of 4 bytes or fewer leave none.
    decodedPayload.resize(length < 5 ? 0 : length - 4);
    const int decoded =
        codec.decodeDirect(receiveBuffer.data(), length, decodedPayload.data(), decodedPayload.size(), codecError);
    if (decoded < 0) {
        statistics->increaseEncryptionDecodeError();
        Logger::error("TCP could not decode a server frame [%s]", codecError.c_str());
        handleCommunicationError(std::make_error_code(std::errc::broken_pipe), "Failed to decode TCP StC");
        return false;
    }
    sniff(false, decodedPayload.data(), static_cast<size_t>(decoded));

    // Held by shared_ptr because the message may outlive this call in serverToClientQueue.
    auto message = std::make_shared<qavra::protobuf::ServerToClient>();
    if (!message->ParseFromArray(decodedPayload.data(), decoded)) {
        statistics->increaseParseErrorCount();
        handleCommunicationError(std::make_error_code(std::errc::broken_pipe), "Failed to parse TCP StC");
        return false;
    }
    statistics->inspectServerToClient(*message, static_cast<unsigned long long>(worldTime), currentHost);
    if (worldAttributes) worldAttributes->handleServerToClient(*message);

    if (message->has_auxiliary_controller_ip_address()) {
        if (message->auxiliary_controller_secret_key().empty())
            Logger::debug("HC encryption info missing in TCP StC (no auxiliary_controller_secret_key)");
        else
            Logger::debug("HC address in TCP StC: port %d, secure port %d",
                          static_cast<int>(message->auxiliary_controller_ip_port()),
                          static_cast<int>(message->auxiliary_controller_ip_secure_port()));
        // Runs on the loop, so a slow listener delays all reading and writing. The address is
        // passed on whether or not a secret key came with it.
        listener.handleAuxiliaryControllerAddress(AuxiliaryControllerAddress(
            message->auxiliary_controller_ip_address(), message->auxiliary_controller_ip_port(),
            message->auxiliary_controller_ip_protocol(), message->auxiliary_controller_ip_secure_port(),
            message->auxiliary_controller_secret_key()));
    }
    if (message->has_udp_config_vod())
        sessionState->setUdpConfig(message->udp_config_vod(), static_cast<unsigned long long>(worldTime));
    if (message->has_tcp_config()) {
        Logger::debug("TCP TcpConfig from StC");
        // This may close the connection at once. The rest of the message is still handled, as it
        // has already been read in full.
        applyTcpConfig(message->tcp_config());
    }
    // Once queued, the message can be read by the thread that pops it, so it must not be changed
    // from here on.
    if (message->has_event_subgroup_placements()) serverToClientQueue.enqueue(message);
    processSubscribedSegment(*message);
    return true;
}

// Counts the error and schedules one reconnect(true) after reconnectionDelay. An aborted operation
// is ignored, since it follows from the client closing its own socket. Another error within the
// delay arms the timer afresh, so the wait runs from the latest one.
void TcpClient::handleCommunicationError(const std::error_code& error, const std::string& text) {
    Logger::debug("%s [%d] %s", text.c_str(), error.value(), error.message().c_str());
    if (error == asio::error::operation_aborted || stopped) return;
    Logger::error("%s [%d] %s", text.c_str(), error.value(), error.message().c_str());
    statistics->increaseCommunicationErrorCount();
    // Otherwise the inactivity timer could expire during the delay and reconnect sooner than
    // intended.
    inactivityTimer.cancel();
    reconnectionTimer.expires_after(reconnectionDelay);
    reconnectionTimer.async_wait([this](const std::error_code& timerError) {
        // The wait is cancelled by a successful connection, a newer error or shutdown; in none of
        // these cases is this reconnection still wanted.
        if (timerError) {
            Logger::debug("TCP handleCommunicationError waiting time canceled; do not reconnect()");
            return;
        }
        Logger::debug("TCP handleCommunicationError finished the waiting time (%ds); now reconnect()",
                      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(reconnectionDelay).count()));
        reconnect(true);
    });
}

// Called after the hello is written and after each header and payload received; each call replaces
// the previous deadline. disconnect() does not cancel the timer, so the generation check keeps an
// old deadline from closing a newer connection.
void TcpClient::startInactivityTimer() {
    inactivityTimer.expires_after(inactivityTimeout);
    const uint64_t generation = connectionGeneration;
    inactivityTimer.async_wait([this, generation](const std::error_code& error) {
        if (error || generation != connectionGeneration || stopped) return;
        Logger::warn("TCP connection timed out owing to inactivity");
        statistics->increaseConnectionTimeoutCount();
        reconnect(true);
    });
}

// Copies the clear bytes and the two endpoints for the sniffer, which delivers them on another
// thread after the buffers here may have been reused. Outgoing data starts with the two length
// bytes; incoming data is the decoded message without them.
void TcpClient::sniff(bool clientToServer, const uint8_t* data, size_t length) {
    if (!sniffer || !sniffer->shouldSendSniffedData()) return;
    auto copy = std::make_shared<GameToPhoneSniffedData>();
    std::error_code error;
    // A failed endpoint query is not fatal: it yields a default endpoint, and the copy then
    // carries an unspecified address and port 0.
    const auto local = socket.local_endpoint(error);
    const auto remote = socket.remote_endpoint(error);
    const auto& source = clientToServer ? local : remote;
    const auto& dest = clientToServer ? remote : local;
    copy->set_source_ip(source.address().to_string());
    copy->set_source_port(source.port());
    copy->set_dest_ip(dest.address().to_string());
    copy->set_dest_port(dest.port());
    if (clientToServer)
        copy->set_tcp_client_to_server(data, length);
    else
        copy->set_tcp_server_to_client(data, length);
    sniffer->send(copy);
}

// ---- segment-result subscriptions ----

void TcpClient::processSegmentSubscription(long long segmentId,
                                           std::shared_ptr<std::promise<LeaderboardResponse>> promise) {
    // A non-null promise is a new request from the game, while a null one is a retry from the ack
    // timer. The stopped check answers requests that were posted before shutdown but run after its
    // clean-up, whose futures would otherwise get no response.
    if (promise && stopped) {
        promise->set_value(failure(NetworkRequestOutcome::REQUEST_ABORTED, "Shutdown TCP connection"));
        return;
    }
    // With a limit of 10, a request is accepted while 9 entries are held and refused at 10.
    // Retries carry no promise and so pass this check, as they add no entry.
    if (promise && segmentSubscriptions.size() >= maxSegmentSubscriptions) {
        Logger::debug("SEGMENT RESULTS: detected too many segment subscriptions (max count: %d)",
                      static_cast<int>(maxSegmentSubscriptions));
        promise->set_value(
            failure(NetworkRequestOutcome::TOO_MANY_SEGMENT_RESULTS_SUBSCRIPTIONS, "Too many segment subscriptions"));
        return;
    }
    std::shared_ptr<SegmentSubscription> subscription;
    auto found = segmentSubscriptions.find(segmentId);
    if (found != segmentSubscriptions.end()) {
        subscription = found->second;
        if (subscription->waitingAck) {
            Logger::debug("SEGMENT RESULTS: cancel waiting ack for segment %lld", segmentId);
            // Raising the generation as well as cancelling covers a timer handler that is already
            // queued, which cancel() can no longer stop.
            ++subscription->ackGeneration;
            subscription->ackTimer.cancel();
            subscription->waitingAck = false;
        } else if (subscription->requestPending) {
            Logger::debug("SEGMENT RESULTS: cancel pending request for segment %lld", segmentId);
            subscription->requestPending = false;  // its late answer is then ignored
        }
        if (promise) {
            // The earlier request would otherwise never be answered.
            if (!subscription->answered)
                subscription->setPromiseValue(
                    segmentId, failure(NetworkRequestOutcome::REQUEST_ABORTED, "Replaced by a newer request"));
            // A new request gets a fresh retry allowance and a promise that may be answered again.
            subscription->retries = 0;
            subscription->answered = false;
            subscription->promise = promise;
            Logger::debug("SEGMENT RESULTS: already %s to segment %lld", "subscribed", segmentId);
        } else {
            // The first timeout finds retries at 0, sets it to 1 and sends the request again. The
            // second finds 1, answers REQUEST_TIMED_OUT and erases the entry, so a request is sent
            // at most twice.
            if (subscription->retries != 0) {
                subscription->setPromiseValue(segmentId,
                                              failure(NetworkRequestOutcome::REQUEST_TIMED_OUT, "Ack not received"));
                Logger::debug("SEGMENT RESULTS: erase segment %lld ack not received", segmentId);
                segmentSubscriptions.erase(found);
                return;
            }
            subscription->retries = 1;
            Logger::debug("SEGMENT RESULTS: already %s to segment %lld", "subscribing", segmentId);
        }
    } else {
        if (!promise) return;  // the entry is gone (unsubscribed); a late timer has nothing to retry
        Logger::debug("SEGMENT RESULTS: new subscription to segment %lld", segmentId);
        subscription = std::make_shared<SegmentSubscription>(eventLoop->getIoService(), promise);
        segmentSubscriptions.emplace(segmentId, subscription);
    }
    sendSubscribeToSegment(segmentId, subscription);
}

void TcpClient::sendSubscribeToSegment(long long segmentId, const std::shared_ptr<SegmentSubscription>& subscription) {
    qavra::protobuf::ClientToServer message;
    message.set_player_id(sessionState->getPlayerId());
    message.set_world_id(worldId);
    message.set_send_time(static_cast<uint64_t>(worldClock ? worldClock->getWorldTime() : 0));
    message.add_subscribe_to_segment_id(segmentId);
    if (subscription->retries != 0)
        Logger::debug("SEGMENT RESULTS: subscribe to segment %lld (retry %d)", segmentId,
                      static_cast<int>(subscription->retries));
    else
        Logger::debug("SEGMENT RESULTS: subscribe to segment %lld", segmentId);
    // Set before sending, because the failure callback may run inside sendClientToServer() and
    // must be able to clear it again.
    subscription->waitingAck = true;
    const uint64_t ackGeneration = ++subscription->ackGeneration;
    std::weak_ptr<SegmentSubscription> weak = subscription;
    sendClientToServer(
        TcpCommand::SEGMENT_RESULTS, message,
        [this, segmentId, weak, ackGeneration] {
            // The ack timer starts only when the frame has been written, so time spent in the
            // queue does not count. The weak pointer and generation skip entries that were erased,
            // acknowledged or requested again meanwhile.
            auto current = weak.lock();
            if (current && current->ackGeneration == ackGeneration) startAckTimer(segmentId, current);
        },
        [weak, ackGeneration] {
            // The entry and its promise stay in the map. With no connection, for example, a new
            // subscription waits here unanswered until the next hello lists its segment, and the
            // ack to that hello triggers the fetch.
            auto current = weak.lock();
            if (current && current->ackGeneration == ackGeneration) current->waitingAck = false;
        });
}

void TcpClient::startAckTimer(long long segmentId, const std::shared_ptr<SegmentSubscription>& subscription) {
    subscription->ackTimer.expires_after(SEGMENT_RESULTS_ACK_WAIT_TIMEOUT);
    const uint64_t ackGeneration = subscription->ackGeneration;
    std::weak_ptr<SegmentSubscription> weak = subscription;
    subscription->ackTimer.async_wait([this, segmentId, weak, ackGeneration](const std::error_code& error) {
        auto current = weak.lock();
        // cancel() cannot recall a handler that is already queued, so each reason to ignore the
        // timeout is tested here as well.
        if (error || !current || current->ackGeneration != ackGeneration || !current->waitingAck || stopped) return;
        Logger::debug("SEGMENT RESULTS: ack not received after %d seconds for segment %lld; retry ",
                      static_cast<int>(
                          std::chrono::duration_cast<std::chrono::seconds>(SEGMENT_RESULTS_ACK_WAIT_TIMEOUT).count()),
                      segmentId);
        // The null promise marks this as a retry.
        processSegmentSubscription(segmentId, nullptr);
    });
}

// Fetches the results once the relay has confirmed the subscription. Whatever the source answers,
// failures included, goes to the promise, and the entry stays subscribed afterwards.
void TcpClient::requestLeaderboard(long long segmentId, const std::shared_ptr<SegmentSubscription>& subscription) {
    Logger::debug("SEGMENT RESULTS: request leaderboard for segment %lld", segmentId);
    subscription->requestPending = true;
    // The promise is answered here, since without a source nothing else would do so.
    if (!segmentResults) {
        subscription->requestPending = false;
        subscription->setPromiseValue(segmentId,
                                      failure(NetworkRequestOutcome::NOT_INITIALIZED, "No segment results client"));
        return;
    }
    std::weak_ptr<SegmentSubscription> weak = subscription;
    // The callback holds only a weak pointer, so a pending fetch does not keep an erased
    // subscription alive. Clearing requestPending is how other methods tell it to discard its
    // answer.
    subscription->leaderboardWaiter.waitAsync(segmentResults->getLeaderboard(segmentId), POLL_FOR_REST_RESPONSE_DELAY,
                                              [segmentId, weak](const LeaderboardResponse& response) {
                                                  auto current = weak.lock();
                                                  if (!current || !current->requestPending)
                                                      return;  // cancelled by a newer request
                                                  Logger::debug("SEGMENT RESULTS: received leaderboard for segment %lld",
                                                                segmentId);
                                                  current->setPromiseValue(segmentId, response);
                                                  current->requestPending = false;
                                              });
}

void TcpClient::processSubscribedSegment(const qavra::protobuf::ServerToClient& message) {
    for (const long long segmentId : message.ack_subscribed_segment_id()) {
        Logger::debug("SEGMENT RESULTS: ack received for segment %lld", segmentId);
        auto found = segmentSubscriptions.find(segmentId);
        if (found == segmentSubscriptions.end()) {
            Logger::debug("SEGMENT RESULTS: ack received but we are not subscribing for segment %lld", segmentId);
            continue;
        }
        // Acks are matched by segment id alone. One that arrives during a fetch or when none is
        // awaited is only logged, so a duplicate ack does not start a second fetch.
        const auto subscription = found->second;
        if (subscription->requestPending) {
            Logger::debug("SEGMENT RESULTS: ack received but we already have a pending for segment %lld", segmentId);
        } else if (subscription->waitingAck) {
            subscription->waitingAck = false;
            ++subscription->ackGeneration;
            subscription->ackTimer.cancel();
            Logger::debug("SEGMENT RESULTS: ack timer canceled for segment %lld", segmentId);
            // A renewal in a hello fetches nothing, unless the game is still waiting for this segment's answer.
            if (subscription->resubscribing && subscription->answered) {
                Logger::debug("SEGMENT RESULTS: resubscribing to segment %lld", segmentId);
                continue;
            }
            requestLeaderboard(segmentId, subscription);
        } else {
            Logger::debug("SEGMENT RESULTS: ack received but we are not waiting ack for segment %lld", segmentId);
        }
    }
}

// Tells the relay and then drops the local entry, even if the message could not be sent: without a
// connection the next hello simply no longer lists the segment.
void TcpClient::processSegmentUnsubscription(long long segmentId) {
    qavra::protobuf::ClientToServer message;
    message.set_player_id(sessionState->getPlayerId());
    message.set_world_id(worldId);
    message.set_send_time(static_cast<uint64_t>(worldClock ? worldClock->getWorldTime() : 0));
    message.add_unsubscribe_from_segment_id(segmentId);
    Logger::debug("SEGMENT RESULTS: unsubscribe from segment %lld", segmentId);
    sendClientToServer(TcpCommand::SEGMENT_RESULTS, message, nullptr, nullptr);

    auto found = segmentSubscriptions.find(segmentId);
    if (found == segmentSubscriptions.end()) {
        Logger::debug("SEGMENT RESULTS: unsubscribe segment %lld not found", segmentId);
        return;
    }
    const auto subscription = found->second;
    ++subscription->ackGeneration;
    subscription->ackTimer.cancel();
    Logger::debug("SEGMENT RESULTS: unsubscribe from segment %lld (waitingAck %s, pendingRequest %s)", segmentId,
                  yesNo(subscription->waitingAck), yesNo(subscription->requestPending));
    // Cleared before answering, so that a leaderboard still on its way is discarded. If the
    // promise has not been answered yet, its future receives REQUEST_ABORTED.
    subscription->requestPending = false;
    subscription->setPromiseValue(segmentId,
                                  failure(NetworkRequestOutcome::REQUEST_ABORTED, "Unsubscribe from segment"));
    Logger::debug("SEGMENT RESULTS: erase unsubscribed segment %lld", segmentId);
    segmentSubscriptions.erase(found);
}

// Answers every open promise before the entries go. A promise destroyed unanswered would make its
// future throw broken_promise instead of returning a response with an outcome.
void TcpClient::segmentSubscriptionsShutdown() {
    for (auto& [segmentId, subscription] : segmentSubscriptions) {
        ++subscription->ackGeneration;
        subscription->ackTimer.cancel();
        Logger::debug("SEGMENT RESULTS: shutdown segment %lld (waitingAck %s, pendingRequest %s)", segmentId,
                      yesNo(subscription->waitingAck), yesNo(subscription->requestPending));
        subscription->requestPending = false;
        subscription->setPromiseValue(segmentId,
                                      failure(NetworkRequestOutcome::REQUEST_ABORTED, "Shutdown TCP connection"));
    }
    segmentSubscriptions.clear();
}

}  // namespace qavra_network
