// The facade's request families through the public functions: the answer of every request while its service
// is missing, the argument and session checks before log-in, the compressed file payloads, and requests that
// reach the loopback backend.
#include <gtest/gtest.h>
#include <json/value.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "QavraNetwork/QavraNetwork.h"
#include "facade/NetworkClientImpl.h"
#include "peers/BackendServer.h"
#include "support/TestEnv.h"
#include "util/FileCompression.h"

using namespace qavra_network;
using qavra::test::BackendServer;
using qavra::test::ScriptedAnswer;
using RecordedRequestPtr = std::shared_ptr<qavra::test::RecordedRequest>;

namespace {

// A response reduced to plain values, so that requests with different payload types fit into one
// table.
struct Answer {
    NetworkRequestOutcome outcome;
    std::string message;
    bool hasPayload;
};

// Blocks until the request is answered and drops the payload itself, keeping just whether there
// was one. For a void response the first branch is compiled and the call to get_result() is
// discarded, so T = void needs no result accessor.
template <typename T>
Answer answerOf(NetworkResponseFuture<T> future) {
    const auto response = future.get();
    if constexpr (std::is_void_v<T>) {
        return {response->get_outcome(), response->get_error_message(), false};
    } else {
        return {response->get_outcome(), response->get_error_message(), response->get_result() != nullptr};
    }
}

// The precondition that is expected to stop a request; expected() turns it into the outcome and
// text the facade must give.
enum class Guard { INIT, LOGIN, PROFILE, WORLD };

// INIT leaves the switch by break and reaches the return at the end, so the function returns a
// value on every path, including for a value outside the enumerators.
Answer expected(Guard guard) {
    switch (guard) {
        case Guard::LOGIN:
            return {NetworkRequestOutcome::NOT_LOGGED_IN, "Log in first", false};
        case Guard::PROFILE:
            return {NetworkRequestOutcome::NO_PLAYER_ID_YET, "Get my profile first", false};
        case Guard::WORLD:
            return {NetworkRequestOutcome::NO_WORLD_SELECTED, "Join world first", false};
        case Guard::INIT:
            break;
    }
    return {NetworkRequestOutcome::NOT_INITIALIZED, "Initialize WEX first", false};
}

// `run` is a deferred call: building the table sends nothing, and the request is made when
// expectAnswers() reaches the row. `call` holds the source text of the request to name it in a
// failure.
struct Row {
    const char* call;
    Answer answer;
    std::function<Answer()> run;
};

// The call is used twice, once as text and once as the body of a lambda. Its commas sit inside its
// own parentheses, so it counts as one macro argument. The lambda captures by reference, so
// objects named in a call must live until expectAnswers() returns.
#define ROW(kind, call)                                              \
    Row {                                                            \
#call, expected(Guard::kind), [&] { return answerOf(call); } \
    }
// Same shape as ROW, but the outcome is fixed to INVALID_ARGUMENT and the expected text is given
// per row, because these messages name the argument that was refused.
#define INVALID(text, call)                                                                            \
    Row {                                                                                              \
#call, {NetworkRequestOutcome::INVALID_ARGUMENT, text, false }, [&] { return answerOf(call); } \
    }
// Expands to the same row as ROW; the separate name marks rows where the session, not a missing
// service, is what stops the request.
#define SESSION(kind, call) ROW(kind, call)

// The rows run one after another, each waiting for its answer. The checks do not abort, so one
// wrong row is reported by name and the remaining rows still run.
void expectAnswers(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        const Answer got = row.run();
        EXPECT_EQ(got.outcome, row.answer.outcome) << row.call;
        EXPECT_EQ(got.message, row.answer.message) << row.call;
        // The payload is checked against false directly rather than against the row, since every
        // row in these tables describes a refused request.
        EXPECT_FALSE(got.hasPayload) << row.call;
    }
}

// With no argument the version is set to an empty string; a test that needs the version in a query
// passes one.
NetworkClientOptions httpOnly(const std::string& gameVersion = "") {
    NetworkClientOptions options;
    options.setHttpOnly(true);
    options.setGameSemanticVersion(gameVersion);
    return options;
}

// Unpacks a gzip stream so that tests compare file contents rather than compressed bytes. A
// failure returns a marker text that equals none of the expected contents, so the comparison fails
// and shows the reason.
std::string readGzip(const std::string& gzip) {
    unsigned char* out = nullptr;
    unsigned length = 0;
    // A non-zero result means failure. On success the callee has allocated the buffer behind
    // `out`, and this function has to release it with delete[].
    if (FileCompression::uncompressFromGzip(reinterpret_cast<const unsigned char*>(gzip.data()),
                                            static_cast<unsigned>(gzip.size()), &out, &length)) {
        return "<not a gzip stream>";
    }
    // The explicit length keeps zero bytes in the text; building the string from the pointer alone
    // would stop at the first one.
    std::string text(reinterpret_cast<char*>(out), length);
    delete[] out;
    return text;
}

