// Frames from the phone on the companion link: the length header, the link's codec and the message.
#include <array>

#include "FuzzCheck.h"
#include "QuietLogger.h"
#include "companion/AuxiliaryController.h"
#include "companion/CompanionCodec.h"
#include "companion/CompanionFrame.h"
#include "encryption/Codec.h"

using namespace qavra_network;
using protocol_encryption::Codec;
using protocol_encryption::ConnectionIdLedger;

namespace {

const std::string KEY = "link-key-0123456";

// The phone's side of the link codec: it encodes on the channel the link decodes.
std::unique_ptr<Codec> makePhoneCodec(const std::shared_ptr<ConnectionIdLedger>& ledger) {
    std::array<uint8_t, 16> key{};
    std::copy(KEY.begin(), KEY.end(), key.begin());
    auto codec = std::make_unique<Codec>(Codec::COMPANION_CLIENT, Codec::TCP_SERVER_TO_CLIENT,
                                         Codec::TCP_CLIENT_TO_SERVER, 0, false, key, "");
    codec->setConnectionIdLedger(ledger);
    return codec;
}

std::unique_ptr<CompanionCodec> makeLinkCodec(const std::shared_ptr<ConnectionIdLedger>& ledger) {
    auto codec = makeHcCompanionCodec(ledger);
    FUZZ_CHECK(codec->loadKey(KEY));
    std::string error;
    FUZZ_CHECK(codec->newConnection(error));
    return codec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogger();
    // Each input is a process of its own as far as connection ids go; a ledger shared by all inputs would
    // grow with every one and run out.
    auto link = makeLinkCodec(std::make_shared<ConnectionIdLedger>());
    std::vector<uint8_t> decoded;
    std::string error;

    // The input as a stream of frames, cut by their headers; the link's codec decodes each body.
    size_t offset = 0;
    while (offset + 4 <= size) {
        const auto length = companionFrameLength(data + offset, AuxiliaryController::MAX_FRAME_LENGTH);
        const uint32_t announced = (uint32_t{data[offset]} << 24) | (uint32_t{data[offset + 1]} << 16) |
                                   (uint32_t{data[offset + 2]} << 8) | data[offset + 3];
        FUZZ_CHECK(length.has_value() == (announced <= AuxiliaryController::MAX_FRAME_LENGTH));
        if (!length) break;
        FUZZ_CHECK(*length == announced);
        offset += 4;
        const size_t body = std::min<size_t>(*length, size - offset);
        qavra::protobuf::PhoneToGame message;
        const auto result = readCompanionFrame(link.get(), data + offset, body, decoded, message, error);
        if (result != CompanionFrameResult::DECODE_FAILED) FUZZ_CHECK(decoded.size() + 4 <= body);
        offset += body;
    }

    // The input as a clear message: what the phone encodes the link reads back unchanged.
    qavra::protobuf::PhoneToGame clear;
    const auto plain = readCompanionFrame(nullptr, data, size, decoded, clear, error);
    if (plain != CompanionFrameResult::OK) {
        FUZZ_CHECK(plain == CompanionFrameResult::PARSE_FAILED);
        return 0;
    }
    const std::string bytes = clear.SerializeAsString();
    std::vector<uint8_t> frame(bytes.size() + Codec::MAX_OVERHEAD);
    // The phone answers on the connection a new link starts with.
    auto phone = makePhoneCodec(std::make_shared<ConnectionIdLedger>());
    const int encoded = phone->encodeDirect(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                            frame.data(), frame.size(), error);
    FUZZ_CHECK(encoded > 0);
    auto fresh = makeLinkCodec(std::make_shared<ConnectionIdLedger>());
    qavra::protobuf::PhoneToGame received;
    FUZZ_CHECK(readCompanionFrame(fresh.get(), frame.data(), static_cast<size_t>(encoded), decoded, received, error) ==
               CompanionFrameResult::OK);
    FUZZ_CHECK(received.SerializeAsString() == bytes);
    return 0;
}
