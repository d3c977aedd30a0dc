/*
 * Checks two helpers with no server or thread involved: the packing of small player values into
 * the integer fields of a PlayerState message, and a cache of fixed capacity. The packing tests go
 * through a setter or write a raw word, then compare raw bits as well as the getter, so a wrong
 * shift shows even where setter and getter agree with each other. The cache tests fill through add
 * and look through find, which must leave the eviction order alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qavra_protocol.pb.h"
#include "udp/PlayerStateHelper.h"
#include "util/LruCache.h"

using qavra::protobuf::PlayerState;
using qavra_network::LruCache;
using qavra_network::PlayerStateHelper;

namespace {

// The aux fields are signed; the cast keeps the bit pattern, so 0xFFFFFFFF is stored as -1.
int32_t signedBits(uint32_t bits) {
    return static_cast<int32_t>(bits);
}

}  // namespace

TEST(PlayerStateHelper, MapRevisionPrefersTheFullFieldUnlessItIsZero) {
    PlayerState full;
    PlayerStateHelper::setMapRevisionId(full, 300);
    // 300 is 0x12C, and bits 16 to 23 keep just its low byte 0x2C, which is 44.
    EXPECT_EQ((static_cast<uint32_t>(full.aux_2()) >> 16) & 0xFF, 44U);
    EXPECT_EQ(PlayerStateHelper::getMapRevisionId(full), 300U);

    PlayerState shortOnly;
    shortOnly.set_aux_2(signedBits((7u << 16) | (1u << 1)));
    EXPECT_EQ(PlayerStateHelper::getMapRevisionId(shortOnly), 7U);
    EXPECT_TRUE(PlayerStateHelper::getHasPhoneConnected(shortOnly));
    shortOnly.set_map_revision_id(0);
    EXPECT_EQ(PlayerStateHelper::getMapRevisionId(shortOnly), 7U) << "a present 0 falls back to the short form";
}

TEST(PlayerStateHelper, SettersKeepEveryOtherBit) {
    PlayerState state;
    state.set_aux_2(signedBits(0xFFFFFFFFu));
    state.set_aux_3(signedBits(0x80000001u));
    state.set_aux_4(signedBits(0xFFFFFFF0u));

    PlayerStateHelper::setHasPhoneConnected(state, false);
    EXPECT_EQ(static_cast<uint32_t>(state.aux_2()), 0xFFFFFFFDu);
    PlayerStateHelper::setRoadId(state, -1);
    // -1 fills bits 8 to 23 with ones, while the outer bytes 0x80 and 0x01 stay.
    EXPECT_EQ(static_cast<uint32_t>(state.aux_3()), 0x80FFFF01u);
    EXPECT_EQ(PlayerStateHelper::getRoadId(state), 65535) << "the road id reads unsigned";
    PlayerStateHelper::setWorkoutMode(state, 0x1A);
    // The field is four bits wide, so 0x1A is cut to 0xA, which is 10.
    EXPECT_EQ(PlayerStateHelper::getWorkoutMode(state), 10);
    EXPECT_EQ(static_cast<uint32_t>(state.aux_4()), 0xFFFFFFFAu);
}

TEST(PlayerStateHelper, PositionIsZThenXWithSixDecimals) {
    PlayerState state;
    state.set_x(-3.25f);
    // x alone makes no position, yet the text is still built with 0 for the missing z.
    EXPECT_FALSE(PlayerStateHelper::hasPosition(state));
    EXPECT_EQ(PlayerStateHelper::getPosition(state), "0.000000,-3.250000");
    state.set_z(12.5f);
    EXPECT_TRUE(PlayerStateHelper::hasPosition(state));
    EXPECT_EQ(PlayerStateHelper::getPosition(state), "12.500000,-3.250000");
}

TEST(LruCache, EvictsTheLeastRecentlyAdded) {
    struct Case {
        const char* name;
        std::vector<int> adds;
        std::vector<int> kept;
        std::vector<int> evicted;
    };
    // In the second case 2 and 1 are added again, which leaves 3 as the oldest when 4 needs room.
    for (const auto& c : std::vector<Case>{
             {"oldest goes", {1, 2, 3, 4}, {2, 3, 4}, {1}},
             {"re-adding refreshes", {1, 2, 3, 2, 1, 4}, {1, 2, 4}, {3}},
             {"below capacity nothing goes", {5, 6}, {5, 6}, {}},
         }) {
        LruCache<int, std::string> cache(3);
        for (int key : c.adds) cache.add(key) = "v" + std::to_string(key);
        for (int key : c.kept) {
            ASSERT_NE(cache.find(key), nullptr) << c.name << ": " << key;
            EXPECT_EQ(*cache.find(key), "v" + std::to_string(key)) << c.name;
        }
        for (int key : c.evicted) EXPECT_EQ(cache.find(key), nullptr) << c.name << ": " << key;
    }
}

TEST(LruCache, AddingAnExistingKeyAnswersItsValueAndARecycledEntryKeepsTheOldValue) {
    LruCache<int, std::string> cache(2);
    cache.add(1) = "one";
    cache.add(2) = "two";
    EXPECT_EQ(cache.add(1), "one");
    // 2 is now the least recently used; its entry is handed to 3 with 2's value still inside.
    EXPECT_EQ(cache.add(3), "two");
    EXPECT_EQ(cache.find(2), nullptr);
    EXPECT_EQ(cache.size(), 2U);
}

TEST(LruCache, LookupsDoNotChangeTheEvictionOrder) {
    LruCache<int, int> cache(2);
    cache.add(1) = 10;
    cache.add(2) = 20;
    // If find refreshed an entry, 2 would be evicted below instead of 1.
    for (int i = 0; i < 3; ++i) ASSERT_NE(cache.find(1), nullptr);
    cache.add(3) = 30;
    EXPECT_EQ(cache.find(1), nullptr) << "1 was still the least recently added";
    EXPECT_NE(cache.find(2), nullptr);
}
