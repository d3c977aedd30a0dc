#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <string>

namespace qavra_network {

// URL-safe Base64 without padding (the payload of JSON web tokens). Any thread.
class Base64Url {
public:
    static const std::string base64Chars;

    static std::string encode(const std::string& bytes);
    static std::string encode(const std::string& bytes, std::size_t index, std::size_t length);
    // Characters outside the alphabet, "=" included, count as 0; a lone final character yields nothing.
    static std::string decode(const std::string& text);
    static std::string decode(const std::string& text, std::size_t index, std::size_t count);
    static unsigned char decodeBase64Char(char c);
    static void initializeBase64Indexes();

private:
    static std::array<unsigned char, 256> base64Indexes;
    static std::atomic<bool> base64IndexesInitialized;
};

}  // namespace qavra_network
