// Private events: proto2 with closed enumerations imported from the game's profile schemas.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ServiceWire.h"
#include "private_events.pb.h"

namespace {

using namespace qavra::protobuf;
using namespace qavra::test::wire;

// Pins the wire bytes of the private event messages. The first test hands expectGoldens tables
// that pair a setter function with the expected hex and, in some cases, with a check on the values
// read. The other two start from raw bytes and show what closed enumerations and proto2 strings do
// with content outside the usual range. No state is shared, so the tests can run in any order.
TEST(PrivateEventsSchema, GoldenVectors) {
    expectGoldens<PrivateEventProto>({
        {"show_results false is written, and present", [](PrivateEventProto& e) { e.set_show_results(false); }, "60 00",
         [](const PrivateEventProto& e) {
             EXPECT_TRUE(e.has_show_results());
             EXPECT_FALSE(e.show_results());
         }},
        {"show_results unset is not written; sport reads CYCLING", [](PrivateEventProto&) {}, "",
         [](const PrivateEventProto& e) {
             EXPECT_FALSE(e.has_show_results());
             EXPECT_FALSE(e.show_results());
             EXPECT_FALSE(e.has_sport());
             EXPECT_EQ(CYCLING, e.sport());
         }},
        {"event with an invitation",
         [](PrivateEventProto& e) {
             // Fields come out by number: 3d is field 7 as fixed32, so 1.0f is 00 00 80 3f, and 5a
             // 06 opens the six-byte invitation in field 11. Inside it, 0a 02 38 0a is the profile
             // with player type 10.
             e.set_id(1);
             e.set_sport(RUNNING);
             e.set_distance_in_meters(1.0f);
             e.set_description("d");
             auto* i = e.add_event_invites();
             i->mutable_invited_profile()->set_player_type(PACER_BOT);
             i->set_invite_status(ACCEPTED);
             e.set_laps(2);
             e.set_rubberbanding(true);
         },
         "08 01 10 01 3d 00 00 80 3f 42 01 64 5a 06 0a 02 38 0a 10 01 68 02 70 01"},
    });
    expectGoldens<InvitedProfileProto>({
        {"without fields 7 and 8 the first enumerators are read", [](InvitedProfileProto&) {}, "",
         [](const InvitedProfileProto& p) {
             EXPECT_EQ(NORMAL, p.player_type());
             EXPECT_FALSE(p.has_player_type());
             EXPECT_EQ(EC_MALE, p.event_category());
             EXPECT_FALSE(p.has_event_category());
         }},
        {"profile",
         [](InvitedProfileProto& p) {
             // A negative varint is sign-extended to 64 bits, so -2 takes ten bytes, fe through
             // the final 01.
             p.set_id(-2);
             p.set_first_name("A");
             p.set_image_src("i");
             p.set_male(false);
             p.set_event_category(EC_NON_BINARY);
         },
         "08 fe ff ff ff ff ff ff ff ff 01 12 01 41 22 01 69 30 00 40 03"},
    });
    expectGoldens<PrivateEventFeedListProto>({
        {"feed entry without field 7 reads PENDING, unset",
         [](PrivateEventFeedListProto& l) { l.add_private_event_feed_proto()->set_routeid(5); }, "0a 02 20 05",
         [](const PrivateEventFeedListProto& l) {
             EXPECT_EQ(PENDING, l.private_event_feed_proto(0).invite_status());
             EXPECT_FALSE(l.private_event_feed_proto(0).has_invite_status());
         }},
        {"feed entry high numbers",
         [](PrivateEventFeedListProto& l) {
             // Field numbers from 16 up need a two-byte tag: 16 * 8 = 128 becomes 80 01. The entry
             // is therefore 2 + 3 + 2 + 3 + 3 + 3 = 16 bytes, the 10 after 0a.
             auto* f = l.add_private_event_feed_proto();
             f->set_invite_status(PENDING);
             f->set_organizer_last_name("L");
             f->set_update_date(1);
             f->set_event_subgroup_id(2);
             f->set_laps(3);
             f->set_rubberbanding(false);
         },
         "0a 10 38 00 72 01 4c 78 01 80 01 02 88 01 03 90 01 00"},
    });
}

TEST(PrivateEventsSchema, UndefinedEnumNumbersStayUnknownAndReappear) {
    struct Case {
        const char* name;
        // A reference is enough because default instances live as long as the program.
        const google::protobuf::Message& prototype;
        const char* wire;
        const char* written;
    };
    // Unknown fields are written after the known ones, so in the sport case 10 09 moves behind 08
    // 01.
    const Case cases[] = {
        {"invite status 5", EventInviteProto::default_instance(), "10 05", "10 05"},
        {"sport 9 before a known field", PrivateEventProto::default_instance(), "10 09 08 01", "08 01 10 09"},
        {"player type 0", InvitedProfileProto::default_instance(), "38 00", "38 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<google::protobuf::Message> m(c.prototype.New());
        // An undefined enumeration number does not fail the parse; it goes to the unknown field
        // set.
        ASSERT_TRUE(m->ParseFromString(unhex(c.wire)));
        const auto* refl = m->GetReflection();
        std::vector<const google::protobuf::FieldDescriptor*> set;
        // ListFields returns only fields that are present, so an enumeration field in the list
        // would mean the number had been stored as a value.
        refl->ListFields(*m, &set);
        for (const auto* f : set)
            EXPECT_NE(google::protobuf::FieldDescriptor::CPPTYPE_ENUM, f->cpp_type()) << f->name();
        EXPECT_EQ(norm(c.written), hexOf(*m));
    }
}

TEST(PrivateEventsSchema, StringsAreNotCheckedAsUtf8) {
    PrivateEventProto e;
    // The byte ff cannot occur in UTF-8 and c3 lacks its continuation byte, yet the proto2 parse
    // accepts both.
    ASSERT_TRUE(e.ParseFromString(unhex("42 02 ff c3")));
    EXPECT_EQ("\xff\xc3", e.description());
    EXPECT_EQ("4202ffc3", hexOf(e));
}

}  // namespace
