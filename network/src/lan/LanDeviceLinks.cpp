#include "LanDeviceLinks.h"

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "LanText.h"
#include "util/Logger.h"

namespace qavra_network {

namespace {

constexpr std::chrono::milliseconds FIRST_RESOLVE_REPEAT{1000};

}  // namespace

LanDeviceLinks::LanDeviceLinks(asio::io_context& context, LanDeviceTable& devices,
                               std::shared_ptr<LanExerciseDeviceStatistics> statistics, const LanReporter& reporter,
                               LanReconnectBackoff backoff, std::chrono::milliseconds sendInterval, Discovery discovery)
    : context(context),
      devices(devices),
      statistics(std::move(statistics)),
      reporter(reporter),
      backoff(std::move(backoff)),
      sendInterval(sendInterval),
      sendTimer(context),
      discovery(std::move(discovery)) {}

std::optional<uint16_t> LanDeviceLinks::parseQavraHeader(const uint8_t* data, size_t length) {
    if (length < 4 || data[0] != 0x8A || data[1] != 0x9A) return std::nullopt;
    return static_cast<uint16_t>(data[2] | (data[3] << 8));
}

void LanDeviceLinks::connectToDevice(const std::shared_ptr<LanExerciseDevice>& device) {
    if (reporter.shuttingDown.load()) return;
    if (device->connecting) {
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
    device->connectTimer.expires_after(device->connectTimeout);
    device->connectTimer.async_wait([this, device](const std::error_code& error) {
        if (error == asio::error::operation_aborted) return;
        if (device->connectTimer.expiry() > std::chrono::steady_clock::now()) return;  // re-armed meanwhile
        disconnectFromDevice(device, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_CONNECTING);
    });
    if (!resolve(device)) return;
    device->connecting = true;
    const char* noDelay = device->tcpNoDelay.hasValue() ? lan::boolText(device->tcpNoDelay.getValue()) : "not set";
    Logger::info(
        "LAN Exercise Device: Connecting to device %s %s:%d handle=%u, connectingTimeout=%llds, "
        "inactivityTimeout=%llds, tcpNoDelay=%s",
        device->info.name.c_str(), device->address.c_str(), device->port, device->info.handle,
        static_cast<long long>(device->connectTimeout.count()),
        static_cast<long long>(device->inactivityTimeout.count()), noDelay);
    const uint64_t attempt = ++device->attempt;
    asio::async_connect(device->socket, device->endpoints,
                        [this, device, attempt](const std::error_code& error, const asio::ip::tcp::endpoint&) {
                            onConnected(device, attempt, error);
                        });
}

bool LanDeviceLinks::resolve(const std::shared_ptr<LanExerciseDevice>& device) {
    if (!device->resolved) {
        device->resolving = true;
        discovery.resolveDevice(device);
        repeatResolving(device, FIRST_RESOLVE_REPEAT);
        return false;
    }
    Logger::debug("LAN Exercise Device: Resolving %s host %s:%d", device->info.name.c_str(), device->address.c_str(),
                  device->port);
    asio::ip::tcp::resolver resolver(context);
    std::vector<asio::ip::tcp::endpoint> endpoints;
    std::error_code error;
    for (const auto& address : device->addresses) {
        std::error_code addressError;
        for (const auto& entry : resolver.resolve(address, device->portText, addressError)) {
            endpoints.push_back(entry.endpoint());
        }
        if (addressError) error = addressError;
    }
    if (endpoints.empty()) {
        if (!error) error = asio::error::host_not_found;
        Logger::error("LAN Exercise Device: Error resolving %s host %s:%d [%d] %s", device->info.name.c_str(),
                      device->address.c_str(), device->port, error.value(), error.message().c_str());
        device->info.outcome = NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_CONNECTING;
        reporter.report(device->info);
        return false;
    }
    device->endpoints = std::move(endpoints);
    device->resolving = false;
    return true;
}

// A responder multicasts a record at most once a second (RFC 6762, section 6) and may leave a query unanswered
// that comes just after it did; the query is asked again after 1, 2, 4 ... seconds while the device waits.
void LanDeviceLinks::repeatResolving(const std::shared_ptr<LanExerciseDevice>& device, std::chrono::milliseconds wait) {
    device->resolveTimer.expires_after(wait);
    device->resolveTimer.async_wait([this, device, wait](const std::error_code& error) {
        if (error == asio::error::operation_aborted || !device->resolving || reporter.shuttingDown.load()) return;
        if (devices.deviceAt(device->info.handle) != device) return;  // evicted meanwhile
        discovery.resolveDevice(device);
        repeatResolving(device, wait * 2);
    });
}

void LanDeviceLinks::onConnected(const std::shared_ptr<LanExerciseDevice>& device, uint64_t attempt,
                                 const std::error_code& error) {
    // An attempt abandoned by a disconnection or a newer attempt has nothing left to report.
    if (attempt != device->attempt || reporter.shuttingDown.load()) return;
    device->connecting = false;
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
        device->resolved = false;
        reporter.report(device->info);
        return;
    }
    Logger::debug("LAN Exercise Device: Connected to device %s (inactivity timeout set as %d secs)",
                  device->info.name.c_str(), static_cast<int>(device->inactivityTimeout.count()));
    device->connectTimer.cancel();
    if (device->tcpNoDelay.hasValue()) {
        std::error_code optionError;
        device->socket.set_option(asio::ip::tcp::no_delay(device->tcpNoDelay.getValue()), optionError);
        if (optionError) {
            Logger::error("LAN Exercise Device: Failed to set TCP_NODELAY to %s for device %s [%d] %s",
                          device->tcpNoDelay.getValue() ? "enabled" : "disabled", device->info.name.c_str(),
                          optionError.value(), optionError.message().c_str());
        }
    }
    device->reconnect = false;
    device->info.status = LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_CONNECTED;
    device->info.outcome = NetworkRequestOutcome::OK;
    ++device->connection;
    // Recorded first: a caller told of the connection finds the statistics saying so.
    statistics->registerConnectedDevice(device->serviceType, device->info.name, device->info.handle);
    reporter.report(device->info);
    armInactivityTimer(device);
    processMessagesReceivedFromDevice(device, 0);
}

void LanDeviceLinks::armInactivityTimer(const std::shared_ptr<LanExerciseDevice>& device) {
    device->inactivityTimer.expires_after(device->inactivityTimeout);
    const uint64_t connection = device->connection;
    device->inactivityTimer.async_wait([this, device, connection](const std::error_code& error) {
        if (error == asio::error::operation_aborted || connection != device->connection) return;
        if (device->inactivityTimer.expiry() > std::chrono::steady_clock::now()) return;  // re-armed meanwhile
        if (device->info.status != LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_CONNECTED) return;
        Logger::warn("LAN Exercise Device: %s connection timed out owing to inactivity", device->info.name.c_str());
        statistics->increaseConnectionTimeoutCount();
        disconnectFromDevice(device, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_CONNECTING);
        device->reconnect = true;
    });
}

void LanDeviceLinks::disconnectFromDevice(const std::shared_ptr<LanExerciseDevice>& device,
                                          NetworkRequestOutcome outcome) {
    device->inactivityTimer.cancel();
    device->connectTimer.cancel();
    device->reconnectTimer.cancel();
    device->resolveTimer.cancel();
    if (!device->socket.is_open()) {
        Logger::debug("Closing socket not opened with %s", device->info.name.c_str());
    } else {
        std::error_code error;
        device->socket.shutdown(asio::socket_base::shutdown_both, error);
        if (error) {
            Logger::warn("Error shutting down %s socket [%d] %s", device->info.name.c_str(), error.value(),
                         error.message().c_str());
        }
        device->socket.close(error);
        if (error) {
            Logger::warn("Error closing %s socket [%d] %s", device->info.name.c_str(), error.value(),
                         error.message().c_str());
        }
    }
    device->connecting = false;
    // The attempt is over: an answer arriving later does not connect the device behind the game's back.
    device->resolving = false;
    device->endpoints = {};
    ++device->attempt;
    ++device->connection;
    device->pendingWrites.clear();
    if (reporter.shuttingDown.load()) return;
    device->info.status = LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_DISCONNECTED;
    device->info.outcome = outcome;
    statistics->registerConnectedDevice("", "", 0);
    reporter.report(device->info);
    discovery.deviceDisconnected();
}

void LanDeviceLinks::processMessagesReceivedFromDevice(const std::shared_ptr<LanExerciseDevice>& device,
                                                       size_t bodyLength) {
    const size_t start = bodyLength == 0 ? 0 : device->headerSize;
    const size_t length = bodyLength == 0 ? device->headerSize : bodyLength;
    // Bodies longer than the usual buffer get room instead of being cut, so frames stay whole.
    if (start + length > device->receiveBuffer.size()) device->receiveBuffer.resize(start + length);
    const uint64_t connection = device->connection;
    asio::async_read(device->socket, asio::buffer(device->receiveBuffer.data() + start, length),
                     [this, device, connection, bodyLength](const std::error_code& error, size_t count) {
                         onRead(device, connection, bodyLength, error, count);
                     });
}

void LanDeviceLinks::onRead(const std::shared_ptr<LanExerciseDevice>& device, uint64_t connection, size_t bodyLength,
                            const std::error_code& error, size_t count) {
    if (connection != device->connection) return;  // the connection this read belonged to is gone
    if (error) {
        handleCommunicationError(device, error);
        return;
    }
    armInactivityTimer(device);
    const size_t start = bodyLength == 0 ? 0 : device->headerSize;
    if (lan::debugEnabled()) {
        Logger::debug("LAN Exercise Device: Message received from %s (%d)[%s]", device->info.name.c_str(),
                      static_cast<int>(count), lan::hexDump(device->receiveBuffer.data() + start, count).c_str());
    }
    statistics->increaseMsgBytesIn(count);
    const uint8_t* buffer = device->receiveBuffer.data();
    if (bodyLength != 0) {
        device->brokenConnections = 0;
        reporter.deliver(device->info, buffer, device->headerSize + count);
        processMessagesReceivedFromDevice(device, 0);
        return;
    }
    size_t nextBody = 0;
    if (device->info.type == LanExerciseDeviceType::LAN_EXERCISE_DEVICE_TYPE_WAHOO) {
        nextBody = static_cast<size_t>((buffer[4] << 8) | buffer[5]);
    } else {
        auto length = parseQavraHeader(buffer, count);
        if (!length) {
            Logger::error("LAN Exercise Device: Invalid header from %s", device->info.name.c_str());
            disconnectFromDevice(device, NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_SENDING_MESSAGE);
            return;
        }
        nextBody = *length;
    }
    if (nextBody != 0) {
        processMessagesReceivedFromDevice(device, nextBody);
        return;
    }
    device->brokenConnections = 0;
    reporter.deliver(device->info, buffer, device->headerSize);
    processMessagesReceivedFromDevice(device, 0);
}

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
    scheduleReconnect(device);
}

