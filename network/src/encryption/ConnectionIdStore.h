#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace protocol_encryption {

// Connection ids a key can number: 16 bits.
constexpr uint32_t CONNECTION_ID_COUNT = 65536;

// Any thread of any process. The high-water marks of connection ids by key digest, in one small JSON file:
// below its mark every id of a key may have been used. Each reservation holds an exclusive lock on a lock file
// beside it, so processes sharing the file take turns, and is on disk (file and folder flushed, the file
// replaced whole) before it returns.
class ConnectionIdStore {
public:
    using Digest = std::array<uint8_t, 32>;

    explicit ConnectionIdStore(std::filesystem::path path);
    // In the library's own folder beside the user defaults, read from HOME and the XDG variables at each call.
    static std::filesystem::path defaultPath();

    // Reserves [start, mark) for the digest: start is the larger of `from` and the stored mark, mark is at most
    // start + count and at most CONNECTION_ID_COUNT (start == mark when the key has no id left). A file that is
    // not such a record is refused (bad message) rather than taken for an empty one.
    std::error_code reserve(const Digest& digest, uint32_t from, uint32_t count, uint32_t& start, uint32_t& mark);

    const std::filesystem::path& path() const { return filePath; }

private:
    const std::filesystem::path filePath;
};

}  // namespace protocol_encryption