class FacadeRequests : public ::testing::Test {
protected:
    void TearDown() override {
        // Shut down before dropping the logging function, so that no client from this test runs on
        // into the next.
        shutdown_qavra_network();
        register_logging_function({});
    }

    // Initialisation that stops at its first log line: the client exists, none of its services does.
    void initializeWithoutServices() {
        // The outcome is asserted here as well, because the tests that build on this helper need
        // the initialisation to have failed and not merely to have been slow or partial.
        ASSERT_EQ(initialize_qavra_network(
                      backend.baseUrl(), backend.caPath().string(),
                      [](char*) { throw std::runtime_error("sink refused"); }, "?", "", httpOnly()),
                  NetworkRequestOutcome::INITIALIZATION_FAILED);
    }

    void initialize(const std::string& gameVersion = "") {
        // A failing ASSERT leaves this helper only, and the test body goes on; the later checks
        // then fail too, so read the first message first.
        ASSERT_EQ(initialize_qavra_network(
                      backend.baseUrl(), backend.caPath().string(), [](char*) {}, "?", "", httpOnly(gameVersion)),
                  NetworkRequestOutcome::OK);
    }

    // The backend is declared last and so destroyed first; the temporary directory is still there
    // while it goes down.
    qavra::test::ScopedHome home;
    qavra::test::TempDir files;
    BackendServer backend;
};

