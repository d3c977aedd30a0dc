/*
 * Turns bytes into padded Base64 text and back through one alphabet string, in which the position
 * of a character is its 6-bit value. encode packs three bytes into a 24-bit number and emits four
 * characters; decode gathers four values and rebuilds three bytes. Each deals with an incomplete
 * last group after its main loop.
 */
#include "util/Base64.h"

namespace base64 {

const std::string base64Chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(const unsigned char* bytes, unsigned length) {
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    unsigned i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned value = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(base64Chars[(value >> shift) & 63]);
    }
    // One or two bytes can remain, and missing bits count as 0. The single byte 0x4D becomes
    // 0x4D0000, whose top two 6-bit values are 19 and 16, giving "TQ==".
    const unsigned rest = length - i;
    if (rest > 0) {
        unsigned value = bytes[i] << 16;
        if (rest == 2) value |= bytes[i + 1] << 8;
        out.push_back(base64Chars[(value >> 18) & 63]);
        out.push_back(base64Chars[(value >> 12) & 63]);
        out.push_back(rest == 2 ? base64Chars[(value >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::vector<unsigned char> decode(const std::string& text) {
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    unsigned group[4];
    unsigned count = 0;
    for (char c : text) {
        const auto pos = base64Chars.find(c);
        if (c == '=' || c == '\0' || pos == std::string::npos) break;
        group[count++] = static_cast<unsigned>(pos);
        if (count == 4) {
            out.push_back(static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4)));
            out.push_back(static_cast<unsigned char>(((group[1] & 0x0F) << 4) | (group[2] >> 2)));
            out.push_back(static_cast<unsigned char>(((group[2] & 0x03) << 6) | group[3]));
            count = 0;
        }
    }
    // A partial group of two characters holds one byte and one of three holds two: "TQ" gives 19
    // and 16, so (19 << 2) | 1 = 0x4D. A lone character carries only 6 bits and is dropped.
    if (count >= 2) out.push_back(static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4)));
    if (count >= 3) out.push_back(static_cast<unsigned char>(((group[1] & 0x0F) << 4) | (group[2] >> 2)));
    return out;
}

}  // namespace base64
