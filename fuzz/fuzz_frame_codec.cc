// The frame codec of the relay and companion channels: frames from a peer, altered or not.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "FuzzCheck.h"
#include "QuietLogger.h"
#include "encryption/Codec.h"

using protocol_encryption::Codec;

namespace {

// The server's end, which chooses per frame which header fields it sends.
class PeerCodec : public Codec {
public:
    explicit PeerCodec(const std::array<uint8_t, 16>& key)
        : Codec(RELAY_CLIENT, TCP_SERVER_TO_CLIENT, TCP_CLIENT_TO_SERVER, 7, false, key, "") {
        // Each input is a new process as far as connection ids go: the process-wide ledger would run out.
        setConnectionIdLedger(std::make_shared<protocol_encryption::ConnectionIdLedger>());
    }
    void chooseHeader(bool relay, bool connection, bool counter) {
        sendRelayId.store(relay);
        sendConnectionId.store(connection);
        sendCounter.store(counter);
    }
};

// The client's end with the relay id the server uses.
class ClientEnd : public protocol_encryption::TcpRelayClientCodec {
public:
    explicit ClientEnd(const std::string& key) {
        setConnectionIdLedger(std::make_shared<protocol_encryption::ConnectionIdLedger>());
        setRelayId(7);
        setKey(key);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogger();
    FuzzedDataProvider input(data, size);
    const std::string keyText = input.ConsumeBytesAsString(16) + std::string(16, '\0');
    std::array<uint8_t, 16> key{};
    std::memcpy(key.data(), keyText.data(), key.size());
    PeerCodec server(key);
    ClientEnd client(keyText.substr(0, 16));
    std::string error;
    if (!Codec::isUsableKey(keyText.substr(0, 16))) {
        FUZZ_CHECK(!client.newConnection(error));  // an all-zero key starts nothing
        return 0;
    }
    FUZZ_CHECK(client.newConnection(error));
    FUZZ_CHECK(server.initialize(error));
    {
        // The client speaks first; its first frame tells the server the connection.
        uint8_t hello[Codec::MAX_OVERHEAD + 1];
        uint8_t out[sizeof hello];
        const int n = client.encodeDirect(reinterpret_cast<const uint8_t*>("h"), 1, hello, sizeof hello, error);
        FUZZ_CHECK(n > 0 && server.decodeDirect(hello, static_cast<size_t>(n), out, sizeof out, error) == 1);
    }

    bool inStep = true;  // false from a lost frame until a frame with its counter resynchronises
    // Frames the client failed to verify on its connection: past the codec's limit it opens nothing, genuine frames
    // included, until its next connection.
    uint32_t failed = 0;
    auto clientDecodes = [&](const uint8_t* in, size_t length, std::vector<uint8_t>& plain) {
        const bool spent = failed >= Codec::MAX_FAILED_OPENS;
        const int m = client.decodeDirect(in, length, plain.data(), plain.size(), error);
        FUZZ_CHECK(!spent || (m < 0 && error == "too many failed verifications on this connection"));
        if (m < 0 && error == "EVP_DecryptFinal_ex") ++failed;
        return m;
    };
    while (input.remaining_bytes() > 0) {
        const uint8_t op = input.ConsumeIntegral<uint8_t>();
        const std::vector<uint8_t> payload = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 64));
        std::vector<uint8_t> frame(payload.size() + Codec::MAX_OVERHEAD);
        std::vector<uint8_t> plain(frame.size());
        switch (op % 4) {
            case 0: {  // a server frame delivered as sent
                server.chooseHeader(op & 0x10, false, op & 0x20);
                const int n = server.encodeDirect(payload.data(), payload.size(), frame.data(), frame.size(), error);
                FUZZ_CHECK(n == static_cast<int>(payload.size()) + Codec::TAG_LENGTH + 1 + ((op & 0x10) ? 4 : 0) +
                                    ((op & 0x20) ? 4 : 0));
                const bool spent = failed >= Codec::MAX_FAILED_OPENS;
                const int m = clientDecodes(frame.data(), static_cast<size_t>(n), plain);
                if (spent) break;
                if (inStep || (op & 0x20)) {
                    FUZZ_CHECK(m == static_cast<int>(payload.size()));
                    FUZZ_CHECK(std::equal(payload.begin(), payload.end(), plain.begin()));
                    inStep = true;
                }
                break;
            }
            case 1: {  // a server frame with one bit changed is refused
                server.chooseHeader(op & 0x10, false, op & 0x20);
                const int n = server.encodeDirect(payload.data(), payload.size(), frame.data(), frame.size(), error);
                FUZZ_CHECK(n > 0);
                const size_t bit = input.ConsumeIntegralInRange<size_t>(0, static_cast<size_t>(n) * 8 - 1);
                frame[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
                FUZZ_CHECK(clientDecodes(frame.data(), static_cast<size_t>(n), plain) < 0);
                inStep = false;  // the server counted a frame the client never took
                break;
            }
            case 2: {  // bytes from anyone: refused, or no longer than what came in
                const int m = clientDecodes(payload.data(), payload.size(), plain);
                FUZZ_CHECK(m < 0 || static_cast<size_t>(m) + Codec::TAG_LENGTH + 1 <= payload.size());
                break;
            }
            default: {  // a client frame reaches the server, on a new connection when the op says so
                if (op & 0x40) {
                    FUZZ_CHECK(client.newConnection(error));
                    FUZZ_CHECK(!client.verificationsSpent());
                    failed = 0;
                    inStep = true;  // both directions start again at counter 0
                }
                const int n = client.encodeDirect(payload.data(), payload.size(), frame.data(), frame.size(), error);
                FUZZ_CHECK(n > 0 && n <= static_cast<int>(frame.size()));
                const int m =
                    server.decodeDirect(frame.data(), static_cast<size_t>(n), plain.data(), plain.size(), error);
                FUZZ_CHECK(m == static_cast<int>(payload.size()));
                FUZZ_CHECK(std::equal(payload.begin(), payload.end(), plain.begin()));
                break;
            }
        }
    }
    return 0;
}
