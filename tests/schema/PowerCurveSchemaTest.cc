// Power curve: proto3 maps of text keys to messages, packed years.
#include <gtest/gtest.h>

#include "ServiceWire.h"
#include "power-curve-service.pb.h"

namespace {

using namespace qavra::protobuf::powercurve::aggregation;
using namespace qavra::test::wire;

// Pins the wire form of power curve messages, above all their maps from text keys to points. The
// tables compare built messages with expected bytes; the later tests cover unpacked numbers,
// repeated keys on input, merging of maps, and keys or labels that are not UTF-8. Map order is not
// fixed in memory, so the expected bytes rely on deterministic output with sorted keys.
TEST(PowerCurveSchema, GoldenVectors) {
    expectGoldens<PowerCurveAggregationMsg>({
        {"empty point is still written and read back",
         [](PowerCurveAggregationMsg& m) { (*m.mutable_points_watts())["5"]; }, "0a 05 0a 01 35 12 00",
         [](const PowerCurveAggregationMsg& m) {
             // The key must be known to exist before at() is called on it.
             ASSERT_EQ(1u, m.points_watts().count("5"));
             EXPECT_EQ(0.0, m.points_watts().at("5").value());
             EXPECT_EQ(0, m.points_watts().at("5").timestamp_ms());
         }},
        {"deterministic output sorts keys as bytes: 300 before 60",
         [](PowerCurveAggregationMsg& m) {
             (*m.mutable_points_watts())["60"];
             (*m.mutable_points_watts())["300"];
         },
         "0a 07 0a 03 33 30 30 12 00  0a 06 0a 02 36 30 12 00"},
        {"per-kg point",
         [](PowerCurveAggregationMsg& m) {
             // The reference points into the map, so the setters change the stored point. Its 11
             // bytes, their 2-byte header and the 3-byte key give the entry length 10 in hex.
             auto& p = (*m.mutable_points_watts_per_kg())["1"];
             p.set_value(2.0);
             p.set_timestamp_ms(3);
         },
         "12 10 0a 01 31 12 0b 09 00 00 00 00 00 00 00 40 10 03"},
    });
    expectGoldens<AvailableYearsMsg>({
        {"no years", [](AvailableYearsMsg&) {}, ""},
        {"years packed",
         [](AvailableYearsMsg& y) {
             // Packed years share one tag and one length: 2023 is e7 0f (103 + 15 * 128) and 2024
             // is e8 0f, four bytes together.
             y.add_years(2023);
             y.add_years(2024);
         },
         "0a 04 e7 0f e8 0f"},
    });
    expectGoldens<PowerCurveProfileMsg>({
        {"without field 5 the best efforts read empty and absent", [](PowerCurveProfileMsg&) {}, "",
         [](const PowerCurveProfileMsg& p) {
             EXPECT_FALSE(p.has_cp_best_efforts());
             // Reading an absent message gives the default instance, whose map is empty, and does
             // not make the field present.
             EXPECT_EQ(0u, p.cp_best_efforts().points_watts().size());
         }},
        {"negative zero double is written", [](PowerCurveProfileMsg& p) { p.set_hftp(-0.0); },
         "09 00 00 00 00 00 00 00 80"},
        {"positive zero double is not", [](PowerCurveProfileMsg& p) { p.set_vo2max(0.0); }, ""},
        {"profile with efforts",
         [](PowerCurveProfileMsg& p) {
             p.set_valid_power_profile(true);
             p.mutable_cp_best_efforts()->set_final_activity_count_in_range(2);
             auto* e = p.add_relevant_cp_efforts();
             e->set_cp_label("5m");
             e->set_duration(300);
             p.set_category("A");
             p.set_category_index(-1);
             // 70000 is written as f0 a2 04, which is 112 + 34 * 128 + 4 * 16384.
             p.set_weight_in_grams(70000);
             p.set_metrics_timestamp_ms(1);
         },
         "20 01 2a 02 20 02 32 07 1a 02 35 6d 20 ac 02 3a 01 41 48 ff ff ff ff ff ff ff ff ff 01 68 f0 a2 04 70 01"},
    });
}

TEST(PowerCurveSchema, UnpackedYearsAndRepeatedKeysOnInput) {
    AvailableYearsMsg y;
    // A parser accepts a repeated number field in packed or unpacked form; the output is packed
    // either way.
    ASSERT_TRUE(y.ParseFromString(unhex("08 e7 0f 08 e8 0f")));
    ASSERT_EQ(2, y.years_size());
    EXPECT_EQ(2024, y.years(1));
    EXPECT_EQ(norm("0a 04 e7 0f e8 0f"), hexOf(y));

    PowerCurveAggregationMsg m;
    // Both entries have the key "a". The later one replaces the earlier, so one point with
    // timestamp 9 remains.
    ASSERT_TRUE(m.ParseFromString(unhex("0a 05 0a 01 61 12 00  0a 07 0a 01 61 12 02 10 09")));
    ASSERT_EQ(1u, m.points_watts().size());
    EXPECT_EQ(9, m.points_watts().at("a").timestamp_ms());
}

TEST(PowerCurveSchema, MergeReplacesTheValueOfTheSameKey) {
    CpBestEffortsMsg target, other;
    (*target.mutable_points_watts())["a"].set_value(1);
    (*target.mutable_points_watts())["b"].set_value(2);
    (*other.mutable_points_watts())["a"].set_timestamp_ms(5);
    // Map values are replaced whole, not merged like nested messages. The point "a" loses its
    // value 1 and takes only the timestamp 5, while "b" is untouched.
    target.MergeFrom(other);
    EXPECT_EQ(2u, target.points_watts().size());
    EXPECT_EQ(0.0, target.points_watts().at("a").value());
    EXPECT_EQ(5, target.points_watts().at("a").timestamp_ms());
    EXPECT_EQ(2.0, target.points_watts().at("b").value());
}

TEST(PowerCurveSchema, InvalidUtf8KeyFailsParseAndIsLoggedOnSerialise) {
    ProtobufLogCapture log;
    for (const char* wire : {"0a 05 0a 01 ff 12 00", "32 03 1a 01 ff", "3a 01 ff"}) {
        SCOPED_TRACE(wire);
        PowerCurveProfileMsg p;
        PowerCurveAggregationMsg m;
        // The inputs belong to different types, so one rejection is enough. The profile keeps the
        // first input as an unknown field, since its field 1 is a double, and the aggregation
        // message then rejects the key. The other two hold bad text in profile fields, so the
        // second parse is not reached.
        EXPECT_FALSE(p.ParseFromString(unhex(wire)) && m.ParseFromString(unhex(wire)));
    }
    PowerCurveAggregationMsg bad;
    (*bad.mutable_points_watts())["\xff"];
    std::string out;
    ASSERT_TRUE(bad.SerializeToString(&out));
    EXPECT_EQ(norm("0a 05 0a 01 ff 12 00"), hex(out));
    // Runtimes name either the map field or its entry's key field.
    const std::string text = log.text();
    EXPECT_TRUE(text.find("qavra.protobuf.powercurve.aggregation.PowerCurveAggregationMsg.points_watts") !=
                    std::string::npos ||
                text.find("qavra.protobuf.powercurve.aggregation.PowerCurveAggregationMsg.PointsWattsEntry.key") !=
                    std::string::npos)
        << text;
}

}  // namespace
