/*
 * Lists the library's public functions once, as rows of a macro table, and supplies the
 * preprocessor helpers that turn a row's parameter types into code. Code that uses the table
 * defines a row macro with a variadic tail and hands its name to QAVRA_NETWORK_API, which expands
 * it once per row. Inside the row macro, QAVRA_API_PARAMS writes the parameter list and
 * QAVRA_API_ARGS the arguments of the forwarding call. Both count the types, then pick a helper by
 * that count. They share the names p1 to p6, so both must get the same type list.
 */
#pragma once
// The one list of the library's forwarded public functions. Each row: free function, method of NetworkClient
// and NetworkClientImpl, result, the answer while its service is missing, then the parameter types in order.
// Answers: INIT 2 "Initialize WEX first"; LOGIN 3 "Log in first"; PROFILE 5 (a future: "Get my profile first");
// WORLD 6 "Join world first"; PAIRED 12; UDP_STOPPED 10; DEFAULT false, zero, empty or nothing; OWN: the client
// serves it itself.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <json/value.h>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "QavraNetwork/ConnectivityInfo.h"
#include "QavraNetwork/LanguageType.h"
#include "QavraNetwork/LocalDeviceRecords.h"
#include "QavraNetwork/Model.h"
#include "QavraNetwork/NetworkClientOptions.h"
#include "QavraNetwork/NetworkRequestOutcome.h"
#include "QavraNetwork/NetworkResponse.h"
#include "QavraNetwork/Optional.h"
#include "QavraNetwork/Records.h"
#include "QavraNetwork/ResourceInfo.h"
#include "achievement_service.pb.h"
#include "activities.pb.h"
#include "assets.pb.h"
#include "automation.pb.h"
#include "broadcasting.pb.h"
#include "club-service.pb.h"
#include "coach_service.pb.h"
#include "feature_gate_access_decision.pb.h"
#include "fitness_service.pb.h"
#include "membership_plans.pb.h"
#include "membership_state.pb.h"
#include "player_playback.pb.h"
#include "power-curve-service.pb.h"
#include "private_events.pb.h"
#include "profiles.pb.h"
#include "qavra_experimentation_protocol.pb.h"
#include "qavra_protocol.pb.h"
#include "race_results.pb.h"
#include "route_results_service.pb.h"
#include "routes.pb.h"
#include "scoring_service.pb.h"
#include "worlds.pb.h"

namespace qavra_network {

// The LAN exercise-device callbacks run on the LAN service's own thread, one call at a time. Registering one
// (register_lan_exercise_device_status_callback, register_lan_exercise_device_message_received_callback) returns only
// once the callback it replaces has finished the call it is in, so the game may free what that one used; called from
// inside a callback it returns at once. So a callback must never wait on a thread that may be registering a LAN
// callback at that moment, nor on one that is initialising the library again, shutting it down or destroying its
// client (those wait for the service's thread too): each would wait for the other for ever. A callback may itself
// register, connect, disconnect and send; anything that needs another of the game's threads, it hands over without
// waiting for it.
using LanExerciseDeviceMessageCallback =
    std::function<void(const LanExerciseDeviceInfo&, const std::vector<uint8_t>&)>;
using LanExerciseDeviceStatusCallback = std::function<void(const LanExerciseDeviceInfo&)>;
using TelemetryJsonProvider = std::function<Json::Value(std::chrono::seconds)>;

}  // namespace qavra_network

