#pragma once
// Wire-level helpers for the service-message tables: hex golden vectors, exact serialisation,
// the Python echo peer and a capture of the runtime's log lines.
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qavra::test::wire {

// Lower-case hex without separators.
std::string hex(std::string_view bytes);
// Accepts hex with blanks between bytes ("0a 03 61 62 63").
std::string unhex(std::string_view text);

// The message's bytes; deterministic output sorts map entries by key. Never checks required
// fields, like a request body that is sent as it stands.
std::string bytes(const google::protobuf::Message& m, bool deterministic = true);

// Shorthands for assertions: the message's hex, and a spaced hex text in the same form.
inline std::string hexOf(const google::protobuf::Message& m, bool deterministic = true) {
    return hex(bytes(m, deterministic));
}
inline std::string norm(std::string_view spaced) {
    return hex(unhex(spaced));
}

// Parses each hex vector with Debian's Python runtime as message type `fullName` and answers the
// hex of its deterministic re-serialisation, or "error" for a vector it refuses.
std::vector<std::string> pythonEcho(const std::string& fullName, const std::vector<std::string>& hexes);

// One golden vector: `build` fills a fresh message that must serialise to `hex`; parsing `hex`
// must give back the same bytes and pass `check`.
template <class M>
struct Golden {
    Golden(std::string n, std::function<void(M&)> b, std::string h, std::function<void(const M&)> c = nullptr)
        : name(std::move(n)), build(std::move(b)), hex(std::move(h)), check(std::move(c)) {}
    std::string name;
    std::function<void(M&)> build;
    std::string hex;
    std::function<void(const M&)> check;
};

// Runs the table in both directions in C++ and once through the Python runtime.
template <class M>
void expectGoldens(const std::vector<Golden<M>>& table) {
    std::vector<std::string> hexes;
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        M built;
        c.build(built);
        EXPECT_EQ(hex(unhex(c.hex)), hex(bytes(built)));
        M parsed;
        ASSERT_TRUE(parsed.ParseFromString(unhex(c.hex)));
        EXPECT_EQ(hex(unhex(c.hex)), hex(bytes(parsed)));
        if (c.check) c.check(parsed);
        hexes.push_back(hex(unhex(c.hex)));
    }
    auto echoed = pythonEcho(M::descriptor()->full_name(), hexes);
    ASSERT_EQ(hexes.size(), echoed.size());
    for (size_t i = 0; i < hexes.size(); ++i) EXPECT_EQ(hexes[i], echoed[i]) << "python: " << table[i].name;
}

// Collects the runtime's log lines for the object's life (one at a time, test thread only).
class ProtobufLogCapture {
public:
    ProtobufLogCapture();
    ~ProtobufLogCapture();
    ProtobufLogCapture(const ProtobufLogCapture&) = delete;
    ProtobufLogCapture& operator=(const ProtobufLogCapture&) = delete;
    std::string text() const;
};

}  // namespace qavra::test::wire
