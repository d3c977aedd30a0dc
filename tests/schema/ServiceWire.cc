/*
 * Converts between messages, raw bytes and hex text, so that expectations can be compared as
 * strings. Messages are serialised through a coded stream, and a Python script is fed one line per
 * vector and answers in lines. Log capture relies on file-level state shared by the handler and
 * the capture object, so captures must not overlap.
 */
#include "ServiceWire.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>

#include <sstream>

#include "support/TestEnv.h"

namespace qavra::test::wire {

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a signed char of 0x80 or above would shift to a negative index.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(std::string_view text) {
    std::string out;
    // Holds the pending high digit, -1 when there is none. Other characters are skipped even
    // inside a pair, and a final unpaired digit yields no byte.
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out += static_cast<char>(hi << 4 | v);
            hi = -1;
        }
    }
    return out;
}

std::string bytes(const google::protobuf::Message& m, bool deterministic) {
    std::string out;
    {
        google::protobuf::io::StringOutputStream raw(&out);
        google::protobuf::io::CodedOutputStream coded(&raw);
        coded.SetSerializationDeterministic(deterministic);
        m.SerializePartialToCodedStream(&coded);
    }
    return out;
}

std::vector<std::string> pythonEcho(const std::string& fullName, const std::vector<std::string>& hexes) {
    std::string input;
    // An empty vector still produces a line, which lets callers match answers to vectors by index.
    for (const auto& h : hexes) input += fullName + " " + h + "\n";
    auto script = sourceDir() / "tests/schema/python/echo_messages.py";
    auto result = runPython(script.string(), {}, input);
    EXPECT_EQ(0, result.exitCode) << result.out;
    std::vector<std::string> out;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
}

namespace {
// The runtime takes a plain function pointer as handler, so the buffer has to be reachable without
// an object.
std::string* captured = nullptr;
google::protobuf::LogHandler* previous = nullptr;

void captureLog(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    if (captured) *captured += message + "\n";
}
}  // namespace

ProtobufLogCapture::ProtobufLogCapture() {
    captured = new std::string;
    previous = google::protobuf::SetLogHandler(&captureLog);
}

ProtobufLogCapture::~ProtobufLogCapture() {
    // The old handler returns before the buffer is freed, so no log line can reach deleted memory.
    google::protobuf::SetLogHandler(previous);
    delete captured;
    captured = nullptr;
}

std::string ProtobufLogCapture::text() const {
    return captured ? *captured : std::string();
}

}  // namespace qavra::test::wire
