// Worlds and drop-in lists: proto2; only the old world list carries required fields, through
// the game's PlayerState and PlayerProfile.
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <memory>

#include "ServiceWire.h"
#include "worlds.pb.h"

namespace {

using namespace qavra::protobuf;
using namespace qavra::test::wire;

// The wire bytes read as protobuf tags: 0a is field 1 with a length, so "0a 00" is one world with
// an empty body. Tags follow the field numbers, whatever the order of the setters, so changing a
// number or type in the schema breaks these strings.
TEST(WorldsSchema, GoldenVectors) {
    expectGoldens<DropInWorldList>({
        {"empty body has no worlds", [](DropInWorldList&) {}, ""},
        {"open unset reads false", [](DropInWorldList& l) { l.add_drop_in_world(); }, "0a 00",
         [](const DropInWorldList& l) {
             // An unset optional bool reads as its default, false. Only has_open() tells this
             // world from the next case, whose bytes carry an explicit 20 00.
             EXPECT_FALSE(l.drop_in_world(0).has_open());
             EXPECT_FALSE(l.drop_in_world(0).open());
         }},
        {"open false is written", [](DropInWorldList& l) { l.add_drop_in_world()->set_open(false); }, "0a 02 20 00",
         [](const DropInWorldList& l) { EXPECT_TRUE(l.drop_in_world(0).has_open()); }},
        {"riders keep their order in each list",
         [](DropInWorldList& l) {
             // The world below takes 0x1e = 30 bytes: id and name, then 42 for pro players (field
             // 8), 4a for followees, 52 00 for the empty entry in others, 58 64 for the limit of
             // 100 and 62 for pacer bots.
             auto* w = l.add_drop_in_world();
             w->set_world_id(1);
             w->set_name("W");
             // The ids go down, 3 before 2 and 9 before 8, so sorting a list would show.
             w->add_pro_players()->set_player_id(3);
             w->add_pro_players()->set_player_id(2);
             w->add_followees()->set_first_name("f");
             w->add_others();
             w->set_max_players(100);
             w->add_pacer_bots()->set_player_id(9);
             w->add_pacer_bots()->set_player_id(8);
         },
         "0a 1e 08 01 12 01 57 42 02 08 03 42 02 08 02 4a 03 12 01 66 52 00 58 64 62 02 08 09 62 02 08 08",
         [](const DropInWorldList& l) {
             EXPECT_EQ(3, l.drop_in_world(0).pro_players(0).player_id());
             EXPECT_EQ(8, l.drop_in_world(0).pacer_bots(1).player_id());
         }},
    });
    expectGoldens<TeleportTargets>({
        {"empty body has no riders", [](TeleportTargets&) {}, ""},
        {"pacer bots then followees",
         [](TeleportTargets& t) {
             // Followees are added first but come second in the bytes: pacer bots are field 1
             // (0a), followees field 2 (12).
             t.add_followees()->set_player_id(1);
             t.add_pacer_bots()->set_player_id(2);
         },
         "0a 02 08 02 12 02 08 01"},
    });
    // The old world list still has to be readable, deprecated fields included.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    expectGoldens<List>({
        {"world with a complete player state",
         [](List& l) {
             // The player id completes the nested state: 42 holds the friend, 12 its state and 08
             // 05 the id. Without it the world would not parse, as the next test shows.
             auto* w = l.add_world();
             w->set_map_id(3);
             w->set_open(true);
             w->add_friends_in_world()->mutable_state()->set_player_id(5);
         },
         "0a 0a 18 03 20 01 42 04 12 02 08 05"},
    });
#pragma GCC diagnostic pop
}

// A missing required field at any depth fails the normal parse of the outermost message. The
// partial parse accepts the same bytes and leaves it to IsInitialized() to report the gap.
TEST(WorldsSchema, IncompleteEmbeddedGameMessagesFailTheOldWorldList) {
    ProtobufLogCapture quiet;
    struct Case {
        const char* name;
        const google::protobuf::Message& prototype;
        const char* wire;
    };
    // The later wires wrap the first: "12 00" is an empty state, "42 02 12 00" a world around that
    // player, and "0a 04 42 02 12 00" a list around that world.
    const Case cases[] = {
        {"player state without player id", Player::default_instance(), "12 00"},
        {"profile attribute without key", Player::default_instance(), "0a 03 8a 07 00"},
        {"world holding such a player", World::default_instance(), "42 02 12 00"},
        {"list holding such a world", List::default_instance(), "0a 04 42 02 12 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<google::protobuf::Message> m(c.prototype.New());
        EXPECT_FALSE(m->ParseFromString(unhex(c.wire)));
        // A new message keeps the partial parse independent of what the failed one left behind.
        m.reset(c.prototype.New());
        EXPECT_TRUE(m->ParsePartialFromString(unhex(c.wire)));
        EXPECT_FALSE(m->IsInitialized());
    }
}

// FindFieldByName gives null for an unknown name, so renaming a field in the schema means renaming
// it here too.
TEST(WorldsSchema, DeprecatedMarksBelongToTheOldWorldOnly) {
    EXPECT_TRUE(World::descriptor()->FindFieldByName("map_id")->options().deprecated());
    EXPECT_TRUE(World::descriptor()->FindFieldByName("friends_in_world")->options().deprecated());
    EXPECT_FALSE(DropInWorld::descriptor()->FindFieldByName("map_id")->options().deprecated());
}

}  // namespace
