#pragma once
// Hex helpers for the wire-level schema tests: vectors are written as spaced hex, compared as hex.
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <cctype>
#include <string>

namespace qavra::test {

// "08 07 22" -> bytes; whitespace is ignored.
inline std::string unhex(const std::string& text) {
    std::string digits;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    std::string out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

// Bytes -> "08 07 22" (lower case, single spaces).
inline std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Normalises a hand-written vector ("0A 02 4F 4B") to the form hex() prints.
inline std::string canon(const std::string& text) {
    return hex(unhex(text));
}

inline std::string wire(const google::protobuf::Message& m) {
    std::string out;
    m.SerializePartialToString(&out);
    return out;
}

inline std::string wireHex(const google::protobuf::Message& m) {
    return hex(wire(m));
}

inline int unknownCount(const google::protobuf::Message& m) {
    return m.GetReflection()->GetUnknownFields(m).field_count();
}

}  // namespace qavra::test
