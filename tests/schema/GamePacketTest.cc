// Wire behaviour of the companion-link game packets: first-value defaults, unpacked lists, field order.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "GamePacket.pb.h"
#include "WireBytes.h"

namespace {

using namespace qavra::protobuf;
using qavra::test::canon;
using qavra::test::unhex;
using qavra::test::unknownCount;
using qavra::test::wire;
using qavra::test::wireHex;

// An empty body parses, and type() then returns the first declared value, which looks like a real
// request. Only has_type() tells the two apart, so readers must ask it first.
TEST(GamePacketSchema, EmptyPacketHasNothingPresentAndReadsTheFirstType) {
    GamePacket p;
    ASSERT_TRUE(p.ParseFromString(""));
    EXPECT_FALSE(p.has_type());
    EXPECT_EQ(GamePacket::SPORTS_DATA_REQUEST, p.type());
    EXPECT_FALSE(p.has_clientinfo());
    EXPECT_EQ(0, p.GetReflection()->GetUnknownFields(p).field_count());
}

// proto2 enumerations are closed: a number without a declared value does not reach the field but
// goes to the unknown fields, and the field stays absent. Here 0 and 1a (26) are such numbers. A
// receiver therefore sees the default type, yet passes the original number on when it writes the
// packet again.
TEST(GamePacketSchema, UnknownTypeNumbersAreKeptAndWrittenAgain) {
    for (const char* bytes : {"08 00", "08 1a", "2a 00 08 1a"}) {
        SCOPED_TRACE(bytes);
        GamePacket p;
        ASSERT_TRUE(p.ParseFromString(unhex(bytes)));
        EXPECT_FALSE(p.has_type());
        EXPECT_EQ(GamePacket::SPORTS_DATA_REQUEST, p.type());
        EXPECT_EQ(1, unknownCount(p));
        GamePacket again;
        ASSERT_TRUE(again.ParseFromString(wire(p)));
        // Compared with a second pass and not with the input, because the first write may reorder
        // fields.
        EXPECT_EQ(wireHex(p), wireHex(again));
    }
    GamePacket p;
    ASSERT_TRUE(p.ParseFromString(unhex("08 1a 2a 00")));
    EXPECT_EQ(canon("2a 00 08 1a"), wireHex(p));  // unknown after the known fields
}

// The payloads are separate optional fields and not a oneof, so several can be present at once,
// and type is not checked against them. They are filled here roughly from the highest number down
// to show that the order of the calls does not matter. userActionAction is field 24, whose tag 24
// * 8 + 2 = 194 needs two bytes, c2 01.
TEST(GamePacketSchema, PayloadsAreIndependentAndWrittenInNumberOrder) {
    GamePacket p;
    p.mutable_useractionaction();
    p.mutable_kudosbombrequest();
    p.add_playerinfo()->set_playerid(1);
    p.add_playerinfo()->set_playerid(2);
    p.mutable_intersectionahead();
    p.mutable_clientinfo()->set_appversion("1");
    p.set_type(GamePacket::CLIENT_ACTION);  // names none of the payloads present
    EXPECT_EQ(canon("08 0f  2a 03 0a 01 31  3a 00  42 02 08 01  42 02 08 02  4a 00  c2 01 00"), wireHex(p));
    GamePacket back;
    ASSERT_TRUE(back.ParseFromString(wire(p)));
    EXPECT_TRUE(back.has_clientinfo() && back.has_intersectionahead() && back.has_kudosbombrequest() &&
                back.has_useractionaction());
    EXPECT_EQ(2, back.playerinfo_size());
}

TEST(GamePacketSchema, AllSegmentResultTypesShareOneField) {
    const auto* field = GamePacket::descriptor()->FindFieldByNumber(18);
    ASSERT_NE(nullptr, field);
    EXPECT_EQ("segmentResult", field->name());
    // The three types differ only in the type field; a reader has to look at it to know whether
    // the shared result is added, removed or a new leader.
    for (auto type :
         {GamePacket::SEGMENT_RESULT_ADD, GamePacket::SEGMENT_RESULT_REMOVE, GamePacket::SEGMENT_RESULT_NEW_LEADER}) {
        GamePacket p;
        p.set_type(type);
        p.mutable_segmentresult()->set_player_id(5);
        // The cast writes the number as one byte, which equals its varint only below 128. Field 18
        // has the tag 18 * 8 + 2 = 146, written as 92 01, and its body 18 05 is player id 5.
        EXPECT_EQ(canon("08 " + qavra::test::hex(std::string(1, static_cast<char>(type))) + " 92 01 02 18 05"),
                  wireHex(p));
    }
}

// Without an explicit default, a proto2 enumeration reads its first declared value, which need not
// be 0: GameSessionInfo.sport reads 1. Reordering values in the schema therefore changes what
// absent fields mean, although no number changes.
TEST(GamePacketSchema, AbsentEnumerationsReadTheirFirstDeclaredValue) {
    struct Case {
        const char* name;
        int value;
        int expected;
    };
    // The getters run on temporaries, but the numbers are copied into the table at once, so
    // nothing refers to a dead message later.
    const Case cases[] = {
        {"SportsDataRequest.type", SportsDataRequest().type(), SportsDataRequest::START_SELECTION},
        {"SportsDataRequest.sport", SportsDataRequest().sport(), GamePacket::CYCLING},
        {"SportsDataResponse.deviceModel", SportsDataResponse().devicemodel(), SportsDataResponse::UNKNOWN},
        {"SportsDataResponse.connectionStatus", SportsDataResponse().connectionstatus(), SportsDataResponse::CONNECTED},
        {"SportsDataResponse.workoutStatus", SportsDataResponse().workoutstatus(), SportsDataResponse::IN_WORKOUT},
        {"SportsDataResponse.currentSport", SportsDataResponse().currentsport(), GamePacket::CYCLING},
        {"GameSessionInfo.gameMode", GameSessionInfo().gamemode(), GameSessionInfo::NORMAL},
        {"GameSessionInfo.gameScreenInFocus", GameSessionInfo().gamescreeninfocus(), GameSessionInfo::PAIRING},
        {"GameSessionInfo.sport", GameSessionInfo().sport(), 1},
        {"ClientAction.type", ClientAction().type(), ClientAction::KUDOS_GIVEN},
        {"GameAction.type", GameAction().type(), GameAction::DISMISS_SAVE_ACTIVITY},
        {"MeetupState.type", MeetupState().type(), 0},
        {"BoostModeState.type", BoostModeState().type(), BoostModeState::BOOST1},
        {"EffectRequest.effect", EffectRequest().effect(), EffectRequest::RECEIVED_KUDOS},
        {"MappingAnnotation.type", MappingAnnotation().type(), MappingAnnotation::QAVRAER},
        {"MappingAnnotation.scaleType", MappingAnnotation().scaletype(), MappingAnnotation::NO_SCALE},
        {"MappingAnnotation.eventSubgroupLabel", MappingAnnotation().eventsubgrouplabel(), GamePacket::A},
        {"MappingAnnotation.eventRole", MappingAnnotation().eventrole(), GamePacket::LEADER},
        {"MappingAnnotation.sport", MappingAnnotation().sport(), GamePacket::CYCLING},
        {"MappingAnnotation.eventScheme", MappingAnnotation().eventscheme(), 0},
        {"MappingPath.type", MappingPath().type(), MappingPath::PLAYER_HISTORY},
        {"IntersectionTurnOption.direction", IntersectionTurnOption().direction(), IntersectionTurnOption::LEFT},
        {"FitnessAttribute.type", FitnessAttribute().type(), FitnessAttribute::POWER},
        {"WorkoutInfo.durationType", WorkoutInfo().durationtype(), 0},
        {"WorkoutActionRequest.type", WorkoutActionRequest().type(), WorkoutActionRequest::PAUSE},
        {"SegmentLeaderboardResult.leaderboard_type", SegmentLeaderboardResult().leaderboard_type(), 0},
        {"SegmentLeaderboardResult.power_type", SegmentLeaderboardResult().power_type(), 0},
        {"SegmentLeaderboardResult.sport", SegmentLeaderboardResult().sport(), 1},
        {"PlayerSegmentInfo.status", PlayerSegmentInfo().status(), 0},
        {"UserActionAction.acknowledgement", UserActionAction().acknowledgement(), UserActionAction::ERROR},
        {"UserActionAction.type", UserActionAction().type(), 0},
        {"UserActionSet.type", UserActionSet().type(), UserActionSet::INITIAL},
        {"UserAction.style", UserAction().style(), UserAction::ICON},
        {"UserAction.hideBehavior", UserAction().hidebehavior(), UserAction::HIDE_BEFORE_ACK},
        {"UserActionDisplayParameter.placement", UserActionDisplayParameter().placement(), 1},
        {"UserActionDisplayParameter.measurement", UserActionDisplayParameter().measurement(), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.value) << c.name;
    // The getter returns ERROR in the table above although nothing was received, so an absent
    // acknowledgement must not be taken for a failed one.
    EXPECT_FALSE(UserActionAction().has_acknowledgement());
}

// The same names live in the scopes of different messages with numbers of their own: HEART_RATE is
// 1 as a sample and 2 as a fitness attribute. Casting between such enumerations would silently
// pick another value, and the pairs that agree, like ICON, are no licence to do so.
TEST(GamePacketSchema, RecurringValueNamesKeepTheirOwnNumbers) {
    EXPECT_EQ(8, ClientAction::DISMISS_EXIT_GAME);
    EXPECT_EQ(3, GameAction::DISMISS_EXIT_GAME);
    EXPECT_EQ(9, ClientAction::PROMPT_EXIT_GAME);
    EXPECT_EQ(4, GameAction::PROMPT_EXIT_GAME);
    EXPECT_EQ(1, UserActionDisplayParameter::ICON);
    EXPECT_EQ(1, UserAction::ICON);
    EXPECT_EQ(2, UserActionDisplayParameter::TITLE);
    EXPECT_EQ(8, UserAction::TITLE);
    EXPECT_EQ(3, UserActionSet::EXPAND);
    EXPECT_EQ(1, UserActionAction::EXPAND);
    EXPECT_EQ(1, SportsDataSample::HEART_RATE);
    EXPECT_EQ(2, FitnessAttribute::HEART_RATE);
    EXPECT_EQ(1, FitnessAttribute::POWER);
    EXPECT_EQ(4, UserActionDisplayParameter::POWER);
    EXPECT_EQ(0, WorkoutInfo::TIME);
    EXPECT_EQ(1, UserActionDisplayParameter::TIME);
    EXPECT_EQ(1, WorkoutInfo::DISTANCE);
    EXPECT_EQ(5, UserActionDisplayParameter::DISTANCE);
}

// The sample-type lists are written one tag per element, read packed too, and drop unknown numbers
// into the unknown fields (written after every known field).
TEST(SportsDataSchema, SampleTypeListsUnpackedPackedAndUnknown) {
    // proto2 writes repeated enumerations unpacked unless told otherwise. The available list gives
    // 20 01 20 03, the selected one 28 02, the active one 30 01, and the sport 48 03.
    SportsDataResponse r;
    r.add_availablesampletypes(SportsDataSample::HEART_RATE);
    r.add_availablesampletypes(SportsDataSample::WALK_RUN_CADENCE);
    r.add_selectedsampletypes(SportsDataSample::WALK_RUN_SPEED);
    r.add_activesampletypes(SportsDataSample::HEART_RATE);
    r.set_currentsport(GamePacket::ROWING);
    EXPECT_EQ(canon("20 01 20 03 28 02 30 01 48 03"), wireHex(r));

    struct Case {
        const char* name;
        const char* bytes;
        const char* rewritten;
    };
    // Tag 22 is field 4 with a length, the packed form of the list that is written with tag 20. In
    // the last row the 4 between two good values is taken out and comes back as a separate 20 04
    // at the end, so its position in the list is lost.
    const Case cases[] = {
        {"packed", "22 02 01 03 2a 01 02 32 01 01", "20 01 20 03 28 02 30 01"},
        {"unknown 0 and 4", "20 01 20 00 20 03 28 04 48 01", "20 01 20 03 48 01 20 00 28 04"},
        {"packed with unknown", "22 03 01 04 03", "20 01 20 03 20 04"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SportsDataResponse parsed;
        ASSERT_TRUE(parsed.ParseFromString(unhex(c.bytes)));
        // Unknown numbers leave no gap, so cadence is at index 1 in the last two rows as well,
        // though other numbers stood before it.
        ASSERT_EQ(2, parsed.availablesampletypes_size());
        EXPECT_EQ(SportsDataSample::HEART_RATE, parsed.availablesampletypes(0));
        EXPECT_EQ(SportsDataSample::WALK_RUN_CADENCE, parsed.availablesampletypes(1));
        EXPECT_EQ(canon(c.rewritten), wireHex(parsed));
    }
}

TEST(GameSessionSchema, KudosIdsUnpackedAndUnsignedEventIdKeepsItsRange) {
    KudosBombResponse k;
    k.add_playerid(5);
    k.add_playerid(-1);
    EXPECT_EQ(canon("08 05 08 ff ff ff ff ff ff ff ff ff 01"), wireHex(k));
    KudosBombResponse packed;
    // One byte for 5 and ten for -1 make 11, hence the length 0b. The reader takes the packed form
    // although the writer above never produces it.
    ASSERT_TRUE(packed.ParseFromString(unhex("0a 0b 05 ff ff ff ff ff ff ff ff ff 01")));
    ASSERT_EQ(2, packed.playerid_size());
    EXPECT_EQ(-1, packed.playerid(1));

    MeetupState m;
    // The largest value uses all 64 bits, so a signed or narrower event id would not come back
    // equal.
    m.set_eventid(std::numeric_limits<uint64_t>::max());
    MeetupState back;
    ASSERT_TRUE(back.ParseFromString(wire(m)));
    EXPECT_EQ(std::numeric_limits<uint64_t>::max(), back.eventid());

    ClientInfo info;
    // Joining the four strings checks in one line that each absent one reads as "".
    EXPECT_EQ("", info.appversion() + info.osversion() + info.platform() + info.devicemodel());
}

TEST(MappingSchema, UndeclaredAnnotationTypesAndWideColours) {
    // Numbers 4, 5 and 0 have no annotation type. They end up in the unknown fields, so type()
    // falls back to the first value while the original number is still written again.
    for (const char* number : {"04", "05", "00"}) {
        SCOPED_TRACE(number);
        MappingAnnotation a;
        ASSERT_TRUE(a.ParseFromString(unhex(std::string("10 ") + number)));
        EXPECT_FALSE(a.has_type());
        EXPECT_EQ(MappingAnnotation::QAVRAER, a.type());
        EXPECT_EQ(canon(std::string("10 ") + number), wireHex(a));
    }
    MappingAnnotation a;
    // Bit 31 is set in both values. As unsigned fields they take five bytes, 80 80 80 80 08 and ff
    // ff ff ff 0f; a signed 32-bit field would be sign-extended to ten.
    a.set_color(0x80000000u);
    a.set_playercountrycode(0xffffffffu);
    EXPECT_EQ(canon("40 80 80 80 80 08  60 ff ff ff ff 0f"), wireHex(a));
    MappingAnnotation back;
    ASSERT_TRUE(back.ParseFromString(wire(a)));
    EXPECT_EQ(0x80000000u, back.color());
    EXPECT_EQ(0xffffffffu, back.playercountrycode());

    GamePacket p;
    // The call alone makes the mapping data present, so an empty map (32 00) can be told from no
    // map at all.
    p.mutable_mappingdata();
    EXPECT_EQ(canon("32 00"), wireHex(p));
    GamePacket parsed;
    ASSERT_TRUE(parsed.ParseFromString(unhex("32 00")));
    EXPECT_TRUE(parsed.has_mappingdata());
}

TEST(MappingSchema, RepeatedMessagesKeepTheirOrder) {
    MappingData d;
    // Ids run 3, 2, 1 so that a sorted result would be noticed. Element i must then hold 3 - i:
    // index 0 is group 3 with annotation 30, index 2 is group 1 with annotation 10.
    for (int i = 3; i > 0; --i) {
        auto* g = d.add_annotationgroups();
        g->set_groupid(i);
        g->add_annotations()->set_annotationid(10 * i);
        d.add_paths()->add_points()->set_x(static_cast<float>(i));
    }
    MappingData back;
    ASSERT_TRUE(back.ParseFromString(wire(d)));
    ASSERT_EQ(3, back.annotationgroups_size());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(3 - i, back.annotationgroups(i).groupid());
        EXPECT_EQ(10 * (3 - i), back.annotationgroups(i).annotations(0).annotationid());
        EXPECT_EQ(static_cast<float>(3 - i), back.paths(i).points(0).x());
    }
}

TEST(WorkoutSchema, XmlBytesZonesAndBlocksRoundTrip) {
    WorkoutInfo w;
    const std::string xml("<w>\x00\xff\xfe</w>", 9);
    // The content has a zero byte and bytes that are not UTF-8 in it. The field is written with
    // its length, so a zero byte does not end it.
    w.set_workoutxml(xml);
    WorkoutInfo wback;
    ASSERT_TRUE(wback.ParseFromString(wire(w)));
    EXPECT_EQ(xml, wback.workoutxml());

    FitnessAttribute f;
    // The lows are in no sorted order, so 0.25 at index 1 shows that arrival order is kept.
    for (float low : {0.5f, 0.25f, 0.75f}) f.add_zones()->set_low(low);
    FitnessAttribute fback;
    ASSERT_TRUE(fback.ParseFromString(wire(f)));
    ASSERT_EQ(3, fback.zones_size());
    EXPECT_EQ(0.25f, fback.zones(1).low());
    EXPECT_EQ(0.0f, fback.zones(1).tolerance());
    EXPECT_EQ("qavra.protobuf.FitnessAttribute.Zone", FitnessAttribute::Zone::descriptor()->full_name());

    WorkoutState s;
    // Index 0 is set on purpose: in proto2 a value that was set is written even when it equals the
    // default.
    for (uint32_t i : {2u, 0u, 1u}) s.add_workoutblockstates()->set_blockindex(i);
    WorkoutState sback;
    ASSERT_TRUE(sback.ParseFromString(wire(s)));
    EXPECT_EQ(2u, sback.workoutblockstates(0).blockindex());
    EXPECT_EQ(1u, sback.workoutblockstates(2).blockindex());
    EXPECT_FALSE(sback.ispaused());
}

// An absent sport reads CYCLING and costs no bytes, so the default lives in the schema on both
// sides. Clear() goes back to that default and not to the last value set. The rest of the test
// sends the ends of the signed and unsigned 64-bit ranges through a round trip.
TEST(SegmentSchema, ExplicitSportDefaultAndSixtyFourBitRanges) {
    SegmentLeaderboardResult r;
    EXPECT_EQ(GamePacket::CYCLING, r.sport());
    EXPECT_FALSE(r.has_sport());
    EXPECT_EQ("", wireHex(r));
    r.set_sport(GamePacket::RUNNING);
    r.Clear();
    EXPECT_EQ(GamePacket::CYCLING, r.sport());

    r.set_end_world_time(std::numeric_limits<uint64_t>::max());
    // 2^63 is one more than the largest signed 64-bit value, so it would come back negative
    // through a signed type.
    r.set_duration_in_milliseconds(1ull << 63);
    PlayerSegmentInfo s;
    s.set_start_world_time(std::numeric_limits<int64_t>::min());
    s.set_finish_time_in_ms(std::numeric_limits<int64_t>::max());
    s.set_est_finish_time_in_ms(-1);
    SegmentLeaderboardResult rback;
    PlayerSegmentInfo sback;
    ASSERT_TRUE(rback.ParseFromString(wire(r)));
    ASSERT_TRUE(sback.ParseFromString(wire(s)));
    EXPECT_EQ(std::numeric_limits<uint64_t>::max(), rback.end_world_time());
    EXPECT_EQ(1ull << 63, rback.duration_in_milliseconds());
    EXPECT_EQ(std::numeric_limits<int64_t>::min(), sback.start_world_time());
    EXPECT_EQ(std::numeric_limits<int64_t>::max(), sback.finish_time_in_ms());
    EXPECT_EQ(-1, sback.est_finish_time_in_ms());
}

TEST(UserActionSchema, ListsKeepOrderAndEmptyStrings) {
    UserActionSet set;
    // The empty string in the middle is a real element and must not be skipped, or the uris after
    // it would move up.
    for (const char* uri : {"b", "", "a"}) set.add_activeuseractionsuris(uri);
    for (const char* uri : {"x", "y"}) {
        auto* action = set.add_useractions();
        action->set_uri(uri);
        action->add_displayparameters()->set_value(std::string(uri) + "1");
        action->add_displayparameters()->set_value(std::string(uri) + "2");
    }
    // Only the first eight bytes are compared: 3 for "b", 2 for the empty one and 3 for "a". The
    // actions follow after them.
    EXPECT_EQ(canon("1a 01 62 1a 00 1a 01 61"), qavra::test::hex(wire(set).substr(0, 8)));
    UserActionSet back;
    ASSERT_TRUE(back.ParseFromString(wire(set)));
    ASSERT_EQ(3, back.activeuseractionsuris_size());
    EXPECT_EQ("", back.activeuseractionsuris(1));
    EXPECT_EQ("y", back.useractions(1).uri());
    // Second action, second parameter: uri "y" with the suffix "2".
    EXPECT_EQ("y2", back.useractions(1).displayparameters(1).value());

    UserActionAction action;
    // The names are added in descending order, so sorting them would make the checks below fail.
    for (const char* name : {"n2", "n1"}) action.add_runparameters()->set_name(name);
    UserActionAction aback;
    ASSERT_TRUE(aback.ParseFromString(wire(action)));
    EXPECT_EQ("n2", aback.runparameters(0).name());
    EXPECT_EQ("n1", aback.runparameters(1).name());
}

}  // namespace
