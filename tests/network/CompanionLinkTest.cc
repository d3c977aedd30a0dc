/*
 * Drives the game's end of the companion link, AuxiliaryController, against a scripted phone on
 * the loopback interface. A test starts the controller with a plain or a keyed address, lets the
 * phone send commands, raw bytes or a hang-up, and then looks at three things: the frames the
 * phone received, the commands and status reports the game can pop, and the log and statistics.
 * The work on the link runs beside the test's thread, so results are mostly awaited with
 * eventually before they are compared. The later tests cover bounds on queues, the stall time-out,
 * and connection ids that must not repeat across connections or processes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CompanionPhone.h"
#include "LogCapture.h"
#include "companion/AuxiliaryController.h"
#include "encryption/ConnectionIdLedger.h"
#include "service/EventLoop.h"
#include "service/WorldClockService.h"
#include "sniffer/HcSniffer.h"
#include "support/ClosedPort.h"
#include "support/PeerProcess.h"
#include "support/TestEnv.h"

namespace qavra_network {
namespace {

using qavra::test::CompanionPhone;
using qavra::test::eventually;
using namespace qavra::protobuf;

// The game's own player id. A phone that pairs with the same number is accepted; the pairing test
// uses kPlayer + 1, which is 4243, as the wrong one.
constexpr int64_t kPlayer = 4242;
// 32 hex digits, so 16 bytes. CompanionPhone takes the key in this form, while an address carries
// the bytes themselves, which is why tests pass it through fromHex for the controller.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f";

// Leaves the other fields unset. The sequence number is up to the caller because the controller
// drops numbers that do not rise within a connection.
PhoneToGameCommand phoneCommand(uint32_t sequence, PhoneToGameCommandType type) {
    PhoneToGameCommand command;
    command.set_sequence_number(sequence);
    command.set_command_type(type);
    return command;
}

// Puts the commands into one message in list order. One message travels as one frame, so commands
// given together here also arrive together.
PhoneToGame carrying(std::initializer_list<PhoneToGameCommand> commands) {
    PhoneToGame message;
    for (const auto& command : commands) *message.add_commands() = command;
    return message;
}

// wantsTraffic is the phone's request for copies of the game's HTTP traffic. It takes effect only
// with a matching player id, as the pairing test shows.
PhoneToGameCommand pairingAs(uint32_t sequence, int64_t playerId, bool wantsTraffic) {
    auto command = phoneCommand(sequence, PAIRING_AS);
    command.set_player_id_(playerId);
    command.set_send_data_to_hc(wantsTraffic);
    return command;
}

// Every command of every frame, in arrival order.
std::vector<GameToPhoneCommand> commandsIn(const std::vector<CompanionPhone::Received>& frames) {
    std::vector<GameToPhoneCommand> result;
    for (const auto& frame : frames) {
        for (const auto& command : frame.message.game_to_phone_command()) result.push_back(command);
    }
    return result;
}

// Gives messages a world time that can be compared exactly. Without a clock the controller sends
// 0, so the fixed value also shows that the clock was asked.
class FixedWorldClock : public WorldClockService {
public:
    explicit FixedWorldClock(std::shared_ptr<EventLoop> loop)
        : WorldClockService(std::move(loop), std::make_shared<WorldClockStatistics>()) {}
    long long getWorldTime() const override { return 987654321; }
};

// A codec whose every step fails, as one without a working cipher would.
class BrokenCodec : public CompanionCodec {
public:
    // Loading the key and reserving an id succeed on purpose. If either failed, the controller
    // would refuse to connect, and the failures further down would not be reached.
    bool loadKey(const std::string&) override { return true; }
    std::error_code reserveConnectionId() override { return {}; }
    // The text set here has to turn up in the controller's log, so the test that uses this codec
    // depends on its wording.
    bool newConnection(std::string& error) override {
        error = "EVP_CIPHER_CTX_new";
        return false;
    }
    // Failure is a negative length with the reason in error; nothing is written to the output
    // buffer.
    int encodeDirect(const uint8_t*, std::size_t, uint8_t*, std::size_t, std::string& error) override {
        error = "connection id not defined";
        return -1;
    }
    int decodeDirect(const uint8_t*, std::size_t, uint8_t*, std::size_t, std::string& error) override {
        error = "input too small";
        return -1;
    }
};

// Holds what the controllers of one test share: a home folder of its own, the captured log, one
// statistics object and the count of bad pairings. Controllers are made through makeController so
// that they are stopped at the end, even when an ASSERT leaves the test early.
class CompanionLinkTest : public ::testing::Test {
protected:
    // The phones are locals of the test and are gone by now, while the controllers may still be
    // running. They are stopped here before the log is read and before the members their callbacks
    // use are destroyed. The log is printed only for a failed test; lines that the test already
    // took out with take are not in it.
    void TearDown() override {
        for (auto& controller : controllers) controller->stop();
        if (HasFailure()) {
            for (const auto& line : log.take()) std::cerr << line << "\n";
        }
    }

    // Without a codec the controller is built by the shorter constructor and picks its own;
    // passing a null codec on would be a different call. The statistics object is the same for
    // every controller of a test, so a loop over several cases reads figures that add up across
    // them until a sample is taken.
    std::shared_ptr<AuxiliaryController> makeController(int64_t playerId = kPlayer, bool sniff = false,
                                                        std::shared_ptr<WorldClockService> clock = nullptr,
                                                        std::unique_ptr<CompanionCodec> codec = nullptr) {
        // Captures the fixture itself, so no controller may run this after the fixture is gone;
        // TearDown stops them first. The counter is atomic because the callback can come from
        // another thread than the test's.
        auto onBadPairing = [this] { ++badPairings; };
        auto controller =
            codec ? std::make_shared<AuxiliaryController>(playerId, std::move(clock), statistics, onBadPairing, sniff,
                                                          std::move(codec))
                  : std::make_shared<AuxiliaryController>(playerId, std::move(clock), statistics, onBadPairing, sniff);
        controllers.push_back(controller);
        return controller;
    }

    // The phone's port goes where the unencrypted port belongs. The fourth argument, the port for
    // a keyed link, is 1 here, so a connection reaches the phone only by way of the second
    // argument.
    static AuxiliaryControllerAddress plain(int port) {
        return AuxiliaryControllerAddress("127.0.0.1", static_cast<uint32_t>(port), TCP, 1, "");
    }
    // The phone's port goes into the keyed slot and a closed port into the plain one. A controller
    // that took the plain port by mistake would be refused instead of quietly passing the test.
    AuxiliaryControllerAddress secure(int port, const std::string& key) const {
        return AuxiliaryControllerAddress("127.0.0.1", static_cast<uint32_t>(closed.port()), TCP,
                                          static_cast<uint32_t>(port), key);
    }

    // Started against the phone and past the first idle message.
    std::shared_ptr<AuxiliaryController> connectedTo(const CompanionPhone& phone, int64_t playerId = kPlayer,
                                                     bool sniff = false) {
        // Waiting for a frame at the phone, not just for connected_, makes sure that message
        // number 0 has been used and that the phone has accepted. The check is an EXPECT because
        // ASSERT cannot be used in a function that returns a value.
        auto controller = makeController(playerId, sniff);
        controller->start(plain(phone.port()));
        EXPECT_FALSE(phone.waitForFrames(1).empty());
        return controller;
    }

    // Takes the oldest waiting command off the queue, status reports included, so a test must pop
    // a hang-up report before the command it is after. If none comes in time the result is null,
    // which callers have to check before they use it.
    static std::shared_ptr<const PhoneToGameCommand> nextCommand(AuxiliaryController& controller) {
        std::shared_ptr<const PhoneToGameCommand> command;
        eventually([&] { return controller.pop_phone_to_game_command(command); });
        return command;
    }

    // The first frame after `after` frames that carries a command of the type.
    static GameToPhone frameWith(const CompanionPhone& phone, GameToPhoneCommandType type) {
        // Looks through everything received so far on each try, so an earlier frame of the same
        // type wins over a newer one. The whole message is returned, since tests also look at what
        // else rode in it. After a time-out it is an empty message, which the callers' checks on
        // size or content then reject.
        GameToPhone found;
        eventually([&] {
            for (const auto& frame : phone.received()) {
                for (const auto& command : frame.message.game_to_phone_command()) {
                    if (command.command_type() == type) {
                        found = frame.message;
                        return true;
                    }
                }
            }
            return false;
        });
        return found;
    }

    // The links' connection ids are recorded under the test's own home.
    qavra::test::ScopedHome home;
    LogCapture log;
    // A port on which nobody listens, for refused connections and for the slot of an address that
    // must not be used.
    qavra::test::ClosedPort closed;
    std::shared_ptr<AuxiliaryControllerStatistics> statistics = std::make_shared<AuxiliaryControllerStatistics>();
    // Counts over the whole test, not per controller, so a test with several cases compares it
    // with the value from before the case.
    std::atomic<int> badPairings{0};
    // Declared last and therefore destroyed first, while the log, the statistics and the counter
    // that controllers refer to still exist.
    std::vector<std::shared_ptr<AuxiliaryController>> controllers;
};

TEST_F(CompanionLinkTest, ConnectsAndSendsAnIdleMessageFirst) {
    CompanionPhone phone;
    auto controller = makeController();
    controller->start(plain(phone.port()));
    // Starting twice is allowed and must not open a second connection: the phone still counts one
    // below, and the log has a warning.
    controller->start(plain(phone.port()));

    const auto frames = phone.waitForFrames(1);
    ASSERT_FALSE(frames.empty());
    const GameToPhone& idle = frames[0].message;
    EXPECT_EQ(idle.sequence_number(), 0u);
    EXPECT_EQ(frames[0].pythonSequence.asUInt(), 0u) << "the Python classes read the same message";
    EXPECT_EQ(idle.player_id(), kPlayer);
    EXPECT_TRUE(idle.has_world_id());
    EXPECT_EQ(idle.world_id(), 0);
    // In these messages an unset field and a field set to its default read alike, so the test asks
    // for presence. Even the first message must carry these fields explicitly, whatever their
    // values.
    for (bool present : {idle.has_last_command_sequence_number(), idle.has_teleporting_allowed(),
                         idle.has_use_metric(), idle.has_world_time(), idle.has_video_ready_to_save()}) {
        EXPECT_TRUE(present);
    }
    EXPECT_EQ(idle.world_time(), 0u) << "no world clock";
    EXPECT_FALSE(idle.has_player_state());
    EXPECT_FALSE(idle.has_percentage_grade());
    EXPECT_EQ(idle.game_to_phone_command_size(), 0);

    EXPECT_TRUE(controller->connected_);
    EXPECT_FALSE(controller->paired_);
    EXPECT_FALSE(controller->stopped_);
    EXPECT_EQ(phone.connections(), 1) << "the second start only warns";
    EXPECT_TRUE(log.contains("[WARN] Auxiliary Controller controller already started"));
    EXPECT_TRUE(log.contains("Auxiliary Controller attempting to connect to phone at: 127.0.0.1:" +
                             std::to_string(phone.port())));
    EXPECT_FALSE(log.contains("(secure)"));
    EXPECT_TRUE(log.contains("Auxiliary Controller connected successfully"));

    const auto sample = statistics->getSample();
    // In the statistics, paired goes with the connection: it is true here although the
    // controller's own paired_ is still false because no pairing request has come.
    EXPECT_TRUE(sample.paired);
    EXPECT_EQ(sample.protocol, TCP);
    EXPECT_FALSE(sample.encryptionEnabled);
}

TEST_F(CompanionLinkTest, AddressesThatStartNoConnection) {
    CompanionPhone phone;
    auto udp = makeController();
    auto address = plain(phone.port());
    address.ip_protocol = UDP;
    // Empties the log first, so that the check two steps on sees just what start itself writes.
    log.take();
    udp->start(address);
    EXPECT_TRUE(udp->stopped_);
    EXPECT_TRUE(log.take().empty()) << "nothing is logged";
    std::shared_ptr<const PhoneToGameCommand> none;
    EXPECT_FALSE(udp->pop_phone_to_game_command(none));

    auto named = makeController();
    address = plain(phone.port());
    // A host name where a numeric address is expected. The address is not looked up: start reports
    // a status with a non-zero code, stays started and waits for a reconnect.
    address.ip_address = "localhost";
    named->start(address);
    auto status = nextCommand(*named);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->command_type(), CONNECTION_STATUS);
    EXPECT_EQ(status->sequence_number(), 0u);
    EXPECT_NE(status->connection_status().code(), 0u);
    EXPECT_FALSE(status->connection_status().message().empty());
    EXPECT_TRUE(log.contains("[ERROR] Auxiliary Controller failed to get IP address: '"));
    EXPECT_FALSE(named->stopped_) << "started, idle, waiting for reconnect";
    EXPECT_FALSE(named->connected_);
    EXPECT_EQ(phone.connections(), 0);

    // The failed address has not used the controller up. It was never stopped, so reconnect with a
    // usable address is enough and no second start is needed.
    named->reconnect(plain(phone.port()));
    EXPECT_TRUE(eventually([&] { return named->connected_.load(); }));
    // The link is up once the handshake ends; the phone counts it when its own accept has run.
    EXPECT_TRUE(eventually([&] { return phone.connections() == 1; }));
}

TEST_F(CompanionLinkTest, RefusedConnectionIsReportedAndReconnectTriesAgain) {
    CompanionPhone phone;
    auto controller = makeController();
    controller->start(plain(closed.port()));
    auto status = nextCommand(*controller);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->command_type(), CONNECTION_STATUS);
    // The status carries the system's error number and its text, so the game can tell a refusal
    // from a time-out, which arrives as ECANCELED in the next test.
    EXPECT_EQ(status->connection_status().code(), static_cast<uint32_t>(ECONNREFUSED));
    EXPECT_EQ(status->connection_status().message(), std::strerror(ECONNREFUSED));
    EXPECT_TRUE(log.contains("[INFO] Auxiliary Controller failed to connect to socket: '"));
    EXPECT_TRUE(eventually([&] { return !statistics->getSample().paired; }));
    EXPECT_FALSE(controller->connected_);

    controller->reconnect(plain(phone.port()));
    EXPECT_EQ(phone.waitForFrames(1).size(), 1u);
    EXPECT_TRUE(controller->connected_);
    // The address leads to a closed port on purpose. If reconnect dropped the standing link to try
    // it, connected_ would turn false.
    controller->reconnect(plain(closed.port()));
    EXPECT_EQ(phone.connections(), 1) << "reconnect leaves a standing connection alone";
    EXPECT_TRUE(controller->connected_);
}

TEST_F(CompanionLinkTest, PhoneThatNeverAnswersIsGivenUpAfterFiveSeconds) {
    // The second argument makes the phone one that leaves the connection attempt hanging, so
    // neither success nor refusal ends it and the controller has to give up by its own timer.
    CompanionPhone stalled("", true);
    auto controller = makeController();
    controller->start(plain(stalled.port()));
    std::shared_ptr<const PhoneToGameCommand> status;
    ASSERT_TRUE(eventually([&] { return controller->pop_phone_to_game_command(status); },
                           std::chrono::milliseconds(20000)));
    EXPECT_EQ(status->command_type(), CONNECTION_STATUS);
    // A cancelled attempt ends with operation_aborted, whose value on this platform is ECANCELED.
    // That tells the controller's own time-out apart from an error of the network.
    EXPECT_EQ(status->connection_status().code(), static_cast<uint32_t>(ECANCELED)) << "operation aborted";
    EXPECT_EQ(status->connection_status().message(), std::error_code(asio::error::operation_aborted).message());
    EXPECT_FALSE(controller->connected_);
    EXPECT_FALSE(controller->stopped_);
}

TEST_F(CompanionLinkTest, PhoneFramesArriveWhateverTheirCuts) {
    CompanionPhone phone;
    auto controller = connectedTo(phone);
    uint32_t sequence = 0;
    // The same three messages go out one write each, joined into one write, and cut into pieces.
    // TCP keeps no message borders, so the receiver must rebuild frames from the length prefix in
    // all three cases.
    for (const char* mode : {"each", "coalesced", "split"}) {
        std::vector<PhoneToGame> messages;
        for (auto type : {CHANGE_CAMERA_ANGLE, ELBOW_FLICK, TAKE_SCREENSHOT}) {
            auto command = phoneCommand(++sequence, type);
            // The length depends on the sequence number, 7 characters for command 1 and 63 for
            // command 9, so a frame cut at the wrong place shows up as a wrong size and not just
            // as a parse error.
            command.set_activity_name(std::string(sequence * 7, 'a'));
            messages.push_back(carrying({command}));
        }
        phone.send(messages, mode);
        // After a round of three, sequence stands at the last number sent: the rounds check 1 to
        // 3, 4 to 6 and 7 to 9. The subtraction cannot wrap because sequence is at least 3 here.
        for (uint32_t expected = sequence - 2; expected <= sequence; ++expected) {
            auto command = nextCommand(*controller);
            ASSERT_TRUE(command) << mode;
            EXPECT_EQ(command->sequence_number(), expected) << mode;
            EXPECT_EQ(command->activity_name().size(), expected * 7) << mode;
        }
    }
    EXPECT_TRUE(controller->connected_);
    std::shared_ptr<const PhoneToGameCommand> none;
    EXPECT_FALSE(controller->pop_phone_to_game_command(none));
}

// A frame of exactly 65,534 bytes: one packet command whose bytes fill the rest.
std::string largestFrame() {
    // The overhead of the surrounding fields is not computed but approached: the packet starts at
    // 65518 bytes and grows or shrinks by one until the whole message measures 65534. The loop
    // ends because near this size the length fields keep their width, so one more byte in the
    // packet is one more byte in the message.
    auto command = phoneCommand(1, PHONE_TO_GAME_PACKET);
    std::size_t fill = 65534 - 16;
    for (;;) {
        command.set_game_packet(std::string(fill, '\x01'));
        const std::size_t size = carrying({command}).ByteSizeLong();
        if (size == 65534) break;
        fill += size < 65534 ? 1 : -1;
    }
    const std::string payload = carrying({command}).SerializePartialAsString();
    // The prefix is the payload length as four bytes, highest first: 00 00 ff fe is 65534. The
    // explicit size of 4 is needed because the literal contains zero bytes.
    return std::string("\x00\x00\xff\xfe", 4) + payload;
}

TEST_F(CompanionLinkTest, BadFramesEndTheLinkWithoutAStatus) {
    struct Case {
        const char* name;
        std::string bytes;
        bool accepted;
        const char* logged;
    };
    // The two sides of the limit stand next to each other: 65534 must pass and 65535 must fail.
    // For the refused length the prefix alone is sent, so the controller has to decide before any
    // payload arrives. The last case has a correct length of 3 but bytes that do not parse.
    const std::vector<Case> cases{
        {"length 65534", largestFrame(), true, nullptr},
        {"length 0", std::string(4, '\0'), false, "received empty message in message receive handler"},
        {"length 65535", std::string("\x00\x00\xff\xff", 4), false,
         "received a message length above the threshold"},
        {"not a message", std::string("\x00\x00\x00\x03\xff\xff\xff", 7), false, "failed to parse message"},
    };
    for (const auto& c : cases) {
        CompanionPhone phone;
        auto controller = connectedTo(phone);
        phone.sendRaw(c.bytes);
        if (c.accepted) {
            auto command = nextCommand(*controller);
            ASSERT_TRUE(command) << c.name;
            // The packet is the 65534 bytes less a few for the fields around it, so with 16 added
            // it has to lie above 65000.
            EXPECT_EQ(command->game_packet().size() + 16 > 65000, true) << c.name;
            EXPECT_TRUE(controller->connected_) << c.name;
            continue;
        }
        // The controller closes the connection itself, and the phone sees that. There is no status
        // for the game in this case, unlike a hang-up by the phone, which is reported.
        EXPECT_TRUE(eventually([&] { return !phone.open(); })) << c.name;
        EXPECT_FALSE(controller->connected_) << c.name;
        EXPECT_TRUE(log.contains(std::string("[ERROR] Auxiliary Controller ") + c.logged)) << c.name;
        std::shared_ptr<const PhoneToGameCommand> none;
        EXPECT_FALSE(controller->pop_phone_to_game_command(none)) << c.name;
    }
}

TEST_F(CompanionLinkTest, PhoneHangingUpIsReportedToTheGame) {
    struct Case {
        bool reset;
        std::error_code expected;
    };
    // A normal close arrives as end of file and a reset as connection_reset. The first is one of
    // asio's own codes and no errno value, so code and message are both compared with what asio
    // gives.
    for (const auto& [reset, expected] : std::vector<Case>{{false, asio::error::eof},
                                                           {true, asio::error::connection_reset}}) {
        CompanionPhone phone;
        auto controller = connectedTo(phone);
        phone.close(reset);
        auto status = nextCommand(*controller);
        ASSERT_TRUE(status) << reset;
        EXPECT_EQ(status->command_type(), CONNECTION_STATUS);
        EXPECT_EQ(status->connection_status().code(), static_cast<uint32_t>(expected.value())) << reset;
        EXPECT_EQ(status->connection_status().message(), expected.message()) << reset;
        // Awaited for each case, because the next one begins with a new phone and controller but
        // reads the same log and statistics.
        EXPECT_TRUE(eventually([&] { return !controller->connected_; }));
        EXPECT_TRUE(log.contains("during message length receive handler"));
        EXPECT_FALSE(statistics->getSample().paired);
    }
}

TEST_F(CompanionLinkTest, KeepAliveSendsAnIdleMessageEachQuietPeriod) {
    CompanionPhone phone;
    auto controller = connectedTo(phone);
    // Nothing is sent by either side after the first message, so the second frame can come only
    // from the keep-alive. It takes the next number, 1, and carries no command.
    const auto frames = phone.waitForFrames(2);
    ASSERT_GE(frames.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(frames[i].message.sequence_number(), i);
        EXPECT_EQ(frames[i].message.player_id(), kPlayer);
        EXPECT_EQ(frames[i].message.game_to_phone_command_size(), 0);
    }
}

TEST_F(CompanionLinkTest, CommandsGoOnceAndInSequence) {
    CompanionPhone phone;
    auto controller = makeController();
    // Queued before there is a link: they ride with the first idle message.
    controller->send_clear_power_up_command();
    controller->send_set_power_up_command("Boost", "#ff0000", "#ffffff", 7);
    // Both commands were queued without a link. They take numbers 1 and 2 and must come in message
    // 0, so the first message is not necessarily an empty one.
    controller->start(plain(phone.port()));
    const auto first = phone.waitForFrames(1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].message.game_to_phone_command_size(), 2);

    // From here nine more commands follow and take the numbers 3 to 11. Some wait in the queue
    // until something sends a message; the packet marked true does so and takes along what was
    // queued before it.
    controller->send_activate_power_up_command(7, 15);
    controller->send_customize_action_button_command(3, 1, "Wave", "https://icons.example.test/w.png", true);
    MobileAlert alert;
    alert.set_alert_id(99);
    controller->send_mobile_alert(alert);
    controller->send_mobile_alert_cancel_command(alert);
    controller->send_default_activity_name("Morning ride");
    BLEPeripheralRequest request;
    controller->send_ble_peripheral_request(request);
    controller->send_game_packet("queued", false);
    controller->send_game_packet("now", true);
    AutomationResponse response;
    controller->send_automation_response(response);

    // Exactly eleven commands over these frames means that none was lost and none was sent again
    // with a later message.
    const auto commands = commandsIn(phone.waitForFrames(3));
    ASSERT_EQ(commands.size(), 11u);
    const std::vector<GameToPhoneCommandType> types{
        GAME_TO_PHONE_CLEAR_POWER_UP,          GAME_TO_PHONE_SET_POWER_UP,     GAME_TO_PHONE_ACTIVATE_POWER_UP,
        GAME_TO_PHONE_CUSTOMIZE_ACTION_BUTTON, GAME_TO_PHONE_MOBILE_ALERT,     GAME_TO_PHONE_MOBILE_ALERT_CANCEL,
        GAME_TO_PHONE_DEFAULT_ACTIVITY_NAME,   GAME_TO_PHONE_BLEPERIPHERAL_REQUEST, GAME_TO_PHONE_PACKET,
        GAME_TO_PHONE_PACKET,                  GAME_TO_PHONE_AUTOMATION_RESPONSE};
    // Commands count from 1, hence i + 1; messages have a count of their own that starts at 0,
    // which the last loop of this test checks.
    for (std::size_t i = 0; i < commands.size(); ++i) {
        EXPECT_EQ(commands[i].sequence_number(), i + 1);
        EXPECT_EQ(commands[i].command_type(), types[i]) << i;
    }
    EXPECT_EQ(commands[1].power_up_text(), "Boost");
    EXPECT_EQ(commands[1].power_up_color(), "#ff0000");
    EXPECT_EQ(commands[1].power_up_text_color(), "#ffffff");
    EXPECT_EQ(commands[1].power_up_id(), 7);
    EXPECT_EQ(commands[2].power_up_timer_in_seconds(), 15);
    EXPECT_EQ(commands[3].action_id(), 3u);
    EXPECT_EQ(commands[3].action_position(), 1u);
    EXPECT_EQ(commands[3].action_text(), "Wave");
    EXPECT_EQ(commands[3].action_icon_url(), "https://icons.example.test/w.png");
    EXPECT_TRUE(commands[3].hide_action_button());
    EXPECT_EQ(commands[4].mobile_alert().alert_id(), 99);
    EXPECT_EQ(commands[6].default_activity_name(), "Morning ride");
    EXPECT_EQ(commands[8].game_packet(), "queued");
    EXPECT_EQ(commands[9].game_packet(), "now");

    const auto frames = phone.received();
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].message.sequence_number(), i);
}

TEST_F(CompanionLinkTest, CommandsThePhoneAcknowledgedAreDropped) {
    CompanionPhone phone;
    auto controller = connectedTo(phone);
    PhoneToGame acknowledgement = carrying({phoneCommand(1, CHANGE_CAMERA_ANGLE)});
    // The phone claims to have seen command 2 before the game has made any. Commands 1 and 2, made
    // later, therefore count as delivered and are dropped, which leaves number 3 and the marker,
    // number 4.
    acknowledgement.set_last_command_sequence_number(2);
    phone.send({acknowledgement});
    // Once the phone's command can be popped, its message has been handled and the acknowledgement
    // in it is known. Queuing earlier would race with it, and commands 1 and 2 might still go out.
    ASSERT_TRUE(nextCommand(*controller));

    for (int i = 0; i < 3; ++i) controller->send_clear_power_up_command();
    controller->send_game_packet("marker", true);
    const GameToPhone message = frameWith(phone, GAME_TO_PHONE_PACKET);
    ASSERT_EQ(message.game_to_phone_command_size(), 2);
    EXPECT_EQ(message.game_to_phone_command(0).sequence_number(), 3u);
    EXPECT_EQ(message.game_to_phone_command(1).sequence_number(), 4u);
    // The acknowledgement in the other direction: the phone's single command had number 1.
    EXPECT_EQ(message.last_command_sequence_number(), 1u);
    EXPECT_TRUE(log.contains("Auxiliary Controller discarding command 1: i->sequence_number() > "
                             "last_command_seq_num_phone_reports_ (1 > 2)"));
    EXPECT_TRUE(log.contains("(2 > 2)"));
}

TEST_F(CompanionLinkTest, PhoneCommandsAreTakenOnceInOrderAndCountAgainAfterReconnecting) {
    CompanionPhone phone;
    auto controller = connectedTo(phone);
    // The numbers arrive as 0, 2, 1, 3. A command is taken only if its number is above the highest
    // so far, which starts at 0: 0 is dropped, 2 taken, 1 dropped as late, 3 taken.
    phone.send({carrying({phoneCommand(0, WAVE), phoneCommand(2, KUDOS), phoneCommand(1, BELL),
                          phoneCommand(3, TOAST)})});
    auto first = nextCommand(*controller);
    auto second = nextCommand(*controller);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->command_type(), KUDOS);
    EXPECT_EQ(second->command_type(), TOAST);
    EXPECT_TRUE(log.contains("[WARN] Discarding command from phone: 5"));
    EXPECT_TRUE(log.contains("[WARN] Discarding command from phone: 7"));
    controller->send_game_packet("ack", true);
    EXPECT_EQ(frameWith(phone, GAME_TO_PHONE_PACKET).last_command_sequence_number(), 3u);

    phone.close();
    // Takes the status report of the hang-up off the queue; otherwise it would be popped below in
    // place of the phone's next command.
    ASSERT_TRUE(nextCommand(*controller));  // the hang-up
    controller->reconnect(plain(phone.port()));
    ASSERT_TRUE(eventually([&] { return phone.connections() == 2 && controller->connected_; }));
    // Number 1 lies below the 3 seen before the hang-up. It is taken all the same because the
    // count of phone commands begins again with a new connection.
    phone.send({carrying({phoneCommand(1, NICE)})});
    auto restarted = nextCommand(*controller);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->command_type(), NICE);
}

// The game hears of a hang-up only once the link is down, so a reconnection it starts on hearing goes ahead.
// The check runs where the I/O thread logs the hang-up: a status already queued there must find the link down.
TEST_F(CompanionLinkTest, HangUpIsReportedOnlyOnceTheLinkIsDown) {
    CompanionPhone phone;
    auto controller = connectedTo(phone);
    std::mutex mutex;
    std::vector<std::shared_ptr<const PhoneToGameCommand>> heardAtTheLogLine;
    int heardWhileUp = 0;
    // This function runs on the thread that writes the log line, in the middle of handling the
    // hang-up. A status that can be popped at that moment was queued before the line was written,
    // and the link must already be down for it. The raw pointer does not keep the controller
    // alive; the fixture does that.
    qavra_network::Logger::registerLoggingFunction([&, raw = controller.get()](char* text) {
        if (std::string(text).find("during message length receive handler") == std::string::npos) return;
        std::shared_ptr<const PhoneToGameCommand> command;
        if (!raw->pop_phone_to_game_command(command)) return;
        std::lock_guard lock(mutex);
        heardAtTheLogLine.push_back(command);
        heardWhileUp += raw->connected_ ? 1 : 0;
    });
    phone.close();
    std::shared_ptr<const PhoneToGameCommand> status;
    // The report is popped by whichever side gets there first, the log function or this loop, so
    // both places are searched. Once status is set the loop does not pop again, which would take
    // away a second command unseen.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        if (!heardAtTheLogLine.empty()) status = heardAtTheLogLine.front();
        return status || controller->pop_phone_to_game_command(status);
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(heardWhileUp, 0);
    }
    EXPECT_EQ(status->command_type(), CONNECTION_STATUS);
    controller->reconnect(plain(phone.port()));
    EXPECT_TRUE(eventually([&] { return phone.connections() == 2 && controller->connected_; }));
    // The log function refers to locals of this test. The controller is stopped first, so that it
    // does not log into them while they go out of scope, and then the function is taken out.
    controller->stop();
    qavra_network::Logger::registerLoggingFunction({});
}

TEST_F(CompanionLinkTest, PairingIsAnswered) {
    struct Case {
        int64_t phonePlayer;
        bool good;
    };
    for (const auto& [phonePlayer, good] : std::vector<Case>{{kPlayer, true}, {kPlayer + 1, false}}) {
        CompanionPhone phone;
        // The counter belongs to the fixture and goes on from case to case, so the case is judged
        // by the difference: 0 for the right player and 1 for the wrong one.
        const int badBefore = badPairings;
        auto controller = connectedTo(phone);
        // A second command follows the pairing request in the same message. It being the first
        // that can be popped shows that the request was handled inside the controller and not
        // handed to the game.
        phone.send({carrying({pairingAs(1, phonePlayer, true), phoneCommand(2, WAVE)})});
        auto next = nextCommand(*controller);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->command_type(), WAVE) << "the pairing request stays with the link";
        const GameToPhone answer = frameWith(phone, GAME_TO_PHONE_PAIRING_STATUS);
        ASSERT_EQ(answer.game_to_phone_command_size(), 1);
        EXPECT_EQ(answer.game_to_phone_command(0).pairing_good(), good);
        EXPECT_EQ(answer.game_to_phone_command(0).sequence_number(), 1u);
        EXPECT_EQ(controller->paired_, good);
        // The phone asks for traffic in both cases, but a bad pairing must not turn it on. The
        // link itself stays up, so the phone can read the negative answer.
        EXPECT_EQ(controller->should_send_sniffed_data_to_hc(), good);
        EXPECT_EQ(badPairings - badBefore, good ? 0 : 1);
        EXPECT_TRUE(controller->connected_);
        EXPECT_TRUE(log.contains(good ? "Sending Pairing Status of: true" : "Sending Pairing Status of: false"));
    }
    EXPECT_TRUE(log.contains("BAD PAIRING! Mobile Player ID: 4243 is not equal to Game Player ID: 4242"));
}

TEST_F(CompanionLinkTest, SniffedTrafficGoesOnlyWhileThePhoneAsksForIt) {
    CompanionPhone phone;
    auto controller = connectedTo(phone);
    HcSniffer sniffer;
    sniffer.setAuxiliaryController(controller);
    auto copyOf = [](const std::string& url) {
        auto copy = std::make_shared<GameToPhoneSniffedData>();
        copy->mutable_http_request()->set_url(url);
        return copy;
    };
    // Offered on a link that stands but is not paired. It must be discarded and not kept for
    // later, which the loop over all received commands checks further down.
    controller->send_sniffed_data(copyOf("/before-pairing"));
    {
        // The sniffer checks the link on its own loop; this one is done with its copy before the pairing.
        HcSniffer early;
        // Shutting this sniffer down before the phone pairs makes sure its copy was judged against
        // the unpaired link. Without that, the copy might be looked at after the pairing and go
        // out.
        early.setAuxiliaryController(controller);
        early.send(copyOf("/before-pairing-too"));
        early.shutdown();
    }

    phone.send({carrying({pairingAs(1, kPlayer, true)})});
    ASSERT_TRUE(eventually([&] { return controller->should_send_sniffed_data_to_hc(); }));
    sniffer.send(copyOf("/api/profiles/me"));
    const GameToPhone message = frameWith(phone, GAME_TO_PHONE_SNIFFER);
    ASSERT_EQ(message.game_to_phone_command_size(), 1);
    EXPECT_EQ(message.game_to_phone_command(0).sniffed_data().http_request().url(), "/api/profiles/me");
    // Goes over all frames because a copy from before the pairing could have ridden in any of
    // them, not just in the one found above.
    for (const auto& command : commandsIn(phone.received())) {
        if (command.command_type() == GAME_TO_PHONE_SNIFFER) {
            EXPECT_EQ(command.sniffed_data().http_request().url(), "/api/profiles/me");
        }
    }

    phone.close();
    ASSERT_TRUE(eventually([&] { return !controller->connected_; }));
    // Permission to send copies ends with the connection. After a reconnect the phone has to pair
    // and ask again, unless the controller was made with the flag set.
    EXPECT_FALSE(controller->should_send_sniffed_data_to_hc()) << "back to the constructor's flag";
    EXPECT_FALSE(controller->paired_);
}

TEST_F(CompanionLinkTest, MotionSamplesAreHeldForTheGame) {
    CompanionPhone phone;
    auto controller = connectedTo(phone);
    Motion motion;
    motion.gyroX = -1;
    EXPECT_FALSE(controller->motion_data(motion));
    EXPECT_EQ(motion.gyroX, -1) << "untouched before any sample";
    // A pop that finds nothing must leave the caller's pointer as it was; comparing the address
    // would show both a reset and a replacement.
    std::shared_ptr<const PhoneToGameCommand> untouched = std::make_shared<PhoneToGameCommand>();
    const auto* before = untouched.get();
    EXPECT_FALSE(controller->pop_phone_to_game_command(untouched));
    EXPECT_EQ(untouched.get(), before);

    // Each field gets its own value, from value to value + 5, so that swapped axes would be
    // noticed. Without the first accelerometer field the sample counts as incomplete.
    auto sample = [](double timestamp, float value, bool withAccelerometer = true) {
        PhoneToGame message;
        if (withAccelerometer) message.set_accelerometer_x(value);
        message.set_accelerometer_y(value + 1);
        message.set_accelerometer_z(value + 2);
        message.set_gyro_x(value + 3);
        message.set_gyro_y(value + 4);
        message.set_gyro_z(value + 5);
        message.set_gyro_timestamp(timestamp);
        return message;
    };
    // Every message needs a command with a higher number than the last, or the controller would
    // drop the command and the wait below would fail.
    uint32_t marker = 0;
    // Adds a command to the message that carries the sample and waits until it can be popped, so
    // the sample has been dealt with before the test reads it. The ASSERT leaves just this lambda,
    // not the test.
    auto sendAndSettle = [&](PhoneToGame message) {
        *message.add_commands() = phoneCommand(++marker, WAVE);
        phone.send({message});
        ASSERT_TRUE(nextCommand(*controller));
    };

    sendAndSettle(sample(10, 1));
    // Of these four samples only the first may stay. The next has the same timestamp 10, the third
    // an older one, and the fourth is newer but incomplete.
    sendAndSettle(sample(10, 50));               // not newer
    sendAndSettle(sample(5, 60));                // older
    sendAndSettle(sample(20, 70, false));        // no accelerometer
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(controller->motion_data(motion)) << "reading does not use the sample up";
        EXPECT_EQ(motion.accelerometerX, 1);
        EXPECT_EQ(motion.accelerometerY, 2);
        EXPECT_EQ(motion.accelerometerZ, 3);
        EXPECT_EQ(motion.gyroX, 4);
        EXPECT_EQ(motion.gyroY, 5);
        EXPECT_EQ(motion.gyroZ, 6);
        EXPECT_EQ(motion.gyroTimestamp, 10);
    }
    // Timestamp 11 is newer than the held 10 but older than the 20 of the rejected sample. That it
    // is taken shows that a rejected sample does not move the time to compare with.
    sendAndSettle(sample(11, 80));
    ASSERT_TRUE(controller->motion_data(motion));
    EXPECT_EQ(motion.accelerometerX, 80);
    EXPECT_EQ(motion.gyroTimestamp, 11);

    controller->stop();
    // Stopping discards the held sample, so a later session cannot read motion data of an earlier
    // one.
    EXPECT_FALSE(controller->motion_data(motion));
}

TEST_F(CompanionLinkTest, PhoneDescriptionReachesStatisticsOncePerConnection) {
    CompanionPhone phone;
    auto controller = connectedTo(phone);
    // Builds a command whose packet is itself a serialized message, with just the app version
    // filled in. The controller reads that inner message and still passes the command on to the
    // game.
    auto packet = [](uint32_t sequence, const std::string& version) {
        auto command = phoneCommand(sequence, PHONE_TO_GAME_PACKET);
        GamePacket gamePacket;
        gamePacket.mutable_clientinfo()->set_appversion(version);
        command.set_game_packet(gamePacket.SerializePartialAsString());
        return command;
    };
    auto unreadable = phoneCommand(1, PHONE_TO_GAME_PACKET);
    unreadable.set_game_packet(std::string("\xff\xff", 2));
    phone.send({carrying({unreadable, packet(2, "1.0"), packet(3, "2.0")})});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(nextCommand(*controller)) << "every packet reaches the game";
    EXPECT_TRUE(log.contains("[ERROR] Auxiliary Controller failed to parse GamePacket message"));
    // The first packet that can be read wins: the unreadable one before it does not use up the
    // single chance, and 2.0 comes too late on this connection.
    EXPECT_EQ(statistics->getSample().phoneClient.appversion(), "1.0");
    EXPECT_EQ(AuxiliaryControllerStatistics::hcInfoToJson(statistics->getSample().phoneClient)["appVersion"], "1.0");

    phone.close();
    ASSERT_TRUE(eventually([&] { return !controller->connected_; }));
    controller->reconnect(plain(phone.port()));
    ASSERT_TRUE(eventually([&] { return controller->connected_.load(); }));
    // The phone sends on its newest connection, which exists once its own accept has run.
    ASSERT_TRUE(eventually([&] { return phone.connections() == 2; }));
    // A new connection may describe a different phone, so 3.0 replaces 1.0. The command has number
    // 1 again because the count begins anew.
    phone.send({carrying({packet(1, "3.0")})});
    ASSERT_TRUE(eventually([&] { return statistics->getSample().phoneClient.appversion() == "3.0"; }));
}

TEST_F(CompanionLinkTest, WholeMessagesCarryTheGameState) {
    CompanionPhone phone;
    auto loop = std::make_shared<EventLoop>();
    auto controller = makeController(kPlayer, false, std::make_shared<FixedWorldClock>(loop));
    // Set before the start, so that the first message already carries them and the loop at the end
    // can expect the same values in the later frames.
    controller->teleporting_allowed_ = true;
    controller->use_metric_ = true;
    controller->start(plain(phone.port()));
    ASSERT_EQ(phone.waitForFrames(1).size(), 1u);

    // Each of the four calls that follow sends a whole message at once, so frames 1 to 4 hold the
    // world change, the player state, the profile and the rider list, in that order. Frame 0 is
    // the idle message, sent while the world id was still 0.
    controller->handleWorldIdChange(17);
    PlayerState state;
    state.set_player_id(kPlayer);
    state.set_distance_covered(1234);
    controller->send_player_state(state);
    PlayerProfile profile;
    profile.set_player_id(kPlayer);
    profile.set_first_name("Ada");
    profile.set_email_address("ada@example.test");
    profile.set_date_of_birth_in_m_d_y("01-02-1990");
    controller->send_player_profile(profile);
    std::list<RiderListEntry> riders(2);
    riders.front().set_player_id(1);
    riders.back().set_player_id(2);
    controller->send_rider_list_entries(riders);

    const auto frames = phone.waitForFrames(5);
    ASSERT_GE(frames.size(), 5u);
    EXPECT_EQ(frames[1].message.world_id(), 17);
    // Content goes out with its own message only. The world id, in contrast, is kept and repeated
    // in all later messages.
    EXPECT_FALSE(frames[1].message.has_player_state());
    EXPECT_EQ(frames[2].message.player_state().distance_covered(), 1234u);
    const PlayerProfile& sent = frames[3].message.player_profile();
    EXPECT_EQ(sent.first_name(), "Ada");
    // Personal fields are taken out of the profile before it leaves the game, while the first name
    // is kept. Both fields were set above, so their absence is the controller's doing.
    EXPECT_FALSE(sent.has_email_address());
    EXPECT_FALSE(sent.has_date_of_birth_in_m_d_y());
    ASSERT_EQ(frames[4].message.rider_list_entry_size(), 2);
    EXPECT_EQ(frames[4].message.rider_list_entry(0).player_id(), 1);
    EXPECT_EQ(frames[4].message.rider_list_entry(1).player_id(), 2);
    for (std::size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(frames[i].message.world_id(), 17);
        EXPECT_EQ(frames[i].message.player_id(), kPlayer);
        EXPECT_EQ(frames[i].message.world_time(), 987654321u);
        EXPECT_TRUE(frames[i].message.teleporting_allowed());
        EXPECT_TRUE(frames[i].message.use_metric());
        EXPECT_FALSE(frames[i].message.video_ready_to_save());
    }
}

TEST_F(CompanionLinkTest, ImageAndVideoUploadsAreChecked) {
    CompanionPhone phone;
    qavra::test::TempDir folder;
    qavra::test::writeFile(folder / "shot.png", std::string("\x89PNG\x00\x01", 6));
    auto controller = connectedTo(phone);

    EXPECT_EQ(controller->send_image_to_mobile_app((folder / "missing.png").string(), "missing"),
              NetworkRequestOutcome::ERROR_READING_FILE);
    EXPECT_TRUE(log.contains("[ERROR] Activity Upload failed to read image file"));
    EXPECT_EQ(controller->send_image_to_mobile_app((folder / "shot.png").string(), "shot"), NetworkRequestOutcome::OK);
    // One that a message can just carry goes; one that no message could carry is refused at once.
    qavra::test::writeFile(folder / "large.png", std::string(65000, 'l'));
    EXPECT_EQ(controller->send_image_to_mobile_app((folder / "large.png").string(), "large"),
              NetworkRequestOutcome::OK);
    // 70000 bytes exceed the 65534 a message may have, so no split of the queue could ever deliver
    // the command. The caller is told at once and the command does not stay in the queue to block
    // those behind it.
    qavra::test::writeFile(folder / "huge.png", std::string(70000, 'i'));
    EXPECT_EQ(controller->send_image_to_mobile_app((folder / "huge.png").string(), "huge"),
              NetworkRequestOutcome::INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("[ERROR] Auxiliary Controller dropping command 5: too large for any message"));

    struct Case {
        std::string chunk;
        uint64_t total;
        uint64_t offset;
        NetworkRequestOutcome expected;
    };
    // The total has to fit 32 bits: 4294967295 passes and 4294967296 does not. Offset plus size
    // may reach the total but not pass it: 7 + 3 is 10 and passes, 8 + 3 is 11 and fails. The
    // offset UINT64_MAX - 1 plus 3 wraps round to 1, so a check that simply adds the two would let
    // it through.
    for (const auto& c : std::vector<Case>{{"", 10, 0, NetworkRequestOutcome::INVALID_ARGUMENT},
                                           {"abc", 4294967296ULL, 0, NetworkRequestOutcome::INVALID_ARGUMENT},
                                           {"abc", 10, 8, NetworkRequestOutcome::INVALID_ARGUMENT},
                                           {"abc", 10, UINT64_MAX - 1, NetworkRequestOutcome::INVALID_ARGUMENT},
                                           {"abc", 10, 7, NetworkRequestOutcome::OK},
                                           {"abc", 4294967295ULL, 0, NetworkRequestOutcome::OK}}) {
        EXPECT_EQ(controller->send_video_chunk_to_mobile_app(c.chunk, c.total, c.offset, "clip"), c.expected)
            << c.chunk << " " << c.total << " " << c.offset;
    }
    // Sends what is queued and marks the end: once this packet is the last command the phone has,
    // any wrongly queued upload would have arrived before it.
    controller->send_game_packet("flush", true);
    std::vector<GameToPhoneCommand> commands;
    ASSERT_TRUE(eventually([&] {
        commands = commandsIn(phone.received());
        return !commands.empty() && commands.back().command_type() == GAME_TO_PHONE_PACKET;
    }));
    // Two images, two video chunks and the flush packet.
    ASSERT_EQ(commands.size(), 5u) << "refused uploads queue nothing";
    EXPECT_EQ(commands[0].command_type(), GAME_TO_PHONE_SEND_IMAGE);
    EXPECT_EQ(commands[0].uploaded_image(), std::string("\x89PNG\x00\x01", 6));
    EXPECT_EQ(commands[0].uploaded_image_name(), "shot");
    EXPECT_EQ(commands[1].uploaded_image().size(), 65000u);
    EXPECT_EQ(commands[2].command_type(), GAME_TO_PHONE_SEND_VIDEO);
    EXPECT_EQ(commands[2].uploaded_image(), "abc");
    EXPECT_EQ(commands[2].uploaded_image_name(), "clip");
    EXPECT_EQ(commands[2].uploaded_video_total_size(), 10u);
    EXPECT_EQ(commands[2].uploaded_video_chunk_size(), 7u) << "the chunk's offset";
    EXPECT_EQ(commands[3].uploaded_video_total_size(), 4294967295u);
    EXPECT_TRUE(log.contains("Video total size is too large clip, total=4294967296, max=4294967295"));
    EXPECT_TRUE(log.contains("Video chunk eclipses total size clip, chunk=3, offset=8, total=10"));
}

TEST_F(CompanionLinkTest, LinkUnderAnotherProtocolRefusesTcpOnlyContent) {
    CompanionPhone phone;
    auto controller = makeController();
    // start ignores an address with UDP, so the controller is first started with a TCP address
    // that is refused. It then waits for a reconnect, which does accept the UDP address and still
    // connects over TCP.
    controller->start(plain(closed.port()));
    ASSERT_TRUE(nextCommand(*controller));
    auto address = plain(phone.port());
    address.ip_protocol = UDP;
    controller->reconnect(address);
    ASSERT_EQ(phone.waitForFrames(1).size(), 1u) << "the link itself is always TCP";

    // The refusal goes by the protocol named in the address and not by the file, which exists and
    // can be opened.
    EXPECT_EQ(controller->send_image_to_mobile_app("/dev/null", "x"), NetworkRequestOutcome::TCP_PAIRING_NOT_SUPPORTED);
    EXPECT_EQ(controller->send_video_chunk_to_mobile_app("abc", 10, 0, "clip"),
              NetworkRequestOutcome::TCP_PAIRING_NOT_SUPPORTED);
    controller->send_social_player_action(SocialPlayerAction());
    controller->send_game_packet("after", true);
    const GameToPhone message = frameWith(phone, GAME_TO_PHONE_PACKET);
    ASSERT_EQ(message.game_to_phone_command_size(), 1) << "the social action is left out";
    // The packet has number 2 although it is the only command in the message: a command that is
    // left out still uses up its number, so the phone sees a gap and no repeated number.
    EXPECT_EQ(message.game_to_phone_command(0).sequence_number(), 2u);
}

TEST_F(CompanionLinkTest, StopThenStartGoesOnCounting) {
    CompanionPhone phone;
    auto controller = connectedTo(phone);
    phone.send({carrying({pairingAs(1, kPlayer, false)})});
    ASSERT_TRUE(eventually([&] { return controller->paired_.load(); }));
    // Stopping clears the connected and paired states before it returns, so both are checked
    // without waiting. The phone learns of the closed connection a little later, hence the wait
    // there.
    controller->stop();
    EXPECT_TRUE(controller->stopped_);
    EXPECT_FALSE(controller->connected_);
    EXPECT_FALSE(controller->paired_);
    EXPECT_TRUE(eventually([&] { return !phone.open(); }));
    EXPECT_TRUE(log.contains("[INFO] Auxiliary Controller stopped"));
    // A second stop must be harmless, since TearDown also stops controllers that a test has
    // stopped itself.
    controller->stop();

    controller->send_clear_power_up_command();  // queued while stopped
    controller->start(plain(phone.port()));
    // The pairing answer took command and message number 1 before the stop. It reached the phone only if its
    // frame was written before the stop, which drops the frames still queued; either way no number comes again.
    std::vector<CompanionPhone::Received> frames;
    ASSERT_TRUE(eventually([&] {
        frames = phone.received();
        return std::any_of(frames.begin(), frames.end(), [](const auto& frame) { return frame.connection == 1; });
    })) << phone.state().toStyledString();
    // Compares neighbours across both connections. Numbers may be skipped, because the stop can
    // drop a message that was already numbered, but they must not fall back or repeat.
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_GT(frames[i].message.sequence_number(), frames[i - 1].message.sequence_number());
    }
    std::vector<CompanionPhone::Received> before;
    std::vector<CompanionPhone::Received> after;
    // Splits the frames by connection, 0 before the stop and 1 after the new start, keeping the
    // order of arrival within each part.
    for (const auto& frame : frames) (frame.connection == 0 ? before : after).push_back(frame);
    const auto answered = commandsIn(before);
    ASSERT_LE(answered.size(), 1u) << phone.state().toStyledString();
    if (!answered.empty()) {
        EXPECT_EQ(answered[0].command_type(), GAME_TO_PHONE_PAIRING_STATUS);
        EXPECT_EQ(answered[0].sequence_number(), 1u);
    }
    ASSERT_FALSE(after.empty());
    // The idle message took number 0 and the pairing answer number 1, so the first message after
    // the restart has at least 2.
    EXPECT_GE(after[0].message.sequence_number(), 2u);
    const auto queued = commandsIn(after);
    ASSERT_EQ(queued.size(), 1u) << "only the command queued while stopped";
    EXPECT_EQ(after[0].message.game_to_phone_command_size(), 1) << "it goes with the first message";
    EXPECT_EQ(queued[0].sequence_number(), 2u);
    EXPECT_EQ(queued[0].command_type(), GAME_TO_PHONE_CLEAR_POWER_UP);
}

TEST_F(CompanionLinkTest, StatisticsCountEveryByteBothWays) {
    CompanionPhone phone;
    auto controller = connectedTo(phone);
    statistics->getSample();  // start a fresh period after the connection's first frame was counted
    // The phone's totals run from its start and include the first message, so the comparison below
    // uses differences. That matches the sample, which counts from the getSample call just before.
    const uint64_t phoneOutBefore = phone.state()["bytes_out"].asUInt64();
    const uint64_t phoneInBefore = phone.state()["bytes_in"].asUInt64();
    phone.send({carrying({phoneCommand(1, WAVE)}), carrying({phoneCommand(2, BELL)})}, "coalesced");
    ASSERT_TRUE(nextCommand(*controller));
    ASSERT_TRUE(nextCommand(*controller));
    controller->send_game_packet(std::string(300, 'x'), true);
    // Waits until the packet has reached the phone. Reading the phone's total earlier could miss
    // bytes that the game has already counted as sent.
    ASSERT_TRUE(frameWith(phone, GAME_TO_PHONE_PACKET).IsInitialized());
    // Stops first, so that no keep-alive message goes out between reading the sample and reading
    // the phone's totals.
    controller->stop();

    const auto sample = statistics->getSample();
    const auto state = phone.state();
    // What the phone sent is what the game received, and the other way round. The 300 in the last
    // check is the packet alone; the frame around it makes the total larger.
    EXPECT_EQ(sample.bytesIn, state["bytes_out"].asUInt64() - phoneOutBefore);
    EXPECT_EQ(sample.bytesOut, state["bytes_in"].asUInt64() - phoneInBefore);
    EXPECT_GT(sample.bytesOut, 300u);
}

TEST_F(CompanionLinkTest, SendersOnManyThreadsKeepOneSequence) {
    CompanionPhone phone;
    auto controller = connectedTo(phone);
    constexpr int kThreads = 4;
    constexpr int kEach = 40;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&controller, t] {
            for (int i = 0; i < kEach; ++i) {
                // Even rounds send a packet at once. Odd rounds queue a command and then change
                // the world id, which sends a message, so queuing and sending from different
                // threads meet. Either way a round makes exactly one command.
                if (i % 2 == 0) {
                    controller->send_game_packet(std::to_string(t), true);
                } else {
                    controller->send_clear_power_up_command();
                    controller->handleWorldIdChange(t);
                }
            }
        });
    }
    phone.send({carrying({phoneCommand(1, WAVE)}), carrying({phoneCommand(2, BELL)})}, "split");
    // All threads have finished before the last packet is made, so that packet gets the highest
    // number and its arrival means the others are there too.
    for (auto& sender : senders) sender.join();
    controller->send_game_packet("last", true);
    ASSERT_TRUE(nextCommand(*controller));
    ASSERT_TRUE(nextCommand(*controller));

    std::vector<CompanionPhone::Received> frames;
    ASSERT_TRUE(eventually([&] {
        frames = phone.received();
        const auto commands = commandsIn(frames);
        return !commands.empty() && commands.back().game_packet() == "last";
    }));
    // Position and number have to agree for messages and commands alike. A gap, a repeat or a swap
    // between numbering and writing would break the match at that index.
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].message.sequence_number(), i);
    const auto commands = commandsIn(frames);
    // 4 threads with 40 rounds each give 160 commands, and the last packet makes 161. The world
    // changes add messages but no commands.
    ASSERT_EQ(commands.size(), static_cast<std::size_t>(kThreads * kEach + 1));
    for (std::size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(commands[i].sequence_number(), i + 1);
}

TEST_F(CompanionLinkTest, KeyedAddressEncryptsBothWays) {
    struct Case {
        const char* name;
        std::string key;       // as the address carries it
        std::string phoneKey;  // the 16 bytes the phone uses
    };
    const std::string sixteen = qavra::test::fromHex(kKeyHex);
    // Both controllers use one key, as a phone keeps its key across game sessions: the second goes on with the
    // connection ids after the first one's instead of sealing under the same IVs again.
    const std::vector<Case> cases{
        {"first controller", sixteen, kKeyHex},
        {"second controller, same key", sixteen, kKeyHex},
        {"32-byte key: its first 16 bytes", sixteen + qavra::test::fromHex(kKeyHex), kKeyHex},
    };
    // Collected over all cases and both connections of each, because the key stays the same
    // throughout and an IV must not come twice under one key.
    std::vector<std::string> ivs;
    for (const auto& c : cases) {
        CompanionPhone phone(c.phoneKey);
        auto controller = makeController();
        controller->start(secure(phone.port(), c.key));
        const auto frames = phone.waitForFrames(1);
        ASSERT_EQ(frames.size(), 1u) << c.name << ": " << phone.state()["errors"];
        EXPECT_EQ(frames[0].message.player_id(), kPlayer) << c.name;
        EXPECT_TRUE(log.contains(":" + std::to_string(phone.port()) + " (secure)")) << c.name;

        // Cut into pieces, so that the encrypted frames too have to be put together again before
        // they can be decoded.
        phone.send({carrying({phoneCommand(1, WAVE)}), carrying({phoneCommand(2, BELL)})}, "split");
        auto first = nextCommand(*controller);
        auto second = nextCommand(*controller);
        ASSERT_TRUE(first && second) << c.name;
        EXPECT_EQ(second->command_type(), BELL);

        // A new connection has a new connection id; both ends start their counters again.
        phone.close();
        ASSERT_TRUE(eventually([&] { return !controller->connected_; }));
        controller->reconnect(secure(phone.port(), c.key));
        // Waits for a frame on the second connection, numbered 1. Its arrival shows that the phone
        // could decode the first message under the new connection id.
        ASSERT_TRUE(eventually([&] {
            const auto all = phone.received();
            return !all.empty() && all.back().connection == 1;
        })) << c.name;
        phone.send({carrying({phoneCommand(1, TOAST)})});
        std::shared_ptr<const PhoneToGameCommand> command;
        // The hang-up before the reconnect left a status report in the queue. The loop skips it
        // and ends on the phone's command, or on null after a time-out.
        do {
            command = nextCommand(*controller);
        } while (command && command->command_type() == CONNECTION_STATUS);
        ASSERT_TRUE(command) << c.name;
        EXPECT_EQ(command->command_type(), TOAST);
        EXPECT_TRUE(phone.state()["errors"].empty()) << c.name << ": " << phone.state()["errors"];
        EXPECT_TRUE(statistics->getSample().encryptionEnabled);
        controller->stop();
        for (const auto& frame : phone.received()) ivs.push_back(frame.iv);
    }
    // A set drops repeats, so equal sizes mean that all the IVs differ.
    EXPECT_EQ(std::set<std::string>(ivs.begin(), ivs.end()).size(), ivs.size()) << "an IV came twice";
    // Three cases with two connections each, and at least the first message on every connection.
    EXPECT_GE(ivs.size(), 6u);
}

// A key the phone could not have made is never used padded or dropped for a plaintext link.
TEST_F(CompanionLinkTest, UnusableKeyIsRefusedWithoutConnecting) {
    struct Case {
        const char* name;
        std::string key;
    };
    const std::vector<Case> cases{
        {"shorter", std::string("\x07\x08\x09", 3)},
        {"all zero", std::string(16, '\0')},
        {"all zero where it is used", std::string(16, '\0') + qavra::test::fromHex(kKeyHex)},
    };
    for (const auto& c : cases) {
        CompanionPhone phone(kKeyHex);
        CompanionPhone plaintextPhone;
        auto controller = makeController();
        AuxiliaryControllerAddress address = secure(phone.port(), c.key);
        // The plain slot leads to a phone that really listens. If the controller fell back to an
        // unencrypted link, this phone would count a connection and the test would notice.
        address.ip_port = static_cast<uint32_t>(plaintextPhone.port());
        // The cases share one log, so the lines of the case before are removed; otherwise the wait
        // for the refusal would be satisfied at once.
        log.take();
        controller->start(address);
        EXPECT_TRUE(eventually([&] { return log.contains("refusing phone address with an unusable secret key"); }))
            << c.name;
        EXPECT_FALSE(log.contains("(secure)")) << c.name;
        EXPECT_FALSE(controller->connected_) << c.name;
        EXPECT_EQ(phone.connections(), 0) << c.name;
        EXPECT_EQ(plaintextPhone.connections(), 0) << c.name;
        EXPECT_FALSE(statistics->getSample().encryptionEnabled) << c.name;
        // The refusal reaches the game as a connection status with EACCES, and the other checks
        // show that neither phone was contacted.
        const auto status = nextCommand(*controller);
        ASSERT_TRUE(status) << c.name;
        EXPECT_EQ(status->command_type(), CONNECTION_STATUS) << c.name;
        EXPECT_EQ(status->connection_status().code(), EACCES) << c.name;
        controller->stop();
    }
}

TEST_F(CompanionLinkTest, UndecodableFrameEndsAnEncryptedLink) {
    CompanionPhone phone(kKeyHex);
    auto controller = makeController();
    controller->start(secure(phone.port(), qavra::test::fromHex(kKeyHex)));
    ASSERT_EQ(phone.waitForFrames(1).size(), 1u);
    // Starts a fresh period, so the sample further down counts the errors from here on.
    statistics->getSample();
    // The prefix is right, 00 00 00 0a for ten bytes, so the frame is read in full and fails in
    // decoding, not in the length check.
    phone.sendRaw(std::string("\x00\x00\x00\x0a", 4) + std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10));
    ASSERT_TRUE(eventually([&] { return !phone.open(); }));
    EXPECT_FALSE(controller->connected_);
    EXPECT_TRUE(log.contains("[ERROR] Auxiliary Controller failed to decode message: "));
    EXPECT_EQ(statistics->getSample().encryptionToJson()["decodeErrorCount"].asUInt(), 1u);
    std::shared_ptr<const PhoneToGameCommand> none;
    EXPECT_FALSE(controller->pop_phone_to_game_command(none)) << "a bad frame is no link error";
}

TEST_F(CompanionLinkTest, CodecThatCannotOpenAConnectionDropsEveryFrame) {
    CompanionPhone phone;
    // The plain phone never gets as far as decrypting: with this codec no frame leaves the game,
    // so just the connection itself matters.
    auto controller = makeController(kPlayer, false, nullptr, std::make_unique<BrokenCodec>());
    auto address = secure(phone.port(), "0123456789abcdef");
    controller->start(address);
    ASSERT_TRUE(eventually([&] { return controller->connected_.load(); }));
    // Each sample holds the errors since the previous one.
    std::map<std::string, uint32_t> errors;
    // Reading a sample starts a new period, so the counts of several reads have to be added up.
    // The map begins each name at zero.
    auto tally = [&] {
        const auto encryption = statistics->getSample().encryptionToJson();
        for (const char* name : {"newConnectionErrorCount", "encodeErrorCount", "decodeErrorCount"}) {
            errors[name] += encryption[name].asUInt();
        }
    };
    controller->send_game_packet("lost", true);
    // The idle message and the packet; the packet may still be on its way when the idle one has failed.
    ASSERT_TRUE(eventually([&] {
        tally();
        return errors["encodeErrorCount"] >= 2;
    }));
    EXPECT_TRUE(log.contains("[ERROR] Auxiliary Controller failed to encode message: connection id not defined"));
    EXPECT_TRUE(log.contains("[ERROR] Auxiliary Controller failed to get new connection: EVP_CIPHER_CTX_new"));
    EXPECT_TRUE(controller->connected_) << "the connection is used all the same";

    // No frame reaches the phone; it sends once its own accept has run.
    ASSERT_TRUE(eventually([&] { return phone.connections() == 1; }));
    // The phone's frame reaches the game, whose codec fails to decode it. That ends the link,
    // although the failures to encode before it did not.
    phone.send({carrying({phoneCommand(1, WAVE)})});
    ASSERT_TRUE(eventually([&] { return !phone.open(); }));
    tally();
    // One connection was made, so there is one error of this kind, however many frames failed to
    // encode under it.
    EXPECT_EQ(errors["newConnectionErrorCount"], 1u);
    EXPECT_EQ(errors["decodeErrorCount"], 1u);
    EXPECT_TRUE(phone.received().empty());
}

TEST_F(CompanionLinkTest, CopiesQueuedWhileTheLinkIsDownStayBoundedAndFitThePhone) {
    CompanionPhone phone;
    // The flag lets copies through without a pairing, so they can pile up before there is any
    // link.
    auto controller = makeController(kPlayer, /*sniff=*/true);
    // No link yet: 5,000 copies of about 1 KB wait, and among the newest one that no message could carry.
    constexpr uint32_t kCopies = 5000;
    constexpr uint32_t kHuge = 4990;
    for (uint32_t i = 1; i <= kCopies; ++i) {
        auto copy = std::make_shared<GameToPhoneSniffedData>();
        // The number in the path identifies a copy after the transfer, and the length decides
        // whether it fits: 1000 characters do, 70000 do not fit into the 65534 bytes of a message.
        copy->mutable_http_request()->set_url("/copy/" + std::to_string(i) + "/" +
                                              std::string(i == kHuge ? 70000 : 1000, 'x'));
        controller->send_sniffed_data(copy);
    }
    controller->start(plain(phone.port()));

    const uint32_t kept = AuxiliaryController::MAX_PENDING_COMMANDS;
    std::vector<GameToPhoneCommand> copies;
    ASSERT_TRUE(eventually([&] {
        copies = commandsIn(phone.received());
        // One less than the bound, because the copy that is too large is among the newest and is
        // left out when the queue is sent.
        return copies.size() >= kept - 1;
    }));
    const auto state = phone.state();
    EXPECT_EQ(state["errors"].size(), 0u) << state["errors"];
    EXPECT_TRUE(state["open"].asBool()) << "the phone kept the link";
    EXPECT_EQ(state["connections"].asInt(), 1);
    // The queue is larger than a single message may be, so it has to be spread over several, none
    // of them above the limit at which the phone would end the link.
    for (const auto& frame : phone.received()) EXPECT_LE(frame.message.ByteSizeLong(), 65534u);

    // The newest copies, in order, without the one too large to send.
    ASSERT_EQ(copies.size(), kept - 1);
    // The oldest copies went first. With a bound of 1000, for instance, the queue would hold 4001
    // to 5000, and 5000 - 1000 + 1 gives 4001.
    uint32_t expected = kCopies - kept + 1;
    for (const auto& copy : copies) {
        // The oversized copy had taken number 4990 before it was dropped, so the sequence goes
        // from 4989 to 4991.
        if (expected == kHuge) ++expected;
        EXPECT_EQ(copy.sequence_number(), expected);
        // The slash after the number belongs to the comparison: without it "/copy/499" would also
        // match copy 4990. Searching backwards from position 0 tests for a prefix.
        EXPECT_EQ(copy.sniffed_data().http_request().url().rfind("/copy/" + std::to_string(expected) + "/", 0), 0u);
        ++expected;
    }
    // kCopies - kept were pushed out by newer ones, and the one that was too large is added to
    // them.
    EXPECT_EQ(controller->dropped_pending_commands(), kCopies - kept + 1);
    EXPECT_TRUE(log.contains("Auxiliary Controller dropping command 14: too large for any message"));
}

