#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "encryption/Codec.h"
#include "encryption/ConnectionIdStore.h"
#include "support/JsonText.h"
#include "support/TestEnv.h"
#include "support/TestKey.h"

namespace pe = protocol_encryption;
using Bytes = std::vector<uint8_t>;

namespace {

const std::array<uint8_t, 16> KEY = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                     0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
const std::string KEY_TEXT(KEY.begin(), KEY.end());

std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

Bytes unhex(const std::string& s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes encode(pe::Codec& codec, const Bytes& plain) {
    Bytes out(plain.size() + pe::Codec::MAX_OVERHEAD);
    std::string error;
    const int n = codec.encodeDirect(plain.data(), plain.size(), out.data(), out.size(), error);
    EXPECT_GE(n, 0) << error;
    out.resize(n < 0 ? 0 : n);
    return out;
}

// The plaintext, or the codec's error text prefixed by "!".
std::string decode(pe::Codec& codec, const Bytes& frame) {
    Bytes out(frame.size());
    std::string error;
    const int n = codec.decodeDirect(frame.data(), frame.size(), out.data(), out.size(), error);
    if (n < 0) return "!" + error;
    return std::string(out.begin(), out.begin() + n);
}

// The server end of a relay or companion channel, with header fields chosen by the test.
class ServerCodec : public pe::Codec {
public:
    ServerCodec(ChannelType encode, ChannelType decode, DeviceType device = RELAY_CLIENT,
                const std::array<uint8_t, 16>& key = KEY)
        : Codec(device, encode, decode, 0, false, key, "") {
        setConnectionIdLedger(std::make_shared<pe::ConnectionIdLedger>());
    }
    void fields(bool relay, bool connection, bool counter) {
        sendRelayId = relay;
        sendConnectionId = connection;
        sendCounter = counter;
    }
    void moveTo(uint16_t id) {
        std::string error;
        EXPECT_TRUE(claimConnectionId(id, error)) << error;
        connectionIdKnown = true;
        encodeRestart = true;
        decodeRestart = true;
    }
};

// Each keyed codec counts its connection ids alone, as if it were the only user of KEY in the process.
void keyed(pe::Codec& codec, uint32_t relayId = 0x01020304) {
    codec.setConnectionIdLedger(std::make_shared<pe::ConnectionIdLedger>());
    codec.setKey(KEY_TEXT);
    codec.setRelayId(relayId);
}

void connect(pe::Codec& codec, int times = 1) {
    std::string error;
    for (int i = 0; i < times; ++i) ASSERT_TRUE(codec.newConnection(error)) << error;
}

// Runs a list of operations through the independent Python model; one JSON value per operation.
Json::Value python(int device, int encodeChannel, int decodeChannel, const Json::Value& ops,
                   Json::Value relayId = Json::Value(0x01020304)) {
    Json::Value request;
    request["key"] = hex(Bytes(KEY.begin(), KEY.end()));
    request["device"] = device;
    request["encode_channel"] = encodeChannel;
    request["decode_channel"] = decodeChannel;
    request["relay_id"] = relayId;
    request["ops"] = ops;
    const auto result =
        qavra::test::runPython((qavra::test::sourceDir() / "tests/network/codec_crosscheck.py").string(), {},
                               Json::writeString(Json::StreamWriterBuilder(), request));
    EXPECT_EQ(result.exitCode, 0);
    return qavra::test::parseJsonText(result.out);
}

Json::Value decodeOp(const Bytes& frame) {
    Json::Value op;
    op["op"] = "decode";
    op["frame"] = hex(frame);
    return op;
}

Json::Value encodeOp(const std::string& plain, bool relay, bool conn, bool counter) {
    Json::Value op;
    op["op"] = "encode";
    op["plain"] = hex(text(plain));
    op["relay"] = relay;
    op["conn"] = conn;
    op["counter"] = counter;
    return op;
}

}  // namespace

TEST(FrameCodec, TcpFirstFrameMatchesIndependentGcm) {
    pe::TcpRelayClientCodec codec;
    keyed(codec);
    connect(codec, 6);  // connection ids 0..5
    ASSERT_EQ(codec.getConnectionId(), 5);

    const Bytes first = encode(codec, text("hello relay"));
    const Bytes second = encode(codec, text("second"));
    ASSERT_EQ(Bytes(first.begin(), first.begin() + 7), unhex("06010203040005"));
    ASSERT_EQ(first.size(), 7 + 11 + 4u);
    ASSERT_EQ(second[0], 0);
    ASSERT_EQ(second.size(), 1 + 6 + 4u);

    Json::Value ops(Json::arrayValue);
    Json::Value seal;
    seal["op"] = "seal";
    seal["iv"] = "000000010003000500000000";
    seal["aad"] = "06010203040005";
    seal["plain"] = hex(text("hello relay"));
    ops.append(seal);
    seal["iv"] = "000000010003000500000001";
    seal["aad"] = "00";
    seal["plain"] = hex(text("second"));
    ops.append(seal);
    const Json::Value out = python(1, 4, 3, ops);
    EXPECT_EQ(out[0]["frame"].asString(), hex(Bytes(first.begin() + 7, first.end())));
    EXPECT_EQ(out[1]["frame"].asString(), hex(Bytes(second.begin() + 1, second.end())));
}

// Frames of every client codec across reconnections, opened by the Python model of the server end.
TEST(FrameCodec, ClientFramesOpenInIndependentModel) {
    struct Case {
        const char* name;
        std::unique_ptr<pe::Codec> codec;
        int device, encode, decode;
        std::vector<uint8_t> firstFlags, laterFlags;
    };
    std::vector<Case> cases;
    cases.push_back({"tcp", std::make_unique<pe::TcpRelayClientCodec>(), 1, 4, 3, {6}, {0}});
    cases.push_back({"udp", std::make_unique<pe::UdpRelayClientCodec>(), 1, 2, 1, {7}, {7}});
    cases.push_back({"companion", std::make_unique<pe::HcClientCodec>(), 2, 4, 3, {2}, {0}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        keyed(*c.codec);
        Json::Value ops(Json::arrayValue);
        std::vector<std::string> plains;
        for (int connection = 0; connection < 3; ++connection) {
            connect(*c.codec);
            for (int i = 0; i < 3; ++i) {
                const std::string plain = std::string(c.name) + " " + std::to_string(connection) + "/" +
                                          std::to_string(i) + std::string(i * 50, 'x');
                const Bytes frame = encode(*c.codec, text(plain));
                EXPECT_EQ(frame[0], i == 0 ? c.firstFlags[0] : c.laterFlags[0]);
                ops.append(decodeOp(frame));
                plains.push_back(plain);
            }
        }
        const Json::Value out = python(c.device, c.encode, c.decode, ops);
        ASSERT_EQ(out.size(), plains.size());
        for (size_t i = 0; i < plains.size(); ++i)
            EXPECT_EQ(out[static_cast<int>(i)]["plain"].asString(), hex(text(plains[i]))) << i;
    }
}

// Server frames made by the Python model, opened by the client codecs; the client follows a new connection id
// and its next frame is opened by the model on that id.
TEST(FrameCodec, IndependentServerFramesOpenInClient) {
    pe::TcpRelayClientCodec tcp;
    keyed(tcp);
    connect(tcp, 3);  // connection 2
    const Bytes hello = encode(tcp, text("hello"));

    Json::Value ops(Json::arrayValue);
    ops.append(decodeOp(hello));
    ops.append(encodeOp("plain first", false, false, false));
    ops.append(encodeOp("plain second", false, false, false));
    Json::Value move;
    move["op"] = "set_connection";
    move["connection"] = 7;
    ops.append(move);
    ops.append(encodeOp("moved", false, true, false));
    const Json::Value out = python(1, 4, 3, ops);
    ASSERT_EQ(out[0]["plain"].asString(), hex(text("hello")));
    // The counter of each opened frame, whether its header carried it or not: the one its IV was built with.
    EXPECT_EQ(decode(tcp, unhex(out[1]["frame"].asString())), "plain first");
    EXPECT_EQ(tcp.getDecodedCounter(), 0u);
    EXPECT_EQ(decode(tcp, unhex(out[2]["frame"].asString())), "plain second");
    EXPECT_EQ(tcp.getDecodedCounter(), 1u);
    EXPECT_EQ(decode(tcp, unhex(out[4]["frame"].asString())), "moved");
    EXPECT_EQ(tcp.getDecodedCounter(), 0u);
    EXPECT_EQ(tcp.getConnectionId(), 7);

    // The model continues on connection 7 and expects the client to restart its counter there.
    const Bytes after = encode(tcp, text("after move"));
    EXPECT_EQ(after[0], 0);
    Json::Value ops2(Json::arrayValue);
    ops2.append(move);
    ops2.append(decodeOp(after));
    EXPECT_EQ(python(1, 4, 3, ops2)[1]["plain"].asString(), hex(text("after move")));

    // UDP: the client keeps sending relay id and connection id until a server datagram decodes.
    pe::UdpRelayClientCodec udp;
    keyed(udp);
    connect(udp);
    EXPECT_EQ(encode(udp, text("a")).size(), 11 + 1 + 4u);
    Json::Value ops3(Json::arrayValue);
    move["connection"] = 0;
    ops3.append(move);
    ops3.append(encodeOp("datagram 0", false, false, true));
    ops3.append(encodeOp("datagram 1", false, false, true));
    const Json::Value out3 = python(1, 2, 1, ops3);
    // Datagrams may arrive out of order: each carries its counter.
    EXPECT_EQ(decode(udp, unhex(out3[2]["frame"].asString())), "datagram 1");
    EXPECT_EQ(udp.getDecodedCounter(), 1u);
    EXPECT_EQ(decode(udp, unhex(out3[1]["frame"].asString())), "datagram 0");
    EXPECT_EQ(udp.getDecodedCounter(), 0u);
    // A frame that does not open leaves the counter of the last one that did.
    Bytes damaged = unhex(out3[2]["frame"].asString());
    damaged.back() ^= 1;
    EXPECT_EQ(decode(udp, damaged).front(), '!');
    EXPECT_EQ(udp.getDecodedCounter(), 0u);
    const Bytes later = encode(udp, text("b"));
    EXPECT_EQ(later[0], 1);
    EXPECT_EQ(later.size(), 5 + 1 + 4u);
}

TEST(FrameCodec, ConnectionIdsStartAtZeroRunOutAndNeverDecrease) {
    pe::TcpRelayClientCodec client;
    keyed(client);
    connect(client);
    EXPECT_EQ(client.getConnectionId(), 0);
    connect(client);
    EXPECT_EQ(client.getConnectionId(), 1);
    connect(client, 65534);
    EXPECT_EQ(client.getConnectionId(), 65535);
    // Wrapping to 0 would repeat the IVs of the first connection under the same key.
    std::string error;
    EXPECT_FALSE(client.newConnection(error));
    EXPECT_EQ(error, "no connection id left for this key");
    EXPECT_EQ(client.getConnectionId(), 65535);
    EXPECT_EQ(encode(client, text("still on 65535")).size(), 7u + 14u + 4u);

    pe::TcpRelayClientCodec second;
    keyed(second);
    connect(second, 6);  // connection 5
    struct Step {
        uint16_t id;
        std::string expected;
        uint16_t connectionAfter;
    };
    const Step steps[] = {
        {3, "!decreasing connection id", 5},
        {5, "same", 5},
        {9, "forward", 9},
        {8, "!decreasing connection id", 9},
    };
    for (const Step& step : steps) {
        ServerCodec peer(pe::Codec::TCP_SERVER_TO_CLIENT, pe::Codec::TCP_CLIENT_TO_SERVER);
        peer.fields(false, true, false);
        peer.moveTo(step.id);
        const std::string plain = step.expected[0] == '!' ? "refused" : step.expected;
        EXPECT_EQ(decode(second, encode(peer, text(plain))), step.expected) << step.id;
        EXPECT_EQ(second.getConnectionId(), step.connectionAfter) << step.id;
    }
}

// A peer moves a connection on only a small step: one sealed frame naming an id far ahead would otherwise take
// every id below it and leave the key with none for a new connection.
TEST(FrameCodec, PeerMovesTheConnectionOnlyASmallStepAhead) {
    constexpr uint16_t step = pe::Codec::MAX_CONNECTION_ID_STEP;
    struct Case {
        const char* what;
        uint16_t id;
        std::string expected;
        uint16_t connectionAfter;
    };
    const Case cases[] = {
        {"the last id of the window", 5 + step, "forward", 5 + step},
        {"one past the window", 5 + step + 1, "!connection id too far ahead", 5},
        {"the last id of the key", 65535, "!connection id too far ahead", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pe::UdpRelayClientCodec client;
        keyed(client);
        connect(client, 6);  // connection 5
        ServerCodec peer(pe::Codec::UDP_SERVER_TO_CLIENT, pe::Codec::UDP_CLIENT_TO_SERVER);
        peer.fields(false, true, true);
        peer.moveTo(c.id);
        const std::string plain = c.expected[0] == '!' ? "refused" : c.expected;
        EXPECT_EQ(decode(client, encode(peer, text(plain))), c.expected);
        EXPECT_EQ(client.getConnectionId(), c.connectionAfter);
        // The key still starts connections, right after the current one.
        std::string error;
        ASSERT_TRUE(client.newConnection(error)) << error;
        EXPECT_EQ(client.getConnectionId(), c.connectionAfter + 1);
    }
}

// With a 4-byte tag each forged frame has a real chance to pass (NIST SP 800-38D, appendix C): only so many frames
// may fail to verify on one connection; after that the codec opens nothing more until its next connection, which
// counts afresh, or another key.
TEST(FrameCodec, FailedVerificationsOnAConnectionAreLimited) {
    pe::TcpRelayClientCodec client;
    keyed(client);
    connect(client);
    ServerCodec server(pe::Codec::TCP_SERVER_TO_CLIENT, pe::Codec::TCP_CLIENT_TO_SERVER);
    server.fields(false, false, true);
    server.moveTo(0);
    auto forged = [&] {
        Bytes frame = encode(server, text("forged"));
        frame.back() ^= 0x01;
        return frame;
    };
    const std::string spent = "!too many failed verifications on this connection";
    for (uint32_t i = 0; i + 1 < pe::Codec::MAX_FAILED_OPENS; ++i)
        EXPECT_EQ(decode(client, forged()), "!EVP_DecryptFinal_ex");
    // Refusals before any decryption are not verifications.
    Bytes wrongRelay = encode(server, text("x"));
    wrongRelay[0] = 7;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(decode(client, wrongRelay).front(), '!');
    EXPECT_EQ(decode(client, encode(server, text("genuine"))), "genuine");
    EXPECT_FALSE(client.verificationsSpent());
    EXPECT_EQ(decode(client, forged()), "!EVP_DecryptFinal_ex");
    EXPECT_TRUE(client.verificationsSpent());
    EXPECT_EQ(decode(client, encode(server, text("genuine"))), spent);
    client.setKey(KEY_TEXT);
    EXPECT_EQ(decode(client, encode(server, text("genuine"))), spent) << "the same key again is no other key";

    for (uint16_t connection = 1; connection <= 2; ++connection) {
        SCOPED_TRACE(connection);
        connect(client);
        EXPECT_FALSE(client.verificationsSpent());
        server.moveTo(connection);
        EXPECT_EQ(decode(client, encode(server, text("new connection"))), "new connection");
        for (uint32_t i = 0; i < pe::Codec::MAX_FAILED_OPENS; ++i)
            EXPECT_EQ(decode(client, forged()), "!EVP_DecryptFinal_ex");
        EXPECT_EQ(decode(client, encode(server, text("genuine"))), spent);
    }

    const std::string otherKey(16, 'k');
    client.setKey(otherKey);
    connect(client);
    std::array<uint8_t, 16> other{};
    std::copy(otherKey.begin(), otherKey.end(), other.begin());
    ServerCodec otherServer(pe::Codec::TCP_SERVER_TO_CLIENT, pe::Codec::TCP_CLIENT_TO_SERVER, pe::Codec::RELAY_CLIENT,
                            other);
    otherServer.fields(false, false, true);
    EXPECT_EQ(decode(client, encode(otherServer, text("new key"))), "new key");
}

TEST(FrameCodec, DamagedFramesAreRefusedAndLeaveCountersAlone) {
    pe::TcpRelayClientCodec client;
    keyed(client);
    connect(client, 3);  // connection 2

    ServerCodec server(pe::Codec::TCP_SERVER_TO_CLIENT, pe::Codec::TCP_CLIENT_TO_SERVER);
    server.fields(true, true, false);
    server.setRelayId(0x01020304);
    server.moveTo(2);
    const Bytes genuine = encode(server, text("genuine payload"));  // header 06 01020304 0002
    ASSERT_EQ(genuine.size(), 7 + 15 + 4u);

    struct Damage {
        const char* what;
        size_t offset;
        uint8_t value;  // XOR mask, or the new byte when replace is set
        bool replace;
        const char* error;
    };
    const Damage damages[] = {
        {"ciphertext bit", 10, 0x01, false, "EVP_DecryptFinal_ex"},
        {"tag bit", genuine.size() - 1, 0x80, false, "EVP_DecryptFinal_ex"},
        {"connection id raised", 6, 0x04, false, "EVP_DecryptFinal_ex"},
        {"relay id", 4, 0x01, false, "invalid relay id"},
        {"flags 16", 0, 16, true, "invalid protocol version"},
        {"flags with counter", 0, 7, true, "EVP_DecryptFinal_ex"},
    };
    for (const Damage& d : damages) {
        Bytes bad = genuine;
        bad[d.offset] = d.replace ? d.value : static_cast<uint8_t>(bad[d.offset] ^ d.value);
        EXPECT_EQ(decode(client, bad), std::string("!") + d.error) << d.what;
    }
    struct Cut {
        size_t length;
        const char* error;
    };
    for (const Cut& cut : {Cut{0, "message too short"}, Cut{3, "message too short"}, Cut{6, "message too short"},
                           Cut{10, "input too small"}})
        EXPECT_EQ(decode(client, Bytes(genuine.begin(), genuine.begin() + cut.length)), std::string("!") + cut.error)
            << cut.length;
    // None of the refusals moved the counters: the genuine frames still open in order.
    EXPECT_EQ(decode(client, genuine), "genuine payload");
    server.fields(false, false, false);
    const Bytes lost = encode(server, text("lost"));
    const Bytes next = encode(server, text("next"));
    EXPECT_EQ(decode(client, next), "!EVP_DecryptFinal_ex");  // a lost stream frame breaks the sequence
    EXPECT_EQ(decode(client, lost), "lost");
    EXPECT_EQ(decode(client, next), "next");
}

// The flags byte and frame counter of a client datagram's header.
std::pair<int, uint32_t> flagsAndCounter(const Bytes& frame) {
    const size_t at = frame.size() - 4 - 1 - 4;  // the counter comes last, before one byte of plaintext and the tag
    return {frame[0], (uint32_t{frame[at]} << 24) | (uint32_t{frame[at + 1]} << 16) | (uint32_t{frame[at + 2]} << 8) |
                          frame[at + 3]};
}

// A frame opened but not taken (its owner refused it, as a replay) leaves the codec as it was; only taking it
// records it.
TEST(FrameCodec, FrameOpenedButNotTakenChangesNothing) {
    pe::UdpRelayClientCodec client;
    keyed(client);
    connect(client);
    ServerCodec server(pe::Codec::UDP_SERVER_TO_CLIENT, pe::Codec::UDP_CLIENT_TO_SERVER);
    server.fields(false, false, true);
    server.moveTo(0);
    auto open = [&](const Bytes& frame, pe::Codec::OpenedFrame& opened) {
        Bytes out(frame.size());
        std::string error;
        const int n = client.openDirect(frame.data(), frame.size(), out.data(), out.size(), opened, error);
        return n < 0 ? "!" + error : std::string(out.begin(), out.begin() + n);
    };
    auto take = [&](const pe::Codec::OpenedFrame& opened) {
        std::string error;
        EXPECT_TRUE(client.takeOpened(opened, error)) << error;
    };
    using Header = std::pair<int, uint32_t>;
    ASSERT_EQ(flagsAndCounter(encode(client, text("a"))), Header(7, 0));

    // The first server datagram: until it is taken, the client still names relay and connection.
    const Bytes first = encode(server, text("first"));
    pe::Codec::OpenedFrame opened;
    ASSERT_EQ(open(first, opened), "first");
    EXPECT_EQ(opened.connectionId, 0);
    EXPECT_EQ(opened.counter, 0u);
    EXPECT_EQ(flagsAndCounter(encode(client, text("b"))), Header(7, 1));
    take(opened);
    EXPECT_EQ(flagsAndCounter(encode(client, text("c"))), Header(1, 2));

    // The counter expected next: a replay that is opened again but not taken does not move it.
    EXPECT_EQ(decode(client, encode(server, text("second"))), "second");
    server.fields(false, false, false);
    const Bytes unnamed = encode(server, text("third, counter not named"));
    ASSERT_EQ(open(first, opened), "first");
    EXPECT_EQ(decode(client, unnamed), "third, counter not named");

    // The peer's new connection id: not followed, and not spent, until taken.
    server.fields(false, true, true);
    server.moveTo(9);
    ASSERT_EQ(open(encode(server, text("moved")), opened), "moved");
    EXPECT_EQ(opened.connectionId, 9);
    EXPECT_EQ(client.getConnectionId(), 0);
    EXPECT_EQ(flagsAndCounter(encode(client, text("d"))), Header(1, 3));
    take(opened);
    EXPECT_EQ(client.getConnectionId(), 9);
    EXPECT_EQ(flagsAndCounter(encode(client, text("e"))), Header(1, 0));
}

TEST(FrameCodec, HeaderEdgeCases) {
    pe::TcpRelayClientCodec client;
    keyed(client);
    connect(client);
    ServerCodec server(pe::Codec::TCP_SERVER_TO_CLIENT, pe::Codec::TCP_CLIENT_TO_SERVER);
    server.moveTo(0);

    // Flag 8 carries no field and is accepted; the header is still authenticated.
    Bytes eight = encode(server, text("eight"));
    ASSERT_EQ(eight[0], 0);
    eight[0] = 8;
    EXPECT_EQ(decode(client, eight), "!EVP_DecryptFinal_ex");
    ServerCodec other(pe::Codec::TCP_SERVER_TO_CLIENT, pe::Codec::TCP_CLIENT_TO_SERVER);
    other.moveTo(0);
    Bytes plain = text("eight");
    Bytes frame(1 + plain.size() + 4);
    frame[0] = 8;
    std::string error;
    std::array<uint8_t, 12> iv{0, 0, 0, 1, 0, 4, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(other.initialize(error));
    ASSERT_EQ(other.encryptDirect(plain.data(), 5, frame.data(), 1, iv.data(), frame.data() + 1, 9, error), 9) << error;
    EXPECT_EQ(decode(client, frame), "eight");

    // A tag alone is an empty message.
    EXPECT_EQ(decode(client, encode(server, Bytes{})), "");

    // Output room.
    pe::TcpRelayClientCodec small;
    keyed(small);
    connect(small);
    Bytes out(16);
    const Bytes in = text("0123456789");
    EXPECT_EQ(small.encodeDirect(in.data(), in.size(), out.data(), 0, error), -1);
    EXPECT_EQ(error, "buffer too short for header");
    EXPECT_EQ(small.encodeDirect(in.data(), in.size(), out.data(), 4, error), -1);
    EXPECT_EQ(error, "buffer too short for header");
    EXPECT_EQ(small.encodeDirect(in.data(), in.size(), out.data(), 7 + 13, error), -1);
    EXPECT_EQ(error, "buffer too small for message");
    Bytes big(7 + 14);
    EXPECT_EQ(small.encodeDirect(in.data(), in.size(), big.data(), big.size(), error), 21) << error;
    EXPECT_EQ(big[0], 6);  // the failures did not count as the first frame
}

TEST(FrameCodec, KeysGivenGeneratedAndPartial) {
    // Given as Base64 text of the wrong length.
    for (const std::string& keyText : {std::string(15, 'k'), std::string(17, 'k')}) {
        pe::Codec codec(pe::Codec::RELAY_CLIENT, pe::Codec::TCP_CLIENT_TO_SERVER, pe::Codec::TCP_SERVER_TO_CLIENT, 0,
                        false, {},
                        base64::encode(reinterpret_cast<const unsigned char*>(keyText.data()), keyText.size()));
        std::string error;
        EXPECT_FALSE(codec.initialize(error));
        EXPECT_EQ(error, "decode key is greater than expected");
        EXPECT_FALSE(codec.isInitialized());
    }

    // Generated: random, different per codec, readable as bytes and text.
    pe::TcpRelayClientCodec a, b;
    std::string error;
    ASSERT_TRUE(a.initialize(error));
    ASSERT_TRUE(b.initialize(error));
    EXPECT_NE(a.getKey(), b.getKey());
    EXPECT_EQ(a.getKeyBase64().size(), 24u);
    const auto decoded = base64::decode(a.getKeyBase64());
    const auto keyA = a.getKey();
    EXPECT_EQ(Bytes(decoded.begin(), decoded.end()), Bytes(keyA.begin(), keyA.end()));

    // A secret that is not 16 bytes, or is all zero, is refused: the codec then seals and opens nothing rather
    // than work under a padded, cut or guessable key, until it is given a usable one.
    for (const std::string& secret :
         {std::string("abc"), std::string(), std::string(15, 'k'), std::string(17, 'k'), std::string(16, '\0')}) {
        pe::UdpRelayClientCodec refused;
        EXPECT_FALSE(refused.setKey(secret)) << secret.size();
        std::string error;
        EXPECT_FALSE(refused.newConnection(error)) << secret.size();
        EXPECT_EQ(error, "no usable key");
        Bytes out(64);
        EXPECT_LT(refused.encodeDirect(reinterpret_cast<const uint8_t*>("x"), 1, out.data(), out.size(), error), 0);
        EXPECT_EQ(error, "no usable key");
        EXPECT_EQ(decode(refused, unhex("0700000000000000000000aabbccdd")), "!no usable key");
        EXPECT_TRUE(refused.setKey(KEY_TEXT));
        EXPECT_TRUE(refused.newConnection(error)) << error;
        EXPECT_EQ(refused.getKey(), KEY);
    }

    // Wrongly keyed peers cannot read each other; a later setKey takes effect on the next frame.
    pe::TcpRelayClientCodec sender;
    keyed(sender);
    connect(sender);
    ServerCodec receiver(pe::Codec::TCP_SERVER_TO_CLIENT, pe::Codec::TCP_CLIENT_TO_SERVER);
    receiver.setKey(std::string(16, 'w'));
    receiver.setRelayId(0x01020304);
    const Bytes x = encode(sender, text("x"));
    const Bytes y = encode(sender, text("y"));
    EXPECT_EQ(decode(receiver, x), "!EVP_DecryptFinal_ex");
    receiver.setKey(KEY_TEXT);
    EXPECT_EQ(decode(receiver, x), "x");
    EXPECT_EQ(decode(receiver, y), "y");
}

// No (key, IV) pair may repeat within a process: codecs rebuilt with an earlier key go on where the earlier ones
// stopped, and a peer cannot move a codec back onto an id already spent under that key.
TEST(FrameCodec, ConnectionIdsContinueAcrossCodecsOfOneKey) {
    auto ledger = std::make_shared<pe::ConnectionIdLedger>();
    auto make = [&](const std::string& key, std::unique_ptr<pe::Codec> codec) {
        codec->setConnectionIdLedger(ledger);
        codec->setKey(key);
        codec->setRelayId(0x01020304);
        return codec;
    };
    const std::string other(16, 'o');
    struct Step {
        const char* what;
        std::unique_ptr<pe::Codec> codec;
        int connections;
        uint16_t firstId;
    };
    std::vector<Step> steps;
    steps.push_back({"first TCP codec", make(KEY_TEXT, std::make_unique<pe::TcpRelayClientCodec>()), 2, 0});
    steps.push_back({"second TCP codec, same key", make(KEY_TEXT, std::make_unique<pe::TcpRelayClientCodec>()), 1, 2});
    steps.push_back({"TCP codec, another key", make(other, std::make_unique<pe::TcpRelayClientCodec>()), 1, 0});
    steps.push_back(
        {"UDP codec, same key, own channel", make(KEY_TEXT, std::make_unique<pe::UdpRelayClientCodec>()), 1, 0});
    steps.push_back(
        {"companion codec, same key, own device", make(KEY_TEXT, std::make_unique<pe::HcClientCodec>()), 1, 0});
    steps.push_back({"third TCP codec, same key", make(KEY_TEXT, std::make_unique<pe::TcpRelayClientCodec>()), 1, 3});
    for (auto& step : steps) {
        connect(*step.codec);
        EXPECT_EQ(step.codec->getConnectionId(), step.firstId) << step.what;
        connect(*step.codec, step.connections - 1);
    }

    // Sealing without a new connection still takes an id of its own.
    pe::TcpRelayClientCodec unconnected;
    unconnected.setConnectionIdLedger(ledger);
    unconnected.setKey(KEY_TEXT);
    unconnected.setRelayId(0x01020304);
    const Bytes frame = encode(unconnected, text("x"));
    ASSERT_GE(frame.size(), 7u);
    EXPECT_EQ(frame[0], 6);
    EXPECT_EQ((frame[5] << 8) | frame[6], 4);

    // The server may move a connection forward only to an id never handed out under this key.
    pe::TcpRelayClientCodec moved;
    moved.setConnectionIdLedger(ledger);
    moved.setKey(KEY_TEXT);
    connect(moved);
    EXPECT_EQ(moved.getConnectionId(), 5);
    ServerCodec ahead(pe::Codec::TCP_SERVER_TO_CLIENT, pe::Codec::TCP_CLIENT_TO_SERVER);
    ahead.fields(false, true, false);
    ahead.moveTo(9);
    EXPECT_EQ(decode(moved, encode(ahead, text("forward"))), "forward");
    EXPECT_EQ(moved.getConnectionId(), 9);
    pe::TcpRelayClientCodec next;
    next.setConnectionIdLedger(ledger);
    next.setKey(KEY_TEXT);
    connect(next);
    EXPECT_EQ(next.getConnectionId(), 10) << "9 was taken by the move";

    pe::TcpRelayClientCodec late;
    late.setConnectionIdLedger(ledger);
    late.setKey(KEY_TEXT);
    ServerCodec behind(pe::Codec::TCP_SERVER_TO_CLIENT, pe::Codec::TCP_CLIENT_TO_SERVER);
    behind.fields(false, true, false);
    behind.moveTo(7);  // above the unconnected codec's 0, but spent by another codec of this key
    EXPECT_EQ(decode(late, encode(behind, text("spent"))), "!connection id already used with this key");

    // Without a ledger of their own, codecs share the process-wide one.
    const std::string fresh = qavra::test::perTestKey();
    pe::TcpRelayClientCodec a, b;
    a.setKey(fresh);
    b.setKey(fresh);
    connect(a);
    connect(b);
    EXPECT_EQ(a.getConnectionId(), 0);
    EXPECT_EQ(b.getConnectionId(), 1);
}

namespace {

std::shared_ptr<pe::ConnectionIdLedger> storedLedger(const std::filesystem::path& path) {
    return std::make_shared<pe::ConnectionIdLedger>(std::make_shared<pe::ConnectionIdStore>(path));
}

}  // namespace

// The frame counter never wraps: at its last value the codec refuses to seal, and the next connection goes on
// under a new connection id from counter 0.
TEST(FrameCodec, SpentFrameCounterRefusesToSealUntilTheNextConnection) {
    class NearTheEnd : public pe::UdpRelayClientCodec {
    public:
        void jumpTo(uint32_t counter) { encodeCounter = counter; }
    };
    NearTheEnd codec;
    keyed(codec);
    connect(codec);
    ASSERT_FALSE(encode(codec, text("first")).empty());
    codec.jumpTo(UINT32_MAX - 1);
    const Bytes last = encode(codec, text("last"));
    ASSERT_EQ(last.size(), 11u + 4 + 4);
    EXPECT_EQ(hex(Bytes(last.begin() + 7, last.begin() + 11)), "fffffffe") << "the last counter still seals";

    for (int attempt = 0; attempt < 2; ++attempt) {
        Bytes out(64);
        std::string error;
        EXPECT_EQ(codec.encodeDirect(reinterpret_cast<const uint8_t*>("wrap"), 4, out.data(), out.size(), error),
                  pe::Codec::COUNTER_SPENT);
        EXPECT_EQ(error, "frame counter spent on this connection");
    }

    const uint16_t spent = codec.getConnectionId();
    connect(codec);
    const Bytes fresh = encode(codec, text("fresh"));
    ASSERT_EQ(fresh.size(), 11u + 5 + 4);
    EXPECT_EQ((fresh[5] << 8) | fresh[6], spent + 1);
    EXPECT_EQ(hex(Bytes(fresh.begin() + 7, fresh.begin() + 11)), "00000000");
}

// Two ledgers on one store file stand for two processes using one key: each goes on above the other's mark,
// and neither is moved onto an id the other holds.
TEST(ConnectionIdStore, LedgersOfOneStoreNeverHandOutAnIdTwice) {
    qavra::test::TempDir folder;
    const auto path = folder / "Qavra" / "connection-ids.json";
    std::array<std::shared_ptr<pe::ConnectionIdLedger>, 2> ledgers{storedLedger(path), storedLedger(path)};
    struct Step {
        const char* what;
        int ledger;
        int claim;  // -1: next
        bool taken;
        uint16_t id;
    };
    const std::vector<Step> steps{
        {"first process, first id", 0, -1, true, 0},
        {"first process, from its reserved block", 0, -1, true, 1},
        {"second process starts above the first's block", 1, -1, true, 4},
        {"first process goes on in its block", 0, -1, true, 2},
        {"first process, end of its block", 0, -1, true, 3},
        {"first process's next block lies above the second's", 0, -1, true, 8},
        {"second process goes on in its block", 1, -1, true, 5},
        {"second process moved onto an id the first holds", 1, 9, false, 0},
        {"second process moved into its new block", 1, 14, true, 14},
        {"first process still holds its block", 0, -1, true, 9},
        {"first process moved far ahead", 0, 20, true, 20},
        {"second process, the rest of its block", 1, -1, true, 15},
        {"second process above the first's move", 1, -1, true, 24},
    };
    for (const auto& step : steps) {
        std::error_code error;
        uint16_t id = 0;
        const bool taken = step.claim < 0
                               ? ledgers[step.ledger]->next(KEY, 1, 3, id, error)
                               : ledgers[step.ledger]->claim(KEY, 1, 3, static_cast<uint16_t>(step.claim), error);
        EXPECT_FALSE(error) << step.what << ": " << error.message();
        EXPECT_EQ(taken, step.taken) << step.what;
        if (step.claim < 0 && taken) {
            EXPECT_EQ(id, step.id) << step.what;
        }
    }

    // The file names digests only; other keys and directions have marks of their own.
    const std::string stored = qavra::test::readFile(path);
    EXPECT_EQ(stored.find(hex(Bytes(KEY.begin(), KEY.end()))), std::string::npos);
    EXPECT_EQ(stored.find(KEY_TEXT), std::string::npos);
    Json::Value marks;
    ASSERT_TRUE(Json::Reader().parse(stored, marks)) << stored;
    ASSERT_EQ(marks.size(), 1u) << stored;
    EXPECT_EQ(marks[marks.getMemberNames()[0]].asUInt(), 28u);
    std::error_code error;
    uint16_t id = 99;
    ASSERT_TRUE(ledgers[0]->next(KEY, 1, 4, id, error)) << error.message();
    EXPECT_EQ(id, 0) << "another channel";
}

// A process may be killed anywhere: once a codec holds an id, that id is on disk, so the next process that uses
// the key starts above it; the ids of the block it never used are skipped.
TEST(ConnectionIdStore, ProcessKilledBetweenReservationAndUseLeavesItsIdsBehind) {
    for (const bool sealed : {false, true}) {
        qavra::test::TempDir folder;
        const auto path = folder / "connection-ids.json";
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child only reserves (or seals once) and waits to be killed; it reports through the pipe alone.
            pe::HcClientCodec codec;
            codec.setConnectionIdLedger(storedLedger(path));
            codec.setKey(KEY_TEXT);
            bool ok = !codec.reserveConnectionId();
            if (sealed) {
                std::string error;
                const uint8_t in[1] = {'x'};
                uint8_t out[64];
                ok = ok && codec.newConnection(error) && codec.encodeDirect(in, 1, out, sizeof out, error) > 0;
            }
            const char report = ok ? 'r' : 'f';
            if (::write(ready[1], &report, 1) != 1) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char report = 0;
        EXPECT_EQ(::read(ready[0], &report, 1), 1);
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        EXPECT_EQ(report, 'r') << "sealed: " << sealed;

        pe::HcClientCodec next;
        next.setConnectionIdLedger(storedLedger(path));
        next.setKey(KEY_TEXT);
        connect(next);
        EXPECT_EQ(next.getConnectionId(), pe::ConnectionIdLedger::RESERVATION_BLOCK) << "sealed: " << sealed;
    }
}

// Where the marks cannot be kept, no id is handed out at all: a codec then neither opens a connection nor seals.
TEST(ConnectionIdStore, StoreThatCannotBeKeptRefusesEveryId) {
    qavra::test::TempDir folder;
    qavra::test::writeFile(folder / "file", "a file where a folder should be");
    qavra::test::writeFile(folder / "garbled" / "connection-ids.json", "[1, 2, 3]");
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::errc expected;
    };
    const std::vector<Case> cases{
        {"its folder cannot be made", folder / "file" / "Qavra" / "connection-ids.json", std::errc::not_a_directory},
        {"the file is no record of marks", folder / "garbled" / "connection-ids.json", std::errc::bad_message},
    };
    for (const auto& c : cases) {
        const std::error_code expected = std::make_error_code(c.expected);
        pe::HcClientCodec codec;
        codec.setConnectionIdLedger(storedLedger(c.path));
        codec.setKey(KEY_TEXT);
        EXPECT_EQ(codec.reserveConnectionId(), expected) << c.name;
        std::string error;
        EXPECT_FALSE(codec.newConnection(error)) << c.name;
        EXPECT_EQ(error, "connection id not recorded: " + expected.message()) << c.name;
        const uint8_t in[1] = {'x'};
        uint8_t out[64];
        EXPECT_LT(codec.encodeDirect(in, 1, out, sizeof out, error), 0) << c.name;
        EXPECT_EQ(qavra::test::readFile(folder / "garbled" / "connection-ids.json"), "[1, 2, 3]") << c.name;
    }
}
