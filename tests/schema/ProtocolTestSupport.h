#pragma once
// Hand-built wire bytes and a reflective filler for the protocol-file tests. Bytes are spelled
// out here rather than produced by the runtime under test, so an encoding slip shows.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <memory>
#include <string>

namespace qavra::test {

// Builds a wire encoding field by field, in the order of the calls.
class Wire {
public:
    static std::string varintBytes(uint64_t v) {
        std::string out;
        do {
            uint8_t b = v & 0x7f;
            v >>= 7;
            out.push_back(static_cast<char>(v ? (b | 0x80) : b));
        } while (v);
        return out;
    }
    static uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }

    Wire& varint(int field, uint64_t v) { return tag(field, 0).raw(varintBytes(v)); }
    Wire& sint(int field, int64_t v) { return varint(field, zigzag(v)); }
    Wire& fixed32(int field, uint32_t v) {
        tag(field, 5);
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return *this;
    }
    Wire& len(int field, const std::string& payload) {
        return tag(field, 2).raw(varintBytes(payload.size())).raw(payload);
    }
    Wire& len(int field, const Wire& nested) { return len(field, nested.str()); }
    Wire& raw(const std::string& b) {
        bytes_ += b;
        return *this;
    }
    const std::string& str() const { return bytes_; }
    operator std::string() const { return bytes_; }

private:
    Wire& tag(int field, int wireType) { return raw(varintBytes((static_cast<uint64_t>(field) << 3) | wireType)); }
    std::string bytes_;
};

// A fresh instance of a generated message by its full name, or null.
inline std::unique_ptr<google::protobuf::Message> newMessage(const std::string& fullName) {
    const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(fullName);
    if (!d) return nullptr;
    const auto* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    return proto ? std::unique_ptr<google::protobuf::Message>(proto->New()) : nullptr;
}

// Sets every field to the widest value of its type (longest varints, full floats, the enum's
// highest number, `repeats` elements per repeated field), sub-messages included down to `depth`;
// below it only required fields are set, so the result is always complete.
void fillWidest(google::protobuf::Message& m, int repeats, int depth, const std::string& text = "x");

// Sets every field to a value that differs from its default, `depth` levels deep (then only
// required fields), so a round trip exercises every field's wire form.
void fillDistinct(google::protobuf::Message& m, int depth);

}  // namespace qavra::test
