// Membership plans and state: proto3, open enumerations, a oneof of actions.
#include <google/protobuf/arena.h>
#include <gtest/gtest.h>

#include "ServiceWire.h"
#include "membership_plans.pb.h"
#include "membership_state.pb.h"

namespace {

using namespace qavra::protobuf::membership;
using namespace qavra::test::wire;

// Pins the wire form of the membership messages. Tables handed to expectGoldens pair a function
// that fills a message with the expected bytes and, where useful, a check on its fields. The later
// tests cover what the tables do not: which oneof member wins on input, who owns a member that is
// handed over, how merging treats a oneof, and what happens to text that is not UTF-8. The tests
// share no state and can run in any order.
TEST(MembershipPlansSchema, GoldenVectors) {
    expectGoldens<MembershipPlansResponse>({
        {"empty body has no plans", [](MembershipPlansResponse&) {}, "",
         [](const MembershipPlansResponse& r) { EXPECT_EQ(0, r.plans_size()); }},
        {"free price writes only its strings",
         [](MembershipPlansResponse& r) {
             auto* p = r.add_plans()->add_prices();
             p->set_id("i");
             // Proto3 fields without presence are left out when they hold zero, even after an
             // explicit set. Only id (3 bytes) and currency (5 bytes) remain, hence the price
             // length 08 inside a plan of length 0a.
             p->set_amount_minor(0);
             p->set_status(MembershipPlanPrice::STATUS_UNSPECIFIED);
             p->set_period(0);
             p->set_currency_code("EUR");
         },
         "0a 0a 1a 08 0a 01 69 22 03 45 55 52"},
        {"plans and prices keep their order",
         [](MembershipPlansResponse& r) {
             auto* a = r.add_plans();
             a->set_id("a");
             a->add_prices()->set_period(1);
             a->add_prices()->set_period(2);
             r.add_plans()->set_name("b");
         },
         "0a 0b 0a 01 61 1a 02 30 01 1a 02 30 02  0a 03 12 01 62",
         [](const MembershipPlansResponse& r) {
             // Stops the check before plans(0) is indexed if the count is wrong.
             ASSERT_EQ(2, r.plans_size());
             EXPECT_EQ(2, r.plans(0).prices(1).period());
         }},
    });
    // A negative amount is sign-extended to 64 bits, so -1 fills ten varint bytes. Proto3
    // enumerations are open: the unnamed number 7 stays in the field itself and does not move to
    // the unknown fields.
    expectGoldens<MembershipPlanPrice>({
        {"amount -1 is ten bytes", [](MembershipPlanPrice& p) { p.set_amount_minor(-1); },
         "18 ff ff ff ff ff ff ff ff ff 01", [](const MembershipPlanPrice& p) { EXPECT_EQ(-1, p.amount_minor()); }},
        {"undefined period unit stays",
         [](MembershipPlanPrice& p) { p.set_period_unit(static_cast<MembershipPlanPrice::BillingPeriod>(7)); }, "28 07",
         [](const MembershipPlanPrice& p) { EXPECT_EQ(7, p.period_unit()); }},
        {"every field",
         [](MembershipPlanPrice& p) {
             p.set_id("i");
             p.set_plan_id("p");
             // 999 is written as e7 07, which is 103 + 7 * 128.
             p.set_amount_minor(999);
             p.set_currency_code("USD");
             p.set_period_unit(MembershipPlanPrice::BILLING_PERIOD_YEAR);
             p.set_period(1);
             p.set_country_code("US");
             p.set_status(MembershipPlanPrice::STATUS_ARCHIVED);
         },
         "0a 01 69 12 01 70 18 e7 07 22 03 55 53 44 28 04 30 01 3a 02 55 53 40 02"},
    });
}

TEST(MembershipStateSchema, GoldenVectors) {
    expectGoldens<SubscriptionState>({
        {"all defaults is an empty body", [](SubscriptionState&) {}, "",
         [](const SubscriptionState& s) {
             EXPECT_EQ(SUBSCRIPTION_STATUS_UNSPECIFIED, s.subscription_status());
             EXPECT_EQ(SUBSCRIPTION_PLATFORM_UNSPECIFIED, s.subscription_platform());
             EXPECT_EQ(0, s.available_actions_size());
             EXPECT_EQ("", s.subscription_id());
         }},
        {"status 9 survives",
         [](SubscriptionState& s) { s.set_subscription_status(static_cast<SubscriptionStatus>(9)); }, "08 09",
         [](const SubscriptionState& s) { EXPECT_EQ(9, s.subscription_status()); }},
        {"actions keep wire order",
         [](SubscriptionState& s) {
             s.set_subscription_status(SUBSCRIPTION_STATUS_PAUSED);
             s.set_subscription_platform(SUBSCRIPTION_PLATFORM_WEB);
             // Calling the mutable accessor is enough to select the member. The empty plan change
             // is still written as 1a 00, inside an action of length 2.
             s.add_available_actions()->mutable_change_plan();
             s.add_available_actions()->mutable_resume()->set_scheduled_resume_date_epoch_ms(1);
             // The three actions use member fields 3, 1 and 2 in that order, so the expected bytes
             // show that elements stay in the order they were added, not sorted by member number.
             s.add_available_actions()->mutable_subscribe()->set_is_returning_subscriber(true);
             s.set_subscription_id("s");
         },
         "08 05 10 01 1a 02 1a 00 1a 04 0a 02 08 01 1a 04 12 02 08 01 22 01 73",
         [](const SubscriptionState& s) {
             EXPECT_EQ(SubscriptionAction::kChangePlan, s.available_actions(0).action_details_case());
             EXPECT_EQ(SubscriptionAction::kResume, s.available_actions(1).action_details_case());
             EXPECT_EQ(SubscriptionAction::kSubscribe, s.available_actions(2).action_details_case());
         }},
    });
    // The zero test looks at the bits, not at numeric equality. Negative zero has its sign bit
    // set, which lands in the last little-endian byte as 80, so it is written although it compares
    // equal to 0.0.
    expectGoldens<TargetPlan>({
        {"negative zero price is written", [](TargetPlan& p) { p.set_price(-0.0); }, "39 00 00 00 00 00 00 00 80"},
        {"positive zero price is not", [](TargetPlan& p) { p.set_price(0.0); }, ""},
        {"native products keep order",
         [](TargetPlan& p) {
             p.set_plan_price_id("pp");
             p.set_billing_frequency(BILLING_FREQUENCY_ANNUAL);
             p.set_method(SUBSCRIPTION_ACTION_METHOD_CHECKOUT);
             p.set_is_plan_type_change(true);
             p.set_price(1.5);
             p.set_currency("EUR");
             // Each add call starts a new element. The product id and the platform therefore end
             // up in two separate entries, 4a 03 and 4a 02.
             p.add_native_product_ids()->set_product_id("b");
             p.add_native_product_ids()->set_platform(NATIVE_STORE_PLATFORM_APPLE);
         },
         "0a 02 70 70 18 02 20 02 28 01 39 00 00 00 00 00 00 f8 3f 42 03 45 55 52 4a 03 12 01 62 4a 02 08 01"},
    });
    expectGoldens<ResumeSubscriptionResponse>({
        {"subscription and invoice",
         [](ResumeSubscriptionResponse& r) {
             // Repeated mutable calls return the same nested message, so these lines fill one
             // subscription and do not replace it.
             r.mutable_subscription()->set_id("s");
             r.mutable_subscription()->set_status(SUBSCRIPTION_STATUS_ACTIVE);
             r.mutable_subscription()->set_next_billing_date_epoch_ms(1000);
             r.mutable_invoice()->set_invoice_id("i");
             r.mutable_invoice()->set_invoice_status("paid");
             r.mutable_invoice()->set_amount_paid(0.5);
             r.mutable_invoice()->set_currency_code("USD");
         },
         "0a 08 0a 01 73 10 03 18 e8 07  12 17 0a 01 69 12 04 70 61 69 64 19 00 00 00 00 00 00 e0 3f 22 03 55 53 44"},
    });
}

// Parsing a oneof member clears a different one read earlier. With 0a 00 1a 00, resume is set
// first and then gives way to change_plan. A member of length zero still counts as set.
TEST(MembershipStateSchema, ActionOneofTakesTheLastMemberOnTheWire) {
    struct Case {
        const char* wire;
        SubscriptionAction::ActionDetailsCase expected;
    };
    for (const Case& c :
         {Case{"", SubscriptionAction::ACTION_DETAILS_NOT_SET}, Case{"0a 00 1a 00", SubscriptionAction::kChangePlan},
          Case{"1a 00 0a 00", SubscriptionAction::kResume}}) {
        SCOPED_TRACE(c.wire);
        SubscriptionAction a;
        ASSERT_TRUE(a.ParseFromString(unhex(c.wire)));
        EXPECT_EQ(c.expected, a.action_details_case());
    }
}

TEST(MembershipStateSchema, SetAllocatedAndMerge) {
    SubscriptionAction a;
    a.mutable_resume()->set_scheduled_resume_date_epoch_ms(4);
    // The message takes ownership in set_allocated_subscribe, so this pointer must not be deleted
    // here.
    auto* sub = new SubscribeAction;
    sub->set_is_returning_subscriber(true);
    a.set_allocated_subscribe(sub);
    EXPECT_EQ(SubscriptionAction::kSubscribe, a.action_details_case());
    // The setter clears the oneof first, whichever member is active, and then stores only a
    // non-null pointer. Passing null for change_plan therefore drops the subscribe member.
    a.set_allocated_change_plan(nullptr);
    EXPECT_EQ(SubscriptionAction::ACTION_DETAILS_NOT_SET, a.action_details_case());

    a.mutable_resume();
    a.clear_action_details();
    EXPECT_EQ(SubscriptionAction::ACTION_DETAILS_NOT_SET, a.action_details_case());
    EXPECT_EQ("", hexOf(a));

    // A heap member handed to an action on an arena is owned by that arena from then on.
    google::protobuf::Arena arena;
    // A message created on an arena is released with the arena and must not be deleted by hand.
    auto* onArena = google::protobuf::Arena::CreateMessage<SubscriptionAction>(&arena);
    auto* heap = new ResumePausedSubscriptionAction;
    heap->set_scheduled_resume_date_epoch_ms(8);
    onArena->set_allocated_resume(heap);
    EXPECT_EQ(8u, onArena->resume().scheduled_resume_date_epoch_ms());

    SubscriptionAction target, other;
    target.mutable_change_plan()->add_allowed_plans()->set_plan_id("a");
    other.mutable_change_plan()->add_allowed_plans()->set_plan_id("b");
    // Both sides hold the same member, so the two plan changes are merged as messages and their
    // repeated plans are joined: one from each side makes two.
    target.MergeFrom(other);
    ASSERT_EQ(2, target.change_plan().allowed_plans_size());
    // Selecting resume discards the plan change held by other. The next merge then meets a
    // different member in target and replaces it.
    other.mutable_resume();
    target.MergeFrom(other);
    EXPECT_EQ(SubscriptionAction::kResume, target.action_details_case());
}

// Proto3 checks string fields in both directions but with different results: parsing bad UTF-8
// returns false, while serialising logs an error that names the field, writes the bytes unchanged
// and still returns true.
TEST(MembershipSchema, InvalidUtf8FailsParseAndIsLoggedOnSerialise) {
    ProtobufLogCapture log;
    MembershipPlan plan;
    EXPECT_FALSE(plan.ParseFromString(unhex("12 01 ff")));
    SubscriptionState state;
    EXPECT_FALSE(state.ParseFromString(unhex("22 01 ff")));

    MembershipPlan badPlan;
    badPlan.set_name("\xff");
    SubscriptionState badState;
    // The byte c3 opens a two-byte sequence whose second byte is missing here, whereas ff can
    // occur nowhere in UTF-8.
    badState.set_subscription_id("\xc3");
    std::string out;
    ASSERT_TRUE(badPlan.SerializeToString(&out));
    EXPECT_EQ("1201ff", hex(out));
    // SerializeToString replaces the old content of out, so the string can be reused.
    ASSERT_TRUE(badState.SerializeToString(&out));
    EXPECT_EQ("2201c3", hex(out));
    EXPECT_NE(std::string::npos, log.text().find("qavra.protobuf.membership.MembershipPlan.name")) << log.text();
    EXPECT_NE(std::string::npos, log.text().find("qavra.protobuf.membership.SubscriptionState.subscription_id"));
}

}  // namespace
