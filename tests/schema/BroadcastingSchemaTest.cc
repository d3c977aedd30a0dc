// Starting-line crossing: one proto2 field with explicit presence.
#include <gtest/gtest.h>

#include "ServiceWire.h"
#include "broadcasting.pb.h"

namespace {

using qavra::protobuf::CrossingStartingLineProto;
using namespace qavra::test::wire;

// Zero is a valid value here and differs from unset, so the field needs presence and writes 08 00.
// Negative values widen to 64 bits and take ten bytes. The millisecond case needs six seven-bit
// groups, lowest first, which exercises a value too large for 32 bits.
TEST(BroadcastingSchema, GoldenVectors) {
    expectGoldens<CrossingStartingLineProto>({
        {"unset is an empty body", [](CrossingStartingLineProto&) {}, "",
         [](const CrossingStartingLineProto& m) { EXPECT_FALSE(m.has_crossed_starting_line_date()); }},
        {"zero is written", [](CrossingStartingLineProto& m) { m.set_crossed_starting_line_date(0); }, "08 00",
         [](const CrossingStartingLineProto& m) { EXPECT_TRUE(m.has_crossed_starting_line_date()); }},
        {"negative is ten bytes", [](CrossingStartingLineProto& m) { m.set_crossed_starting_line_date(-1); },
         "08 ff ff ff ff ff ff ff ff ff 01",
         [](const CrossingStartingLineProto& m) { EXPECT_EQ(-1, m.crossed_starting_line_date()); }},
        {"milliseconds", [](CrossingStartingLineProto& m) { m.set_crossed_starting_line_date(1700000000000); },
         "08 80 d0 95 ff bc 31"},
    });
}

}  // namespace
