// The protocol file as a whole: its shape, and the enumerations' names, numbers and closedness.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "ProtocolTestSupport.h"
#include "qavra_protocol.pb.h"

namespace {

namespace gp = google::protobuf;
namespace qp = qavra::protobuf;
using qavra::test::Wire;

// Guards the protocol file through its descriptors and generated enumeration functions. A
// recursive tally adds up the features of the messages, and the first test compares the totals
// with fixed numbers, so an edit to the schema has to be made here too. The remaining tests check
// declaration order, conversion between names and numbers, and how a required closed enumeration
// treats the numbers 0 to 256. Any message of the file leads to its descriptor, which the shape
// test uses as its starting point.
const gp::FileDescriptor& protocolFile() {
    return *qp::ClientToServer::descriptor()->file();
}

// Running totals for the whole message tree. They start at zero and are only added to, so one
// object has to be passed through the entire walk.
struct Tally {
    int nestedMessages = 0, fields = 0, messagesWithRequired = 0, deprecatedFields = 0, deprecatedMessages = 0,
        nestedEnums = 0, oneofs = 0, maps = 0, packed = 0, extensions = 0, reservedRanges = 0;
};

void tallyMessage(const gp::Descriptor& d, Tally& t) {
    bool required = false;
    for (int i = 0; i < d.field_count(); ++i) {
        const auto& f = *d.field(i);
        ++t.fields;
        // The flag collects over the fields, so a message with three required fields still adds
        // one to its total.
        required |= f.is_required();
        // The boolean options add 0 or 1.
        t.deprecatedFields += f.options().deprecated();
        t.maps += f.is_map();
        t.packed += f.is_packed();
    }
    t.messagesWithRequired += required;
    t.deprecatedMessages += d.options().deprecated();
    t.nestedEnums += d.enum_type_count();
    t.oneofs += d.oneof_decl_count();
    // Declared extensions and extension ranges share one total, as do reserved numbers and names
    // below. That suffices because the expected value for both is zero.
    t.extensions += d.extension_count() + d.extension_range_count();
    t.reservedRanges += d.reserved_range_count() + d.reserved_name_count();
    // Children are counted by their parent before the walk enters them. Top-level messages are
    // therefore not in this total and are compared separately, while the fields of nested messages
    // do count towards the 693. A map field would also raise it, since its entry type is a nested
    // message.
    t.nestedMessages += d.nested_type_count();
    for (int i = 0; i < d.nested_type_count(); ++i) tallyMessage(*d.nested_type(i), t);
}

TEST(ProtocolFile, HasTheDeclaredShape) {
    const auto& file = protocolFile();
    Tally t;
    for (int i = 0; i < file.message_type_count(); ++i) tallyMessage(*file.message_type(i), t);

    struct Case {
        const char* what;
        int actual;
        int expected;
    };
    // A mismatch does not stop the loop, so one run reports every total that moved. Adding an
    // optional field to a message, for example, changes the 693 alone.
    for (auto [what, actual, expected] : std::vector<Case>{
             {"top-level messages", file.message_type_count(), 83},
             {"nested messages", t.nestedMessages, 1},
             {"fields", t.fields, 693},
             {"messages with required fields", t.messagesWithRequired, 26},
             {"deprecated fields", t.deprecatedFields, 20},
             {"deprecated messages", t.deprecatedMessages, 2},
             {"top-level enumerations", file.enum_type_count(), 26},
             {"nested enumerations", t.nestedEnums, 9},
             {"services", file.service_count(), 0},
             {"extensions", file.extension_count() + t.extensions, 0},
             {"oneofs", t.oneofs, 0},
             {"maps", t.maps, 0},
             {"packed fields", t.packed, 0},
             {"reserved ranges", t.reservedRanges, 0},
         }) {
        EXPECT_EQ(expected, actual) << what;
    }
    EXPECT_EQ("qavra.protobuf", file.package());
    // The size is asserted first because the lines after it index into the imports.
    ASSERT_EQ(3, file.dependency_count());
    EXPECT_EQ("activities.proto", file.dependency(0)->name());
    EXPECT_EQ("automation.proto", file.dependency(1)->name());
    EXPECT_EQ("profiles.proto", file.dependency(2)->name());
    EXPECT_EQ("ClientToServer", file.message_type(0)->name());
    // Positions are checked at the start, in the middle and at the end. Index 82 is the last of
    // 83, so a message inserted anywhere before it shifts at least that one.
    EXPECT_EQ("PlayerLeftWorld", file.message_type(16)->name());
    EXPECT_EQ("SegmentResult", file.message_type(17)->name());
    EXPECT_EQ("DropsUpdated", file.message_type(82)->name());
}

// The companion app relies on this declaration order, which is not numeric order.
TEST(ProtocolFile, PhoneCommandTypesKeepTheirDeclarationOrder) {
    const auto* e = qp::PhoneToGameCommandType_descriptor();
    std::vector<int> numbers;
    // value(i) takes a position, not a number: positions 12 and 13 hold 14 and 15, and positions
    // 14 and 15 hold 12 and 13. Sorting the enumerators by number would break this.
    for (int i = 10; i <= 16; ++i) numbers.push_back(e->value(i)->number());
    EXPECT_EQ((std::vector<int>{10, 11, 14, 15, 12, 13, 16}), numbers);
}

// The generated name/number functions, one case per enumeration, mixed-case names included.
TEST(ProtocolFile, EnumerationNamesConvertBothWays) {
    // The functions take plain int so that unrelated enumeration types fit into one table.
    struct Case {
        const char* name;
        int number;
        std::function<std::string(int)> toName;
        std::function<bool(const std::string&, int*)> toNumber;
    };
// Value is used purely as text, so the name goes through the generated functions at run time and
// is not resolved by the compiler. Number is written by hand, which gives both directions
// something independent to be compared with. For a nested enumeration, Enum is the generated name
// that joins outer and inner type with an underscore.
#define QAVRA_ENUM_CASE(Enum, Value, Number)                                                  \
    Case {                                                                                    \
#Value, Number, [](int v) { return std::string(Enum##_Name(static_cast<Enum>(v))); },       \
         [](const std::string& s, int* out) {                                                       \
             Enum v{};                                                                              \
             bool ok = Enum##_Parse(s, &v);                                                         \
             *out = v;                                                                              \
             return ok;                                                                             \
         } \
    }
    using namespace qp;
    // The last entry has a second role: the case-sensitivity checks at the end take their parser
    // from cases.back(). New entries belong above it.
    const std::vector<Case> cases{
        QAVRA_ENUM_CASE(ExpungeReason, ROADS_CLOSED, 2),
        QAVRA_ENUM_CASE(IPProtocol, UDP, 1),
        QAVRA_ENUM_CASE(PlayerVFXState, PLAYER_VFX_STATE_FADE_OUT, 3),
        QAVRA_ENUM_CASE(ClimbPortalDifficultyLevel, CLIMB_PORTAL_DIFFICULTY_LEVEL_INSANE, 3),
        QAVRA_ENUM_CASE(SocialPlayerActionType, SOCIAL_FLAG, 3),
        QAVRA_ENUM_CASE(PhoneToGameCommandType, DONE_RIDING, 14),
        QAVRA_ENUM_CASE(PhoneToGameCommandType, CONNECTION_STATUS, 33),
        QAVRA_ENUM_CASE(GameToPhoneCommandType, GAME_TO_PHONE_AUTOMATION_RESPONSE, 16),
        QAVRA_ENUM_CASE(ButtonIcon, ICON_VIDEO_SCREENSHOT, 10),
        QAVRA_ENUM_CASE(EventCulling, CULLING_SUBGROUP_ONLY, 3),
        QAVRA_ENUM_CASE(EventTypeProtobuf, EVENT_TYPE_TEAM_TIME_TRIAL, 5),
        QAVRA_ENUM_CASE(MicroserviceEventVisibility, SHAREABLE, 3),
        QAVRA_ENUM_CASE(EventSettingType, EVENT_SETTING_TYPE_JSON, 5),
        QAVRA_ENUM_CASE(PointsType, POINTS_TYPE_FTS, 2),
        QAVRA_ENUM_CASE(EventSubgroupLabel, EVENT_SUBGROUP_I, 9),
        QAVRA_ENUM_CASE(EventSignupStatus, EVENT_SIGNUP_ENDED, 4),
        QAVRA_ENUM_CASE(EventRegistrationStatus, EVENT_REGISTRATION_NOT_STARTED, 3),
        QAVRA_ENUM_CASE(EventPaceType, EVENT_PACE_TYPE_SPEED, 2),
        QAVRA_ENUM_CASE(EventParticipation, EVENT_PARTICIPATION_REGISTERED, 2),
        QAVRA_ENUM_CASE(JerseyType, REVERSE_ORANGE_JERSEY, 8),
        QAVRA_ENUM_CASE(PowerType, POWER_METER, 1),
        QAVRA_ENUM_CASE(GoalType, GOAL_TYPE_TIME, 1),
        QAVRA_ENUM_CASE(GoalPeriodicity, GOAL_PERIODICITY_MONTHLY, 1),
        QAVRA_ENUM_CASE(GoalStatus, GOAL_STATUS_RETIRED, 1),
        QAVRA_ENUM_CASE(AnnouncementType, STORE, 2),
        QAVRA_ENUM_CASE(GoalSize, GOAL_LARGE, 3),
        QAVRA_ENUM_CASE(CampaignRegistrationStatus, CAMPAIGN_REGISTRATION_INCOMPLETE, 8),
        QAVRA_ENUM_CASE(WorldAttribute_Type, POST_RIDE_EXPLANATION_READY, 22),
        QAVRA_ENUM_CASE(WorldAttribute_Type, REFRESH_PLAYER_TOKEN, 21),
        QAVRA_ENUM_CASE(SocialPlayerAction_SocialFlagType, FLAG_TYPE_FLIER, 3),
        QAVRA_ENUM_CASE(SocialPlayerAction_MessageGroupType, CLUB, 4),
        QAVRA_ENUM_CASE(BLEPeripheralRequest_BLEPeripheralRequestType, READ_CHARACTERISTIC_VALUE, 7),
        QAVRA_ENUM_CASE(BLEPeripheralResponse_PeripheralResponseType, PERIPHERAL_DISCOVERED, 5),
        QAVRA_ENUM_CASE(BLEPeripheralResponse_PeripheralErrorType, BLE_POWERED_OFF, 3),
        QAVRA_ENUM_CASE(BLEAdvertisementDataSection_Type, INFORMATION_DATA_3D, 61),
        QAVRA_ENUM_CASE(BLEAdvertisementDataSection_Type, MANUFACTURER_DATA, 255),
        QAVRA_ENUM_CASE(BLEAdvertisement_Type, EXTENDED, 5),
        QAVRA_ENUM_CASE(BLEAdvertisement_Flags, None, 0),
        QAVRA_ENUM_CASE(BLEAdvertisement_Flags, LimitedDiscoverableMode, 1),
        QAVRA_ENUM_CASE(BLEAdvertisement_Flags, DualModeHostCapable, 16),
    };
#undef QAVRA_ENUM_CASE
    for (const auto& c : cases) {
        // For DONE_RIDING, 14 must give that name, and the name must give 14 again.
        EXPECT_EQ(c.name, c.toName(c.number));
        int number = -1;
        EXPECT_TRUE(c.toNumber(c.name, &number)) << c.name;
        EXPECT_EQ(c.number, number) << c.name;
    }
    // The conversion writes through the pointer even when parsing fails, so a real variable is
    // needed although its value is not used.
    int ignored = 0;
    // The last case parses BLEAdvertisement_Flags, where DualModeHostCapable and None exist in
    // mixed case. With another enumeration in last place these names would fail for the wrong
    // reason, and the check would prove nothing.
    EXPECT_FALSE(cases.back().toNumber("DUALMODEHOSTCAPABLE", &ignored)) << "names are case-sensitive";
    EXPECT_FALSE(cases.back().toNumber("NONE", &ignored));
}

// Bluetooth's assigned numbers, with the gaps that are not advertising data types.
TEST(ProtocolFile, AdvertisingDataTypesAreExactlyTheAssignedNumbers) {
    std::set<int> expected;
    // The three ranges leave out 11, 12 and 19. They give 11 + 6 + 26 = 43 numbers, and 61 and 255
    // bring the set to 45.
    for (int v = 0; v <= 10; ++v) expected.insert(v);
    for (int v = 13; v <= 18; ++v) expected.insert(v);
    for (int v = 20; v <= 45; ++v) expected.insert(v);
    expected.insert(61);
    expected.insert(255);
    ASSERT_EQ(45u, expected.size());
    // The loop runs one past 255 to cover a number that does not fit in a byte.
    for (int v = 0; v <= 256; ++v) {
        bool valid = expected.count(v) > 0;
        EXPECT_EQ(valid, qp::BLEAdvertisementDataSection_Type_IsValid(v)) << v;
        qp::BLEAdvertisementDataSection section;
        // For 11 the input is 08 0b 12 01 06: the type in field 1, then one data byte in field 2.
        std::string bytes = Wire().varint(1, v).len(2, "\x06");
        // An undeclared type leaves the required field unset, so the section is incomplete.
        EXPECT_EQ(valid, section.ParseFromString(bytes)) << v;
        // The partial parse fills the section again from a cleared state, so the checks below do
        // not depend on the failed attempt.
        EXPECT_TRUE(section.ParsePartialFromString(bytes)) << v;
        EXPECT_EQ(valid, section.has_type()) << v;
        // An unknown number survives, written after the known fields.
        std::string again = valid ? bytes : std::string(Wire().len(2, "\x06").varint(1, v));
        // For 11 the known data comes first, giving 12 01 06 08 0b, while a declared type keeps
        // its place in front. The partial form of serialising is needed because the section lacks
        // its required type in the undeclared cases.
        EXPECT_EQ(again, section.SerializePartialAsString()) << v;
    }
}

}  // namespace
