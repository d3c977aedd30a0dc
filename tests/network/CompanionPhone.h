/*
 * Lets a test act as the phone end of the companion link. A Python peer runs as a child process
 * and is steered through a JSON control port, while the game connects to a second port. Protobuf
 * messages cross the control port as hex text, which the two hex helpers produce and read. Queries
 * ask the peer afresh each time and nothing is cached, so waiting for traffic means polling until
 * the peer's state shows it.
 */
#pragma once
#include <json/json.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peers/PeerControl.h"
#include "qavra_protocol.pb.h"
#include "support/PeerProcess.h"
#include "support/TestEnv.h"

namespace qavra::test {

// Waits (polling) until the condition holds; false when it still does not after the limit.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    // The steady clock keeps the limit correct when the system time is changed during a wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The condition is tested before the deadline, so one that already holds succeeds even
        // with a zero limit. A slow condition can overrun the limit, because time is checked only
        // between calls.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::string toHex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps both digit indexes within 0 to 15 for bytes above 0x7f; 0xca gives
    // 12 and 10, hence "ca".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string fromHex(const std::string& hex) {
    std::string out;
    // A trailing odd digit is dropped, so "abc" yields the single byte 0xab. A pair such as "zz"
    // makes stoi throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The loopback phone app (tests/peers/companion_phone.py): listens for the game's link, records the frames it
// receives and sends the frames a test gives it.
class CompanionPhone {
public:
    struct Received {
        int connection;
        qavra::protobuf::GameToPhone message;
        // Kept as JSON rather than an integer, so a null stays distinct from zero.
        Json::Value pythonSequence;  // the sequence number as the Python classes read it
        std::string iv;              // hex; empty on a plaintext link
    };

    explicit CompanionPhone(const std::string& keyHex = "", bool stall = false) {
        std::vector<std::string> argv{python(), peerScript("companion_phone.py"), "--proto-dir",
                                      (binaryDir() / "python_proto").string()};
        if (!keyHex.empty()) argv.insert(argv.end(), {"--key", keyHex});
        if (stall) argv.push_back("--stall");
        // Both ports come from the JSON text that start returns, so no control request is possible
        // before this point.
        const Json::Value ready = parseJsonText(process_.start(argv));
        port_ = ready["port"].asInt();
        controlPort_ = ready["control_port"].asInt();
    }

    int port() const { return port_; }
    Json::Value state() const { return controlJson(controlPort_, "GET", "/state"); }
    int connections() const { return state()["connections"].asInt(); }
    bool open() const { return state()["open"].asBool(); }

    std::vector<Received> received() const {
        std::vector<Received> result;
        // The local copy keeps the JSON alive for the loop; ranging over a member of the temporary
        // would leave a dangling reference.
        const Json::Value current = state();
        for (const auto& frame : current["frames"]) {
            Received entry{frame["conn"].asInt(),
                           {},
                           frame["sequence"],
                           frame["iv"].isNull() ? std::string() : frame["iv"].asString()};
            entry.message.ParsePartialFromString(fromHex(frame["hex"].asString()));
            result.push_back(std::move(entry));
        }
        return result;
    }

    // The IV of every frame the phone sealed, as hex.
    std::vector<std::string> sentIvs() const {
        std::vector<std::string> ivs;
        const Json::Value current = state();
        for (const auto& iv : current["sent_ivs"]) ivs.push_back(iv.asString());
        return ivs;
    }

    // Waits until at least n frames arrived and returns them all.
    std::vector<Received> waitForFrames(std::size_t n) const {
        std::vector<Received> frames;
        // Each poll overwrites frames, so after a timeout the caller gets the last snapshot,
        // possibly with fewer than n entries. Check the size before indexing.
        eventually([&] {
            frames = received();
            return frames.size() >= n;
        });
        return frames;
    }

    void send(const std::vector<qavra::protobuf::PhoneToGame>& messages, const std::string& mode = "each") const {
        Json::Value body(Json::objectValue);
        body["mode"] = mode;
        body["messages"] = Json::Value(Json::arrayValue);
        // Partial serialization lets a test send messages whose required fields are unset.
        for (const auto& message : messages) body["messages"].append(toHex(message.SerializePartialAsString()));
        controlJson(controlPort_, "POST", "/send", body);
    }
    // Hands over bytes that need not form a protobuf message, for tests of malformed input.
    void sendRaw(const std::string& bytes) const {
        Json::Value body(Json::objectValue);
        body["hex"] = toHex(bytes);
        controlJson(controlPort_, "POST", "/send_raw", body);
    }
    void close(bool reset = false) const {
        Json::Value body(Json::objectValue);
        body["reset"] = reset;
        controlJson(controlPort_, "POST", "/close", body);
    }

private:
    PeerProcess process_;
    int port_ = 0;
    int controlPort_ = 0;
};

}  // namespace qavra::test
