// Wire behaviour of the UI-automation request and response.
#include <gtest/gtest.h>

#include "WireBytes.h"
#include "automation.pb.h"

namespace {

using namespace qavra::protobuf;
using qavra::test::canon;
using qavra::test::unhex;
using qavra::test::unknownCount;
using qavra::test::wire;
using qavra::test::wireHex;

TEST(AutomationRequestSchema, EmptyRequestAndResponseAreZeroBytes) {
    AutomationRequest q;
    AutomationResponse r;
    EXPECT_EQ("", wireHex(q));
    EXPECT_EQ("", wireHex(r));
    ASSERT_TRUE(q.ParseFromString(""));
    ASSERT_TRUE(r.ParseFromString(""));
    std::vector<const google::protobuf::FieldDescriptor*> set;
    q.GetReflection()->ListFields(q, &set);
    r.GetReflection()->ListFields(r, &set);
    EXPECT_TRUE(set.empty());
}

// Each case is checked both ways: the built message must serialise to the listed bytes, and a
// message parsed from those bytes must serialise to them again. Output follows field numbers, not
// the order of the setter calls, which is why several builders set fields out of order.
TEST(AutomationRequestSchema, GoldenVectors) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the builder lambdas capture nothing; a
        // capturing lambda would not convert.
        void (*build)(AutomationRequest&);
        const char* bytes;
    };
    // Calling mutable_ on a sub-message makes it present even if nothing is set in it, so it is
    // written with length 0. Fields numbered 16 and up need a two-byte tag: field 21 with wire
    // type 2 gives 21 * 8 + 2 = 170, which is AA 01 as a varint.
    const Case cases[] = {
        {"sequence and press_button",
         [](AutomationRequest& q) {
             q.mutable_press_button()->set_target("OK");
             q.set_sequence(7);
         },
         "08 07 22 04 0A 02 4F 4B"},
        {"activate_action_keys", [](AutomationRequest& q) { q.mutable_activate_action_keys(); }, "1A 00"},
        {"noesis_hit_test", [](AutomationRequest& q) { q.mutable_noesis_hit_test(); }, "AA 01 00"},
        {"list_automation_objects", [](AutomationRequest& q) { q.mutable_list_automation_objects(); }, "BA 01 00"},
        {"list_automation_commands", [](AutomationRequest& q) { q.mutable_list_automation_commands(); }, "C2 01 00"},
        {"hover set to its default",
         [](AutomationRequest& q) { q.mutable_press_noesis_control_pointer()->set_hover(true); }, "92 01 02 10 01"},
        {"center_x set to its default",
         [](AutomationRequest& q) { q.mutable_press_noesis_control_pointer()->set_center_x(0.5); },
         "92 01 09 29 00 00 00 00 00 00 E0 3F"},
        {"unpacked targets",
         [](AutomationRequest& q) {
             // Each element carries its own tag 08. 300 does not fit in seven bits, so it splits
             // into AC 02: 0x2C with the continuation bit, then 2, and 2 * 128 + 44 = 300.
             q.mutable_load_noesis_tree()->add_target(5);
             q.mutable_load_noesis_tree()->add_target(300);
         },
         "B2 01 05 08 05 08 AC 02"},
        {"two kinds",
         [](AutomationRequest& q) {
             // Both kinds survive in one request, so setting one does not clear another as a oneof
             // would. Field 4 is written before field 7 although it was set later.
             q.mutable_press_key()->set_key(13);
             q.mutable_press_button();
         },
         "22 00 3A 02 08 0D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AutomationRequest q;
        c.build(q);
        EXPECT_EQ(canon(c.bytes), wireHex(q));
        AutomationRequest back;
        ASSERT_TRUE(back.ParseFromString(unhex(c.bytes)));
        EXPECT_EQ(canon(c.bytes), wireHex(back));
    }
    AutomationRequest kind;
    // Field 24 must not be taken for its neighbour, field 23 (BA 01), whose body is just as empty.
    ASSERT_TRUE(kind.ParseFromString(unhex("C2 01 00")));
    EXPECT_TRUE(kind.has_list_automation_commands());
    EXPECT_FALSE(kind.has_list_automation_objects());
}

