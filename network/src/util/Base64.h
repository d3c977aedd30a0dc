#pragma once
#include <string>
#include <vector>

// Standard Base64 with padding (RFC 4648). Any thread.
namespace base64 {

extern const std::string base64Chars;

std::string encode(const unsigned char* bytes, unsigned length);
// Stops at the end, at the first "=", or at the first character outside the alphabet.
std::vector<unsigned char> decode(const std::string& text);

}  // namespace base64
