// Player playbacks (segment-type names, the token-less data download), power curve and clubs: the wire shape
// of every operation, the parse of good answers and the failures.
#include "BackendFixture.h"
#include "rest/ClubsRestInvoker.h"
#include "rest/PlayerPlaybackRestInvoker.h"
#include "rest/PowerCurveRestInvoker.h"

namespace backend_test {
namespace {

using namespace qavra::protobuf::playback;
using qavra::protobuf::club::Membership;

// Drives the playback, power curve and club REST invokers against the fixture's scripted backend
// and checks both directions of the traffic. The request side is table-driven: each row pairs a
// call with the request it must produce, and expectWire compares them. The answer side scripts a
// reply for a method and path first, then makes the call, waits on the future and checks outcome,
// payload or error text. Playbacks and power curve run on the concurrent queue, except for one
// test with its own queue, and clubs run on the sequential one. The last test runs the operations
// of all three invokers while displaced and expects refusal.
class PlaybackRestClients : public RestClientFixture {};

// Covers the playback operations that go to the service's own address; getPlaybackData takes its
// URL from metadata and has a separate test. The rows' lambdas capture by reference, so the
// invoker and the messages are locals declared ahead of the table and stay alive while expectWire
// runs it.
TEST_F(PlaybackRestClients, PlaybacksSendEachOperationAsTheServiceExpects) {
    PlayerPlaybackRestInvoker playbacks(concurrent, server());
    PlaybackData data;
    data.set_segment_id(7);
    data.set_duration_seconds(61.5f);
    PlayerPlaybackSettings settings;
    // A non-default value makes the serialized settings non-empty, so the write row really checks
    // a body.
    settings.set_hide_my_playbacks_from_others(true);
    const std::string api = "/api/player-playbacks/player";
    // A number with no name in SegmentType. The matching row expects the call to go out with an
    // empty "type=" rather than to be dropped or to carry the number 3.
    const auto odd = static_cast<SegmentType>(3);
    // In each row the expected request starts with method and target. Reads put PROTOBUF in the
    // third field and leave the body empty; writes put it in the fourth, next to the serialized
    // message; the delete leaves all three empty. Zero bounds must appear as after=0&before=0, not
    // be left out, and UINT64_MAX must print as 18446744073709551615, where a signed conversion
    // would give -1. For another player the id takes the place of "me": player 55 and segment 7
    // give /55/playbacks/7/pr.
    expectWire(
        {
            {"my playbacks",
             [&] { return outcomeOf(playbacks.getMyPlaybacks(12345, ROUTE)); },
             {"GET", api + "/me/playbacks/12345?type=ROUTE", PROTOBUF, "", "", "Get My Playbacks"}},
            {"type without a name",
             [&] { return outcomeOf(playbacks.getMyPlaybacks(7, odd)); },
             {"GET", api + "/me/playbacks/7?type=", PROTOBUF, "", "", "Get My Playbacks"}},
            {"negative segment",
             [&] { return outcomeOf(playbacks.getMyPlaybacks(-7, SEGMENT)); },
             {"GET", api + "/me/playbacks/-7?type=SEGMENT", PROTOBUF, "", "", "Get My Playbacks"}},
            {"my PR",
             [&] { return outcomeOf(playbacks.getMyPlaybackPr(7, 1000, 2000, SEGMENT)); },
             {"GET", api + "/me/playbacks/7/pr?after=1000&before=2000&type=SEGMENT", PROTOBUF, "", "",
              "Get My Playback PR"}},
            {"my latest, zero bounds sent",
             [&] { return outcomeOf(playbacks.getMyPlaybackLatest(7, 0, 0, GROUP_EVENT)); },
             {"GET", api + "/me/playbacks/7/latest?after=0&before=0&type=GROUP_EVENT", PROTOBUF, "", "",
              "Get My Playback Latest"}},
            {"largest bound stays unsigned",
             [&] { return outcomeOf(playbacks.getMyPlaybackLatest(7, 0, UINT64_MAX, ROUTE)); },
             {"GET", api + "/me/playbacks/7/latest?after=0&before=18446744073709551615&type=ROUTE", PROTOBUF, "", "",
              "Get My Playback Latest"}},
            {"other player's PR",
             [&] { return outcomeOf(playbacks.getPlaybackPr(55, 7, 1, 2, ROUTE)); },
             {"GET", api + "/55/playbacks/7/pr?after=1&before=2&type=ROUTE", PROTOBUF, "", "",
              "Get Other Player Playback PR"}},
            {"save",
             [&] { return outcomeOf(playbacks.savePlayback(data)); },
             {"POST", api + "/playback", "", PROTOBUF, serialized(data), "Save Playback"}},
            {"delete",
             [&] { return outcomeOf(playbacks.deletePlayback("abc-123")); },
             {"DELETE", api + "/playback/abc-123", "", "", "", "Delete Playback"}},
            {"read settings",
             [&] { return outcomeOf(playbacks.getPlaybackSettings()); },
             {"GET", api + "/settings", PROTOBUF, "", "", "Get Playback Settings"}},
            {"write settings",
             [&] { return outcomeOf(playbacks.setPlaybackSettings(settings)); },
             {"POST", api + "/settings", "", PROTOBUF, serialized(settings), "Set Playback Settings"}},
        },
        true);
}

// Fetches playback data from an absolute URL and checks three things: the message is parsed, the
// URL reaches the server unchanged, and no credentials go with it.
TEST_F(PlaybackRestClients, PlaybackDataComesFromItsOwnUrlWithoutTheToken) {
    // The data URL below is built on httpBaseUrl and the request is expected with scheme "http",
    // so plain HTTP is allowed before the queue is made.
    factory->setAllowPlainHttp(true);
    auto queue = makeQueue(HttpConnection::CONCURRENT);
    // The client's own server plays no part: the data lives wherever the metadata says.
    PlayerPlaybackRestInvoker playbacks(queue, server() + "/unused");
    PlaybackData data;
    data.set_segment_id(9);
    // The value does not fit in 32 bits, so a truncated timestamp would fail the comparison below.
    data.set_completed_on_milliseconds(1700000000123ULL);
    // The script is keyed by the path alone; the query string is part of the URL but not of the
    // key. The same holds for requestsFor further down.
    backend->script("GET", "/cdn/playbacks/p-9.bin", {ScriptedAnswer().body(serialized(data))});
    PlaybackMetadata metadata;
    // The escaped slash is deliberate input: "a%2Fb" must arrive as "a%2Fb". Decoding it to "a/b"
    // or escaping it again to "a%252Fb" would break the target check.
    metadata.set_data_url(backend->httpBaseUrl() + "/cdn/playbacks/p-9.bin?sig=a%2Fb");
    const auto read = playbacks.getPlaybackData(metadata).get();
    // The future has already been waited on, so the queue is idle as far as this call goes. This
    // test made the queue itself and therefore also shuts it down.
    queue->shutdown();
    ASSERT_EQ(read->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(read->get_payload().segment_id(), 9);
    EXPECT_EQ(read->get_payload().completed_on_milliseconds(), 1700000000123ULL);

    const auto seen = backend->requestsFor("GET", "/cdn/playbacks/p-9.bin");
    // Must be an ASSERT, because the checks below index seen[0].
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].scheme, "http");
    EXPECT_EQ(seen[0].target, "/cdn/playbacks/p-9.bin?sig=a%2Fb");
    EXPECT_EQ(seen[0].header("Accept"), "application/octet-stream");
    // The metadata may name a host other than the service, and a token attached here would be
    // handed to that host. The next check goes further: the token endpoint was not even asked.
    EXPECT_FALSE(seen[0].hasHeader("Authorization"));
    EXPECT_TRUE(backend->requestsFor("POST", backend->tokenPath()).empty()) << "no token was needed";
    // Looks up the label as a key, so it shows that the fetch is recorded in the statistics under
    // its own name although it bypasses the service's address and the token.
    EXPECT_EQ(factory->getHttpStatistics()->getStatisticsAndReset().endpoints.count("Get Playback Data"), 1u);
}

// Walks through good and bad answers in sequence on one invoker; each step scripts its reply
// before it makes the call.
TEST_F(PlaybackRestClients, PlaybackAnswersAndFailures) {
    PlayerPlaybackRestInvoker playbacks(concurrent, server());
    const std::string api = "/api/player-playbacks/player";

    PlaybackMetadataList list;
    list.add_list()->set_playback_uuid("u-1");
    list.add_list()->set_playback_uuid("u-2");
    backend->script("GET", api + "/me/playbacks/7", {ScriptedAnswer().body(serialized(list))});
    const auto mine = playbacks.getMyPlaybacks(7, SEGMENT).get();
    ASSERT_EQ(mine->get_outcome(), NetworkRequestOutcome::OK);
    // Guards the index below: list(1) is the second entry, and finding "u-2" there shows that both
    // entries arrive in order.
    ASSERT_EQ(mine->get_payload().list_size(), 2);
    EXPECT_EQ(mine->get_payload().list(1).playback_uuid(), "u-2");

    // The save answers with the reply text, also an empty one.
    for (const char* reply : {"3f1a-uuid", ""}) {
        backend->script("POST", api + "/playback", {ScriptedAnswer().body(reply)});
        const auto saved = playbacks.savePlayback({}).get();
        ASSERT_EQ(saved->get_outcome(), NetworkRequestOutcome::OK);
        // The payload is the reply body as plain text, not a parsed message, which is why an empty
        // body still counts as a success with an empty string.
        EXPECT_EQ(saved->get_payload(), reply);
    }

    // A plain text error body becomes the error message as it stands. The settings case below uses
    // backendError instead, and there the message text inside the error body is what must come
    // out.
    backend->script("POST", api + "/playback", {ScriptedAnswer().status(409).body("already saved")});
    const auto conflict = playbacks.savePlayback({}).get();
    EXPECT_EQ(conflict->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_CONFLICT);
    EXPECT_EQ(conflict->get_error_message(), "already saved");

    backend->script("GET", api + "/settings", {backendError(404, "No settings")});
    const auto noSettings = playbacks.getPlaybackSettings().get();
    EXPECT_EQ(noSettings->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND);
    EXPECT_EQ(noSettings->get_error_message(), "No settings");

    // In the protobuf wire format 0x08 opens field 1 as a varint, and 0x80 has its continuation
    // bit set, promising a byte that never comes. The transfer succeeds but the parse cannot, so
    // the outcome must be the decode failure and not OK with a half-filled message.
    backend->script("GET", "/cdn/not-a-playback", {ScriptedAnswer().body("\x08\x80")});
    PlaybackMetadata metadata;
    metadata.set_data_url(server() + "/cdn/not-a-playback");
    EXPECT_EQ(outcomeOf(playbacks.getPlaybackData(metadata)), NetworkRequestOutcome::PROTOBUF_FAILURE_TO_DECODE);

    // An empty data URL is the transport's failure, reported as an outcome.
    EXPECT_NE(outcomeOf(playbacks.getPlaybackData({})), NetworkRequestOutcome::OK);

    // A redirect is not followed: the data must be where the metadata says.
    backend->script("GET", "/cdn/moved", {ScriptedAnswer().status(302).header("Location", server() + "/cdn/other")});
    metadata.set_data_url(server() + "/cdn/moved");
    EXPECT_NE(outcomeOf(playbacks.getPlaybackData(metadata)), NetworkRequestOutcome::OK);
    // The outcome alone would not prove the point: /cdn/other has no scripted answer, so following
    // the redirect could fail as well. The absence of a recorded request there is what shows it
    // was not followed.
    EXPECT_TRUE(backend->requestsFor("GET", "/cdn/other").empty());
}

// Year and day values are passed through without a range check on the client: year -1 and 0 days
// still produce requests. The year is a path segment while the day count is a query parameter, and
// the list of years shares its path prefix with the single-year call.
TEST_F(PlaybackRestClients, PowerCurveSendsEachOperationAsTheServiceExpects) {
    PowerCurveRestInvoker curve(concurrent, server());
    const std::string api = "/api/power-curve";
    expectWire(
        {
            {"years",
             [&] { return outcomeOf(curve.getAvailablePowerCurveYears()); },
             {"GET", api + "/best/year", PROTOBUF, "", "", "Power Curve List Years"}},
            {"by year",
             [&] { return outcomeOf(curve.getBestEffortsPowerCurveByYear(2024)); },
             {"GET", api + "/best/year/2024", PROTOBUF, "", "", "Power Curve Best By Year"}},
            {"by negative year",
             [&] { return outcomeOf(curve.getBestEffortsPowerCurveByYear(-1)); },
             {"GET", api + "/best/year/-1", PROTOBUF, "", "", "Power Curve Best By Year"}},
            {"by days",
             [&] { return outcomeOf(curve.getBestEffortsPowerCurveByDays(90)); },
             {"GET", api + "/best/last?days=90", PROTOBUF, "", "", "Power Curve Best By Days"}},
            {"by zero days",
             [&] { return outcomeOf(curve.getBestEffortsPowerCurveByDays(0)); },
             {"GET", api + "/best/last?days=0", PROTOBUF, "", "", "Power Curve Best By Days"}},
            {"all time",
             [&] { return outcomeOf(curve.getBestEffortsPowerCurveFromAllTime()); },
             {"GET", api + "/best/all-time", PROTOBUF, "", "", "Power Curve Best From All Time"}},
            {"profile",
             [&] { return outcomeOf(curve.getPowerCurveProfile()); },
             {"GET", api + "/power-profile/proto", PROTOBUF, "", "", "Power Curve Profile"}},
        },
        true);
}

// Checks the parse of the points map, the empty body and two kinds of error body.
TEST_F(PlaybackRestClients, PowerCurveAnswersAndFailures) {
    PowerCurveRestInvoker curve(concurrent, server());
    qavra::protobuf::powercurve::aggregation::PowerCurveAggregationMsg aggregation;
    // The map is keyed by strings, so the key is the text "300" and not a number; operator[]
    // inserts the entry that the next lines fill.
    auto& point = (*aggregation.mutable_points_watts())["300"];
    point.set_value(251.5);
    point.set_timestamp_ms(1700000000000);
    backend->script("GET", "/api/power-curve/best/all-time", {ScriptedAnswer().body(serialized(aggregation))});
    const auto best = curve.getBestEffortsPowerCurveFromAllTime().get();
    ASSERT_EQ(best->get_outcome(), NetworkRequestOutcome::OK);
    // Confirms the key is present before at() is used on it, since at() requires an existing key.
    ASSERT_EQ(best->get_payload().points_watts().count("300"), 1u);
    EXPECT_DOUBLE_EQ(best->get_payload().points_watts().at("300").value(), 251.5);

    // An empty success body is an empty message, not a failure.
    backend->script("GET", "/api/power-curve/power-profile/proto", {ScriptedAnswer().body("")});
    const auto profile = curve.getPowerCurveProfile().get();
    ASSERT_EQ(profile->get_outcome(), NetworkRequestOutcome::OK);
    // A size of zero means that no field was set, which is how an empty message is told from one
    // with content.
    EXPECT_EQ(profile->get_payload().ByteSizeLong(), 0u);

    backend->script("GET", "/api/power-curve/best/year", {backendError(503, "Curves resting")});
    const auto years = curve.getAvailablePowerCurveYears().get();
    EXPECT_EQ(years->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_SERVICE_UNAVAILABLE);
    EXPECT_EQ(years->get_error_message(), "Curves resting");

    // An error body that is not the backend's error message leaves the transport's text.
    backend->script("GET", "/api/power-curve/best/year/2020", {ScriptedAnswer().status(404).body("plain text")});
    const auto year = curve.getBestEffortsPowerCurveByYear(2020).get();
    EXPECT_EQ(year->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND);
    EXPECT_EQ(year->get_error_message(), "plain text");
}

// Covers the club operations on the sequential queue, hence the false at the end where the other
// two tables pass true.
TEST_F(PlaybackRestClients, ClubsSendEachOperationAsTheServiceExpects) {
    ClubsRestInvoker clubs(sequential, server());
    qavra::protobuf::club::UUID clubId;
    // The length is given explicitly because the bytes contain a zero; without it the string would
    // end after two bytes. With 0x00 and 0xfe inside, the row also shows that the id is sent as
    // raw bytes and not as text.
    clubId.set_value(std::string("\x01\x02\x00\xfe", 4));
    const std::string api = "/api/clubs/club";
    // Builds the call for one table row. The three filters are captured by value because they are
    // parameters of this outer lambda and are gone by the time the row runs; clubs outlives the
    // table and is captured by reference.
    auto list = [&](Optional<Membership::Status> status, Optional<int> start, Optional<int> limit) {
        return [&clubs, status, start, limit] { return outcomeOf(clubs.listMyClubs(status, start, limit)); };
    };
    const std::string listLabel = "List My Clubs";
    // An unset filter is left out of the query, while a zero that was set is sent: (MEMBER, 0, 20)
    // gives limit=20&start=0&status=1. The keys come out alphabetically, not in argument order,
    // and the status goes as its number, unlike the segment type of playbacks, which goes by name.
    // The reset is a POST with an empty body that still carries the protobuf type.
    expectWire(
        {
            {"no filter", list({}, {}, {}), {"GET", api + "/list/my-clubs.proto", PROTOBUF, "", "", listLabel}},
            {"all three in key order",
             list(Membership::MEMBER, 0, 20),
             {"GET", api + "/list/my-clubs.proto?limit=20&start=0&status=1", PROTOBUF, "", "", listLabel}},
            {"status as its number",
             list(Membership::BANNED, {}, {}),
             {"GET", api + "/list/my-clubs.proto?status=6", PROTOBUF, "", "", listLabel}},
            {"limit only", list({}, {}, 5), {"GET", api + "/list/my-clubs.proto?limit=5", PROTOBUF, "", "", listLabel}},
            {"start only",
             list({}, 40, {}),
             {"GET", api + "/list/my-clubs.proto?start=40", PROTOBUF, "", "", listLabel}},
            {"active club",
             [&] { return outcomeOf(clubs.myActiveClub()); },
             {"GET", api + "/my-active-club.proto", PROTOBUF, "", "", "Get My Active Club"}},
            {"set active club",
             [&] { return outcomeOf(clubs.setMyActiveClub(clubId)); },
             {"POST", api + "/my-active-club.proto", "", PROTOBUF, serialized(clubId), "Set My Active Club"}},
            {"reset active club",
             [&] { return outcomeOf(clubs.resetMyActiveClub()); },
             {"POST", api + "/reset-my-active-club.proto", "", PROTOBUF, "", "Reset My Active Club"}},
        },
        false);
}

// Checks a parsed club list and two refusals, one with a backend error message and one with plain
// text.
TEST_F(PlaybackRestClients, ClubAnswersAndFailures) {
    ClubsRestInvoker clubs(sequential, server());
    qavra::protobuf::club::Clubs mine;
    auto* club = mine.add_club();
    club->mutable_id()->set_value("club-1");
    club->set_name("Early Riders");
    backend->script("GET", "/api/clubs/club/list/my-clubs.proto", {ScriptedAnswer().body(serialized(mine))});
    const auto listed = clubs.listMyClubs({}, {}, {}).get();
    ASSERT_EQ(listed->get_outcome(), NetworkRequestOutcome::OK);
    ASSERT_EQ(listed->get_payload().club_size(), 1);
    EXPECT_EQ(listed->get_payload().club(0).name(), "Early Riders");

    // Having no active club is reported as a NOT_FOUND outcome with the backend's text, not as a
    // success with an empty club, so callers must look at the outcome.
    backend->script("GET", "/api/clubs/club/my-active-club.proto", {backendError(404, "No active club")});
    const auto none = clubs.myActiveClub().get();
    EXPECT_EQ(none->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_NOT_FOUND);
    EXPECT_EQ(none->get_error_message(), "No active club");

    // The same path was scripted for GET above; scripts are given per method, so this one answers
    // the POST.
    backend->script("POST", "/api/clubs/club/my-active-club.proto",
                    {ScriptedAnswer().status(403).body("not a member")});
    qavra::protobuf::club::UUID clubId;
    clubId.set_value("club-2");
    const auto refused = clubs.setMyActiveClub(clubId).get();
    EXPECT_EQ(refused->get_outcome(), NetworkRequestOutcome::HTTP_STATUS_FORBIDDEN);
    EXPECT_EQ(refused->get_error_message(), "not a member");
}

// Puts the operations of the three invokers in one table, across both queues. The data download is
// included although it needs no token, so the refusal cannot depend on fetching one. A new
// operation on any of these invokers needs a row here to be covered.
TEST_F(PlaybackRestClients, EveryOperationIsRefusedWhileDisplaced) {
    PlayerPlaybackRestInvoker playbacks(concurrent, server());
    PowerCurveRestInvoker curve(concurrent, server());
    ClubsRestInvoker clubs(sequential, server());
    PlaybackMetadata metadata;
    // A non-empty URL is needed here: with an empty one the download fails anyway, as tested
    // above, and a refusal could not be told from that failure.
    metadata.set_data_url(server() + "/cdn/x");
    // The third field of each row, which holds the expected request in the other tables, stays
    // empty because these rows are about the refusal and not the wire shape.
    expectRefusedWhileDisplaced({
        {"getMyPlaybacks", [&] { return outcomeOf(playbacks.getMyPlaybacks(1, SEGMENT)); }, {}},
        {"getMyPlaybackPr", [&] { return outcomeOf(playbacks.getMyPlaybackPr(1, 0, 0, SEGMENT)); }, {}},
        {"getMyPlaybackLatest", [&] { return outcomeOf(playbacks.getMyPlaybackLatest(1, 0, 0, SEGMENT)); }, {}},
        {"savePlayback", [&] { return outcomeOf(playbacks.savePlayback({})); }, {}},
        {"deletePlayback", [&] { return outcomeOf(playbacks.deletePlayback("x")); }, {}},
        {"getPlaybackData", [&] { return outcomeOf(playbacks.getPlaybackData(metadata)); }, {}},
        {"getPlaybackPr", [&] { return outcomeOf(playbacks.getPlaybackPr(1, 1, 0, 0, SEGMENT)); }, {}},
        {"getPlaybackSettings", [&] { return outcomeOf(playbacks.getPlaybackSettings()); }, {}},
        {"setPlaybackSettings", [&] { return outcomeOf(playbacks.setPlaybackSettings({})); }, {}},
        {"years", [&] { return outcomeOf(curve.getAvailablePowerCurveYears()); }, {}},
        {"by year", [&] { return outcomeOf(curve.getBestEffortsPowerCurveByYear(2024)); }, {}},
        {"by days", [&] { return outcomeOf(curve.getBestEffortsPowerCurveByDays(60)); }, {}},
        {"all time", [&] { return outcomeOf(curve.getBestEffortsPowerCurveFromAllTime()); }, {}},
        {"profile", [&] { return outcomeOf(curve.getPowerCurveProfile()); }, {}},
        {"listMyClubs", [&] { return outcomeOf(clubs.listMyClubs({}, {}, {})); }, {}},
        {"myActiveClub", [&] { return outcomeOf(clubs.myActiveClub()); }, {}},
        {"setMyActiveClub", [&] { return outcomeOf(clubs.setMyActiveClub({})); }, {}},
        {"resetMyActiveClub", [&] { return outcomeOf(clubs.resetMyActiveClub()); }, {}},
    });
}

}  // namespace
}  // namespace backend_test