// clang-format off
#define QAVRA_NETWORK_API(X) \
    X(initialize_telemetry, initializeTelemetry, void, OWN) \
    X(update_telemetry_sample_interval, updateTelemetrySampleInterval, bool, OWN, std::chrono::seconds) \
    X(register_telemetry_json, registerTelemetryJson, bool, OWN, const std::string&, const TelemetryJsonProvider&) \
    X(deregister_telemetry_json, deregisterTelemetryJson, bool, OWN, const std::string&) \
    X(set_language, setLanguageType, void, OWN, LanguageType) \
    X(set_ride_id, setRideId, void, OWN, const std::string&) \
    X(clear_ride_id, clearRideId, void, OWN) \
    X(set_activity_id, setActivityId, void, OWN, long long) \
    X(clear_activity_id, clearActivityId, void, OWN) \
    X(get_public_id, getPublicId, std::string, OWN) \
    X(get_auth_header, getAuthHeader, std::optional<std::string>, OWN) \
    X(get_economy_config, getEconomyConfig, qavra::protobuf::EconomyConfig, OWN) \
    X(get_resource_info, getResourceInfo, ResourceInfo, OWN) \
    X(network_time, networkTime, long, OWN) \
    X(get_connection_quality, getConnectionQuality, double, OWN) \
    X(get_connection_metrics, getConnectionMetrics, void, OWN, ConnectivityInfo&) \
    X(send_player_state, sendPlayerState, NetworkRequestOutcome, OWN, long long, const qavra::protobuf::PlayerState&) \
    X(set_teleporting_allowed, setTeleportingAllowed, NetworkRequestOutcome, OWN, bool) \
    X(set_video_ready_to_save, setVideoReadyToSave, NetworkRequestOutcome, OWN, bool) \
    X(is_paired_to_phone, isPairedToPhone, bool, OWN) \
    X(send_rider_list_entries, sendRiderListEntries, NetworkRequestOutcome, OWN, const std::list<qavra::protobuf::RiderListEntry>&) \
    X(send_player_profile, sendPlayerProfile, NetworkRequestOutcome, OWN, const qavra::protobuf::PlayerProfile&) \
    X(send_automation_response, sendAutomationResponse, NetworkRequestOutcome, OWN, const qavra::protobuf::AutomationResponse&) \
    X(send_set_power_up_command, sendSetPowerUpCommand, NetworkRequestOutcome, OWN, const std::string&, const std::string&, const std::string&, int) \
    X(send_activate_power_up_command, sendActivatePowerUpCommand, NetworkRequestOutcome, OWN, int, uint32_t) \
    X(send_clear_power_up_command, sendClearPowerUpCommand, NetworkRequestOutcome, OWN) \
    X(send_social_player_action, sendSocialPlayerAction, NetworkRequestOutcome, OWN, const qavra::protobuf::SocialPlayerAction&) \
    X(send_mobile_alert, sendMobileAlert, NetworkRequestOutcome, OWN, const qavra::protobuf::MobileAlert&) \
    X(send_mobile_alert_cancel_command, sendMobileAlertCancelCommand, NetworkRequestOutcome, OWN, const qavra::protobuf::MobileAlert&) \
    X(send_ble_peripheral_request, sendBlePeripheralRequest, NetworkRequestOutcome, OWN, const qavra::protobuf::BLEPeripheralRequest&) \
    X(send_image_to_mobile_app, sendImageToMobileApp, NetworkRequestOutcome, OWN, const std::string&, const std::string&) \
    X(send_video_chunk_to_mobile_app, sendVideoChunkToMobileApp, NetworkRequestOutcome, OWN, const std::string&, unsigned long, unsigned long, const std::string&) \
    X(send_customize_action_button_command, sendCustomizeActionButtonCommand, NetworkRequestOutcome, OWN, uint32_t, uint32_t, const std::string&, const std::string&, bool) \
    X(send_default_activity_name_command, sendDefaultActivityNameCommand, NetworkRequestOutcome, OWN, const std::string&) \
    X(send_game_packet, sendGamePacket, NetworkRequestOutcome, OWN, const std::string&, bool) \
    X(pop_phone_to_game_command, popPhoneToGameCommand, bool, OWN, std::shared_ptr<const qavra::protobuf::PhoneToGameCommand>&) \
    X(motion_data, motionData, bool, OWN, Motion&) \
    X(pop_server_to_client, popServerToClient, bool, OWN, std::shared_ptr<const qavra::protobuf::ServerToClient>&) \
    X(pop_player_id_with_updated_profile, popPlayerIdWithUpdatedProfile, bool, OWN, long long&) \
    X(pop_world_attribute, popWorldAttribute, bool, OWN, std::shared_ptr<const qavra::protobuf::WorldAttribute>&) \
    X(world_time, worldTime, int64_t, OWN) \
    X(round_trip_latency_in_milliseconds, roundTripLatencyInMilliseconds, int64_t, OWN) \
    X(return_to_home, returnToHome, void, OWN) \
    X(get_late_join_information, getLateJoinInformation, NetworkResponseFuture<qavra::protobuf::LateJoinInformation>, OWN, long long) \
    X(register_lan_exercise_device_message_received_callback, registerLanExerciseDeviceMessageReceivedCallback, void, OWN, const LanExerciseDeviceMessageCallback&) \
    X(register_lan_exercise_device_status_callback, registerLanExerciseDeviceStatusCallback, void, OWN, const LanExerciseDeviceStatusCallback&) \
    X(start_scanning_for_lan_exercise_device_network_services, startScanningForLanExerciseDevices, bool, OWN) \
    X(stop_scanning_for_lan_exercise_device_network_services, stopScanningForLanExerciseDevices, void, OWN) \
    X(connect_lan_exercise_device, connectLanExerciseDevice, NetworkRequestOutcome, OWN, uint32_t, std::chrono::seconds, std::chrono::seconds, Optional<bool>) \
    X(disconnect_lan_exercise_device, disconnectLanExerciseDevice, NetworkRequestOutcome, OWN, uint32_t) \
    X(send_message_to_lan_exercise_device, sendMessageToLanExerciseDevice, NetworkRequestOutcome, OWN, uint32_t, const std::vector<uint8_t>&) \
    X(configure_vop_server, configureVopServer, void, OWN, const VopServerConfig&) \
    X(pop_vop_client_event, popVopClientEvent, bool, OWN, VopClientEvent&) \
    X(push_vop_server_event, pushVopServerEvent, void, OWN, const VopServerEvent&) \
    X(log_in_with_email_and_password, logInWithEmailAndPassword, NetworkResponseFuture<std::string>, OWN, const std::string&, const std::string&, const std::vector<std::string>&, const LoginOptions&, const std::string&) \
    X(log_in_with_access_token_json, logInWithOauth2Credentials, NetworkResponseFuture<std::string>, OWN, const std::string&, const std::vector<std::string>&, const LoginOptions&, const std::string&) \
    X(log_in, logIn, NetworkResponseFuture<std::string>, OWN, const std::string&, const std::string&, const std::string&, const std::vector<std::string>&, const LoginOptions&, const std::string&) \
    X(log_out, logOut, NetworkResponseFuture<std::string>, OWN) \
    X(is_logged_in, isLoggedIn, bool, OWN) \
    X(reset_password, resetPassword, NetworkResponseFuture<void>, OWN, const std::string&) \
    X(reset_credentials, resetCredentials, void, OWN) \
    X(create_user, createUser, NetworkResponseFuture<void>, OWN, const std::string&, const std::string&, const std::string&, const std::string&, bool) \
    X(consume_feature_gate_update, consumeFeatureGateUpdate, bool, OWN, std::unordered_set<std::string>&) \
    X(my_profile, myProfile, NetworkResponseFuture<qavra::protobuf::PlayerProfile>, OWN) \
    X(profile, profile, NetworkResponseFuture<qavra::protobuf::PlayerProfile>, OWN, const std::string&) \
    X(profile, profile, NetworkResponseFuture<qavra::protobuf::PlayerProfile>, OWN, long long, bool) \
    X(profiles, profiles, NetworkResponseFuture<qavra::protobuf::PlayerProfiles>, OWN, const std::unordered_set<long long>&) \
    X(my_profile_entitlements, myProfileEntitlements, NetworkResponseFuture<qavra::protobuf::ProfileEntitlements>, OWN) \
    X(update_profile, updateProfile, NetworkResponseFuture<void>, OWN, bool, const qavra::protobuf::PlayerProfile&, bool) \
    X(update_profile_concurrent, updateProfileConcurrent, NetworkResponseFuture<void>, OWN, bool, const qavra::protobuf::PlayerProfile&, bool) \
    X(save_profile_reminders, saveProfileReminders, NetworkResponseFuture<void>, OWN, const qavra::protobuf::PlayerProfile&) \
    X(redeem_coupon, redeemCoupon, NetworkResponseFuture<qavra::protobuf::RedeemCouponResponse>, OWN, const std::string&) \
    X(save_activity, saveActivity, NetworkResponseFuture<long long>, OWN, const qavra::protobuf::Activity&, bool, const std::string&) \
    X(get_activity, getActivity, NetworkResponseFuture<qavra::protobuf::Activity>, OWN, long long, long long, bool) \
    X(get_activities, getActivities, NetworkResponseFuture<qavra::protobuf::ActivityList>, OWN, long long, Optional<long long>, Optional<long long>, bool) \
    X(delete_activity, deleteActivity, NetworkResponseFuture<void>, OWN, long long, long long) \
    X(soft_delete_activity, softDeleteActivity, NetworkResponseFuture<long long>, OWN, const qavra::protobuf::Activity&, const std::string&) \
    X(get_recoverable_activity, getRecoverableActivity, NetworkResponseFuture<model::RecoverableActivityResponse>, OWN, long long, qavra::protobuf::Sport) \
    X(recover_activity, recoverActivity, NetworkResponseFuture<void>, OWN, long long, long long) \
    X(dismiss_activity_recovery, dismissActivityRecovery, NetworkResponseFuture<void>, OWN, long long, long long) \
    X(save_activity_image, saveActivityImage, NetworkResponseFuture<long long>, OWN, long long, const qavra::protobuf::ActivityImage&, const std::string&) \
    X(get_activity_image, getActivityImage, NetworkResponseFuture<qavra::protobuf::ActivityImage>, OWN, long long, long long, long long) \
    X(delete_activity_image, deleteActivityImage, NetworkResponseFuture<void>, OWN, long long, long long, long long) \
    X(get_url_to_upload_media, getUrlToUploadMedia, NetworkResponseFuture<qavra::protobuf::ActivityMediaSaveResult>, OWN, long long, long long, const std::string&) \
    X(create_activity_kudos, createActivityKudos, NetworkResponseFuture<long long>, OWN, long long, long long, uint32_t) \
    X(save_segment_result, saveSegmentResult, NetworkResponseFuture<long long>, OWN, const qavra::protobuf::SegmentResult&) \
    X(get_segment_result, getSegmentResult, NetworkResponseFuture<qavra::protobuf::SegmentResult>, OWN, long long) \
    X(query_segment_results, querySegmentResults, NetworkResponseFuture<qavra::protobuf::SegmentResults>, OWN, long long, long long, const std::string&, const std::string&, bool) \
    X(query_segment_results, querySegmentResults, NetworkResponseFuture<qavra::protobuf::SegmentResults>, OWN, long long, long long, long long, bool) \
    X(query_segment_results, querySegmentResults, NetworkResponseFuture<qavra::protobuf::SegmentResults>, OWN, long long, long long, long long, bool, long long) \
    X(query_segment_ride_stats, querySegmentRideStats, NetworkResponseFuture<qavra::protobuf::SegmentRideStats>, OWN, long long, qavra::protobuf::Sport) \
    X(subscribe_to_segment_and_get_leaderboard, subscribeToSegmentAndGetLeaderboard, NetworkResponseFuture<qavra::protobuf::SegmentResults>, OWN, long long) \
    X(unsubscribe_from_segment, unsubscribeFromSegment, NetworkRequestOutcome, OWN, long long) \
    X(get_segment_jersey_leaders, getSegmentJerseyLeaders, NetworkResponseFuture<qavra::protobuf::SegmentResults>, OWN) \
    X(get_available_power_curve_years, getAvailablePowerCurveYears, NetworkResponseFuture<qavra::protobuf::powercurve::aggregation::AvailableYearsMsg>, OWN) \
    X(get_best_efforts_power_curve_by_year, getBestEffortsPowerCurveByYear, NetworkResponseFuture<qavra::protobuf::powercurve::aggregation::PowerCurveAggregationMsg>, OWN, int) \
    X(get_best_efforts_power_curve_by_days, getBestEffortsPowerCurveByDays, NetworkResponseFuture<qavra::protobuf::powercurve::aggregation::PowerCurveAggregationMsg>, OWN, PowerCurveAggregationDays) \
    X(get_best_efforts_power_curve_from_all_time, getBestEffortsPowerCurveFromAllTime, NetworkResponseFuture<qavra::protobuf::powercurve::aggregation::PowerCurveAggregationMsg>, OWN) \
    X(get_power_curve_profile, getPowerCurveProfile, NetworkResponseFuture<qavra::protobuf::powercurve::aggregation::PowerCurveProfileMsg>, OWN) \
    X(get_event, getEvent, NetworkResponseFuture<qavra::protobuf::EventProtobuf>, OWN, long long) \
    X(get_events_in_interval, getEventsInInterval, NetworkResponseFuture<qavra::protobuf::EventsProtobuf>, OWN, const std::string&, const std::string&, int) \
    X(get_events, getEvents, NetworkResponseFuture<qavra::protobuf::EventsProtobuf>, OWN, const model::EventsSearch&) \
    X(get_my_events, getMyEvents, NetworkResponseFuture<qavra::protobuf::EventsProtobuf>, OWN, const model::BaseEventsSearch&) \
    X(get_event_subgroup, getEventSubgroup, NetworkResponseFuture<qavra::protobuf::EventSubgroupProtobuf>, OWN, long long) \
    X(get_event_subgroup_entrants, getEventSubgroupEntrants, NetworkResponseFuture<qavra::protobuf::PlayerProfiles>, OWN, qavra::protobuf::EventParticipation, long long, uint32_t) \
    X(signup_for_event_subgroup, signupForEventSubgroup, NetworkResponseFuture<model::EventSignupResponse>, OWN, long long) \
    X(remove_signup_for_event, removeSignupForEvent, NetworkResponseFuture<bool>, OWN, long long) \
    X(register_for_event_subgroup, registerForEventSubgroup, NetworkResponseFuture<bool>, OWN, long long) \
    X(remove_registration_for_event, removeRegistrationForEvent, NetworkResponseFuture<bool>, OWN, long long) \
    X(create_subgroup_registration, createSubgroupRegistration, NetworkResponseFuture<bool>, OWN, long long) \
    X(create_subgroup_signup, createSubgroupSignup, NetworkResponseFuture<model::EventSignupResponse>, OWN, long long) \
    X(delete_subgroup_registration, deleteSubgroupRegistration, NetworkResponseFuture<bool>, OWN, long long) \
    X(delete_subgroup_signup, deleteSubgroupSignup, NetworkResponseFuture<bool>, OWN, long long) \
    X(save_goal, saveGoal, NetworkResponseFuture<qavra::protobuf::Goal>, OWN, const qavra::protobuf::Goal&) \
    X(get_goals, getGoals, NetworkResponseFuture<qavra::protobuf::Goals>, OWN, long long) \
    X(remove_goal, removeGoal, NetworkResponseFuture<void>, OWN, long long, long long) \
    X(add_followee, addFollowee, NetworkResponseFuture<qavra::protobuf::SocialNetworkStatus>, OWN, long long, long long, bool, qavra::protobuf::ProfileFollowStatus) \
    X(get_followees, getFollowees, NetworkResponseFuture<qavra::protobuf::PlayerSocialNetwork>, OWN, long long, bool) \
    X(get_followees, getFollowees, NetworkResponseFuture<qavra::protobuf::PlayerSocialNetwork>, OWN, long long, long long, bool) \
    X(remove_followee, removeFollowee, NetworkResponseFuture<void>, OWN, long long, long long) \
    X(update_follower, updateFollower, NetworkResponseFuture<qavra::protobuf::SocialNetworkStatus>, OWN, long long, long long, bool, qavra::protobuf::ProfileFollowStatus) \
    X(get_followers, getFollowers, NetworkResponseFuture<qavra::protobuf::PlayerSocialNetwork>, OWN, long long, bool) \
    X(get_followers, getFollowers, NetworkResponseFuture<qavra::protobuf::PlayerSocialNetwork>, OWN, long long, long long, bool) \
    X(remove_follower, removeFollower, NetworkResponseFuture<void>, OWN, long long, long long) \
    X(get_notifications, getNotifications, NetworkResponseFuture<qavra::protobuf::Notifications>, OWN) \
    X(update_notification_read_status, updateNotificationReadStatus, NetworkResponseFuture<void>, OWN, long long, long, bool) \
    X(send_mixpanel_event, sendMixpanelEvent, NetworkResponseFuture<void>, OWN, const std::string&, const std::vector<std::string>&) \
    X(sign_urls, signUrls, NetworkResponseFuture<std::vector<std::string>>, OWN, const std::string&, const std::vector<std::string>&) \
    X(fetch_drop_in_world_list, fetchDropInWorldList, NetworkResponseFuture<qavra::protobuf::DropInWorldList>, OWN) \
    X(fetch_worlds_counts_and_capacities, fetchWorldsCountsAndCapacities, NetworkResponseFuture<qavra::protobuf::DropInWorldList>, OWN) \
    X(latest_player_state, latestPlayerState, NetworkResponseFuture<qavra::protobuf::PlayerState>, OWN, long long, long long) \
    X(save_world_attribute, saveWorldAttribute, NetworkResponseFuture<long long>, OWN, qavra::protobuf::WorldAttribute&) \
    X(save_time_crossing_start_line, saveTimeCrossingStartLine, NetworkResponseFuture<void>, OWN, long long, const qavra::protobuf::CrossingStartingLineProto&) \
    X(fetch_upcoming_workouts, fetchUpcomingWorkouts, NetworkResponseFuture<std::vector<model::WorkoutsFromPartner>>, OWN, int) \
    X(fetch_workout, fetchWorkout, NetworkResponseFuture<std::string>, OWN, model::WorkoutPartnerEnum, const std::string&) \
    X(create_workout, createWorkout, NetworkResponseFuture<qavra::protobuf::HFileProto>, OWN, const std::string&, qavra::protobuf::Sport, const std::string&) \
    X(edit_workout, editWorkout, NetworkResponseFuture<void>, OWN, const std::string&, const std::string&, qavra::protobuf::Sport, const std::string&) \
    X(delete_workout, deleteWorkout, NetworkResponseFuture<void>, OWN, const std::string&) \
    X(workout_started, workoutStarted, NetworkResponseFuture<void>, OWN, WorkoutStartData) \
    X(workout_finished, workoutFinished, NetworkResponseFuture<void>, OWN, WorkoutFinishData) \
    X(fetch_workout_schedules, fetchWorkoutSchedules, NetworkResponseFuture<Json::Value>, OWN) \
    X(fetch_for_you_carousel, fetchForYouCarousel, NetworkResponseFuture<Json::Value>, OWN) \
    X(get_feature_response, getFeatureResponse, NetworkResponseFuture<qavra::protobuf::experimentation::FeatureResponse>, OWN, const qavra::protobuf::experimentation::FeatureRequest&) \
    X(get_feature_response_by_machine_id, getFeatureResponseByMachineId, NetworkResponseFuture<qavra::protobuf::experimentation::FeatureResponse>, OWN, const qavra::protobuf::experimentation::FeatureRequest&) \
    X(send_analytics_event, sendAnalyticsEvent, void, OWN, const std::string&, const std::vector<std::string>&) \
    X(get, get, NetworkResponseFuture<std::string>, OWN, const std::string&) \
    X(get_json, getJson, NetworkResponseFuture<Json::Value>, OWN, const std::string&) \
    X(get_json_auth_url, getJsonAuthUrl, NetworkResponseFuture<Json::Value>, OWN, const std::string&) \
    X(upload_receipt, uploadReceipt, NetworkResponseFuture<long long>, OWN, qavra::protobuf::InAppPurchaseReceipt&) \
    X(list_player_types, listPlayerTypes, NetworkResponseFuture<std::vector<model::PlayerType>>, OWN) \
    X(list_hfiles, listHFiles, NetworkResponseFuture<qavra::protobuf::HFilesProto>, OWN, const std::string&) \
    X(download_hfile, downloadHFile, NetworkResponseFuture<std::string>, OWN, long long) \
    X(create_hfile, createHFile, NetworkResponseFuture<qavra::protobuf::HFileProto>, OWN, const qavra::protobuf::HFileProto&) \
    X(create_hfile_gzip, createHFileGzip, NetworkResponseFuture<qavra::protobuf::HFileProto>, OWN, const std::string&, const std::string&, const std::string&) \
    X(update_hfile, updateHFile, NetworkResponseFuture<void>, OWN, const qavra::protobuf::HFileProto&) \
    X(erase_hfile, eraseHFile, NetworkResponseFuture<void>, OWN, long long) \
    X(save_user_game_storage_attributes, saveUserGameStorageAttributes, NetworkResponseFuture<std::vector<char>>, OWN, const std::vector<char>&) \
    X(delete_user_game_storage_attributes, deleteUserGameStorageAttributes, NetworkResponseFuture<std::vector<char>>, OWN, long long, const std::vector<UserGameStorageAttributeKey>&) \
    X(fetch_user_game_storage_attributes, fetchUserGameStorageAttributes, NetworkResponseFuture<std::vector<char>>, OWN, long long, const std::vector<UserGameStorageAttributeKey>&) \
    X(private_event_feed, privateEventFeed, NetworkResponseFuture<qavra::protobuf::PrivateEventFeedListProto>, OWN, long long, long long, Optional<qavra::protobuf::EventInviteStatusProto>, bool) \
    X(get_private_event, getPrivateEvent, NetworkResponseFuture<qavra::protobuf::PrivateEventProto>, OWN, long long) \
    X(accept_private_event_invitation, acceptPrivateEventInvitation, NetworkResponseFuture<void>, OWN, long long) \
    X(reject_private_event_invitation, rejectPrivateEventInvitation, NetworkResponseFuture<void>, OWN, long long) \
    X(list_my_clubs, listMyClubs, NetworkResponseFuture<qavra::protobuf::club::Clubs>, OWN, Optional<qavra::protobuf::club::Membership_Status>, Optional<int>, Optional<int>) \
    X(my_active_club, myActiveClub, NetworkResponseFuture<qavra::protobuf::club::ClubWithMembership>, OWN) \
    X(set_my_active_club, setMyActiveClub, NetworkResponseFuture<void>, OWN, const qavra::protobuf::club::UUID&) \
    X(reset_my_active_club, resetMyActiveClub, NetworkResponseFuture<void>, OWN) \
    X(unlock_achievements, unlockAchievements, NetworkResponseFuture<void>, OWN, const qavra::protobuf::achievement::AchievementUnlockRequest&) \
    X(get_achievements, getAchievements, NetworkResponseFuture<qavra::protobuf::achievement::Achievements>, OWN) \
    X(get_route_completion_achievements, getRouteCompletionAchievements, NetworkResponseFuture<qavra::protobuf::achievement::LoadPlayerRouteCompletionAchievementsResponse>, OWN) \
    X(unlock_route_completion_achievements, unlockRouteCompletionAchievements, NetworkResponseFuture<void>, OWN, const qavra::protobuf::achievement::RouteCompletionAchievementUnlockRequest&) \
    X(create_race_result_entry, createRaceResultEntry, NetworkResponseFuture<void>, OWN, const qavra::protobuf::RaceResultEntrySaveRequest&) \
    X(get_subgroup_race_result, getSubgroupRaceResult, NetworkResponseFuture<qavra::protobuf::RaceResult>, OWN, long long, Optional<int>, Optional<int>) \
    X(get_event_race_result, getEventRaceResult, NetworkResponseFuture<qavra::protobuf::RaceResult>, OWN, long long, Optional<int>, Optional<int>) \
    X(get_subgroup_race_result_summary, getSubgroupRaceResultSummary, NetworkResponseFuture<qavra::protobuf::RaceResultSummary>, OWN, long long) \
    X(get_event_race_result_summary, getEventRaceResultSummary, NetworkResponseFuture<qavra::protobuf::RaceResultSummary>, OWN, long long) \
    X(save_route_result, saveRouteResult, NetworkResponseFuture<void>, OWN, const qavra::protobuf::routeresults::RouteResultSaveRequest&) \
    X(get_routes, getRoutes, NetworkResponseFuture<qavra::protobuf::routes::RoutesList>, OWN) \
    X(get_road_data, getRoadData, NetworkResponseFuture<std::string>, OWN, const std::string&, long long) \
    X(get_my_playbacks, getMyPlaybacks, NetworkResponseFuture<qavra::protobuf::playback::PlaybackMetadataList>, OWN, long long, qavra::protobuf::playback::SegmentType) \
    X(get_my_playback_pr, getMyPlaybackPr, NetworkResponseFuture<qavra::protobuf::playback::PlaybackMetadata>, OWN, long long, uint64_t, uint64_t, qavra::protobuf::playback::SegmentType) \
    X(get_my_playback_latest, getMyPlaybackLatest, NetworkResponseFuture<qavra::protobuf::playback::PlaybackMetadata>, OWN, long long, uint64_t, uint64_t, qavra::protobuf::playback::SegmentType) \
    X(get_playback_pr, getPlaybackPr, NetworkResponseFuture<qavra::protobuf::playback::PlaybackMetadata>, OWN, long long, long long, uint64_t, uint64_t, qavra::protobuf::playback::SegmentType) \
    X(save_playback, savePlayback, NetworkResponseFuture<std::string>, OWN, const qavra::protobuf::playback::PlaybackData&) \
    X(delete_playback, deletePlayback, NetworkResponseFuture<void>, OWN, const std::string&) \
    X(get_playback_data, getPlaybackData, NetworkResponseFuture<qavra::protobuf::playback::PlaybackData>, OWN, const qavra::protobuf::playback::PlaybackMetadata&) \
    X(get_playback_settings, getPlaybackSettings, NetworkResponseFuture<qavra::protobuf::playback::PlayerPlaybackSettings>, OWN) \
    X(set_playback_settings, setPlaybackSettings, NetworkResponseFuture<void>, OWN, const qavra::protobuf::playback::PlayerPlaybackSettings&) \
    X(get_firmware_release, getFirmwareRelease, NetworkResponseFuture<model::FirmwareRelease>, OWN, const std::string&, const std::string&) \
    X(get_all_firmware_releases, getAllFirmwareReleases, NetworkResponseFuture<std::vector<model::FirmwareReleaseInfo>>, OWN, const std::string&) \
    X(get_firmware_updates, getFirmwareUpdates, NetworkResponseFuture<std::vector<model::FirmwareRelease>>, OWN, const std::vector<model::FirmwareRequest>&) \
    X(send_device_diagnostics, sendDeviceDiagnostics, NetworkResponseFuture<void>, OWN, const std::string&, const std::string&, const std::vector<uint8_t>&) \
    X(challenge_device, challengeDevice, NetworkResponseFuture<std::vector<uint8_t>>, OWN, const std::vector<uint8_t>&) \
    X(fetch_asset_manifest, fetchAssetManifest, NetworkResponseFuture<qavra::protobuf::assets::AssetManifest>, OWN, const std::optional<std::string>&) \
    X(get_asset_manifest_hash, getAssetManifestHash, NetworkResponseFuture<qavra::protobuf::assets::AssetManifestHash>, OWN) \
    X(get_asset_info, getAssetInfo, NetworkResponseFuture<Json::Value>, OWN, const std::string&) \
    X(get_asset, getAsset, NetworkResponseFuture<std::string>, OWN, const std::string&) \
    X(send_structured_events, sendStructuredEvents, NetworkResponseFuture<std::vector<char>>, OWN, const std::vector<char>&) \
    X(get_activity_recommendations, getActivityRecommendations, NetworkResponseFuture<Json::Value>, OWN, const std::string&) \
    X(get_teleport_targets, getTeleportTargets, NetworkResponseFuture<qavra::protobuf::TeleportTargets>, OWN, int) \
    X(get_racing_scores, getRacingScores, NetworkResponseFuture<qavra::protobuf::scoring::ScoresResponse>, OWN) \
    X(get_all_quests, getAllQuests, NetworkResponseFuture<Json::Value>, OWN, uint32_t, uint32_t) \
    X(get_my_quests, getMyQuests, NetworkResponseFuture<Json::Value>, OWN) \
    X(get_quest, getQuest, NetworkResponseFuture<Json::Value>, OWN, const std::string&) \
    X(register_in_quest, registerInQuest, NetworkResponseFuture<void>, OWN, const std::string&) \
    X(withdraw_from_quest, withdrawFromQuest, NetworkResponseFuture<void>, OWN, const std::string&) \
    X(get_subscription_products, getSubscriptionProducts, NetworkResponseFuture<Json::Value>, OWN, const std::string&, const std::optional<std::string>&, bool) \
    X(fetch_subscription_state, fetchSubscriptionState, NetworkResponseFuture<qavra::protobuf::membership::SubscriptionState>, OWN) \
    X(resume_subscription, resumeSubscription, NetworkResponseFuture<qavra::protobuf::membership::ResumeSubscriptionResponse>, OWN, const std::string&) \
    X(fetch_membership_plans, fetchMembershipPlans, NetworkResponseFuture<qavra::protobuf::membership::MembershipPlansResponse>, OWN, const FetchMembershipPlansParams&) \
    X(fetch_feature_gate_access_decision, fetchFeatureGateAccessDecision, NetworkResponseFuture<qavra::protobuf::membership::FeatureGateAccessDecision>, OWN, const FetchFeatureGateAccessParams&) \
    X(force_feature_gate_sync, forceFeatureGateSync, NetworkResponseFuture<Json::Value>, OWN) \
    X(get_metrics_and_goals, getMetricsAndGoals, NetworkResponseFuture<qavra::protobuf::fitness::MetricsAndGoals>, OWN) \
    X(get_streaks, getStreaks, NetworkResponseFuture<qavra::protobuf::fitness::Streaks>, OWN) \
    X(get_plan_settings, getPlanSettings, NetworkResponseFuture<qavra::coach::v1::TrainingPlanSettings>, OWN) \
    X(get_post_activity_analysis, getPostActivityAnalysis, NetworkResponseFuture<qavra::coach::v1::CoachPostActivityAnalysis>, OWN, const std::string&) \
    X(upload_csv_activity_data, uploadCsvActivityData, NetworkResponseFuture<std::vector<uint8_t>>, OWN, const Json::Value&, const std::string&) \
    X(set_base_web_url, setBaseWebUrl, void, OWN, const std::string&) \
    X(get_web_login_url, getWebLoginUrl, NetworkResponseFuture<Json::Value>, OWN, const std::string&) \
    X(get_bff, getBff, NetworkResponseFuture<Json::Value>, OWN, const std::string&)
