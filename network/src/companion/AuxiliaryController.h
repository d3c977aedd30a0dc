#pragma once
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "GamePacket.pb.h"
#include "QavraNetwork/LocalDeviceRecords.h"
#include "QavraNetwork/NetworkRequestOutcome.h"
#include "companion/AuxiliaryControllerAddress.h"
#include "companion/AuxiliaryControllerStatistics.h"
#include "companion/CompanionCodec.h"
#include "qavra_protocol.pb.h"
#include "service/GlobalState.h"
#include "service/WorldClockService.h"
#include "sniffer/SniffedDataReceiver.h"
#include "util/WriteQueue.h"

namespace qavra_network {

class AuxiliaryController;
using AuxiliaryControllerPtr = std::shared_ptr<AuxiliaryController>;

void socket_connect_timer_handler(const std::error_code& error, const AuxiliaryControllerPtr& controller);
void tcp_connection_handler(const std::error_code& error, const AuxiliaryControllerPtr& controller);
void send_keep_alive_packet_(const AuxiliaryControllerPtr& controller, const std::error_code& error);
void keep_io_service_alive(const std::error_code& error, const AuxiliaryControllerPtr& controller);
void tcp_receive_encoded_message_length_handler(const std::error_code& error, std::size_t bytes,
                                                const AuxiliaryControllerPtr& controller);
void tcp_receive_encoded_message_handler(const std::error_code& error, std::size_t bytes,
                                         const AuxiliaryControllerPtr& controller);
void attempt_write_to_tcp_socket_(const AuxiliaryControllerPtr& controller,
                                  const std::shared_ptr<std::vector<uint8_t>>& frame, std::size_t length,
                                  std::size_t capacity);
void tcp_write_to_tcp_socket_handler(const std::error_code& error, std::size_t written, std::size_t expected,
                                     const std::shared_ptr<std::vector<uint8_t>>& frame,
                                     const AuxiliaryControllerPtr& controller);

// The TCP link from the game to the companion phone app. Its own I/O thread runs every timer, connect, read
// and write handler; the owner's threads start, stop and reconnect it, send through it and poll it; the
// sniffer's loop and the session's service loop send through it too. Always held by shared pointer.
class AuxiliaryController : public std::enable_shared_from_this<AuxiliaryController>,
                            public GlobalState::WorldIdListener,
                            public SniffedDataReceiver {
public:
    using BadPairingCallback = std::function<void()>;

    static constexpr uint32_t MAX_FRAME_LENGTH = 0xFFFE;
    static constexpr std::size_t CODEC_OVERHEAD = 15;
    static constexpr std::chrono::seconds CONNECT_TIMEOUT{5};
    static constexpr std::chrono::seconds KEEP_ALIVE_PERIOD{5};
    static constexpr std::chrono::seconds IO_KEEP_ALIVE_PERIOD{30};
    // What waits for the phone or for the game while nobody takes it; beyond these the oldest go, counted.
    static constexpr std::size_t MAX_PENDING_COMMANDS = 256;
    static constexpr std::size_t MAX_PHONE_TO_GAME_COMMANDS = 1024;
    // What a phone that does not read may make the link hold of what is sent to it; a frame past it fails as a
    // write does. A frame alone is always taken, and a phone that reads keeps what waits at a few frames, the game
    // composing a few a second: this is 128 frames of the largest size.
    static constexpr std::size_t MAX_QUEUED_BYTES = 8 * 1024 * 1024;
    // A write that the phone has not taken for this long, while it sent nothing either, fails as timed out.
    static constexpr std::chrono::seconds STALL_TIMEOUT{30};

    AuxiliaryController(int64_t game_player_id, std::shared_ptr<WorldClockService> world_clock_service,
                        std::shared_ptr<AuxiliaryControllerStatistics> statistics,
                        BadPairingCallback bad_pairing_callback, bool send_sniffed_data);
    // The same with another frame codec in place of the phone codec.
    AuxiliaryController(int64_t game_player_id, std::shared_ptr<WorldClockService> world_clock_service,
                        std::shared_ptr<AuxiliaryControllerStatistics> statistics,
                        BadPairingCallback bad_pairing_callback, bool send_sniffed_data,
                        std::unique_ptr<CompanionCodec> codec);
    ~AuxiliaryController() override;
    AuxiliaryController(const AuxiliaryController&) = delete;
    AuxiliaryController& operator=(const AuxiliaryController&) = delete;

    // Connection (start, stop and reconnect are serialised against each other).
    void start(const AuxiliaryControllerAddress& address);
    void stop();
    void reconnect(const AuxiliaryControllerAddress& address);
    void complete_after_login(std::shared_ptr<WorldClockService> world_clock_service,
                              BadPairingCallback bad_pairing_callback);
    // Before start; tests shorten it to reach it.
    void set_stall_timeout(std::chrono::milliseconds timeout) { stall_timeout_ = timeout; }

    // Game to phone.
    void handleWorldIdChange(long long worldId) override;
    bool should_send_sniffed_data_to_hc() const override;
    void send_sniffed_data(const std::shared_ptr<GameToPhoneSniffedData>& data) override;
    void send_player_state(const qavra::protobuf::PlayerState& state);
    void send_rider_list_entries(const std::list<qavra::protobuf::RiderListEntry>& entries);
    void send_player_profile(const qavra::protobuf::PlayerProfile& profile);
    void send_clear_power_up_command();
    void send_set_power_up_command(const std::string& text, const std::string& color, const std::string& text_color,
                                   int power_up_id);
    void send_activate_power_up_command(int power_up_id, uint32_t timer_in_seconds);
    void send_customize_action_button_command(uint32_t action_id, uint32_t position, const std::string& text,
                                              const std::string& icon_url, bool hide);
    NetworkRequestOutcome send_image_to_mobile_app(const std::string& file_path, const std::string& image_name);
    void send_social_player_action(const qavra::protobuf::SocialPlayerAction& action);
    void send_ble_peripheral_request(const qavra::protobuf::BLEPeripheralRequest& request);
    void send_pairing_status(bool paired);
    void send_mobile_alert_cancel_command(const qavra::protobuf::MobileAlert& alert);
    void send_default_activity_name(const std::string& name);
    void send_mobile_alert(const qavra::protobuf::MobileAlert& alert);
    void send_game_packet(const std::string& bytes, bool send_now);
    NetworkRequestOutcome send_video_chunk_to_mobile_app(const std::string& chunk, uint64_t total_size,
                                                         uint64_t offset, const std::string& video_name);
    void send_automation_response(const qavra::protobuf::AutomationResponse& response);
    void add_pending_command(const std::shared_ptr<qavra::protobuf::GameToPhoneCommand>& command);
    void send_game_to_phone(qavra::protobuf::GameToPhone& message);

    // Phone to game.
    bool pop_phone_to_game_command(std::shared_ptr<const qavra::protobuf::PhoneToGameCommand>& out);
    bool motion_data(Motion& out);
    void process_phone_to_game(qavra::protobuf::PhoneToGame& message);
    void send_connection_status(const std::error_code& error);
    // The game hears of a phone secret that cannot be a key, whoever refused it.
    void report_unusable_key();
    void set_client_info_to_telemetry(const qavra::protobuf::PhoneToGameCommand& command);

    // Commands that never reached the phone: pushed out of the full queue, or too large for any message.
    uint64_t dropped_pending_commands() const { return dropped_pending_commands_.load(); }
    // Phone commands pushed out because the game did not take them.
    uint64_t dropped_phone_to_game_commands() const { return dropped_phone_to_game_commands_.load(); }

    // Read by the owner; the three flags are written by it.
    const int64_t game_player_id_;
    std::atomic<bool> stopped_{true};
    std::atomic<bool> connected_{false};
    std::atomic<bool> paired_{false};
    std::atomic<bool> teleporting_allowed_{false};
    std::atomic<bool> video_ready_to_save_{false};
    std::atomic<bool> use_metric_{false};

private:
    friend void socket_connect_timer_handler(const std::error_code&, const AuxiliaryControllerPtr&);
    friend void tcp_connection_handler(const std::error_code&, const AuxiliaryControllerPtr&);
    friend void send_keep_alive_packet_(const AuxiliaryControllerPtr&, const std::error_code&);
    friend void keep_io_service_alive(const std::error_code&, const AuxiliaryControllerPtr&);
    friend void tcp_receive_encoded_message_length_handler(const std::error_code&, std::size_t,
                                                           const AuxiliaryControllerPtr&);
    friend void tcp_receive_encoded_message_handler(const std::error_code&, std::size_t,
                                                    const AuxiliaryControllerPtr&);
    friend void attempt_write_to_tcp_socket_(const AuxiliaryControllerPtr&,
                                             const std::shared_ptr<std::vector<uint8_t>>&, std::size_t,
                                             std::size_t);
    friend void tcp_write_to_tcp_socket_handler(const std::error_code&, std::size_t, std::size_t,
                                                const std::shared_ptr<std::vector<uint8_t>>&,
                                                const AuxiliaryControllerPtr&);

    using Socket = asio::ip::tcp::socket;
    using Frame = std::shared_ptr<std::vector<uint8_t>>;

    uint32_t init_encryption(const AuxiliaryControllerAddress& address);
    void tcp_connect(const AuxiliaryControllerAddress& address);
    void set_connection_handlers();
    void send_keep_alive_packet();
    void keep_io_service_alive();
    void do_tcp_receive_encoded_message_length();
    void do_tcp_receive_encoded_message(uint32_t length);
    void attempt_write_to_tcp_socket(const Frame& frame, std::size_t length, std::size_t capacity);
    void write_next_frame();
    // The phone shows it is there while a write waits on it.
    void arm_stall_timer();
    // A frame could not go: the game hears why and the link goes down.
    void fail_write(const std::error_code& error);
    void disconnect();
    void send_idle_game_to_phone();
    void add_and_send(const std::shared_ptr<qavra::protobuf::GameToPhoneCommand>& command);
    // The largest GameToPhone the phone takes on the current link.
    std::size_t message_limit() const;
    // Whether a message with the command alone stays within message_limit whatever numbers it is given.
    bool fits_any_message(const qavra::protobuf::GameToPhoneCommand& command) const;

    // A completion belongs to the run (between start and stop) and the socket it was started on; one that
    // arrives after either was replaced must not touch the current link.
    bool is_stale(uint64_t epoch, const Socket* socket) const;
    bool on_io_thread() const;
    std::shared_ptr<WorldClockService> world_clock() const;
    BadPairingCallback bad_pairing_callback() const;

    const std::shared_ptr<AuxiliaryControllerStatistics> statistics_;
    const bool initial_send_sniffed_data_;
    mutable std::mutex login_fields_mutex_;  // guards the two fields that complete_after_login replaces
    std::shared_ptr<WorldClockService> world_clock_service_;
    BadPairingCallback bad_pairing_callback_;

    std::mutex controller_mutex_;
    asio::io_context io_context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_guard_;
    std::thread io_thread_;
    std::atomic<uint64_t> epoch_{0};
    asio::steady_timer keep_alive_timer_;
    asio::steady_timer io_keep_alive_timer_;
    std::shared_ptr<Socket> socket_;
    std::atomic<bool> connecting_{false};
    asio::steady_timer connect_timer_;
    std::atomic<IPProtocol> protocol_{static_cast<IPProtocol>(0)};
    std::atomic<uint32_t> sequence_number_{0};
    std::atomic<bool> data_sent_{false};
    std::array<uint8_t, 65535> receive_buffer_{};
    uint32_t receive_length_ = 0;
    std::vector<uint8_t> decoded_buffer_;
    WriteQueue write_queue_{MAX_QUEUED_BYTES};  // I/O thread only
    asio::steady_timer stall_timer_;            // runs while a write is under way
    std::chrono::milliseconds stall_timeout_{STALL_TIMEOUT};
    std::atomic<int64_t> world_id_{0};
    std::atomic<uint32_t> last_command_seq_num_processed_{0};

    std::queue<std::shared_ptr<const qavra::protobuf::PhoneToGameCommand>> phone_to_game_commands_;
    std::mutex phone_to_game_mutex_;
    std::mutex send_mutex_;

    std::array<Motion, 2> motion_{};
    uint8_t motion_write_index_ = 0;
    bool has_motion_ = false;
    double last_gyro_timestamp_ = 0;
    std::mutex motion_mutex_;

    bool client_info_reported_ = false;  // I/O thread
    std::atomic<bool> send_sniffed_data_;

    uint32_t command_sequence_number_ = 0;
    uint32_t last_command_seq_num_phone_reports_ = 0;
    std::vector<std::shared_ptr<qavra::protobuf::GameToPhoneCommand>> pending_commands_;
    std::mutex pending_commands_mutex_;
    std::atomic<uint64_t> dropped_pending_commands_{0};
    std::atomic<uint64_t> dropped_phone_to_game_commands_{0};
    void push_phone_to_game_command(std::shared_ptr<const qavra::protobuf::PhoneToGameCommand> command);
    void post_frame(qavra::protobuf::GameToPhone& message);

    std::atomic<bool> encryption_enabled_{true};
    std::unique_ptr<CompanionCodec> codec_;
    std::string codec_error_;
};

}  // namespace qavra_network
