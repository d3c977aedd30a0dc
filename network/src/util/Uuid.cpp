/*
 * Makes, prints and parses 16-byte identifiers. Random ones come from a single engine, created and
 * seeded on first use and shared under its mutex; the text form is written and read in the order
 * of the byte array.
 */
#include "util/Uuid.h"

#include <chrono>
#include <iomanip>
#include <mutex>
#include <random>

namespace qavra_network {

namespace {

struct Generator {
    std::mutex mutex;
    std::mt19937_64 engine;
    std::uniform_int_distribution<uint64_t> distribution{0, UINT64_MAX};

    Generator() {
        std::random_device device("/dev/urandom");
        const uint64_t deviceValue = static_cast<uint32_t>(device());
        const uint64_t clockCount = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        // The low 32 bits of the clock count form the upper half of the seed and the device value
        // the lower half.
        engine.seed((clockCount << 32) | deviceValue);
    }
};

Generator& generator() {
    static Generator instance;
    return instance;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Uuid Uuid::generateRandom() {
    uint64_t high;
    uint64_t low;
    {
        Generator& g = generator();
        // Drawing changes the engine's state, so both draws are made under the lock; the rest
        // works on local values.
        std::lock_guard lock(g.mutex);
        high = g.distribution(g.engine);
        low = g.distribution(g.engine);
    }
    // Bytes are taken from the lowest up, so bits 52 to 55 are the upper half of byte 6, which
    // becomes 4 (version 4): 0xAB turns into 0x4B. The next line sets the top bits of byte 8 to
    // binary 10, the RFC variant: 0xFF turns into 0xBF.
    high = (high & ~(uint64_t{0xF} << 52)) | (uint64_t{1} << 54);
    low = (low & ~uint64_t{0xC0}) | uint64_t{0x80};
    Uuid uuid;
    for (int i = 0; i < 8; ++i) {
        uuid.bytes[i] = static_cast<uint8_t>(high >> (8 * i));
        uuid.bytes[8 + i] = static_cast<uint8_t>(low >> (8 * i));
    }
    return uuid;
}

Uuid Uuid::fromBytes(const std::array<uint8_t, 16>& bytes) {
    Uuid uuid;
    uuid.bytes = bytes;
    return uuid;
}

std::string Uuid::generateAsString() {
    return generateRandom().toString();
}

std::string Uuid::toString() const {
    std::ostringstream stream;
    printHex(stream, 0, 4);
    stream << '-';
    printHex(stream, 4, 6);
    stream << '-';
    printHex(stream, 6, 8);
    stream << '-';
    printHex(stream, 8, 10);
    stream << '-';
    printHex(stream, 10, 16);
    return stream.str();
}

void Uuid::printHex(std::ostringstream& stream, unsigned first, unsigned end) const {
    for (unsigned i = first; i < end && i < bytes.size(); ++i) {
        // setw lasts for one output only, so it is set again for each byte; the cast makes the
        // stream print a number, not a character.
        stream << std::hex << std::nouppercase << std::setw(2) << std::setfill('0') << static_cast<unsigned>(bytes[i]);
    }
}

bool Uuid::generateFromString(const std::string& text, Uuid& out) {
    std::size_t halfBytes = 0;
    for (char c : text) {
        // Tested before the hyphen, so even a hyphen after the 32nd digit is refused.
        if (halfBytes == 32) return false;
        if (c == '-') continue;
        const int value = hexValue(c);
        if (value < 0) return false;
        uint8_t& byte = out.bytes[halfBytes / 2];
        // Each digit replaces one half and keeps the other: "7f" sets the upper half to 7, then
        // the lower to f. Digits stored before a bad character stay in out.
        byte = (halfBytes % 2 == 0) ? static_cast<uint8_t>((value << 4) | (byte & 0x0F))
                                    : static_cast<uint8_t>((byte & 0xF0) | value);
        ++halfBytes;
    }
    return true;
}

}  // namespace qavra_network
