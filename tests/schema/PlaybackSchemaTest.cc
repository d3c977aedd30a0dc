// Playback messages: proto3 time series where an all-zero sample still counts.
#include <gtest/gtest.h>

#include "ServiceWire.h"
#include "player_playback.pb.h"

namespace {

using namespace qavra::protobuf::playback;
using namespace qavra::test::wire;

// Pins the wire form of playback recordings, their metadata and the privacy setting, then tests
// input that the schema does not fully describe. The tables fill messages and compare bytes; the
// other tests start from bytes and look at unknown fields, undeclared segment types and bad text.
// Zero values vanish inside a message, but a repeated element keeps its tag and length.
TEST(PlaybackSchema, GoldenVectors) {
    expectGoldens<PlaybackPlayerState>({
        {"all zero sample is zero bytes", [](PlaybackPlayerState&) {}, ""},
        {"negative zero is written", [](PlaybackPlayerState& s) { s.set_x(-0.0f); }, "15 00 00 00 80"},
        {"positive zero is not", [](PlaybackPlayerState& s) { s.set_z(0.0f); }, ""},
    });
    expectGoldens<PlaybackData>({
        {"a zero sample is still one element", [](PlaybackData& d) { d.add_player_states(); }, "2a 00",
         [](const PlaybackData& d) { EXPECT_EQ(1, d.player_states_size()); }},
        {"recording with each series",
         [](PlaybackData& d) {
             d.set_segment_id(42);
             d.set_duration_seconds(1.5f);
             d.set_completed_on_milliseconds(7);
             // A road id of -1 needs ten varint bytes, which with its tag gives the element length
             // 0b.
             d.add_road_id_states()->set_road_id(-1);
             auto* e = d.add_equipment_states();
             e->set_bike_style_params_2(3);
             e->set_glasses(4);
             e->set_rear_wheel_hash(5);
             d.add_animation_states()->set_cyclist_animation(6);
             d.add_powerup_states()->set_time_elapsed_seconds(2.0f);
             d.set_activity_context(EVENT_TYPE_RACE);
             d.set_segment_type(GROUP_EVENT);
         },
         "08 2a 1d 00 00 c0 3f 20 07 32 0b 10 ff ff ff ff ff ff ff ff ff 01 3a 06 20 03 48 04 58 05"
         " 42 02 10 06 4a 05 0d 00 00 00 40 50 03 58 02"},
    });
    expectGoldens<PlaybackMetadataList>({
        {"metadata in order",
         [](PlaybackMetadataList& l) {
             auto* m = l.add_list();
             m->set_playback_uuid("u");
             m->set_segment_id(1);
             // The zero duration here and SEGMENT below, whose number is 0, leave no bytes. The
             // other four fields take 3 + 2 + 3 + 2 = 10 bytes, the length 0a.
             m->set_duration_seconds(0.0f);
             m->set_data_url("h");
             m->set_activity_context(SOLO_WORKOUT);
             m->set_segment_type(SEGMENT);
             l.add_list()->set_completed_on_milliseconds(2);
         },
         "0a 0a 0a 01 75 10 01 32 01 68 38 01  0a 02 28 02"},
    });
    expectGoldens<PlayerPlaybackSettings>({
        {"false is an empty body", [](PlayerPlaybackSettings& s) { s.set_hide_my_playbacks_from_others(false); }, ""},
        {"true", [](PlayerPlaybackSettings& s) { s.set_hide_my_playbacks_from_others(true); }, "08 01"},
    });
}

TEST(PlaybackSchema, UnusedNumberThreeIsKeptAfterTheKnownFields) {
    PlaybackMetadata m;
    // The tag 18 is field 3, which the schema does not define. It arrives first but is written
    // last, because unknown fields follow the known ones.
    ASSERT_TRUE(m.ParseFromString(unhex("18 05 0a 01 61 40 01")));
    EXPECT_EQ(ROUTE, m.segment_type());
    EXPECT_EQ(norm("0a 01 61 40 01 18 05"), hexOf(m));
}

TEST(PlaybackSchema, SegmentTypeNames) {
    struct Case {
        int number;
        const char* name;
    };
    // For a number with no declared name the lookup returns an empty string.
    for (const Case& c : {Case{0, "SEGMENT"}, Case{1, "ROUTE"}, Case{2, "GROUP_EVENT"}, Case{3, ""}, Case{-1, ""}}) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(c.name, SegmentType_Name(static_cast<SegmentType>(c.number)));
    }
    PlaybackData d;
    ASSERT_TRUE(d.ParseFromString(unhex("58 03")));
    // The enumeration is open, so the unnamed 3 stays readable in the field and is written back
    // from there.
    EXPECT_EQ(3, d.segment_type());
    EXPECT_EQ("5803", hexOf(d));
}

TEST(PlaybackSchema, InvalidUtf8FailsParseAndIsLoggedOnSerialise) {
    ProtobufLogCapture log;
    // In the second input c3 calls for a continuation byte between 80 and bf, and 28 is not one.
    for (const char* wire : {"0a 01 ff", "32 02 c3 28"}) {
        SCOPED_TRACE(wire);
        PlaybackMetadata m;
        EXPECT_FALSE(m.ParseFromString(unhex(wire)));
    }
    PlaybackMetadata m;
    m.set_data_url("\xff");
    std::string out;
    ASSERT_TRUE(m.SerializeToString(&out));
    EXPECT_EQ("3201ff", hex(out));
    EXPECT_NE(std::string::npos, log.text().find("qavra.protobuf.playback.PlaybackMetadata.data_url")) << log.text();
}

}  // namespace