namespace {

// A phone that takes the link and never reads it, nor sends anything.
struct DeafPhone {
    // Comes first because the acceptor and the socket are built on it and have to be destroyed
    // before it.
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor{context};
    asio::ip::tcp::socket link{context};

    DeafPhone() {
        acceptor.open(asio::ip::tcp::v4());
        // Inherited by the link: what the phone does not read stays with the game, not in this socket.
        acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
        // Port 0 lets the system choose a free one; port() then tells which, so it can be asked
        // only after this.
        acceptor.bind({asio::ip::address_v4::loopback(), 0});
        acceptor.listen();
    }
    int port() const { return acceptor.local_endpoint().port(); }
};

// The most the system lets a TCP socket's send buffer grow to.
std::size_t sendBufferLimit() {
    // The file holds three numbers, the smallest, the initial and the largest size in bytes. If it
    // cannot be read the result is 0, and the callers then add just their fixed margins.
    std::ifstream settings("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t least = 0, initial = 0, most = 0;
    settings >> least >> initial >> most;
    return most;
}

}  // namespace

// A phone that does not read what the game sends it: past the bound, or once a write has waited on a phone that
// sends nothing either for the stall time-out, the frame fails as a write does: the game hears why and the link
// goes down.
TEST_F(CompanionLinkTest, PhoneThatNeverReadsIsDroppedByTheBoundOrTheStallTimeOut) {
    struct Case {
        const char* what;
        std::chrono::milliseconds stallTimeout;
        std::size_t bytes;  // sent in all, at most: the link may go down before
        std::errc expected;
    };
    // Each packet rides in a message of its own, nearly the largest the phone takes.
    const std::string packet(60000, 'g');
    // Bytes the controller holds for a slow phone. What the kernel's buffers take comes on top,
    // which is why the first case adds both and 2 MiB more before it expects the bound to be
    // passed.
    const std::size_t bound = AuxiliaryController::MAX_QUEUED_BYTES;
    const std::vector<Case> cases = {
        {"past the bound and whatever the socket buffers take", AuxiliaryController::STALL_TIMEOUT,
         bound + sendBufferLimit() + 2 * 1024 * 1024, std::errc::no_buffer_space},
        {"more than the socket buffers take, less than the bound", std::chrono::seconds(1),
         sendBufferLimit() + 1024 * 1024, std::errc::timed_out},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The stall case must stay below the bound, or the bound could end the link first with the
        // other error. The margin of 1 MiB leaves room for what the frames add to the packets.
        if (c.expected == std::errc::timed_out && c.bytes + 1024 * 1024 > bound) {
            GTEST_SKIP() << "socket buffers this large leave no room under the bound";
        }
        DeafPhone phone;
        auto controller = makeController();
        // Set before the start, so that the first write is already timed by it. The bound case
        // keeps the normal time-out and should fail through the amount alone.
        controller->set_stall_timeout(c.stallTimeout);
        controller->start(plain(phone.port()));
        phone.acceptor.accept(phone.link);
        ASSERT_TRUE(eventually([&] { return controller->connected_.load(); }));
        // Ends as soon as the link drops, since later packets would only be queued for a
        // connection that is gone. For the 2 MiB margin alone this makes 35 packets of 60000
        // bytes.
        for (std::size_t sent = 0; sent < c.bytes && controller->connected_; sent += packet.size()) {
            controller->send_game_packet(packet, true);
        }
        const auto status = nextCommand(*controller);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->command_type(), CONNECTION_STATUS);
        const auto expected = std::make_error_code(c.expected);
        EXPECT_EQ(status->connection_status().code(), static_cast<uint32_t>(expected.value()));
        // The status may be popped before this thread sees the flag change, so the flag is awaited
        // and not read once.
        EXPECT_TRUE(eventually([&] { return !controller->connected_; }));
        EXPECT_TRUE(log.contains("Auxiliary Controller failed to send data: '" + expected.message() + "'"));
    }
}

