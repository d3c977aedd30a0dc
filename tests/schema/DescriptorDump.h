#pragma once
#include <string>

namespace google::protobuf { class FileDescriptor; }

namespace qavra::test {

// Canonical, line-per-item text of a generated schema file, compared against the expected
// copies in tests/schema/expected/<file>.txt (written from the field tables, not from the
// .proto files). Lines, in declaration order, nested types right after their parent's fields:
//
//   file <name> syntax=<proto2|proto3> package=<package>
//   import <file>
//   option <name>=<value>                         (file options that are set, sorted by name)
//   message <full.Name> [deprecated] [map_entry]
//   field <full.Name>.<field> <number> <optional|required|repeated> <type>[:<full.Type>] [default=<text>] [packed] [deprecated] [oneof=<name>] [proto3_optional]
//   enum <full.Name> [deprecated]
//   value <full.Name>.<VALUE> <number>
//
// <type> is protobuf's type name (int32, sint64, fixed32, double, string, bytes, bool, enum,
// message, ...). "packed" is printed when the field is written packed on the wire (explicit
// option or proto3 default). Enum defaults print the value name; string defaults are C-escaped.
// Lines beginning with '#' and blank lines in expected files are ignored.
std::string dumpFileDescriptor(const google::protobuf::FileDescriptor& file);

// The dump of a generated file by its name ("activities.proto"), or "" when it is not linked in.
std::string dumpGeneratedFile(const std::string& fileName);

// Drops comments and blank lines and trims each line, so expected copies can be annotated.
std::string normaliseDump(const std::string& text);

}  // namespace qavra::test
