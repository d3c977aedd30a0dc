/*
 * Exercises VopServer and VopClientConnection over real loopback sockets, from the length encoding
 * up to client limits and time-outs. Bytes sent by a client come back to the test as events polled
 * with popVopClientEvent, while the test acts as the game by pushing SEND and DISCONNECT events
 * for a handle. The clients are either steps run by a Python script through runClient or a
 * RawClient socket inside the test process. The script runs in the background and often waits for
 * a reply or a close, so a test must push what it waits for before calling get() on its future.
 * Handles start at 1 in a new server, which is why tests with their own server can name handle 1
 * directly.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "peers/PeerControl.h"
#include "support/TestEnv.h"
#include "vop/VopClientConnection.h"
#include "vop/VopServer.h"

using namespace qavra_network;
using namespace qavra_network::vop;
using namespace std::chrono_literals;

namespace {

// Writes two lowercase digits per byte, high half first: 0xAC gives digits[10] and digits[12],
// "ac". Looping with unsigned char matters, because a signed char of 0x80 or more would give a
// negative index.
std::string hexOf(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Runs the Python client with its steps on a thread of its own, so the test can poll and push meanwhile.
// One client process at a time: several connections at once run inside one process (count > 0).
std::future<Json::Value> runClient(uint16_t port, const std::string& stepsJson, int count = 0) {
    // The lambda copies its arguments because callers pass temporaries that are gone before the
    // thread finishes. A future from std::async also waits in its destructor, so a test that
    // returns early at an ASSERT still waits for the script to end.
    return std::async(std::launch::async, [port, stepsJson, count] {
        std::vector<std::string> args = {std::to_string(port)};
        if (count > 0) args.push_back(std::to_string(count));
        auto result = qavra::test::runPython(qavra::test::peerScript("vop_client.py"), args, stepsJson);
        return qavra::test::parseJsonText(result.out);
    });
}

struct VopServerTest : ::testing::Test {
    // The time-out is short because the silent client case has to sit through it. The server is
    // held by pointer so that a test can replace it with a fresh one.
    std::unique_ptr<VopServer> server = std::make_unique<VopServer>(3s);

    // Port 0 lets the system choose a free port, so tests must ask getPort() for the real one. A
    // fatal failure here keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(server->start(0, true)); }

    // Polls until `count` events have arrived (or a generous limit passes).
    std::vector<VopClientEvent> events(size_t count) {
        std::vector<VopClientEvent> out;
        VopClientEvent event;
        // Sleeps for at most about 20 seconds in total (2000 times 10 ms). On a time-out the list
        // is simply shorter, so callers check its size or types. Events beyond the count stay
        // queued for the next call.
        for (int i = 0; i < 2000 && out.size() < count; ++i) {
            if (server->popVopClientEvent(event)) {
                out.push_back(event);
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
        return out;
    }

    std::vector<VopClientEventType> types(const std::vector<VopClientEvent>& list) {
        std::vector<VopClientEventType> out;
        for (const auto& e : list) out.push_back(e.type);
        return out;
    }
};

constexpr auto CONNECTED = VopClientEventType::CONNECTED;
constexpr auto HANDSHAKE = VopClientEventType::HANDSHAKE_COMPLETE;
constexpr auto MESSAGE = VopClientEventType::MESSAGE;
constexpr auto DISCONNECTED = VopClientEventType::DISCONNECTED;

}  // namespace

// Each value is encoded, compared byte by byte and decoded again. Seven bits go in each byte,
// lowest first, with bit 7 set while more follow: 300 has low bits 0x2C, giving 0xAC, and 300 >> 7
// is 2, giving 0x02.
TEST(VopVarint, EncodesAndDecodesLeb128) {
    struct Case {
        uint64_t value;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Case> cases = {{0, {0x00}},
                                     {5, {0x05}},
                                     {300, {0xAC, 0x02}},
                                     {65536, {0x80, 0x80, 0x04}},
                                     {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}};
    for (const auto& c : cases) {
        // Ten bytes is the longest result: nine groups of seven bits cover 63 bits, and the tenth
        // byte carries the last one.
        uint8_t out[10];
        const size_t n = VopClientConnection::encodeVarint(c.value, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.value;
        uint64_t decoded = 0;
        // The return value is the number of bytes consumed, which is how a reader knows where the
        // payload starts.
        EXPECT_EQ(VopClientConnection::decodeVarint(c.bytes.data(), c.bytes.size(), decoded), c.bytes.size());
        EXPECT_EQ(decoded, c.value);
    }
    uint64_t value = 0;
    // Both bytes have bit 7 set, so the number has not ended. The result 0 means that more bytes
    // are needed, and it cannot be confused with a decoded zero, which consumes one byte.
    const uint8_t unfinished[] = {0x80, 0x80};
    EXPECT_EQ(VopClientConnection::decodeVarint(unfinished, 2, value), 0u);
    // 0x85 holds 5 and announces another byte, which adds nothing. The longer form is accepted and
    // both bytes count as consumed.
    const uint8_t nonMinimal[] = {0x85, 0x00};
    EXPECT_EQ(VopClientConnection::decodeVarint(nonMinimal, 2, value), 2u);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(toHex(0x0A), "0A");
}

TEST_F(VopServerTest, ConfigurationPortAndRestartRules) {
    EXPECT_NE(server->getPort(), 0);
    VopServerConfig config;
    config.port = 0;
    // Port 0 matches although getPort() reports a nonzero port, so the bound port is not what the
    // configuration is compared with. The untouched localhostOnly matches the true passed to
    // start().
    EXPECT_TRUE(server->isRunningWithConfig(config));
    config.localhostOnly = false;
    EXPECT_FALSE(server->isRunningWithConfig(config));
    config.localhostOnly = true;
    config.port.reset();  // absent compares as 3029
    EXPECT_FALSE(server->isRunningWithConfig(config));
    EXPECT_FALSE(server->start(0, true)) << "already running";
    EXPECT_TRUE(server->isRunning());

    VopServer clash;
    EXPECT_FALSE(clash.start(server->getPort(), true)) << "the port is taken";
    EXPECT_FALSE(clash.isRunning());

    server->stop();
    // Stopping twice must be harmless, and the checks below hold after the second call as well.
    server->stop();
    EXPECT_FALSE(server->isRunning());
    EXPECT_EQ(server->getPort(), 0);
    server->pushVopServerEvent({VopServerEventType::SEND, 1, "x"});  // dropped, no crash
}

TEST_F(VopServerTest, FramesBothWaysAfterPreamble) {
    std::string big(65536, '\0');
    // Since 7 and 256 share no factor, the pattern runs through all 256 byte values before
    // repeating. Bytes lost or shifted inside the frame therefore show up in the comparison,
    // unless by a multiple of 256.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    // Preamble with the encrypted flag, a frame split inside its varint, a zero-length frame, a
    // non-minimal length, the largest frame, then the client waits for two replies.
    const std::string steps = R"([{"send": "5180"},
        {"send": "ac02)" + std::string(600, 'a') + R"(", "chunks": [1, 1, 100]},
        {"send": "00"}, {"send": "850068656c6c6f"},
        {"frame": ")" + hexOf(big) + R"("},
        {"expect_frames": 2}, {"close": true}])";
    // The script blocks until two frames reach it, so result collection has to wait until the SEND
    // events below are pushed.
    auto client = runClient(server->getPort(), steps);

    auto got = events(5);
    ASSERT_EQ(types(got), (std::vector<VopClientEventType>{CONNECTED, HANDSHAKE, MESSAGE, MESSAGE, MESSAGE}))
        << "frames are delivered once, whole; the zero-length frame is skipped";
    ASSERT_EQ(got.size(), 5u);
    const uint32_t handle = got[0].handle;
    EXPECT_EQ(handle, 1u);
    // The length bytes ac 02 decode to 300, and the 600 hex digits 'a' are 300 bytes of 0xAA. The
    // first chunk of one byte separates ac from 02.
    EXPECT_EQ(got[2].data, std::string(300, '\xaa'));
    EXPECT_EQ(got[3].data, "hello");
    EXPECT_EQ(got[4].data, big);

    std::string reply(300, 'r');
    server->pushVopServerEvent({VopServerEventType::SEND, handle, reply});
    // An empty SEND still produces a frame, which the client sees as its second, empty one. This
    // differs from the receiving side, where a zero-length frame makes no event.
    server->pushVopServerEvent({VopServerEventType::SEND, handle, ""});
    // No client has handle 99; the event must neither fail nor disturb the frames of the real
    // client.
    server->pushVopServerEvent({VopServerEventType::SEND, 99, "nobody"});
    auto result = client.get();
    EXPECT_TRUE(result["ok"].asBool()) << result["error"].asString();
    ASSERT_EQ(result["frames"].size(), 2u);
    EXPECT_EQ(result["frames"][0].asString(), hexOf(reply));
    EXPECT_EQ(result["frames"][1].asString(), "");

    auto closing = events(1);
    ASSERT_EQ(types(closing), std::vector<VopClientEventType>{DISCONNECTED});
    EXPECT_EQ(server->getClientCount(), 0u);
}

TEST_F(VopServerTest, BadPreamblesAndFramesDropTheClient) {
    struct Case {
        const char* what;
        std::string steps;
        // Whether the preamble is accepted before the client is dropped, which decides if
        // HANDSHAKE_COMPLETE is expected between the other two events.
        bool handshake;
    };
    // The length 81 80 04 decodes to 1 + 0 + 4 * 16384 = 65537, one more than the largest frame.
    // In the ten-byte case the last byte still announces another, which no 64-bit length can need.
    // Both follow a valid preamble, 51 00, so the handshake completes first.
    const std::vector<Case> cases = {
        {"wrong magic", R"([{"send": "4a00"}, {"expect_close": true}])", false},
        {"version 1", R"([{"send": "5101"}, {"expect_close": true}])", false},
        {"version 1 with the encrypted flag", R"([{"send": "5181"}, {"expect_close": true}])", false},
        {"length above 65536", R"([{"send": "5100818004"}, {"expect_close": true}])", true},
        {"ten varint bytes with bit 7", R"([{"send": "5100ffffffffffffffffffff"}, {"expect_close": true}])", true},
        {"silent client", R"([{"expect_close": true}])", false},
        {"peer closes before the preamble", R"([{"close": true}])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Waiting for the script here runs the cases one after another, so events of two clients
        // cannot mix. For the silent client this lasts until the server's 3 second time-out.
        auto result = runClient(server->getPort(), c.steps).get();
        auto got = events(c.handshake ? 3 : 2);
        std::vector<VopClientEventType> expected = {CONNECTED};
        if (c.handshake) expected.push_back(HANDSHAKE);
        expected.push_back(DISCONNECTED);
        EXPECT_EQ(types(got), expected);
        // In the excluded case the client closes the connection itself, so there is no close by
        // the server to confirm.
        if (result.isMember("closed") && std::string(c.what) != "peer closes before the preamble") {
            EXPECT_TRUE(result["closed"].asBool());
        }
    }
    EXPECT_EQ(server->getClientCount(), 0u);
}

TEST_F(VopServerTest, ManyClientsGetTheirOwnHandlesAndGameDisconnects) {
    auto clients = runClient(server->getPort(), R"([{"send": "5100"}, {"frame": "0102"}, {"expect_close": true}])", 5);
    auto got = events(15);
    ASSERT_EQ(got.size(), 15u);
    // Events of different clients may interleave in the queue, so they are grouped by handle
    // before the order is checked. Only the order within one client is fixed.
    std::map<uint32_t, std::vector<VopClientEventType>> perClient;
    for (const auto& e : got) perClient[e.handle].push_back(e.type);
    ASSERT_EQ(perClient.size(), 5u);
    for (const auto& [handle, list] : perClient) {
        // Five distinct handles within 1 to 5 mean that each number was given out exactly once.
        EXPECT_GE(handle, 1u);
        EXPECT_LE(handle, 5u);
        EXPECT_EQ(list, (std::vector<VopClientEventType>{CONNECTED, HANDSHAKE, MESSAGE}));
    }
    EXPECT_EQ(server->getClientCount(), 5u);
    for (const auto& [handle, list] : perClient) {
        server->pushVopServerEvent({VopServerEventType::DISCONNECT, handle, ""});
        server->pushVopServerEvent({VopServerEventType::DISCONNECT, handle, ""});  // the second does nothing
    }
    auto gone = events(5);
    EXPECT_EQ(gone.size(), 5u);
    for (const auto& e : gone) EXPECT_EQ(e.type, DISCONNECTED);
    // The script waits for the server to close its connections, so get() can only return after the
    // DISCONNECT events above.
    for (const auto& c : clients.get()["clients"]) EXPECT_TRUE(c["closed"].asBool());
    VopClientEvent extra;
    EXPECT_FALSE(server->popVopClientEvent(extra)) << "a second DISCONNECT queues nothing";
    EXPECT_EQ(server->getClientCount(), 0u);
}

TEST_F(VopServerTest, StopClosesClientsWithoutEventsAndANewServerStartsAtOne) {
    auto client = runClient(server->getPort(), R"([{"send": "5100"}, {"expect_close": true}])");
    ASSERT_EQ(types(events(2)), (std::vector<VopClientEventType>{CONNECTED, HANDSHAKE}));
    server->stop();
    EXPECT_TRUE(client.get()["closed"].asBool());
    VopClientEvent event;
    EXPECT_FALSE(server->popVopClientEvent(event)) << "no DISCONNECTED for clients closed by stop";

    // The new server is built before the assignment destroys the stopped one. Handle numbering
    // belongs to the server object, so the next client gets 1 again.
    server = std::make_unique<VopServer>(3s);
    ASSERT_TRUE(server->start(0, true));
    auto again = runClient(server->getPort(), R"([{"send": "5100"}, {"close": true}])");
    auto got = events(3);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].handle, 1u);
    again.get();
}

// The game's DISCONNECT runs on the loop between two completions of the client's reads; a completion already
// queued at that moment must not speak for the closed client. Each round closes the connection after one more
// handler than the last, from before the preamble to past the first messages.
TEST(VopConnectionClose, NoEventOfAConnectionAfterItCloses) {
    // The explicit length is needed because a plain C string would end at the zero byte of the
    // preamble. With 50 frames of 6 bytes the stream is 302 bytes long.
    std::string stream("\x51\x00", 2);
    for (int i = 0; i < 50; ++i) stream += std::string("\x05hello", 6);
    for (int handled = 0; handled < 16; ++handled) {
        SCOPED_TRACE("closed after " + std::to_string(handled) + " handlers");
        VopServer server(30s);  // not started: it only collects the connection's events
        asio::io_context context;
        asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
        asio::ip::tcp::socket client(context);
        client.connect(acceptor.local_endpoint());
        auto accepted = std::make_shared<asio::ip::tcp::socket>(acceptor.accept());
        asio::write(client, asio::buffer(stream));
        // Everything the client wrote is waiting before the connection starts reading.
        for (int i = 0; i < 1000 && accepted->available() < stream.size(); ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(accepted->available(), stream.size());

        auto connection = std::make_shared<VopClientConnection>(server, 7, accepted, context, 30s);
        connection->start();
        // Runs exactly one handler per step, so the close lands at a chosen point between
        // completions. The assertion fails if the connection runs out of work before that point.
        for (int i = 0; i < handled; ++i) ASSERT_EQ(context.run_one_for(10s), 1u);
        VopClientEvent event;
        // Events from before the close are legitimate and are thrown away, so that whatever is
        // popped later must have been made after it.
        while (server.popVopClientEvent(event)) {
        }
        connection->close();
        // Lets the completions still queued at the close run, which is when a late event would
        // appear.
        context.run_for(10s);
        std::vector<VopClientEventType> late;
        while (server.popVopClientEvent(event)) late.push_back(event.type);
        // The streamed operands are evaluated only when the check fails, so late.front() is not
        // reached with an empty list.
        EXPECT_TRUE(late.empty()) << late.size() << " events after the close, the first of type "
                                  << static_cast<int>(late.front());
    }
}

TEST(VopServerLimits, ExtraClientsAreRefusedWithALogLine) {
    LogCapture log;
    // The first limit is the number of clients, the second the number of unread events.
    VopServer server(30s, VopServerLimits{2, 64});
    ASSERT_TRUE(server.start(0, true));
    auto clients = runClient(server.getPort(), R"([{"send": "5100"}, {"expect_close": true}])", 3);
    // Works like events() of the fixture, but on this test's own server with its own limits.
    auto pop = [&](size_t count) {
        std::vector<VopClientEvent> out;
        VopClientEvent event;
        for (int i = 0; i < 2000 && out.size() < count; ++i) {
            if (server.popVopClientEvent(event)) {
                out.push_back(event);
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
        return out;
    };
    // Two admitted clients make two events each, CONNECTED and HANDSHAKE_COMPLETE.
    auto admitted = pop(4);
    ASSERT_EQ(admitted.size(), 4u);
    // A refusal makes no event, so the log line is the only sign to wait for before the counts are
    // checked.
    for (int i = 0; i < 2000 && !log.contains("VopServer: Refusing connection from 127.0.0.1"); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(log.contains("VopServer: Refusing connection from 127.0.0.1: 2 clients connected (limit 2)"));
    EXPECT_EQ(server.getClientCount(), 2u);
    VopClientEvent extra;
    EXPECT_FALSE(server.popVopClientEvent(extra)) << "the refused client takes no handle and makes no event";

    std::set<uint32_t> handles;
    for (const auto& e : admitted) handles.insert(e.handle);
    EXPECT_EQ(handles, (std::set<uint32_t>{1, 2}));
    for (uint32_t handle : handles) server.pushVopServerEvent({VopServerEventType::DISCONNECT, handle, ""});
    // All three connections must report a close: two through DISCONNECT, and the third because it
    // was refused.
    for (const auto& c : clients.get()["clients"]) EXPECT_TRUE(c["closed"].asBool());
    EXPECT_EQ(pop(2).size(), 2u);

    // The freed places take new clients.
    auto again = runClient(server.getPort(), R"([{"send": "5100"}, {"close": true}])");
    auto next = pop(1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].type, CONNECTED);
    // Handles are not reused: 1 and 2 are free again, yet the new client gets 3. It also shows
    // that the refused connection used up no number.
    EXPECT_EQ(next[0].handle, 3u);
    again.get();
}

// Events the game does not poll are bounded in number and in the bytes of their messages; the oldest messages make
// room first.
TEST(VopServerLimits, UnreadEventsDropTheOldestMessagesAndCountThem) {
    struct Case {
        const char* what;
        VopServerLimits limits;
        int messages;
        size_t size;
        uint64_t dropped;
    };
    // The first case makes 22 events for 8 places, so 14 go and 6 messages stay beside the two
    // lifecycle events. In the second, 64 KiB holds 4 messages of 16 KiB, so 12 of 16 go, while
    // the limit of 4096 events is far out of reach.
    const std::vector<Case> cases = {
        {"two lifecycle events and 20 messages into room for 8 events", {4, 8}, 20, 1, 14},
        {"16 messages of 16 KiB into room for 64 KiB", {4, 4096, 64 * 1024}, 16, 16 * 1024, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VopServer server(30s, c.limits);
        ASSERT_TRUE(server.start(0, true));
        // Each message is filled with its own letter, so the content tells which ones survived.
        auto message = [&](int i) { return std::string(c.size, static_cast<char>('a' + i)); };
        std::string steps = R"([{"send": "5100"})";
        for (int i = 0; i < c.messages; ++i) steps += R"(, {"frame": ")" + hexOf(message(i)) + R"("})";
        steps += R"(, {"expect_close": true}])";
        auto client = runClient(server.getPort(), steps);
        // Nothing may be popped until the drops have happened, since reading early would make room
        // and lower the count.
        for (int i = 0; i < 2000 && server.getDroppedEventCount() < c.dropped; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(server.getDroppedEventCount(), c.dropped);
        std::vector<VopClientEvent> got;
        VopClientEvent event;
        while (server.popVopClientEvent(event)) got.push_back(event);
        ASSERT_EQ(got.size(), 2 + c.messages - c.dropped);
        EXPECT_EQ(got[0].type, CONNECTED) << "lifecycle events are kept while messages can go";
        EXPECT_EQ(got[1].type, HANDSHAKE);
        for (size_t i = 2; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, MESSAGE);
            // The first message kept has the index of the number dropped: with 14 dropped, got[2]
            // is message 14 and got[7] is message 19.
            EXPECT_EQ(got[i].data, message(static_cast<int>(c.dropped + i - 2))) << "the newest messages, in order";
        }
        server.pushVopServerEvent({VopServerEventType::DISCONNECT, got[0].handle, ""});
        EXPECT_TRUE(client.get()["closed"].asBool());
        for (int i = 0; i < 2000 && !server.popVopClientEvent(event); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(event.type, DISCONNECTED);
    }
}

namespace {

// A local client of the server on a raw socket, which reads only when a test says so.
struct RawClient {
    // Declared before the socket because members are built in this order and the socket needs the
    // context.
    asio::io_context context;
    asio::ip::tcp::socket socket{context};

    // receiveBuffer: the client's socket buffer, kept small so that what it does not read stays with the server.
    RawClient(uint16_t port, int receiveBuffer = 0) {
        socket.open(asio::ip::tcp::v4());
        // The option needs an open socket, and it is set before connecting so that the receive
        // window is small from the start of the connection.
        if (receiveBuffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
        socket.connect({asio::ip::address_v4::loopback(), port});
        asio::write(socket, asio::buffer(std::string("\x51\x00", 2)));
    }
};

// The events of the server until one of the type arrives for the handle (or a generous limit passes).
std::vector<VopClientEvent> eventsUntil(VopServer& server, VopClientEventType type, uint32_t handle) {
    std::vector<VopClientEvent> out;
    VopClientEvent event;
    // The result holds everything popped on the way, with the awaited event last. After a time-out
    // the last entry is something else or the list is empty, which is why callers look at back().
    for (int i = 0; i < 2000; ++i) {
        if (!server.popVopClientEvent(event)) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        out.push_back(event);
        if (event.type == type && event.handle == handle) break;
    }
    return out;
}

}  // namespace

// A client that never reads what the game sends it: the connection holds it up to a bound, and the send past it
// fails as a write does, which drops the client, whether it is silent or keeps its link with empty frames.
TEST(VopServerLimits, ClientThatNeverReadsIsDroppedOnceItsSendsPassTheBound) {
    struct Case {
        const char* what;
        std::string frame;  // sent between the game's messages
    };
    for (const Case& c : {Case{"silent", ""}, Case{"sending empty frames", std::string(1, '\0')}}) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // The inactivity limit is long here so that the drop comes from the unsent bytes; the log
        // line checked below tells the two causes apart.
        VopServer server(30s);
        ASSERT_TRUE(server.start(0, true));
        RawClient client(server.getPort(), 4096);
        ASSERT_EQ(eventsUntil(server, HANDSHAKE, 1).back().type, HANDSHAKE);

        const std::string payload(64 * 1024, 'p');
        // Well past the bound and whatever the system's socket buffers take on top of it.
        const size_t pushes = (VopClientConnection::MAX_QUEUED_BYTES + 16 * 1024 * 1024) / payload.size();
        for (size_t i = 0; i < pushes; ++i) {
            std::error_code ignored;  // the client's link ends once it is dropped
            if (!c.frame.empty()) asio::write(client.socket, asio::buffer(c.frame), ignored);
            server.pushVopServerEvent({VopServerEventType::SEND, 1, payload});
        }
        const auto events = eventsUntil(server, DISCONNECTED, 1);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().type, DISCONNECTED);
        // The expected text is built from the error code because its wording depends on the
        // system.
        EXPECT_TRUE(log.contains("VopServer: Client 1 error: sending message: " +
                                 std::make_error_code(std::errc::no_buffer_space).message()));
        EXPECT_EQ(server.getClientCount(), 0u);
    }
}

// Every length byte is activity: a client that keeps its link with empty frames stays as long as it sends them,
// and once it falls silent its time-out drops it.
TEST(VopServerLimits, EmptyFramesKeepAClientUntilItFallsSilent) {
    struct Case {
        const char* what;
        std::string frame;
    };
    for (const Case& c :
         {Case{"zero length", std::string(1, '\0')}, Case{"zero length in two bytes", std::string("\x80\x00", 2)}}) {
        SCOPED_TRACE(c.what);
        // A new capture for each round keeps the time-out line of the first from being found in
        // the second.
        LogCapture log;
        VopServer server(1s);
        ASSERT_TRUE(server.start(0, true));
        RawClient client(server.getPort());
        ASSERT_EQ(eventsUntil(server, HANDSHAKE, 1).back().type, HANDSHAKE);
        // A frame five times in each time-out, for three time-outs.
        for (int i = 0; i < 15; ++i) {
            std::error_code ignored;  // the link of a client dropped meanwhile has ended
            asio::write(client.socket, asio::buffer(c.frame), ignored);
            std::this_thread::sleep_for(200ms);
        }
        VopClientEvent event;
        // The queue must be empty altogether: no DISCONNECTED, and no MESSAGE for the empty frames
        // either.
        ASSERT_FALSE(server.popVopClientEvent(event)) << "the client was dropped while it sent empty frames";
        // A normal frame after the empty ones shows that the server still finds the frame
        // boundaries in the stream.
        asio::write(client.socket, asio::buffer(std::string("\x02hi", 3)));
        const auto kept = eventsUntil(server, MESSAGE, 1);
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept.back().type, MESSAGE);
        EXPECT_EQ(kept.back().data, "hi");
        // This has to be checked before the silence below, which is meant to produce that very
        // line.
        EXPECT_FALSE(log.contains("Inactivity timeout"));

        // The client sends nothing from here on, so the 1 second time-out runs out while this call
        // polls.
        const auto dropped = eventsUntil(server, DISCONNECTED, 1);
        ASSERT_FALSE(dropped.empty());
        EXPECT_EQ(dropped.back().type, DISCONNECTED);
        EXPECT_TRUE(log.contains("VopServer: Client 1 error: Inactivity timeout"));
    }
}