TEST_F(CompanionLinkTest, PhoneCommandsTheGameDoesNotTakeStayBounded) {
    CompanionPhone phone;
    auto controller = connectedTo(phone);
    const uint32_t total = AuxiliaryController::MAX_PHONE_TO_GAME_COMMANDS + 500;
    std::vector<PhoneToGame> messages;
    // Packs a hundred commands into a message to keep the frames few. The numbers run without a
    // gap, 1 to 100, then 101 to 200, and the inner check ends the last message at total.
    for (uint32_t sequence = 1; sequence <= total; sequence += 100) {
        PhoneToGame message;
        for (uint32_t s = sequence; s < sequence + 100 && s <= total; ++s) *message.add_commands() = phoneCommand(s, WAVE);
        messages.push_back(message);
    }
    phone.send(messages);
    // Waiting for exactly 500 dropped also means that every command has arrived, because total is
    // the bound plus 500 and the test takes none before this.
    ASSERT_TRUE(eventually([&] { return controller->dropped_phone_to_game_commands() == 500; }));
    std::vector<uint32_t> taken;
    std::shared_ptr<const PhoneToGameCommand> command;
    while (controller->pop_phone_to_game_command(command)) taken.push_back(command->sequence_number());
    // What is left is the newest part: 1 to 500 went, so the first one taken is 501 and the last
    // is total.
    ASSERT_EQ(taken.size(), AuxiliaryController::MAX_PHONE_TO_GAME_COMMANDS);
    EXPECT_EQ(taken.front(), 501u) << "the oldest went";
    EXPECT_EQ(taken.back(), total);
    // One line per doubling of the count: the 256th drop is logged, the 3rd and the last (500th) are not.
    EXPECT_TRUE(log.contains("phone commands not taken by the game, dropped the oldest (256 so far)"));
    EXPECT_FALSE(log.contains("phone commands not taken by the game, dropped the oldest (3 so far)"));
    EXPECT_FALSE(log.contains("phone commands not taken by the game, dropped the oldest (500 so far)"));
}

