#pragma once
#include <array>
#include <cstdint>
#include <sstream>
#include <string>

namespace qavra_network {

// A plain value; the static generators share one engine, serialised by its own lock, from any thread.
class Uuid {
public:
    static Uuid generateRandom();
    static std::string generateAsString();
    static std::string nullAsString() { return "00000000-0000-0000-0000-000000000000"; }
    // Hex digits fill the bytes high half first, hyphens are skipped. False at any other character or at
    // anything after the sixteenth byte; a shorter text fills only the leading bytes and is accepted.
    static bool generateFromString(const std::string& text, Uuid& out);
    static Uuid fromBytes(const std::array<uint8_t, 16>& bytes);

    void printHex(std::ostringstream& stream, unsigned first, unsigned end) const;
    std::string toString() const;
    const std::array<uint8_t, 16>& getBytes() const { return bytes; }

private:
    std::array<uint8_t, 16> bytes{};
};

}  // namespace qavra_network
