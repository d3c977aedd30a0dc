// Wire behaviour of the activity schema that the REST clients and the servers rely on.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "WireBytes.h"
#include "activities.pb.h"

namespace {

using namespace qavra::protobuf;
using qavra::test::canon;
using qavra::test::unhex;
using qavra::test::wireHex;

// These fields track presence: a getter gives the declared default while the has method stays
// false, and nothing is written. Readers must therefore ask the has method to tell "not sent" from
// "sent with the default value". Changing a default in the schema changes what old, empty messages
// mean.
TEST(ActivitySchema, EmptyActivityReadsDeclaredDefaultsWithoutPresence) {
    Activity a;
    ASSERT_TRUE(a.ParseFromString(""));
    EXPECT_EQ(CYCLING, a.sport());
    EXPECT_EQ(-360, a.utc_offset_minutes());
    EXPECT_EQ(Activity::NO_FIT_FILE, a.strava_upload_status());
    EXPECT_EQ(1, a.strava_upload_status());
    EXPECT_EQ(PUBLIC, a.privacy());
    EXPECT_EQ(USE_DEFAULT, a.overridden_fitness_private());
    EXPECT_FALSE(a.has_sport() || a.has_utc_offset_minutes() || a.has_strava_upload_status() || a.has_privacy() ||
                 a.has_overridden_fitness_private());
    EXPECT_EQ("", wireHex(a));
}

// Unlike in proto3 messages with implicit presence, a value equal to the default is written once
// it has been set. The tag f8 02 is 376, which is 47 * 8 + 0. Negative numbers are extended to 64
// bits: the low seven bits of -360 are 18, sent as 98 with the continuation bit, then fd, seven
// times ff and 01, ten bytes together.
TEST(ActivitySchema, ExplicitDefaultIsPresentAndWrittenAsTenByteVarint) {
    Activity a;
    a.set_utc_offset_minutes(-360);
    EXPECT_TRUE(a.has_utc_offset_minutes());
    EXPECT_EQ(canon("f8 02  98 fd ff ff ff ff ff ff ff 01"), wireHex(a));
    a.clear_utc_offset_minutes();
    EXPECT_EQ("", wireHex(a));
    EXPECT_EQ(-360, a.utc_offset_minutes());
}

TEST(ActivitySchema, RepeatedScalarsAreWrittenOneTagPerElementAndReadPacked) {
    Activity a;
    a.add_seconds_in_power_zone(1);
    a.add_seconds_in_power_zone(300);
    a.add_snapshot_list("a");
    a.add_snapshot_list("");
    // Output follows field numbers, not the order of the calls: f2 01 is field 30, the strings,
    // and 80 03 is field 48, the numbers. The empty string keeps its place as an element.
    EXPECT_EQ(canon("f2 01 01 61  f2 01 00  80 03 01  80 03 ac 02"), wireHex(a));

    Activity packed;
    // 82 03 is field 48 again but with wire type 2: one block of three bytes holding 1 and 300.
    // Parsers must accept both forms, yet writing goes back to one tag per element, so the bytes
    // are not preserved.
    ASSERT_TRUE(packed.ParseFromString(unhex("82 03 03 01 ac 02")));
    ASSERT_EQ(2, packed.seconds_in_power_zone_size());
    EXPECT_EQ(1u, packed.seconds_in_power_zone(0));
    EXPECT_EQ(300u, packed.seconds_in_power_zone(1));
    EXPECT_EQ(canon("80 03 01  80 03 ac 02"), wireHex(packed));
}

// Out-of-range numbers for a closed enumeration read as absent and come back out unchanged.
TEST(ActivitySchema, UnknownEnumerationNumbersSurviveARoundTrip) {
    struct Case {
        const char* name;
        const char* bytes;
    };
    // 0 is outside the enumeration here because strava_upload_status starts at 1, as checked
    // above. The -1 takes ten bytes, since enumeration numbers are sign-extended like other
    // negative varints.
    const Case cases[] = {
        {"sport 7", "e8 01 07"},
        {"strava_upload_status 0", "b8 01 00"},
        {"privacy 3", "a8 02 03"},
        {"overridden_fitness_private -1", "b0 02 ff ff ff ff ff ff ff ff ff 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Activity a;
        ASSERT_TRUE(a.ParseFromString(unhex(c.bytes)));
        EXPECT_FALSE(a.has_sport() || a.has_strava_upload_status() || a.has_privacy() ||
                     a.has_overridden_fitness_private());
        EXPECT_EQ(CYCLING, a.sport());
        EXPECT_EQ(Activity::NO_FIT_FILE, a.strava_upload_status());
        // The rejected number is kept among the unknown fields, which is how it can be written
        // back although the getters show the default.
        EXPECT_EQ(1, qavra::test::unknownCount(a));
        EXPECT_EQ(canon(c.bytes), wireHex(a));
    }
}

// Parsing fails when a required field is missing, even if the bytes are well formed. Presence is
// what counts, not content: "0a 00" is an empty upload_url and is enough.
TEST(ActivitySchema, MediaSaveAnswerNeedsItsUploadUrl) {
    ActivityMediaSaveResult r;
    EXPECT_FALSE(r.ParseFromString(""));
    EXPECT_TRUE(r.ParseFromString(unhex("0a 00")));
    EXPECT_TRUE(r.has_upload_url());

    ActivityMediaSaveRequest q;
    EXPECT_FALSE(q.ParseFromString(unhex("12 01 78")));  // checksum only
    // The failed parse leaves the fields it did read in the message. Without this call the
    // checksum would show up in the bytes compared below.
    q.Clear();
    q.set_content_type("image/jpeg");
    EXPECT_TRUE(q.IsInitialized());
    EXPECT_EQ(canon("0a 0a 69 6d 61 67 65 2f 6a 70 65 67"), wireHex(q));
}

// A map travels as a list of entries with the key in field 1 and the value in field 2. A missing
// key reads as "" and a missing value as an empty message, so neither makes the parse fail.
TEST(ActivitySchema, MapEntriesWithoutKeyOrValueAndRepeatedKeys) {
    // upload_url "u"; signed_headers: entry without key, values ["x"]; entry "k" -> ["a"]; entry "k" -> ["b"];
    // raw_query_params: entry "q" without value.
    const std::string bytes = unhex(
        "0a 01 75"
        "1a 05 12 03 0a 01 78"
        "1a 08 0a 01 6b 12 03 0a 01 61"
        "1a 08 0a 01 6b 12 03 0a 01 62"
        "22 03 0a 01 71");
    ActivityMediaSaveResult r;
    ASSERT_TRUE(r.ParseFromString(bytes));
    // Three entries give two keys, because the second "k" replaces the first. The values are not
    // merged: "k" ends with one element, "b", not with "a" and "b".
    ASSERT_EQ(2u, r.signed_headers().size());
    ASSERT_EQ(1u, r.signed_headers().count(""));
    EXPECT_EQ("x", r.signed_headers().at("").values(0));
    ASSERT_EQ(1, r.signed_headers().at("k").values_size());
    EXPECT_EQ("b", r.signed_headers().at("k").values(0));
    ASSERT_EQ(1u, r.raw_query_params().count("q"));
    EXPECT_EQ(0, r.raw_query_params().at("q").values_size());
}

// The declared spelling is what JSON and text format show, so renaming a field would break those
// forms although the wire bytes stayed the same. The generated C++ accessors are all lower case,
// which is why they look different from the names checked here.
TEST(ActivitySchema, CamelCaseFieldNamesStayInEveryTextForm) {
    struct Case {
        const google::protobuf::Descriptor* message;
        const char* field;
    };
    const Case cases[] = {
        {Activity::descriptor(), "clubAttributions"},
        {ActivityImage::descriptor(), "s3BucketName"},
        {ActivityImage::descriptor(), "s3KeyName"},
        {ActivityImage::descriptor(), "stravaUUID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        const auto* f = c.message->FindFieldByName(c.field);
        ASSERT_NE(nullptr, f);
        // The JSON name is derived by removing underscores and raising the letter after each;
        // these names have none, so they come out unchanged.
        EXPECT_EQ(c.field, f->json_name());
    }
    ActivityImage image;
    image.set_s3bucketname("b");
    image.set_s3keyname("k");
    image.set_stravauuid("s");
    Activity activity;
    activity.add_clubattributions()->set_multiplier(2);
    std::string text;
    google::protobuf::TextFormat::PrintToString(image, &text);
    EXPECT_EQ("s3BucketName: \"b\"\ns3KeyName: \"k\"\nstravaUUID: \"s\"\n", text);
    google::protobuf::TextFormat::PrintToString(activity, &text);
    EXPECT_EQ("clubAttributions {\n  multiplier: 2\n}\n", text);
    Activity parsed;
    // The text parser looks fields up by their declared name, so this shows that the printed
    // spelling can be read back.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &parsed));
    EXPECT_EQ(2.0f, parsed.clubattributions(0).multiplier());
}

// Both ids use the tag 08 and ten bytes; -2 differs only in its first byte, fe instead of ff. A
// signed -1 would give exactly the bytes of UINT64_MAX, so the wire cannot tell them apart and the
// declared type alone decides what the reader gets.
TEST(ActivitySchema, SignedAndUnsignedIdsDiffer) {
    NotableMoment m;
    m.set_activity_id(UINT64_MAX);
    Activity a;
    a.set_activity_id(-2);
    EXPECT_EQ(canon("08 ff ff ff ff ff ff ff ff ff 01"), wireHex(m));
    EXPECT_EQ(canon("08 fe ff ff ff ff ff ff ff ff 01"), wireHex(a));
    NotableMoment back;
    ASSERT_TRUE(back.ParseFromString(qavra::test::wire(m)));
    EXPECT_EQ(UINT64_MAX, back.activity_id());
}

}  // namespace
