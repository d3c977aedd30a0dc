// Achievement messages: proto3, implicit presence everywhere.
#include <gtest/gtest.h>

#include "ServiceWire.h"
#include "achievement_service.pb.h"

namespace {

using namespace qavra::protobuf::achievement;
using namespace qavra::test::wire;

// Each vector has a name, a function that fills the message, the expected bytes and, where needed,
// an extra check. An id of 0 is not written, since it equals the default, but its entry still is:
// "0a 00" is an element of length zero, and dropping it would change the number of entries.
TEST(AchievementSchema, UnlockRequestGoldenVectors) {
    expectGoldens<AchievementUnlockRequest>({
        {"no entries is an empty body", [](AchievementUnlockRequest&) {}, ""},
        {"entry with id 0 is an empty element",
         [](AchievementUnlockRequest& r) { r.add_achievements()->set_achievement_id(0); }, "0a 00",
         [](const AchievementUnlockRequest& r) { EXPECT_EQ(1, r.achievements_size()); }},
        {"two entries in order",
         [](AchievementUnlockRequest& r) {
             r.add_achievements()->set_achievement_id(5);
             // 300 is 2 * 128 + 44, so the low seven bits 2c go first with the continuation bit
             // set (ac), then 02. With the tag 08 the entry is three bytes long, hence "0a 03".
             r.add_achievements()->set_achievement_id(300);
         },
         "0a 02 08 05  0a 03 08 ac 02"},
        {"negative id takes ten bytes",
         [](AchievementUnlockRequest& r) { r.add_achievements()->set_achievement_id(-1); },
         "0a 0b 08 ff ff ff ff ff ff ff ff ff 01"},
    });
    // Field names never reach the wire, so this differently spelled entry has the same layout as
    // the one above: tag 08, then the id.
    expectGoldens<Achievements>({
        {"camel-case entry", [](Achievements& a) { a.add_achievements()->set_achievementid(7); }, "0a 02 08 07"},
    });
}

// Omitting defaults applies to single fields only. Elements of a repeated field are written even
// when empty, so positions survive a round trip.
TEST(AchievementSchema, RouteCompletionGoldenVectors) {
    expectGoldens<RouteCompletionAchievementUnlockRequest>({
        {"empty uuids stay as elements, in order",
         [](RouteCompletionAchievementUnlockRequest& r) {
             r.add_achievement_uuids("");
             r.add_achievement_uuids("u");
             r.add_achievement_uuids("");
         },
         "0a 00 0a 01 75 0a 00",
         [](const RouteCompletionAchievementUnlockRequest& r) {
             ASSERT_EQ(3, r.achievement_uuids_size());
             EXPECT_EQ("u", r.achievement_uuids(1));
         }},
    });
    expectGoldens<RouteCompletionAchievement>({
        {"unlocked false and bonus 0 are not written",
         [](RouteCompletionAchievement& a) {
             a.set_achievement_uuid("a");
             a.set_route_hash(1);
             a.set_sport(ACHIEVEMENT_SPORT_RUNNING);
             a.set_bonus_xp(0);
             // Setting a field to its default leaves no trace: the bytes end after field 3 (18
             // 02), whereas the next vector shows bonus and unlocked as "20 32" and "38 01".
             a.set_unlocked(false);
         },
         "0a 01 61 10 01 18 02"},
        {"every field",
         [](RouteCompletionAchievement& a) {
             a.set_achievement_uuid("a");
             // The largest value needs ten bytes: nine carry seven bits each, 63 in all, and the
             // last 01 holds the top bit.
             a.set_route_hash(UINT64_MAX);
             a.set_sport(ACHIEVEMENT_SPORT_ROWING);
             a.set_bonus_xp(50);
             a.set_display_title("T");
             a.set_analytics_name("n");
             a.set_unlocked(true);
         },
         "0a 01 61 10 ff ff ff ff ff ff ff ff ff 01 18 03 20 32 2a 01 54 32 01 6e 38 01"},
        {"undefined sport number stays (open enumeration)",
         [](RouteCompletionAchievement& a) { a.set_sport(static_cast<AchievementSport>(9)); }, "18 09",
         [](const RouteCompletionAchievement& a) { EXPECT_EQ(9, a.sport()); }},
    });
    // The tag 38 is 7 * 8 + 0, field 7 as a varint; with its value the inner message is two bytes
    // long.
    expectGoldens<LoadPlayerRouteCompletionAchievementsResponse>({
        {"nested", [](LoadPlayerRouteCompletionAchievementsResponse& r) { r.add_achievements()->set_unlocked(true); },
         "0a 02 38 01"},
    });
}

TEST(AchievementSchema, UndecodableBodiesFail) {
    ProtobufLogCapture quiet;
    struct Case {
        const char* name;
        const char* wire;
    };
    // The first body promises five bytes and has two. 0f is field 1 with wire type 7, which does
    // not exist. The byte ff can never occur in UTF-8, and proto3 checks strings while parsing. A
    // tag of 00 means field number 0, which is not allowed.
    for (const Case& c : {Case{"truncated length", "0a 05 0a 01"}, Case{"undefined wire type", "0f 00"},
                          Case{"invalid UTF-8 in achievement_uuid", "0a 03 0a 01 ff"}, Case{"bad tag", "00"}}) {
        SCOPED_TRACE(c.name);
        LoadPlayerRouteCompletionAchievementsResponse r;
        EXPECT_FALSE(r.ParseFromString(unhex(c.wire)));
    }
}

TEST(AchievementSchema, UnknownFieldsAreWrittenBack) {
    RouteCompletionAchievement a;
    // 50 is field 10 as a varint, a number this message does not define. It comes first in the
    // input but last in the output, since unknown fields are written after the known ones.
    ASSERT_TRUE(a.ParseFromString(unhex("50 01 0a 01 61")));
    EXPECT_EQ("a", a.achievement_uuid());
    EXPECT_EQ(norm("0a 01 61 50 01"), hexOf(a));

    // A known number with another wire type is kept as unknown, not decoded.
    LoadPlayerRouteCompletionAchievementsResponse r;
    // 0d is field 1 with wire type 5, four fixed bytes, while the list needs a length-delimited
    // entry.
    ASSERT_TRUE(r.ParseFromString(unhex("0d 01 02 03 04")));
    EXPECT_EQ(0, r.achievements_size());
    EXPECT_EQ("0d01020304", hexOf(r));
}

}  // namespace
