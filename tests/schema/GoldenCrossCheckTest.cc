// Python's protobuf runtime builds the golden examples; the C++ classes must read and write them byte for byte.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "GamePacket.pb.h"
#include "WireBytes.h"
#include "activities.pb.h"
#include "automation.pb.h"
#include "payment.pb.h"
#include "profiles.pb.h"
#include "support/TestEnv.h"

namespace {

using namespace google::protobuf;

// Runs a Python script, keeps the examples it prints under their names, and gives that one
// read-only map to three tests. The first rebuilds each example as a C++ message found by type
// name and writes it again; the second walks the descriptors to demand a full example for each
// message; the third compares chosen examples with bytes spelled out here. The bytes are thus held
// both to the C++ classes and to fixed text.
struct Example {
    std::string type;
    std::string bytes;
};

// Splits each output line on white space into name, type and hex. Lines with fewer than two words
// are skipped, and a repeated name keeps its last line. A non-zero exit code is reported as a
// failure, but what was printed is still parsed.
std::map<std::string, Example> pythonExamples() {
    auto result = qavra::test::runPython((qavra::test::sourceDir() / "tests/schema/golden_schema1.py").string());
    EXPECT_EQ(0, result.exitCode);
    std::map<std::string, Example> out;
    std::istringstream in(result.out);
    // Field-less messages serialise to nothing, so their lines have no third column.
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string name, type, hexBytes;
        if (fields >> name >> type) {
            fields >> hexBytes;
            out[name] = {type, qavra::test::unhex(hexBytes)};
        }
    }
    return out;
}

void collect(const Descriptor& d, std::set<std::string>& names) {
    // A map field has a synthetic nested entry message. It is skipped so that it neither adds to
    // the count nor needs an example.
    if (d.options().map_entry()) return;
    names.insert(d.full_name());
    for (int i = 0; i < d.nested_type_count(); ++i) collect(*d.nested_type(i), names);
}

// The script runs once for all cases; a failed run leaves the map empty and every case fails.
class GoldenCrossCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // A function-local static is filled by the first SetUp in the process and reused by later
        // ones.
        static const std::map<std::string, Example> examples = pythonExamples();
        examples_ = &examples;
        // A fatal failure in SetUp makes gtest skip the test body, so the bodies can dereference
        // examples_ unchecked.
        ASSERT_FALSE(examples_->empty()) << "the Python examples did not run";
    }
    const std::map<std::string, Example>* examples_ = nullptr;
};

TEST_F(GoldenCrossCheck, CppReadsAndRewritesEveryPythonExampleByteForByte) {
    for (const auto& [name, example] : *examples_) {
        SCOPED_TRACE(name);
        // The generated pool knows only types whose generated code is linked in, and it needs the
        // full name with its package.
        const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(example.type);
        ASSERT_NE(nullptr, d) << example.type;
        // The factory owns the prototype, but New gives a separate message that the caller must
        // free.
        std::unique_ptr<Message> m(MessageFactory::generated_factory()->GetPrototype(d)->New());
        ASSERT_TRUE(m->ParseFromString(example.bytes));
        // Unknown fields are written back too, so matching bytes alone would not show that a field
        // is missing from the C++ schema. The count covers the outer message only.
        EXPECT_EQ(0, m->GetReflection()->GetUnknownFields(*m).field_count());
        std::string again;
        ASSERT_TRUE(m->SerializeToString(&again));
        EXPECT_EQ(qavra::test::hex(example.bytes), qavra::test::hex(again));
    }
}

// Every message of the five files has a fully populated example.
TEST_F(GoldenCrossCheck, EveryMessageHasAFullExample) {
    std::set<std::string> wanted;
    for (const Descriptor* top :
         {qavra::protobuf::Activity::descriptor(), qavra::protobuf::Subscription::descriptor(),
          qavra::protobuf::PlayerProfile::descriptor(), qavra::protobuf::GamePacket::descriptor(),
          qavra::protobuf::AutomationRequest::descriptor()}) {
        const FileDescriptor* file = top->file();
        for (int i = 0; i < file->message_type_count(); ++i) collect(*file->message_type(i), wanted);
    }
    // The sum is 119, with nested messages included. Adding or removing a message in one of these
    // schemas means changing it.
    EXPECT_EQ(10u + 1 + 21 + 39 + 48, wanted.size());
    for (const auto& name : wanted) EXPECT_EQ(1u, examples_->count("full:" + name)) << name;
}

TEST_F(GoldenCrossCheck, NamedVectorsHaveTheExpectedBytes) {
    struct Case {
        const char* name;
        const char* bytes;
    };
    // A tag is the field number times 8 plus the wire type, and varints carry 7 bits a byte,
    // lowest first. In tree_targets_5_300, 08 is field 1 as a varint and AC 02 is 44 + 2 * 128 =
    // 300.
    const Case cases[] = {
        {"request_sequence_press_button", "08 07 22 04 0A 02 4F 4B"},
        {"request_activate_action_keys", "1A 00"},
        {"request_noesis_hit_test", "AA 01 00"},
        {"request_list_automation_objects", "BA 01 00"},
        {"request_list_automation_commands", "C2 01 00"},
        {"pointer_hover_true", "10 01"},
        {"pointer_center_x_half", "29 00 00 00 00 00 00 E0 3F"},
        {"tree_targets_5_300", "08 05 08 AC 02"},
        {"response_sequence_timeout", "08 07 10 01"},
        {"log_line_type_minus_one", "10 FF FF FF FF FF FF FF FF FF 01"},
        {"profile_male_false", "30 00"},
        {"profile_bitmask_65", "D9 03 41 00 00 00 00 00 00 00"},
        {"profile_empty_subscription", "92 05 00"},
        {"subscription_braintree", "08 00"},
        {"entitlement_blocked_pc_ios", "70 01 70 02"},
        {"notification_read_status", "08 07 1A 02 08 2A 28 01"},
        {"follow_request", "10 00 18 03"},
        {"activity_utc_offset_default", "F8 02 98 FD FF FF FF FF FF FF FF 01"},
        {"activity_power_zones", "80 03 01 80 03 AC 02"},
        {"kudos_ids", "08 05 08 FF FF FF FF FF FF FF FF FF 01"},
        {"packet_empty_mapping_data", "32 00"},
        {"sample_types", "20 01 20 03 28 02 30 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto it = examples_->find(c.name);
        ASSERT_NE(examples_->end(), it);
        EXPECT_EQ(qavra::test::canon(c.bytes), qavra::test::hex(it->second.bytes));
    }
}

}  // namespace
