// The conversions of the backend's HTTP answers: raw bytes, JSON, protobuf and the error body.
#include <google/protobuf/stubs/logging.h>

#include "FuzzCheck.h"
#include "QuietLogger.h"
#include "http/HttpHelper.h"
#include "qavra_protocol.pb.h"
#include "rest/JsonReply.h"

using namespace qavra_network;

namespace {

// Wraps the bytes the way a finished request would hold them: as the payload of a good answer, or
// as the error text of a bad request. The error text is built from both iterators, so zero bytes
// inside the body are kept.
RawResponse makeRaw(bool ok, const std::vector<char>& bytes) {
    if (ok) return std::make_shared<const NetworkResponse<std::vector<char>>>(std::make_shared<std::vector<char>>(bytes));
    return std::make_shared<const NetworkResponse<std::vector<char>>>(NetworkRequestOutcome::HTTP_STATUS_BAD_REQUEST,
                                                                      std::string(bytes.begin(), bytes.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogger();
    // A static initialiser runs once per process, so the null handler, which drops protobuf's own
    // messages, is set on the first input only.
    static const bool quietProtobuf = [] {
        google::protobuf::SetLogHandler(nullptr);
        return true;
    }();
    (void)quietProtobuf;
    // Needed before data[0] is read; it also keeps size - 1 below from wrapping around.
    if (size == 0) return 0;
    // The lowest bit of the first byte picks the kind of answer and the rest is the body: 0x00
    // 0x7B is a good answer holding "{", 0x01 0x7B a failed one. A single byte gives an empty
    // body.
    const bool ok = (data[0] & 1) == 0;
    const std::vector<char> bytes(data + 1, data + size);
    const RawResponse raw = makeRaw(ok, bytes);

    // A failed answer keeps its outcome through every conversion.
    const auto asVoid = HttpHelper::convertToVoidResponse(raw);
    const auto asText = HttpHelper::convertToStringResponse(raw);
    const auto asBytes = HttpHelper::convertToUint8Response(raw);
    const auto asJson = HttpHelper::convertToJsonResponse(raw);
    const auto asMessage = HttpHelper::convertToResultResponse<qavra::protobuf::ServerToClient>(raw);
    const auto asId = rest::convertJsonReply<long long>(raw, rest::readIdMember);
    if (!ok) {
        for (NetworkRequestOutcome outcome : {asVoid->get_outcome(), asText->get_outcome(), asBytes->get_outcome(),
                                              asJson->get_outcome(), asMessage->get_outcome(), asId->get_outcome()}) {
            FUZZ_CHECK(outcome == NetworkRequestOutcome::HTTP_STATUS_BAD_REQUEST);
        }
        qavra::protobuf::HErrorMessageProtobuf errorBody;
        const std::string body(bytes.begin(), bytes.end());
        // The message conversion must prefer the text inside a decodable error body and otherwise
        // hand on the raw body. An empty body has no message field, so it takes the else branch
        // and the expected text is empty.
        if (errorBody.ParseFromString(body) && errorBody.has_message()) {
            FUZZ_CHECK(asMessage->get_error_message() == errorBody.message());
        } else {
            FUZZ_CHECK(asMessage->get_error_message() == body);
        }
        return 0;
    }

    // These three conversions interpret nothing, so a good answer must stay good whatever its
    // bytes are.
    FUZZ_CHECK(asVoid->get_outcome() == NetworkRequestOutcome::OK);
    FUZZ_CHECK(asText->get_outcome() == NetworkRequestOutcome::OK &&
               asText->get_payload() == std::string(bytes.begin(), bytes.end()));
    FUZZ_CHECK(asBytes->get_outcome() == NetworkRequestOutcome::OK &&
               asBytes->get_payload() == std::vector<unsigned char>(bytes.begin(), bytes.end()));
    if (asJson->get_outcome() == NetworkRequestOutcome::OK && !asJson->get_payload().empty() &&
        fuzz::validUtf8(data + 1, size - 1)) {
        // What was read writes out as JSON that reads back the same (an empty value is written as "{}",
        // and the writer replaces bytes that are not UTF-8).
        const auto again = HttpHelper::parseJson(HttpHelper::jsonToString(asJson->get_payload()));
        FUZZ_CHECK(again->get_outcome() == NetworkRequestOutcome::OK && again->get_payload() == asJson->get_payload());
    }
    // Reading the id builds on the JSON step, so a failure there must come through unchanged. When
    // the JSON is good, the id's outcome is left unchecked.
    if (asJson->get_outcome() != NetworkRequestOutcome::OK) FUZZ_CHECK(asId->get_outcome() == asJson->get_outcome());
    if (asMessage->get_outcome() == NetworkRequestOutcome::OK) {
        // A decoded message re-encodes to bytes that decode to the same message.
        const std::string encoded = asMessage->get_payload().SerializePartialAsString();
        qavra::protobuf::ServerToClient again;
        // The partial calls accept a message whose required fields are unset. The comparison is
        // between two encodings, not with the input, because different bytes can decode to the
        // same message.
        FUZZ_CHECK(again.ParsePartialFromString(encoded));
        FUZZ_CHECK(again.SerializePartialAsString() == encoded);
    } else {
        // For a good answer, failing to decode is the one error this conversion may report.
        FUZZ_CHECK(asMessage->get_outcome() == NetworkRequestOutcome::PROTOBUF_FAILURE_TO_DECODE);
    }
    return 0;
}
