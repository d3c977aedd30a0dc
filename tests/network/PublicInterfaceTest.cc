// The public interface: every free function with its exact signature, and the answers of every request while
// no service is there to serve it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <type_traits>

#include "QavraNetwork/NetworkClient.h"
#include "QavraNetwork/QavraNetwork.h"

using namespace qavra_network;
using qavra::protobuf::Activity;
using qavra::protobuf::ActivityImage;
using qavra::protobuf::AutomationResponse;
using qavra::protobuf::BLEPeripheralRequest;
using qavra::protobuf::CrossingStartingLineProto;
using qavra::protobuf::EventParticipation;
using qavra::protobuf::HFileProto;
using qavra::protobuf::InAppPurchaseReceipt;
using qavra::protobuf::MobileAlert;
using qavra::protobuf::PlayerProfile;
using qavra::protobuf::PlayerState;
using qavra::protobuf::ProfileFollowStatus;
using qavra::protobuf::RiderListEntry;
using qavra::protobuf::SegmentResult;
using qavra::protobuf::SocialPlayerAction;
using qavra::protobuf::Sport;
using qavra::protobuf::WorldAttribute;

// Fails to compile when a function is missing or its signature differs by as much as one qualifier.
#define QAVRA_EXPECT_SIGNATURE(R, name, params) static_cast<void>(static_cast<R(*) params>(&qavra_network::name))