// The connection ids of a phone's key are recorded before the link uses them; where they cannot be, no link is
// made and the game hears why.
TEST_F(CompanionLinkTest, NoLinkWhileItsConnectionIdCannotBeRecorded) {
    // A plain file stands where a folder is needed. Creating anything below it fails with ENOTDIR,
    // which works even for a user whom file permissions would not stop.
    qavra::test::writeFile(home.path() / "config-file", "a file where the library's folder would go");
    // Points the library's configuration folder at that file, inside the home the fixture made for
    // this test.
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (home.path() / "config-file").c_str(), 1), 0);
    CompanionPhone phone(kKeyHex);
    auto controller = makeController();
    controller->start(secure(phone.port(), qavra::test::fromHex(kKeyHex)));

    const auto status = nextCommand(*controller);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->command_type(), CONNECTION_STATUS);
    EXPECT_EQ(status->connection_status().code(), ENOTDIR);
    EXPECT_EQ(status->connection_status().message(), std::make_error_code(std::errc::not_a_directory).message());
    EXPECT_TRUE(log.contains("[ERROR] Auxiliary Controller cannot record the link's connection id: "));
    EXPECT_FALSE(log.contains("(secure)"));
    EXPECT_FALSE(controller->connected_);
    // The id is recorded before connecting, so the failure must leave the phone without any
    // contact at all. It is counted as an error in opening a connection.
    EXPECT_EQ(phone.connections(), 0);
    EXPECT_EQ(statistics->getSample().encryptionToJson()["newConnectionErrorCount"].asUInt(), 1u);
}

