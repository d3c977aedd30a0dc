// Route list: proto2 with two required strings per route.
#include <gtest/gtest.h>

#include "ServiceWire.h"
#include "routes.pb.h"

namespace {

using namespace qavra::protobuf::routes;
using namespace qavra::test::wire;

TEST(RoutesSchema, GoldenVectors) {
    expectGoldens<RoutesList>({
        {"empty body has no routes", [](RoutesList&) {}, "", [](const RoutesList& l) { EXPECT_EQ(0, l.route_size()); }},
        {"empty required strings stay present",
         [](RoutesList& l) {
             auto* r = l.add_route();
             // Both setters are needed even for empty text: they mark the required fields present,
             // and without them the table's ParseFromString would reject the route.
             r->set_route_id("");
             r->set_route_name("");
         },
         "0a 04 0a 00 12 00",
         [](const RoutesList& l) {
             EXPECT_TRUE(l.route(0).has_route_id());
             EXPECT_TRUE(l.route(0).has_route_name());
         }},
        {"full route",
         [](RoutesList& l) {
             auto* r = l.add_route();
             r->set_route_id("9");
             r->set_route_name("N");
             r->set_description("d");
             // 1000 is 104 + 7 * 128, hence e8 07. The zero elevation and the false flag below are
             // written too, so the route is 0x17 = 23 bytes long.
             r->set_distance_in_meters(1000);
             r->set_elevation_in_meters(0);
             r->set_estimated_effort(3);
             r->set_estimated_duration_in_minutes(60);
             r->set_starred(false);
             r->set_partner("p");
         },
         "0a 17 0a 01 39 12 01 4e 1a 01 64 20 e8 07 28 00 30 03 38 3c 40 00 4a 01 70"},
    });
}

TEST(RoutesSchema, OneIncompleteRouteRejectsTheList) {
    // Must outlive the failing parse, since the runtime logs an error naming the missing required
    // fields.
    ProtobufLogCapture quiet;
    // The middle route has an id but no name; its neighbours are complete.
    const char* wire = "0a 06 0a 01 61 12 01 41  0a 03 0a 01 62  0a 06 0a 01 63 12 01 43";
    RoutesList l;
    EXPECT_FALSE(l.ParseFromString(unhex(wire)));
    RoutesList partial;
    // The partial parse skips only the check for required fields, so all three routes are kept,
    // the incomplete one included.
    ASSERT_TRUE(partial.ParsePartialFromString(unhex(wire)));
    EXPECT_EQ(3, partial.route_size());
    EXPECT_FALSE(partial.route(1).IsInitialized());
}

TEST(RoutesSchema, StringsAreNotCheckedAsUtf8) {
    RoutesList l;
    // ff can never occur in UTF-8, and c3 opens a two-byte sequence that is not finished here.
    // Both must come back byte for byte.
    ASSERT_TRUE(l.ParseFromString(unhex("0a 06 0a 01 ff 12 01 c3")));
    EXPECT_EQ("\xff", l.route(0).route_id());
    EXPECT_EQ(norm("0a 06 0a 01 ff 12 01 c3"), hexOf(l));
}

}  // namespace
