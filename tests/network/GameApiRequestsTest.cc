// What each game API operation puts on the wire: verb, target, header lines, body and statistics label.
#include <json/json.h>

#include <functional>
#include <optional>

#include "BackendFixture.h"

namespace gameapi_test {
namespace {

using Client = RestServerRestInvoker;
using BodyCheck = std::function<void(const std::string&)>;

// One row of the request table: a call on the client and everything expected of the request it
// causes. The rows are positional aggregates, so field order matters and the defaulted fields must
// stay last. A row that needs a reply must also spell out the two fields before it, as in nullptr,
// true, "{}".
struct Shape {
    const char* name;
    // The test inspects the recorded request right after this returns, so a row must end its call
    // with get(). Anything the lambda uses from outside has to be captured by value, because it
    // runs after shapes() has returned.
    std::function<void(Client&)> call;  // waits for the answer
    const char* method;
    // Compared as one string, so percent-escapes and the order of query parameters count. The part
    // before the first '?' also serves as the path for which the answer is scripted.
    std::string target;                      // path and query as sent
    // Must hold a value in every row, since the test dereferences it without checking. Only
    // contentType may be nullopt.
    std::optional<std::string> accept;       // "" = no Accept line
    std::optional<std::string> contentType;  // nullopt = not checked, "" = none
    const char* label;
    // Gets the raw body bytes. Build it with protobuf(), exactly() or json() below.
    BodyCheck body = nullptr;  // nullptr = empty body
    // True expects a Bearer token, false expects no Authorization header at all. Only the create
    // user row sets it to false.
    bool authorized = true;
    // Body of the scripted answer. Rows that accept JSON supply a small JSON document, because
    // empty text is not valid JSON, while zero bytes are a valid protobuf message with no fields
    // set.
    const char* reply = "";
};

// Parses the body as M and hands the message to the given check. M cannot be deduced from a
// lambda, so callers name it, as in protobuf<Goal>(...), which also lets the lambda take const
// auto&.
template <typename M>
BodyCheck protobuf(std::function<void(const M&)> check) {
    return [check](const std::string& bytes) {
        M message;
        // The partial parse tolerates missing required fields, so a check can look at has_...()
        // itself. Zero bytes parse too, which leaves it to the check to prove that content
        // arrived. On failure ASSERT leaves only this lambda: the check is skipped, but the test
        // goes on with the row.
        ASSERT_TRUE(message.ParsePartialFromString(bytes));
        check(message);
    };
}

// Byte-for-byte comparison, for bodies whose encoding is itself the point, such as the
// form-encoded coupon, the literal {} of the sign-up calls, or the zero bytes of a message with no
// fields set.
BodyCheck exactly(std::string expected) {
    return [expected](const std::string& bytes) { EXPECT_EQ(bytes, expected); };
}

// Compares parsed documents, so whitespace and the order of object keys do not matter. The order
// of array elements still does, for instance in the list of URLs to sign.
BodyCheck json(const char* expected) {
    // The text is copied into the lambda because the analytics row passes c_str() of a temporary
    // string, which is gone by the time the check runs. Capturing the pointer would leave it
    // dangling.
    return [expected = std::string(expected)](const std::string& bytes) {
        EXPECT_EQ(parseJsonText(bytes), parseJsonText(expected)) << bytes;
    };
}

const std::string PB = "application/x-protobuf-lite";
const std::string JS = "application/json";
// Used in the accept column. For contentType the rows write "" directly, which there means that
// the header must be absent.
const std::string NONE = "";
// Fits the contentType column only. The two recovery POSTs use it: they expect an empty body and
// leave open whether a Content-Type line goes with it.
const std::optional<std::string> ANY = std::nullopt;

// An empty optional leaves the field unset, which is not the same as setting it to 0. The rows
// rely on this: activity(42, 0) is expected as a PUT to /activities/0, whereas activity(42, {})
// with soft delete becomes a POST to /activities.
qavra::protobuf::Activity activity(std::optional<long long> playerId, std::optional<long long> activityId) {
    qavra::protobuf::Activity a;
    if (playerId) a.set_player_id(*playerId);
    if (activityId) a.set_activity_id(*activityId);
    // A marker that the update row reads back from the body, to show that the file content travels
    // with the ids.
    a.set_fit_file("FIT");
    return a;
}

// The activity id is fixed at 5, which is where /activities/5/images in the targets comes from.
// Without an image id a POST to that path is expected, with image(3) a PUT to /images/3.
qavra::protobuf::ActivityImage image(std::optional<long long> imageId) {
    qavra::protobuf::ActivityImage i;
    i.set_activity_id(5);
    if (imageId) i.set_activity_image_id(*imageId);
    i.set_image_file("JPG");
    return i;
}

// Unlike an activity, a goal whose id is set to 0 counts as new: goal(42, 0) is expected as a POST
// to /goals and goal(42, 7) as a PUT to /goals/7. An empty profileId gives 0 in the path, while
// the field stays unset in the body.
qavra::protobuf::Goal goal(std::optional<long long> profileId, std::optional<long long> id) {
    qavra::protobuf::Goal g;
    if (profileId) g.set_profile_id(*profileId);
    if (id) g.set_id(*id);
    g.set_name("Weekly");
    return g;
}

// Sets nothing but the id, which is enough to tie the path to the body. The row that updates a
// profile without an id passes an empty message instead and expects /api/profiles/0 with a
// zero-byte body.
qavra::protobuf::PlayerProfile profile(long long playerId) {
    qavra::protobuf::PlayerProfile p;
    p.set_player_id(playerId);
    return p;
}

// Builds the table anew for each call, because the signer's address depends on the running
// backend. The signing row copies signerUrl into its lambda: the argument may be a temporary that
// no longer exists when the row is run.
std::vector<Shape> shapes(const std::string& signerUrl) {
    using namespace qavra::protobuf;
    return {
        // Accounts and profiles.
        {"create user", [](Client& c) { c.createUser("rider@example.test", "pw 1&", "Ann", "Lee", true).get(); },
         "POST", "/api/users?Machine%20Id=" + MACHINE_ID, NONE, JS, "Create User",
         json(R"({"email":"rider@example.test","password":"pw 1&",
                  "profile":{"firstName":"Ann","lastName":"Lee","marketingConsent":true}})"),
         false},
        {"my profile", [](Client& c) { c.myProfile([](const auto&) {}).get(); }, "GET", "/api/profiles/me",
         "application/protobuf", "", "Get My Profile"},
        {"entitlements", [](Client& c) { c.myProfileEntitlements().get(); }, "GET", "/api/profiles/me/entitlements",
         PB, "", "Get My Profile Entitlements"},
        {"profile by e-mail", [](Client& c) { c.profileByEmail("a b+c/d@x.test").get(); }, "GET",
         "/api/profiles/a%20b%2Bc%2Fd%40x.test", PB, "", "Get Profile by Email"},
        {"profile by id", [](Client& c) { c.profileByPlayerId(42, false).get(); }, "GET", "/api/profiles/42", PB, "",
         "Get Profile by Player Id"},
        {"profile by id with facts", [](Client& c) { c.profileByPlayerId(42, true).get(); }, "GET",
         "/api/profiles/42?include-social-facts=true", PB, "", "Get Profile by Player Id"},
        {"profiles by ids", [](Client& c) { c.profilesByPlayerIds(std::unordered_set<long long>{5}).get(); }, "GET",
         "/api/profiles?id=5", PB, "", "Get Profiles by Player Ids"},
        {"update profile", [](Client& c) { c.updateProfile(profile(42), false, [] {}).get(); }, "PUT",
         "/api/profiles/42", NONE, PB, "Update Profile",
         protobuf<PlayerProfile>([](const auto& p) { EXPECT_EQ(p.player_id(), 42); })},
        {"update game fields", [](Client& c) { c.updateProfile(profile(42), true, [] {}).get(); }, "PUT",
         "/api/profiles/42/in-game-fields", NONE, PB, "Update Profile Game Fields",
         protobuf<PlayerProfile>([](const auto& p) { EXPECT_EQ(p.player_id(), 42); })},
        {"update profile without id", [](Client& c) { c.updateProfile({}, false, [] {}).get(); }, "PUT",
         "/api/profiles/0", NONE, PB, "Update Profile", exactly("")},
        {"reminders", [](Client& c) { c.saveProfileReminders(profile(42)).get(); }, "PUT", "/api/profiles/me/reminders",
         NONE, PB, "Save Profile Reminders",
         protobuf<PlayerProfile>([](const auto& p) { EXPECT_EQ(p.player_id(), 42); })},
        {"coupon", [](Client& c) { c.redeemCoupon("A&B=C D").get(); }, "POST", "/api/coupon/redeem", PB,
         "application/x-www-form-urlencoded", "Redeem Coupon", exactly("couponCode=A%26B%3DC%20D")},
        // Social network.
        {"follow", [](Client& c) { c.addFollowee(7, 9, false, PROFILE_FOLLOW_STATUS_IS_FOLLOWING).get(); }, "POST",
         "/api/profiles/7/following/9", PB, PB, "Follow Player",
         protobuf<SocialNetworkStatus>([](const auto& s) {
             // The call passes false, and has_favorite() tells an explicit false on the wire from
             // a field that was left out.
             EXPECT_TRUE(s.has_favorite());
             EXPECT_FALSE(s.favorite());
             EXPECT_TRUE(s.has_status());
             EXPECT_EQ(s.status(), PROFILE_FOLLOW_STATUS_IS_FOLLOWING);
             // The two player ids travel in the path, /7/following/9, and this id must not be
             // filled in as well.
             EXPECT_FALSE(s.has_social_network_id());
         })},
        {"followees", [](Client& c) { c.getFollowees(7, false).get(); }, "GET",
         "/api/profiles/7/followees?include-follow-requests=false", PB, "", "List Followees"},
        {"followees of other", [](Client& c) { c.getFollowees(7, 9, true).get(); }, "GET",
         "/api/profiles/7/following/9?include-follow-requests=true", PB, "", "List Followees of Other Player"},
        {"unfollow", [](Client& c) { c.removeFollowee(7, 9).get(); }, "DELETE", "/api/profiles/7/following/9", NONE,
         "", "Stop Following Player"},
        {"update follower", [](Client& c) { c.updateFollower(7, 9, true, PROFILE_FOLLOW_STATUS_SELF).get(); }, "PUT",
         "/api/profiles/7/follower/9", PB, PB, "Update Follower",
         protobuf<SocialNetworkStatus>([](const auto& s) {
             EXPECT_TRUE(s.favorite());
             EXPECT_EQ(s.status(), PROFILE_FOLLOW_STATUS_SELF);
         })},
        {"followers", [](Client& c) { c.getFollowers(7, true).get(); }, "GET",
         "/api/profiles/7/followers?include-follow-requests=true", PB, "", "List Followers"},
        {"followers of other", [](Client& c) { c.getFollowers(7, 9, false).get(); }, "GET",
         "/api/profiles/7/follower/9?include-follow-requests=false", PB, "", "List Followers of Other Player"},
        {"remove follower", [](Client& c) { c.removeFollower(7, 9).get(); }, "DELETE", "/api/profiles/7/follower/9",
         NONE, "", "Delete Follower"},
        // Activities.
        {"update activity with id 0", [](Client& c) { c.saveActivity(activity(42, 0), false, "").get(); }, "PUT",
         "/api/profiles/42/activities/0", JS, PB, "Update Activity",
         protobuf<Activity>([](const auto& a) { EXPECT_EQ(a.fit_file(), "FIT"); }), true, "{}"},
        {"create activity for Strava", [](Client& c) { c.saveActivity(activity({}, {}), true, "", true).get(); },
         "POST", "/api/profiles/0/activities?upload-to-strava=true", JS, PB, "Save Activity",
         protobuf<Activity>([](const auto& a) { EXPECT_FALSE(a.has_activity_id()); }), true, "{}"},
        {"soft delete with id", [](Client& c) { c.softDeleteActivity(activity(42, 5), "").get(); }, "PUT",
         "/api/profiles/42/activities/5?delete=true", JS, PB, "Soft Delete Activity",
         protobuf<Activity>([](const auto& a) { EXPECT_EQ(a.activity_id(), 5); }), true, "{}"},
        {"soft delete without id", [](Client& c) { c.softDeleteActivity(activity(42, {}), "").get(); }, "POST",
         "/api/profiles/42/activities?delete=true", JS, PB, "Save Activity",
         protobuf<Activity>([](const auto& a) { EXPECT_EQ(a.player_id(), 42); }), true, "{}"},
        {"activity", [](Client& c) { c.getActivity(42, 5, false).get(); }, "GET", "/api/profiles/42/activities/5", PB,
         "", "Get Activity"},
        {"activity with snapshots", [](Client& c) { c.getActivity(42, 5, true).get(); }, "GET",
         "/api/profiles/42/activities/5?fetchSnapshots=true", PB, "", "Get Activity"},
        {"activities", [](Client& c) { c.getActivities(42, {}, {}, false).get(); }, "GET",
         "/api/profiles/42/activities", PB, "", "List Activities"},
        {"activities before", [](Client& c) { c.getActivities(42, {}, 5LL, false).get(); }, "GET",
         "/api/profiles/42/activities?startsBefore=5", PB, "", "List Activities"},
        {"activities in range", [](Client& c) { c.getActivities(42, 1LL, 2LL, true).get(); }, "GET",
         "/api/profiles/42/activities?fetchSnapshots=true&startsAfter=1&startsBefore=2", PB, "", "List Activities"},
        {"delete activity", [](Client& c) { c.deleteActivity(42, 5).get(); }, "DELETE",
         "/api/profiles/42/activities/5", NONE, "", "Delete Activity"},
        {"recover activity", [](Client& c) { c.recoverActivity(42, 5).get(); }, "POST",
         "/api/profiles/42/activities/5/recover", NONE, ANY, "Recover Activity"},
        {"dismiss recovery", [](Client& c) { c.dismissActivityRecovery(42, -5).get(); }, "POST",
         "/api/profiles/42/activities/-5/dismiss-recovery", NONE, ANY, "Dismiss Activity Recovery"},
        {"save image", [](Client& c) { c.saveActivityImage(42, image({}), "").get(); }, "POST",
         "/api/profiles/42/activities/5/images", JS, PB, "Save Activity Image",
         protobuf<ActivityImage>([](const auto& i) { EXPECT_EQ(i.image_file(), "JPG"); }), true, "{}"},
        {"update image", [](Client& c) { c.saveActivityImage(42, image(3), "").get(); }, "PUT",
         "/api/profiles/42/activities/5/images/3", JS, PB, "Update Activity Image",
         protobuf<ActivityImage>([](const auto& i) { EXPECT_EQ(i.activity_image_id(), 3); }), true, "{}"},
        {"image", [](Client& c) { c.getActivityImage(42, 5, 3).get(); }, "GET",
         "/api/profiles/42/activities/5/images/3", PB, "", "Get Activity Image"},
        {"delete image", [](Client& c) { c.deleteActivityImage(42, 5, 3).get(); }, "DELETE",
         "/api/profiles/42/activities/5/images/3", NONE, "", "Delete Activity Image"},
        {"media upload address", [](Client& c) { c.getUrlToUploadMedia(42, 5, "image/jpeg").get(); }, "POST",
         "/api/profiles/42/activities/5/medias", PB, PB, "Get URL To Upload Media",
         protobuf<ActivityMediaSaveRequest>([](const auto& r) {
             // This is the type of the media to be uploaded later, carried inside the message. The
             // Content-Type header of this request is still the protobuf one.
             EXPECT_EQ(r.content_type(), "image/jpeg");
             // The call gives no checksum, so the field must be absent rather than present and
             // empty.
             EXPECT_FALSE(r.has_checksum_sha1());
         })},
        {"kudos", [](Client& c) { c.createActivityKudos(11, 22, 3).get(); }, "POST",
         "/api/profiles/22/activities/0/kudos", JS, JS, "Create Activity Kudos", json(R"({"profileId":11,"type":3})"),
         true, "{}"},
        // Notifications.
        {"notifications", [](Client& c) { c.getNotifications().get(); }, "GET", "/api/notifications/", PB, "",
         "List Notifications"},
        {"notification unread", [](Client& c) { c.updateNotificationReadStatus(42, -7, false).get(); }, "PUT",
         "/api/notifications/-7", NONE, PB, "Update Notification Read Status",
         protobuf<Notification>([](const auto& n) {
             // The negative id has to survive both in the path, as /-7, and in the body.
             EXPECT_EQ(n.notification_id(), -7);
             // The player id 42 does not appear in the path, so the recipient in the body is where
             // it must be found.
             EXPECT_EQ(n.recipient().player_id(), 42);
             // Marking as unread sends an explicit false. If the field were merely left out,
             // read() could not show the difference, hence the presence check first.
             EXPECT_TRUE(n.has_read());
             EXPECT_FALSE(n.read());
             // The update carries only the id, the recipient and the read state. Other details of
             // the notification stay unset.
             EXPECT_FALSE(n.has_originator());
             EXPECT_FALSE(n.has_type());
         })},
        // Segment results.
        {"save segment result", [](Client& c) { c.saveSegmentResult({}).get(); }, "POST", "/api/segment-results", JS,
         PB, "Save Segment Result", exactly(""), true, "{}"},
        {"segment result", [](Client& c) { c.getSegmentResult(77).get(); }, "GET", "/api/segment-results/77", PB, "",
         "Get Segment Result"},
        {"personal records", [](Client& c) { c.querySegmentResults(7, 9, "", "", false).get(); }, "GET",
         "/api/personal-records/my-records?full=false&segmentId=9&world_id=7", PB, "", "Query Segment Results"},
        {"personal records in range",
         [](Client& c) { c.querySegmentResults(7, 9, "2024-01-01T10:00+01:00 &x=1", "b", true).get(); }, "GET",
         "/api/personal-records/my-records?from=2024-01-01T10%3A00%2B01%3A00%20%26x%3D1&full=true&segmentId=9&to=b&"
         "world_id=7",
         PB, "", "Query Segment Results"},
        {"subgroup results",
         [](Client& c) { c.querySegmentResults(7, std::unordered_set<long long>{3}, 11, true, 0).get(); }, "GET",
         "/api/segment-results?event_subgroup_id=11&full=true&player_id=0&segment_id=3&world_id=7", PB, "",
         "Query Segment Results"},
        {"ride stats", [](Client& c) { c.querySegmentRideStats(5, ROWING).get(); }, "GET",
         "/api/personal-records/my-segment-ride-stats/ROWING?segmentId=5", PB, "", "Query Segment Ride Stat"},
        {"ride stats of unknown sport", [](Client& c) { c.querySegmentRideStats(5, static_cast<Sport>(9)).get(); },
         "GET", "/api/personal-records/my-segment-ride-stats/?segmentId=5", PB, "", "Query Segment Ride Stat"},
        // Events.
        {"event", [](Client& c) { c.getEvent(12).get(); }, "GET", "/api/events/12", PB, "", "Get Group Ride"},
        {"events in interval",
         [](Client& c) { c.getEventsInInterval("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z", -1).get(); }, "POST",
         "/api/events/search?limit=-1", PB, JS, "Query Group Rides",
         json(R"({"dateRangeStartISOString":"2024-05-01T00:00:00Z","dateRangeEndISOString":"2024-05-02T00:00:00Z"})")},
        {"sign up", [](Client& c) { c.signupForEventSubgroup(33).get(); }, "POST", "/api/events/subgroups/signup/33",
         JS, JS, "Sign Up for Group Ride Subgroup", exactly("{}"), true, "{}"},
        {"withdraw sign-up", [](Client& c) { c.removeSignupForEvent(12).get(); }, "DELETE", "/api/events/signup/12",
         JS, "", "Remove Sign Up for Group Ride", nullptr, true, "{}"},
        {"register", [](Client& c) { c.registerForEventSubgroup(33).get(); }, "POST",
         "/api/events/subgroups/register/33", JS, JS, "Register for Group Ride Subgroup", exactly("{}"), true, "{}"},
        {"withdraw registration", [](Client& c) { c.removeRegistrationForEvent(12).get(); }, "DELETE",
         "/api/events/register/12", JS, "", "Remove Registration for Group Ride", nullptr, true, "{}"},
        {"signed-up entrants", [](Client& c) { c.getEventSubgroupEntrants(EVENT_PARTICIPATION_SIGNED_UP, 42, 100).get(); },
         "GET", "/api/events/subgroups/entrants/42?limit=100&participation=signed_up&start=0&type=all", PB, "",
         "List Group Ride Subgroup Entrants"},
        {"registered entrants",
         [](Client& c) { c.getEventSubgroupEntrants(EVENT_PARTICIPATION_REGISTERED, 42, 100).get(); }, "GET",
         "/api/events/subgroups/entrants/42?limit=100&participation=registered&start=0&type=all", PB, "",
         "List Group Ride Subgroup Entrants"},
        // Goals.
        {"new goal", [](Client& c) { c.saveGoal(goal(42, 0)).get(); }, "POST", "/api/profiles/42/goals", PB, PB,
         "Save Goal", protobuf<Goal>([](const auto& g) { EXPECT_EQ(g.name(), "Weekly"); })},
        {"goal update", [](Client& c) { c.saveGoal(goal(42, 7)).get(); }, "PUT", "/api/profiles/42/goals/7", PB, PB,
         "Update Goal", protobuf<Goal>([](const auto& g) { EXPECT_EQ(g.id(), 7); })},
        {"goal without profile", [](Client& c) { c.saveGoal(goal({}, {})).get(); }, "POST", "/api/profiles/0/goals",
         PB, PB, "Save Goal", protobuf<Goal>([](const auto& g) { EXPECT_FALSE(g.has_profile_id()); })},
        {"goals", [](Client& c) { c.getGoals(42).get(); }, "GET", "/api/profiles/42/goals", PB, "", "List Goals"},
        {"remove goal", [](Client& c) { c.removeGoal(42, -3).get(); }, "DELETE", "/api/profiles/42/goals/-3", NONE, "",
         "Delete Goal"},
        // Analytics, signing, receipts and partner tokens.
        {"analytics event", [](Client& c) { c.sendMixpanelEvent("Ride Saved", {"Sport", "Cycling"}).get(); }, "POST",
         "/api/analytics/event", NONE, JS, "Send Analytics Event",
         json((R"({"eventName":"Ride Saved","keyValuePairs":["Sport","Cycling","Machine Id",")" + MACHINE_ID +
               R"(","Game Version",")" + CLIENT_VERSION + R"("]})")
                  .c_str())},
        {"sign urls",
         [signerUrl](Client& c) { c.signUrls(signerUrl, {"https://cdn.test/b?x=1", "https://cdn.test/a"}).get(); },
         "POST", "/signer/v1?scope=ride", JS, JS, "Sign Urls",
         json(R"({"urls":["https://cdn.test/b?x=1","https://cdn.test/a"]})"), true, R"({"urls":[]})"},
        {"receipt",
         [](Client& c) {
             InAppPurchaseReceipt receipt;
             // The receipt data is itself JSON text. The row expects precisely these bytes as the
             // body under a JSON content type, not a serialized message, and the player id 42 only
             // in the path.
             receipt.set_receiptdata(R"({"receipt-data":"TUlJ"})");
             c.uploadReceipt(42, receipt).get();
         },
         "POST", "/api/profiles/42/process-apple-receipt", JS, JS, "Upload Receipt",
         exactly(R"({"receipt-data":"TUlJ"})"), true, "{}"},
        {"partner token", [](Client& c) { c.partnerAccessToken("trainingpartner").get(); }, "GET",
         "/api/partners/trainingpartner/auth/access-token", JS, "", "Get Partner Access Token", nullptr, true, "{}"},
        // Time series, player types and plans.
        {"time series", [](Client& c) { c.getTimeSeries(42, WEIGHT_IN_GRAMS).get(); }, "GET",
         "/api/profiles/42/timeseries/2", PB, "", "Query Time Series"},
        {"time series from", [](Client& c) { c.getTimeSeries(42, FTP, "2024-01-01 10:00+01").get(); }, "GET",
         "/api/profiles/42/timeseries/1?start_date=2024-01-01%2010%3A00%2B01", PB, "", "Query Time Series"},
        {"time series range", [](Client& c) { c.getTimeSeries(42, WEIGHT_IN_GRAMS, "a&b", "c d").get(); }, "GET",
         "/api/profiles/42/timeseries/2?start_date=a%26b&end_date=c%20d", PB, "", "Query Time Series"},
        {"player types", [](Client& c) { c.listPlayerTypes().get(); }, "GET", "/api/admin/playertype", JS, "",
         "List Player Types", nullptr, true, "[]"},
        {"plans", [](Client& c) { c.getSubscriptionProducts("US", std::nullopt, false).get(); }, "GET",
         "/api/subscription/plan?includeAnnual=false&countryCode=US", JS, "", "Get Subscription Products", nullptr,
         true, "{}"},
        {"plans with postal code", [](Client& c) { c.getSubscriptionProducts("", std::string("9 0"), true).get(); },
         "GET", "/api/subscription/plan?includeAnnual=true&postalCode=9%200&countryCode=", JS, "",
         "Get Subscription Products", nullptr, true, "{}"},
        {"plans with empty postal code", [](Client& c) { c.getSubscriptionProducts("DE", std::string(), true).get(); },
         "GET", "/api/subscription/plan?includeAnnual=true&postalCode=&countryCode=DE", JS, "",
         "Get Subscription Products", nullptr, true, "{}"},
    };
}