TEST_F(FacadeRequests, EveryRequestAnswersItsGuardWhileItsServiceIsMissing) {
    initializeWithoutServices();
    // The rows refer to these two objects by reference, so they are declared outside the table and
    // live until it has been run.
    qavra::protobuf::WorldAttribute attribute;
    qavra::protobuf::InAppPurchaseReceipt receipt;
    // The service check comes before the argument check. The empty id set in profiles() answers
    // "Initialize WEX first" here, while the next test gets "Empty player ids" for the same set
    // once the service exists. The LOGIN, PROFILE and WORLD rows are requests that look at the
    // session before the service, so they give the same answer with or without it.
    expectAnswers({
        ROW(INIT, profile("x")),
        ROW(INIT, profile(1, false)),
        ROW(INIT, profiles(std::unordered_set<long long>{})),
        ROW(INIT, my_profile_entitlements()),
        ROW(INIT, update_profile(false, qavra::protobuf::PlayerProfile{}, false)),
        ROW(INIT, update_profile_concurrent(false, qavra::protobuf::PlayerProfile{}, false)),
        ROW(INIT, save_profile_reminders(qavra::protobuf::PlayerProfile{})),
        ROW(INIT, redeem_coupon("x")),
        ROW(INIT, save_activity(qavra::protobuf::Activity{}, false, "x")),
        ROW(INIT, get_activity(1, 1, false)),
        ROW(INIT, get_activities(1, Optional<long long>{}, Optional<long long>{}, false)),
        ROW(INIT, delete_activity(1, 1)),
        ROW(INIT, soft_delete_activity(qavra::protobuf::Activity{}, "x")),
        ROW(INIT, get_recoverable_activity(1, qavra::protobuf::Sport{})),
        ROW(INIT, recover_activity(1, 1)),
        ROW(INIT, dismiss_activity_recovery(1, 1)),
        ROW(INIT, save_activity_image(1, qavra::protobuf::ActivityImage{}, "x")),
        ROW(INIT, get_activity_image(1, 1, 1)),
        ROW(INIT, delete_activity_image(1, 1, 1)),
        ROW(INIT, get_url_to_upload_media(1, 1, "x")),
        ROW(INIT, create_activity_kudos(1, 1, 1)),
        ROW(INIT, save_segment_result(qavra::protobuf::SegmentResult{})),
        ROW(INIT, get_segment_result(1)),
        ROW(INIT, query_segment_results(1, 1, "x", "x", false)),
        ROW(INIT, query_segment_results(1, 1, 1, false)),
        ROW(INIT, query_segment_results(1, 1, 1, false, 1)),
        ROW(INIT, query_segment_ride_stats(1, qavra::protobuf::Sport{})),
        ROW(LOGIN, subscribe_to_segment_and_get_leaderboard(1)),
        ROW(INIT, get_segment_jersey_leaders()),
        ROW(INIT, get_available_power_curve_years()),
        ROW(INIT, get_best_efforts_power_curve_by_year(1)),
        ROW(INIT, get_best_efforts_power_curve_by_days(PowerCurveAggregationDays{})),
        ROW(INIT, get_best_efforts_power_curve_from_all_time()),
        ROW(INIT, get_power_curve_profile()),
        ROW(INIT, get_event(1)),
        ROW(INIT, get_events_in_interval("x", "x", 1)),
        ROW(INIT, get_events(model::EventsSearch{})),
        ROW(INIT, get_my_events(model::BaseEventsSearch{})),
        ROW(INIT, get_event_subgroup(1)),
        ROW(INIT, get_event_subgroup_entrants(qavra::protobuf::EventParticipation{}, 1, 1)),
        ROW(INIT, signup_for_event_subgroup(1)),
        ROW(INIT, remove_signup_for_event(1)),
        ROW(INIT, register_for_event_subgroup(1)),
        ROW(INIT, remove_registration_for_event(1)),
        ROW(INIT, create_subgroup_registration(1)),
        ROW(INIT, create_subgroup_signup(1)),
        ROW(INIT, delete_subgroup_registration(1)),
        ROW(INIT, delete_subgroup_signup(1)),
        ROW(INIT, save_goal(qavra::protobuf::Goal{})),
        ROW(INIT, get_goals(1)),
        ROW(INIT, remove_goal(1, 1)),
        ROW(INIT, add_followee(1, 1, false, qavra::protobuf::ProfileFollowStatus{})),
        ROW(INIT, get_followees(1, false)),
        ROW(INIT, get_followees(1, 1, false)),
        ROW(INIT, remove_followee(1, 1)),
        ROW(INIT, update_follower(1, 1, false, qavra::protobuf::ProfileFollowStatus{})),
        ROW(INIT, get_followers(1, false)),
        ROW(INIT, get_followers(1, 1, false)),
        ROW(INIT, remove_follower(1, 1)),
        ROW(INIT, get_notifications()),
        ROW(INIT, update_notification_read_status(1, 1, false)),
        ROW(INIT, send_mixpanel_event("x", std::vector<std::string>{})),
        ROW(INIT, sign_urls("x", std::vector<std::string>{})),
        ROW(LOGIN, fetch_drop_in_world_list()),
        ROW(LOGIN, fetch_worlds_counts_and_capacities()),
        ROW(LOGIN, latest_player_state(1, 1)),
        ROW(WORLD, save_world_attribute(attribute)),
        ROW(LOGIN, save_time_crossing_start_line(1, qavra::protobuf::CrossingStartingLineProto{})),
        ROW(PROFILE, fetch_upcoming_workouts(1)),
        ROW(PROFILE, fetch_workout(model::WorkoutPartnerEnum{}, "x")),
        ROW(INIT, create_workout("x", qavra::protobuf::Sport{}, "x")),
        ROW(INIT, edit_workout("x", "x", qavra::protobuf::Sport{}, "x")),
        ROW(INIT, delete_workout("x")),
        ROW(INIT, workout_started(WorkoutStartData{})),
        ROW(INIT, workout_finished(WorkoutFinishData{})),
        ROW(INIT, fetch_workout_schedules()),
        ROW(INIT, fetch_for_you_carousel()),
        ROW(INIT, get("x")),
        ROW(INIT, get_json("x")),
        ROW(INIT, get_json_auth_url("x")),
        ROW(INIT, upload_receipt(receipt)),
        ROW(INIT, list_player_types()),
        ROW(INIT, list_hfiles("x")),
        ROW(INIT, download_hfile(1)),
        ROW(INIT, create_hfile(qavra::protobuf::HFileProto{})),
        ROW(INIT, create_hfile_gzip("x", "x", "x")),
        ROW(INIT, update_hfile(qavra::protobuf::HFileProto{})),
        ROW(INIT, erase_hfile(1)),
        ROW(INIT, save_user_game_storage_attributes(std::vector<char>{})),
        ROW(INIT, delete_user_game_storage_attributes(1, std::vector<UserGameStorageAttributeKey>{})),
        ROW(INIT, fetch_user_game_storage_attributes(1, std::vector<UserGameStorageAttributeKey>{})),
        ROW(INIT, private_event_feed(1, 1, Optional<qavra::protobuf::EventInviteStatusProto>{}, false)),
        ROW(INIT, get_private_event(1)),
        ROW(INIT, accept_private_event_invitation(1)),
        ROW(INIT, reject_private_event_invitation(1)),
        ROW(INIT,
            list_my_clubs(Optional<qavra::protobuf::club::Membership_Status>{}, Optional<int>{}, Optional<int>{})),
        ROW(INIT, my_active_club()),
        ROW(INIT, set_my_active_club(qavra::protobuf::club::UUID{})),
        ROW(INIT, reset_my_active_club()),
        ROW(INIT, unlock_achievements(qavra::protobuf::achievement::AchievementUnlockRequest{})),
        ROW(INIT, get_achievements()),
        ROW(INIT, get_route_completion_achievements()),
        ROW(INIT, unlock_route_completion_achievements(
                      qavra::protobuf::achievement::RouteCompletionAchievementUnlockRequest{})),
        ROW(INIT, create_race_result_entry(qavra::protobuf::RaceResultEntrySaveRequest{})),
        ROW(INIT, get_subgroup_race_result(1, Optional<int>{}, Optional<int>{})),
        ROW(INIT, get_event_race_result(1, Optional<int>{}, Optional<int>{})),
        ROW(INIT, get_subgroup_race_result_summary(1)),
        ROW(INIT, get_event_race_result_summary(1)),
        ROW(INIT, save_route_result(qavra::protobuf::routeresults::RouteResultSaveRequest{})),
        ROW(INIT, get_routes()),
        ROW(INIT, get_road_data("x", 1)),
        ROW(INIT, get_my_playbacks(1, qavra::protobuf::playback::SegmentType{})),
        ROW(INIT, get_my_playback_pr(1, 1, 1, qavra::protobuf::playback::SegmentType{})),
        ROW(INIT, get_my_playback_latest(1, 1, 1, qavra::protobuf::playback::SegmentType{})),
        ROW(INIT, get_playback_pr(1, 1, 1, 1, qavra::protobuf::playback::SegmentType{})),
        ROW(INIT, save_playback(qavra::protobuf::playback::PlaybackData{})),
        ROW(INIT, delete_playback("x")),
        ROW(INIT, get_playback_data(qavra::protobuf::playback::PlaybackMetadata{})),
        ROW(INIT, get_playback_settings()),
        ROW(INIT, set_playback_settings(qavra::protobuf::playback::PlayerPlaybackSettings{})),
        ROW(INIT, get_firmware_release("x", "x")),
        ROW(INIT, get_all_firmware_releases("x")),
        ROW(INIT, get_firmware_updates(std::vector<model::FirmwareRequest>{})),
        ROW(INIT, send_device_diagnostics("x", "x", std::vector<uint8_t>{})),
        ROW(INIT, challenge_device(std::vector<uint8_t>{})),
        ROW(INIT, fetch_asset_manifest(std::optional<std::string>{})),
        ROW(INIT, get_asset_manifest_hash()),
        ROW(INIT, get_asset_info("x")),
        ROW(INIT, get_asset("x")),
        ROW(INIT, send_structured_events(std::vector<char>{})),
        ROW(INIT, get_activity_recommendations("x")),
        ROW(LOGIN, get_teleport_targets(1)),
        ROW(INIT, get_racing_scores()),
        ROW(INIT, get_all_quests(1, 1)),
        ROW(INIT, get_my_quests()),
        ROW(INIT, get_quest("x")),
        ROW(INIT, register_in_quest("x")),
        ROW(INIT, withdraw_from_quest("x")),
        ROW(INIT, get_subscription_products("x", std::optional<std::string>{}, false)),
        ROW(INIT, fetch_subscription_state()),
        ROW(INIT, resume_subscription("x")),
        ROW(INIT, fetch_membership_plans(FetchMembershipPlansParams{})),
        ROW(INIT, fetch_feature_gate_access_decision(FetchFeatureGateAccessParams{})),
        ROW(INIT, force_feature_gate_sync()),
        ROW(INIT, get_metrics_and_goals()),
        ROW(INIT, get_streaks()),
        ROW(INIT, get_plan_settings()),
        ROW(INIT, get_post_activity_analysis("x")),
        ROW(INIT, upload_csv_activity_data(Json::Value{}, "x")),
        ROW(INIT, get_web_login_url("x")),
    });
    // This call returns its outcome directly instead of a future, so it cannot be a row in the
    // table.
    EXPECT_EQ(unsubscribe_from_segment(1), NetworkRequestOutcome::NOT_LOGGED_IN);
    // The setter gives no answer to compare; it is called to show that it copes with the missing
    // services.
    set_base_web_url("https://web.invalid");
    // One check for the whole table: a single request that slipped past its guard would leave an
    // entry here.
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(FacadeRequests, ArgumentsAndSessionAreCheckedBeforeAnyRequestIsSent) {
    // Now the services exist but nobody has logged in, so what stops a request is its arguments or
    // the session.
    initialize();
    std::unordered_set<long long> hundredAndOne;
    // The set holds the ids 1 to 101, one more than the 100 that a request may ask for.
    for (long long id = 1; id <= 101; ++id) hundredAndOne.insert(id);
    // This set has 102 ids, one of them 0, so it breaks both rules. The expected answer is
    // "Invalid player ids" and not the message about the number, which fixes the order: ids are
    // checked before the count.
    std::unordered_set<long long> oneZero = hundredAndOne;
    oneZero.insert(0);
    // Without 101 the set has exactly 100 ids, which is the largest number allowed.
    std::unordered_set<long long> hundred = hundredAndOne;
    hundred.erase(101);
    qavra::protobuf::WorldAttribute attribute;
    qavra::protobuf::InAppPurchaseReceipt receipt;
    // The file is never created, so the two compression rows below fail at reading it, before a
    // request is built.
    const std::string missing = (files / "missing.csv").string();
    // The enumeration can hold values that are not among its enumerators. Both -1 and the 3 used
    // in the table have to be refused rather than sent as a number of days.
    const auto negative = static_cast<PowerCurveAggregationDays>(-1);
    // Messages are compared in full. Where several arguments are bad, the text names the one that
    // is checked first: create_activity_kudos(0, 0, 1) complains about the giver, and only with a
    // valid giver, as in (1, 0, 1), about the receiver. The rows with 0 and with a negative id
    // show that an id has to be positive in these calls.
    expectAnswers({
        INVALID("Invalid player id", profile(0, false)),
        INVALID("Invalid player id", profile(-3, true)),
        INVALID("Empty player ids", profiles({})),
        INVALID("Invalid player ids", profiles(oneZero)),
        INVALID("Invalid player ids", profiles({-1})),
        INVALID("Requested number of players 101 exceeded maximum allowed of 100 per request", profiles(hundredAndOne)),
        INVALID("Invalid player id", get_activity(0, 5, false)),
        INVALID("Invalid activity id", get_activity(5, 0, false)),
        INVALID("Invalid player id", get_activities(0, {}, {}, false)),
        INVALID("Invalid player id", delete_activity(-1, 5)),
        INVALID("Invalid activity id", delete_activity(1, -5)),
        INVALID("Invalid player id", get_recoverable_activity(0, qavra::protobuf::Sport{})),
        INVALID("Invalid activity id", recover_activity(1, 0)),
        INVALID("Invalid player id", dismiss_activity_recovery(0, 1)),
        INVALID("Invalid activity id", dismiss_activity_recovery(1, 0)),
        INVALID("Invalid player id", save_activity_image(0, {}, "image.jpg")),
        INVALID("Invalid activity id", get_activity_image(1, 0, 1)),
        INVALID("Invalid activity image id", get_activity_image(1, 1, 0)),
        INVALID("Invalid activity image id", delete_activity_image(1, 1, -2)),
        INVALID("Invalid activity id", get_url_to_upload_media(1, 0, "video/mp4")),
        INVALID("Invalid player id giving kudos", create_activity_kudos(0, 0, 1)),
        INVALID("Invalid player id receiving kudos", create_activity_kudos(1, 0, 1)),
        INVALID("Invalid segment result id", get_segment_result(0)),
        INVALID("Invalid world id", query_segment_results(0, 7, "a", "b", true)),
        INVALID("Invalid event subgroup id", query_segment_results(1, 7, 0, true)),
        INVALID("Invalid player id", query_segment_results(1, 7, 5, true, 0)),
        INVALID("Invalid number of days",
                get_best_efforts_power_curve_by_days(static_cast<PowerCurveAggregationDays>(3))),
        INVALID("Invalid number of days", get_best_efforts_power_curve_by_days(negative)),
        INVALID("Invalid event id", get_event(0)),
        INVALID("Invalid event subgroup id", get_event_subgroup(-1)),
        INVALID("Invalid event subgroup id", signup_for_event_subgroup(0)),
        INVALID("Invalid event id", remove_signup_for_event(0)),
        INVALID("Invalid event subgroup id", register_for_event_subgroup(0)),
        INVALID("Invalid event id", remove_registration_for_event(-9)),
        INVALID("Invalid event subgroup id", get_event_subgroup_entrants(qavra::protobuf::EventParticipation{}, 0, 10)),
        INVALID("Invalid player id", get_goals(0)),
        INVALID("Invalid goal id", remove_goal(1, 0)),
        INVALID("Invalid followee player id", add_followee(1, 0, false, qavra::protobuf::ProfileFollowStatus{})),
        INVALID("Invalid player id", get_followees(0, true)),
        INVALID("Invalid follower player id", get_followees(1, 0, true)),
        INVALID("Invalid followee player id", remove_followee(1, 0)),
        INVALID("Invalid follower id", update_follower(1, 0, true, qavra::protobuf::ProfileFollowStatus{})),
        INVALID("Invalid player id", get_followers(0, false)),
        INVALID("Invalid follower player id", get_followers(1, -1, false)),
        INVALID("Invalid follower player id", remove_follower(1, 0)),
        INVALID("Invalid player id", update_notification_read_status(0, 1, true)),
        INVALID("Empty event name", send_mixpanel_event("", {})),
        INVALID("Empty mixpanel events", send_mixpanel_event("ride", {})),
        INVALID("Empty signing service url", sign_urls("", {})),
        INVALID("Empty urls", sign_urls("https://sign.invalid", {})),
        INVALID("Invalid event suubgroup id", get_subgroup_race_result_summary(-1)),
        INVALID("Invalid event id", get_event_race_result_summary(0)),
        Row{"create_hfile_gzip(missing)",
            {NetworkRequestOutcome::ERROR_READING_FILE, "Could not compress file.", false},
            [&] { return answerOf(create_hfile_gzip("name", "folder", missing)); }},
        Row{"upload_csv_activity_data(missing)",
            {NetworkRequestOutcome::ERROR_READING_FILE, "Could not compress file.", false},
            [&] { return answerOf(upload_csv_activity_data(Json::Value(), missing)); }},
        // Session requests before log-in; the event-core family checks the session first, except getEventSubgroup.
        SESSION(LOGIN, create_subgroup_registration(0)),
        SESSION(LOGIN, create_subgroup_signup(-1)),
        SESSION(LOGIN, delete_subgroup_registration(0)),
        SESSION(LOGIN, delete_subgroup_signup(0)),
        SESSION(LOGIN, get_event_subgroup(5)),
        SESSION(LOGIN, get_my_events(model::BaseEventsSearch{})),
        SESSION(LOGIN, latest_player_state(0, 5)),
        SESSION(LOGIN, subscribe_to_segment_and_get_leaderboard(1)),
        SESSION(LOGIN, upload_receipt(receipt)),
        SESSION(LOGIN, fetch_drop_in_world_list()),
        SESSION(LOGIN, fetch_worlds_counts_and_capacities()),
        SESSION(LOGIN, get_teleport_targets(3)),
        SESSION(LOGIN, save_time_crossing_start_line(0, {})),
        SESSION(WORLD, save_world_attribute(attribute)),
        SESSION(PROFILE, fetch_upcoming_workouts(7)),
        SESSION(PROFILE, fetch_workout(model::WorkoutPartnerEnum{}, "w1")),
    });
    EXPECT_EQ(unsubscribe_from_segment(1), NetworkRequestOutcome::NOT_LOGGED_IN);
    // This closes the table, before the requests below that do pass the argument checks.
    EXPECT_TRUE(backend.requests().empty());

    // The limit itself passes the checks: the request is queued, and only the missing token stops it.
    const auto atLimit = answerOf(profiles(hundred));
    EXPECT_NE(atLimit.outcome, NetworkRequestOutcome::INVALID_ARGUMENT);
    EXPECT_NE(atLimit.outcome, NetworkRequestOutcome::NOT_INITIALIZED);
    // This call does not refuse a subgroup id of 0 as an argument, although most id checks in the
    // table above do refuse 0. The request passes on and fails later.
    const auto summary = answerOf(get_subgroup_race_result(0, {}, {}));
    EXPECT_NE(summary.outcome, NetworkRequestOutcome::INVALID_ARGUMENT);
    EXPECT_NE(summary.outcome, NetworkRequestOutcome::NOT_INITIALIZED);
}

TEST_F(FacadeRequests, UserFileRecordCarriesTheGzipStreamOfTheFile) {
    // The long run of one character compresses well, which the size check below depends on: 24
    // bytes of text and 100,000 times 'x' make 100,024 bytes, far more than their gzip stream.
    const std::string content = "route,power\n1,250\n2,260\n" + std::string(100000, 'x');
    const auto path = files / "workout.zwo";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and complete when it is read back. Binary mode keeps newlines as they are on every platform.
    std::ofstream(path, std::ios::binary) << content;

    qavra::protobuf::HFileProto file;
    // A static function, so it can be tested without initialising the library. The name to store
    // and the path to read are separate arguments; the record's name is the given one with ".gz"
    // added.
    ASSERT_EQ(NetworkClientImpl::generateHFileGzip(file, "workout.zwo", "workouts", path.string()),
              NetworkRequestOutcome::OK);
    EXPECT_EQ(file.name(), "workout.zwo.gz");
    EXPECT_EQ(file.folder(), "workouts");
    EXPECT_EQ(readGzip(file.content()), content);
    EXPECT_LT(file.content().size(), content.size());
    // The function fills in name, folder and content. The id and the modification time stay unset,
    // which the has_ accessors can tell apart from a value of zero.
    EXPECT_FALSE(file.has_id());
    EXPECT_FALSE(file.has_last_modified());

    // A failed read must leave the record as it was. Had the function written the name before
    // opening the file, "kept" would have become "n.gz".
    qavra::protobuf::HFileProto untouched;
    untouched.set_name("kept");
    EXPECT_EQ(NetworkClientImpl::generateHFileGzip(untouched, "n", "f", (files / "missing").string()),
              NetworkRequestOutcome::ERROR_READING_FILE);
    EXPECT_EQ(untouched.name(), "kept");
    EXPECT_FALSE(untouched.has_content());
}

TEST_F(FacadeRequests, CsvActivityStreamIsTheGzipStreamOfExactlyTheFile) {
    // Zero bytes and no final newline: the file goes as written.
    std::string content = "time,power\n0,100\n1,";
    // The zero byte is added on its own because a string built from a literal ends at the first
    // zero. The file is 19 + 1 + 3 = 23 bytes long, and code that treats it as C text would lose
    // the last four.
    content.push_back('\0');
    content += "200";
    const auto path = files / "stream.csv";
    std::ofstream(path, std::ios::binary) << content;

    // The vector starts with three bytes to show that the payload replaces the old contents. If it
    // were appended, the data would begin with 1, 2, 3 instead of a gzip header and readGzip()
    // would return its marker.
    std::vector<uint8_t> out{1, 2, 3};
    ASSERT_EQ(NetworkClientImpl::generateCsvActivityStreamPayload(path.string(), out), NetworkRequestOutcome::OK);
    EXPECT_EQ(readGzip(std::string(out.begin(), out.end())), content);

    // On failure the caller's vector keeps its old bytes, so it is not cleared before the file has
    // been read.
    std::vector<uint8_t> kept{7, 8};
    EXPECT_EQ(NetworkClientImpl::generateCsvActivityStreamPayload((files / "missing.csv").string(), kept),
              NetworkRequestOutcome::ERROR_READING_FILE);
    EXPECT_EQ(kept, (std::vector<uint8_t>{7, 8}));
}

TEST_F(FacadeRequests, RequestsWithoutTokenReachTheBackendAndTokenRequestsWaitForLogIn) {
    // Each of the three addresses gets one scripted answer, set up before the library starts, and
    // each is requested once below.
    backend.script("GET", "/static/info.txt", {ScriptedAnswer().body("plain text")});
    Json::Value json;
    json["segments"] = 3;
    backend.script("GET", "/static/info.json", {ScriptedAnswer().json(json)});
    // A PlaybackData without fields serialises to zero bytes, so this also covers decoding an
    // empty body as a valid message.
    backend.script("GET", "/playback/data/77",
                   {ScriptedAnswer().body(qavra::protobuf::playback::PlaybackData().SerializeAsString())});
    initialize();

    // get() and get_json() take a complete address, not a path relative to the base URL.
    const auto text = get(backend.baseUrl() + "/static/info.txt").get();
    ASSERT_EQ(text->get_outcome(), NetworkRequestOutcome::OK) << text->get_error_message();
    EXPECT_EQ(text->get_payload(), "plain text");
    const auto parsed = get_json(backend.baseUrl() + "/static/info.json").get();
    ASSERT_EQ(parsed->get_outcome(), NetworkRequestOutcome::OK) << parsed->get_error_message();
    EXPECT_EQ(parsed->get_payload()["segments"].asInt(), 3);
    qavra::protobuf::playback::PlaybackMetadata metadata;
    // The address to download from travels inside the metadata, so the request goes to whatever
    // data_url says.
    metadata.set_data_url(backend.baseUrl() + "/playback/data/77");
    EXPECT_EQ(get_playback_data(metadata).get()->get_outcome(), NetworkRequestOutcome::OK);
    // Exactly one entry each: the requests were neither repeated nor sent through another address.
    EXPECT_EQ(backend.requestsFor("GET", "/static/info.txt").size(), 1u);
    EXPECT_EQ(backend.requestsFor("GET", "/static/info.json").size(), 1u);
    EXPECT_EQ(backend.requestsFor("GET", "/playback/data/77").size(), 1u);

    // Requests that need the player's token pass the facade and stop at the missing token.
    backend.resetRecord();
    // The braced list is evaluated from left to right before the loop starts, and each answerOf()
    // waits, so all four requests are finished when the first answer is checked.
    for (const auto& answer : {answerOf(profile(42, false)), answerOf(get_events_in_interval("a", "b", 5)),
                               answerOf(get_available_power_curve_years()), answerOf(get_racing_scores())}) {
        // The three exclusions place the failure between the facade's own checks and a successful
        // reply: the service was there, the arguments were accepted, and still nothing came back.
        EXPECT_NE(answer.outcome, NetworkRequestOutcome::OK);
        EXPECT_NE(answer.outcome, NetworkRequestOutcome::NOT_INITIALIZED);
        EXPECT_NE(answer.outcome, NetworkRequestOutcome::INVALID_ARGUMENT);
    }
    EXPECT_TRUE(backend.requests().empty());
}

// The login reply that opens a session with the relay server on the same backend.
std::string loginReply(const std::string& relayUrl) {
    // The relay address points to the same test backend, so requests that depend on the session
    // end up in the same record as the others.
    qavra::protobuf::LoginResponse reply;
    reply.set_session_id("requests-session");
    reply.mutable_per_session_info()->set_relay_server_url(relayUrl);
    reply.mutable_per_session_info()->set_network_time_in_seconds(5000);
    reply.set_relay_session_id(7);
    reply.set_relay_session_expires_in(90);
    return reply.SerializeAsString();
}

// Returns a copy of the first recorded request whose method matches and whose path ends in
// pathEnd, or null if there is none, so the result can be used directly as a condition. Matching
// the end spares the tests the prefix a service puts in front.
RecordedRequestPtr findRequest(BackendServer& backend, const std::string& method, const std::string& pathEnd) {
    for (const auto& request : backend.requests()) {
        // The length is compared first, because the subtraction below is unsigned and would wrap
        // around for a path shorter than pathEnd. "/api/profiles" matches a path with that ending
        // but not "/api/profiles/42", whose end differs.
        if (request.method == method && request.path.size() >= pathEnd.size() &&
            request.path.compare(request.path.size() - pathEnd.size(), pathEnd.size(), pathEnd) == 0) {
            // The copy stays valid whatever happens to the backend's record afterwards.
            return std::make_shared<qavra::test::RecordedRequest>(request);
        }
    }
    return nullptr;
}

TEST_F(FacadeRequests, LoggedInRequestsReachTheirServicesWithTheFacadesAdditions) {
    // The reply has to be scripted before the log-in is sent; its relay address is built from this
    // backend's own address.
    backend.script("POST", "/api/users/login", {ScriptedAnswer().body(loginReply(backend.baseUrl() + "/relay/"))});
    // The version given here is expected again in the manifest query further down.
    initialize("1.2.3");
    // Waiting for the log-in matters: the requests below need its session, and sent too early they
    // would stop at the session check.
    const auto login = log_in_with_email_and_password("rider@example.test", "pw", {}, LoginOptions{}, "game").get();
    ASSERT_EQ(login->get_outcome(), NetworkRequestOutcome::OK) << login->get_error_message();

    // The two files have different contents, so a mix-up between the workout upload and the
    // activity upload would show in the checks.
    const std::string content = "<workout>" + std::string(5000, 'z') + "</workout>";
    const auto workoutPath = files / "w.zwo";
    std::ofstream(workoutPath, std::ios::binary) << content;
    const std::string csv = "t,p\n0,100\n1,120\n";
    const auto csvPath = files / "s.csv";
    std::ofstream(csvPath, std::ios::binary) << csv;

    // The answer carries an id that the client never sends, so finding 9 in the result proves that
    // the payload comes from the backend's reply.
    qavra::protobuf::HFileProto stored;
    stored.set_id(9);
    backend.script("POST", "/api/hfiles", {ScriptedAnswer().body(stored.SerializeAsString())});
    // Most of these requests have no scripted answer and their outcome is ignored. answerOf() is
    // used to wait, so that each request has been made by the time the record is searched.
    answerOf(profile(42, true));
    // Without social facts the profile joins the session's batch, one bulk request.
    answerOf(profile(43, false));
    // The response is kept here, unlike its neighbours, because its outcome and payload are
    // checked below.
    const auto created = create_hfile_gzip("w.zwo", "workouts", workoutPath.string()).get();
    answerOf(upload_csv_activity_data(Json::Value(), csvPath.string()));
    answerOf(get_best_efforts_power_curve_by_days(PowerCurveAggregationDays::DAYS_365));
    answerOf(get_event_subgroup(5));
    // The caller passes no version, so a version found in the query must have been added from the
    // options.
    answerOf(fetch_asset_manifest(std::nullopt));
    answerOf(get_playback_settings());

    EXPECT_TRUE(findRequest(backend, "GET", "/api/profiles/42"));
    // The path must end in "/api/profiles", so this cannot pick up the request for profile 42,
    // which has the id in its path. The ids of a batch travel in the query.
    const auto batch = findRequest(backend, "GET", "/api/profiles");
    ASSERT_TRUE(batch);
    EXPECT_NE(batch->query.find("id=43"), std::string::npos) << batch->query;
    // Together with the batch above this shows that 43 went out in the bulk request and not a
    // second time on its own.
    EXPECT_FALSE(findRequest(backend, "GET", "/api/profiles/43"));
    EXPECT_TRUE(findRequest(backend, "GET", "/events/subgroups/5"));
    EXPECT_TRUE(findRequest(backend, "GET", "/settings"));
    const auto days = findRequest(backend, "GET", "/best/last");
    ASSERT_TRUE(days);
    // The enumerator has to reach the backend as its number of days.
    EXPECT_NE(days->query.find("365"), std::string::npos) << days->query;
    const auto manifest = findRequest(backend, "GET", "/manifest");
    ASSERT_TRUE(manifest);
    EXPECT_NE(manifest->query.find("gameVersion=1.2.3"), std::string::npos) << manifest->query;

    ASSERT_EQ(created->get_outcome(), NetworkRequestOutcome::OK) << created->get_error_message();
    // The result is the stored record as the backend returned it, not the one that was uploaded.
    EXPECT_EQ(created->get_payload().id(), 9);
    const auto upload = findRequest(backend, "POST", "/api/hfiles");
    ASSERT_TRUE(upload);
    qavra::protobuf::HFileProto sent;
    // The body is decoded again, so the checks are on the fields the backend would read and not on
    // the library's own object.
    ASSERT_TRUE(sent.ParseFromString(upload->body));
    EXPECT_EQ(sent.name(), "w.zwo.gz");
    EXPECT_EQ(sent.folder(), "workouts");
    // Unpacking the uploaded content closes the circle from the file on disk to the request and
    // back to the same text.
    EXPECT_EQ(readGzip(sent.content()), content);

    const auto stream = findRequest(backend, "POST", "/rodozedirud/activity/stream");
    ASSERT_TRUE(stream);
    std::vector<uint8_t> expectedStream;
    // The expected bytes come from running the same function on the same file again, so
    // compression has to give the same result both times. Whether the stream holds the right text
    // is the subject of the CSV test above.
    ASSERT_EQ(NetworkClientImpl::generateCsvActivityStreamPayload(csvPath.string(), expectedStream),
              NetworkRequestOutcome::OK);
    // The stream is searched for within the body, because the context is sent in the same body.
    // Both strings are built with their length, so zero bytes in the compressed data do not cut
    // the search short.
    EXPECT_NE(stream->body.find(std::string(expectedStream.begin(), expectedStream.end())), std::string::npos);
    // A null Json::Value would be written as "null", so finding "{}" shows that it was replaced
    // before sending.
    EXPECT_NE(stream->body.find("{}"), std::string::npos) << "a null context goes as an empty object";
}

}  // namespace
