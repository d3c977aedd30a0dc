// Coaching messages: proto3 with `optional` fields beside implicit ones, packed enum lists.
#include <gtest/gtest.h>

#include <cmath>

#include "ServiceWire.h"
#include "coach_service.pb.h"

namespace {

using namespace qavra::coach::v1;
using namespace qavra::test::wire;

TEST(CoachSchema, TrainingPlanGoldenVectors) {
    expectGoldens<TrainingPlanSettings>({
        {"explicit-presence zeros are written, implicit ones are not",
         [](TrainingPlanSettings& s) {
             // Six fields are given zero or empty values, but only the three declared `optional`
             // reach the wire. For the other three, proto3 treats the default value as absent, so
             // a receiver cannot see that they were set.
             s.set_plan_duration_days(0);
             s.set_event_name("");
             s.set_goal_event_type(GOAL_EVENT_TYPE_UNSPECIFIED);
             s.set_weekly_training_minutes(0);
             s.set_name("");
             s.set_coaching_style(COACHING_STYLE_TYPE_UNSPECIFIED);
         },
         "50 00 70 00 7a 00",
         [](const TrainingPlanSettings& s) {
             EXPECT_TRUE(s.has_plan_duration_days());
             EXPECT_TRUE(s.has_event_name());
             EXPECT_TRUE(s.has_goal_event_type());
             EXPECT_FALSE(s.has_timezone());
             EXPECT_FALSE(s.has_event_distance());
         }},
        {"training days packed",
         [](TrainingPlanSettings& s) {
             // Proto3 packs enum lists: a single tag 3a, the length 2, then one byte per day.
             s.add_training_days(DAY_OF_WEEK_MONDAY);
             s.add_training_days(DAY_OF_WEEK_FRIDAY);
         },
         "3a 02 01 05"},
        {"event distance 0.0 is eight bytes under field 16", [](TrainingPlanSettings& s) { s.set_event_distance(0.0); },
         "81 01 00 00 00 00 00 00 00 00"},
        {"undefined goal number stays in the packed list",
         [](TrainingPlanSettings& s) {
             // Proto3 enums are open, so the undefined 9 stays in the list at its own position
             // instead of moving to the unknown fields as it would in proto2.
             s.add_training_goals(TRAINING_GOAL_TYPE_BUILD_SPEED);
             s.add_training_goals(static_cast<TrainingGoalType>(9));
         },
         "2a 02 03 09", [](const TrainingPlanSettings& s) { EXPECT_EQ(9, s.training_goals(1)); }},
        {"plan with block and preference",
         [](TrainingPlanSettings& s) {
             s.set_name("P");
             s.set_local_start_date_iso_8601("d");
             // The empty end date appears as 1a 00, so this field tracks presence, unlike name.
             s.set_local_end_date_iso_8601("");
             auto* b = s.add_time_off();
             // Only the type is set, so the block is just 10 01; its unset fields add no bytes.
             b->set_type(TIME_OFF_TYPE_VACATION);
             s.set_weekly_training_minutes(300);
             s.add_long_training_days(DAY_OF_WEEK_SUNDAY);
             s.set_experience_level_type(EXPERIENCE_LEVEL_TYPE_NEW_TO_CYCLING);
             s.set_coaching_style(COACHING_STYLE_TYPE_PRANDIL);
             s.set_timezone("Z");
             auto* p = s.add_intensity_preferences();
             p->set_day(DAY_OF_WEEK_TUESDAY);
             p->set_preference(INTENSITY_PREFERENCE_HARD);
             s.set_event_distance_unit(EVENT_DISTANCE_UNIT_KILOMETERS);
         },
         "0a 01 50 12 01 64 1a 00 22 02 10 01 30 ac 02 42 01 07 48 01 58 02 62 01 5a 6a 04 08 02 10 03 88 01 02"},
    });
}

TEST(CoachSchema, UnpackedDaysOnInputParse) {
    TrainingPlanSettings s;
    // Here each day has its own tag 38, which is field 7 as a varint. Parsers must accept both
    // list forms, and writing turns this one into the packed form.
    ASSERT_TRUE(s.ParseFromString(unhex("38 01 38 05")));
    ASSERT_EQ(2, s.training_days_size());
    EXPECT_EQ(DAY_OF_WEEK_FRIDAY, s.training_days(1));
    EXPECT_EQ(norm("3a 02 01 05"), hexOf(s));
}

TEST(CoachSchema, SeverityPresenceSurvivesTheWire) {
    expectGoldens<TimeOffBlock>({
        {"sick day without severity", [](TimeOffBlock& b) { b.set_type(TIME_OFF_TYPE_SICK_DAY); }, "10 02",
         [](const TimeOffBlock& b) { EXPECT_FALSE(b.has_severity()); }},
        {"sick day with unspecified severity",
         [](TimeOffBlock& b) {
             // Severity has presence, so "no severity given" and "severity unspecified" stay
             // distinct. The second adds 28 00, and a reader must use has_severity to tell them
             // apart.
             b.set_type(TIME_OFF_TYPE_SICK_DAY);
             b.set_severity(SICK_DAY_SEVERITY_UNSPECIFIED);
         },
         "10 02 28 00", [](const TimeOffBlock& b) { EXPECT_TRUE(b.has_severity()); }},
    });
}

TEST(CoachSchema, AnalysisGoldenVectors) {
    // The test for writing an implicit float looks at its bits, not at its numeric value. Negative
    // zero compares equal to 0.0 but has the sign bit set, so it is written as 00 00 00 80 in
    // little-endian order. For the same reason the check uses signbit, as an equality test could
    // not tell the zeros apart.
    expectGoldens<CoachPostActivityAnalysis>({
        {"positive zero float is not written", [](CoachPostActivityAnalysis& a) { a.set_completed_daily_sp(0.0f); },
         ""},
        {"negative zero float is written", [](CoachPostActivityAnalysis& a) { a.set_completed_daily_sp(-0.0f); },
         "15 00 00 00 80",
         [](const CoachPostActivityAnalysis& a) { EXPECT_TRUE(std::signbit(a.completed_daily_sp())); }},
        {"undefined focus number stays",
         [](CoachPostActivityAnalysis& a) { a.set_planned_focus(static_cast<TrainingFocusType>(42)); }, "28 2a",
         [](const CoachPostActivityAnalysis& a) { EXPECT_EQ(42, a.planned_focus()); }},
        {"every field",
         [](CoachPostActivityAnalysis& a) {
             // Each value is non-zero or non-empty so that the implicit fields are written at all.
             // 1000 becomes e8 07, since 7 * 128 + 104 = 1000, and 1.0f is 0x3f800000 with its
             // lowest byte first.
             a.set_coach_feedback("ok");
             a.set_completed_daily_sp(1.0f);
             a.set_day_compliance_level(DAY_COMPLIANCE_LEVEL_WAY_OVER);
             a.set_planned_duration_ms(1000);
             a.set_planned_focus(TRAINING_FOCUS_TYPE_OFF_DAY);
             a.set_planned_sp(2.0f);
             a.set_completed_focus(TRAINING_FOCUS_TYPE_VO2_MAX);
             a.set_completed_duration_ms(-1);
             a.set_qr_code_svg("<");
         },
         "0a 02 6f 6b 15 00 00 80 3f 18 05 20 e8 07 28 0c 35 00 00 00 40 38 06 40 ff ff ff ff ff ff ff ff ff 01 4a 01 "
         "3c"},
    });
}

TEST(CoachSchema, InvalidUtf8FailsTheParse) {
    ProtobufLogCapture quiet;
    CoachPostActivityAnalysis a;
    // Proto3 strings must be valid UTF-8 when parsed. c3 opens a two-byte character that never
    // completes.
    EXPECT_FALSE(a.ParseFromString(unhex("0a 01 c3")));
    TrainingPlanSettings s;
    // The bad string sits inside a time-off block, and ff can never occur in UTF-8. The fault in
    // the nested message fails the outer parse as well.
    EXPECT_FALSE(s.ParseFromString(unhex("22 03 0a 01 ff")));
}

}  // namespace