// A link without a key seals nothing: however often it connects it leaves the store of connection ids as it
// was, and a store that cannot be written is no error of its. A keyed link still records its ids there.
TEST_F(CompanionLinkTest, OnlyKeyedLinksRecordConnectionIds) {
    struct Case {
        const char* name;
        bool keyed;
        bool keyedLinkBefore;  // a keyed link of the same home ran first
        bool storeUnwritable;
    };
    const std::vector<Case> cases{
        {"plaintext", false, false, false},
        {"plaintext after a keyed link", false, true, false},
        {"plaintext, store cannot be written", false, false, true},
        {"keyed", true, false, false},
    };
    const std::string key = qavra::test::fromHex(kKeyHex);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A home for each case, so that the store of one case cannot pass for the work of the
        // next. The fixture's own home is not used here.
        qavra::test::ScopedHome caseHome;
        const auto store = caseHome.path() / ".config" / "Qavra" / "connection-ids.json";
        if (c.storeUnwritable) {
            qavra::test::writeFile(caseHome.path() / "config-file", "a file where the library's folder would go");
            ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (caseHome.path() / "config-file").c_str(), 1), 0);
        }
        // Leaves a store with real content behind, so that the check at the end compares with
        // something that a plain link could have changed.
        if (c.keyedLinkBefore) {
            CompanionPhone keyedPhone(kKeyHex);
            auto keyedController = makeController();
            keyedController->start(secure(keyedPhone.port(), key));
            ASSERT_EQ(keyedPhone.waitForFrames(1).size(), 1u);
            keyedController->stop();
        }
        const bool storedBefore = std::filesystem::exists(store);
        const std::string before = storedBefore ? qavra::test::readFile(store) : "";
        // Confirms the starting point: a store exists exactly when a keyed link ran before.
        // Without this, a comparison of two missing files would prove nothing.
        ASSERT_EQ(storedBefore, c.keyedLinkBefore);

        CompanionPhone phone(c.keyed ? kKeyHex : "");
        const auto address = c.keyed ? secure(phone.port(), key) : plain(phone.port());
        auto controller = makeController();
        // Log and statistics are emptied, because the keyed link before may have written lines or
        // counts of its own.
        log.take();
        statistics->getSample();
        // Three connections of the same controller, as one might not show a write that happens on
        // starting again. The phone numbers them 0, 1 and 2, and a frame on the current one shows
        // that the link was really used.
        for (int connection = 0; connection < 3; ++connection) {
            controller->start(address);
            const bool linked = eventually([&] {
                const auto frames = phone.received();
                return !frames.empty() && frames.back().connection == connection;
            });
            ASSERT_TRUE(linked) << "connection " << connection;
            controller->stop();
        }
        if (c.keyed) {
            const Json::Value marks = qavra::test::parseJsonText(qavra::test::readFile(store));
            // One key makes one entry, whatever the number of connections. Its value is at least 3
            // after three of them, since each needed an id of its own.
            ASSERT_EQ(marks.size(), 1u);
            EXPECT_GE(marks[marks.getMemberNames()[0]].asUInt(), 3u);
        } else if (storedBefore) {
            // Compared byte by byte, so rewriting the file with a changed mark would be noticed as
            // well.
            EXPECT_EQ(qavra::test::readFile(store), before);
        } else {
            EXPECT_FALSE(std::filesystem::exists(store));
        }
        EXPECT_FALSE(log.contains("connection id"));
        EXPECT_FALSE(log.contains("new connection"));
        EXPECT_EQ(statistics->getSample().encryptionToJson()["newConnectionErrorCount"].asUInt(), 0u);
        EXPECT_EQ(phone.connections(), 3);
    }
}

