/*
 * Turns compiled protobuf descriptors into plain text with one fact per line, so that a schema can
 * be compared with a stored copy line by line. A lookup by file name finds the descriptor, the
 * file dump writes its header, imports and options, and then messages and enums are written
 * recursively into one shared stream. A separate step strips layout and comment lines from such
 * text, and it has to be applied to both sides of a comparison. Lines keep declaration order,
 * except that options are sorted by name.
 */
#include "DescriptorDump.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/strutil.h>

#include <algorithm>
#include <sstream>
#include <vector>

namespace qavra::test {

using namespace google::protobuf;

namespace {

// Anything neither repeated nor required counts as optional, including proto3 fields without
// presence. The proto3_optional mark in dumpMessage tells those two kinds apart.
const char* labelName(const FieldDescriptor& f) {
    if (f.is_repeated()) return "repeated";
    if (f.is_required()) return "required";
    return "optional";
}

// Covers only defaults written in the schema; an implied zero gives an empty text. Strings are
// quoted, so a declared empty default still shows as "", and escaped, so a line break inside one
// cannot split the output line.
std::string defaultText(const FieldDescriptor& f) {
    if (!f.has_default_value()) return "";
    switch (f.cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: return std::to_string(f.default_value_int32());
        case FieldDescriptor::CPPTYPE_INT64: return std::to_string(f.default_value_int64());
        case FieldDescriptor::CPPTYPE_UINT32: return std::to_string(f.default_value_uint32());
        case FieldDescriptor::CPPTYPE_UINT64: return std::to_string(f.default_value_uint64());
        // These helpers give text that reads back as the same number. std::to_string would keep
        // six decimals and turn 1e-7 into 0.000000.
        case FieldDescriptor::CPPTYPE_FLOAT: return SimpleFtoa(f.default_value_float());
        case FieldDescriptor::CPPTYPE_DOUBLE: return SimpleDtoa(f.default_value_double());
        case FieldDescriptor::CPPTYPE_BOOL: return f.default_value_bool() ? "true" : "false";
        case FieldDescriptor::CPPTYPE_ENUM: return f.default_value_enum()->name();
        case FieldDescriptor::CPPTYPE_STRING: return "\"" + CEscape(f.default_value_string()) + "\"";
        default: return "";
    }
}

void dumpEnum(const EnumDescriptor& e, std::ostringstream& out) {
    out << "enum " << e.full_name();
    if (e.options().deprecated()) out << " deprecated";
    out << "\n";
    // Values follow declaration order, not their numbers, so reordering them in the schema changes
    // the dump.
    for (int i = 0; i < e.value_count(); ++i) {
        const auto* v = e.value(i);
        out << "value " << e.full_name() << "." << v->name() << " " << v->number() << "\n";
    }
}

// Writes the message's own line and fields, then its nested messages in full, then its enums. Full
// names on each line show where it belongs without indentation.
void dumpMessage(const Descriptor& m, std::ostringstream& out) {
    out << "message " << m.full_name();
    if (m.options().deprecated()) out << " deprecated";
    // A map field is compiled into a repeated field of a generated nested entry message. That
    // message turns up in the recursion below, and this mark sets it apart from a declared one.
    if (m.options().map_entry()) out << " map_entry";
    out << "\n";
    for (int i = 0; i < m.field_count(); ++i) {
        const auto& f = *m.field(i);
        out << "field " << m.full_name() << "." << f.name() << " " << f.number() << " " << labelName(f) << " "
            << f.type_name();
        if (f.message_type()) out << ":" << f.message_type()->full_name();
        if (f.enum_type()) out << ":" << f.enum_type()->full_name();
        if (f.has_default_value()) out << " default=" << defaultText(f);
        // Reports the packing in effect, not just the option: a repeated proto3 number is packed
        // even if the schema does not say so.
        if (f.is_packed()) out << " packed";
        if (f.options().deprecated()) out << " deprecated";
        // A proto3 `optional` field is held in a synthetic oneof made by the compiler. This
        // accessor ignores such oneofs, so only declared ones are printed.
        if (f.real_containing_oneof()) out << " oneof=" << f.real_containing_oneof()->name();
        // The syntax test is needed because the keyword also counts for proto2 fields, where the
        // label already says optional.
        if (f.has_optional_keyword() && f.file()->syntax() == FileDescriptor::SYNTAX_PROTO3) out << " proto3_optional";
        out << "\n";
    }
    for (int i = 0; i < m.nested_type_count(); ++i) dumpMessage(*m.nested_type(i), out);
    for (int i = 0; i < m.enum_type_count(); ++i) dumpEnum(*m.enum_type(i), out);
}

}  // namespace

std::string dumpFileDescriptor(const FileDescriptor& file) {
    std::ostringstream out;
    out << "file " << file.name() << " syntax=" << FileDescriptor::SyntaxName(file.syntax())
        << " package=" << file.package() << "\n";
    for (int i = 0; i < file.dependency_count(); ++i) out << "import " << file.dependency(i)->name() << "\n";

    const Reflection* refl = file.options().GetReflection();
    std::vector<const FieldDescriptor*> setOptions;
    // Lists only options that are set, in field number order; the sort below puts them in name
    // order.
    refl->ListFields(file.options(), &setOptions);
    std::sort(setOptions.begin(), setOptions.end(),
              [](auto* a, auto* b) { return a->name() < b->name(); });
    for (const auto* opt : setOptions) {
        std::string value;
        switch (opt->cpp_type()) {
            case FieldDescriptor::CPPTYPE_BOOL: value = refl->GetBool(file.options(), opt) ? "true" : "false"; break;
            case FieldDescriptor::CPPTYPE_STRING: value = refl->GetString(file.options(), opt); break;
            case FieldDescriptor::CPPTYPE_ENUM: value = refl->GetEnum(file.options(), opt)->name(); break;
            // Options of other types still get a line, so adding or removing one is noticed, but a
            // change of value is not.
            default: value = "?"; break;
        }
        out << "option " << opt->name() << "=" << value << "\n";
    }
    for (int i = 0; i < file.message_type_count(); ++i) dumpMessage(*file.message_type(i), out);
    for (int i = 0; i < file.enum_type_count(); ++i) dumpEnum(*file.enum_type(i), out);
    return out.str();
}

// The pool knows only files whose generated code is linked into the program. An unknown name gives
// an empty string, which cannot be mistaken for a dump, since a real one starts with its "file"
// line.
std::string dumpGeneratedFile(const std::string& fileName) {
    const auto* fd = DescriptorPool::generated_pool()->FindFileByName(fileName);
    return fd ? dumpFileDescriptor(*fd) : std::string();
}

// Trims both ends of each line and drops blank lines and # comments, so a stored copy may be
// indented and annotated. Spacing inside a line is kept and still counts in a comparison.
std::string normaliseDump(const std::string& text) {
    std::istringstream in(text);
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line)) {
        // Counting \r as blank makes files with Windows line endings compare equal.
        auto b = line.find_first_not_of(" \t\r");
        // Must come before the trimming: past this point the line has at least one character,
        // which makes line[0] below valid.
        if (b == std::string::npos) continue;
        auto e = line.find_last_not_of(" \t\r");
        line = line.substr(b, e - b + 1);
        // Tested after trimming, so an indented # line is dropped too.
        if (line[0] == '#') continue;
        out << line << "\n";
    }
    return out.str();
}

}  // namespace qavra::test
