// Behaviour of single protocol messages that peers and callers rely on: presence, unknown
// fields, field order on the wire and the datagram budget of a player-state update.
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ProtocolTestSupport.h"
#include "qavra_protocol.pb.h"

namespace {

namespace gp = google::protobuf;
namespace qp = qavra::protobuf;
using qavra::test::Wire;

// The relay transport sends an update only when its prefix byte and the message fit a datagram.
constexpr size_t kDatagramLimit = 1492;

// send_time is the one field this message needs: empty input fails, while field 3 with value 0
// parses. The tag byte is 3 << 3 | 0 = 0x18, and the expected string is built with an explicit
// length of 2 because its last byte is NUL.
TEST(WorldSession, ShortestServerMessageIsItsSendTime) {
    qp::ServerToClient m;
    EXPECT_FALSE(m.ParseFromString(""));
    EXPECT_TRUE(m.ParseFromString(Wire().varint(3, 0)));
    qp::ServerToClient built;
    built.set_send_time(0);
    EXPECT_EQ(std::string("\x18\x00", 2), built.SerializeAsString());
    // Without the companion fields the ports and transport read their defaults.
    EXPECT_EQ(21587u, m.auxiliary_controller_ip_port());
    EXPECT_EQ(21588u, m.auxiliary_controller_ip_secure_port());
    EXPECT_EQ(qp::TCP, m.auxiliary_controller_ip_protocol());
    // The reads above return defaults without storing them, so all three fields still count as
    // absent. Code that must know whether a value was sent has to ask has_, since the value alone
    // cannot tell.
    EXPECT_FALSE(m.has_auxiliary_controller_ip_port() || m.has_auxiliary_controller_ip_secure_port() ||
                 m.has_auxiliary_controller_ip_protocol());
}

// 13 and 14 are declared after 16 but are written in number order.
TEST(WorldSession, ServerMessageIsWrittenInFieldNumberOrder) {
    qp::ServerToClient m;
    // The setters run out of number order, with send_time, the lowest number, last. The order of
    // the calls therefore cannot explain the order of the output.
    m.set_auxiliary_controller_ip_protocol(qp::UDP);
    m.set_auxiliary_controller_ip_port(1);
    m.set_number_of_players_in_world(14);
    // Deprecated, so set through reflection rather than its accessor.
    m.GetReflection()->SetUInt64(&m, m.GetDescriptor()->FindFieldByNumber(13), 13);
    m.set_send_time(3);
    // The values of 3, 13 and 14 equal their field numbers, so a swapped pair would show. Field 16
    // is the first to need a two-byte tag, 80 01, since 16 << 3 = 128 no longer fits in seven
    // bits.
    EXPECT_EQ(std::string(Wire().varint(3, 3).varint(13, 13).varint(14, 14).varint(15, 1).varint(16, 1)),
              m.SerializeAsString());
}

TEST(WorldSession, UnusedServerFieldNumbersSurviveACopy) {
    // Numbers 6, 7 and 22 bring three wire types: varint, length-delimited and four-byte fixed.
    // Each becomes one unknown field, hence the count of 3. Unknown fields are written after known
    // ones, and as send_time also has the lowest number, the copy matches the input byte for byte.
    std::string bytes = Wire().varint(3, 1).varint(6, 66).len(7, "seven").fixed32(22, 0x01020304);
    qp::ServerToClient m;
    ASSERT_TRUE(m.ParseFromString(bytes));
    EXPECT_EQ(3, m.unknown_fields().field_count());
    qp::ServerToClient copy;
    copy.CopyFrom(m);
    EXPECT_EQ(bytes, copy.SerializeAsString());
}

// IsInitialized descends into sub-messages. Setting only x creates player_state, and from then on
// its own required player_id is demanded, although the envelope's player_id is set. The error
// string gives the dotted path to the gap.
TEST(WorldSession, ClientMessageWithIncompleteStateIsNotComplete) {
    qp::ClientToServer m;
    m.set_player_id(7);
    m.set_send_time(0);
    m.mutable_player_state()->set_x(1.0f);
    EXPECT_FALSE(m.IsInitialized());
    EXPECT_EQ("player_state.player_id", m.InitializationErrorString());
    m.mutable_player_state()->set_player_id(7);
    EXPECT_TRUE(m.IsInitialized());
}

// The widest regular update: every singular field of the envelope and of the state at its
// longest encoding, plus a generous list of effects.
TEST(WorldSession, LargestUdpUpdateFitsOneDatagram) {
    struct Case {
        const char* what;
        int effects;
    };
    for (auto [what, effects] : std::vector<Case>{{"no effects", 0}, {"32 effects", 32}}) {
        qp::ClientToServer update;
        // INT64_MIN takes ten bytes as a plain int64 and also as a zigzag one, where it maps to
        // UINT64_MAX. UINT32_MAX takes five bytes and UINT64_MAX ten, the longest varints of their
        // types.
        update.set_world_id(INT64_MIN);
        update.set_player_id(INT64_MIN);
        update.set_sequence_number(UINT32_MAX);
        update.set_send_time(UINT64_MAX);
        // The effects count applies to every repeated field of the state, not only player_vfx.
        // Depth 1 sets all fields of the state but gives its sub-messages just their required
        // ones.
        qavra::test::fillWidest(*update.mutable_player_state(), effects, 1);
        ASSERT_TRUE(update.IsInitialized());
        // Guards the measurement: if player_vfx were not filled, the size would shrink and the
        // limit check would prove nothing.
        ASSERT_EQ(effects, update.player_state().player_vfx_size());
        size_t datagram = 1 + update.ByteSizeLong();
        EXPECT_LE(datagram, kDatagramLimit) << what;
        // Stores the size in the test report, so growth towards the limit can be seen before the
        // check fails.
        RecordProperty(std::string("datagram_bytes_") + std::to_string(effects), static_cast<int>(datagram));
    }
    // An update without any player state: two ten-byte ids and a one-byte send time, each behind a
    // one-byte tag. That is 11 + 11 + 2 = 24 bytes, or 25 with the prefix.
    qp::ClientToServer displaced;
    displaced.set_world_id(-1);
    displaced.set_player_id(INT64_MIN);
    displaced.set_send_time(0);
    EXPECT_LE(1 + displaced.ByteSizeLong(), kDatagramLimit);
}

TEST(PlayerStateMessage, OnlyIdReadsDefaultsAndWritesOneField) {
    qp::PlayerState s;
    ASSERT_TRUE(s.ParseFromString(Wire().varint(1, 42)));
    EXPECT_EQ(qp::CLIMB_PORTAL_DIFFICULTY_LEVEL_REALISTIC, s.climb_portal_difficulty_level());
    EXPECT_EQ(100u, s.climb_portal_slope_percentage());
    // Reflection returns the default for an absent enumeration field, just as the accessors do, so
    // all three numbers read FADE_IN although none was sent.
    for (int number : {46, 47, 48})
        EXPECT_EQ(qp::PLAYER_VFX_STATE_FADE_IN,
                  s.GetReflection()->GetEnumValue(s, s.GetDescriptor()->FindFieldByNumber(number)));
    EXPECT_EQ(qp::CYCLING, s.current_sport());
    // ListFields returns only fields that are present. A size of 1 shows that none of the reads
    // above turned a default into a stored value, which would also have lengthened the output
    // below.
    std::vector<const gp::FieldDescriptor*> present;
    s.GetReflection()->ListFields(s, &present);
    ASSERT_EQ(1u, present.size());
    EXPECT_EQ("player_id", present[0]->name());
    EXPECT_EQ(std::string(Wire().varint(1, 42)), s.SerializeAsString());
}

// The type field holds a plain 64-bit integer, so the parser has no list to check it against. Had
// it been declared with the closed enumeration, 23 would have moved to the unknown fields and the
// field would read as absent.
TEST(WorldAttributeMessage, KindNumbersOutsideTheListAreKept) {
    struct Case {
        int64_t type;
    };
    for (auto [type] : std::vector<Case>{{9}, {21}, {22}, {23}, {1000}, {-1}}) {
        // Casting -1 to uint64_t gives 64 set bits, which Wire writes as ten varint bytes, the
        // encoding of a plain signed field.
        std::string bytes = Wire().varint(2, 5).varint(3, static_cast<uint64_t>(type));
        qp::WorldAttribute a;
        ASSERT_TRUE(a.ParseFromString(bytes)) << type;
        EXPECT_EQ(type, a.type());
        EXPECT_EQ(0, a.unknown_fields().field_count());
        EXPECT_EQ(bytes, a.SerializeAsString());
    }
    EXPECT_FALSE(qp::WorldAttribute_Type_IsValid(23));
}

TEST(WorldAttributeMessage, ValueIsOpaqueBytes) {
    // A tag that starts with 0xff has wire type 7, which the format does not define, so these
    // bytes would fail if parsed as a message. The enclosing parse succeeds because value is not
    // decoded with its parent. The length 5 is given because the last byte is NUL.
    const std::string notAMessage("\xff\xff\xff\x07\x00", 5);
    std::string bytes = Wire().varint(2, 5).varint(3, 4).len(4, notAMessage).varint(14, 7);
    qp::ServerToClient m;
    ASSERT_TRUE(m.ParseFromString(Wire().varint(3, 1).len(9, bytes)));
    ASSERT_EQ(1, m.world_attribute_size());
    EXPECT_EQ(notAMessage, m.world_attribute(0).value());
    EXPECT_EQ(bytes, m.world_attribute(0).SerializeAsString());
}

// Fields 1 and 2 are enough for this message to parse. The group type reads GLOBAL while has_
// stays false, and writing the message back does not add it.
TEST(SocialMessages, ActionWithOnlyIdsReadsGlobalGroup) {
    qp::SocialPlayerAction a;
    ASSERT_TRUE(a.ParseFromString(Wire().varint(1, 11).varint(2, 22)));
    EXPECT_EQ(qp::SocialPlayerAction::GLOBAL, a.message_group_type());
    EXPECT_FALSE(a.has_message_group_type());
    EXPECT_EQ(std::string(Wire().varint(1, 11).varint(2, 22)), a.SerializeAsString());
}

// Field 4 is not declared and has to survive two copies, into the command and out again. It stands
// before 6 in the input and after it in the output, so the bytes change while the content does
// not.
TEST(SocialMessages, AlertKeepsItsUnusedFieldFour) {
    std::string bytes = Wire().varint(1, 9).len(2, "t").len(4, "old").len(6, Wire().len(1, "OK"));
    qp::MobileAlert alert;
    ASSERT_TRUE(alert.ParseFromString(bytes));
    qp::GameToPhoneCommand command;
    command.set_sequence_number(1);
    *command.mutable_mobile_alert() = alert;
    qp::MobileAlert copy;
    copy.CopyFrom(command.mobile_alert());
    // Unknown fields follow the known ones when written.
    EXPECT_EQ(std::string(Wire().varint(1, 9).len(2, "t").len(6, Wire().len(1, "OK")).len(4, "old")),
              copy.SerializeAsString());
}

TEST(SegmentResultMessage, PresenceIsKeptApartFromDefaults) {
    qp::SegmentResult empty;
    EXPECT_EQ("", empty.SerializeAsString());
    ASSERT_TRUE(empty.ParseFromString(""));
    EXPECT_EQ(qp::CYCLING, empty.sport());
    EXPECT_EQ(qp::NORMAL, empty.player_type());
    EXPECT_EQ(qp::EC_MALE, empty.event_category());
    EXPECT_FALSE(empty.has_sport() || empty.has_player_type() || empty.has_event_category());

    // Setting sport to the value it already reads still marks it present. The output is the
    // two-byte tag of field 20, a0 01, followed by 00.
    qp::SegmentResult cycling;
    cycling.set_sport(qp::CYCLING);
    EXPECT_TRUE(cycling.has_sport());
    EXPECT_EQ(std::string(Wire().varint(20, 0)), cycling.SerializeAsString());
}

// Fields set to their zero value are present and written; the receiver tells them from absent.
TEST(PresenceOnTheWire, ExplicitZeroAndEmptyValuesAreWritten) {
    struct Case {
        const char* what;
        std::function<std::string()> build;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{
             {"first video chunk at offset 0",
              [] {
                  qp::GameToPhoneCommand cmd;
                  cmd.set_sequence_number(4);
                  cmd.set_command_type(qp::GAME_TO_PHONE_SEND_VIDEO);
                  // The zero is written as tag c8 01 and then 00. If zeros were dropped, the
                  // command would look as if it carried no chunk value at all.
                  cmd.set_uploaded_video_chunk_size(0);
                  return cmd.SerializeAsString();
              },
              Wire().varint(1, 4).varint(2, 15).varint(25, 0)},
             {"standing frame fields at zero",
              [] {
                  // Eight fields hold zero or false, yet each takes a tag byte and a value byte,
                  // sixteen bytes in total.
                  qp::GameToPhone frame;
                  frame.set_sequence_number(0);
                  frame.set_last_command_sequence_number(0);
                  frame.set_player_id(0);
                  frame.set_world_id(0);
                  frame.set_teleporting_allowed(false);
                  frame.set_use_metric(false);
                  frame.set_world_time(0);
                  frame.set_video_ready_to_save(false);
                  return frame.SerializeAsString();
              },
              Wire().varint(1, 0).varint(2, 0).varint(3, 0).varint(4, 0).varint(6, 0).varint(7, 0).varint(12, 0).varint(
                  13, 0)},
             {"successful transfer copy",
              [] {
                  qp::GameToPhoneSniffedData copy;
                  auto* http = copy.mutable_http_request();
                  http->set_method("GET");
                  http->set_status_code(200);
                  http->set_response_time(0);
                  http->set_error_code(0);
                  return copy.SerializeAsString();
              },
              Wire().len(9, Wire().len(2, "GET").varint(5, 200).varint(6, 0).varint(9, 0))},
             {"flags section with empty data",
              [] {
                  qp::BLEAdvertisementDataSection s;
                  s.set_type(qp::BLEAdvertisementDataSection::FLAGS);
                  s.set_data("");
                  // Required fields are judged by presence, so empty data counts as set. An
                  // incomplete section returns a marker word instead of reaching
                  // SerializeAsString, which expects a complete message.
                  return s.IsInitialized() ? s.SerializeAsString() : std::string("incomplete");
              },
              Wire().varint(1, 1).len(2, "")},
             {"empty receipt",
              [] {
                  qp::InAppPurchaseReceipt r;
                  r.set_receiptdata("");
                  return r.SerializeAsString();
              },
              Wire().len(1, "")},
             {"empty request", [] { return qp::BLEPeripheralRequest().SerializeAsString(); }, ""},
             {"explicit default request type",
              [] {
                  qp::BLEPeripheralRequest r;
                  r.set_request_type(qp::BLEPeripheralRequest::UNKNOWN_REQUEST_TYPE);
                  return r.SerializeAsString();
              },
              Wire().varint(1, 0)},
         }) {
        EXPECT_EQ(c.expected, c.build()) << c.what;
    }
    qp::BLEAdvertisementDataSection flags;
    ASSERT_TRUE(flags.ParseFromString(Wire().varint(1, 1).len(2, "")));
    EXPECT_TRUE(flags.has_data());
}

// An empty body parses exactly when the message itself has no required field. EventsProtobuf,
// Goals and LoginResponse can hold messages with required fields, but these are checked only once
// an element is present.
TEST(EmptyBodies, ParseAsEmptyMessagesOrFailForRequiredFields) {
    struct Case {
        const char* message;
        bool parses;
    };
    for (auto [message, parses] : std::vector<Case>{
             {"EventsProtobuf", true},
             {"SegmentResults", true},
             {"SegmentRideStats", true},
             {"HErrorMessageProtobuf", true},
             {"BLEPeripheralRequest", true},
             {"TcpConfig", true},
             {"UdpConfigVOD", true},
             {"CampaignSummaryProtobuf", true},
             {"LoginResponse", true},
             {"Goals", true},
             {"ServerToClient", false},
             {"ClientToServer", false},
             {"PlayerState", false},
             {"XpUpdated", false},
             {"PerSessionInfo", false},
             {"EventSetting", false},
         }) {
        auto m = qavra::test::newMessage(std::string("qavra.protobuf.") + message);
        ASSERT_TRUE(m) << message;
        EXPECT_EQ(parses, m->ParseFromString("")) << message;
        if (parses) {
            EXPECT_EQ(0u, m->ByteSizeLong()) << message;
        }
    }
    qp::EventsProtobuf events;
    ASSERT_TRUE(events.ParseFromString(""));
    EXPECT_EQ(0, events.event_size());
}

// The error body's text is used when `message` is present, whatever its content.
TEST(ErrorBody, PresenceOfMessageDecidesWhetherItsTextIsUsed) {
    struct Case {
        const char* what;
        std::string body;
        bool parses;
        bool hasMessage;
        std::string message;
    };
    // The HTML text starts with 0x3c, field 7 with wire type 4, the end of a group that was never
    // opened. The truncated body announces five bytes for field 1 and delivers two; its literal is
    // split so that the hex escape does not swallow the letters. Invalid UTF-8 passes because
    // proto2 parsing does not reject it.
    for (const auto& c : std::vector<Case>{
             {"empty body", "", true, false, ""},
             {"explicitly empty message", Wire().len(1, ""), true, true, ""},
             {"params only", Wire().len(2, Wire().len(1, "k").len(2, "v")), true, false, ""},
             {"unknown extras and a message", Wire().varint(7, 1).len(1, "Not found").len(9, "x"), true, true,
              "Not found"},
             {"message and params", Wire().len(1, "Bad").len(2, Wire().len(1, "field")), true, true, "Bad"},
             {"not an encoding", "<html>502</html>", false, false, ""},
             {"truncated",
              std::string("\x0a\x05"
                          "ab",
                          4),
              false, false, ""},
             {"invalid UTF-8 is kept", Wire().len(1, "\xff\xfe"), true, true, "\xff\xfe"},
         }) {
        qp::HErrorMessageProtobuf e;
        EXPECT_EQ(c.parses, e.ParseFromString(c.body)) << c.what;
        // After a failed parse the message may hold a partial result, so its fields are not
        // compared.
        if (!c.parses) continue;
        EXPECT_EQ(c.hasMessage, e.has_message()) << c.what;
        EXPECT_EQ(c.message, e.message()) << c.what;
    }
}

TEST(CampaignMessages, UnusedNumberIsKeptAndNamesKeepTheirCase) {
    // Number 12 is not declared and sits between two known fields. On output it moves to the end,
    // giving 11, 13, 12.
    std::string bytes = Wire().varint(11, 5).varint(12, 3).varint(13, 4);
    qp::CampaignSummaryProtobuf summary;
    ASSERT_TRUE(summary.ParseFromString(bytes));
    EXPECT_EQ(1, summary.unknown_fields().field_count());
    EXPECT_EQ(qp::CAMPAIGN_REGISTRATION_FINALIST, summary.previous_registration_status());
    EXPECT_EQ(std::string(Wire().varint(11, 5).varint(13, 4).varint(12, 3)), summary.SerializeAsString());

    qp::CampaignProtobuf campaign;
    // The field is declared as total_Climb, while its C++ accessors are lower-cased. Text format
    // uses the declared name in both directions; JSON does so only with preserve_proto_field_names
    // and otherwise writes totalClimb.
    campaign.set_total_climb(1200);
    std::string text;
    gp::TextFormat::PrintToString(campaign, &text);
    EXPECT_EQ("total_Climb: 1200\n", text);
    std::string json;
    gp::util::JsonPrintOptions keepNames;
    keepNames.preserve_proto_field_names = true;
    ASSERT_TRUE(gp::util::MessageToJsonString(campaign, &json, keepNames).ok());
    EXPECT_EQ("{\"total_Climb\":1200}", json);
    // Clearing keeps the first result out of the second comparison, whether the converter appends
    // or overwrites.
    json.clear();
    ASSERT_TRUE(gp::util::MessageToJsonString(campaign, &json).ok());
    EXPECT_EQ("{\"totalClimb\":1200}", json);
    qp::CampaignProtobuf back;
    ASSERT_TRUE(gp::TextFormat::ParseFromString("total_Climb: 7", &back));
    EXPECT_EQ(7u, back.total_climb());
}

// The size is two bytes for sport, one for the tag and ten for the amount. A plain int field
// extends -250 to 64 bits, which needs ten groups of seven; zigzag would have mapped it to 499 and
// taken two bytes.
TEST(SessionPayloads, NegativeXpChangeTakesTenBytes) {
    qp::XpUpdated xp;
    xp.set_sport(qp::RUNNING);
    xp.set_updated_xp_by(-250);
    std::string bytes = xp.SerializeAsString();
    EXPECT_EQ(2u + 1u + 10u, bytes.size());
    qp::XpUpdated back;
    ASSERT_TRUE(back.ParseFromString(bytes));
    EXPECT_EQ(-250, back.updated_xp_by());
    // The statistics query names the sport by its enumerator, never by number.
    EXPECT_EQ("RUNNING", qp::Sport_Name(qp::RUNNING));
}

}  // namespace
