// Fitness metrics: proto3 with an int32->float map and float fields under the -0.0 rule.
#include <gtest/gtest.h>

#include <cmath>

#include "ServiceWire.h"
#include "fitness_service.pb.h"

namespace {

using namespace qavra::protobuf::fitness;
using namespace qavra::test::wire;

// The map is field 8 (42), and an entry is a varint key (08) plus a four-byte little-endian float
// (15), always 7 bytes for small keys; 0.25f is 3e800000 and appears as 00 00 80 3e. A plain float
// is left out only when its bits are all zero, so -0.0 is written and 0.0 is not. An int32 of -5
// is sign-extended to 64 bits, which makes it ten bytes.
TEST(FitnessSchema, DayMetricsGoldenVectors) {
    expectGoldens<DayMetrics>({
        {"power zones in ascending key order",
         [](DayMetrics& d) {
             (*d.mutable_power_zone_percentages())[3] = 0.5f;
             (*d.mutable_power_zone_percentages())[1] = 0.25f;
         },
         "42 07 08 01 15 00 00 80 3e  42 07 08 03 15 00 00 00 3f"},
        {"an entry always carries key and value, even zeros",
         [](DayMetrics& d) { (*d.mutable_power_zone_percentages())[0] = 0.0f; }, "42 07 08 00 15 00 00 00 00",
         [](const DayMetrics& d) { EXPECT_EQ(1u, d.power_zone_percentages().count(0)); }},
        {"negative zero score is written", [](DayMetrics& d) { d.set_training_stress_score(-0.0f); }, "3d 00 00 00 80",
         [](const DayMetrics& d) { EXPECT_TRUE(std::signbit(d.training_stress_score())); }},
        {"positive zero score is not", [](DayMetrics& d) { d.set_training_stress_score(0.0f); }, ""},
        {"negative elevation is ten bytes", [](DayMetrics& d) { d.set_elevation_meters(-5); },
         "18 fb ff ff ff ff ff ff ff ff 01"},
        {"day with sport metrics",
         [](DayMetrics& d) {
             d.set_day_of_week("Mon");
             d.set_given_xp(10);
             // 60000 splits into the seven-bit groups 60, 54 and 03 in hex, lowest first, and is
             // written as e0 d4 03.
             d.mutable_cycling_metrics()->set_duration_ms(60000);
             // The call alone makes the message present and yields 5a 00, though no field in it is
             // set.
             d.mutable_running_metrics();
         },
         "0a 03 4d 6f 6e 48 0a 52 04 18 e0 d4 03 5a 00"},
    });
}

TEST(FitnessSchema, MapKeepsTheLaterValueAndAnyOrderParses) {
    DayMetrics d;
    // Both entries are for zone 1, first 0.25 and then 0.5. Both values are exact in binary, so
    // comparing with == is sound.
    ASSERT_TRUE(d.ParseFromString(unhex("42 07 08 01 15 00 00 80 3e  42 07 08 01 15 00 00 00 3f")));
    ASSERT_EQ(1u, d.power_zone_percentages().size());
    EXPECT_EQ(0.5f, d.power_zone_percentages().at(1));

    DayMetrics many;
    // Zones go in from 7 down to 1, so insertion order is the reverse of key order.
    for (int zone = 7; zone >= 1; --zone) (*many.mutable_power_zone_percentages())[zone] = zone / 10.0f;
    DayMetrics back;
    // Without deterministic output the entries may come in any order, so these bytes must not be
    // compared directly; the messages are compared through hexOf instead.
    ASSERT_TRUE(back.ParseFromString(bytes(many, /*deterministic=*/false)));
    EXPECT_EQ(hexOf(many), hexOf(back));
}

TEST(FitnessSchema, MetricsAndGoalsGoldenVectors) {
    expectGoldens<MetricsAndGoals>({
        {"empty previous week is written and present", [](MetricsAndGoals& m) { m.mutable_previous_week(); }, "1a 00",
         [](const MetricsAndGoals& m) {
             EXPECT_TRUE(m.has_previous_week());
             EXPECT_FALSE(m.has_current_week());
         }},
        {"zero enumerations in goals are not written",
         [](MetricsAndGoals& m) {
             // TSS and CYCLING are both number 0 here, so neither is written; the goals message
             // itself still appears as 22 00.
             m.mutable_goals_metrics()->set_current_goal_setting(TSS);
             m.mutable_goals_metrics()->set_current_sport_setting(CYCLING);
         },
         "22 00"},
        {"week with a day and goals",
         [](MetricsAndGoals& m) {
             m.set_week_streak(3);
             // The week is 3 bytes of name, 5 of score and 2 for one empty day, 10 in all (0a).
             auto* w = m.mutable_current_week();
             w->set_start_of_week("W");
             w->set_fitness_score(1.0f);
             w->add_days();
             // The goals also come to 10 bytes. The pair 28 01 occurs twice in the row: inside the
             // goals it is the update time, and after them it is the metric units flag of the
             // outer message.
             auto* g = m.mutable_goals_metrics();
             g->mutable_all()->set_week_goal_tss(100);
             g->set_current_goal_setting(TIME);
             g->set_last_updated_epoch_ms(1);
             g->set_current_sport_setting(ALL);
             m.set_use_metric_units(true);
         },
         "08 03 12 0a 0a 01 57 15 00 00 80 3f 4a 00 22 0a 0a 02 08 64 20 04 28 01 30 03 28 01"},
    });
    // Only the five fields set take up space, and -1 calories costs ten bytes after its tag.
    expectGoldens<Streaks>({
        {"streak counters",
         [](Streaks& s) {
             s.set_cur_week_streak(2);
             s.set_max_kcal(-1);
             s.set_last_qualifying_ride_timestamp_epoch_ms(1);
             s.set_is_cur_week_first_activity_external(true);
             s.set_num_streak_savers(1);
         },
         "08 02 40 ff ff ff ff ff ff ff ff ff 01 50 01 60 01 70 01"},
    });
}

TEST(FitnessSchema, InvalidUtf8FailsTheParse) {
    ProtobufLogCapture quiet;
    struct Case {
        const char* name;
        const char* wire;
    };
    // Case is spelled out for the elements because a bare nested brace list gives the range-for no
    // type to deduce. The bad strings sit directly in the current week, or one level lower in a
    // day (4a 03).
    for (const Case& c : {Case{"start_of_week", "12 03 0a 01 ff"}, Case{"training_status", "12 03 52 01 ff"},
                          Case{"day_of_week", "12 05 4a 03 0a 01 ff"}}) {
        SCOPED_TRACE(c.name);
        MetricsAndGoals m;
        EXPECT_FALSE(m.ParseFromString(unhex(c.wire)));
    }
}

}  // namespace