TEST(AutomationRequestSchema, DefaultsWhenAbsentAndAfterClear) {
    AutomationRequest q;
    // Run on a fresh request and again after Clear, so both must read the same. The getters used
    // here are const: reading an absent sub-message returns its default instance and does not
    // create it.
    auto check = [](const AutomationRequest& r) {
        const auto& p = r.press_noesis_control_pointer();
        EXPECT_TRUE(p.hover() && p.mouse_down() && p.mouse_up());
        EXPECT_EQ(0.5, p.center_x());
        EXPECT_EQ(0.5, p.center_y());
        EXPECT_EQ(0u, p.button());
        EXPECT_EQ(0.5, r.check_noesis_visibility().center_x());
        EXPECT_EQ(0.5, r.check_noesis_visibility().center_y());
        EXPECT_EQ(AutomationRequest::PressTwoButton::LEFT, r.press_two_button().which());
        EXPECT_FALSE(r.flags().timeout_ok());
        EXPECT_EQ("", r.press_button().target());
    };
    check(q);
    // The values set here all differ from the declared defaults, so a Clear that left them alone
    // or zeroed them would show up in the second check. For center_x, 0.0 is a real value and the
    // default is 0.5.
    auto* p = q.mutable_press_noesis_control_pointer();
    p->set_hover(false);
    p->set_center_x(0.0);
    q.mutable_press_two_button()->set_which(AutomationRequest::PressTwoButton::RIGHT);
    q.mutable_check_noesis_visibility()->set_center_y(1.0);
    q.Clear();
    check(q);
    // Clears the sub-message directly, not through its parent. mouse_up must go back to its
    // declared default true, not to false.
    AutomationRequest::PressNoesisControlPointer cleared;
    cleared.set_mouse_up(false);
    cleared.Clear();
    EXPECT_TRUE(cleared.mouse_up());
}

TEST(AutomationRequestSchema, UnknownWhichIsKeptAsUnknownField) {
    // The two numbers lie outside the enum on either side. Zero is the telling one: it has no name
    // here, so it must not be read as the default LEFT having been sent.
    for (const char* bytes : {"10 00", "10 03"}) {
        SCOPED_TRACE(bytes);
        AutomationRequest::PressTwoButton b;
        ASSERT_TRUE(b.ParseFromString(unhex(bytes)));
        EXPECT_FALSE(b.has_which());
        EXPECT_EQ(AutomationRequest::PressTwoButton::LEFT, b.which());
        // The number is kept once as an unknown field, which lets the message be written back byte
        // for byte.
        EXPECT_EQ(1, unknownCount(b));
        EXPECT_EQ(canon(bytes), wireHex(b));
    }
}

TEST(AutomationRequestSchema, PackedTargetsAcceptedAndRepeatedKindsMerge) {
    AutomationRequest::LoadNoesisTree tree;
    // One length-delimited block holds both numbers: three bytes, 05 and AC 02. The parser accepts
    // the packed form, yet writing goes back to one tag per element because that is how the field
    // is declared.
    ASSERT_TRUE(tree.ParseFromString(unhex("0A 03 05 AC 02")));
    ASSERT_EQ(2, tree.target_size());
    EXPECT_EQ(5u, tree.target(0));
    EXPECT_EQ(300u, tree.target(1));
    EXPECT_EQ(canon("08 05 08 AC 02"), wireHex(tree));

    // Two occurrences of search_noesis_children: min_depth 1 then 2, one target each.
    AutomationRequest q;
    // When a singular message field occurs twice, the parser merges the two bodies: the later
    // min_depth replaces the earlier one, while the targets are appended to give 1, 2.
    ASSERT_TRUE(q.ParseFromString(unhex("82 01 04 08 01 28 01  82 01 04 08 02 28 02")));
    EXPECT_EQ(2, q.search_noesis_children().min_depth());
    ASSERT_EQ(2, q.search_noesis_children().target_size());
    EXPECT_EQ(2u, q.search_noesis_children().target(1));
}

TEST(AutomationRequestSchema, UnknownFieldsAndMalformedInput) {
    AutomationRequest q;
    // The tag f8 01 is 31 * 8 + 0, a varint field. It arrives before sequence but is written after
    // it, since unknown fields follow the known ones.
    ASSERT_TRUE(q.ParseFromString(unhex("f8 01 05 08 07")));  // field 31 is not declared
    EXPECT_EQ(7u, q.sequence());
    EXPECT_EQ(canon("08 07 f8 01 05"), wireHex(q));

    struct Case {
        const char* name;
        const char* bytes;
    };
    // Three ways for input to end too early. In the first, ff has its continuation bit set with no
    // byte after it. In the second, five bytes are announced and two remain. In the third, the
    // outer length 4 is right, but the inner string claims nine bytes where two are left.
    const Case bad[] = {
        {"truncated varint", "08 ff"},
        {"length past the end", "22 05 0a 02"},
        {"nested length past the end", "22 04 0a 09 4f 4b"},
    };
    for (const auto& c : bad) {
        AutomationRequest r;
        EXPECT_FALSE(r.ParseFromString(unhex(c.bytes))) << c.name;
    }
}

