/*
 * Pins the exact output of small text and value helpers: two Base64 alphabets, ASCII case folding,
 * hex dumps, an optional value holder and a query string builder. The tests feed literal inputs,
 * often as table rows, and compare against literal results, so a change in padding, key order or
 * the handling of empty values shows up as a string difference. Tests share no state; each builds
 * its own objects. The optional holder is tested alone first and then as input to the query
 * builder, where presence decides whether a parameter appears.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "util/Base64.h"
#include "util/Base64Url.h"
#include "util/QueryStringBuilder.h"
#include "util/StringHelper.h"

using namespace qavra_network;

namespace {

// Turns decoded bytes into a string by iterator range, so zero bytes inside the data survive the
// comparison.
std::string bytesOf(const std::vector<unsigned char>& v) {
    return std::string(v.begin(), v.end());
}

TEST(Base64, Rfc4648Vectors) {
    struct Case {
        const char* plain;
        const char* standard;
        const char* url;
    };
    // The last two rows reach the characters where the alphabets differ. Bytes fb ff split into
    // the six-bit groups 62, 63 and 60, giving "+/8=" in the standard form and "-_8" in the URL
    // form, which also drops the padding.
    for (auto [plain, standard, url] : std::vector<Case>{{"", "", ""},
                                                         {"f", "Zg==", "Zg"},
                                                         {"fo", "Zm8=", "Zm8"},
                                                         {"foo", "Zm9v", "Zm9v"},
                                                         {"foob", "Zm9vYg==", "Zm9vYg"},
                                                         {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                                                         {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
                                                         {"\xfb\xff", "+/8=", "-_8"},
                                                         {"\xfb\xef\xbe", "++++", "----"}}) {
        // Built from a C string, so a row cannot hold a zero byte; the round-trip test below
        // covers that byte.
        const std::string text = plain;
        EXPECT_EQ(
            base64::encode(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size())),
            standard);
        EXPECT_EQ(bytesOf(base64::decode(standard)), text) << standard;
        EXPECT_EQ(Base64Url::encode(text), url);
        EXPECT_EQ(Base64Url::decode(url), text) << url;
    }
}

TEST(Base64, EveryByteRoundTrips) {
    std::string all(256, '\0');
    std::iota(all.begin(), all.end(), 0);
    // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74 up to 222 cycle through
    // zero, one and two leftover bytes and exercise each padding form.
    for (std::size_t length = 0; length <= all.size(); length += 37) {
        const std::string part = all.substr(0, length);
        const auto encoded =
            base64::encode(reinterpret_cast<const unsigned char*>(part.data()), static_cast<unsigned>(part.size()));
        EXPECT_EQ(bytesOf(base64::decode(encoded)), part);
        EXPECT_EQ(Base64Url::decode(Base64Url::encode(part)), part);
    }
}

TEST(Base64, DecodingStopsOrZeroesOutsideTheAlphabet) {
    EXPECT_EQ(bytesOf(base64::decode("YWI=")), "ab");
    // The dot ends decoding, so the valid group behind it is ignored.
    EXPECT_EQ(bytesOf(base64::decode("YWJj.ZGVm")), "abc");
    // Two characters before the line break carry 12 bits, enough for one whole byte; the other
    // four bits are dropped.
    EXPECT_EQ(bytesOf(base64::decode("YW\nJj")), "a");
    // A single character carries only six bits, so no byte comes out.
    EXPECT_EQ(bytesOf(base64::decode("Y")), "");
    EXPECT_EQ(Base64Url::decode("YWI"), "ab");
    EXPECT_EQ(Base64Url::decode("Y"), "");
    // Characters outside the URL alphabet count as 0 rather than ending the text.
    EXPECT_EQ(Base64Url::decode("YW=="), std::string("a`\0", 3));
    EXPECT_EQ(Base64Url::decodeBase64Char('_'), 63);
    EXPECT_EQ(Base64Url::decodeBase64Char('+'), 0);
    // The extra arguments are offset and length: two characters skipped, three encoded.
    EXPECT_EQ(Base64Url::encode("xxabcxx", 2, 3), "YWJj");
    EXPECT_EQ(Base64Url::decode("..YWJj..", 2, 4), "abc");
}

TEST(StringHelper, LowerCompareAndHex) {
    // Only ASCII letters are folded; the bytes of the umlaut must pass through unchanged.
    EXPECT_EQ(StringHelper::toLower("MiXeD 123 ÄB"), "mixed 123 Äb");
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    for (auto [a, b, equal] :
         std::vector<Case>{{"Abc", "aBC", true}, {"Abc", "Abcd", false}, {"", "", true}, {"a-b", "A_B", false}}) {
        EXPECT_EQ(StringHelper::caseInsensitiveEquals(a, b), equal) << a << " " << b;
    }
    // Each byte becomes two upper-case digits and a space, including a space after the last byte.
    EXPECT_EQ(StringHelper::toHexString("\x0a\xff", 2), "0A FF ");
    EXPECT_EQ(StringHelper::toHexString("", 0), "");
}

TEST(Optional, PresenceValueAndClear) {
    Optional<int> value;
    EXPECT_FALSE(value.hasValue());
    EXPECT_EQ(value.getValue(), 0);
    value = 7;
    EXPECT_TRUE(value.hasValue());
    EXPECT_EQ(value.getValue(), 7);
    value.clearValue();
    EXPECT_FALSE(value.hasValue());
    // Clearing must also reset the stored value, otherwise the old 7 would still be readable here.
    EXPECT_EQ(value.getValue(), 0);
    value.setOrClear(true, 4);
    EXPECT_EQ(value, Optional<int>(4));
    // With a false flag the 9 is discarded and the earlier 4 is removed as well.
    value.setOrClear(false, 9);
    EXPECT_EQ(value, Optional<int>());
}

TEST(Optional, SetOrClearReducesAWindow) {
    Optional<int> maximum;
    maximum.setOrClear(std::vector<int>{3, 9, 4},
                       [](std::vector<int>& v) { return *std::max_element(v.begin(), v.end()); });
    EXPECT_EQ(maximum.getValue(), 9);
    // Calling front() on an empty vector is undefined, so this relies on the reducer not being
    // called for an empty window.
    maximum.setOrClear(std::vector<int>{}, [](std::vector<int>& v) { return v.front(); });
    EXPECT_FALSE(maximum.hasValue());
    EXPECT_EQ(maximum.getValue(), 0);

    Optional<double> average;
    // The 0LL start keeps the sum in 64 bits, and the casts avoid integer division: 3 / 2 must
    // give 1.5, not 1.
    average.setOrClear(std::vector<long long>{1, 2}, [](std::vector<long long>& v) {
        return static_cast<double>(std::accumulate(v.begin(), v.end(), 0LL)) / static_cast<double>(v.size());
    });
    EXPECT_DOUBLE_EQ(average.getValue(), 1.5);
}

TEST(Optional, SetJsonOnlyWhenPresent) {
    Json::Value object(Json::objectValue);
    Optional<int>().setJson(object, "absent");
    // Checked with isMember because indexing a mutable Json::Value would itself create the member.
    EXPECT_FALSE(object.isMember("absent"));
    Optional<int>(5).setJson(object, "number");
    EXPECT_TRUE(object["number"].isInt());
    EXPECT_EQ(object["number"].asInt(), 5);
    Optional<bool>(true).setJson(object, "flag");
    EXPECT_TRUE(object["flag"].isBool());
    // This value is one above the signed 64-bit maximum, so it only survives if stored as
    // unsigned.
    Optional<unsigned long long>(1ULL << 63).setJson(object, "big");
    EXPECT_EQ(object["big"].asUInt64(), 1ULL << 63);
    Optional<std::string>("Islands").setJson(object, "world");
    EXPECT_EQ(object["world"].asString(), "Islands");
    // The converter runs before storing, so the member takes the converter's result type, here a
    // string.
    Optional<int>(5).setJson(object, "text", [](int v) { return "#" + std::to_string(v); });
    EXPECT_TRUE(object["text"].isString());
    EXPECT_EQ(object["text"].asString(), "#5");
}

enum class Sport : int { CYCLING = 0, RUNNING = 1 };

TEST(QueryStringBuilder, KeysSortedEqualKeysInOrder) {
    QueryStringBuilder query;
    query.add("start", 0);
    query.add("limit", 20);
    query.add("type", "all");
    EXPECT_EQ(query.getString(false), "limit=20&start=0&type=all");
    EXPECT_EQ(query.getString(true), "?limit=20&start=0&type=all");

    QueryStringBuilder repeated;
    repeated.add("id", 7);
    repeated.add("id", 3);
    repeated.add("Id", std::string("upper"));
    // Keys sort by byte value, which puts "Id" before "id"; equal keys keep insertion order, so 7
    // stays ahead of 3.
    EXPECT_EQ(repeated.getString(false), "Id=upper&id=7&id=3");
}

TEST(QueryStringBuilder, EveryKindOfValue) {
    QueryStringBuilder query;
    query.add("a", true);
    query.add("b", false);
    query.add("c", -5);
    query.add("d", 4000000000u);
    query.add("e", -9000000000LL);
    query.add("f", 18000000000000000000ULL);
    query.add("g", int64_t{-1});
    query.add("h", std::string());
    // A literal converts to bool more readily than to std::string, so this also shows that text is
    // not taken for a flag. The value is written as it is, without percent-encoding.
    query.add("i", "x y&z=?");
    EXPECT_EQ(query.getString(false),
              "a=true&b=false&c=-5&d=4000000000&e=-9000000000&f=18000000000000000000&g=-1&h=&i=x y&z=?");
}

TEST(QueryStringBuilder, ConditionalAdds) {
    QueryStringBuilder query;
    query.addIfNotEmpty("e1", std::string());
    query.addIfNotEmpty("e2", static_cast<const char*>(nullptr));
    query.addIfNotEmpty("e3", "");
    query.addIfNotFalse("f1", false);
    query.addIfNotZero("z1", 0);
    query.addIfNotZero("z2", 0ULL);
    query.addOptional("o1", Optional<int>());
    // With no parameters even the leading question mark is left out.
    EXPECT_EQ(query.getString(true), "");
    EXPECT_EQ(query.getString(false), "");

    query.addIfNotEmpty("e", "v");
    query.addIfNotFalse("f", true);
    query.addIfNotZero("z", -3);
    query.addOptional("o", Optional<long long>(12));
    // For optionals presence alone decides: an empty string and a false are still sent, unlike
    // with the conditional adds above. The enum goes out as its underlying number, so RUNNING
    // becomes 1.
    query.addOptional("s", Optional<std::string>(""));
    query.addOptional("b", Optional<bool>(false));
    query.addOptional("p", Optional<Sport>(Sport::RUNNING));
    EXPECT_EQ(query.getString(true), "?b=false&e=v&f=true&o=12&p=1&s=&z=-3");
}

}  // namespace
