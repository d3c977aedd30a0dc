// Touches one class of each schema file so its descriptors are linked into the test binary.
#include <gtest/gtest.h>

#include "GamePacket.pb.h"
#include "activities.pb.h"
#include "automation.pb.h"
#include "payment.pb.h"
#include "profiles.pb.h"

namespace {

TEST(SchemaFiles, AllFilesAreRegistered) {
    EXPECT_EQ("GamePacket.proto", qavra::protobuf::GamePacket::descriptor()->file()->name());
    EXPECT_EQ("activities.proto", qavra::protobuf::Activity::descriptor()->file()->name());
    EXPECT_EQ("automation.proto", qavra::protobuf::AutomationRequest::descriptor()->file()->name());
    EXPECT_EQ("payment.proto", qavra::protobuf::Subscription::descriptor()->file()->name());
    EXPECT_EQ("profiles.proto", qavra::protobuf::PlayerProfile::descriptor()->file()->name());
}

}  // namespace