// Runs the whole table against one client and backend. The checks on a row are nearly all EXPECTs,
// so a mismatch in one does not hide the results of the others. What the client makes of the
// answer is not examined here.
TEST_F(GameApiClient, EveryOperationSendsItsExactRequest) {
    // The signer takes a full address, so it is pointed at the test backend. Its row then expects
    // the target without the host and with the query intact.
    for (const auto& shape : shapes(backend->baseUrl() + "/signer/v1?scope=ride")) {
        // Adds the row's name to failures raised during this iteration, including those inside the
        // body checks, which would otherwise not say which operation was running.
        SCOPED_TRACE(shape.name);
        // For "/api/events/search?limit=-1" this yields "/api/events/search". Without a '?' find
        // returns npos, and substr then keeps the whole target.
        const std::string path = shape.target.substr(0, shape.target.find('?'));
        backend->script(shape.method, path, {ScriptedAnswer().body(shape.reply)});
        backend->resetRecord();
        // Called for its effect, with the result dropped: the count of 1 at the end of the loop is
        // meant for this row alone, and labels such as "Update Profile" or "Get Activity" occur in
        // several rows.
        recordedLabels();
        shape.call(*client);

        const auto request = onlyApiRequest();
        EXPECT_EQ(request.method, shape.method);
        EXPECT_EQ(request.target, shape.target);
        if (shape.accept->empty()) {
            // No Accept line of the client's own: at most the transfer library's catch-all.
            EXPECT_TRUE(!request.hasHeader("Accept") || request.header("Accept") == "*/*") << request.header("Accept");
        } else {
            EXPECT_EQ(request.header("Accept"), *shape.accept);
        }
        // A nullopt skips both checks. Otherwise an empty string demands that the header is
        // missing, and the second comparison then relies on header() giving "" for a missing name.
        if (shape.contentType) {
            EXPECT_EQ(request.hasHeader("Content-Type"), !shape.contentType->empty());
            EXPECT_EQ(request.header("Content-Type"), *shape.contentType);
        }
        if (shape.authorized) {
            // rfind with position 0 can match only at the very start, so this is a prefix test.
            // The token itself is not compared.
            EXPECT_EQ(request.header("Authorization").rfind("Bearer ", 0), 0u);
        } else {
            EXPECT_FALSE(request.hasHeader("Authorization"));
        }
        // A std::function made from nullptr converts to false, so rows without a check fall
        // through to the empty-body comparison.
        if (shape.body) {
            shape.body(request.body);
        } else {
            EXPECT_EQ(request.body, "");
        }
        // Exactly one: a missing label, a different one, or the same one recorded twice for a
        // single call all fail.
        EXPECT_EQ(recordedLabels().count(shape.label), 1u);
    }
}

