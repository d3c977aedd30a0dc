// Race results: proto2, zigzag and unpacked repeated fields, imported closed enumerations.
#include <gtest/gtest.h>

#include "ServiceWire.h"
#include "race_results.pb.h"

namespace {

using namespace qavra::protobuf;
using namespace qavra::test::wire;

TEST(RaceResultsSchema, GoldenVectors) {
    expectGoldens<RaceResultEntryProfileData>({
        {"empty profile reads first enumerators, unset", [](RaceResultEntryProfileData&) {}, "",
         [](const RaceResultEntryProfileData& p) {
             // The getters answer the default even when nothing is on the wire, so only the has_
             // calls show that the fields are absent.
             EXPECT_EQ(MALE, p.gender());
             EXPECT_EQ(NORMAL, p.player_type());
             EXPECT_EQ(EC_MALE, p.event_category());
             EXPECT_FALSE(p.has_gender() || p.has_player_type() || p.has_event_category());
         }},
        {"profile set to the defaults writes them",
         [](RaceResultEntryProfileData& p) {
             // These values equal what the getters return when unset, yet each setter marks its
             // field present, so 18 01, 28 01 and 40 01 are still written.
             p.set_gender(MALE);
             p.set_player_type(NORMAL);
             p.set_event_category(EC_MALE);
             p.set_image_src_url("u");
         },
         "18 01 28 01 40 01 4a 01 75"},
    });
    // Zigzag maps n to (n << 1) ^ (n >> 31), so small negatives stay short: -1 becomes 1,
    // INT32_MIN becomes 4294967295 and INT32_MAX becomes 4294967294. The two extremes need five
    // varint bytes each.
    expectGoldens<RaceResultEntryActivityData>({
        {"time penalty -1 is zigzag 1", [](RaceResultEntryActivityData& a) { a.set_time_penalty_in_milliseconds(-1); },
         "68 01", [](const RaceResultEntryActivityData& a) { EXPECT_EQ(-1, a.time_penalty_in_milliseconds()); }},
        {"time penalty 1 is zigzag 2", [](RaceResultEntryActivityData& a) { a.set_time_penalty_in_milliseconds(1); },
         "68 02"},
        {"time penalty extremes", [](RaceResultEntryActivityData& a) { a.set_time_penalty_in_milliseconds(INT32_MIN); },
         "68 ff ff ff ff 0f"},
        {"time penalty max", [](RaceResultEntryActivityData& a) { a.set_time_penalty_in_milliseconds(INT32_MAX); },
         "68 fe ff ff ff 0f"},
        {"sport set to its default is written",
         [](RaceResultEntryActivityData& a) {
             a.set_sport(CYCLING);
             // The explicit length 2 is needed because the literal starts with a NUL. Built from a
             // plain C string, the value would be empty and 4a 02 00 01 could not result.
             a.set_team_uuid(std::string("\x00\x01", 2));
             a.set_segment_distance_centimeters(100);
         },
         "18 00 4a 02 00 01 70 64"},
    });
    expectGoldens<RaceResultEntry>({
        {"rule ids unpacked",
         [](RaceResultEntry& e) {
             // Each element carries its own tag, 68 (field 13, varint). A packed field would give
             // 6a 02 01 02 instead.
             e.add_broken_qualification_rules_ids(1);
             e.add_broken_qualification_rules_ids(2);
         },
         "68 01 68 02"},
        {"entry with nested data",
         [](RaceResultEntry& e) {
             e.set_profile_id(7);
             e.set_rank(1);
             // Fields are written in number order, not setter order: inside the six bytes after
             // 42, heart rate data (0a 02 08 00) precedes the power type (48 01), although it is
             // set later.
             e.mutable_sensor_data()->set_power_type(POWER_METER);
             e.mutable_sensor_data()->mutable_heart_rate_data()->set_heart_rate_monitor(false);
             e.set_qualified(true);
             // This field is not zigzag: -1 is sign-extended to 64 bits and takes ten bytes, nine
             // ff and a final 01.
             e.set_ranking_value_winner_difference(-1);
             e.mutable_score_history()->set_score_change_type(AT_FLOOR);
         },
         "08 07 18 01 42 06 0a 02 08 00 48 01 60 01 90 01 ff ff ff ff ff ff ff ff ff 01 9a 01 02 18 04"},
    });
    expectGoldens<RaceResultEntrySaveRequest>({
        {"upload with device names",
         [](RaceResultEntrySaveRequest& r) {
             r.set_event_subgroup_id(3);
             // Setting an empty string still makes the field present, which gives 3a 00.
             r.set_aux("");
             r.set_bib_number(12);
             r.mutable_device_info()->set_device_power("P");
         },
         "08 03 3a 00 70 0c 8a 01 03 12 01 50"},
    });
    expectGoldens<RaceResultSummary>({
        {"empty body: no entries, no rank", [](RaceResultSummary&) {}, "",
         [](const RaceResultSummary& s) {
             EXPECT_EQ(0, s.first_entries_size());
             EXPECT_FALSE(s.has_player_rank());
         }},
        {"rank 0 is present",
         [](RaceResultSummary& s) {
             // Adding an entry without filling it is enough to put it on the wire, as the
             // zero-length message 12 00.
             s.add_near_player_position_entries();
             s.set_player_rank(0);
         },
         "12 00 18 00"},
    });
    expectGoldens<RaceResult>({
        {"empty body has no entries", [](RaceResult&) {}, ""},
    });
}

TEST(RaceResultsSchema, PackedRuleIdsOnInputParse) {
    RaceResultEntry e;
    // Tag 6a is field 13 with a length, the packed form. The parser takes either form for a
    // repeated number, but writing follows the schema, so the output returns to one tag per
    // element.
    ASSERT_TRUE(e.ParseFromString(unhex("6a 02 01 02")));
    ASSERT_EQ(2, e.broken_qualification_rules_ids_size());
    EXPECT_EQ(2u, e.broken_qualification_rules_ids(1));
    EXPECT_EQ(norm("68 01 68 02"), hexOf(e));
}

TEST(RaceResultsSchema, UndefinedEnumNumbersStayUnknown) {
    RaceResultScoreHistory h;
    // Score change type 7 comes before a previous score of 0.0. A closed enumeration moves the
    // undefined number to the unknown fields, leaving the typed field unset and its getter at the
    // default.
    ASSERT_TRUE(h.ParseFromString(unhex("18 07 09 00 00 00 00 00 00 00 00")));
    EXPECT_FALSE(h.has_score_change_type());
    EXPECT_EQ(INCREASED, h.score_change_type());
    EXPECT_TRUE(h.has_previous_score());
    // Unknown fields are written after the known ones, so the two fields swap places compared with
    // the input.
    EXPECT_EQ(norm("09 00 00 00 00 00 00 00 00 18 07"), hexOf(h));

    RaceResultEntryProfileData p;
    ASSERT_TRUE(p.ParseFromString(unhex("18 00 28 0e")));  // gender 0 and player type 14 are undefined
    EXPECT_FALSE(p.has_gender());
    EXPECT_FALSE(p.has_player_type());
    // hexOf prints no blanks, so a literal that does not go through norm must be written without
    // them.
    EXPECT_EQ("1800280e", hexOf(p));
}

TEST(RaceResultsSchema, TruncatedBodyFails) {
    // Each body ends too early: length 2 with one byte left, a tag without its value, and an outer
    // length of 5 followed by only four bytes.
    for (const char* wire : {"0a 02 08", "08", "0a 05 2a 03 08 01"}) {
        SCOPED_TRACE(wire);
        RaceResult r;
        EXPECT_FALSE(r.ParseFromString(unhex(wire)));
    }
}

}  // namespace
