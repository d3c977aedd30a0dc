/*
 * Converts bytes to unpadded Base64 with "-" and "_" and back, so the length of the last group
 * alone tells how many bytes it holds. The overloads without a range pass the whole string to the
 * ranged ones, which clamp the range to the string. Decoding looks each character up in a table
 * shared by all threads, which decodeBase64Char has filled on first use.
 */
#include "util/Base64Url.h"

#include <algorithm>
#include <mutex>

namespace qavra_network {

const std::string Base64Url::base64Chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Entries for characters outside the alphabet stay 0, the same value as "A", so a lookup cannot
// tell the two apart.
std::array<unsigned char, 256> Base64Url::base64Indexes{};
std::atomic<bool> Base64Url::base64IndexesInitialized{false};

// One thread fills the table while others arriving here wait. The flag is stored with release
// order after the last entry, so a thread that reads true with acquire order also sees the
// complete table; setting it earlier would expose a half-filled one.
void Base64Url::initializeBase64Indexes() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (std::size_t i = 0; i < base64Chars.size(); ++i) {
            base64Indexes[static_cast<unsigned char>(base64Chars[i])] = static_cast<unsigned char>(i);
        }
        base64IndexesInitialized.store(true, std::memory_order_release);
    });
}

unsigned char Base64Url::decodeBase64Char(char c) {
    // The flag spares the call_once on later lookups.
    if (!base64IndexesInitialized.load(std::memory_order_acquire)) initializeBase64Indexes();
    return base64Indexes[static_cast<unsigned char>(c)];
}

std::string Base64Url::encode(const std::string& bytes) {
    return encode(bytes, 0, bytes.size());
}

std::string Base64Url::encode(const std::string& bytes, std::size_t index, std::size_t length) {
    // The index is clamped first so that the subtraction on the next line cannot wrap. An
    // oversized length then simply means up to the end.
    index = std::min(index, bytes.size());
    length = std::min(length, bytes.size() - index);
    std::string out;
    // An upper bound for the unpadded size: 5 bytes reserve 5 + 1 + 1 = 7, which is exact, and 3
    // bytes reserve 5 for 4 characters.
    out.reserve(length + length / 3 + 1);
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[index + i]); };
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned value = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out.push_back(base64Chars[(value >> 18) & 63]);
        out.push_back(base64Chars[(value >> 12) & 63]);
        out.push_back(base64Chars[(value >> 6) & 63]);
        out.push_back(base64Chars[value & 63]);
    }
    if (length - i == 1) {
        const unsigned value = at(i) << 16;
        out.push_back(base64Chars[(value >> 18) & 63]);
        out.push_back(base64Chars[(value >> 12) & 63]);
    } else if (length - i == 2) {
        const unsigned value = (at(i) << 16) | (at(i + 1) << 8);
        out.push_back(base64Chars[(value >> 18) & 63]);
        out.push_back(base64Chars[(value >> 12) & 63]);
        out.push_back(base64Chars[(value >> 6) & 63]);
    }
    return out;
}

std::string Base64Url::decode(const std::string& text) {
    return decode(text, 0, text.size());
}

std::string Base64Url::decode(const std::string& text, std::size_t index, std::size_t count) {
    index = std::min(index, text.size());
    count = std::min(count, text.size() - index);
    std::string out;
    if (count < 2) return out;
    out.reserve(count - count / 4 - 1);
    unsigned previous = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned current = decodeBase64Char(text[index + i]);
        // The first character of a group is only remembered; each later one completes a byte with
        // the bits left in its predecessor. "TWFu" has the values 19, 22, 5 and 46, which give 76
        // | 1 = 77, 96 | 1 = 97 and 64 | 46 = 110, that is "Man".
        switch (i % 4) {
            case 1:
                out.push_back(static_cast<char>((previous << 2) | (current >> 4)));
                break;
            case 2:
                out.push_back(static_cast<char>(((previous & 0x0F) << 4) | (current >> 2)));
                break;
            case 3:
                out.push_back(static_cast<char>(((previous & 0x03) << 6) | current));
                break;
            default:
                break;
        }
        previous = current;
    }
    return out;
}

}  // namespace qavra_network
