// Wire rules of the protocol file that hold across its messages: required fields, closed
// enumerations, explicit defaults, unpacked repeated scalars and the signed encodings.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <vector>

#include "ProtocolTestSupport.h"
#include "qavra_protocol.pb.h"

namespace {

namespace gp = google::protobuf;
using qavra::test::newMessage;
using qavra::test::Wire;

std::string full(const std::string& name) {
    return "qavra.protobuf." + name;
}

// Renders a singular field as text, so that a table can hold one expected string for any type.
// Enumerations give the enumerator's name, and an absent field gives its default, because the
// reflection getters return that. Float, double and message fields end in "?", so a table row for
// one of them needs its own case here first.
std::string valueText(const gp::Message& m, const gp::FieldDescriptor& f) {
    const auto* r = m.GetReflection();
    switch (f.cpp_type()) {
        case gp::FieldDescriptor::CPPTYPE_INT32:
            return std::to_string(r->GetInt32(m, &f));
        case gp::FieldDescriptor::CPPTYPE_INT64:
            return std::to_string(r->GetInt64(m, &f));
        case gp::FieldDescriptor::CPPTYPE_UINT32:
            return std::to_string(r->GetUInt32(m, &f));
        case gp::FieldDescriptor::CPPTYPE_UINT64:
            return std::to_string(r->GetUInt64(m, &f));
        case gp::FieldDescriptor::CPPTYPE_ENUM:
            return r->GetEnum(m, &f)->name();
        case gp::FieldDescriptor::CPPTYPE_BOOL:
            return r->GetBool(m, &f) ? "true" : "false";
        case gp::FieldDescriptor::CPPTYPE_STRING:
            return r->GetString(m, &f);
        default:
            return "?";
    }
}

// Widens the element types used in the tables to int64_t. Zigzag and plain 64-bit fields share
// CPPTYPE_INT64, so callers compare decoded numbers and not encodings. An unhandled type records a
// failure and returns 0, which lets the test run on.
int64_t repeatedValue(const gp::Message& m, const gp::FieldDescriptor& f, int i) {
    const auto* r = m.GetReflection();
    switch (f.cpp_type()) {
        case gp::FieldDescriptor::CPPTYPE_INT64:
            return r->GetRepeatedInt64(m, &f, i);
        case gp::FieldDescriptor::CPPTYPE_UINT32:
            return r->GetRepeatedUInt32(m, &f, i);
        case gp::FieldDescriptor::CPPTYPE_ENUM:
            return r->GetRepeatedEnumValue(m, &f, i);
        default:
            ADD_FAILURE() << f.full_name();
            return 0;
    }
}

// Every required field of every message: without it the message does not parse, with all of
// them it does.
TEST(ProtocolWire, EachRequiredFieldIsNeededToParse) {
    // Any message of the file would do here; it only leads to the file descriptor.
    const auto* file = newMessage(full("ClientToServer"))->GetDescriptor()->file();
    // Collects the top-level messages and those nested directly inside them; the loop goes no
    // deeper than that.
    std::vector<const gp::Descriptor*> all;
    for (int i = 0; i < file->message_type_count(); ++i) {
        all.push_back(file->message_type(i));
        for (int k = 0; k < file->message_type(i)->nested_type_count(); ++k)
            all.push_back(file->message_type(i)->nested_type(k));
    }
    int requiredFields = 0;
    for (const auto* d : all) {
        auto complete = newMessage(d->full_name());
        // With depth 2 the message and its direct sub-messages get all their fields and deeper
        // ones only the required ones. The starting point is complete, so each failure below comes
        // from the one field that was cleared.
        qavra::test::fillDistinct(*complete, 2);
        ASSERT_TRUE(complete->IsInitialized()) << d->full_name();
        auto parsed = newMessage(d->full_name());
        EXPECT_TRUE(parsed->ParseFromString(complete->SerializeAsString())) << d->full_name();
        for (int i = 0; i < d->field_count(); ++i) {
            const auto* f = d->field(i);
            if (!f->is_required()) continue;
            ++requiredFields;
            // The field is cleared on a copy, so the complete message stays intact for the next
            // required field.
            auto lacking = newMessage(d->full_name());
            lacking->CopyFrom(*complete);
            lacking->GetReflection()->ClearField(lacking.get(), f);
            auto reparsed = newMessage(d->full_name());
            // The same bytes are parsed twice: the strict parse must fail and the partial one
            // succeed, which puts the cause on the cleared field and not on malformed bytes. The
            // partial serializer is needed because the normal one expects a complete message.
            EXPECT_FALSE(reparsed->ParseFromString(lacking->SerializePartialAsString())) << f->full_name();
            EXPECT_TRUE(reparsed->ParsePartialFromString(lacking->SerializePartialAsString())) << f->full_name();
        }
    }
    // Pins the number of required fields, so adding or dropping one shows here and the figure has
    // to change with it. It also catches a walk that visits too few messages and would otherwise
    // pass unnoticed.
    EXPECT_EQ(52, requiredFields);
}

// Required fields are checked through the whole tree: one incomplete element fails the frame.
TEST(ProtocolWire, IncompleteNestedMessagesFailTheEnvelope) {
    // The fragments are stored by value. Chained Wire calls return a reference to the temporary,
    // which is gone at the end of the statement, so binding a reference to the result would leave
    // it dangling.
    const Wire stcHead = Wire().varint(3, 1000);
    const Wire ctsHead = Wire().varint(2, 7).varint(3, 0);
    const Wire section = Wire().varint(1, 1).len(2, "\x06");
    const Wire sectionWithoutData = Wire().varint(1, 1);
    const Wire event = Wire().varint(1, 11);
    // Returns only the bytes of field 10 with the setting as field 54 inside it. The table appends
    // them with raw to an event that already has its id, which puts the setting two levels below
    // the event.
    auto eventWithSetting = [](const Wire& setting) { return Wire().len(10, Wire().len(54, setting)); };
    const Wire goodSetting = Wire().len(1, "k").varint(2, 3).len(3, "true");
    const Wire settingWithoutValue = Wire().len(1, "k").varint(2, 3);
    const Wire xpRow = Wire().varint(1, 1).varint(2, 100).varint(3, 5);
    const Wire xpRowWithoutDrops = Wire().varint(1, 1).varint(2, 100);
    const Wire goal = Wire().varint(2, 7).varint(3, 1).len(4, "Weekly").varint(5, 0).varint(6, 0);

    struct Case {
        const char* what;
        const char* message;
        std::string bytes;
        bool parses;
    };
    // Wire(stcHead) makes a copy before anything is appended, because len changes the object it is
    // called on and the heads are shared by many rows. Many failing rows have a passing partner
    // that differs in little more than the gap: a summary with fields 1, 2 and 3 fails, and adding
    // 4 makes it parse.
    for (const auto& c : std::vector<Case>{
             {"empty server message", "ServerToClient", "", false},
             {"send_time only", "ServerToClient", stcHead, true},
             {"player state without id", "ServerToClient", Wire(stcHead).len(8, ""), false},
             {"player state with id", "ServerToClient", Wire(stcHead).len(8, Wire().varint(1, 5)), true},
             {"attribute without type", "ServerToClient", Wire(stcHead).len(9, Wire().varint(2, 1)), false},
             {"attribute without world", "ServerToClient", Wire(stcHead).len(9, Wire().varint(3, 9)), false},
             {"complete attribute", "ServerToClient", Wire(stcHead).len(9, Wire().varint(2, 1).varint(3, 9)), true},
             {"blocked state without id", "ServerToClient", Wire(stcHead).len(28, ""), false},
             {"summary with three of four", "ServerToClient",
              Wire(stcHead).len(21, Wire().len(8, Wire().varint(1, 1).varint(2, 2).varint(3, 3))), false},
             {"summary with four", "ServerToClient",
              Wire(stcHead).len(21, Wire().len(8, Wire().varint(1, 1).varint(2, 2).varint(3, 3).varint(4, 4))), true},
             {"placements without rank", "ServerToClient", Wire(stcHead).len(23, ""), false},
             {"placement entry without id", "ServerToClient", Wire(stcHead).len(23, Wire().varint(1, 1).len(10, "")),
              false},
             {"complete placements", "ServerToClient",
              Wire(stcHead).len(23, Wire().varint(1, 1).len(2, Wire().varint(1, 7))), true},
             {"client message without send_time", "ClientToServer", Wire().varint(2, 7), false},
             {"client state without id", "ClientToServer", Wire(ctsHead).len(7, Wire().varint(2, 5)), false},
             {"second phone command without number", "PhoneToGame",
              Wire().len(2, Wire().varint(1, 1)).len(2, Wire().varint(2, 3)), false},
             {"both phone commands numbered", "PhoneToGame",
              Wire().len(2, Wire().varint(1, 1)).len(2, Wire().varint(1, 2).varint(2, 3)), true},
             {"social action without recipient", "PhoneToGame",
              Wire().len(2, Wire().varint(1, 1).len(11, Wire().varint(1, 4))), false},
             {"one bad advertising section", "PhoneToGame",
              Wire().len(2, Wire().varint(1, 1).len(22, Wire().len(2, section).len(2, sectionWithoutData))), false},
             {"good advertising sections", "PhoneToGame",
              Wire().len(2, Wire().varint(1, 1).len(22, Wire().len(2, section).len(2, section))), true},
             {"game command without number", "GameToPhone", Wire().len(11, Wire().varint(2, 1)), false},
             {"rider row without id", "GameToPhone", Wire().len(9, Wire().varint(6, 250)), false},
             {"own state without id", "GameToPhone", Wire().len(5, ""), false},
             {"third event's setting without value", "EventsProtobuf",
              Wire().len(1, event).len(1, event).len(1, Wire(event).raw(eventWithSetting(settingWithoutValue))), false},
             {"three complete events", "EventsProtobuf",
              Wire().len(1, event).len(1, event).len(1, Wire(event).raw(eventWithSetting(goodSetting))), true},
             {"session info without relay url", "LoginResponse", Wire().len(2, ""), false},
             {"running level row without drops", "LoginResponse",
              Wire().len(5, Wire().len(1, xpRow).len(2, xpRowWithoutDrops)), false},
             {"complete level tables", "LoginResponse", Wire().len(5, Wire().len(1, xpRow).len(2, xpRow)), true},
             {"goal without name", "Goals",
              Wire().len(1, goal).len(1, Wire().varint(2, 7).varint(3, 1).varint(5, 0).varint(6, 0)), false},
             {"complete goals", "Goals", Wire().len(1, goal).len(1, goal), true},
             {"xp change without amount", "XpUpdated", Wire().varint(1, 0), false},
         }) {
        auto m = newMessage(full(c.message));
        ASSERT_TRUE(m) << c.message;
        EXPECT_EQ(c.parses, m->ParseFromString(c.bytes)) << c.what;
        // The partial parse runs for the failing rows too. If a row were mistyped into broken
        // bytes, the strict parse would fail for the wrong reason, and this line would reveal it.
        EXPECT_TRUE(m->ParsePartialFromString(c.bytes)) << c.what << ": well-formed, only incomplete";
    }
}

// A number outside a closed enumeration is kept as an unknown field; the field reads as absent.
TEST(ProtocolWire, UndeclaredEnumNumbersAreKeptAsUnknownFields) {
    // The heads carry the required fields of their messages, so the strict parse succeeds and the
    // enumeration number is the only thing out of the ordinary. Messages without required fields
    // use an empty head.
    const Wire stc = Wire().varint(3, 1);
    const Wire state = Wire().varint(1, 5);
    const Wire action = Wire().varint(1, 1).varint(2, 2);
    struct Case {
        const char* message;
        std::string head;
        const char* field;
        int number;
        const char* readsAs;
    };
    // Several rows use 0, for instance message_group_type and player_type. These enumerations do
    // not declare 0, so the default they read has a non-zero number, and code must not treat 0 as
    // their first value.
    for (const auto& c : std::vector<Case>{
             {"ServerToClient", stc, "expunge_reason", 3, "NOT_EXPUNGED"},
             {"ServerToClient", stc, "auxiliary_controller_ip_protocol", 0, "TCP"},
             {"PlayerState", state, "current_sport", 3, "CYCLING"},
             {"PlayerState", state, "climb_portal_difficulty_level", 4, "CLIMB_PORTAL_DIFFICULTY_LEVEL_REALISTIC"},
             {"PlayerState", state, "player_vfx_speedboost", 0, "PLAYER_VFX_STATE_FADE_IN"},
             {"PlayerState", state, "player_vfx_timepickup", 4, "PLAYER_VFX_STATE_FADE_IN"},
             {"SocialPlayerAction", action, "message_group_type", 0, "GLOBAL"},
             {"SocialPlayerAction", action, "flag_type", 4, "UNKNOWN_FLAG_TYPE"},
             {"SegmentResult", "", "player_type", 0, "NORMAL"},
             {"SegmentResult", "", "event_category", 9, "EC_MALE"},
             {"SegmentResult", "", "power_type", 2, "VIRTUAL_POWER"},
             {"PhoneToGameCommand", Wire().varint(1, 1), "command_type", 34, "PHONE_TO_GAME_UNKNOWN_COMMAND"},
             {"GameToPhoneCommand", Wire().varint(1, 1), "command_type", 17, "GAME_TO_PHONE_UNKNOWN_COMMAND"},
             {"BLEAdvertisement", "", "type", 6, "CONNECTABLE_UNDIRECTED"},
             {"MicroserviceEventData", "", "visibility", 0, "MICROSERVICE_EVENT_PUBLIC"},
             {"EventSubgroupProtobuf", "", "label", 10, "EVENT_SUBGROUP_A"},
             {"CampaignProtobuf", "", "badge_status", 9, "CAMPAIGN_REGISTRATION_REGISTERED"},
         }) {
        auto m = newMessage(full(c.message));
        const auto* f = m->GetDescriptor()->FindFieldByName(c.field);
        ASSERT_TRUE(f) << c.field;
        // The field number comes from the descriptor, so a row names only the field and the
        // undeclared value. The cast is harmless here because the numbers in the table are not
        // negative.
        std::string bytes = Wire().raw(c.head).varint(f->number(), static_cast<uint64_t>(c.number));
        ASSERT_TRUE(m->ParseFromString(bytes)) << c.field;
        EXPECT_FALSE(m->GetReflection()->HasField(*m, f)) << c.field;
        EXPECT_EQ(c.readsAs, valueText(*m, *f)) << c.field;
        // The number is not lost: it sits in the unknown fields under the same field number and
        // with its raw varint. Code that needs to see a newer value has to look there, since has_
        // says false and the getter returns the default.
        const auto& unknown = m->GetReflection()->GetUnknownFields(*m);
        ASSERT_EQ(1, unknown.field_count()) << c.field;
        EXPECT_EQ(f->number(), unknown.field(0).number());
        EXPECT_EQ(static_cast<uint64_t>(c.number), unknown.field(0).varint());
        auto copy = newMessage(full(c.message));
        copy->CopyFrom(*m);
        // The output equals the input because the head holds only known fields, which are written
        // first, and the unknown field already stood at the end.
        EXPECT_EQ(bytes, copy->SerializeAsString()) << c.field << ": written out again";
    }
    // A repeated enumeration drops only the undeclared element.
    auto rider = newMessage(full("RiderListEntry"));
    // Of the elements 2, 9 and 3 the list keeps two, and 3 moves up from index 2 to index 1.
    // Positions in the list therefore need not match positions on the wire.
    ASSERT_TRUE(rider->ParseFromString(Wire().varint(1, 1).varint(8, 2).varint(8, 9).varint(8, 3)));
    const auto* jerseys = rider->GetDescriptor()->FindFieldByName("jersey_types");
    ASSERT_EQ(2, rider->GetReflection()->FieldSize(*rider, jerseys));
    EXPECT_EQ(3, repeatedValue(*rider, *jerseys, 1));
}

// A required enumeration field with an undeclared number stays unset, so the message is incomplete.
TEST(ProtocolWire, UndeclaredNumberInRequiredEnumFailsTheParse) {
    // The good and bad bytes of a row differ in one enumeration number, so that number alone
    // decides the result. For the data section 10 and 255 are accepted while 11 and 12 are not, so
    // the declared numbers have a gap and a range check would not do.
    struct Case {
        const char* message;
        std::string good;
        std::string bad;
    };
    for (const auto& c : std::vector<Case>{
             {"BLEAdvertisementDataSection", Wire().varint(1, 255).len(2, ""), Wire().varint(1, 12).len(2, "")},
             {"BLEAdvertisementDataSection", Wire().varint(1, 10).len(2, ""), Wire().varint(1, 11).len(2, "")},
             {"EventSetting", Wire().len(1, "k").varint(2, 5).len(3, "{}"),
              Wire().len(1, "k").varint(2, 6).len(3, "{}")},
             {"Goal", Wire().varint(2, 7).varint(3, 2).len(4, "g").varint(5, 1).varint(6, 1),
              Wire().varint(2, 7).varint(3, 3).len(4, "g").varint(5, 1).varint(6, 1)},
             {"Goal", Wire().varint(2, 7).varint(3, 2).len(4, "g").varint(5, 1).varint(6, 1),
              Wire().varint(2, 7).varint(3, 2).len(4, "g").varint(5, 2).varint(6, 1)},
             {"GoalHistoryPeriod", Wire().varint(2, 1).varint(3, 7).varint(4, 0).len(5, "g").varint(6, 0).varint(7, 1),
              Wire().varint(2, 1).varint(3, 7).varint(4, 0).len(5, "g").varint(6, 0).varint(7, 2)},
             {"XpUpdated", Wire().varint(1, 1).varint(2, 10), Wire().varint(1, 7).varint(2, 10)},
         }) {
        auto m = newMessage(full(c.message));
        // One object serves both parses. ParseFromString clears it first, so the valid value from
        // the good bytes cannot fill the gap in the bad ones.
        EXPECT_TRUE(m->ParseFromString(c.good)) << c.message;
        EXPECT_FALSE(m->ParseFromString(c.bad)) << c.message;
    }
}

// Absent fields read their explicit default, or the enumeration's first value, never "set".
TEST(ProtocolWire, AbsentFieldsReadTheirDefaults) {
    // The expected text is compared with valueText, so numbers appear in decimal and enumerations
    // by name. Renaming an enumerator or changing a default breaks a row here, even though the
    // encoding of a set field would stay the same.
    struct Case {
        const char* message;
        const char* field;
        const char* readsAs;
    };
    for (const auto& c : std::vector<Case>{
             {"ServerToClient", "auxiliary_controller_ip_port", "21587"},
             {"ServerToClient", "auxiliary_controller_ip_secure_port", "21588"},
             {"ServerToClient", "auxiliary_controller_ip_protocol", "TCP"},
             {"ServerToClient", "expunge_reason", "NOT_EXPUNGED"},
             {"PlayerState", "climb_portal_difficulty_level", "CLIMB_PORTAL_DIFFICULTY_LEVEL_REALISTIC"},
             {"PlayerState", "climb_portal_slope_percentage", "100"},
             {"PlayerState", "player_vfx_speedboost", "PLAYER_VFX_STATE_FADE_IN"},
             {"PlayerState", "player_vfx_speedslow", "PLAYER_VFX_STATE_FADE_IN"},
             {"PlayerState", "player_vfx_timepickup", "PLAYER_VFX_STATE_FADE_IN"},
             {"PlayerState", "current_sport", "CYCLING"},
             {"SocialPlayerAction", "message_group_type", "GLOBAL"},
             {"SocialPlayerAction", "player_action_type", "SOCIAL_ACTION_UNKNOWN_TYPE"},
             {"SegmentResult", "sport", "CYCLING"},
             {"SegmentResult", "player_type", "NORMAL"},
             {"SegmentResult", "event_category", "EC_MALE"},
             {"SegmentResult", "power_type", "VIRTUAL_POWER"},
             {"BLEPeripheralRequest", "request_type", "UNKNOWN_REQUEST_TYPE"},
             {"BLEPeripheralResponse", "response_type", "UNKNOWN_RESPONSE_TYPE"},
             {"BLEPeripheralResponse", "error_type", "UNKNOWN_ERROR"},
             {"BLEAdvertisement", "type", "CONNECTABLE_UNDIRECTED"},
             {"MicroserviceEventData", "visibility", "MICROSERVICE_EVENT_PUBLIC"},
             {"EventProtobuf", "type", "EVENT_TYPE_EFONDO"},
             {"EventProtobuf", "event_culling", "CULLING_UNDEFINED"},
             {"EventProtobuf", "sport", "CYCLING"},
             {"EventSubgroupProtobuf", "label", "EVENT_SUBGROUP_A"},
             {"EventSubgroupProtobuf", "pace_type", "EVENT_PACE_TYPE_POWER"},
             {"EventSubgroupProtobuf", "signup_status", "EVENT_SIGNUP_OPEN"},
             {"EventSubgroupProtobuf", "registration_status", "EVENT_REGISTRATION_OPEN"},
             {"TcpAddress", "tcp_port", "3023"},
             {"TcpAddress", "tcp_secure_port", "3025"},
             {"UdpConfigVOD", "udp_port", "3022"},
             {"UdpConfigVOD", "udp_secure_port", "3024"},
             {"RelayAddress", "udp_port", "3022"},
             {"RelayAddress", "udp_secure_port", "3024"},
             {"XpUnlockEntry", "goal_size", "GOAL_NONE"},
             {"SegmentRideStats", "sport", "CYCLING"},
         }) {
        auto m = newMessage(full(c.message));
        // Some of these messages have required fields, PlayerState for one, and a strict parse of
        // empty input would fail for them. The partial parse lets the same steps serve every row.
        ASSERT_TRUE(m->ParsePartialFromString("")) << c.message;
        const auto* f = m->GetDescriptor()->FindFieldByName(c.field);
        ASSERT_TRUE(f) << c.message << "." << c.field;
        // Presence is checked as well as the value: a field that had really been sent with its
        // default would read the same.
        EXPECT_FALSE(m->GetReflection()->HasField(*m, f)) << c.field;
        EXPECT_EQ(c.readsAs, valueText(*m, *f)) << c.message << "." << c.field;
    }
}

// Repeated scalars are written one tag per element and read in the packed form as well.
TEST(ProtocolWire, RepeatedScalarsAreWrittenUnpackedAndReadPacked) {
    // As 64 bits -1 is all ones: nine bytes carry seven bits each with the continuation bit set,
    // 63 in total, and the tenth carries the last one.
    const std::string minusOneInt64 = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01";
    const Wire cts = Wire().varint(2, 7).varint(3, 0);
    const Wire stc = Wire().varint(3, 1);
    // The values are what a reader should see and the elements are the same numbers as encoded
    // bytes, so both lists need equal length and order. The heads hold the fields with lower
    // numbers and keep the message complete.
    struct Case {
        const char* message;
        std::string head;
        const char* field;
        std::vector<int64_t> values;
        std::vector<std::string> elements;  // each element's varint on the wire
    };
    // The bytes show how each field is declared. Zigzag maps -1 to 1, -64 to 127 (7f) and 64 to
    // 128 (80 01), while the fields that take ten bytes for -1 are plain. 300 splits into 44 with
    // the continuation bit, ac, and then 02.
    for (const auto& c : std::vector<Case>{
             {"ClientToServer", cts, "subscribe_to_segment_id", {-1, 1, -64}, {"\x01", "\x02", "\x7f"}},
             {"ClientToServer", cts, "unsubscribe_from_segment_id", {-1, 64}, {"\x01", "\x80\x01"}},
             {"ServerToClient", stc, "ack_subscribed_segment_id", {-3, 2}, {"\x05", "\x04"}},
             {"ServerToClient", stc, "deleted_world_attribute", {-1, 5}, {minusOneInt64, "\x05"}},
             {"PlayerLeftWorld", Wire().varint(1, 1).varint(2, 2), "affected_segment_id", {-2}, {"\x03"}},
             {"PlayerState", Wire().varint(1, 1), "player_vfx", {1, 300}, {"\x01", "\xac\x02"}},
             {"EventProtobuf", "", "qualification_rules_ids", {3, 300}, {"\x03", "\xac\x02"}},
             {"EventSubgroupProtobuf", "", "qualification_rules_ids", {3, 300}, {"\x03", "\xac\x02"}},
             {"EventSubgroupProtobuf", "", "invited_leader", {-1}, {minusOneInt64}},
             {"EventSubgroupProtobuf", "", "invited_sweeper", {7}, {"\x07"}},
             {"RiderListEntry", Wire().varint(1, 1), "jersey_types", {2, 8}, {"\x02", "\x08"}},
         }) {
        auto m = newMessage(full(c.message));
        const auto* f = m->GetDescriptor()->FindFieldByName(c.field);
        ASSERT_TRUE(f) << c.field;
        Wire unpacked = Wire().raw(c.head);
        std::string block;
        for (const auto& e : c.elements) {
            // A shift by 3 leaves the wire type bits at 0, which makes this a varint tag. It is
            // repeated before each element, while block collects the elements alone.
            unpacked.raw(Wire::varintBytes(static_cast<uint64_t>(f->number()) << 3)).raw(e);
            block += e;
        }
        // The packed form has one tag of wire type 2, the total byte length and then the elements
        // without tags. For the values -1, 1 and -64 the length is 3.
        std::string packed = Wire().raw(c.head).len(f->number(), block);

        // Both inputs go into the same message, and each parse clears it, so the second size is
        // not the sum of the two. Whichever form was read, the output is the unpacked one, so
        // packed input does not come back byte for byte.
        for (const std::string& input : {unpacked.str(), packed}) {
            ASSERT_TRUE(m->ParseFromString(input)) << c.field;
            ASSERT_EQ(static_cast<int>(c.values.size()), m->GetReflection()->FieldSize(*m, f)) << c.field;
            for (size_t i = 0; i < c.values.size(); ++i)
                EXPECT_EQ(c.values[i], repeatedValue(*m, *f, static_cast<int>(i))) << c.field;
            EXPECT_EQ(unpacked.str(), m->SerializeAsString()) << c.field;
        }
    }
}

// sint fields zigzag, plain int fields sign-extend to ten bytes.
TEST(ProtocolWire, SignedFieldsUseTheirDeclaredEncoding) {
    // The encoding column tells the two kinds apart: zigzag turns -1 into 1 and 1 into 2, one byte
    // each, whereas a plain field writes ten bytes for -1 even when it is only 32 bits wide.
    const std::string tenBytes = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01";
    struct Case {
        const char* message;
        std::string head;
        const char* field;
        int64_t value;
        std::string encoded;
        // Needed for world_id, whose number is lower than that of player_id in the head, so its
        // bytes come first. In the other rows the head is empty or has the lower number.
        bool beforeHead;
    };
    for (const auto& c : std::vector<Case>{
             {"PlayerSummaries", "", "first_player_id", -1, "\x01", false},
             {"PlayerSummaries", "", "reference_point_x", -1, "\x01", false},
             {"PlayerSummaries", "", "reference_point_y", -1, "\x01", false},
             {"PlayerSummaries", "", "reference_point_z", 1, "\x02", false},
             {"XpUpdated", Wire().varint(1, 0), "updated_xp_by", -1, tenBytes, false},
             {"WorldAttribute", Wire().varint(2, 1), "type", -1, tenBytes, false},
             {"ClientToServer", Wire().varint(2, 7), "world_id", -1, tenBytes, true},
         }) {
        auto m = newMessage(full(c.message));
        const auto* f = m->GetDescriptor()->FindFieldByName(c.field);
        ASSERT_TRUE(f) << c.field;
        // The head alone may be incomplete: XpUpdated still lacks its amount and ClientToServer
        // its send time. That is why parsing and writing use the partial calls throughout this
        // loop.
        ASSERT_TRUE(m->ParsePartialFromString(c.head));
        // Reflection setters must match the field's C++ type, and calling the wrong one aborts the
        // program. Rows may therefore name int32 and int64 fields, zigzag or plain, but an
        // unsigned field would need a further branch.
        if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_INT32)
            m->GetReflection()->SetInt32(m.get(), f, static_cast<int32_t>(c.value));
        else
            m->GetReflection()->SetInt64(m.get(), f, c.value);
        std::string field = Wire::varintBytes(static_cast<uint64_t>(f->number()) << 3) + c.encoded;
        std::string bytes = m->SerializePartialAsString();
        // Fields are written in number order, so the field sits before or after the head.
        std::string expected = c.beforeHead ? field + c.head : c.head + field;
        EXPECT_EQ(expected, bytes) << c.field;
        auto back = newMessage(full(c.message));
        ASSERT_TRUE(back->ParsePartialFromString(bytes));
        // Reading the bytes back proves that the sign survives, which the byte comparison alone
        // does not show. Both sides are compared as decimal text, so one check serves both integer
        // widths.
        EXPECT_EQ(std::to_string(c.value), valueText(*back, *f)) << c.field;
    }
}

}  // namespace