void LanDeviceLinks::scheduleReconnect(const std::shared_ptr<LanExerciseDevice>& device) {
    if (reporter.shuttingDown.load()) return;
    auto delay = backoff.first;
    for (unsigned i = 0; i < device->brokenConnections && delay < backoff.longest; ++i) delay *= 2;
    delay = std::min(delay, backoff.longest);
    ++device->brokenConnections;
    Logger::info("LAN Exercise Device: Reconnecting to %s in %lld ms", device->info.name.c_str(),
                 static_cast<long long>(delay.count()));
    device->reconnectTimer.expires_after(backoff.wait ? backoff.wait(delay) : delay);
    const uint64_t connection = device->connection;
    device->reconnectTimer.async_wait([this, device, connection](const std::error_code& error) {
        // The game connected or disconnected the device meanwhile: that call decides. An evicted device stays gone.
        if (error == asio::error::operation_aborted || connection != device->connection) return;
        if (devices.deviceAt(device->info.handle) != device) return;
        connectToDevice(device);
    });
}

void LanDeviceLinks::processMessagesToSend() {
    if (reporter.shuttingDown.load()) return;
    for (auto& entry : messagesToSend.takeAll()) {
        auto device = devices.deviceAt(entry.first);
        if (!device) continue;
        auto message = std::make_shared<std::vector<uint8_t>>(std::move(entry.second));
        if (lan::debugEnabled()) {
            Logger::debug("LAN Exercise Device: Message to send [%s]",
                          lan::hexDump(message->data(), message->size()).c_str());
        }
        if (device->info.status == LanExerciseDeviceStatus::LAN_EXERCISE_DEVICE_STATUS_CONNECTED) {
            statistics->increaseMsgBytesOut(message->size());
            device->pendingWrites.push_back(std::move(message));
            if (!device->writing) writeNext(device);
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
    sendTimer.expires_after(sendInterval);
    sendTimer.async_wait([this](const std::error_code& error) {
        if (error == asio::error::operation_aborted) return;
        processMessagesToSend();
    });
}

void LanDeviceLinks::writeNext(const std::shared_ptr<LanExerciseDevice>& device) {
    if (device->pendingWrites.empty()) {
        device->writing = false;
        return;
    }
    device->writing = true;
    auto message = device->pendingWrites.front();
    device->pendingWrites.pop_front();
    const uint64_t connection = device->connection;
    asio::async_write(device->socket, asio::buffer(*message),
                      [this, device, message, connection](const std::error_code& error, size_t) {
                          if (connection != device->connection) {
                              // The connection went away; writes queued for a newer one start now.
                              device->writing = false;
                              if (!device->pendingWrites.empty()) writeNext(device);
                              return;
                          }
                          if (!error) {
                              Logger::debug("LAN Exercise Device: Message sent");
                          } else {
                              device->info.outcome = NetworkRequestOutcome::LAN_EXERCISE_DEVICE_ERROR_SENDING_MESSAGE;
                              Logger::warn("LAN Exercise Device: Failed to send message to %s: %s [%d]",
                                           device->info.name.c_str(), error.message().c_str(), error.value());
                              statistics->increaseSendMessageError();
                              reporter.report(device->info);
                          }
                          writeNext(device);
                      });
}

}  // namespace qavra_network