TEST(AutomationResponseSchema, GoldenVectors) {
    struct Case {
        const char* name;
        void (*build)(AutomationResponse&);
        const char* bytes;
    };
    const Case cases[] = {
        {"sequence and timeout",
         [](AutomationResponse& r) {
             r.set_timeout(true);
             r.set_sequence(7);
         },
         "08 07 10 01"},
        {"log lines between 9 and 11",
         [](AutomationResponse& r) {
             // Fields 9, 11 and 12 surround the repeated field 10. Both log lines must come out
             // together between them, in the order they were added.
             r.mutable_check_noesis_visibility();
             r.mutable_call_test();
             r.add_log_line()->set_line_index(1);
             r.add_log_line()->set_line_index(2);
             r.mutable_list_automation_commands();
         },
         "4A 00 52 02 08 01 52 02 08 02 5A 00 62 00"},
        {"zero double is written", [](AutomationResponse& r) { r.mutable_noesis_hit_test()->set_position_x(0.0); },
         "32 09 11 00 00 00 00 00 00 00 00"},
        {"negative int_value",
         [](AutomationResponse& r) {
             // The lengths grow from the inside out: -1 needs ten bytes plus its tag, so the
             // property is 11 bytes (0B), the element 13 (0D) and the outer message 15 (0F).
             r.mutable_get_noesis_properties()->add_element()->add_property()->set_int_value(-1);
         },
         "2A 0F 0A 0D 12 0B 28 FF FF FF FF FF FF FF FF FF 01"},
        {"negative log type", [](AutomationResponse& r) { r.add_log_line()->set_type(-1); },
         "52 0B 10 FF FF FF FF FF FF FF FF FF 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AutomationResponse r;
        c.build(r);
        EXPECT_EQ(canon(c.bytes), wireHex(r));
        AutomationResponse back;
        ASSERT_TRUE(back.ParseFromString(unhex(c.bytes)));
        EXPECT_EQ(canon(c.bytes), wireHex(back));
    }
}

TEST(AutomationResponseSchema, DefaultsUnknownLevelAndMergingAppends) {
    AutomationResponse::LogLine line;
    EXPECT_EQ(AutomationResponse::LogLine::LEVEL_UNSPECIFIED, line.level());
    // Level is field 5, and 6 is not a defined value, so presence stays false, the default is
    // read, and the number is kept for output.
    ASSERT_TRUE(line.ParseFromString(unhex("28 06")));
    EXPECT_FALSE(line.has_level());
    EXPECT_EQ(AutomationResponse::LogLine::LEVEL_UNSPECIFIED, line.level());
    EXPECT_EQ(canon("28 06"), wireHex(line));

    // MergeFrom appends repeated fields and descends into singular messages. One line plus two
    // gives three, and both trees' elements end up side by side in a single load_noesis_tree, with
    // those of b last.
    AutomationResponse a, b;
    a.add_log_line()->set_line("1");
    a.mutable_load_noesis_tree()->add_element()->set_name("a");
    b.add_log_line()->set_line("2");
    b.add_log_line()->set_line("3");
    b.mutable_load_noesis_tree()->add_element()->set_name("b");
    a.MergeFrom(b);
    ASSERT_EQ(3, a.log_line_size());
    EXPECT_EQ("3", a.log_line(2).line());
    ASSERT_EQ(2, a.load_noesis_tree().element_size());
    EXPECT_EQ("b", a.load_noesis_tree().element(1).name());
    EXPECT_EQ("", AutomationResponse().error().message());
    EXPECT_FALSE(AutomationResponse().has_error());
}

TEST(AutomationResponseSchema, DeepElementTreesSerialise) {
    AutomationResponse r;
    auto* e = r.mutable_load_noesis_tree()->add_element();
    const int depth = 50;
    // Each pass numbers the current element and steps into a new child, so elements 0 to 49 carry
    // their depth and the innermost one stays empty. With the wrapping tree that is 52 nested
    // messages, below protobuf's default parse limit of 100. A larger depth must keep clear of
    // that limit.
    for (int i = 0; i < depth; ++i) {
        e->set_pointer(i);
        e = e->add_child();
    }
    const std::string bytes = wire(r);
    AutomationResponse back;
    ASSERT_TRUE(back.ParseFromString(bytes));
    const auto* level = &back.load_noesis_tree().element(0);
    // Follows the single chain of children down. The size is asserted before child(0) is taken,
    // because indexing an empty list would be out of range.
    for (int i = 0; i < depth; ++i) {
        EXPECT_EQ(static_cast<uint64_t>(i), level->pointer());
        ASSERT_EQ(1, level->child_size());
        level = &level->child(0);
    }
    AutomationResponse::Element one;
    one.add_child();
    EXPECT_EQ(canon("42 00"), wireHex(one));
}

}  // namespace
