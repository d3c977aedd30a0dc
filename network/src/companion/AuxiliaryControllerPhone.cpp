// What the companion link does with the phone's messages: commands for the game, pairing, motion samples.
#include "companion/AuxiliaryController.h"
#include "util/LogThrottle.h"
#include "util/Logger.h"

namespace qavra_network {

// Handles the commands in the order they came, then the motion sample, then the phone's report of
// which game commands it has seen.
void AuxiliaryController::process_phone_to_game(qavra::protobuf::PhoneToGame& message) {
    for (const auto& received : message.commands()) {
        // Numbers have to rise, so repeats are handled once: after 5, a message with 5, 6 and 6
        // gets only its first 6 through.
        if (received.sequence_number() <= last_command_seq_num_processed_) {
            Logger::warn("Discarding command from phone: %d", static_cast<int>(received.command_type()));
            continue;
        }
        if (received.command_type() == qavra::protobuf::PAIRING_AS) {
            // Pairing holds only when the phone is signed in as the same player as the game;
            // otherwise the phone is told so and the game's callback runs. Pairing commands are
            // settled here and do not reach the game's queue.
            if (received.player_id_() == game_player_id_) {
                send_sniffed_data_ = received.send_data_to_hc();
                send_pairing_status(true);
            } else {
                Logger::warn("BAD PAIRING! Mobile Player ID: %lld is not equal to Game Player ID: %lld",
                             static_cast<long long>(received.player_id_()), static_cast<long long>(game_player_id_));
                send_pairing_status(false);
                if (auto callback = bad_pairing_callback()) callback();
            }
        } else {
            // Looks at the command before it is queued; whatever it finds, the game still gets its
            // own copy.
            set_client_info_to_telemetry(received);
            push_phone_to_game_command(std::make_shared<const qavra::protobuf::PhoneToGameCommand>(received));
        }
        // Also set after a failed pairing, so the same command is not tried again. A pairing
        // status sent above still reports the previous number, because this line runs after it.
        last_command_seq_num_processed_ = received.sequence_number();
    }

    // A sample with an equal or older timestamp is skipped, so late or repeated messages cannot
    // move the motion backwards.
    if (message.has_accelerometer_x() && message.gyro_timestamp() > last_gyro_timestamp_) {
        last_gyro_timestamp_ = message.gyro_timestamp();
        // Only this thread writes, and the reader copies the other slot, so the slot is filled without the lock.
        Motion& slot = motion_[motion_write_index_];
        slot.accelerometerX = message.accelerometer_x();
        slot.accelerometerY = message.accelerometer_y();
        slot.accelerometerZ = message.accelerometer_z();
        slot.gyroX = message.gyro_x();
        slot.gyroY = message.gyro_y();
        slot.gyroZ = message.gyro_z();
        slot.gyroTimestamp = message.gyro_timestamp();
        std::lock_guard lock(motion_mutex_);
        // Publishes the filled slot: after writing slot 0 the index becomes 1, and motion_data
        // reads slot 1 - 1 = 0. The next sample goes into slot 1.
        motion_write_index_ = static_cast<uint8_t>(1 - motion_write_index_);
        has_motion_ = true;
    }

    // Shares the lock with send_game_to_phone, which compares queued numbers against this value.
    // Taking the maximum keeps a late message with a lower number from undoing a newer report.
    std::lock_guard lock(pending_commands_mutex_);
    last_command_seq_num_phone_reports_ =
        std::max(last_command_seq_num_phone_reports_, message.last_command_sequence_number());
}

void AuxiliaryController::send_pairing_status(bool paired) {
    auto status = std::make_shared<qavra::protobuf::GameToPhoneCommand>();
    status->set_command_type(qavra::protobuf::GAME_TO_PHONE_PAIRING_STATUS);
    status->set_pairing_good(paired);
    Logger::info("Sending Pairing Status of: %s", paired ? "true" : "false");
    add_and_send(status);
    paired_ = paired;
}

// Parses game packets only until one with client info has turned up. A packet that fails to parse
// or has no info leaves the flag unset, so the next one is tried.
void AuxiliaryController::set_client_info_to_telemetry(const qavra::protobuf::PhoneToGameCommand& received) {
    if (client_info_reported_ || received.command_type() != qavra::protobuf::PHONE_TO_GAME_PACKET) return;
    qavra::protobuf::GamePacket packet;
    if (!packet.ParseFromString(received.game_packet())) {
        Logger::error("Auxiliary Controller failed to parse GamePacket message");
        return;
    }
    if (packet.has_clientinfo()) {
        statistics_->setHcInfo(packet.clientinfo());
        client_info_reported_ = true;
    }
}

// Meant for polling: answers false at once when nothing waits, and then leaves the output as it
// was.
bool AuxiliaryController::pop_phone_to_game_command(std::shared_ptr<const qavra::protobuf::PhoneToGameCommand>& out) {
    std::lock_guard lock(phone_to_game_mutex_);
    if (phone_to_game_commands_.empty()) return false;
    out = std::move(phone_to_game_commands_.front());
    phone_to_game_commands_.pop();
    return true;
}

// Copies the newest sample without consuming it, so a second call can return the same one. Before
// the first sample it answers false and leaves the output alone.
bool AuxiliaryController::motion_data(Motion& out) {
    std::lock_guard lock(motion_mutex_);
    if (has_motion_) out = motion_[1 - motion_write_index_];
    return has_motion_;
}

// Reports the link's own state through the queue the game already polls. It bypasses
// process_phone_to_game, whose number check would discard a command numbered 0.
void AuxiliaryController::send_connection_status(const std::error_code& error) {
    auto status = std::make_shared<qavra::protobuf::PhoneToGameCommand>();
    // Set so the command is complete; the game tells these apart by their type, not their number.
    status->set_sequence_number(0);
    status->set_command_type(qavra::protobuf::CONNECTION_STATUS);
    status->mutable_connection_status()->set_code(static_cast<uint32_t>(error.value()));
    status->mutable_connection_status()->set_message(error.message());
    push_phone_to_game_command(std::move(status));
}

void AuxiliaryController::push_phone_to_game_command(
    std::shared_ptr<const qavra::protobuf::PhoneToGameCommand> command) {
    uint64_t dropped = 0;
    {
        std::lock_guard lock(phone_to_game_mutex_);
        // A full queue gives up its oldest command, so its size stays bounded when the game stops
        // polling.
        if (phone_to_game_commands_.size() >= MAX_PHONE_TO_GAME_COMMANDS) {
            phone_to_game_commands_.pop();
            dropped = ++dropped_phone_to_game_commands_;
        }
        phone_to_game_commands_.push(std::move(command));
    }
    // One line per doubling: a phone that floods a game that does not poll would otherwise flood the log.
    if (logAtPowerOfTwo(dropped)) {
        Logger::warn("Auxiliary Controller phone commands not taken by the game, dropped the oldest (%llu so far)",
                     static_cast<unsigned long long>(dropped));
    }
}

}  // namespace qavra_network
