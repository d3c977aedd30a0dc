/*
 * Drives the TCP connection of each device in the LAN table: it finds the address, connects, reads
 * framed messages, writes queued ones, and comes back after a broken connection. A connect request
 * passes through resolve, which either yields endpoints or starts spaced address queries whose
 * answer re-enters through answered; a successful connect starts a read loop that alternates
 * between header and body. The state lives in the device's link, where the attempt and connection
 * counters tell late handlers that what they waited for is gone. Both the link and the device's
 * info are changed without a lock here, so these methods belong on the thread that runs the
 * handlers. Disconnecting ends the attempt or connection, and scheduling a reconnect has to come
 * after it.
 */
#include "lan/LanDeviceLinks.h"

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "lan/LanText.h"
#include "util/Logger.h"

namespace qavra_network {

// Handlers started here capture this, so the object must outlive whatever the io_context still has
// pending. The device is captured as a shared pointer and stays alive by itself, even after it has
// left the table.
LanDeviceLinks::LanDeviceLinks(asio::io_context& context, LanDeviceTable& devices,
                               std::shared_ptr<LanExerciseDeviceStatistics> statistics, const LanReporter& reporter,
                               LanReconnectBackoff backoff, LanQuerySpacing spacing,
                               std::chrono::milliseconds sendInterval, Discovery discovery)
    : context(context),
      devices(devices),
      statistics(std::move(statistics)),
      reporter(reporter),
      backoff(std::move(backoff)),
      spacing(std::move(spacing)),
      sendInterval(sendInterval),
      sendTimer(context),
      discovery(std::move(discovery)) {}

// Accepts a header of at least 4 bytes starting with 0x8A 0x9A and returns the length of the body
// that follows, low byte first: 8A 9A 2C 01 gives 0x2C + 0x01 * 256 = 300. A length of 0 is valid
// and differs from nullopt, which makes onRead drop the connection.
std::optional<uint16_t> LanDeviceLinks::parseQavraHeader(const uint8_t* data, size_t length) {
    if (length < 4 || data[0] != 0x8A || data[1] != 0x9A) return std::nullopt;
    return static_cast<uint16_t>(data[2] | (data[3] << 8));
}

void LanDeviceLinks::connectFromGame(const std::shared_ptr<LanExerciseDevice>& device,
                                     std::chrono::seconds connectTimeout, std::chrono::seconds inactivityTimeout,
                                     Optional<bool> tcpNoDelay) {
    // A timeout of zero keeps the value the link already holds. The no-delay option has no such
    // rule: an unset one replaces an earlier choice, and the socket then keeps its default.
    LanDeviceLink& link = device->link;
    if (connectTimeout.count() != 0) link.connectTimeout = connectTimeout;
    if (inactivityTimeout.count() != 0) link.inactivityTimeout = inactivityTimeout;
    link.tcpNoDelay = tcpNoDelay;
    // Starts the reconnect delays over from the shortest.
    link.brokenConnections = 0;
    // The game's own attempt: the answer that brings the device's address may connect it, whatever came before.
    link.restartedInCycle.reset();
    connectToDevice(device);
}

// Called when a discovery answer names the device. It starts an attempt only for a device that
// waits for its address and now has one, or one that was dropped for inactivity. With
// discoveryCycle 7, the first such answer records 7 and connects, further answers of cycle 7 do
// nothing, and one of cycle 8 may try again.
void LanDeviceLinks::answered(const std::shared_ptr<LanExerciseDevice>& device, bool address, uint64_t discoveryCycle) {
    LanDeviceLink& link = device->link;
    if (address) link.addressStale = false;
    const bool due = (link.waitingForAddress && device->resolved()) || link.reconnectDue;
    // Anyone can send answers, as often as they like: an attempt under way runs its course, and the answers of one
    // cycle start one attempt at most.
    if (!due || link.attemptUnderWay || link.restartedInCycle == discoveryCycle) return;
    link.restartedInCycle = discoveryCycle;
    link.waitingForAddress = false;
    // The deadline keeps running from where it was armed, otherwise a stream of answers could push
    // it back for ever.
    connectToDevice(device, /*keepDeadline=*/true);
}

// Starts one attempt for a device that is discovered or disconnected; another status is reported
// as invalid, while a call during a running attempt is only logged. With keepDeadline a deadline
// already running is left alone, and one is armed only if there is none, as after a disconnection.
void LanDeviceLinks::connectToDevice(const std::shared_ptr<LanExerciseDevice>& device, bool keepDeadline) {
    if (reporter.shuttingDown.load()) return;
    LanDeviceLink& link = device->link;
    if (link.attemptUnderWay) {
        Logger::debug("LAN Exercise Device: Connecting to device already ongoing %s %s:%d", device->info.name.c_str(),
                      device->address.c_str(), device->port);
        return;
    }
    const auto status = device->info.status;
    if (status != LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_DISCOVERED &&
        status != LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_DISCONNECTED) {
        device->info.outcome = NetworkRequestOutcome::LAN_EXERCISE_DEVICE_INVALID_STATUS;
        statistics->increaseInvalidStatus();
        reporter.report(device->info);
        return;
    }
    // Armed before resolve, so the time spent waiting for an address counts against the same
    // deadline as the connecting itself. When resolve returns false the timer stays armed, and it
    // is what finally ends the wait.
    if (!keepDeadline || !link.deadlineArmed) {
        link.deadlineArmed = true;
        link.connectTimer.expires_after(link.connectTimeout);
        link.connectTimer.async_wait([this, device](const std::error_code& error) {
            if (error == asio::error::operation_aborted) return;
            // A wait that has already completed can't be cancelled, so its handler may still
            // arrive without an error after the timer was set anew. The expiry then lies in the
            // future and gives it away.
            if (device->link.connectTimer.expiry() > std::chrono::steady_clock::now()) return;  // re-armed meanwhile
            device->link.deadlineArmed = false;
            disconnectFromDevice(device, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_CONNECTING);
        });
    }
    if (!resolve(device)) return;
    link.attemptUnderWay = true;
    const char* noDelay = link.tcpNoDelay.hasValue() ? lan::boolText(link.tcpNoDelay.getValue()) : "not set";
    Logger::info(
        "LAN Exercise Device: Connecting to device %s %s:%d handle=%u, connectingTimeout=%llds, "
        "inactivityTimeout=%llds, tcpNoDelay=%s",
        device->info.name.c_str(), device->address.c_str(), device->port, device->info.handle,
        static_cast<long long>(link.connectTimeout.count()), static_cast<long long>(link.inactivityTimeout.count()),
        noDelay);
    // The handler carries the number of its attempt. A disconnection or a newer attempt raises the
    // counter, and onConnected then ignores the late result.
    const uint64_t attempt = ++link.attempt;
    // Tries the endpoints in turn until one accepts, so the handler gets an error only after the
    // last has failed.
    asio::async_connect(link.socket, link.endpoints,
                        [this, device, attempt](const std::error_code& error, const asio::ip::tcp::endpoint&) {
                            onConnected(device, attempt, error);
                        });
}

// Fills link.endpoints from the addresses and port of the device. False means that no attempt can
// start now: either the address is being asked for and answered will resume, or none of the
// addresses could be used, which is reported here.
bool LanDeviceLinks::resolve(const std::shared_ptr<LanExerciseDevice>& device) {
    LanDeviceLink& link = device->link;
    if (!device->resolved()) {
        link.waitingForAddress = true;
        askForAddress(device);
        return false;
    }
    Logger::debug("LAN Exercise Device: Resolving %s host %s:%d", device->info.name.c_str(), device->address.c_str(),
                  device->port);
    asio::ip::tcp::resolver resolver(context);
    std::vector<asio::ip::tcp::endpoint> endpoints;
    std::error_code error;
    // One bad address doesn't spoil the others: the last error is kept, but it counts only if no
    // address gave an endpoint.
    for (const auto& address : device->addresses) {
        std::error_code addressError;
        for (const auto& entry : resolver.resolve(address, device->portText, addressError)) {
            endpoints.push_back(entry.endpoint());
        }
        if (addressError) error = addressError;
    }
    if (endpoints.empty()) {
        // Reached when there was no address to try or the lookups gave nothing without an error,
        // so that the log and the report still have a cause.
        if (!error) error = asio::error::host_not_found;
        Logger::error("LAN Exercise Device: Error resolving %s host %s:%d [%d] %s", device->info.name.c_str(),
                      device->address.c_str(), device->port, error.value(), error.message().c_str());
        device->info.outcome = NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_CONNECTING;
        reporter.report(device->info);
        return false;
    }
    link.endpoints = std::move(endpoints);
    link.waitingForAddress = false;
    return true;
}

// RFC 6762, section 5.2: a querier waits a second before asking the same again, and each time twice as long as the
// time before. A responder multicasts a record at most once a second (section 6) and may leave a query unanswered
// that comes just after it did, so the query is asked again while the device waits. Whatever asks for the address
// (the game, an answer, a repeat), no query for the name goes out before its wait is over.
void LanDeviceLinks::askForAddress(const std::shared_ptr<LanExerciseDevice>& device) {
    if (!device->link.queryTimerArmed) sendAddressQuery(device);
}

// Sends one query and arms the wait before the next. queryInterval holds the wait to use next
// time, zero meaning a new series: with a first wait of 1 s and a longest of 60 s the waits are 1,
// 2, 4, 8, 16, 32, 60 and 60 s.
void LanDeviceLinks::sendAddressQuery(const std::shared_ptr<LanExerciseDevice>& device) {
    LanDeviceLink& link = device->link;
    discovery.resolveDevice(device);
    const auto wait = link.queryInterval.count() == 0 ? spacing.first : link.queryInterval;
    link.queryInterval = std::min(wait * 2, spacing.longest);
    link.queryTimerArmed = true;
    // spacing.wait, when set, may turn the computed wait into another one; the doubling above goes
    // on from the computed value.
    link.queryTimer.expires_after(spacing.wait ? spacing.wait(wait) : wait);
    link.queryTimer.async_wait([this, device](const std::error_code& error) {
        if (error == asio::error::operation_aborted) return;
        LanDeviceLink& link = device->link;
        link.queryTimerArmed = false;
        // The series ends here for a device that has been removed from the table; its captured
        // pointer alone would otherwise keep the queries going.
        if (reporter.shuttingDown.load() || !inTable(device)) return;
        // If the device was disconnected and asked for again within this wait, askForAddress sent
        // nothing, and this repeat carries the new request, still with the longer interval.
        if (link.waitingForAddress) {
            sendAddressQuery(device);
        } else {
            link.queryInterval = {};  // answered or given up: a later wait for the address starts a new series
        }
    });
}

// Ends the attempt. A failure leaves the status as it was and the connect timer running, so the
// deadline still applies; a success cancels the deadline, marks the device connected and starts
// the read loop.
void LanDeviceLinks::onConnected(const std::shared_ptr<LanExerciseDevice>& device, uint64_t attempt,
                                 const std::error_code& error) {
    LanDeviceLink& link = device->link;
    // An attempt abandoned by a disconnection or a newer attempt has nothing left to report.
    if (attempt != link.attempt || reporter.shuttingDown.load()) return;
    link.attemptUnderWay = false;
    if (error) {
        Logger::error("LAN Exercise Device: Error connecting to %s host %s:%d [%d] %s", device->info.name.c_str(),
                      device->address.c_str(), device->port, error.value(), error.message().c_str());
        if (error == asio::error::connection_refused) {
            statistics->increaseConnectionRefused();
            device->info.outcome = NetworkRequestOutcome::LAN_EXERCISE_DEVICE_CONNECTION_REFUSED;
        } else if (error == asio::error::network_unreachable) {
            statistics->increaseNetworkUnreachable();
            device->info.outcome = NetworkRequestOutcome::LAN_EXERCISE_DEVICE_NETWORK_UNREACHABLE;
        } else {
            statistics->increaseConnectionError();
            device->info.outcome = NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_CONNECTING;
        }
        // The host and port held stopped answering: a record the device was also named by, if any is kept, is tried
        // next, as a further address of its host is in this attempt; otherwise they wait for an answer to give them
        // again.
        link.addressStale = !device->takeKeptService();
        reporter.report(device->info);
        return;
    }
    Logger::debug("LAN Exercise Device: Connected to device %s (inactivity timeout set as %d secs)",
                  device->info.name.c_str(), static_cast<int>(link.inactivityTimeout.count()));
    link.connectTimer.cancel();
    link.deadlineArmed = false;
    if (link.tcpNoDelay.hasValue()) {
        std::error_code optionError;
        // Options can be set only on an open socket, hence after connecting. A failure is logged
        // and the connection is used all the same.
        link.socket.set_option(asio::ip::tcp::no_delay(link.tcpNoDelay.getValue()), optionError);
        if (optionError) {
            Logger::error("LAN Exercise Device: Failed to set TCP_NODELAY to %s for device %s [%d] %s",
                          link.tcpNoDelay.getValue() ? "enabled" : "disabled", device->info.name.c_str(),
                          optionError.value(), optionError.message().c_str());
        }
    }
    // Left set, it would make answered call connectToDevice for a connected device, which would be
    // reported as an invalid status.
    link.reconnectDue = false;
    device->info.status = LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_CONNECTED;
    device->info.outcome = NetworkRequestOutcome::OK;
    // Raised before the inactivity timer and the first read are started, because both capture the
    // number to recognise their connection.
    ++link.connection;
    // Recorded first: a caller told of the connection finds the statistics saying so.
    statistics->registerConnectedDevice(device->serviceType, device->info.name, device->info.handle);
    reporter.report(device->info);
    armInactivityTimer(device);
    processMessagesReceivedFromDevice(device, 0);
}

// Restarts the countdown on connecting and after each successful read, of a header as well as a
// body. Sending doesn't restart it, so a device that only receives still times out.
void LanDeviceLinks::armInactivityTimer(const std::shared_ptr<LanExerciseDevice>& device) {
    LanDeviceLink& link = device->link;
    link.inactivityTimer.expires_after(link.inactivityTimeout);
    const uint64_t connection = link.connection;
    link.inactivityTimer.async_wait([this, device, connection](const std::error_code& error) {
        LanDeviceLink& link = device->link;
        if (error == asio::error::operation_aborted || connection != link.connection) return;
        if (link.inactivityTimer.expiry() > std::chrono::steady_clock::now()) return;  // re-armed meanwhile
        if (device->info.status != LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_CONNECTED) return;
        Logger::warn("LAN Exercise Device: %s connection timed out owing to inactivity", device->info.name.c_str());
        statistics->increaseConnectionTimeoutCount();
        disconnectFromDevice(device, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_CONNECTING);
        // No reconnect is scheduled after a timeout: the next answer that names the device starts
        // the attempt through answered. The flag is set after the disconnection, once the status
        // allows connecting again.
        link.reconnectDue = true;
    });
}

// Ends whatever the link is doing, connected or not, and reports the outcome. It can be called
// without an open socket, as when the deadline passes while the address is still awaited. During
// shutdown it only cancels and closes: status, statistics and reports stay untouched.
void LanDeviceLinks::disconnectFromDevice(const std::shared_ptr<LanExerciseDevice>& device,
                                          NetworkRequestOutcome outcome) {
    LanDeviceLink& link = device->link;
    link.inactivityTimer.cancel();
    link.connectTimer.cancel();
    link.deadlineArmed = false;
    link.reconnectTimer.cancel();
    // The query spacing outlives the attempt: a new one right after must not ask again at once. Only shutdown ends it.
    if (reporter.shuttingDown.load()) link.queryTimer.cancel();
    if (!link.socket.is_open()) {
        Logger::debug("Closing socket not opened with %s", device->info.name.c_str());
    } else {
        std::error_code error;
        link.socket.shutdown(asio::socket_base::shutdown_both, error);
        if (error) {
            Logger::warn("Error shutting down %s socket [%d] %s", device->info.name.c_str(), error.value(),
                         error.message().c_str());
        }
        // Closing goes ahead even if the shutdown failed, as it does when the peer has already
        // gone. Pending operations on the socket then complete as aborted.
        link.socket.close(error);
        if (error) {
            Logger::warn("Error closing %s socket [%d] %s", device->info.name.c_str(), error.value(),
                         error.message().c_str());
        }
    }
    link.attemptUnderWay = false;
    // The attempt is over: an answer arriving later does not connect the device behind the game's back.
    link.waitingForAddress = false;
    link.endpoints = {};
    // Both counters are raised so that handlers of the closed socket return at once. Without this,
    // the aborted read would reach handleCommunicationError and disconnect a second time.
    ++link.attempt;
    ++link.connection;
    link.writes.clear();
    if (reporter.shuttingDown.load()) return;
    device->info.status = LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_DISCONNECTED;
    device->info.outcome = outcome;
    statistics->registerConnectedDevice("", "", 0);
    reporter.report(device->info);
    discovery.deviceDisconnected();
}

// Reads exactly one part of a frame: the header when bodyLength is 0, otherwise the body, placed
// right behind the header. With a header of 4 bytes and a body of 300, the body goes to offset 4
// and the buffer needs 304 bytes.
void LanDeviceLinks::processMessagesReceivedFromDevice(const std::shared_ptr<LanExerciseDevice>& device,
                                                       size_t bodyLength) {
    LanDeviceLink& link = device->link;
    const size_t start = bodyLength == 0 ? 0 : device->headerSize;
    const size_t length = bodyLength == 0 ? device->headerSize : bodyLength;
    // Bodies longer than the usual buffer get room instead of being cut, so frames stay whole.
    if (start + length > link.receiveBuffer.size()) link.receiveBuffer.resize(start + length);
    const uint64_t connection = link.connection;
    asio::async_read(link.socket, asio::buffer(link.receiveBuffer.data() + start, length),
                     [this, device, connection, bodyLength](const std::error_code& error, size_t count) {
                         onRead(device, connection, bodyLength, error, count);
                     });
}

// Handles a completed header or body and starts the next read, so one read at a time is pending. A
// frame is delivered whole, header first, and before the next read overwrites the buffer.
void LanDeviceLinks::onRead(const std::shared_ptr<LanExerciseDevice>& device, uint64_t connection, size_t bodyLength,
                            const std::error_code& error, size_t count) {
    LanDeviceLink& link = device->link;
    if (connection != link.connection) return;  // the connection this read belonged to is gone
    if (error) {
        handleCommunicationError(device, error);
        return;
    }
    armInactivityTimer(device);
    const size_t start = bodyLength == 0 ? 0 : device->headerSize;
    if (lan::debugEnabled()) {
        Logger::debug("LAN Exercise Device: Message received from %s (%d)[%s]", device->info.name.c_str(),
                      static_cast<int>(count), lan::hexDump(link.receiveBuffer.data() + start, count).c_str());
    }
    statistics->increaseMsgBytesIn(count);
    const uint8_t* buffer = link.receiveBuffer.data();
    if (bodyLength != 0) {
        // A complete message proves that the connection works, so the next break starts again from
        // the shortest reconnect delay. Merely connecting doesn't reset the count.
        link.brokenConnections = 0;
        reporter.deliver(device->info, buffer, device->headerSize + count);
        processMessagesReceivedFromDevice(device, 0);
        return;
    }
    size_t nextBody = 0;
    if (device->info.type == LanExerciseDeviceType::LAN_EXERCISE_DEVICE_TYPE_WAHOO) {
        // Wahoo headers carry the body length in bytes 4 and 5, high byte first: 01 2C is 300, the
        // reverse order of the other header. This needs a headerSize of at least 6.
        nextBody = static_cast<size_t>((buffer[4] << 8) | buffer[5]);
    } else {
        auto length = parseQavraHeader(buffer, count);
        if (!length) {
            Logger::error("LAN Exercise Device: Invalid header from %s", device->info.name.c_str());
            // Without a valid header there is no telling where the next frame starts, so the
            // stream can't be continued. No reconnect is scheduled for this.
            disconnectFromDevice(device, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_SENDING_MESSAGE);
            return;
        }
        nextBody = *length;
    }
    if (nextBody != 0) {
        processMessagesReceivedFromDevice(device, nextBody);
        return;
    }
    // A body length of 0 means the header is the whole message. It can't go through the body read,
    // where 0 stands for reading a header.
    link.brokenConnections = 0;
    reporter.deliver(device->info, buffer, device->headerSize);
    processMessagesReceivedFromDevice(device, 0);
}

// An end of stream or an aborted read counts as an orderly end: the outcome is OK and nothing
// reconnects. Other errors are counted and lead to a reconnect after a delay.
void LanDeviceLinks::handleCommunicationError(const std::shared_ptr<LanExerciseDevice>& device,
                                              const std::error_code& error) {
    if (error == asio::error::operation_aborted || error == asio::error::eof) {
        disconnectFromDevice(device, NetworkRequestOutcome::OK);
        Logger::info("LAN Exercise Device: Connection aborted with %s [%d] %s", device->info.name.c_str(),
                     error.value(), error.message().c_str());
        return;
    }
    statistics->increaseCommunicationErrorCount();
    Logger::error("LAN Exercise Device: Error receiving from %s [%d] %s", device->info.name.c_str(), error.value(),
                  error.message().c_str());
    disconnectFromDevice(device, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_CONNECTING);
    // Must follow the disconnection, which cancels the reconnect timer and raises the connection
    // number that the new wait captures.
    scheduleReconnect(device);
}

// Doubles the delay for each break since the last complete message, up to the longest. With a
// first delay of 500 ms and a longest of 3000 ms, the breaks wait 500, 1000, 2000 and then 3000
// ms, the fourth being 4000 cut to the limit. The loop stops at the limit, so a high count can't
// overflow the delay.
void LanDeviceLinks::scheduleReconnect(const std::shared_ptr<LanExerciseDevice>& device) {
    if (reporter.shuttingDown.load()) return;
    LanDeviceLink& link = device->link;
    auto delay = backoff.first;
    for (unsigned i = 0; i < link.brokenConnections && delay < backoff.longest; ++i) delay *= 2;
    delay = std::min(delay, backoff.longest);
    ++link.brokenConnections;
    Logger::info("LAN Exercise Device: Reconnecting to %s in %lld ms", device->info.name.c_str(),
                 static_cast<long long>(delay.count()));
    link.reconnectTimer.expires_after(backoff.wait ? backoff.wait(delay) : delay);
    const uint64_t connection = link.connection;
    link.reconnectTimer.async_wait([this, device, connection](const std::error_code& error) {
        // The game connected or disconnected the device meanwhile: that call decides. An evicted device stays gone.
        if (error == asio::error::operation_aborted || connection != device->link.connection) return;
        if (!inTable(device)) return;
        connectToDevice(device);
    });
}

// Takes all messages queued so far, hands each to its device's write queue and arms the timer for
// the next round. The first call starts the cycle, which then keeps itself going until shutdown.
// Messages for a handle without a device are dropped.
void LanDeviceLinks::processMessagesToSend() {
    if (reporter.shuttingDown.load()) return;
    for (auto& entry : messagesToSend.takeAll()) {
        auto device = devices.deviceAt(entry.first);
        if (!device) continue;
        LanDeviceLink& link = device->link;
        auto message = std::make_shared<std::vector<uint8_t>>(std::move(entry.second));
        if (lan::debugEnabled()) {
            Logger::debug("LAN Exercise Device: Message to send [%s]",
                          lan::hexDump(message->data(), message->size()).c_str());
        }
        if (device->info.status == LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_CONNECTED) {
            // Read before the message is moved into the queue. The bytes are counted as out once
            // the queue accepts them, not when they have been written.
            const size_t size = message->size();
            if (!link.writes.push(std::move(message))) {
                sendFailed(*device, asio::error::no_buffer_space);
                continue;
            }
            statistics->increaseMsgBytesOut(size);
            // A write under way picks up the new message itself when it finishes. Starting a
            // second one here could mix the bytes of two messages on the stream.
            if (!link.writes.writing()) writeNext(device);
        } else {
            device->info.outcome = NetworkRequestOutcome::LAN_EXERCISE_DEVICE_INVALID_STATUS;
            statistics->increaseInvalidStatus();
            if (lan::debugEnabled()) {
                Logger::debug("LAN Exercise Device: Ignore sending message to non-connected device: %s",
                              dump(*device).c_str());
            }
            reporter.report(device->info);
        }
    }
    // Setting the expiry cancels a wait still pending, so calling this method again moves the next
    // round instead of starting a second cycle.
    sendTimer.expires_after(sendInterval);
    sendTimer.async_wait([this](const std::error_code& error) {
        if (error == asio::error::operation_aborted) return;
        processMessagesToSend();
    });
}

// Reports a message refused by a full queue or failed in writing. The device stays connected: the
// read side decides when a connection is over.
void LanDeviceLinks::sendFailed(LanExerciseDevice& device, const std::error_code& error) {
    device.info.outcome = NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_SENDING_MESSAGE;
    Logger::warn("LAN Exercise Device: Failed to send message to %s: %s [%d]", device.info.name.c_str(),
                 error.message().c_str(), error.value());
    statistics->increaseSendMessageError();
    reporter.report(device.info);
}

// Writes the queue one message at a time, each completion starting the next, until next() gives
// nothing. The handler holds the message because the buffer passed to async_write doesn't own its
// bytes, which must stay valid until the write ends, even if the queue is cleared meanwhile.
void LanDeviceLinks::writeNext(const std::shared_ptr<LanExerciseDevice>& device) {
    LanDeviceLink& link = device->link;
    auto message = link.writes.next();
    if (!message) return;
    const uint64_t connection = link.connection;
    asio::async_write(link.socket, asio::buffer(*message),
                      [this, device, message, connection](const std::error_code& error, size_t) {
                          LanDeviceLink& link = device->link;
                          // The connection went away with what it held; a newer one writes on its own.
                          if (connection != link.connection) return;
                          link.writes.written(message);
                          if (!error) {
                              Logger::debug("LAN Exercise Device: Message sent");
                          } else {
                              sendFailed(*device, error);
                          }
                          // Goes on after a failed write too, so the messages still queued each
                          // get their own attempt and report.
                          writeNext(device);
                      });
}

}  // namespace qavra_network