// A connection whose frame counter is spent is given up, and the next one seals under a new connection id.
TEST_F(CompanionLinkTest, SpentFrameCounterEndsTheConnectionAndTheNextHasANewId) {
    CompanionPhone phone(kKeyHex);
    // The phone codec with a frame counter limit that a few frames reach.
    auto controller = makeController(
        kPlayer, false, nullptr, makeHcCompanionCodec(std::make_shared<protocol_encryption::ConnectionIdLedger>(), 3));
    const auto address = secure(phone.port(), qavra::test::fromHex(kKeyHex));
    controller->start(address);
    ASSERT_EQ(phone.waitForFrames(1).size(), 1u);
    // With a limit of 3 the first message uses counter 0 and packets 0 and 1 use counters 1 and 2.
    // Packet 2 finds the counter spent and the link goes down, so ten rounds are more than enough.
    for (int i = 0; i < 10 && controller->connected_; ++i) {
        controller->send_game_packet("packet " + std::to_string(i), true);
        // After packet i the phone should hold i + 2 frames, the first message included. Waiting
        // for them, or for the end of the link, keeps the packets from running ahead of the
        // failure.
        eventually([&] { return phone.received().size() > static_cast<std::size_t>(i) + 1 || !controller->connected_; });
    }
    ASSERT_TRUE(eventually([&] { return !controller->connected_; })) << "the spent connection is given up";
    EXPECT_TRUE(log.contains("Auxiliary Controller failed to encode message: frame counter spent on this connection"));
    EXPECT_EQ(phone.received().size(), 3u) << "counters 0, 1 and 2";

    // The controller is given the same address and key. What changes is the connection id, and
    // with a new id the counter can begin again at 0 without repeating an IV.
    controller->reconnect(address);
    ASSERT_TRUE(eventually([&] {
        const auto frames = phone.received();
        return !frames.empty() && frames.back().connection == 1;
    }));
    const auto frames = phone.received();
    std::set<std::string> ivs;
    for (const auto& frame : frames) ivs.insert(frame.iv);
    EXPECT_EQ(ivs.size(), frames.size()) << "an IV came twice";
    // IV bytes 6-7: the connection id.
    EXPECT_NE(frames.front().iv.substr(12, 4), frames.back().iv.substr(12, 4));
    EXPECT_TRUE(phone.state()["errors"].empty()) << phone.state()["errors"];
}