// clang-format on

// Parameter lists made from the type lists of the rows: "T1 p1, T2 p2" and the forwarding "p1, p2", where a
// by-value parameter is moved on and a reference passed as a reference.
#define QAVRA_API_NARGS(...) QAVRA_API_NARGS_I(__VA_OPT__(__VA_ARGS__, ) 8, 7, 6, 5, 4, 3, 2, 1, 0)
// Yields its ninth argument. The caller puts the row's types in front of the falling list 8 to 0,
// so each type pushes that list one place to the right and the count lands on N. With no types,
// __VA_OPT__ drops its comma as well, the first eight places take 8 to 1 and N is 0. With two
// types, _1 and _2 are the types, _3 to _8 take 8 to 3, and N is 2. With nine types N would be the
// ninth type itself, so the count holds up to eight.
#define QAVRA_API_NARGS_I(_1, _2, _3, _4, _5, _6, _7, _8, N, ...) N
// Joins two pieces into one name after expanding them. A macro argument is expanded beforehand
// unless it stands next to ## in the body, so the join has to happen one level down, in
// QAVRA_API_CAT_I. Joined directly, QAVRA_API_PARAMS_ and QAVRA_API_NARGS(bool) would give
// QAVRA_API_PARAMS_QAVRA_API_NARGS, which is no macro here. With this extra step the count becomes
// 1 first, and the result is QAVRA_API_PARAMS_1.
#define QAVRA_API_CAT(a, b) QAVRA_API_CAT_I(a, b)
// Does the join itself on pieces that are already expanded, so go through QAVRA_API_CAT and not
// here directly. QAVRA_API_ARGS_ and 3 become the single name QAVRA_API_ARGS_3, which the
// preprocessor then scans again and expands as a macro of its own. The bare prefixes
// QAVRA_API_PARAMS_ and QAVRA_API_ARGS_ must never be defined as object-like macros: they would be
// replaced in the step above, before the join, and the helper's name would not come out.
#define QAVRA_API_CAT_I(a, b) a##b
// Uses the type list twice: first to count it, then as the arguments of the helper which that
// count selects. The join yields just the helper's name, and the parentheses after it complete the
// call. For update_telemetry_sample_interval the count is 1 and the result is std::chrono::seconds
// p1. The preprocessor splits at each comma outside parentheses, and angle brackets do not protect
// one, so a map type with its key and value types would count as two parameters. Give such a type
// an alias before putting it in a row.
#define QAVRA_API_PARAMS(...) QAVRA_API_CAT(QAVRA_API_PARAMS_, QAVRA_API_NARGS(__VA_ARGS__))(__VA_ARGS__)
// Chosen for rows that end after the answer column, such as clear_ride_id and my_profile. It
// expands to nothing, which leaves an empty parameter list between the parentheses of the
// declaration. It must keep its own empty parentheses although it takes no argument:
// QAVRA_API_PARAMS puts a pair after whatever name it selects, and if this were an object-like
// macro, that pair would be left over in the generated declaration.
#define QAVRA_API_PARAMS_0()
// Sets the pattern for the longer helpers: the type exactly as the row spells it, then a name
// numbered by its position. References and const survive, so pop_player_id_with_updated_profile
// gets long long& p1, through which a result can reach the caller's variable, while set_language
// gets LanguageType p1, a value of its own. As the name simply follows the type, a type that has
// to wrap around the name, such as an array or a plain function pointer, works only through an
// alias.
#define QAVRA_API_PARAMS_1(a) a p1
// For register_telemetry_json this gives const std::string& p1, const TelemetryJsonProvider& p2.
// Because the types are kept, rows may share a function name as overloads: one profile row takes a
// const std::string&, the other arrives here and becomes long long p1, bool p2. Two such rows must
// differ in their types, since C++ cannot overload on the result alone. It also means that the
// first column is not unique, so a row macro that builds a variable or enumerator from that name
// alone would define it twice.
#define QAVRA_API_PARAMS_2(a, b) a p1, b p2
// For get_activity this gives long long p1, long long p2, bool p3. The generated names say nothing
// about what a value means, so the order in the row is all that ties a caller's value to its use.
// If two neighbouring types that are equal, like these first two, trade their meaning, or if long
// long and bool change places, existing calls still compile, because the numbers convert silently.
// After changing the order in a row, go through its callers by hand.
#define QAVRA_API_PARAMS_3(a, b, c) a p1, b p2, c p3
// For send_set_power_up_command this gives three const std::string& named p1 to p3 and int p4. A
// row can hold types only: a default such as bool = false would end up in front of the name and
// not compile. Functions declared through these helpers therefore have no default arguments, and a
// caller has to pass all four values, including the ones of type Optional in get_activities and
// private_event_feed.
#define QAVRA_API_PARAMS_4(a, b, c, d) a p1, b p2, c p3, d p4
// Two of the three query_segment_results rows come through here. One is long long, long long,
// const std::string&, const std::string&, bool; the other is long long, long long, long long,
// bool, long long. Their counts are equal, so the compiler tells them apart by the types from the
// third argument on. The remaining row has four types and goes to QAVRA_API_PARAMS_4. When adding
// a further overload, check that calls with plain number literals still match one row better than
// the others.
#define QAVRA_API_PARAMS_5(a, b, c, d, e) a p1, b p2, c p3, d p4, e p5
// The longest parameter list the table can have at present; log_in uses it for three strings, the
// vector, the LoginOptions and a last string. A row with seven types would still be counted
// correctly, but the join would then give QAVRA_API_PARAMS_7, which is not defined, and the build
// would stop there. To allow such a row, add a seventh helper both to this group and to the
// QAVRA_API_ARGS group; the counter needs no change up to eight.
#define QAVRA_API_PARAMS_6(a, b, c, d, e, f) a p1, b p2, c p3, d p4, e p5, f p6
// decltype of a plain name gives the type it was declared with, and that decides the cast. For
// std::chrono::seconds p2 it is a value type, so the result is an rvalue that the next function
// can move from. For const std::string& p1 it is a reference, so the same object is passed on. For
// ConnectivityInfo& p1 the method receives the caller's own object and can fill it. Keep the name
// inside decltype without extra parentheses: with them it would always give a reference, and
// values would be copied.
#define QAVRA_API_FWD(p) std::forward<decltype(p)>(p)
// Goes in the body of a function whose parameter list came from QAVRA_API_PARAMS with the same
// types. The types serve only to find the count; the text is built from p1 onwards. For
// send_player_state the count is 2 and the result forwards p1 and p2. The selected helpers are
// object-like macros, so no parentheses follow the join here. For a row without types the result
// is empty, so a fixed argument written before it needs a comma that disappears as well, for
// example one inside __VA_OPT__.
#define QAVRA_API_ARGS(...) QAVRA_API_CAT(QAVRA_API_ARGS_, QAVRA_API_NARGS(__VA_ARGS__))
#define QAVRA_API_ARGS_0
// The start of a chain in which each longer helper expands the one before it and adds one
// argument. For set_ride_id, p1 is a reference and the caller's string is passed on without a copy
// at this step. For workout_started, p1 is a WorkoutStartData held by value, and the called method
// may take over its contents. A generated body should therefore read p1, for a log line say,
// before the forwarding call and not after it.
#define QAVRA_API_ARGS_1 QAVRA_API_FWD(p1)
// Gives the forwarded p1, a comma and the forwarded p2. C++ does not promise that the arguments of
// a call are evaluated from left to right, but that does no harm here: std::forward is only a
// cast, and a move takes place when the receiving parameter is built from it. What matters is that
// a name appears once in the list; using p1 twice could hand over a value that has already been
// moved out.
#define QAVRA_API_ARGS_2 QAVRA_API_ARGS_1, QAVRA_API_FWD(p2)
// Unrolls from the inside: QAVRA_API_ARGS_2 is replaced by QAVRA_API_ARGS_1 and p2, so the final
// order is p1, p2, p3, the same as in QAVRA_API_PARAMS_3. The numbered steps are necessary because
// the preprocessor does not expand a macro again inside its own expansion, so a single macro
// calling itself could not build the list. QAVRA_API_FWD may still occur three times, since the
// uses stand side by side and not within each other.
#define QAVRA_API_ARGS_3 QAVRA_API_ARGS_2, QAVRA_API_FWD(p3)
// For send_video_chunk_to_mobile_app, p1 and p4 stay references to the caller's strings, while p2
// and p3 are numbers, for which a move is the same as a copy. Forwarding a reference does not
// lengthen the life of the object behind it. A method that goes on working after it has returned,
// as one answering with a future may do, has to make its own copy of such an argument before it
// returns.
#define QAVRA_API_ARGS_4 QAVRA_API_ARGS_3, QAVRA_API_FWD(p4)
// For create_user this passes on four string references and a bool. The result is a bare list with
// commas, so it belongs directly between the parentheses of a call or of a constructor. In an
// ordinary expression the commas would turn into comma operators and only the last value would
// remain. When it is handed on through another function-like macro, it can arrive there as five
// separate arguments, so that macro needs a variadic parameter.
#define QAVRA_API_ARGS_5 QAVRA_API_ARGS_4, QAVRA_API_FWD(p5)
// The end of the chain, used for log_in, where all six parameters are const references and so
// nothing is moved. This group and the QAVRA_API_PARAMS group must cover the same counts, now 0 to
// 6. If only the other group gained a seventh helper, a function with seven parameters could be
// declared, but its forwarding call would contain the unknown name QAVRA_API_ARGS_7 and fail to
// compile. The matching addition here is QAVRA_API_ARGS_6, a comma and the forwarded p7.
#define QAVRA_API_ARGS_6 QAVRA_API_ARGS_5, QAVRA_API_FWD(p6)