// The check happens at compile time: the cast takes the address of the named function and picks
// the overload of exactly this type, and without one the build stops. No function is called, so
// the test passes whenever the file compiles. Default arguments are not part of a function's type,
// so a changed default goes unnoticed. A deliberate change of signature has to be made in this
// list too.
TEST(PublicInterface, EveryFreeFunctionHasItsExactSignature) {
    // This callback takes a writable char*, while the one of register_logging_function takes const
    // char*. std::function types with different signatures are unrelated, so exchanging the two in
    // the header stops the build.
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, initialize_qavra_network,
                           (const std::string&, const std::string&, const std::function<void(char*)>&,
                            const std::string&, const std::string&, const NetworkClientOptions&));
    QAVRA_EXPECT_SIGNATURE(void, shutdown_qavra_network, ());
    QAVRA_EXPECT_SIGNATURE(void, register_logging_function, (const std::function<void(const char*)>&));
    // Three functions here return references, so the strings behind them have to outlive the call.
    // get_session_id is asked below after a shutdown and must still refer to a string, an empty
    // one. get_public_id returns a copy instead.
    QAVRA_EXPECT_SIGNATURE(const std::string&, get_version, ());
    QAVRA_EXPECT_SIGNATURE(const std::string&, machine_id, ());
    QAVRA_EXPECT_SIGNATURE(const std::string&, get_session_id, ());
    // Times cross the interface as whole seconds since 1970. The two functions undo each other, so
    // the parameter of one and the result of the other need the same type.
    QAVRA_EXPECT_SIGNATURE(std::string, to_iso_8601, (long));
    QAVRA_EXPECT_SIGNATURE(long, from_iso_8601, (const std::string&));
    QAVRA_EXPECT_SIGNATURE(ValidationErrorCode, validate_property, (ProfileProperties, const std::string&));
    // A list, because one message can report several errors: an email block followed by a password
    // block gives two codes, as the parsing test shows.
    QAVRA_EXPECT_SIGNATURE(std::list<ValidationErrorCode>, parse_validation_error_message, (const std::string&));
    QAVRA_EXPECT_SIGNATURE(void, initialize_telemetry, ());
    QAVRA_EXPECT_SIGNATURE(bool, update_telemetry_sample_interval, (std::chrono::seconds));
    // Removal takes a string alone. One std::function cannot be compared with another, so the
    // callback itself could not identify the entry.
    QAVRA_EXPECT_SIGNATURE(bool, register_telemetry_json,
                           (const std::string&, const std::function<Json::Value(std::chrono::seconds)>&));
    QAVRA_EXPECT_SIGNATURE(bool, deregister_telemetry_json, (const std::string&));
    QAVRA_EXPECT_SIGNATURE(void, set_language, (LanguageType));
    QAVRA_EXPECT_SIGNATURE(void, set_ride_id, (const std::string&));
    QAVRA_EXPECT_SIGNATURE(void, clear_ride_id, ());
    QAVRA_EXPECT_SIGNATURE(void, set_activity_id, (long long));
    QAVRA_EXPECT_SIGNATURE(void, clear_activity_id, ());
    QAVRA_EXPECT_SIGNATURE(std::string, get_public_id, ());
    // std::optional keeps having no header apart from having an empty one; a client outside a
    // session answers without a value.
    QAVRA_EXPECT_SIGNATURE(std::optional<std::string>, get_auth_header, ());
    QAVRA_EXPECT_SIGNATURE(qavra::protobuf::EconomyConfig, get_economy_config, ());
    QAVRA_EXPECT_SIGNATURE(qavra_network::ResourceInfo, get_resource_info, ());
    QAVRA_EXPECT_SIGNATURE(long, network_time, ());
    QAVRA_EXPECT_SIGNATURE(double, get_connection_quality, ());
    QAVRA_EXPECT_SIGNATURE(void, get_connection_metrics, (ConnectivityInfo&));
    // A plain NetworkRequestOutcome tells the caller how the call went as it returns. Such
    // functions are no requests in the sense of IsRequest below, so record does not run them and
    // they do not count towards EXPECTED_REQUEST_COUNT.
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, send_player_state, (long long, const qavra::protobuf::PlayerState&));
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, set_teleporting_allowed, (bool));
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, set_video_ready_to_save, (bool));
    QAVRA_EXPECT_SIGNATURE(bool, is_paired_to_phone, ());
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, send_rider_list_entries,
                           (const std::list<qavra::protobuf::RiderListEntry>&));
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, send_player_profile, (const qavra::protobuf::PlayerProfile&));
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, send_automation_response,
                           (const qavra::protobuf::AutomationResponse&));
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, send_set_power_up_command,
                           (const std::string&, const std::string&, const std::string&, int));
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, send_activate_power_up_command, (int, uint32_t));
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, send_clear_power_up_command, ());
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, send_social_player_action,
                           (const qavra::protobuf::SocialPlayerAction&));
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, send_mobile_alert, (const qavra::protobuf::MobileAlert&));
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, send_mobile_alert_cancel_command,
                           (const qavra::protobuf::MobileAlert&));
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, send_ble_peripheral_request,
                           (const qavra::protobuf::BLEPeripheralRequest&));
    // Parameters of one type are told apart by position alone. The two strings here, or the two
    // unsigned longs of the next function, could change places in the header and this check would
    // still pass.
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, send_image_to_mobile_app, (const std::string&, const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, send_video_chunk_to_mobile_app,
                           (const std::string&, unsigned long, unsigned long, const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, send_customize_action_button_command,
                           (uint32_t, uint32_t, const std::string&, const std::string&, bool));
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, send_default_activity_name_command, (const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, send_game_packet, (const std::string&, bool));
    // The message comes out through a reference to a shared_ptr to const: the call can re-seat the
    // caller's pointer, but the message cannot be changed through it.
    QAVRA_EXPECT_SIGNATURE(bool, pop_phone_to_game_command,
                           (std::shared_ptr<const qavra::protobuf::PhoneToGameCommand>&));
    QAVRA_EXPECT_SIGNATURE(bool, motion_data, (Motion&));
    QAVRA_EXPECT_SIGNATURE(bool, pop_server_to_client, (std::shared_ptr<const qavra::protobuf::ServerToClient>&));
    QAVRA_EXPECT_SIGNATURE(bool, pop_player_id_with_updated_profile, (long long&));
    QAVRA_EXPECT_SIGNATURE(bool, pop_world_attribute, (std::shared_ptr<const qavra::protobuf::WorldAttribute>&));
    QAVRA_EXPECT_SIGNATURE(int64_t, world_time, ());
    QAVRA_EXPECT_SIGNATURE(int64_t, round_trip_latency_in_milliseconds, ());
    QAVRA_EXPECT_SIGNATURE(void, return_to_home, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::LateJoinInformation>, get_late_join_information,
                           (long long));
    // The parentheses around the parameter list keep its commas inside one macro argument. Angle
    // brackets do not shield commas from the preprocessor, so a return type with a comma of its
    // own would need an alias here.
    QAVRA_EXPECT_SIGNATURE(void, register_lan_exercise_device_message_received_callback,
                           (const std::function<void(const LanExerciseDeviceInfo&, const std::vector<uint8_t>&)>&));
    QAVRA_EXPECT_SIGNATURE(void, register_lan_exercise_device_status_callback,
                           (const std::function<void(const LanExerciseDeviceInfo&)>&));
    QAVRA_EXPECT_SIGNATURE(bool, start_scanning_for_lan_exercise_device_network_services, ());
    QAVRA_EXPECT_SIGNATURE(void, stop_scanning_for_lan_exercise_device_network_services, ());
    // std::chrono::seconds has an explicit constructor from a number, so a bare 5 does not compile
    // and the unit shows at the call. Optional<bool> adds an absent state to true and false.
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, connect_lan_exercise_device,
                           (uint32_t, std::chrono::seconds, std::chrono::seconds, Optional<bool>));
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, disconnect_lan_exercise_device, (uint32_t));
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, send_message_to_lan_exercise_device,
                           (uint32_t, const std::vector<uint8_t>&));
    QAVRA_EXPECT_SIGNATURE(void, configure_vop_server, (const VopServerConfig&));
    QAVRA_EXPECT_SIGNATURE(bool, pop_vop_client_event, (VopClientEvent&));
    QAVRA_EXPECT_SIGNATURE(void, push_vop_server_event, (const VopServerEvent&));
    // Two overloads share this name, and the type given to the cast decides which one is meant.
    // The four-parameter form is left out of the request list that later tests walk, so
    // EveryRequestOnAnEmptySlotAnswersNotInitialized asks it by hand.
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<std::string>, log_in_with_email_and_password,
                           (const std::string&, const std::string&, const LoginOptions&, const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<std::string>, log_in_with_email_and_password,
                           (const std::string&, const std::string&, const std::vector<std::string>&,
                            const LoginOptions&, const std::string&));
    QAVRA_EXPECT_SIGNATURE(
        NetworkResponseFuture<std::string>, log_in_with_access_token_json,
        (const std::string&, const std::vector<std::string>&, const LoginOptions&, const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<std::string>, log_in,
                           (const std::string&, const std::string&, const std::string&, const std::vector<std::string>&,
                            const LoginOptions&, const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<std::string>, log_out, ());
    QAVRA_EXPECT_SIGNATURE(bool, is_logged_in, ());
    // A future of void still delivers a response with an outcome and an error message but has no
    // payload, which is why read below skips the payload test for void.
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, reset_password, (const std::string&));
    QAVRA_EXPECT_SIGNATURE(void, reset_credentials, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, create_user,
                           (const std::string&, const std::string&, const std::string&, const std::string&, bool));
    QAVRA_EXPECT_SIGNATURE(bool, consume_feature_gate_update, (std::unordered_set<std::string>&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::PlayerProfile>, my_profile, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::PlayerProfile>, profile, (const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::PlayerProfile>, profile, (long long, bool));
    // The set type means that an id is passed once and in no particular order, so a caller with
    // repeated ids has to match the reply back to them itself.
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::PlayerProfiles>, profiles,
                           (const std::unordered_set<long long>&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::ProfileEntitlements>, my_profile_entitlements, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, update_profile,
                           (bool, const qavra::protobuf::PlayerProfile&, bool));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, update_profile_concurrent,
                           (bool, const qavra::protobuf::PlayerProfile&, bool));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, save_profile_reminders,
                           (const qavra::protobuf::PlayerProfile&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::RedeemCouponResponse>, redeem_coupon,
                           (const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<long long>, save_activity,
                           (const qavra::protobuf::Activity&, bool, const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::Activity>, get_activity,
                           (long long, long long, bool));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::ActivityList>, get_activities,
                           (long long, Optional<long long>, Optional<long long>, bool));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, delete_activity, (long long, long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<long long>, soft_delete_activity,
                           (const qavra::protobuf::Activity&, const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<model::RecoverableActivityResponse>, get_recoverable_activity,
                           (long long, qavra::protobuf::Sport));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, recover_activity, (long long, long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, dismiss_activity_recovery, (long long, long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<long long>, save_activity_image,
                           (long long, const qavra::protobuf::ActivityImage&, const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::ActivityImage>, get_activity_image,
                           (long long, long long, long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, delete_activity_image, (long long, long long, long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::ActivityMediaSaveResult>, get_url_to_upload_media,
                           (long long, long long, const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<long long>, create_activity_kudos, (long long, long long, uint32_t));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<long long>, save_segment_result,
                           (const qavra::protobuf::SegmentResult&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::SegmentResult>, get_segment_result, (long long));
    // Three overloads share this name. The last is the four-parameter form with a long long added
    // at the end; a default value for that parameter would make calls with four arguments
    // ambiguous, so it has to be passed.
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::SegmentResults>, query_segment_results,
                           (long long, long long, const std::string&, const std::string&, bool));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::SegmentResults>, query_segment_results,
                           (long long, long long, long long, bool));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::SegmentResults>, query_segment_results,
                           (long long, long long, long long, bool, long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::SegmentRideStats>, query_segment_ride_stats,
                           (long long, qavra::protobuf::Sport));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::SegmentResults>,
                           subscribe_to_segment_and_get_leaderboard, (long long));
    // Subscribing answers a future with the leaderboard, while unsubscribing answers a plain
    // outcome. The walk over the requests therefore skips this one, and
    // CallsWithoutAServiceAnswerWithoutEffect asks it separately.
    QAVRA_EXPECT_SIGNATURE(NetworkRequestOutcome, unsubscribe_from_segment, (long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::SegmentResults>, get_segment_jersey_leaders, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::powercurve::aggregation::AvailableYearsMsg>,
                           get_available_power_curve_years, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::powercurve::aggregation::PowerCurveAggregationMsg>,
                           get_best_efforts_power_curve_by_year, (int));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::powercurve::aggregation::PowerCurveAggregationMsg>,
                           get_best_efforts_power_curve_by_days, (PowerCurveAggregationDays));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::powercurve::aggregation::PowerCurveAggregationMsg>,
                           get_best_efforts_power_curve_from_all_time, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::powercurve::aggregation::PowerCurveProfileMsg>,
                           get_power_curve_profile, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::EventProtobuf>, get_event, (long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::EventsProtobuf>, get_events_in_interval,
                           (const std::string&, const std::string&, int));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::EventsProtobuf>, get_events,
                           (const model::EventsSearch&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::EventsProtobuf>, get_my_events,
                           (const model::BaseEventsSearch&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::EventSubgroupProtobuf>, get_event_subgroup,
                           (long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::PlayerProfiles>, get_event_subgroup_entrants,
                           (qavra::protobuf::EventParticipation, long long, uint32_t));
    // Signing up answers with a structured response, the functions around it with a bool. That
    // bool is the payload and not the outcome of the request, so an OK response can still carry
    // false.
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<model::EventSignupResponse>, signup_for_event_subgroup, (long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<bool>, remove_signup_for_event, (long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<bool>, register_for_event_subgroup, (long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<bool>, remove_registration_for_event, (long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<bool>, create_subgroup_registration, (long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<model::EventSignupResponse>, create_subgroup_signup, (long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<bool>, delete_subgroup_registration, (long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<bool>, delete_subgroup_signup, (long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::Goal>, save_goal, (const qavra::protobuf::Goal&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::Goals>, get_goals, (long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, remove_goal, (long long, long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::SocialNetworkStatus>, add_followee,
                           (long long, long long, bool, qavra::protobuf::ProfileFollowStatus));
    // An integer given as the second argument converts to bool without an error. Leaving out the
    // bool of the longer form therefore compiles and selects this overload, with the second number
    // read as true or false. get_followers has the same pair.
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::PlayerSocialNetwork>, get_followees,
                           (long long, bool));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::PlayerSocialNetwork>, get_followees,
                           (long long, long long, bool));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, remove_followee, (long long, long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::SocialNetworkStatus>, update_follower,
                           (long long, long long, bool, qavra::protobuf::ProfileFollowStatus));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::PlayerSocialNetwork>, get_followers,
                           (long long, bool));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::PlayerSocialNetwork>, get_followers,
                           (long long, long long, bool));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, remove_follower, (long long, long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::Notifications>, get_notifications, ());
    // long long and long are distinct types even where both have 64 bits, so exchanging them in
    // the header stops the build.
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, update_notification_read_status, (long long, long, bool));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, send_mixpanel_event,
                           (const std::string&, const std::vector<std::string>&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<std::vector<std::string>>, sign_urls,
                           (const std::string&, const std::vector<std::string>&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::DropInWorldList>, fetch_drop_in_world_list, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::DropInWorldList>, fetch_worlds_counts_and_capacities,
                           ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::PlayerState>, latest_player_state,
                           (long long, long long));
    // The reference is not const, so a temporary cannot be passed and the function may write to
    // the caller's object. This is one reason why argument below hands out a lasting object;
    // upload_receipt has the same kind of parameter.
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<long long>, save_world_attribute, (qavra::protobuf::WorldAttribute&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, save_time_crossing_start_line,
                           (long long, const qavra::protobuf::CrossingStartingLineProto&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<std::vector<model::WorkoutsFromPartner>>, fetch_upcoming_workouts,
                           (int));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<std::string>, fetch_workout,
                           (model::WorkoutPartnerEnum, const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::HFileProto>, create_workout,
                           (const std::string&, qavra::protobuf::Sport, const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, edit_workout,
                           (const std::string&, const std::string&, qavra::protobuf::Sport, const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, delete_workout, (const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, workout_started, (WorkoutStartData));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, workout_finished, (WorkoutFinishData));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<Json::Value>, fetch_workout_schedules, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<Json::Value>, fetch_for_you_carousel, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::experimentation::FeatureResponse>,
                           get_feature_response, (const qavra::protobuf::experimentation::FeatureRequest&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::experimentation::FeatureResponse>,
                           get_feature_response_by_machine_id,
                           (const qavra::protobuf::experimentation::FeatureRequest&));
    // Nothing comes back, so a caller cannot learn how the event fared. send_mixpanel_event takes
    // the same parameters but answers a future.
    QAVRA_EXPECT_SIGNATURE(void, send_analytics_event, (const std::string&, const std::vector<std::string>&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<std::string>, get, (const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<Json::Value>, get_json, (const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<Json::Value>, get_json_auth_url, (const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<long long>, upload_receipt, (qavra::protobuf::InAppPurchaseReceipt&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<std::vector<model::PlayerType>>, list_player_types, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::HFilesProto>, list_hfiles, (const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<std::string>, download_hfile, (long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::HFileProto>, create_hfile,
                           (const qavra::protobuf::HFileProto&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::HFileProto>, create_hfile_gzip,
                           (const std::string&, const std::string&, const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, update_hfile, (const qavra::protobuf::HFileProto&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, erase_hfile, (long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<std::vector<char>>, save_user_game_storage_attributes,
                           (const std::vector<char>&));
    // Deleting and fetching have the same parameters and the same result type, so a call to the
    // wrong one compiles; the name is the sole difference.
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<std::vector<char>>, delete_user_game_storage_attributes,
                           (long long, const std::vector<UserGameStorageAttributeKey>&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<std::vector<char>>, fetch_user_game_storage_attributes,
                           (long long, const std::vector<UserGameStorageAttributeKey>&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::PrivateEventFeedListProto>, private_event_feed,
                           (long long, long long, Optional<qavra::protobuf::EventInviteStatusProto>, bool));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::PrivateEventProto>, get_private_event, (long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, accept_private_event_invitation, (long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, reject_private_event_invitation, (long long));
    // Membership_Status is how generated protobuf code names an enum Status nested in a message
    // Membership, so renaming either in the schema breaks this line.
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::club::Clubs>, list_my_clubs,
                           (Optional<qavra::protobuf::club::Membership_Status>, Optional<int>, Optional<int>));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::club::ClubWithMembership>, my_active_club, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, set_my_active_club, (const qavra::protobuf::club::UUID&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, reset_my_active_club, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, unlock_achievements,
                           (const qavra::protobuf::achievement::AchievementUnlockRequest&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::achievement::Achievements>, get_achievements, ());
    QAVRA_EXPECT_SIGNATURE(
        NetworkResponseFuture<qavra::protobuf::achievement::LoadPlayerRouteCompletionAchievementsResponse>,
        get_route_completion_achievements, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, unlock_route_completion_achievements,
                           (const qavra::protobuf::achievement::RouteCompletionAchievementUnlockRequest&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, create_race_result_entry,
                           (const qavra::protobuf::RaceResultEntrySaveRequest&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::RaceResult>, get_subgroup_race_result,
                           (long long, Optional<int>, Optional<int>));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::RaceResult>, get_event_race_result,
                           (long long, Optional<int>, Optional<int>));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::RaceResultSummary>, get_subgroup_race_result_summary,
                           (long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::RaceResultSummary>, get_event_race_result_summary,
                           (long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, save_route_result,
                           (const qavra::protobuf::routeresults::RouteResultSaveRequest&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::routes::RoutesList>, get_routes, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<std::string>, get_road_data, (const std::string&, long long));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::playback::PlaybackMetadataList>, get_my_playbacks,
                           (long long, qavra::protobuf::playback::SegmentType));
    // This function and get_my_playback_latest have the same type, while get_playback_pr takes one
    // more long long in front. The two neighbouring uint64_t values are again told apart by
    // position alone.
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::playback::PlaybackMetadata>, get_my_playback_pr,
                           (long long, uint64_t, uint64_t, qavra::protobuf::playback::SegmentType));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::playback::PlaybackMetadata>, get_my_playback_latest,
                           (long long, uint64_t, uint64_t, qavra::protobuf::playback::SegmentType));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::playback::PlaybackMetadata>, get_playback_pr,
                           (long long, long long, uint64_t, uint64_t, qavra::protobuf::playback::SegmentType));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<std::string>, save_playback,
                           (const qavra::protobuf::playback::PlaybackData&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, delete_playback, (const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::playback::PlaybackData>, get_playback_data,
                           (const qavra::protobuf::playback::PlaybackMetadata&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::playback::PlayerPlaybackSettings>,
                           get_playback_settings, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, set_playback_settings,
                           (const qavra::protobuf::playback::PlayerPlaybackSettings&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<model::FirmwareRelease>, get_firmware_release,
                           (const std::string&, const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<std::vector<model::FirmwareReleaseInfo>>, get_all_firmware_releases,
                           (const std::string&));
    // One call covers several requests. The result type promises neither one release per request
    // nor the same order.
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<std::vector<model::FirmwareRelease>>, get_firmware_updates,
                           (const std::vector<model::FirmwareRequest>&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, send_device_diagnostics,
                           (const std::string&, const std::string&, const std::vector<uint8_t>&));
    // vector<uint8_t> and the vector<char> used by send_structured_events are unrelated types, so
    // bytes held in one have to be copied to be passed as the other.
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<std::vector<uint8_t>>, challenge_device,
                           (const std::vector<uint8_t>&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::assets::AssetManifest>, fetch_asset_manifest,
                           (const std::optional<std::string>&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::assets::AssetManifestHash>, get_asset_manifest_hash,
                           ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<Json::Value>, get_asset_info, (const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<std::string>, get_asset, (const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<std::vector<char>>, send_structured_events,
                           (const std::vector<char>&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<Json::Value>, get_activity_recommendations, (const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::TeleportTargets>, get_teleport_targets, (int));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::scoring::ScoresResponse>, get_racing_scores, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<Json::Value>, get_all_quests, (uint32_t, uint32_t));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<Json::Value>, get_my_quests, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<Json::Value>, get_quest, (const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, register_in_quest, (const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<void>, withdraw_from_quest, (const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<Json::Value>, get_subscription_products,
                           (const std::string&, const std::optional<std::string>&, bool));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::membership::SubscriptionState>,
                           fetch_subscription_state, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::membership::ResumeSubscriptionResponse>,
                           resume_subscription, (const std::string&));
    // With a parameter struct, a field can be added without touching this line, so the signature
    // check does not notice it.
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::membership::MembershipPlansResponse>,
                           fetch_membership_plans, (const FetchMembershipPlansParams&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::membership::FeatureGateAccessDecision>,
                           fetch_feature_gate_access_decision, (const FetchFeatureGateAccessParams&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<Json::Value>, force_feature_gate_sync, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::fitness::MetricsAndGoals>, get_metrics_and_goals, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::protobuf::fitness::Streaks>, get_streaks, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::coach::v1::TrainingPlanSettings>, get_plan_settings, ());
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<qavra::coach::v1::CoachPostActivityAnalysis>,
                           get_post_activity_analysis, (const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<std::vector<uint8_t>>, upload_csv_activity_data,
                           (const Json::Value&, const std::string&));
    QAVRA_EXPECT_SIGNATURE(void, set_base_web_url, (const std::string&));
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<Json::Value>, get_web_login_url, (const std::string&));
    // get_bff is one of the two names that expectReadyGuards looks up, so a request list without
    // it is noticed.
    QAVRA_EXPECT_SIGNATURE(NetworkResponseFuture<Json::Value>, get_bff, (const std::string&));
}

namespace {

// One default value per parameter type; references bind to a kept object.
template <typename P>
std::remove_cvref_t<P>& argument() {
    // The static object outlives the call, so the reference stays valid and also binds to
    // non-const parameters. Empty braces value-initialise it: numbers are 0, strings and vectors
    // are empty, optionals are unset. It is kept between calls, so a callee that wrote to it would
    // change what later calls with the same P receive. Removing const and the reference turns
    // const std::string& into std::string, which gives a real object to refer to.
    static std::remove_cvref_t<P> value{};
    return value;
}

// Tells requests from other functions by return type. Anything that is not matched by the
// specialisation below, such as void, bool or a plain outcome, falls to false.
// NetworkResponseFuture<T> has to stand for exactly the matched type: otherwise record would drop
// the requests silently, and the comparison with EXPECTED_REQUEST_COUNT would be the first to show
// it.
template <typename R>
struct IsRequest : std::false_type {};
template <typename T>
struct IsRequest<std::future<std::shared_ptr<const NetworkResponse<T>>>> : std::true_type {};

// What is kept of a response once its future is consumed. It does not depend on the payload type,
// so answers of different requests fit into one vector.
struct Answer {
    NetworkRequestOutcome outcome;
    std::string message;
    bool ready;
    bool hasPayload;
};

// Takes the future by value and consumes it. Readiness has to be polled before get, because get
// waits for the answer and would make a late one look immediate. It waits without a limit, so a
// request that is not answered holds the test here.
template <typename T>
Answer read(std::future<std::shared_ptr<const NetworkResponse<T>>> future) {
    const bool ready = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    const auto response = future.get();
    bool hasPayload = false;
    // For void this line is discarded at compile time, so a response without a payload need not
    // offer a comparable result.
    if constexpr (!std::is_void_v<T>) hasPayload = response->get_result() != nullptr;
    return {response->get_outcome(), response->get_error_message(), ready, hasPayload};
}

// Every future-returning function of the interface except the four-argument log-in, which is asked alone.
constexpr size_t EXPECTED_REQUEST_COUNT = 161;

using Answers = std::vector<std::pair<std::string, Answer>>;

// Runs the call and stores its answer when R is a request. For another return type the lambda is
// compiled but not run, so functions that act without a future have no effect during the walk.
// Overloads share a name, and the vector keeps an entry for each of them where a map would merge
// them.
template <typename R, typename F>
void record(Answers& answers, const char* name, F call) {
    if constexpr (IsRequest<R>::value) answers.emplace_back(name, read(call()));
}

// Turns a list of parameter types into a list of arguments by counting the types and pasting the
// count onto the macro name. For (long long, bool) it selects QAVRA_TEST_ARGS_2, which gives
// argument<long long>(), argument<bool>().
#define QAVRA_TEST_ARGS(...) QAVRA_API_CAT(QAVRA_TEST_ARGS_, QAVRA_API_NARGS(__VA_ARGS__))(__VA_ARGS__)
// Functions without parameters need an empty expansion, so that the call becomes name().
#define QAVRA_TEST_ARGS_0()
#define QAVRA_TEST_ARGS_1(a) argument<a>()
#define QAVRA_TEST_ARGS_2(a, b) argument<a>(), argument<b>()
#define QAVRA_TEST_ARGS_3(a, b, c) QAVRA_TEST_ARGS_2(a, b), argument<c>()
#define QAVRA_TEST_ARGS_4(a, b, c, d) QAVRA_TEST_ARGS_3(a, b, c), argument<d>()
#define QAVRA_TEST_ARGS_5(a, b, c, d, e) QAVRA_TEST_ARGS_4(a, b, c, d), argument<e>()
// Six is the longest parameter list among the signatures above, reached by log_in. A function with
// seven parameters would need another macro here.
#define QAVRA_TEST_ARGS_6(a, b, c, d, e, f) QAVRA_TEST_ARGS_5(a, b, c, d, e), argument<f>()

// Every future-returning function of the interface, called with default arguments.
Answers askEveryFreeFunction() {
    Answers answers;
// QAVRA_NETWORK_API applies the macro it is given to its entries. Here an entry becomes a record
// call: R decides whether the lambda runs, #name becomes the key of the answer, and the trailing
// parameter types become default arguments. The method name and the answer kind are not needed.
// The macro is undefined right after use because askEveryMethod defines its own under the same
// name.
#define QAVRA_ASK(name, method, R, answerKind, ...) \
    record<R>(answers, #name, [] { return qavra_network::name(QAVRA_TEST_ARGS(__VA_ARGS__)); });
    QAVRA_NETWORK_API(QAVRA_ASK)
#undef QAVRA_ASK
    return answers;
}

// Walks the same list but calls the client's methods, bypassing the slot behind the free
// functions. Answers are still filed under the free function's name, so SESSION_ANSWERS and
// expectReadyGuards work for both walks.
Answers askEveryMethod(NetworkClient& client) {
    Answers answers;
#define QAVRA_ASK(name, method, R, answerKind, ...) \
    record<R>(answers, #name, [&client] { return client.method(QAVRA_TEST_ARGS(__VA_ARGS__)); });
    QAVRA_NETWORK_API(QAVRA_ASK)
#undef QAVRA_ASK
    return answers;
}

// The requests that need a session or a world; every other request needs only an initialised library.
const std::map<std::string, std::pair<NetworkRequestOutcome, std::string>> SESSION_ANSWERS = {
    {"get_late_join_information", {NetworkRequestOutcome::NOT_LOGGED_IN, "Log in first"}},
    {"fetch_drop_in_world_list", {NetworkRequestOutcome::NOT_LOGGED_IN, "Log in first"}},
    {"fetch_worlds_counts_and_capacities", {NetworkRequestOutcome::NOT_LOGGED_IN, "Log in first"}},
    {"save_time_crossing_start_line", {NetworkRequestOutcome::NOT_LOGGED_IN, "Log in first"}},
    {"get_teleport_targets", {NetworkRequestOutcome::NOT_LOGGED_IN, "Log in first"}},
    {"subscribe_to_segment_and_get_leaderboard", {NetworkRequestOutcome::NOT_LOGGED_IN, "Log in first"}},
    // The logged-in flag comes before the ids and the relay-server client.
    {"latest_player_state", {NetworkRequestOutcome::NOT_LOGGED_IN, "Log in first"}},
    {"fetch_upcoming_workouts", {NetworkRequestOutcome::NO_PLAYER_ID_YET, "Get my profile first"}},
    {"fetch_workout", {NetworkRequestOutcome::NO_PLAYER_ID_YET, "Get my profile first"}},
    {"save_world_attribute", {NetworkRequestOutcome::NO_WORLD_SELECTED, "Join world first"}},
};

// Compares a whole walk with the expected guard answers. Without sessionAnswers, as for an empty
// slot, each request must answer NOT_INITIALIZED. With it, as for a client that exists but was not
// initialised, the ten names in SESSION_ANSWERS must answer their own outcome and message, because
// their session or world check comes first.
void expectReadyGuards(const Answers& answers, bool sessionAnswers) {
    std::set<std::string> seen;
    for (const auto& [name, answer] : answers) {
        seen.insert(name);
        auto expected = std::pair{NetworkRequestOutcome::NOT_INITIALIZED, std::string("Initialize WEX first")};
        if (sessionAnswers && SESSION_ANSWERS.count(name)) expected = SESSION_ANSWERS.at(name);
        // A guard must answer before the call returns, so the future has to be ready without any
        // worker having run.
        EXPECT_TRUE(answer.ready) << name;
        EXPECT_FALSE(answer.hasPayload) << name;
        EXPECT_EQ(answer.outcome, expected.first) << name;
        EXPECT_EQ(answer.message, expected.second) << name;
    }
    // The loop would also pass over an empty list, so two names are looked up to show that they
    // were really asked.
    EXPECT_TRUE(seen.count("get_feature_response_by_machine_id"));
    EXPECT_TRUE(seen.count("get_bff"));
}

}  // namespace

TEST(PublicInterface, EveryRequestOnAnEmptySlotAnswersNotInitialized) {
    // The slot is shared by the whole test process, so it is emptied first to keep the result
    // independent of what ran before.
    shutdown_qavra_network();
    const auto answers = askEveryFreeFunction();
    // A request added to the interface list has to raise this number as well. The comparison also
    // catches requests that IsRequest fails to recognise.
    EXPECT_EQ(answers.size(), EXPECTED_REQUEST_COUNT);
    expectReadyGuards(answers, false);
    const auto login = read(log_in_with_email_and_password("rider@example.test", "pw", LoginOptions{}, "client"));
    EXPECT_EQ(login.outcome, NetworkRequestOutcome::NOT_INITIALIZED);
    EXPECT_EQ(login.message, "Initialize WEX first");
}

// Creates a client without initialising it and without touching the shared slot, so what answers
// is the client's own guards rather than the check for a missing client.
TEST(PublicInterface, EveryRequestOfAnUninitialisedClientAnswersItsGuard) {
    NetworkClient client("");
    const auto answers = askEveryMethod(client);
    EXPECT_EQ(answers.size(), EXPECTED_REQUEST_COUNT);
    expectReadyGuards(answers, true);
}

TEST(PublicInterface, CallsWithoutAServiceAnswerWithoutEffect) {
    shutdown_qavra_network();
    Motion motion;
    // Any value other than the default would do: it shows that a false result leaves the caller's
    // object unchanged.
    motion.gyroX = 7;
    EXPECT_FALSE(motion_data(motion));
    EXPECT_EQ(motion.gyroX, 7);
    // The same call answers differently at the two levels: the free function finds no client and
    // reports NOT_INITIALIZED, while the method on an existing client, called further down, gets
    // as far as the session check and reports NOT_LOGGED_IN.
    EXPECT_EQ(send_player_state(1, PlayerState()), NetworkRequestOutcome::NOT_INITIALIZED);
    EXPECT_FALSE(is_logged_in());
    EXPECT_EQ(world_time(), 0);
    EXPECT_EQ(get_public_id(), "");
    EXPECT_EQ(get_session_id(), "");
    // Returns nothing, so the test merely shows that the call comes back without a service.
    send_analytics_event("ErrorLog: HLM04", {});

    NetworkClient client("");
    EXPECT_EQ(client.sendPlayerState(1, PlayerState()), NetworkRequestOutcome::NOT_LOGGED_IN)
        << "outside a session, before anything about the UDP client";
    // These calls show that the first guard differs from method to method: pairing, player id,
    // login and initialisation are reported for the same untouched client.
    EXPECT_EQ(client.sendGamePacket("x", true), NetworkRequestOutcome::NOT_PAIRED_TO_PHONE);
    EXPECT_EQ(client.setTeleportingAllowed(true), NetworkRequestOutcome::NO_PLAYER_ID_YET);
    EXPECT_EQ(client.unsubscribeFromSegment(5), NetworkRequestOutcome::NOT_LOGGED_IN);
    EXPECT_EQ(client.connectLanExerciseDevice(1, std::chrono::seconds(1), std::chrono::seconds(1), Optional<bool>()),
              NetworkRequestOutcome::NOT_INITIALIZED);
    EXPECT_FALSE(client.isLoggedIn());
    EXPECT_EQ(client.getSessionId(), "");
    // 0 stands for no player id yet.
    EXPECT_EQ(client.getPlayerId(), 0);
    EXPECT_FALSE(client.getAuthHeader().has_value());
}

TEST(PublicInterface, ClientFreeHelpersWorkBeforeInitialisation) {
    shutdown_qavra_network();
    EXPECT_EQ(to_iso_8601(0), "1970-01-01T00:00:00Z");
    // 1577836800 is 18262 days of 86400 seconds: 50 years of 365 days plus 12 leap days.
    EXPECT_EQ(to_iso_8601(1577836800), "2020-01-01T00:00:00Z");
    EXPECT_EQ(from_iso_8601("2020-01-01T00:00:00Z"), 1577836800);
    // This literal has to change together with the library's version.
    EXPECT_EQ(get_version(), "3.83.8");
    // Both calls must give the same address, which shows that the reference leads to one lasting
    // string and not to one built per call.
    EXPECT_EQ(&get_version(), &get_version());
}

TEST(PublicInterface, ValidatesPropertiesLocally) {
    struct Case {
        ProfileProperties property;
        std::string value;
        ValidationErrorCode expected;
    };
    // 256 characters is over the limit of all four named properties. The text has neither an @ nor
    // a digit, yet email and password report it as too long and not as invalid, so length is
    // judged before form.
    const std::string longText(256, 'a');
    for (const auto& [property, value, expected] :
         std::vector<Case>{{ProfileProperties::EMAIL, "a@b.c", ValidationErrorCode::EMAIL_TOO_SHORT},
                           {ProfileProperties::EMAIL, "rider@example.test", ValidationErrorCode::NONE},
                           {ProfileProperties::EMAIL, "rider@example.t3", ValidationErrorCode::EMAIL_INVALID},
                           {ProfileProperties::EMAIL, "ri der@example.test", ValidationErrorCode::EMAIL_INVALID},
                           {ProfileProperties::EMAIL, longText, ValidationErrorCode::EMAIL_TOO_LONG},
                           {ProfileProperties::PASSWORD, "abcdefgh", ValidationErrorCode::PASSWORD_INVALID},
                           {ProfileProperties::PASSWORD, "abcd1234", ValidationErrorCode::NONE},
                           {ProfileProperties::PASSWORD, "abc 1234", ValidationErrorCode::PASSWORD_INVALID},
                           {ProfileProperties::PASSWORD, "abc1234", ValidationErrorCode::PASSWORD_TOO_SHORT},
                           {ProfileProperties::PASSWORD, longText, ValidationErrorCode::PASSWORD_TOO_LONG},
                           {ProfileProperties::FIRST_NAME, "", ValidationErrorCode::FIRST_NAME_TOO_SHORT},
                           {ProfileProperties::FIRST_NAME, longText, ValidationErrorCode::FIRST_NAME_TOO_LONG},
                           {ProfileProperties::LAST_NAME, "", ValidationErrorCode::LAST_NAME_TOO_SHORT},
                           {ProfileProperties::LAST_NAME, longText, ValidationErrorCode::LAST_NAME_TOO_LONG},
                           {static_cast<ProfileProperties>(4), "", ValidationErrorCode::NONE}}) {
        EXPECT_EQ(validate_property(property, value), expected) << value;
    }
}

TEST(PublicInterface, ParsesTheAccountServiceValidationErrors) {
    // Builds one error block: a marker, the parameter name and the code, each in brackets and each
    // ended by a carriage return without a line feed.
    const auto block = [](const std::string& name, const std::string& code) {
        return "[PARAMETER]\r[" + name + "]\r[" + code + "]\r";
    };
    struct Case {
        std::string message;
        std::list<ValidationErrorCode> expected;
    };
    // Messages without a usable block give a single UNKNOWN and not an empty list; this includes
    // the last row, whose name and code lines are a lone closing bracket. In the fifth row an
    // unknown code stands before a known one: the unknown one is dropped and LAST_NAME_TOO_LONG
    // alone remains.
    for (const auto& [message, expected] :
         std::vector<Case>{{"", {ValidationErrorCode::UNKNOWN}},
                           {"no parameters here", {ValidationErrorCode::UNKNOWN}},
                           {block("email", "email_invalid") + block("password", "password_too_short"),
                            {ValidationErrorCode::EMAIL_INVALID, ValidationErrorCode::PASSWORD_TOO_SHORT}},
                           {block("password", "password_mismatch"), {ValidationErrorCode::PASSWORD_MISMATCH}},
                           {block("x", "no_such_code") + block("lastName", "last_name_too_long"),
                            {ValidationErrorCode::LAST_NAME_TOO_LONG}},
                           {"[PARAMETER]\r]\r]\r", {ValidationErrorCode::UNKNOWN}}}) {
        // List equality also compares order, so codes must come out in the order of their blocks.
        EXPECT_EQ(parse_validation_error_message(message), expected) << message;
    }
}