// Covers what the table cannot: several ids in one request. Their order follows the unordered_set
// and may differ between standard libraries, so the pairs are compared as a collection instead of
// as one target string.
TEST_F(GameApiClient, ProfilesByIdsSendEachIdOnceInAnyOrder) {
    backend->setDefault("GET", "/api/profiles", ScriptedAnswer().body(""));
    // An empty answer must count as success. ASSERT stops the test here, as the checks on the
    // request mean little if the call did not succeed.
    ASSERT_EQ(client->profilesByPlayerIds(std::unordered_set<long long>{5, 7, -2}).get()->get_outcome(),
              NetworkRequestOutcome::OK);
    const auto request = onlyApiRequest();
    // A multiset keeps duplicates, so an id sent twice shows up as an extra element. A plain set
    // would swallow it.
    std::multiset<std::string> pairs;
    size_t start = 0;
    // Splits at '&'. With "id=5&id=7" (9 characters) start is 0, then 5, then 10, which ends the
    // loop. Because of <=, an empty query or a trailing '&' yields an empty piece, and that makes
    // the comparison below fail.
    while (start <= request.query.size()) {
        // After the last '&' find returns npos, the largest size_t, and min turns that into the
        // end of the query.
        const size_t end = std::min(request.query.find('&', start), request.query.size());
        pairs.insert(request.query.substr(start, end - start));
        // Steps over the '&'. For the last pair it moves start past the size, which is what ends
        // the loop.
        start = end + 1;
    }
    EXPECT_EQ(pairs, (std::multiset<std::string>{"id=-2", "id=5", "id=7"}));
}

}  // namespace
}  // namespace gameapi_test
