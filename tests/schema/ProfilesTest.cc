// Wire behaviour of the profile schema: defaults, presence, required records and list handling.
#include <gtest/gtest.h>

#include "WireBytes.h"
#include "profiles.pb.h"

namespace {

using namespace qavra::protobuf;
using qavra::test::canon;
using qavra::test::unhex;
using qavra::test::unknownCount;
using qavra::test::wire;
using qavra::test::wireHex;

// Checks the profile, entitlement, file, social, time series and drop-in messages through bytes
// written as hex. Most tests parse such bytes or set fields, then compare presence, values and the
// bytes written back. Two rules of proto2 run through them: a getter returns a default when its
// field is absent, so presence has to be asked for separately, and a missing required field fails
// a full parse but not a partial one. Each test builds its own messages, so order does not matter.
TEST(PlayerProfileSchema, EmptyProfileReadsDeclaredAndFirstEnumeratorDefaults) {
    PlayerProfile p;
    ASSERT_TRUE(p.ParseFromString(""));
    EXPECT_TRUE(p.male());
    // The true above and this -360 are defaults declared in the schema, not the zero values of
    // their types. Client code that reads an absent field sees them.
    EXPECT_EQ(-360, p.utc_offset_minutes());
    EXPECT_FALSE(p.started_running_trial_subscription());
    EXPECT_EQ(NORMAL, p.player_type());
    EXPECT_EQ(EC_MALE, p.event_category());
    EXPECT_EQ(QAVRA_ACADEMY, p.enrolled_program());
    EXPECT_EQ(PROFILE_FOLLOW_STATUS_UNKNOWN, p.follower_status_of_logged_in_player());
    EXPECT_EQ(CYCLING, p.current_sport());
    EXPECT_EQ(NO_CYCLING_LICENSE, p.cycling_organization());
    EXPECT_EQ(PUBLIC, p.default_activity_privacy());
    // The values above came from defaults, so none of these fields may count as present, and
    // nothing is written back.
    EXPECT_FALSE(p.has_male() || p.has_utc_offset_minutes() || p.has_player_type() || p.has_event_category() ||
                 p.has_enrolled_program() || p.has_follower_status_of_logged_in_player() || p.has_subscription() ||
                 p.has_social_facts());
    EXPECT_EQ("", wireHex(p));
}

TEST(PlayerProfileSchema, MaleIsWrittenOnlyWhenSet) {
    PlayerProfile p;
    // False differs from the default, but presence decides what is written: setting true
    // explicitly would also produce two bytes, 30 01.
    p.set_male(false);
    EXPECT_EQ(canon("30 00"), wireHex(p));

    // A default is never sent for an unset field. The receiver gets true from its own copy of the
    // schema, so changing that default would change what old messages mean.
    PlayerProfile unset, back;
    unset.set_player_id(9);
    ASSERT_TRUE(back.ParseFromString(wire(unset)));
    EXPECT_EQ(canon("08 09"), wireHex(back));
    EXPECT_TRUE(back.male());
    EXPECT_FALSE(back.has_male());
}

TEST(PlayerProfileSchema, UnknownPlayerTypeComesBackAfterTheKnownFields) {
    // The tag 80 03 is field 48. Neither 14 nor 0 is a declared player type, so the getter falls
    // back to NORMAL while the number is kept and written behind field 1.
    for (const char* number : {"0e", "00"}) {
        SCOPED_TRACE(number);
        PlayerProfile p;
        ASSERT_TRUE(p.ParseFromString(unhex(std::string("80 03 ") + number + " 08 05")));
        EXPECT_FALSE(p.has_player_type());
        EXPECT_EQ(NORMAL, p.player_type());
        EXPECT_EQ(canon(std::string("08 05 80 03 ") + number), wireHex(p));
    }
}

TEST(PlayerProfileSchema, FixedWidthAndNegativeEncodings) {
    struct Case {
        const char* name;
        void (*set)(PlayerProfile&);
        const char* bytes;
    };
    // The wire type sits in the low three bits of the tag. d9 03 is 473 = 59 * 8 + 1, so field 59
    // takes eight fixed bytes; a5 01 is 165 = 20 * 8 + 5, so field 20 takes four. The offset is a
    // plain varint instead, which makes -360 ten bytes long. Swapping a fixed type for a varint
    // would keep the value but break the bytes.
    const Case cases[] = {
        {"preferences_bitmask 65", [](PlayerProfile& p) { p.set_preferences_bitmask(APPROVAL_REQUIRED | DISPLAY_AGE); },
         "d9 03 41 00 00 00 00 00 00 00"},
        {"jersey_hash -1", [](PlayerProfile& p) { p.set_jersey_hash(-1); }, "a5 01 ff ff ff ff"},
        {"bike_style_params_1 2", [](PlayerProfile& p) { p.set_bike_style_params_1(2); },
         "d9 01 02 00 00 00 00 00 00 00"},
        {"utc_offset_minutes -360", [](PlayerProfile& p) { p.set_utc_offset_minutes(-360); },
         "b8 05 98 fd ff ff ff ff ff ff ff 01"},
        {"total_watt_hours_per_kg 1.0", [](PlayerProfile& p) { p.set_total_watt_hours_per_kg(1.0f); },
         "dd 09 00 00 80 3f"},
        // Declared third, written by number between 115 and 117.
        {"map_id in number order",
         [](PlayerProfile& p) {
             // The setters run in the order 117, 116, 115 to show that call order has no effect on
             // the output.
             p.set_run_time_1mi_in_seconds(3);
             p.set_map_id(2);
             p.set_total_run_calories(1);
         },
         "98 07 01 a0 07 02 a8 07 03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerProfile p;
        c.set(p);
        EXPECT_EQ(canon(c.bytes), wireHex(p));
        // The second pass proves that the bytes are read back into the same fields, not just
        // written correctly.
        PlayerProfile back;
        ASSERT_TRUE(back.ParseFromString(wire(p)));
        EXPECT_EQ(canon(c.bytes), wireHex(back));
    }
}

TEST(PlayerProfileSchema, AttributeWithoutKeyMakesTheProfileIncomplete) {
    PlayerProfile p;
    // Required fields are checked through nested records too: 8a 07 02 opens field 113 with two
    // bytes, and 10 05 fills field 2 but leaves the key in field 1 absent.
    EXPECT_FALSE(p.ParseFromString(unhex("8a 07 02 10 05")));  // private attribute, int_value only
    EXPECT_TRUE(p.ParsePartialFromString(unhex("8a 07 02 10 05")));
    EXPECT_EQ(5, p.private_attributes(0).int_value());
    // Parsing clears the message first, so the attribute left by the partial parse is gone and
    // index 0 is the new one.
    EXPECT_TRUE(p.ParseFromString(unhex("8a 07 02 08 01")));  // key only
    EXPECT_FALSE(p.private_attributes(0).has_int_value());
    EXPECT_FALSE(p.ParseFromString(unhex("fa 07 04 08 01 10 00")));  // property change without max_changes
}

TEST(PlayerProfileSchema, MergeOverwritesScalarsMergesRecordsAndAppendsLists) {
    PlayerProfile into, from;
    into.set_first_name("A");
    into.set_ftp(200);
    into.mutable_social_facts()->set_followers_count(1);
    into.mutable_subscription()->set_gateway(Subscription::APPLE);
    into.add_public_attributes()->set_key(1);
    from.set_first_name("B");
    from.mutable_social_facts()->set_followees_count(2);
    from.mutable_subscription()->set_subscription_status(Subscription::ACTIVE);
    from.add_public_attributes()->set_key(2);
    // Only fields present in the source take part. The first name is replaced, ftp stays 200
    // because the source never set it, nested records keep fields from both sides, and list
    // entries are appended even if they share a key.
    into.MergeFrom(from);
    EXPECT_EQ("B", into.first_name());
    EXPECT_EQ(200u, into.ftp());
    EXPECT_EQ(1, into.social_facts().followers_count());
    EXPECT_EQ(2, into.social_facts().followees_count());
    EXPECT_EQ(Subscription::APPLE, into.subscription().gateway());
    EXPECT_EQ(Subscription::ACTIVE, into.subscription().subscription_status());
    ASSERT_EQ(2, into.public_attributes_size());
    EXPECT_EQ(1u, into.public_attributes(0).key());
    EXPECT_EQ(2u, into.public_attributes(1).key());
}

TEST(ProfileRecordSchema, RequiredFieldsCountByPresence) {
    // An unknown property number is kept, but as an unknown field written after the known ones.
    struct Case {
        const char* name;
        const char* bytes;
        bool complete;
        const char* rewritten;
    };
    // A zero that is present satisfies a required field, so the first case is complete. Property
    // name 4 is undeclared: it moves to the unknown fields, which leaves the required field
    // missing and puts 08 04 last in the output.
    const Case cases[] = {
        {"GENDER, 0 of 0", "08 02 10 00 18 00", true, "08 02 10 00 18 00"},
        {"without change_count", "08 02 18 00", false, "08 02 18 00"},
        {"property_name 4", "08 04 10 00 18 00", false, "10 00 18 00 08 04"},
        {"nothing", "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProfilePropertyChange change;
        EXPECT_EQ(c.complete, change.ParseFromString(unhex(c.bytes)));
        ProfilePropertyChange partial;
        // The partial parse succeeds for the incomplete cases as well, which makes it possible to
        // see what was kept.
        ASSERT_TRUE(partial.ParsePartialFromString(unhex(c.bytes)));
        EXPECT_EQ(canon(c.rewritten), wireHex(partial));
    }
    ProfilePropertyChange unset;
    EXPECT_EQ(DATE_OF_BIRTH, unset.property_name());

    ProfileAttribute attribute;
    ASSERT_TRUE(attribute.ParseFromString(unhex("08 07")));
    // With just the key set, the getters return zero or empty. A stored 0 looks the same, so
    // callers have to ask the has_ methods which value the attribute carries.
    EXPECT_FALSE(attribute.has_int_value() || attribute.has_float_value() || attribute.has_bool_value() ||
                 attribute.has_string_value());
    EXPECT_EQ(0, attribute.int_value());
    EXPECT_EQ(0.0f, attribute.float_value());
    EXPECT_EQ("", attribute.string_value());
}

TEST(ProfileListSchema, OneIncompleteProfileFailsTheWholeList) {
    PlayerProfiles list;
    list.add_player_profile()->set_player_id(1);
    auto* bad = list.add_player_profile();
    bad->set_player_id(2);
    // The attribute has a value but no key, so the middle profile is incomplete.
    bad->add_public_attributes()->set_string_value("no key");
    list.add_player_profile()->set_player_id(3);
    PlayerProfiles parsed;
    EXPECT_FALSE(parsed.ParseFromString(wire(list)));
    // The partial parse starts from a cleared message, so the size is 3 and does not include
    // records from the failed attempt.
    EXPECT_TRUE(parsed.ParsePartialFromString(wire(list)));
    ASSERT_EQ(3, parsed.player_profile_size());

    PlayerProfiles empty;
    EXPECT_TRUE(empty.ParseFromString(""));
    EXPECT_EQ(0, empty.player_profile_size());
}

TEST(ProfileListSchema, ListsKeepWireOrderAndMergingAppends) {
    ProfileReminderProto reminder;
    for (const char* name : {"c", "a", "b"}) reminder.add_properties()->set_name(name);
    ProfileReminderProto back;
    ASSERT_TRUE(back.ParseFromString(wire(reminder)));
    // Merging a message with an equal one does not remove duplicates: three entries plus three
    // give six, in the order c, a, b twice.
    back.MergeFrom(reminder);
    ASSERT_EQ(6, back.properties_size());
    std::string names;
    for (const auto& p : back.properties()) names += p.name();
    EXPECT_EQ("cabcab", names);

    PlayerProfiles list;
    // Three profiles of two bytes each carry ids 3, 1 and 2. They must stay in that order, since
    // the parser does not sort.
    ASSERT_TRUE(list.ParseFromString(unhex("0a 02 08 03 0a 02 08 01 0a 02 08 02")));
    ASSERT_EQ(3, list.player_profile_size());
    EXPECT_EQ(3, list.player_profile(0).player_id());
    EXPECT_EQ(1, list.player_profile(1).player_id());
    EXPECT_EQ(2, list.player_profile(2).player_id());
}

// block_platform carries the deprecation mark; it is still read and written like any other field.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(EntitlementSchema, EmptyEntitlementReadsFirstEnumerators) {
    ProfileEntitlement e;
    // Empty input parses because the entitlement has no required fields.
    ASSERT_TRUE(e.ParseFromString(""));
    EXPECT_EQ(RIDE, e.entitlement_type());
    EXPECT_EQ(EXPIRED, e.status());
    EXPECT_EQ(PLATFORM_OSX, e.block_platform());
    EXPECT_FALSE(e.is_free_trial());
    EXPECT_EQ(0u, e.start_date() + e.end_date() + e.next_refresh_date() + e.distance_limit_in_kilometers() +
                      e.start_distance_in_meters() + e.end_distance_in_meters());
    EXPECT_FALSE(e.has_entitlement_type() || e.has_status() || e.has_block_platform() || e.has_is_free_trial() ||
                 e.has_start_date());
}
#pragma GCC diagnostic pop

TEST(EntitlementSchema, BlockedPlatformsAreUnpackedAndReadInBothForms) {
    ProfileEntitlement e;
    e.add_blocked_platforms(PLATFORM_PC);
    e.add_blocked_platforms(PLATFORM_IOS);
    // The tag 70 is field 14 as a varint, repeated per element. A packed list would use 72 and a
    // length instead.
    EXPECT_EQ(canon("70 01 70 02"), wireHex(e));

    struct Case {
        const char* name;
        const char* bytes;
        int unknown;
    };
    // A parser accepts both forms whatever the schema declares. An undeclared 9 is taken out of
    // the list even from the middle of a packed block, so two elements remain and the 9 is written
    // at the end as its own unpacked field, 70 09.
    const Case cases[] = {
        {"unpacked", "70 01 70 02", 0},
        {"packed", "72 02 01 02", 0},
        {"unknown 9 between", "70 01 70 09 70 02", 1},
        {"packed unknown 9 between", "72 03 01 09 02", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileEntitlement parsed;
        ASSERT_TRUE(parsed.ParseFromString(unhex(c.bytes)));
        ASSERT_EQ(2, parsed.blocked_platforms_size());
        EXPECT_EQ(PLATFORM_PC, parsed.blocked_platforms(0));
        EXPECT_EQ(PLATFORM_IOS, parsed.blocked_platforms(1));
        EXPECT_EQ(c.unknown, unknownCount(parsed));
        EXPECT_EQ(canon(c.unknown ? "70 01 70 02 70 09" : "70 01 70 02"), wireHex(parsed));
    }
}

TEST(UserFileSchema, ContentBytesSurviveUnchanged) {
    HFileProto f;
    // The explicit length of 9 is needed because the content starts with a zero byte; without it
    // the string would be empty.
    const std::string content("\x00\xff\x1f\x8b\x00\x00 gz", 9);
    f.set_content(content);
    f.set_name("a.gz");
    HFileProto back;
    ASSERT_TRUE(back.ParseFromString(wire(f)));
    EXPECT_EQ(content, back.content());

    HFilesProto listing;
    EXPECT_TRUE(listing.ParseFromString(""));
    EXPECT_EQ(0, listing.h_file_size());
}

TEST(SocialSchema, RequestBodiesHoldExactlyWhatTheClientSets) {
    Notification read;
    read.set_notification_id(7);
    read.set_read(true);
    read.mutable_recipient()->set_player_id(42);
    // 1a 02 08 2a is the recipient with id 42 alone. Its male field reads true on the next line
    // but is absent from the bytes, because reading a default does not set it.
    EXPECT_EQ(canon("08 07 1a 02 08 2a 28 01"), wireHex(read));
    EXPECT_TRUE(read.recipient().male());

    SocialNetworkStatus follow;
    EXPECT_FALSE(follow.favorite());
    EXPECT_EQ(PROFILE_FOLLOW_STATUS_NO_RELATIONSHIP, follow.status());
    follow.set_favorite(false);
    follow.set_status(PROFILE_FOLLOW_STATUS_IS_FOLLOWING);
    EXPECT_EQ(canon("10 00 18 03"), wireHex(follow));
}

TEST(SocialSchema, FollowStatusKeepsItsDeclarationOrder) {
    const auto* e = ProfileFollowStatus_descriptor();
    std::string numbers;
    // value(i) goes by position in the declaration, not by number, which is why 7 appears fourth.
    // Joining the digits stays unambiguous while the numbers have one digit.
    for (int i = 0; i < e->value_count(); ++i) numbers += std::to_string(e->value(i)->number());
    EXPECT_EQ("1237456", numbers);
}

TEST(SocialSchema, NotificationTypeAboveTenIsKeptAsUnknown) {
    Notification n;
    // 20 0b is field 4 with the undeclared number 11.
    ASSERT_TRUE(n.ParseFromString(unhex("08 01 20 0b")));
    EXPECT_FALSE(n.has_type());
    EXPECT_EQ(FOLLOW_REQUEST, n.type());
    EXPECT_EQ(canon("08 01 20 0b"), wireHex(n));
}

TEST(TimeSeriesSchema, CompleteOnlyWithItsRequiredFieldsEverywhere) {
    struct Case {
        const char* name;
        const char* bytes;
        bool complete;
    };
    // The required check reaches into the records: 08 64 sets updated_on to 100, while 10 50 sets
    // just a value and makes the series incomplete. Types 0 and 3 are undeclared, so they count as
    // a missing type.
    const Case cases[] = {
        {"id and type, no records", "08 05 10 01", true},
        {"record with updated_on", "08 05 10 02 1a 02 08 64", true},
        {"record with value only", "08 05 10 01 1a 02 10 50", false},
        {"no type", "08 05", false},
        {"type 0", "08 05 10 00", false},
        {"type 3", "08 05 10 03", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimeSeries t;
        EXPECT_EQ(c.complete, t.ParseFromString(unhex(c.bytes)));
        TimeSeries partial;
        ASSERT_TRUE(partial.ParsePartialFromString(unhex(c.bytes)));
        // The order is unchanged even for undeclared types, since the type is already the last
        // field in those inputs.
        EXPECT_EQ(canon(c.bytes), wireHex(partial));
    }
    EXPECT_EQ(FTP, TimeSeries().time_series_type());
}

TEST(DropInSchema, DefaultsAndEncodings) {
    DropInPlayer d;
    ASSERT_TRUE(d.ParseFromString(""));
    // The same field name has different defaults: false here, true in PlayerSocialProfile below.
    // Copying between the two needs a presence check, or an absent value changes meaning.
    EXPECT_FALSE(d.male());
    EXPECT_EQ(NORMAL, d.player_type());
    EXPECT_EQ(EC_MALE, d.event_category());
    EXPECT_EQ(CYCLING, d.current_sport());
    PlayerSocialProfile s;
    ASSERT_TRUE(s.ParseFromString(""));
    EXPECT_TRUE(s.male());

    // Here ftp is signed, so -1 takes ten varint bytes, while the two floats take four bytes each.
    d.set_ftp(-1);
    d.set_x(1.0f);
    d.set_watts_per_kg(-2.0f);
    EXPECT_EQ(canon("60 ff ff ff ff ff ff ff ff ff 01  75 00 00 80 3f  b5 01 00 00 00 c0"), wireHex(d));
}

}  // namespace
