// Asset manifest: proto2 with required fields and a closed enumeration.
#include <gtest/gtest.h>

#include <memory>

#include "ServiceWire.h"
#include "assets.pb.h"

namespace {

using namespace qavra::protobuf::assets;
using namespace qavra::test::wire;

// Sets the three strings the wire format requires and nothing else, so an item built this way
// passes the required check with its security type still absent. It yields nine bytes: 0a 01 75 is
// field 1, length 1, "u", and the other two fields follow the same pattern.
void fillItem(AssetManifestItem& i) {
    i.set_url("u");
    i.set_virtual_path("v");
    i.set_hash("h");
}

TEST(AssetsSchema, GoldenVectors) {
    expectGoldens<AssetManifestItem>({
        {"security type never set: reads NONE, not written", fillItem, "0a 01 75 12 01 76 1a 01 68",
         [](const AssetManifestItem& i) {
             // In proto2 the getter and presence are separate: an unset field reads its default,
             // here NONE, while has_ stays false. Code that must tell "not sent" from "sent as
             // NONE" has to ask has_.
             EXPECT_FALSE(i.has_security_type());
             EXPECT_EQ(NONE, i.security_type());
         }},
        {"security type set to NONE is written",
         [](AssetManifestItem& i) {
             // Storing the default value still marks the field present, which adds 20 00: field 4,
             // varint 0.
             fillItem(i);
             i.set_security_type(NONE);
         },
         "0a 01 75 12 01 76 1a 01 68 20 00", [](const AssetManifestItem& i) { EXPECT_TRUE(i.has_security_type()); }},
        {"xor",
         [](AssetManifestItem& i) {
             fillItem(i);
             i.set_security_type(XOR_PSEUDO_RANDOM);
             i.set_plain_text_hash("p");
         },
         "0a 01 75 12 01 76 1a 01 68 20 01 2a 01 70"},
        {"empty required strings count as present",
         [](AssetManifestItem& i) {
             // Required means present, not non-empty. Each setter call marks its field, so three
             // zero-length strings satisfy IsInitialized.
             i.set_url("");
             i.set_virtual_path("");
             i.set_hash("");
         },
         "0a 00 12 00 1a 00", [](const AssetManifestItem& i) { EXPECT_TRUE(i.IsInitialized()); }},
    });
    expectGoldens<AssetManifest>({
        {"empty manifest is initialised and empty", [](AssetManifest&) {}, "",
         [](const AssetManifest& m) {
             EXPECT_TRUE(m.IsInitialized());
             EXPECT_EQ(0, m.assets_size());
         }},
        {"no_change false is written", [](AssetManifest& m) { m.set_no_change(false); }, "18 00",
         [](const AssetManifest& m) {
             EXPECT_TRUE(m.has_no_change());
             EXPECT_FALSE(m.no_change());
         }},
        {"item and hash",
         [](AssetManifest& m) {
             // The nested item is prefixed with its size: 09 covers three fields of three bytes
             // each.
             fillItem(*m.add_assets());
             m.set_assets_hash("ab");
         },
         "0a 09 0a 01 75 12 01 76 1a 01 68 12 02 61 62"},
    });
    expectGoldens<AssetManifestHash>({
        {"empty hash is present", [](AssetManifestHash& h) { h.set_hash(""); }, "0a 00"},
    });
    expectGoldens<AssetSummary>({
        {"all fields",
         [](AssetSummary& s) {
             s.set_asset_id("a");
             // A negative number is sign-extended to 64 bits before varint coding, so -1 takes ten
             // bytes after the tag 10.
             s.set_revision(-1);
             s.set_latest_revision(2);
             s.set_type("t");
             s.set_asset_name("n");
             s.set_path("p");
             s.set_integrityhash("i");
         },
         "0a 01 61 10 ff ff ff ff ff ff ff ff ff 01 18 02 22 01 74 2a 01 6e 32 01 70 3a 01 69"},
    });
}

TEST(AssetsSchema, MissingRequiredFieldFailsTheParse) {
    ProtobufLogCapture quiet;
    struct Case {
        const char* name;
        // Refers to the static default instance of a type, which lives as long as the program. It
        // serves only as a factory, through New(), so one table can mix message types.
        const google::protobuf::Message& prototype;
        const char* wire;
    };
    const Case cases[] = {
        {"manifest item without hash", AssetManifest::default_instance(), "0a 06 0a 01 75 12 01 76"},
        {"manifest item without url", AssetManifest::default_instance(), "0a 06 12 01 76 1a 01 68"},
        {"second item incomplete", AssetManifest::default_instance(), "0a 09 0a 01 75 12 01 76 1a 01 68 0a 00"},
        {"hash response without hash", AssetManifestHash::default_instance(), ""},
        {"summary without asset_id", AssetSummary::default_instance(), "10 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<google::protobuf::Message> m(c.prototype.New());
        EXPECT_FALSE(m->ParseFromString(unhex(c.wire)));
        m.reset(c.prototype.New());
        // The same bytes must pass when the required check is skipped. That proves they are well
        // formed and that the refusal above comes from the missing field alone.
        EXPECT_TRUE(m->ParsePartialFromString(unhex(c.wire)));
        EXPECT_FALSE(m->IsInitialized());
    }
}

TEST(AssetsSchema, UndefinedSecurityTypeIsKeptAsUnknownField) {
    AssetManifestItem item;
    // The undefined number 5 for field 4 comes first in the input. The enum is closed, so the
    // parser moves the value to the unknown fields instead of failing or storing it.
    ASSERT_TRUE(item.ParseFromString(unhex("20 05 0a 01 75 12 01 76 1a 01 68")));
    EXPECT_FALSE(item.has_security_type());
    EXPECT_EQ(NONE, item.security_type());
    // Known fields first, then the kept number.
    EXPECT_EQ(norm("0a 01 75 12 01 76 1a 01 68 20 05"), hexOf(item));
}

}  // namespace
