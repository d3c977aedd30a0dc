// What the companion link sends to the phone: whole GameToPhone messages and numbered commands.
#include <asio/post.hpp>

#include <cstdint>
#include <fstream>
#include <iterator>

#include "companion/AuxiliaryController.h"
#include "util/LogThrottle.h"
#include "util/Logger.h"

namespace qavra_network {

namespace {

using qavra::protobuf::GameToPhone;
using qavra::protobuf::GameToPhoneCommand;

// Sets only the type. The sequence number stays unset until add_pending_command gives it, so
// numbers follow the order of queueing and not of construction.
std::shared_ptr<GameToPhoneCommand> command(qavra::protobuf::GameToPhoneCommandType type) {
    auto result = std::make_shared<GameToPhoneCommand>();
    result->set_command_type(type);
    return result;
}

}  // namespace

// Queues the command without sending it; the next send_game_to_phone call on a connected link
// takes it along. The number is written into the caller's own object, so one command object must
// not be queued twice.
void AuxiliaryController::add_pending_command(const std::shared_ptr<GameToPhoneCommand>& pending) {
    uint64_t dropped = 0;
    {
        std::lock_guard lock(pending_commands_mutex_);
        // Numbering and queueing share one lock, so the queue stays sorted by number even when
        // several threads add commands at once.
        ++command_sequence_number_;
        pending->set_sequence_number(command_sequence_number_);
        // While the link is down nothing takes them; the newest matter most to the phone.
        if (pending_commands_.size() >= MAX_PENDING_COMMANDS) {
            // The dropped command has already used up its number, so the phone sees a gap in the
            // numbers; the commands that stay are not renumbered.
            pending_commands_.erase(pending_commands_.begin());
            dropped = ++dropped_pending_commands_;
        }
        pending_commands_.push_back(pending);
    }
    // Logged from the local copy after the lock is released, so that writing the log does not hold
    // up threads that queue or send commands.
    if (logAtPowerOfTwo(dropped)) {
        Logger::warn("Auxiliary Controller commands waiting for the phone, dropped the oldest (%llu so far)",
                     static_cast<unsigned long long>(dropped));
    }
}

// Carries nothing but the ids, the stamped fields and whatever commands are waiting, which makes
// it the way to flush the queue without other content.
void AuxiliaryController::send_idle_game_to_phone() {
    GameToPhone message;
    message.set_player_id(game_player_id_);
    message.set_world_id(world_id_);
    send_game_to_phone(message);
}

// Queueing comes first so that this very send can pick the command up. While the link is down the
// send returns before it touches the queue, and the command waits there for a later message.
void AuxiliaryController::add_and_send(const std::shared_ptr<GameToPhoneCommand>& pending) {
    add_pending_command(pending);
    send_idle_game_to_phone();
}

// Takes the whole command queue and spreads it over this message and as many further ones as the
// size limit demands. The caller's message is stamped, filled and then reused for the further
// ones, so its content means nothing to the caller afterwards. Without a connection the message is
// lost but the queued commands stay.
void AuxiliaryController::send_game_to_phone(GameToPhone& message) {
    // Spares the lock while the link is down; the same test under the lock is the one that
    // decides.
    if (!connected_) return;
    // Held until the last frame is posted, so that two senders cannot mix their batches and
    // message numbers are posted in rising order. The pending lock is taken inside this one; code
    // that holds the pending lock must not call this method, or the two could deadlock.
    std::lock_guard sendLock(send_mutex_);
    // stop clears the flag under this lock, so no frame is posted to a stopped link.
    if (!connected_) return;
    data_sent_ = true;

    const bool tcp = protocol_ == qavra::protobuf::TCP;
    std::vector<std::shared_ptr<GameToPhoneCommand>> commands;
    {
        // Guards both the queue and the number the phone reports, which process_phone_to_game
        // updates under the same lock. It is released before any message is measured or
        // serialized, so other threads can go on queueing meanwhile.
        std::lock_guard pendingLock(pending_commands_mutex_);
        for (const auto& pending : pending_commands_) {
            // Numbers up to the one the phone reports count as delivered: after a report of 7, a
            // queued 7 is discarded and 8 goes out.
            if (pending->sequence_number() <= last_command_seq_num_phone_reports_) {
                Logger::warn("Auxiliary Controller discarding command %d: i->sequence_number() > "
                             "last_command_seq_num_phone_reports_ (%d > %d)",
                             static_cast<int>(pending->command_type()), static_cast<int>(pending->sequence_number()),
                             static_cast<int>(last_command_seq_num_phone_reports_));
                continue;
            }
            // Without TCP a social action is left out, and as the queue is cleared below it does
            // not wait for a later TCP link either.
            if (tcp || pending->command_type() != qavra::protobuf::GAME_TO_PHONE_SOCIAL_PLAYER_ACTION) {
                commands.push_back(pending);
            }
        }
        // Empties the queue of skipped and chosen commands alike. From here on the local list is
        // the only holder, and nothing in this method puts a command back if its frame is not
        // written.
        pending_commands_.clear();
    }

    // Commands that do not fit go in further messages; a message or command that cannot fit at all is dropped.
    const std::size_t limit = message_limit();
    // Fills in what is read at the moment of sending. Each call uses up a message number:
    // fetch_add answers the old value, so with the counter at 41 the message gets 41 and the next
    // one 42. Without a world clock the time goes out as 0.
    auto stamp = [this](GameToPhone& out) {
        out.set_sequence_number(sequence_number_.fetch_add(1));
        out.set_last_command_sequence_number(last_command_seq_num_processed_);
        out.set_teleporting_allowed(teleporting_allowed_);
        out.set_use_metric(use_metric_);
        out.set_video_ready_to_save(video_ready_to_save_);
        const auto clock = world_clock();
        out.set_world_time(clock ? static_cast<uint64_t>(clock->getWorldTime()) : 0);
    };
    // Further messages start from the ids alone, so a player state or rider list in the caller's
    // message goes out once and is not repeated with every batch of commands.
    auto idle = [this] {
        GameToPhone out;
        out.set_player_id(game_player_id_);
        out.set_world_id(world_id_);
        return out;
    };
    // Has to come before the size test, because the stamped fields count towards the limit too.
    stamp(message);
    if (message.ByteSizeLong() > limit) {
        Logger::error("Auxiliary Controller dropping a GameToPhone of %llu bytes, above the phone's limit",
                      static_cast<unsigned long long>(message.ByteSizeLong()));
        // The oversized content is given up, but commands that were waiting still travel in a
        // fresh message. That one is stamped again and takes the next number, so the phone sees
        // the dropped message as a gap.
        if (commands.empty()) return;
        message = idle();
        stamp(message);
    }
    // Lives outside the loop so that each further message continues with the first command not yet
    // placed.
    std::size_t next = 0;
    // Fills each message greedily and in order. With a limit of 1000 bytes, 200 bytes of ids and
    // stamped fields and commands of 500, 400 and 300 bytes, the first message takes only the 500,
    // since adding 400 would make 1100; the second takes 400 and 300 and comes to 900. Smaller
    // commands are not pulled forward, as that would break the number order.
    while (true) {
        for (; next < commands.size(); ++next) {
            *message.add_game_to_phone_command() = *commands[next];
            // The size is known only once the command is in the message, so it is added first and
            // taken out again when the total is too high.
            if (message.ByteSizeLong() <= limit) continue;
            message.mutable_game_to_phone_command()->RemoveLast();
            if (message.game_to_phone_command_size() > 0) break;  // goes first in the next message
            ++dropped_pending_commands_;
            Logger::error("Auxiliary Controller dropping command %d: too large for any message",
                          static_cast<int>(commands[next]->command_type()));
        }
        // Reached at least once even when no command is waiting, which is how an idle message or a
        // bare player state gets sent.
        post_frame(message);
        if (next >= commands.size()) return;
        message = idle();
        stamp(message);
    }
}

// The limit for the serialized message before encoding. With encryption on, the bytes the codec
// adds are taken off first, so that the encoded result still fits.
std::size_t AuxiliaryController::message_limit() const {
    // The phone refuses a frame longer than MAX_FRAME_LENGTH and drops the link with it.
    return MAX_FRAME_LENGTH - (encryption_enabled_ ? CODEC_OVERHEAD : 0);
}

// Tests a command before it is queued by measuring it inside an otherwise idle message; the
// command itself is not changed.
bool AuxiliaryController::fits_any_message(const GameToPhoneCommand& pending) const {
    // Every number at its widest encoding, so that the command fits whatever message it rides in.
    GameToPhone probe;
    probe.set_player_id(game_player_id_);
    // A negative int64 takes ten bytes as a varint, one more than INT64_MAX, so the minimum is the
    // widest value here.
    probe.set_world_id(INT64_MIN);
    probe.set_sequence_number(UINT32_MAX);
    probe.set_last_command_sequence_number(UINT32_MAX);
    probe.set_teleporting_allowed(true);
    probe.set_use_metric(true);
    probe.set_video_ready_to_save(true);
    probe.set_world_time(UINT64_MAX);
    auto* copy = probe.add_game_to_phone_command();
    *copy = pending;
    // The command has no number yet at this point. The copy gets the largest one, so that the
    // number given later by add_pending_command cannot push it over the limit.
    copy->set_sequence_number(UINT32_MAX);
    return probe.ByteSizeLong() <= message_limit();
}

// Serializes on the caller's thread and leaves the socket write to the io_context. The buffer
// holds a four-byte big-endian length, the message and spare room for the codec; a message of 300
// bytes gets the header bytes 0, 0, 1 and 44.
void AuxiliaryController::post_frame(GameToPhone& message) {
    const std::size_t size = message.ByteSizeLong();
    const std::size_t capacity = size + 4 + (encryption_enabled_ ? CODEC_OVERHEAD : 0);
    auto frame = std::make_shared<std::vector<uint8_t>>(capacity);
    // The size is tested first because the protobuf call takes an int. The partial variant does
    // not refuse a message whose required fields are unset.
    if (size > static_cast<std::size_t>(INT32_MAX) ||
        !message.SerializePartialToArray(frame->data() + 4, static_cast<int>(size))) {
        Logger::error("Auxiliary Controller failed to encode GameToPhone protobuf.");
        return;
    }
    (*frame)[0] = static_cast<uint8_t>(size >> 24);
    (*frame)[1] = static_cast<uint8_t>(size >> 16);
    (*frame)[2] = static_cast<uint8_t>(size >> 8);
    (*frame)[3] = static_cast<uint8_t>(size);
    // The captured pointer keeps the controller alive until the handler has run, and the shared
    // frame keeps the bytes. The epoch is taken now and compared later, so a frame left over from
    // an earlier epoch can be turned away before it reaches the socket.
    asio::post(io_context_, [self = shared_from_this(), epoch = epoch_.load(), frame, size, capacity] {
        if (self->is_stale(epoch, nullptr)) return;
        attempt_write_to_tcp_socket_(self, frame, size + 4, capacity);
    });
}

// Unlike a command, a state is not queued: while the link is down it is simply lost, and the
// caller has to send a newer one.
void AuxiliaryController::send_player_state(const qavra::protobuf::PlayerState& state) {
    GameToPhone message;
    message.set_player_id(game_player_id_);
    message.set_world_id(world_id_);
    *message.mutable_player_state() = state;
    send_game_to_phone(message);
}

// All entries share one message. Only commands are split over several messages, so a list above
// the limit is dropped whole.
void AuxiliaryController::send_rider_list_entries(const std::list<qavra::protobuf::RiderListEntry>& entries) {
    GameToPhone message;
    message.set_player_id(game_player_id_);
    message.set_world_id(world_id_);
    for (const auto& entry : entries) *message.add_rider_list_entry() = entry;
    send_game_to_phone(message);
}

void AuxiliaryController::send_player_profile(const qavra::protobuf::PlayerProfile& profile) {
    GameToPhone message;
    message.set_player_id(game_player_id_);
    message.set_world_id(world_id_);
    // The personal fields are cleared in the message's copy, so the caller's profile keeps them.
    auto* copy = message.mutable_player_profile();
    *copy = profile;
    // The phone has no use for these and they are personal.
    copy->clear_email_address();
    copy->clear_date_of_birth_in_m_d_y();
    send_game_to_phone(message);
}

// The id is stored before the send, so the idle message already tells the phone the new world.
void AuxiliaryController::handleWorldIdChange(long long worldId) {
    world_id_ = worldId;
    send_idle_game_to_phone();
}

// Only queued, like most commands below; it leaves with whatever message is sent next.
void AuxiliaryController::send_clear_power_up_command() {
    add_pending_command(command(qavra::protobuf::GAME_TO_PHONE_CLEAR_POWER_UP));
}

void AuxiliaryController::send_set_power_up_command(const std::string& text, const std::string& color,
                                                    const std::string& text_color, int power_up_id) {
    auto pending = command(qavra::protobuf::GAME_TO_PHONE_SET_POWER_UP);
    pending->set_power_up_text(text);
    pending->set_power_up_color(color);
    pending->set_power_up_text_color(text_color);
    pending->set_power_up_id(power_up_id);
    add_pending_command(pending);
}

void AuxiliaryController::send_activate_power_up_command(int power_up_id, uint32_t timer_in_seconds) {
    auto pending = command(qavra::protobuf::GAME_TO_PHONE_ACTIVATE_POWER_UP);
    pending->set_power_up_id(power_up_id);
    pending->set_power_up_timer_in_seconds(static_cast<int32_t>(timer_in_seconds));
    add_pending_command(pending);
}

void AuxiliaryController::send_customize_action_button_command(uint32_t action_id, uint32_t position,
                                                               const std::string& text, const std::string& icon_url,
                                                               bool hide) {
    auto pending = command(qavra::protobuf::GAME_TO_PHONE_CUSTOMIZE_ACTION_BUTTON);
    pending->set_action_id(action_id);
    pending->set_action_position(position);
    pending->set_action_text(text);
    pending->set_action_icon_url(icon_url);
    pending->set_hide_action_button(hide);
    add_pending_command(pending);
}

// Reads the whole file into memory on the caller's thread. OK means that the image was queued, not
// that the phone has received it.
NetworkRequestOutcome AuxiliaryController::send_image_to_mobile_app(const std::string& file_path,
                                                                    const std::string& image_name) {
    if (protocol_ != qavra::protobuf::TCP) return NetworkRequestOutcome::TCP_PAIRING_NOT_SUPPORTED;
    Logger::info("Uploading image to mobile device %s", file_path.c_str());
    std::ifstream file(file_path, std::ios::binary);
    if (!file) {
        Logger::error("Activity Upload failed to read image file");
        return NetworkRequestOutcome::ERROR_READING_FILE;
    }
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto pending = command(qavra::protobuf::GAME_TO_PHONE_SEND_IMAGE);
    pending->set_uploaded_image(std::move(bytes));
    pending->set_uploaded_image_name(image_name);
    // Refused here rather than dropped when the message is composed: the game hears that it never went.
    if (!fits_any_message(*pending)) {
        Logger::error("Auxiliary Controller dropping command %d: too large for any message",
                      static_cast<int>(pending->command_type()));
        return NetworkRequestOutcome::INVALID_ARGUMENT;
    }
    add_pending_command(pending);
    return NetworkRequestOutcome::OK;
}

// Accepted under any protocol, but send_game_to_phone passes it on only over TCP.
void AuxiliaryController::send_social_player_action(const qavra::protobuf::SocialPlayerAction& action) {
    auto pending = command(qavra::protobuf::GAME_TO_PHONE_SOCIAL_PLAYER_ACTION);
    *pending->mutable_social_player_action() = action;
    add_pending_command(pending);
}

void AuxiliaryController::send_ble_peripheral_request(const qavra::protobuf::BLEPeripheralRequest& request) {
    auto pending = command(qavra::protobuf::GAME_TO_PHONE_BLEPERIPHERAL_REQUEST);
    *pending->mutable_ble_peripheral_request() = request;
    add_pending_command(pending);
}

// Carries the whole alert just as send_mobile_alert does; only the command type tells the phone
// which of the two is meant.
void AuxiliaryController::send_mobile_alert_cancel_command(const qavra::protobuf::MobileAlert& alert) {
    auto pending = command(qavra::protobuf::GAME_TO_PHONE_MOBILE_ALERT_CANCEL);
    *pending->mutable_mobile_alert() = alert;
    add_pending_command(pending);
}

void AuxiliaryController::send_default_activity_name(const std::string& name) {
    auto pending = command(qavra::protobuf::GAME_TO_PHONE_DEFAULT_ACTIVITY_NAME);
    pending->set_default_activity_name(name);
    add_pending_command(pending);
}

void AuxiliaryController::send_mobile_alert(const qavra::protobuf::MobileAlert& alert) {
    auto pending = command(qavra::protobuf::GAME_TO_PHONE_MOBILE_ALERT);
    *pending->mutable_mobile_alert() = alert;
    add_pending_command(pending);
}

// With send_now the flush takes along every other waiting command as well, in number order, not
// just this packet.
void AuxiliaryController::send_game_packet(const std::string& bytes, bool send_now) {
    auto pending = command(qavra::protobuf::GAME_TO_PHONE_PACKET);
    pending->set_game_packet(bytes);
    if (send_now) {
        add_and_send(pending);
    } else {
        add_pending_command(pending);
    }
}

// Checks that the chunk lies within the announced total and then queues it. With a total of 1000
// and an offset of 900, a chunk of 100 bytes passes and one of 101 is refused. OK means queued,
// not received.
NetworkRequestOutcome AuxiliaryController::send_video_chunk_to_mobile_app(const std::string& chunk,
                                                                          uint64_t total_size, uint64_t offset,
                                                                          const std::string& video_name) {
    if (protocol_ != qavra::protobuf::TCP) return NetworkRequestOutcome::TCP_PAIRING_NOT_SUPPORTED;
    if (chunk.empty()) {
        Logger::error("Video chunk is empty %s", video_name.c_str());
        return NetworkRequestOutcome::INVALID_ARGUMENT;
    }
    // The total and the offset travel as 32-bit numbers; a larger total would lose its upper bits
    // in the casts below.
    constexpr uint64_t maxTotal = 4294967295ULL;
    if (total_size > maxTotal) {
        Logger::error("Video total size is too large %s, total=%llu, max=%llu", video_name.c_str(),
                      static_cast<unsigned long long>(total_size), static_cast<unsigned long long>(maxTotal));
        return NetworkRequestOutcome::INVALID_ARGUMENT;
    }
    // Compared without adding, so an offset near the top of the range cannot wrap around.
    if (offset > total_size || chunk.size() > total_size - offset) {
        Logger::error("Video chunk eclipses total size %s, chunk=%llu, offset=%llu, total=%llu", video_name.c_str(),
                      static_cast<unsigned long long>(chunk.size()), static_cast<unsigned long long>(offset),
                      static_cast<unsigned long long>(total_size));
        return NetworkRequestOutcome::INVALID_ARGUMENT;
    }
    Logger::info("Uploading video chunk to mobile device %s, chunk=%llu, total=%llu", video_name.c_str(),
                 static_cast<unsigned long long>(chunk.size()), static_cast<unsigned long long>(total_size));
    auto pending = command(qavra::protobuf::GAME_TO_PHONE_SEND_VIDEO);
    pending->set_uploaded_image(chunk);
    pending->set_uploaded_image_name(video_name);
    pending->set_uploaded_video_total_size(static_cast<uint32_t>(total_size));
    // This field carries the chunk's offset, not its length. The cast loses nothing, since the
    // offset was found to be no larger than the total.
    pending->set_uploaded_video_chunk_size(static_cast<uint32_t>(offset));
    add_pending_command(pending);
    return NetworkRequestOutcome::OK;
}

void AuxiliaryController::send_automation_response(const qavra::protobuf::AutomationResponse& response) {
    auto pending = command(qavra::protobuf::GAME_TO_PHONE_AUTOMATION_RESPONSE);
    *pending->mutable_automation_response() = response;
    add_and_send(pending);
}

// Answers the choice the phone made in its last accepted pairing command, so callers can avoid
// gathering data that would not be sent.
bool AuxiliaryController::should_send_sniffed_data_to_hc() const { return send_sniffed_data_; }

// Checks the flag itself as well, so calling it without asking first does no harm. The data is
// copied into the command and sent at once.
void AuxiliaryController::send_sniffed_data(const std::shared_ptr<GameToPhoneSniffedData>& data) {
    if (!send_sniffed_data_ || !data) return;
    auto pending = command(qavra::protobuf::GAME_TO_PHONE_SNIFFER);
    *pending->mutable_sniffed_data() = *data;
    add_and_send(pending);
}

}  // namespace qavra_network
