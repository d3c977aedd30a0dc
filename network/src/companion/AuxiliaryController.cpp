// The companion link's connection, framing, timers and I/O thread.
#include "companion/AuxiliaryController.h"

#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <exception>
#include <future>

#include "companion/CompanionFrame.h"
#include "util/Logger.h"

namespace qavra_network {

namespace {

constexpr const char* kPrefix = "Auxiliary Controller ";

// Writes the most significant byte first whatever the host's byte order, as getBigEndian32 reads
// it back: 300 (0x0000012C) becomes the bytes 00 00 01 2C.
void putBigEndian32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// Each byte is widened before it is shifted. Left as a promoted int, a first byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t getBigEndian32(const uint8_t* in) {
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

// A cancelled timer or a closed socket completes its pending operations with operation_aborted, so
// handlers use this to tell an end brought about on this side from a real failure.
bool isAborted(const std::error_code& error) { return error == asio::error::operation_aborted; }

// Timer cancellation reports failures only by exception in this asio.
std::error_code cancelTimer(asio::steady_timer& timer) {
    try {
        timer.cancel();
    } catch (const std::system_error& e) {
        return e.code();
    }
    return {};
}

}  // namespace

// Delegates to the constructor below with the codec from makeHcCompanionCodec, so both ways of
// building a controller set up the same state.
AuxiliaryController::AuxiliaryController(int64_t game_player_id, std::shared_ptr<WorldClockService> world_clock_service,
                                         std::shared_ptr<AuxiliaryControllerStatistics> statistics,
                                         BadPairingCallback bad_pairing_callback, bool send_sniffed_data)
    : AuxiliaryController(game_player_id, std::move(world_clock_service), std::move(statistics),
                          std::move(bad_pairing_callback), send_sniffed_data, makeHcCompanionCodec()) {}

// Null statistics are replaced by a fresh object, which lets the other methods use statistics_
// without a check. No thread, timer wait or socket is started here; that is left to start.
AuxiliaryController::AuxiliaryController(int64_t game_player_id, std::shared_ptr<WorldClockService> world_clock_service,
                                         std::shared_ptr<AuxiliaryControllerStatistics> statistics,
                                         BadPairingCallback bad_pairing_callback, bool send_sniffed_data,
                                         std::unique_ptr<CompanionCodec> codec)
    : game_player_id_(game_player_id),
      statistics_(statistics ? std::move(statistics) : std::make_shared<AuxiliaryControllerStatistics>()),
      initial_send_sniffed_data_(send_sniffed_data),
      world_clock_service_(std::move(world_clock_service)),
      bad_pairing_callback_(std::move(bad_pairing_callback)),
      keep_alive_timer_(io_context_),
      io_keep_alive_timer_(io_context_),
      connect_timer_(io_context_),
      stall_timer_(io_context_),
      send_sniffed_data_(send_sniffed_data),
      codec_(std::move(codec)) {}

// While the controller runs, its pending timer waits normally hold shared pointers to it, so
// dropping the last outside pointer does not end the link. The owner has to call stop for that.
AuxiliaryController::~AuxiliaryController() {
    if (!stopped_) stop();
}

// Tells a completion whether it belongs to a link that is gone. stop raises epoch_, so a wait
// begun under epoch 3 is stale once the counter reads 4; a reconnection within one run keeps the
// epoch but replaces socket_. Completions capture their socket as a shared pointer, so its address
// cannot be reused by a newer socket while they compare it. A null socket skips that half of the
// test.
bool AuxiliaryController::is_stale(uint64_t epoch, const Socket* socket) const {
    return epoch != epoch_.load() || (socket != nullptr && socket != socket_.get());
}

// The cast is needed because asio's get_executor is not a const member; nothing in the context is
// changed.
bool AuxiliaryController::on_io_thread() const {
    return const_cast<asio::io_context&>(io_context_).get_executor().running_in_this_thread();
}

// Hands out a copy of the pointer taken under the lock, so the caller can go on using the service
// while complete_after_login swaps in another one.
std::shared_ptr<WorldClockService> AuxiliaryController::world_clock() const {
    std::lock_guard lock(login_fields_mutex_);
    return world_clock_service_;
}

AuxiliaryController::BadPairingCallback AuxiliaryController::bad_pairing_callback() const {
    std::lock_guard lock(login_fields_mutex_);
    return bad_pairing_callback_;
}

// Both fields change under one lock and are read through world_clock and bad_pairing_callback, so
// this may run while the link is already up.
void AuxiliaryController::complete_after_login(std::shared_ptr<WorldClockService> world_clock_service,
                                               BadPairingCallback bad_pairing_callback) {
    std::lock_guard lock(login_fields_mutex_);
    world_clock_service_ = std::move(world_clock_service);
    bad_pairing_callback_ = std::move(bad_pairing_callback);
}

// Must be called on a controller owned by a shared pointer, because the timers and the connection
// attempt take shared_from_this. The first waits and the connect are queued before the thread
// exists, and their completions run only once it does.
void AuxiliaryController::start(const AuxiliaryControllerAddress& address) {
    std::lock_guard lock(controller_mutex_);
    if (!stopped_) {
        Logger::warn("%scontroller already started", kPrefix);
        return;
    }
    // Another protocol leaves the controller stopped: no thread is started and no status is sent.
    if (address.ip_protocol != qavra::protobuf::TCP) return;

    // The previous run's thread is gone (stop joins it), so until the new thread starts this thread owns the
    // I/O state.
    io_context_.restart();
    // Keeps run from returning when no handler is pending, for instance after a failed attempt, so
    // that a later reconnect still finds a thread to run on.
    work_guard_.emplace(io_context_.get_executor());
    keep_io_service_alive();
    protocol_ = address.ip_protocol;
    statistics_->setProtocol(address.ip_protocol);
    tcp_connect(address);

    io_thread_ = std::thread([this] {
        // An exception thrown by a handler leaves run, and asio allows run to be called again
        // without a restart, so the loop carries on with the remaining handlers. Only a normal
        // return, which follows stop, ends the thread.
        for (;;) {
            try {
                io_context_.run();
                return;
            } catch (const std::exception& e) {
                Logger::error("%shandler failed: %s", kPrefix, e.what());
            }
        }
    });
    Logger::info("%sstarted", kPrefix);
    // Set even if the first attempt failed at once, for example on a bad address: the controller
    // counts as running and can be given another address through reconnect.
    stopped_ = false;
}

// Ends the run in a fixed order: the thread first, then the epoch, the link and the queued
// completions, and last the state kept for motion and commands. A second call returns at the
// stopped_ test.
void AuxiliaryController::stop() {
    std::lock_guard lock(controller_mutex_);
    if (stopped_) return;
    send_sniffed_data_ = initial_send_sniffed_data_;

    // The I/O thread is joined rather than left running, so what follows owns every I/O member alone.
    const bool calledFromIoThread = on_io_thread();
    io_context_.stop();
    work_guard_.reset();
    if (io_thread_.joinable()) {
        if (calledFromIoThread) {
            // A thread cannot join itself. When a handler called stop, the thread is let go and
            // leaves run after that handler returns.
            io_thread_.detach();
        } else {
            io_thread_.join();
        }
    }
    // From here on the completions of this run are stale, so those run by the poll below return
    // before touching the link.
    ++epoch_;
    // disconnect leaves this timer alone because it has to outlast a single connection; only the
    // end of the run cancels it.
    cancelTimer(io_keep_alive_timer_);
    {
        // Whoever composes a message sees the link down before it could post another frame.
        std::lock_guard sendLock(send_mutex_);
        disconnect();
    }
    stopped_ = true;
    if (!calledFromIoThread) {
        // Completions still queued hold shared pointers to the controller; they are stale now, so running them
        // only releases those pointers.
        io_context_.restart();
        // A stopped context runs nothing, hence the restart before it. Unlike run, poll returns as
        // soon as no handler is ready instead of waiting for one.
        io_context_.poll();
    }

    {
        std::lock_guard motionLock(motion_mutex_);
        has_motion_ = false;
        last_gyro_timestamp_ = 0;
        std::lock_guard pendingLock(pending_commands_mutex_);
        last_command_seq_num_phone_reports_ = 0;
        pending_commands_.clear();
    }
    Logger::info("%sstopped", kPrefix);
}

// Does nothing when the link is up, being made or stopped. controller_mutex_ stays held during the
// wait, so a stop on another thread cannot end the I/O thread before the posted attempt has run.
void AuxiliaryController::reconnect(const AuxiliaryControllerAddress& address) {
    std::lock_guard lock(controller_mutex_);
    if (connected_ || stopped_ || connecting_) return;
    // The socket and timers belong to the I/O thread, so the attempt runs there; the caller waits for it so
    // that an invalid address is reported before reconnect returns.
    auto attempt = [this, &address] {
        if (connected_ || connecting_) return;
        // Clears what the last link left behind, its timers, socket and queued frames, before
        // tcp_connect puts a new socket in place.
        disconnect();
        protocol_ = address.ip_protocol;
        statistics_->setProtocol(address.ip_protocol);
        tcp_connect(address);
    };
    // Waiting here for a posted handler would block the very thread that has to run it, so the
    // attempt is made directly.
    if (on_io_thread()) {
        attempt();
        return;
    }
    std::promise<void> done;
    // The handler refers to locals of this call, which stay alive because the call does not return
    // until done is set.
    asio::post(io_context_, [&attempt, &done] {
        attempt();
        done.set_value();
    });
    done.get_future().wait();
}

void AuxiliaryController::report_unusable_key() {
    statistics_->increaseEncryptionNewConnectionError();
    send_connection_status(std::make_error_code(std::errc::permission_denied));
}

// Chooses the port together with the mode of the link. With ip_port 5000 and ip_secure_port 5001,
// an empty key gives 5000 in plaintext, a key the codec loads gives 5001 with encryption, and a
// key it rejects gives 0 with encryption off.
uint32_t AuxiliaryController::init_encryption(const AuxiliaryControllerAddress& address) {
    // Cleared first, so a rejected key cannot leave the setting of the previous link in force.
    encryption_enabled_ = false;
    if (address.secret_key.empty()) return address.ip_port;
    if (!codec_ || !codec_->loadKey(address.secret_key)) {
        // Padded or in plaintext the link would carry the phone's traffic under a key an onlooker can guess.
        Logger::error("%srefusing phone address with an unusable secret key (%d bytes)", kPrefix,
                      static_cast<int>(address.secret_key.size()));
        return 0;
    }
    Logger::debug("%susing the generated secret key for encryption", kPrefix);
    encryption_enabled_ = true;
    return address.ip_secure_port;
}

// Settles key, connection id and address in that order, and touches the socket only when all three
// are good; each failure is reported as a connection status. It uses I/O state without a lock, so
// it runs either in start before the thread exists or on the I/O thread.
void AuxiliaryController::tcp_connect(const AuxiliaryControllerAddress& address) {
    const uint32_t port = init_encryption(address);
    // Encryption being off is right only for an address without a key. With a key it means
    // init_encryption refused it, and the attempt ends rather than going out in plaintext.
    if (!address.secret_key.empty() && !encryption_enabled_) {
        report_unusable_key();
        return;
    }
    // The phone keeps its key across game runs: an id this or an earlier run may have sealed under must never
    // come again, so no link is made while the next one cannot be recorded.
    if (encryption_enabled_) {
        if (const std::error_code error = codec_->reserveConnectionId()) {
            statistics_->increaseEncryptionNewConnectionError();
            Logger::error("%scannot record the link's connection id: '%s' (%d)", kPrefix, error.message().c_str(),
                          error.value());
            send_connection_status(error);
            return;
        }
    }
    statistics_->setEncryptionEnabled(encryption_enabled_);
    Logger::info("%sattempting to connect to phone at: %s:%d%s", kPrefix, address.ip_address.c_str(),
                 static_cast<int>(port), encryption_enabled_ ? " (secure)" : "");

    std::error_code error;
    asio::ip::address ip = asio::ip::make_address_v6(address.ip_address, error);
    if (error) ip = asio::ip::make_address_v4(address.ip_address, error);
    if (error) {
        Logger::error("%sfailed to get IP address: '%s' (%d)", kPrefix, error.message().c_str(), error.value());
        send_connection_status(error);
        return;
    }
    if (connecting_) {
        Logger::warn("%sconnection attempt already in progress", kPrefix);
        return;
    }
    connecting_ = true;
    // Each attempt gets its own socket object; that is what makes completions of the previous one
    // stale in is_stale.
    socket_ = std::make_shared<Socket>(io_context_);

    auto self = shared_from_this();
    const uint64_t epoch = epoch_;
    // The timer and the connect race each other. A finished connect cancels the timer, and an
    // expired timer closes the socket, which makes the connect complete with an error.
    connect_timer_.expires_after(CONNECT_TIMEOUT);
    connect_timer_.async_wait([self, epoch](const std::error_code& ec) {
        if (self->is_stale(epoch, nullptr)) return;
        socket_connect_timer_handler(ec, self);
    });
    socket_->async_connect(asio::ip::tcp::endpoint(ip, static_cast<uint16_t>(port)),
                           [self, epoch, socket = socket_](const std::error_code& ec) {
                               if (self->is_stale(epoch, socket.get())) return;
                               tcp_connection_handler(ec, self);
                           });
}

// On expiry it only takes the attempt down and reports nothing itself. disconnect leaves the
// closed socket in socket_, so the aborted connect still passes the stale check and
// tcp_connection_handler sends the status.
void socket_connect_timer_handler(const std::error_code& error, const AuxiliaryControllerPtr& controller) {
    if (!error) {
        controller->disconnect();
    } else if (!isAborted(error)) {
        Logger::error("%ssocket connect timeout timer: '%s' (%d)", kPrefix, error.message().c_str(), error.value());
        cancelTimer(controller->connect_timer_);
    }
}

void tcp_connection_handler(const std::error_code& error, const AuxiliaryControllerPtr& controller) {
    cancelTimer(controller->connect_timer_);
    bool failed = false;
    // connecting_ is tested as well because the timeout may have called disconnect after the
    // connect succeeded but before this handler ran; such a late success counts as a failed
    // attempt.
    if (!error && controller->connecting_) {
        controller->connected_ = true;
        controller->statistics_->setPaired(true);
        // A plaintext link seals nothing, so it takes no connection id: none is recorded for a key that
        // exists only in this process.
        if (controller->encryption_enabled_ && controller->codec_ &&
            !controller->codec_->newConnection(controller->codec_error_)) {
            controller->statistics_->increaseEncryptionNewConnectionError();
            Logger::error("%sfailed to get new connection: %s", kPrefix, controller->codec_error_.c_str());
        }
        controller->set_connection_handlers();
    } else {
        Logger::info("%sfailed to connect to socket: '%s' (%d)", kPrefix, error.message().c_str(), error.value());
        failed = true;
        controller->connected_ = false;
        controller->paired_ = false;
        controller->client_info_reported_ = false;
        controller->statistics_->setPaired(false);
        std::error_code closeError;
        // After a timeout the socket is already closed; a refused connect leaves it open, and it
        // is closed here.
        controller->socket_->close(closeError);
        if (closeError) {
            Logger::info("%sfailed to close socket: '%s' (%d)", kPrefix, closeError.message().c_str(),
                         closeError.value());
        }
    }
    controller->connecting_ = false;
    // Reported once the attempt is over, so a game that reconnects on hearing it is not turned away.
    if (failed) controller->send_connection_status(error);
}

void AuxiliaryController::set_connection_handlers() {
    Logger::info("%sconnected successfully", kPrefix);
    auto self = shared_from_this();
    // An expiry of zero makes the first tick come as soon as the I/O thread is free, and with
    // data_sent_ cleared that tick sends an idle message straight away.
    keep_alive_timer_.expires_after(std::chrono::seconds(0));
    data_sent_ = false;
    keep_alive_timer_.async_wait([self, epoch = epoch_.load(), socket = socket_](const std::error_code& ec) {
        if (self->is_stale(epoch, socket.get())) return;
        send_keep_alive_packet_(self, ec);
    });
    // Starts the receive loop, in which reading a length leads to reading a body and then to the
    // next length. Its completion cannot run before this method returns, so the sequence number
    // below is still reset ahead of the first message.
    do_tcp_receive_encoded_message_length();
    last_command_seq_num_processed_ = 0;
}

// Only a cancelled timer ends the loop. Any other error is reported, and the next tick is
// scheduled all the same.
void send_keep_alive_packet_(const AuxiliaryControllerPtr& controller, const std::error_code& error) {
    if (isAborted(error)) {
        Logger::info("%sshutting down keep alive loop", kPrefix);
        return;
    }
    if (error) {
        controller->send_connection_status(error);
        Logger::error("%sfailed to send keep alive packet: '%s' (%d) during send of keep alive packet.", kPrefix,
                      error.message().c_str(), error.value());
    }
    controller->send_keep_alive_packet();
}

// A tick that finds data_sent_ set skips the idle message and clears the flag; if the flag is
// still clear at the next tick, that one sends it.
void AuxiliaryController::send_keep_alive_packet() {
    if (!data_sent_) send_idle_game_to_phone();
    data_sent_ = false;
    auto self = shared_from_this();
    keep_alive_timer_.expires_after(KEEP_ALIVE_PERIOD);
    keep_alive_timer_.async_wait([self, epoch = epoch_.load(), socket = socket_](const std::error_code& ec) {
        if (self->is_stale(epoch, socket.get())) return;
        send_keep_alive_packet_(self, ec);
    });
}

void AuxiliaryController::keep_io_service_alive() {
    auto self = shared_from_this();
    io_keep_alive_timer_.expires_after(IO_KEEP_ALIVE_PERIOD);
    io_keep_alive_timer_.async_wait([self, epoch = epoch_.load()](const std::error_code& ec) {
        if (self->is_stale(epoch, nullptr)) return;
        // The qualified name is needed because inside the class the member of the same name hides
        // the free function.
        qavra_network::keep_io_service_alive(ec, self);
    });
}

void keep_io_service_alive(const std::error_code& error, const AuxiliaryControllerPtr& controller) {
    if (isAborted(error)) {
        Logger::info("%sshutting down io_service keep alive loop", kPrefix);
        return;
    }
    // Unlike the link's keep-alive loop, this one stops at an error; the work guard still keeps
    // run going.
    if (error) {
        controller->send_connection_status(error);
        Logger::error("%sreceived '%s' (%d) while processing the keep alive timer.", kPrefix,
                      error.message().c_str(), error.value());
        return;
    }
    controller->keep_io_service_alive();
}

// A frame is a four-byte big-endian length followed by that many bytes. async_read completes only
// with all four bytes or an error, so the handler never sees part of a length.
void AuxiliaryController::do_tcp_receive_encoded_message_length() {
    auto self = shared_from_this();
    asio::async_read(*socket_, asio::buffer(receive_buffer_.data(), 4),
                     [self, epoch = epoch_.load(), socket = socket_](const std::error_code& ec, std::size_t bytes) {
                         if (self->is_stale(epoch, socket.get())) return;
                         tcp_receive_encoded_message_length_handler(ec, bytes, self);
                     });
}

void tcp_receive_encoded_message_length_handler(const std::error_code& error, std::size_t bytes,
                                                const AuxiliaryControllerPtr& controller) {
    if (error) {
        if (!isAborted(error)) {
            Logger::error("%sreceived '%s' (%d) during message length receive handler", kPrefix,
                          error.message().c_str(), error.value());
        }
        // Down before the game hears of it, so a reconnection it starts at once is not refused.
        controller->disconnect();
        // An aborted read means the link was closed on this side, so it is not reported as a fault
        // of the connection.
        if (!isAborted(error)) controller->send_connection_status(error);
        return;
    }
    if (bytes == 0) {
        Logger::error("%sreceived empty message in message length receive handler", kPrefix);
        controller->disconnect();
        return;
    }
    controller->statistics_->registerNetUseIn(bytes);
    const auto length =
        companionFrameLength(controller->receive_buffer_.data(), AuxiliaryController::MAX_FRAME_LENGTH);
    // The length comes from the other end and is checked before it sizes a read into
    // receive_buffer_.
    if (!length) {
        Logger::error("%sreceived a message length above the threshold", kPrefix);
        controller->disconnect();
        return;
    }
    controller->do_tcp_receive_encoded_message(*length);
}

// Reads the body over the length just taken from the same buffer, which works because only one
// read is pending at a time. The caller must already have held length to MAX_FRAME_LENGTH.
void AuxiliaryController::do_tcp_receive_encoded_message(uint32_t length) {
    receive_length_ = length;
    auto self = shared_from_this();
    asio::async_read(*socket_, asio::buffer(receive_buffer_.data(), length),
                     [self, epoch = epoch_.load(), socket = socket_](const std::error_code& ec, std::size_t bytes) {
                         if (self->is_stale(epoch, socket.get())) return;
                         tcp_receive_encoded_message_handler(ec, bytes, self);
                     });
}

void tcp_receive_encoded_message_handler(const std::error_code& error, std::size_t bytes,
                                         const AuxiliaryControllerPtr& controller) {
    if (error) {
        if (!isAborted(error)) {
            Logger::error("%sreceived '%s' (%d) during message receive handler", kPrefix, error.message().c_str(),
                          error.value());
        }
        // Down before the game hears of it, so a reconnection it starts at once is not refused.
        controller->disconnect();
        if (!isAborted(error)) controller->send_connection_status(error);
        return;
    }
    // A frame announced with length 0 ends here: the read of no bytes completes at once without an
    // error, and the link is closed.
    if (bytes == 0) {
        Logger::error("%sreceived empty message in message receive handler", kPrefix);
        controller->disconnect();
        return;
    }
    controller->statistics_->registerNetUseIn(bytes);

    qavra::protobuf::PhoneToGame phoneToGame;
    // A null codec marks the body as plaintext. The choice follows encryption_enabled_ and not the
    // presence of a codec, since one may exist while the link is plain.
    const CompanionFrameResult read =
        readCompanionFrame(controller->encryption_enabled_ ? controller->codec_.get() : nullptr,
                           controller->receive_buffer_.data(), bytes, controller->decoded_buffer_, phoneToGame,
                           controller->codec_error_);
    if (read == CompanionFrameResult::DECODE_FAILED) {
        controller->statistics_->increaseEncryptionDecodeError();
        Logger::error("%sfailed to decode message: %s", kPrefix, controller->codec_error_.c_str());
        controller->disconnect();
        return;
    }
    if (read == CompanionFrameResult::PARSE_FAILED) {
        Logger::error("%sfailed to parse message", kPrefix);
        controller->disconnect();
        return;
    }
    // An empty message costs the phone nothing: only one with content shows it is still there.
    if (controller->write_queue_.writing() && phoneToGame.ByteSizeLong() != 0) controller->arm_stall_timer();
    controller->process_phone_to_game(phoneToGame);
    // If the link went down while the message was processed, no further read is started; otherwise
    // this closes the receive loop.
    if (controller->connected_) controller->do_tcp_receive_encoded_message_length();
}

void attempt_write_to_tcp_socket_(const AuxiliaryControllerPtr& controller,
                                  const std::shared_ptr<std::vector<uint8_t>>& frame, std::size_t length,
                                  std::size_t capacity) {
    controller->attempt_write_to_tcp_socket(frame, length, capacity);
}

// Expects four bytes of length prefix followed by the message, with length counting both, and a
// frame that already holds capacity bytes, because the sealed text is copied in without growing
// it. In plaintext the prefix goes out as the composer wrote it. Sealing happens here, so frames
// are sealed in the order they are queued.
void AuxiliaryController::attempt_write_to_tcp_socket(const Frame& frame, std::size_t length, std::size_t capacity) {
    if (!socket_) {
        disconnect();
        return;
    }
    // A frame composed just before its connection went away has nowhere to go.
    if (!connected_ || !socket_->is_open()) return;
    if (encryption_enabled_) {
        const std::size_t messageLength = length - 4;
        std::vector<uint8_t> encoded(messageLength + CODEC_OVERHEAD);
        const int result = codec_->encodeDirect(frame->data() + 4, messageLength, encoded.data(), encoded.size(),
                                                codec_error_);
        // A message of 100 bytes arrives with length 104. If it seals to 120, the frame needs 124
        // bytes and is dropped when capacity is less. Such a failure costs this one frame, and the
        // link stays up.
        if (result < 0 || static_cast<std::size_t>(result) + 4 > capacity) {
            statistics_->increaseEncryptionEncodeError();
            Logger::error("%sfailed to encode message: %s", kPrefix, codec_error_.c_str());
            // The next connection seals under a new connection id.
            if (result == CompanionCodec::CONNECTION_SPENT) disconnect();
            return;
        }
        // The prefix has to give the sealed size, since that is what the receiver reads next.
        putBigEndian32(frame->data(), static_cast<uint32_t>(result));
        std::copy(encoded.begin(), encoded.begin() + result, frame->begin() + 4);
        length = static_cast<std::size_t>(result) + 4;
    }
    // write_next_frame sends the whole vector, so unused room at its end must be cut off first.
    frame->resize(length);
    // A queue that refuses the frame is treated as a failed write and takes the link down, rather
    // than leaving a gap in the stream of messages.
    if (!write_queue_.push(frame)) {
        fail_write(std::make_error_code(std::errc::no_buffer_space));
        return;
    }
    // Frames go out one at a time in posting order; the next one starts when the previous one is written.
    if (!write_queue_.writing()) write_next_frame();
}

// The link goes down before the status is sent, so a reconnect made on hearing it finds connected_
// already false.
void AuxiliaryController::fail_write(const std::error_code& error) {
    Logger::error("%sfailed to send data: '%s' (%d)", kPrefix, error.message().c_str(), error.value());
    disconnect();
    send_connection_status(error);
}

// Setting a new expiry cancels the earlier wait, so each call pushes the deadline back: with a
// timeout of 10 seconds, arming at 0 and again at 8 moves it to 18. It is armed when a frame
// starts and when a message with content arrives during a write, so a slow phone that still talks
// is kept.
void AuxiliaryController::arm_stall_timer() {
    stall_timer_.expires_after(stall_timeout_);
    stall_timer_.async_wait([self = shared_from_this(), epoch = epoch_.load(),
                             socket = socket_](const std::error_code& error) {
        if (isAborted(error) || self->is_stale(epoch, socket.get())) return;
        // A wait that had already expired when the timer was re-armed can no longer be cancelled
        // and arrives without an error; the later expiry gives it away.
        if (self->stall_timer_.expiry() > std::chrono::steady_clock::now()) return;  // re-armed meanwhile
        if (self->write_queue_.writing()) self->fail_write(std::make_error_code(std::errc::timed_out));
    });
}

// Called when no write is running or one has just finished, which keeps a single async_write on
// the socket; two at once could mix their bytes. An empty queue also ends the stall watch.
void AuxiliaryController::write_next_frame() {
    const Frame frame = write_queue_.next();
    if (!frame) {
        cancelTimer(stall_timer_);
        return;
    }
    arm_stall_timer();
    auto self = shared_from_this();
    // asio::buffer only points into the vector, so the completion captures frame to keep the bytes
    // alive until the write is over.
    asio::async_write(*socket_, asio::buffer(*frame),
                      [self, epoch = epoch_.load(), socket = socket_, frame](const std::error_code& ec,
                                                                             std::size_t written) {
                          if (self->is_stale(epoch, socket.get())) return;
                          tcp_write_to_tcp_socket_handler(ec, written, frame->size(), frame, self);
                      });
}

void tcp_write_to_tcp_socket_handler(const std::error_code& error, std::size_t written, std::size_t expected,
                                     const std::shared_ptr<std::vector<uint8_t>>& frame,
                                     const AuxiliaryControllerPtr& controller) {
    controller->statistics_->registerNetUseOut(written);
    // A frame of a link that went down meanwhile: that link's end was handled there.
    if (!controller->write_queue_.written(frame)) return;
    if (error) {
        // Whoever closed the socket has already dealt with the end of the link.
        if (isAborted(error)) return;
        controller->fail_write(error);
        return;
    }
    if (written < expected) {
        Logger::error("%sfailed to send the correct number of bytes (%d/%d)", kPrefix, static_cast<int>(written),
                      static_cast<int>(expected));
        controller->disconnect();
        return;
    }
    controller->write_next_frame();
}

// Takes the link down without telling the game; callers send the status afterwards where one is
// due. socket_ keeps pointing to the closed socket, so within the same run its aborted completions
// still reach their handlers, which recognise operation_aborted.
void AuxiliaryController::disconnect() {
    send_sniffed_data_ = initial_send_sniffed_data_;
    if (auto error = cancelTimer(keep_alive_timer_)) {
        Logger::error("%sfailed to cancel timer: '%s' (%d)", kPrefix, error.message().c_str(), error.value());
    }
    if (auto error = cancelTimer(connect_timer_)) {
        Logger::error("%sfailed to cancel socket connect timeout timer: '%s' (%d)", kPrefix, error.message().c_str(),
                      error.value());
    }
    cancelTimer(stall_timer_);
    // Down before the socket closes, so whoever learns of the end from the phone's side finds the link down too.
    const bool attempting = connecting_.exchange(false);
    paired_ = false;
    client_info_reported_ = false;
    statistics_->setPaired(false);
    connected_ = false;
    if (socket_ && (socket_->is_open() || attempting)) {
        std::error_code error;
        // A socket whose connect has not finished cannot be shut down properly; the error is only
        // logged, and the close below goes ahead regardless.
        socket_->shutdown(Socket::shutdown_both, error);
        if (error) {
            Logger::warn("%sfailed to shut down tcp socket: '%s' (%d)", kPrefix, error.message().c_str(),
                         error.value());
        }
        error.clear();
        socket_->close(error);
        if (error) {
            Logger::warn("%sfailed to close tcp socket: '%s' (%d)", kPrefix, error.message().c_str(), error.value());
        }
    }
    // The frame being written keeps its buffer alive in its completion, which finds the link replaced; the rest
    // are dropped.
    write_queue_.clear();
}

// The limit itself is allowed: with maxLength 1000, a length of 1000 passes and 1001 gives
// nullopt. The value is unsigned, so FF FF FF FF reads as 4294967295 and is refused, not taken as
// negative. A length of 0 passes and is left to the caller.
std::optional<uint32_t> companionFrameLength(const uint8_t* header, uint32_t maxLength) {
    const uint32_t length = getBigEndian32(header);
    if (length > maxLength) return std::nullopt;
    return length;
}

// Uses no controller state: the buffers and the codec come from the caller, and the result says
// which step failed. codecError is meant for DECODE_FAILED only.
CompanionFrameResult readCompanionFrame(CompanionCodec* codec, const uint8_t* body, std::size_t length,
                                        std::vector<uint8_t>& decoded, qavra::protobuf::PhoneToGame& message,
                                        std::string& codecError) {
    const uint8_t* plain = body;
    std::size_t plainLength = length;
    if (codec) {
        // Leaves room for four bytes less than the body, and none for a body under five bytes,
        // where the subtraction could wrap around. A body of 20 gets 16; if the codec then returns
        // 12, decoded is cut to 12 so that the parser sees no leftover bytes.
        decoded.resize(length < 5 ? 0 : length - 4);
        const int result = codec->decodeDirect(body, length, decoded.data(), decoded.size(), codecError);
        if (result < 0) return CompanionFrameResult::DECODE_FAILED;
        decoded.resize(static_cast<std::size_t>(result));
        plain = decoded.data();
        plainLength = decoded.size();
    }
    if (!message.ParseFromArray(plain, static_cast<int>(plainLength))) return CompanionFrameResult::PARSE_FAILED;
    return CompanionFrameResult::OK;
}

}  // namespace qavra_network
