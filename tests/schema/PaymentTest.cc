// The subscription record as it travels inside a profile.
#include <gtest/gtest.h>

#include "WireBytes.h"
#include "profiles.pb.h"

namespace {

using namespace qavra::protobuf;
using qavra::test::canon;
using qavra::test::unhex;
using qavra::test::wireHex;

// Checks that a profile's subscription keeps apart what is absent, present but empty, and set to a
// zero value. The tests parse or build a message, read it through its accessors and compare the
// bytes written back. These fields track presence, so a getter can return a default enumerator
// while the matching has_ method returns false.
TEST(SubscriptionSchema, PresentButEmptySubscriptionRoundTrips) {
    PlayerProfile p;
    ASSERT_TRUE(p.ParseFromString(unhex("92 05 00")));
    EXPECT_TRUE(p.has_subscription());
    EXPECT_EQ(Subscription::BRAINTREE, p.subscription().gateway());
    EXPECT_EQ(Subscription::NEW, p.subscription().subscription_status());
    EXPECT_FALSE(p.subscription().has_gateway() || p.subscription().has_subscription_status());
    EXPECT_EQ(canon("92 05 00"), wireHex(p));
}

TEST(SubscriptionSchema, ZeroValuedEnumeratorIsWrittenOnlyWhenSet) {
    Subscription s;
    EXPECT_EQ("", wireHex(s));
    s.set_gateway(Subscription::BRAINTREE);
    EXPECT_EQ(canon("08 00"), wireHex(s));
    EXPECT_EQ(Subscription::BRAINTREE, s.gateway());
}

// These enumerations are closed. A number they don't declare goes to the unknown fields of the
// nested subscription, so the getter returns the default, and the number is still written back.
// For gateway -1 the length 0b covers one tag byte and ten varint bytes.
TEST(SubscriptionSchema, NumbersOutsideTheEnumerationsStayUnknown) {
    struct Case {
        const char* name;
        const char* bytes;
    };
    const Case cases[] = {
        {"status 12", "92 05 02 10 0c"},
        {"gateway 4", "92 05 02 08 04"},
        {"gateway -1", "92 05 0b 08 ff ff ff ff ff ff ff ff ff 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerProfile p;
        ASSERT_TRUE(p.ParseFromString(unhex(c.bytes)));
        EXPECT_FALSE(p.subscription().has_subscription_status() || p.subscription().has_gateway());
        EXPECT_EQ(Subscription::NEW, p.subscription().subscription_status());
        EXPECT_EQ(1, qavra::test::unknownCount(p.subscription()));
        EXPECT_EQ(canon(c.bytes), wireHex(p));
    }
    // Declared values, not markers for unknown numbers.
    EXPECT_EQ(7, Subscription::UNRECOGNIZED);
    EXPECT_EQ(8, Subscription::UNKNOWN);
}

TEST(SubscriptionSchema, ClearAndMerge) {
    PlayerProfile into, from;
    into.mutable_subscription()->set_gateway(Subscription::GOCARDLESS);
    from.mutable_subscription()->set_subscription_status(Subscription::PAUSED);
    // Nested messages merge field by field, so the gateway survives and the status is added.
    into.MergeFrom(from);
    EXPECT_EQ(Subscription::GOCARDLESS, into.subscription().gateway());
    EXPECT_EQ(Subscription::PAUSED, into.subscription().subscription_status());
    into.clear_subscription();
    EXPECT_FALSE(into.has_subscription());
    // Reading a cleared subscription returns the default instance and creates nothing, so the
    // output stays empty.
    EXPECT_FALSE(into.subscription().has_gateway() || into.subscription().has_subscription_status());
    EXPECT_EQ("", wireHex(into));
}

}  // namespace
