// Feature-flag messages: the launcher's remote configuration rides on them.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "ServiceWire.h"
#include "qavra_experimentation_protocol.pb.h"
#include "support/TestEnv.h"

namespace {

using namespace qavra::protobuf::experimentation;
using qavra::test::wire::bytes;
using qavra::test::wire::expectGoldens;
using qavra::test::wire::Golden;
using qavra::test::wire::hex;
using qavra::test::wire::unhex;

// The rows pin the tags of FeatureRequest: params is field 1 (0a), userId field 2 (12) and
// userAttributes field 3 (1a). A changed field number or type in the schema changes the expected
// hex, so these bytes are the contract with peers that already speak it. A row may end with a
// check that reads the fields back, for what the bytes alone do not show.
TEST(ExperimentationSchema, FeatureRequestGoldenVectors) {
    expectGoldens<FeatureRequest>({
        {"empty request", [](FeatureRequest&) {}, ""},
        {"one feature, user and attribute",
         [](FeatureRequest& r) {
             // The entry body is 0a 02 61 62, four bytes, so the outer element becomes 0a 04
             // followed by that body.
             r.add_params()->set_featurekey("ab");
             // The id is a string field, so "7" goes out as a length and a character, 12 01 37,
             // and not as a varint.
             r.set_userid("7");
             (*r.mutable_userattributes())["k"] = "v";
         },
         "0a 04 0a 02 61 62  12 01 37  1a 06 0a 01 6b 12 01 76",
         [](const FeatureRequest& r) {
             // The size is asserted, not just expected, because params(0) must not be called on an
             // empty list.
             ASSERT_EQ(1, r.params_size());
             EXPECT_EQ("ab", r.params(0).featurekey());
             EXPECT_EQ("7", r.userid());
             EXPECT_EQ("v", r.userattributes().at("k"));
         }},
        {"entry with empty key is still one element", [](FeatureRequest& r) { r.add_params(); }, "0a 00",
         [](const FeatureRequest& r) { EXPECT_EQ(1, r.params_size()); }},
        // A map entry always carries both key and value, even an empty one.
        {"attributes sorted by key under deterministic output",
         [](FeatureRequest& r) {
             (*r.mutable_userattributes())["b"] = "";
             (*r.mutable_userattributes())["a"] = "1";
         },
         "1a 06 0a 01 61 12 01 31  1a 05 0a 01 62 12 00"},
    });
}

// Lengths build up from the inside. In the int variable row the value 28 00 is 2 bytes, the map
// entry around it 7 (07), the variables message 9 (09), and the whole element with key and flag 16
// (10 in hex). A new field in any of these messages would change every length outside it.
TEST(ExperimentationSchema, FeatureResponseGoldenVectors) {
    expectGoldens<FeatureResponse>({
        {"empty body has no entries", [](FeatureResponse&) {}, "",
         [](const FeatureResponse& r) { EXPECT_EQ(0, r.params_size()); }},
        {"enabled feature with an int variable of zero",
         [](FeatureResponse& r) {
             // The pointer keeps all setters on one element; a second add_params() call would
             // append another entry.
             auto* p = r.add_params();
             p->set_featurekey("f");
             p->set_enabled(true);
             (*p->mutable_variables()->mutable_fields())["v"].set_int_value(0);
         },
         "0a 10 0a 01 66 10 01 1a 09 0a 07 0a 01 76 12 02 28 00",
         [](const FeatureResponse& r) {
             const auto& v = r.params(0).variables().fields().at("v");
             // int_value() also returns 0 when no member is set, so only kind_case() shows that
             // the zero was really carried.
             EXPECT_EQ(Value::kIntValue, v.kind_case());
             EXPECT_EQ(0, v.int_value());
         }},
        {"disabled, unnamed entry writes only its set empty variables",
         [](FeatureResponse& r) { r.add_params()->mutable_variables(); }, "0a 02 1a 00",
         [](const FeatureResponse& r) {
             // The flag and the key have no presence in proto3: false and "" are left off the wire
             // and cannot be told from unset. The variables message does have presence, which is
             // why 1a 00 is written for it.
             EXPECT_FALSE(r.params(0).enabled());
             EXPECT_EQ("", r.params(0).featurekey());
             EXPECT_TRUE(r.params(0).has_variables());
         }},
        {"no variables: absent, reads empty", [](FeatureResponse& r) { r.add_params()->set_enabled(true); },
         "0a 02 10 01",
         [](const FeatureResponse& r) {
             // Reading through an absent message gives its default instance, so the chained call
             // below is valid without a has_variables() check.
             EXPECT_FALSE(r.params(0).has_variables());
             EXPECT_EQ(0u, r.params(0).variables().fields().size());
         }},
    });
}

// Members of a oneof are written whenever they are the selected one, even with a zero value,
// unlike plain proto3 scalars. The tags run from null (08) over double (11), string (1a) and bool
// (20) to int (28). A negative int is sign-extended to 64 bits and needs ten groups of seven bits,
// hence nine ff bytes and a final 01. Minus zero differs from zero only in the sign bit, the 80 in
// the last little-endian byte; std::signbit is needed because -0.0 == 0.0.
TEST(ExperimentationSchema, ValueMembersAreWrittenEvenWhenZero) {
    expectGoldens<Value>({
        {"no member", [](Value&) {}, "", [](const Value& v) { EXPECT_EQ(Value::KIND_NOT_SET, v.kind_case()); }},
        {"null", [](Value& v) { v.set_null_value(NULL_VALUE); }, "08 00",
         [](const Value& v) { EXPECT_EQ(Value::kNullValue, v.kind_case()); }},
        {"double zero", [](Value& v) { v.set_double_value(0.0); }, "11 00 00 00 00 00 00 00 00",
         [](const Value& v) { EXPECT_EQ(Value::kDoubleValue, v.kind_case()); }},
        {"double minus zero", [](Value& v) { v.set_double_value(-0.0); }, "11 00 00 00 00 00 00 00 80",
         [](const Value& v) { EXPECT_TRUE(std::signbit(v.double_value())); }},
        {"empty string", [](Value& v) { v.set_string_value(""); }, "1a 00",
         [](const Value& v) { EXPECT_EQ(Value::kStringValue, v.kind_case()); }},
        {"false", [](Value& v) { v.set_bool_value(false); }, "20 00",
         [](const Value& v) { EXPECT_EQ(Value::kBoolValue, v.kind_case()); }},
        {"int zero", [](Value& v) { v.set_int_value(0); }, "28 00",
         [](const Value& v) { EXPECT_EQ(Value::kIntValue, v.kind_case()); }},
        {"negative int is ten bytes", [](Value& v) { v.set_int_value(-1); }, "28 ff ff ff ff ff ff ff ff ff 01",
         [](const Value& v) { EXPECT_EQ(-1, v.int_value()); }},
        {"undefined null number stays (open enumeration)",
         [](Value& v) { v.set_null_value(static_cast<NullValue>(7)); }, "08 07",
         [](const Value& v) { EXPECT_EQ(7, v.null_value()); }},
    });
}

TEST(ExperimentationSchema, OneMemberOfKindAtATime) {
    Value v;
    v.set_string_value("x");
    v.set_int_value(5);
    EXPECT_EQ(Value::kIntValue, v.kind_case());
    // The getter of a member that is not selected returns the default and leaves the selection
    // alone.
    EXPECT_EQ("", v.string_value());
    // Tag 28 is field 5 as a varint, followed by 5. Nothing of the earlier string is written.
    EXPECT_EQ("2805", hex(bytes(v)));

    // On the wire the last member wins.
    Value parsed;
    // The input holds string "x" in field 3 and then true in field 4. The parser selects members
    // as it meets them, so the bool drops the string.
    ASSERT_TRUE(parsed.ParseFromString(unhex("1a 01 78  20 01")));
    EXPECT_EQ(Value::kBoolValue, parsed.kind_case());
    EXPECT_TRUE(parsed.bool_value());
}

TEST(ExperimentationSchema, RepeatedMapKeyKeepsTheLaterValue) {
    FeatureRequest request;
    // Both entries have the key "a", first with "1" and then with "2". Map entries are ordinary
    // repeated elements on the wire, so duplicates are legal input and are folded while parsing.
    ASSERT_TRUE(request.ParseFromString(unhex("1a 06 0a 01 61 12 01 31  1a 06 0a 01 61 12 01 32")));
    EXPECT_EQ(1u, request.userattributes().size());
    EXPECT_EQ("2", request.userattributes().at("a"));

    Struct s;
    // The same rule with message values: the first entry holds int 1 (28 01), the second bool true
    // (20 01), and one key remains.
    ASSERT_TRUE(s.ParseFromString(unhex("0a 07 0a 01 61 12 02 28 01  0a 07 0a 01 61 12 02 20 01")));
    ASSERT_EQ(1u, s.fields().size());
    EXPECT_EQ(Value::kBoolValue, s.fields().at("a").kind_case());

    // An entry without its value reads the empty value.
    FeatureRequest keyOnly;
    ASSERT_TRUE(keyOnly.ParseFromString(unhex("1a 03 0a 01 62")));
    EXPECT_EQ("", keyOnly.userattributes().at("b"));
    // The entry comes back two bytes longer than it was read, because the empty value is written
    // out as 12 00. Parsing and writing is therefore not byte-exact for such input.
    EXPECT_EQ("1a050a01621200", hex(bytes(keyOnly)));
}

// The byte ff never occurs in valid UTF-8, and proto3 checks string fields while parsing, map keys
// and values included. One bad string rejects the whole message, not just its field.
TEST(ExperimentationSchema, InvalidUtf8FailsTheWholeParse) {
    // Stays alive until the end of the test so that it covers the failing parses below.
    qavra::test::wire::ProtobufLogCapture quiet;
    struct Case {
        const char* name;
        const char* wire;
    };
    // The lengths in these bodies are all consistent, so the ff byte is the only reason for the
    // parse to fail. Keep that true when adding a row, or it will pass for another reason.
    const Case requests[] = {
        {"userId", "12 01 ff"},
        {"featureKey", "0a 03 0a 01 ff"},
        {"attribute key", "1a 05 0a 01 ff 12 00"},
        {"attribute value", "1a 05 0a 00 12 01 ff"},
    };
    for (const auto& c : requests) {
        // EXPECT_FALSE lets the loop go on after a failure, so the trace is what tells which row
        // failed.
        SCOPED_TRACE(c.name);
        FeatureRequest r;
        EXPECT_FALSE(r.ParseFromString(unhex(c.wire)));
    }
    const Case responses[] = {
        {"featureKey", "0a 03 0a 01 ff"},
        {"variable name", "0a 07 1a 05 0a 03 0a 01 ff"},
        {"string variable", "0a 0b 1a 09 0a 07 0a 01 61 12 02 1a 01 ff"},
    };
    // Strings further down are reached through nested lengths. In the variable name row, 0a 07
    // opens the element, 1a 05 its variables, 0a 03 the map entry and 0a 01 ff the key.
    for (const auto& c : responses) {
        SCOPED_TRACE(c.name);
        FeatureResponse r;
        EXPECT_FALSE(r.ParseFromString(unhex(c.wire)));
    }
    // Python applies the same rule.
    auto echoed = qavra::test::wire::pythonEcho("qavra.protobuf.experimentation.FeatureRequest",
                                                {hex(unhex("12 01 ff")), hex(unhex("1a 05 0a 00 12 01 ff"))});
    // There is one result per input, in the same order. The extra parentheses keep the comma
    // inside the braces from splitting the macro's arguments.
    EXPECT_EQ((std::vector<std::string>{"error", "error"}), echoed);
}

// Writing is more lenient than parsing: the call succeeds and the bad byte goes out, with only a
// log line as a sign. A sender that ignores the log produces a body that the previous test shows
// being refused.
TEST(ExperimentationSchema, SerialisingInvalidUtf8LogsTheFieldAndWritesTheBytes) {
    qavra::test::wire::ProtobufLogCapture log;
    FeatureRequest r;
    r.set_userid("\xff");
    std::string out;
    ASSERT_TRUE(r.SerializeToString(&out));
    EXPECT_EQ("1201ff", hex(out));
    // The log uses the field name as spelled in the schema, userId, while the C++ accessor is all
    // lower case. The captured text is printed when the match fails.
    EXPECT_NE(std::string::npos, log.text().find("qavra.protobuf.experimentation.FeatureRequest.userId")) << log.text();
}

// The bodies break off at different points: a tag without a length, an element of 5 bytes with
// only 2 present, a 2-byte field with 1 byte, and a nested message cut inside its first field.
TEST(ExperimentationSchema, TruncatedBodyFails) {
    for (const char* wire : {"0a", "0a 05 0a 01", "12 02 61", "0a 04 10"}) {
        SCOPED_TRACE(wire);
        FeatureResponse r;
        EXPECT_FALSE(r.ParseFromString(unhex(wire)));
    }
}

TEST(ExperimentationSchema, UnknownFieldsAreWrittenBack) {
    FeatureResponse r;
    // Two fields are unknown at different levels: 48 05 is field 9 inside the element, and 7a 01
    // 41 is field 15 of the response itself. Each is kept in the message where it was found, so
    // the element's length stays 4 on output. The bytes match the input exactly because the
    // unknown fields already stood last.
    ASSERT_TRUE(r.ParseFromString(unhex("0a 04 10 01 48 05  7a 01 41")));
    EXPECT_TRUE(r.params(0).enabled());
    EXPECT_EQ("0a04100148057a0141", hex(bytes(r)));
}

// Not finding the field only shows that it is not declared now. The reservation makes protoc
// reject a schema that declares number 6 or the name struct_value again.
TEST(ExperimentationSchema, ValueKeepsSixAndStructValueReserved) {
    const auto* d = Value::descriptor();
    EXPECT_EQ(nullptr, d->FindFieldByNumber(6));
    EXPECT_EQ(nullptr, d->FindFieldByName("struct_value"));
    EXPECT_TRUE(d->IsReservedNumber(6));
    EXPECT_TRUE(d->IsReservedName("struct_value"));
}

// The launcher's request as Python builds it must come out of the C++ classes byte for byte,
// and the other way round.
TEST(ExperimentationSchema, PythonBuiltMessagesRoundTripThroughCpp) {
    auto script = qavra::test::sourceDir() / "tests/schema/python/experimentation_vectors.py";
    auto result = qavra::test::runPython(script.string());
    // The script's output is attached because it is the only clue when Python itself fails.
    ASSERT_EQ(0, result.exitCode) << result.out;
    std::istringstream lines(result.out);
    int seen = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string type, name, wire;
        // The fields are split at whitespace, so names in the script's output cannot contain
        // spaces. A missing third column leaves wire empty.
        fields >> type >> name >> wire;
        SCOPED_TRACE(name);
        ++seen;
        if (type == "FeatureRequest") {
            FeatureRequest r;
            ASSERT_TRUE(r.ParseFromString(unhex(wire)));
            // This compares text, so the script has to print lower-case hex without separators,
            // and its map entries must come in the order that bytes() writes.
            EXPECT_EQ(wire, hex(bytes(r)));
            if (name == "launcher") {
                ASSERT_EQ(1, r.params_size());
                EXPECT_EQ("qavra_launcher_osx_rollout", r.params(0).featurekey());
                // The number is 2^32 + 5, so an id squeezed through 32 bits on the way would show
                // up as 5.
                EXPECT_EQ("4294967301", r.userid());
                EXPECT_EQ(5u, r.userattributes().size());
                EXPECT_EQ("NVIDIA, Intel", r.userattributes().at("QAVRA_LAUNCHER_OSX_GPU"));
                // The bytes c3 af are one two-byte UTF-8 character. The escape ends at "v" because
                // that is not a hex digit.
                EXPECT_EQ("na\xc3\xafve", r.userattributes().at("QAVRA_LAUNCHER_OSX_MODEL_ID"));
            }
        } else {
            // Any other type name stops the test here, so a new message kind in the script needs
            // its own branch.
            ASSERT_EQ("FeatureResponse", type);
            FeatureResponse r;
            ASSERT_TRUE(r.ParseFromString(unhex(wire)));
            EXPECT_EQ(wire, hex(bytes(r)));
            if (name == "config") {
                ASSERT_EQ(2, r.params_size());
                const auto& vars = r.params(0).variables().fields();
                EXPECT_EQ("qavra_launcher_osx_config", r.params(0).featurekey());
                EXPECT_EQ("Game.exe", vars.at("exe_name").string_value());
                EXPECT_TRUE(vars.at("silicon").bool_value());
                EXPECT_EQ(-3, vars.at("ver_cur").int_value());
                EXPECT_DOUBLE_EQ(0.25, vars.at("share").double_value());
                EXPECT_EQ(Value::kNullValue, vars.at("nothing").kind_case());
                EXPECT_EQ(Value::kIntValue, vars.at("zero").kind_case());
                EXPECT_FALSE(r.params(1).enabled());
                EXPECT_FALSE(r.params(1).has_variables());
            }
        }
    }
    // Without this count an empty output would pass, since the loop would not run. It has to
    // change together with the number of lines the script prints.
    EXPECT_EQ(4, seen);

    // C++-built: Python must give back the same bytes.
    FeatureRequest request;
    request.add_params()->set_featurekey("qavra_launcher_osx_config");
    request.set_userid("machine-2-abc");
    (*request.mutable_userattributes())["QAVRA_LAUNCHER_OSX_ARCH"] = "x86_64";
    (*request.mutable_userattributes())["QAVRA_LAUNCHER_OSX_OS_NAME"] = "Debian";
    auto echoed = qavra::test::wire::pythonEcho("qavra.protobuf.experimentation.FeatureRequest", {hex(bytes(request))});
    // Guards echoed[0] below.
    ASSERT_EQ(1u, echoed.size());
    EXPECT_EQ(hex(bytes(request)), echoed[0]);
}

}  // namespace
