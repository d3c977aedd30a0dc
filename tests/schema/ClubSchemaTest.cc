// Club messages: proto2, required UUID bytes nested at several depths, closed nested enums.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "ServiceWire.h"
#include "club-service.pb.h"

namespace {

using namespace qavra::protobuf::club;
using namespace qavra::test::wire;

TEST(ClubSchema, GoldenVectors) {
    expectGoldens<Membership>({
        {"fresh membership reads MEMBER and BASIC without presence", [](Membership&) {}, "",
         [](const Membership& m) {
             // Unset enums read their defaults, so a reader cannot tell a plain member from
             // missing data without has_status.
             EXPECT_EQ(Membership::MEMBER, m.status());
             EXPECT_EQ(Membership::BASIC, m.security_level());
             EXPECT_FALSE(m.has_status());
             EXPECT_FALSE(m.has_security_level());
         }},
        {"every field",
         [](Membership& m) {
             m.set_membership_id("m");
             // The length 2 must be passed explicitly: the value starts with a zero byte, and a
             // constructor taking only the literal would stop there and store an empty string. It
             // nests as 12 04 around 0a 02 00 ff.
             m.mutable_club_id()->set_value(std::string("\x00\xff", 2));
             m.set_profile_id(1);
             m.set_created_on(-1);
             m.set_modified_on(2);
             m.set_status(Membership::BLOCKED);
             m.set_security_level(Membership::RIDE_LEADER);
         },
         "0a 01 6d 12 04 0a 02 00 ff 18 01 20 ff ff ff ff ff ff ff ff ff 01 28 02 30 08 38 05"},
    });
    expectGoldens<ClubImage>({
        {"fresh image reads LOGO", [](ClubImage&) {}, "",
         [](const ClubImage& i) {
             EXPECT_EQ(ClubImage::LOGO, i.type());
             EXPECT_FALSE(i.has_type());
         }},
        {"thumbnail",
         [](ClubImage& i) {
             i.set_type(ClubImage::THUMBNAIL);
             i.set_image_url("x");
         },
         "08 05 12 01 78"},
    });
    // Presence satisfies the required check even when the value has no bytes.
    expectGoldens<UUID>({
        {"empty value is present", [](UUID& u) { u.set_value(""); }, "0a 00",
         [](const UUID& u) { EXPECT_TRUE(u.IsInitialized()); }},
    });
    expectGoldens<ClubWithMembership>({
        {"sports unpacked, in order",
         [](ClubWithMembership& c) {
             // The list is unpacked, so each entry has its own tag 70 (field 14, varint). CYCLING
             // is number 0 and is still written, since list elements are not dropped for being
             // zero, and the order is that of the add calls.
             c.add_sports(ClubWithMembership::ROWING);
             c.add_sports(ClubWithMembership::CYCLING);
         },
         "70 02 70 00"},
        {"club with id, flag, membership and image",
         [](ClubWithMembership& c) {
             // This literal contains no zero byte, so it can be passed without a length. The flag
             // below is set to false on purpose: presence alone puts 60 00 on the wire.
             c.mutable_id()->set_value("\x01\x02");
             c.set_name("C");
             c.set_my_active_club(false);
             c.mutable_membership()->set_status(Membership::BANNED);
             c.add_images()->set_type(ClubImage::ICON);
         },
         "0a 04 0a 02 01 02 12 01 43 60 00 6a 02 30 06 7a 02 08 02"},
    });
    expectGoldens<Clubs>({
        {"two clubs",
         [](Clubs& c) {
             // Neither club has an id, and that is allowed: the UUID message requires its value,
             // but a club does not require a UUID.
             c.add_club()->set_name("a");
             c.add_club()->set_country("b");
         },
         "0a 03 12 01 61 0a 03 4a 01 62"},
    });
}

TEST(ClubSchema, NestedUuidWithoutValueFailsTheWholeList) {
    ProtobufLogCapture quiet;
    struct Case {
        const char* name;
        const char* wire;
    };
    // The required check descends through every level. In 0a 02 0a 00 a club holds an id of length
    // 0, so the id is present but its value is missing. In the last case the empty first club is
    // fine, and the second one alone makes the whole list fail.
    for (const Case& c : {Case{"club id", "0a 02 0a 00"}, Case{"membership club_id", "0a 04 6a 02 12 00"},
                          Case{"second club", "0a 00 0a 02 0a 00"}}) {
        SCOPED_TRACE(c.name);
        Clubs clubs;
        EXPECT_FALSE(clubs.ParseFromString(unhex(c.wire)));
    }
    UUID missing;
    EXPECT_FALSE(missing.IsInitialized());
    // A request body is not checked: the active-club request sends an empty body.
    EXPECT_EQ("", hexOf(missing));
}

TEST(ClubSchema, PackedSportsOnInputParse) {
    ClubWithMembership c;
    // Tag 72 is the same field 14 with wire type 2, followed by two bytes of values. Both forms
    // are read, but output uses the declared unpacked one.
    ASSERT_TRUE(c.ParseFromString(unhex("72 02 02 00")));
    ASSERT_EQ(2, c.sports_size());
    EXPECT_EQ(ClubWithMembership::ROWING, c.sports(0));
    EXPECT_EQ(ClubWithMembership::CYCLING, c.sports(1));
    EXPECT_EQ(norm("70 02 70 00"), hexOf(c));
}

TEST(ClubSchema, UndefinedEnumNumbersBecomeUnknownFields) {
    struct Case {
        const char* name;
        const google::protobuf::Message& prototype;
        const char* wire;
        // Differs from the input where an undefined number came before known data, because unknown
        // fields are written last.
        const char* written;
        // Takes the base class so that one table can hold several message types. Each check casts
        // down to the type of its own row's prototype, and the two must agree, since static_cast
        // does not test it.
        std::function<void(const google::protobuf::Message&)> check;
    };
    const Case cases[] = {
        {"status 9", Membership::default_instance(), "30 09 0a 01 6d", "0a 01 6d 30 09",
         [](const google::protobuf::Message& m) {
             const auto& ms = static_cast<const Membership&>(m);
             EXPECT_FALSE(ms.has_status());
             EXPECT_EQ(Membership::MEMBER, ms.status());
         }},
        {"image type 0", ClubImage::default_instance(), "08 00", "08 00",
         [](const google::protobuf::Message& m) { EXPECT_FALSE(static_cast<const ClubImage&>(m).has_type()); }},
        {"sport 7 left out of the list", ClubWithMembership::default_instance(), "70 02 70 07 70 01",
         "70 02 70 01 70 07",
         [](const google::protobuf::Message& m) {
             const auto& c = static_cast<const ClubWithMembership&>(m);
             // Guards the index below. A failed ASSERT leaves only this lambda, so the comparison
             // of the written bytes still runs. The input is 2, 7, 1; the undefined 7 is taken
             // out, which moves RUNNING from index 2 to index 1.
             ASSERT_EQ(2, c.sports_size());
             EXPECT_EQ(ClubWithMembership::RUNNING, c.sports(1));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<google::protobuf::Message> m(c.prototype.New());
        ASSERT_TRUE(m->ParseFromString(unhex(c.wire)));
        c.check(*m);
        EXPECT_EQ(norm(c.written), hexOf(*m));
    }
}

}  // namespace
