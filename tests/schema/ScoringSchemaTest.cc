// Racing scores: proto2 with a one-value closed enumeration and a declared zero default.
#include <gtest/gtest.h>

#include "ServiceWire.h"
#include "scoring_service.pb.h"

namespace {

using namespace qavra::protobuf::scoring;
using namespace qavra::test::wire;

TEST(ScoringSchema, GoldenVectors) {
    expectGoldens<ScoreResponse>({
        {"value 0 set is written as eight zero bytes", [](ScoreResponse& s) { s.set_value(0); },
         "19 00 00 00 00 00 00 00 00", [](const ScoreResponse& s) { EXPECT_TRUE(s.has_value()); }},
        {"unset value is not written", [](ScoreResponse&) {}, "",
         [](const ScoreResponse& s) {
             // Without a value on the wire, sport and type fall back to their defaults, while
             // has_value tells an absent score from a score of 0.
             EXPECT_FALSE(s.has_value());
             EXPECT_EQ(qavra::protobuf::CYCLING, s.sport());
             EXPECT_EQ(QAVRA_PUBLIC_SCORE, s.type());
         }},
        {"full score",
         [](ScoreResponse& s) {
             s.set_sport(qavra::protobuf::RUNNING);
             s.set_type(QAVRA_PUBLIC_SCORE);
             // Negative zero compares equal to 0.0 but has its sign bit set, which little-endian
             // order puts in the last byte as 80. Comparing bytes catches a lost sign.
             s.set_value(-0.0);
         },
         "08 01 10 00 19 00 00 00 00 00 00 00 80"},
    });
    expectGoldens<ScoresResponse>({
        {"empty body has no scores", [](ScoresResponse&) {}, ""},
        {"two scores",
         [](ScoresResponse& r) {
             // 1.0 is 3ff0000000000000, written low byte first; with its tag the score takes nine
             // bytes. The empty second score still appears, as 0a 00.
             r.add_scores()->set_value(1.0);
             r.add_scores();
         },
         "0a 09 19 00 00 00 00 00 00 f0 3f 0a 00"},
    });
}

TEST(ScoringSchema, UndefinedTypeStaysUnknown) {
    struct Case {
        const char* wire;
        const char* written;
    };
    // The last case turns the roles round: sport 5 is undefined and type 0 is known, so the type
    // is written first.
    for (const Case& c :
         {Case{"10 01", "10 01"}, Case{"10 01 08 02", "08 02 10 01"}, Case{"08 05 10 00", "10 00 08 05"}}) {
        SCOPED_TRACE(c.wire);
        ScoreResponse s;
        ASSERT_TRUE(s.ParseFromString(unhex(c.wire)));
        EXPECT_EQ(QAVRA_PUBLIC_SCORE, s.type());
        EXPECT_EQ(norm(c.written), hexOf(s));
    }
    // The getter returns the same value for an unset type and for a type of 0, so presence is
    // checked here on its own.
    ScoreResponse s;
    ASSERT_TRUE(s.ParseFromString(unhex("10 01")));
    EXPECT_FALSE(s.has_type());
}

}  // namespace
