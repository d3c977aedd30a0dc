// Feature-gate decision: a proto3 oneof of messages, with one `optional` message field.
#include <google/protobuf/arena.h>
#include <gtest/gtest.h>

#include "ServiceWire.h"
#include "feature_gate_access_decision.pb.h"

namespace {

using namespace qavra::protobuf::membership;
using namespace qavra::test::wire;
using Decision = FeatureGateAccessDecision;

// The five members of the oneof take fields 1 to 5, so the first byte names the decision: 0a, 12,
// 1a, 22 or 2a. Selecting a message member is enough to have it written, even with nothing in it,
// which is how 0a 00 can carry a decision. Inside the members ordinary proto3 rules hold again,
// and zero scalars are dropped.
TEST(FeatureGateSchema, GoldenVectors) {
    expectGoldens<Decision>({
        {"no resolution is an empty body", [](Decision&) {}, "",
         [](const Decision& d) { EXPECT_EQ(Decision::RESOLUTION_NOT_SET, d.resolution_case()); }},
        {"preexisting access alone is an empty field 1", [](Decision& d) { d.mutable_preexisting_access(); }, "0a 00",
         [](const Decision& d) { EXPECT_EQ(Decision::kPreexistingAccess, d.resolution_case()); }},
        {"unavailable for an unknown feature",
         [](Decision& d) {
             d.mutable_unavailable()->set_reason_code(Decision::Unavailable::REASON_CODE_UNKNOWN_FEATURE);
         },
         "12 02 08 01"},
        {"resume with date 0 writes no field 2",
         [](Decision& d) {
             // Touching the subscription makes it present, giving 0a 00 inside resume. The date of
             // 0 set next leaves no bytes.
             d.mutable_resume()->mutable_subscription();
             d.mutable_resume()->set_scheduled_resume_date_epoch_ms(0);
         },
         "1a 02 0a 00"},
        {"resume of an apple subscription",
         [](Decision& d) {
             auto* r = d.mutable_resume();
             // The subscription is 0a 01 73 10 02, five bytes, with 2 as the number for apple.
             // With its own tag and length and the date 10 05, the resume body comes to nine bytes
             // (09).
             r->mutable_subscription()->set_subscription_id("s");
             r->mutable_subscription()->set_platform(SUBSCRIPTION_PLATFORM_APPLE);
             r->set_scheduled_resume_date_epoch_ms(5);
         },
         "1a 09 0a 05 0a 01 73 10 02 10 05"},
        {"subscribe without subscription", [](Decision& d) { d.mutable_subscribe(); }, "22 00",
         [](const Decision& d) { EXPECT_FALSE(d.subscribe().has_subscription()); }},
        {"subscribe with an empty subscription", [](Decision& d) { d.mutable_subscribe()->mutable_subscription(); },
         "22 02 0a 00", [](const Decision& d) { EXPECT_TRUE(d.subscribe().has_subscription()); }},
        {"change plan with a plan selection",
         [](Decision& d) {
             // The plan id is 12 01 70 and its plan 0a 03 plus those three bytes. Adding the price
             // id 12 01 72 makes a selection of 8 bytes, and its header brings the change plan
             // body to 10 (0a).
             auto* sel = d.mutable_change_plan()->mutable_plan_selection();
             sel->add_allowed_plans()->set_plan_id("p");
             sel->set_recommended_plan_price_id("r");
         },
         "2a 0a 12 08 0a 03 12 01 70 12 01 72"},
        {"undefined platform number stays",
         [](Decision& d) {
             // proto3 enumerations are open, so 7 stays in the field itself; code that switches on
             // the platform must expect numbers without a name.
             d.mutable_change_plan()->mutable_subscription()->set_platform(static_cast<SubscriptionPlatform>(7));
         },
         "2a 04 0a 02 10 07", [](const Decision& d) { EXPECT_EQ(7, d.change_plan().subscription().platform()); }},
    });
}

TEST(FeatureGateSchema, OneResolutionAtATime) {
    Decision d;
    d.mutable_resume()->set_scheduled_resume_date_epoch_ms(1);
    // The message takes ownership of the pointer, so the test does not delete it. Setting this
    // member also clears resume.
    d.set_allocated_subscribe(new Decision::Subscribe);
    EXPECT_EQ(Decision::kSubscribe, d.resolution_case());
    EXPECT_FALSE(d.has_resume());
    // The old member is gone, so this reads the default 0 and not the 1 set above.
    EXPECT_EQ(0u, d.resume().scheduled_resume_date_epoch_ms());
    // Passing null clears the oneof whichever member is selected, here subscribe, and not just the
    // member named in the call.
    d.set_allocated_unavailable(nullptr);
    EXPECT_EQ(Decision::RESOLUTION_NOT_SET, d.resolution_case());

    // The last member on the wire wins.
    Decision parsed;
    // The input selects preexisting access (0a 00) and then unavailable with reason 1 (12 02 08
    // 01).
    ASSERT_TRUE(parsed.ParseFromString(unhex("0a 00 12 02 08 01")));
    EXPECT_EQ(Decision::kUnavailable, parsed.resolution_case());
}

// The runtime in use refuses a member owned by another arena, so only heap members are handed over.
TEST(FeatureGateSchema, SetAllocatedHandsAHeapMemberToTheArena) {
    google::protobuf::Arena arena;
    // The message lives in the arena and is freed with it, so it must never be deleted by hand.
    auto* d = google::protobuf::Arena::CreateMessage<Decision>(&arena);
    auto* heap = new Decision::Subscribe;
    heap->mutable_plan_selection()->set_recommended_plan_price_id("r");
    d->set_allocated_subscribe(heap);
    // Equal addresses show that the object itself was adopted and not a copy. From the call above
    // on, the arena is responsible for freeing it.
    EXPECT_EQ(heap, &d->subscribe());
    EXPECT_EQ(Decision::kSubscribe, d->resolution_case());
    d->set_allocated_unavailable(new Decision::Unavailable);
    EXPECT_EQ(Decision::kUnavailable, d->resolution_case());
}

TEST(FeatureGateSchema, MergeReplacesAnotherCaseAndMergesTheSameCase) {
    Decision target;
    target.mutable_resume()->set_scheduled_resume_date_epoch_ms(9);
    Decision other;
    other.mutable_subscribe()->mutable_plan_selection()->set_recommended_plan_price_id("a");
    // The cases differ, so resume is dropped as a whole and subscribe is taken over.
    target.MergeFrom(other);
    EXPECT_EQ(Decision::kSubscribe, target.resolution_case());
    EXPECT_EQ("a", target.subscribe().plan_selection().recommended_plan_price_id());

    Decision same;
    same.mutable_subscribe()->mutable_subscription()->set_subscription_id("x");
    // Now both sides hold subscribe, and the merge goes into it field by field: the price id "a"
    // survives beside the new subscription "x".
    target.MergeFrom(same);
    EXPECT_EQ("a", target.subscribe().plan_selection().recommended_plan_price_id());
    EXPECT_EQ("x", target.subscribe().subscription().subscription_id());
}

TEST(FeatureGateSchema, InvalidUtf8FailsTheParse) {
    ProtobufLogCapture quiet;
    // The bad byte sits two messages deep in both bodies: the first is the subscription id inside
    // resume, the second goes through field 2 of subscribe to a string in field 2.
    for (const char* wire : {"1a 05 0a 03 0a 01 ff", "22 05 12 03 12 01 ff"}) {
        SCOPED_TRACE(wire);
        Decision d;
        EXPECT_FALSE(d.ParseFromString(unhex(wire)));
    }
}

TEST(FeatureGateSchema, UnknownFieldsAreWrittenBack) {
    Decision d;
    // 30 01 is field 6, which the schema does not know. It does not count as a resolution, and on
    // output it moves behind the known field, so the order of the input is not kept.
    ASSERT_TRUE(d.ParseFromString(unhex("30 01 0a 00")));
    EXPECT_EQ(norm("0a 00 30 01"), hexOf(d));
}

}  // namespace
