// The protocol file read by two runtimes: messages built with python3-protobuf parse in C++ and
// are written again byte for byte, and the other way round; enumeration names agree.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "ProtocolTestSupport.h"
#include "qavra_protocol.pb.h"
#include "support/TestEnv.h"

namespace {

namespace gp = google::protobuf;
using qavra::test::newMessage;

// Compares the C++ and Python views of the protocol through one helper script run in two modes. In
// golden mode the script prints messages and enumeration values, and C++ parses, rewrites and
// looks them up. In reserialise mode C++ sends filled messages and expects the same bytes back in
// the same order. Hex text carries the bytes both ways, so the two converters below serve both
// tests.
std::string script() {
    return (qavra::test::sourceDir() / "tests/schema/protocol_golden.py").string();
}

std::string unhex(const std::string& hex) {
    std::string out;
    // Digits are taken in pairs, so 0aff gives two bytes and a leftover single digit is ignored. A
    // character that is not hex makes stoi throw if it starts a pair.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string tohex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The bytes must be read as unsigned: with a signed char, ff would shift to a negative index.
    // The digits are lowercase because the results are compared as text with the script's output.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Unknown fields anywhere in the tree mean the two runtimes disagree on a number or wire type.
bool hasUnknownFields(const gp::Message& m) {
    const auto* r = m.GetReflection();
    if (!r->GetUnknownFields(m).empty()) return true;
    std::vector<const gp::FieldDescriptor*> fields;
    // ListFields gives just the fields that are present, so the walk ends at the leaves of the
    // actual data, even for recursive message types.
    r->ListFields(m, &fields);
    for (const auto* f : fields) {
        if (f->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE) continue;
        if (f->is_repeated()) {
            for (int i = 0; i < r->FieldSize(m, f); ++i)
                if (hasUnknownFields(r->GetRepeatedMessage(m, f, i))) return true;
        } else if (hasUnknownFields(r->GetMessage(m, f))) {
            return true;
        }
    }
    return false;
}

std::vector<const gp::Descriptor*> protocolMessages() {
    const auto* file = qavra::protobuf::ClientToServer::descriptor()->file();
    std::vector<const gp::Descriptor*> out;
    // The loop covers top-level messages and one level of nesting. A message nested deeper would
    // need a recursive walk to be included.
    for (int i = 0; i < file->message_type_count(); ++i) {
        out.push_back(file->message_type(i));
        for (int k = 0; k < file->message_type(i)->nested_type_count(); ++k)
            out.push_back(file->message_type(i)->nested_type(k));
    }
    return out;
}

TEST(ProtocolCrossCheck, PythonMessagesAreReadAndWrittenAgainByteForByte) {
    auto result = qavra::test::runPython(script(), {"golden"});
    ASSERT_EQ(0, result.exitCode);
    std::istringstream lines(result.out);
    std::string kind;
    std::map<std::string, int> seen;
    int enumValues = 0;
    while (lines >> kind) {
        if (kind == "msg") {
            std::string name, bytesHex, textHex;
            lines >> name >> bytesHex >> textHex;
            SCOPED_TRACE(name);
            auto m = newMessage(name);
            ASSERT_TRUE(m);
            const std::string bytes = unhex(bytesHex);
            ASSERT_TRUE(m->ParseFromString(bytes));
            // Unknown fields would be written back unchanged, so the byte comparison alone could
            // miss a field that C++ does not know.
            EXPECT_FALSE(hasUnknownFields(*m));
            EXPECT_EQ(bytesHex, tohex(m->SerializeAsString()));
            std::string text;
            gp::TextFormat::PrintToString(*m, &text);
            // Columns are split on whitespace, so an empty text cannot appear as an empty column
            // and is sent as a dash.
            EXPECT_EQ(textHex == "-" ? "" : unhex(textHex), text);
            ++seen[name];
        } else if (kind == "enum") {
            std::string enumName, valueName;
            int number = 0;
            lines >> enumName >> valueName >> number;
            const auto* e = gp::DescriptorPool::generated_pool()->FindEnumTypeByName(enumName);
            ASSERT_TRUE(e) << enumName;
            const auto* v = e->FindValueByName(valueName);
            ASSERT_TRUE(v) << enumName << "." << valueName;
            EXPECT_EQ(number, v->number()) << enumName << "." << valueName;
            ++enumValues;
        } else {
            FAIL() << "unexpected line kind " << kind;
        }
    }
    // Indexing the map creates a zero for a name that never came, so a message absent from the
    // output fails here by name.
    for (const auto* d : protocolMessages()) EXPECT_GE(seen[d->full_name()], 1) << d->full_name();
    // These totals catch output that is well formed but too short. They have to change together
    // with the protocol file.
    EXPECT_EQ(84u, protocolMessages().size());
    EXPECT_EQ(258, enumValues);
}

TEST(ProtocolCrossCheck, CppMessagesAreReadAndWrittenAgainByPython) {
    std::string input;
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto* d : protocolMessages()) {
        auto m = newMessage(d->full_name());
        qavra::test::fillDistinct(*m, 3);
        // A missing required field would make the Python side reject the message, so the test
        // stops before sending anything.
        ASSERT_TRUE(m->IsInitialized()) << d->full_name();
        sent.emplace_back(d->full_name(), tohex(m->SerializeAsString()));
        input += d->full_name() + " " + sent.back().second + "\n";
    }
    auto result = qavra::test::runPython(script(), {"reserialise"}, input);
    ASSERT_EQ(0, result.exitCode);
    std::istringstream lines(result.out);
    // Answers are matched by position, and the name is compared as well so that a shifted line is
    // not mistaken for wrong bytes.
    for (const auto& [name, hex] : sent) {
        std::string gotName, gotHex;
        ASSERT_TRUE(lines >> gotName >> gotHex) << name;
        EXPECT_EQ(name, gotName);
        EXPECT_EQ(hex, gotHex) << name;
    }
}

}  // namespace