// The phone keeps its key across game runs. Each run is a process of its own; one is killed while its link
// stands. No run seals under an IV of an earlier one, in either direction.
TEST_F(CompanionLinkTest, GameRunsOneAfterAnotherWithOneKeyNeverRepeatAnIv) {
    CompanionPhone phone(kKeyHex);
    // The command line of the helper program: port and key. The killed run adds --hang to a copy,
    // so that the other runs end by themselves.
    const std::vector<std::string> game{QAVRA_COMPANION_LINK_RUN, std::to_string(phone.port()), kKeyHex};
    // Reads the received frames afresh on every call, so it can be used inside a wait.
    auto framesOn = [&](int connection) {
        std::vector<CompanionPhone::Received> on;
        for (const auto& frame : phone.received()) {
            if (frame.connection == connection) on.push_back(frame);
        }
        return on;
    };
    struct Run {
        const char* name;
        bool killed;
    };
    for (const Run& run : {Run{"killed run", true}, Run{"second run", false}, Run{"third run", false}}) {
        // The phone numbers its connections from 0, so the count before a run is the number that
        // the run's connection will get.
        const int connection = phone.connections();
        if (run.killed) {
            qavra::test::PeerProcess process;
            auto argv = game;
            argv.push_back("--hang");
            process.start(argv);
            // A frame at the phone shows that this run has sealed something under its connection
            // id before it is killed. SIGKILL leaves the program no chance to save anything, so
            // the id must have been recorded earlier.
            ASSERT_TRUE(eventually([&] { return !framesOn(connection).empty(); })) << run.name;
            phone.send({carrying({phoneCommand(1, WAVE)})});
            ::kill(process.pid(), SIGKILL);
            process.stop();
            continue;
        }
        qavra::test::CommandResult result;
        // runCommand returns only when the program has ended, so it runs on a thread of its own
        // while this one plays the phone's part. The result may be read after the join.
        std::thread process([&] { result = qavra::test::runCommand(game); });
        const bool linked = eventually([&] { return !framesOn(connection).empty(); });
        if (linked) {
            phone.send({carrying({phoneCommand(1, WAVE)})});
            // The program answers WAVE with a packet "reply" and then waits for BELL. Waiting for
            // the answer keeps the exchange in step, so that both directions have sealed frames in
            // every run.
            eventually([&] {
                for (const auto& frame : framesOn(connection)) {
                    for (const auto& command : frame.message.game_to_phone_command()) {
                        if (command.game_packet() == "reply") return true;
                    }
                }
                return false;
            });
            phone.send({carrying({phoneCommand(2, BELL)})});
        }
        // Joined before any ASSERT, because leaving the test with a running std::thread would end
        // the whole process. The program gives up by itself after 15 s if the phone stays silent,
        // so the join does come back.
        process.join();
        ASSERT_TRUE(linked) << run.name;
        // 0 means that the program saw the link, WAVE and BELL; each step that timed out would
        // have had an exit code of its own.
        EXPECT_EQ(result.exitCode, 0) << run.name;
    }

    // Both directions are put into one list, because the game and the phone use the same key and
    // an IV of one must not appear at the other either.
    std::vector<std::string> ivs = phone.sentIvs();
    const auto frames = phone.received();
    for (const auto& frame : frames) ivs.push_back(frame.iv);
    EXPECT_EQ(std::set<std::string>(ivs.begin(), ivs.end()).size(), ivs.size()) << "an IV came twice";
    // One command in the killed run and two in each of the other two runs make 5.
    EXPECT_EQ(phone.sentIvs().size(), 5u) << "the phone sealed in every run";
    // At least the first message in the killed run, and a first message and a reply in the other
    // two.
    EXPECT_GE(frames.size(), 5u);
    EXPECT_TRUE(phone.state()["errors"].empty()) << phone.state()["errors"];
    // The marks lie in the library's folder under the home, by digest: the key itself is not there.
    const std::string stored = qavra::test::readFile(home.path() / ".config" / "Qavra" / "connection-ids.json");
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(stored.find(kKeyHex), std::string::npos);
}

}  // namespace
}  // namespace qavra_network
