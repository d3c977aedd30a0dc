// The options and records that cross the public interface: defaults, copies and the facade's own copy.
#include <gtest/gtest.h>

#include "QavraNetwork/Model.h"
#include "QavraNetwork/NetworkClient.h"
#include "QavraNetwork/NetworkClientOptions.h"

using namespace qavra_network;

// These literals pin the defaults, so changing one in the library means changing it here too. The
// u suffixes keep the comparisons with unsigned getters free of sign-mismatch warnings.
TEST(PublicRecords, DefaultOptionsAreTheLibraryDefaults) {
    const NetworkClientOptions options;
    EXPECT_FALSE(options.shouldSkipSslCertificateCheck());
    EXPECT_EQ(options.getTimeoutInSeconds(), 20u);
    EXPECT_EQ(options.getUploadTimeoutInSeconds(), 300u);
    EXPECT_EQ(options.getTcpReconnectionDelayInSeconds(), 5u);
    EXPECT_EQ(options.getLogLevel(), LogLevel::Info);
    EXPECT_FALSE(options.isHttpOnly());
    EXPECT_EQ(options.getGameSemanticVersion(), "");
    EXPECT_EQ(options.getPhoneAddressHost(), "");
    EXPECT_EQ(options.getPhoneAddressPort(), 0u);
    EXPECT_EQ(options.getPhoneAddressSecret(), "");
    EXPECT_EQ(options.getPhoneAddressPlayerId(), 0);
    const auto vop = options.getVopServerConfig();
    EXPECT_FALSE(vop.enabled);
    // An unset port is an empty optional, which stays distinct from a port of 0.
    EXPECT_FALSE(vop.port.has_value());
    EXPECT_TRUE(vop.localhostOnly);

    // The empty braces value-initialise the struct, so a plain member without its own initialiser
    // starts as false or 0 instead of indeterminate.
    const LoginOptions login{};
    EXPECT_FALSE(login.noLogIn || login.useComputedEconomyConfig || login.recomputeEconomyConfig ||
                 login.forceSimultaneousLogin);
    EXPECT_EQ(login.xpTableVersion, 0u);
}

TEST(PublicRecords, TheClientKeepsItsOwnCopyOfTheOptions) {
    NetworkClientOptions options;
    options.setHttpOnly(true);
    options.setGameSemanticVersion("1.2.3");
    NetworkClient client("");
    // Initialisation would contact nothing here: an unreachable server and no request.
    client.initialize("https://127.0.0.1:9", "", {}, "?", options);
    // These edits come after initialize on purpose. False is also the default, so reading true
    // below shows that the client kept the value it was given and does not refer back to this
    // object.
    options.setHttpOnly(false);
    options.setGameSemanticVersion("9.9.9");
    EXPECT_TRUE(client.getOptions().isHttpOnly());
    EXPECT_EQ(client.getOptions().getGameSemanticVersion(), "1.2.3");
}

TEST(PublicRecords, RecoverableActivityResponseSaysWhetherItHoldsAnActivity) {
    EXPECT_FALSE(model::RecoverableActivityResponse().hasActivity());
    // getActivity can be called on an empty response and yields an activity with id 0, so
    // hasActivity is the check to make first.
    EXPECT_EQ(model::RecoverableActivityResponse().getActivity().getActivityId(), 0);

    const model::RecoverableActivity activity(7, 8, "Morning ride", qavra::protobuf::Sport::RUNNING,
                                              "2026-01-01T08:00:00Z", "", false, 1234.5, "2026-01-01T08:30:00Z", true);
    const model::RecoverableActivityResponse response(activity);
    // ASSERT ends the test here on failure, so the field checks below never run against a
    // placeholder activity.
    ASSERT_TRUE(response.hasActivity());
    const auto& copy = response.getActivity();
    EXPECT_EQ(copy.getActivityId(), 7);
    EXPECT_EQ(copy.getProfileId(), 8);
    EXPECT_EQ(copy.getName(), "Morning ride");
    EXPECT_EQ(copy.getSport(), qavra::protobuf::Sport::RUNNING);
    EXPECT_FALSE(copy.hasEndDateValue());
    EXPECT_DOUBLE_EQ(copy.getDistanceInMeters(), 1234.5);
    EXPECT_TRUE(copy.isAutoClosed());
}

TEST(PublicRecords, WorkoutsOrderByDateAndKeepSameDateEntries) {
    using model::Workout;
    const Workout::TimePoint day(std::chrono::hours(24 * 400));
    // b and c share a date and a is one hour earlier. Entries that compare equivalent keep their
    // insertion order in a multiset, so b, a, c reads back as a, b, c. A std::set would drop one
    // of two equivalent entries.
    std::multiset<Workout> workouts{Workout("b", "B", day, qavra::protobuf::Sport::CYCLING),
                                    Workout("a", "A", day - std::chrono::hours(1), qavra::protobuf::Sport::CYCLING),
                                    Workout("c", "C", day, qavra::protobuf::Sport::CYCLING)};
    std::vector<std::string> ids;
    for (const auto& workout : workouts) ids.push_back(workout.getId());
    // The extra parentheses stop the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
    // Equality is stricter than sharing a date.
    EXPECT_FALSE(Workout("b", "B", day, qavra::protobuf::Sport::CYCLING) ==
                 Workout("c", "C", day, qavra::protobuf::Sport::CYCLING));

    // Built from an outcome alone, the result has an empty workout set, so only the outcome tells
    // a failure from a partner with no workouts.
    const model::WorkoutsFromPartner failed(model::WorkoutPartnerEnum::TRAINING_PEAKS,
                                            NetworkRequestOutcome::REQUEST_TIMED_OUT);
    EXPECT_TRUE(failed.getWorkouts().empty());
    EXPECT_EQ(failed.getOutcome(), NetworkRequestOutcome::REQUEST_TIMED_OUT);
    // Building from workouts takes no outcome argument and reports OK.
    EXPECT_EQ(model::WorkoutsFromPartner(model::WorkoutPartnerEnum::OWN_WORKOUTS, workouts).getOutcome(),
              NetworkRequestOutcome::OK);
}
