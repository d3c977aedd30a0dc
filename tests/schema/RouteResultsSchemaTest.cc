// Route result upload: one proto2 message with imported enumerations, number 17 unused.
#include <gtest/gtest.h>

#include "ServiceWire.h"
#include "route_results_service.pb.h"

namespace {

using qavra::protobuf::routeresults::RouteResultSaveRequest;
using namespace qavra::test::wire;
namespace pb = qavra::protobuf;

TEST(RouteResultsSchema, GoldenVectors) {
    expectGoldens<RouteResultSaveRequest>({
        {"empty request", [](RouteResultSaveRequest&) {}, "",
         [](const RouteResultSaveRequest& r) {
             EXPECT_EQ(pb::MALE, r.gender());
             EXPECT_EQ(pb::NORMAL, r.player_type());
             EXPECT_EQ(pb::EC_MALE, r.event_category());
             EXPECT_EQ(pb::CYCLING, r.sport());
             // All four getters above return defaults here, so presence has to be checked
             // separately.
             EXPECT_FALSE(r.has_gender() || r.has_player_type() || r.has_event_category() || r.has_sport());
         }},
        {"event category has a two-byte tag; virtual power is written when set",
         [](RouteResultSaveRequest& r) {
             // VIRTUAL_POWER is number 0 and is still written as 40 00, because presence decides,
             // not the value.
             r.set_power_type(pb::VIRTUAL_POWER);
             // Field 27 as a varint has the tag 27 << 3 = 216. That exceeds the 127 one varint
             // byte can hold, so it becomes d8 01.
             r.set_event_category(pb::EC_FEMALE);
         },
         "40 00 d8 01 02"},
        {"16 is followed directly by 18",
         [](RouteResultSaveRequest& r) {
             // The tags 80 01 and 90 01 are fields 16 and 18. The value 500 is 116 + 3 * 128,
             // hence f4 03.
             r.set_calories_burned(500);
             r.set_gender(pb::FEMALE);
         },
         "80 01 f4 03 90 01 02"},
        {"every field",
         [](RouteResultSaveRequest& r) {
             // The length argument keeps the leading NUL; without it the id would be empty.
             r.set_route_result_id(std::string("\x00\xff", 2));
             r.set_world_id(1);
             r.set_map_id(2);
             // A negative value here is sign-extended to ten varint bytes, so this one field
             // accounts for the run of ff in the vector.
             r.set_route_id(-1);
             r.set_event_subgroup_id(3);
             r.set_end_world_time(4);
             r.set_duration_in_milliseconds(5);
             // The numeric fields mostly take distinct, rising values so that a swapped field
             // number shows up in the bytes. Enumerations use their own numbers, so RIDE_LEADER
             // gives 0d, the same byte as 13 calories, and only the tags 98 01 and 80 01 tell them
             // apart.
             r.set_power_type(pb::POWER_METER);
             r.set_weight_in_grams(6);
             r.set_height_in_centimeters(7);
             r.set_ftp(8);
             r.set_avg_power_watts(9);
             r.set_max_power_watts(10);
             r.set_avg_heart_rate(11);
             r.set_max_heart_rate(12);
             r.set_calories_burned(13);
             r.set_gender(pb::MALE);
             r.set_player_type(pb::RIDE_LEADER);
             r.set_sport(pb::ROWING);
             r.set_activity_id(14);
             r.set_paired_steering_device(true);
             r.set_device_heart_rate("h");
             r.set_device_power("p");
             r.set_device_ctrl_trainer("t");
             r.set_device_cadence("c");
             r.set_event_category(pb::EC_NON_BINARY);
         },
         "0a 02 00 ff 10 01 18 02 20 ff ff ff ff ff ff ff ff ff 01 28 03 30 04 38 05 40 01 48 06 50 07 58 08 60 09"
         " 68 0a 70 0b 78 0c 80 01 0d 90 01 01 98 01 0d a0 01 02 a8 01 0e b0 01 01 ba 01 01 68 c2 01 01 70"
         " ca 01 01 74 d2 01 01 63 d8 01 03"},
    });
}

TEST(RouteResultsSchema, UndefinedEnumNumberStaysUnknown) {
    RouteResultSaveRequest r;
    // The undefined category goes to the unknown fields while parsing continues with the world id.
    // On output the known field comes first, so d8 01 09 moves behind 10 01 but is not lost.
    ASSERT_TRUE(r.ParseFromString(unhex("d8 01 09 10 01")));  // event category 9 before world 1
    EXPECT_FALSE(r.has_event_category());
    EXPECT_EQ(norm("10 01 d8 01 09"), hexOf(r));
}

}  // namespace
