/*
 * Checks that gzip output from FileCompression is byte for byte what Python's zlib produces, that
 * size limits hold on both compression and decompression, and that failures leave the caller's
 * string alone and log a precise line. Samples are generated, written to a temporary folder,
 * compressed and, in the success cases, inflated back for comparison. The compression and
 * decompression calls return true on failure, so ASSERT_FALSE marks a call that must succeed. One
 * process-wide flag makes the deflate defined here fail its finishing call; a test that sets it
 * must clear it before other compression runs.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>

#include "LogCapture.h"
#include "support/TestEnv.h"
#include "util/FileCompression.h"

using namespace qavra_network;

namespace {

// When set, deflate answers the finishing call as a failing zlib would: no progress and no end of stream.
std::atomic<bool> deflateStopsShort{false};

}  // namespace

// Stands in for zlib's deflate in this program; it forwards to the real one unless told to stop short.
extern "C" int deflate(z_streamp stream, int flush) {
    using Deflate = int (*)(z_streamp, int);
    // RTLD_NEXT looks past this program's own definition to the next deflate in library order;
    // calling deflate by name here would recurse forever. The lookup happens once, on the first
    // call.
    static const auto real = reinterpret_cast<Deflate>(dlsym(RTLD_NEXT, "deflate"));
    // Calls with another flush value still reach zlib, so compressed output may already exist when
    // the finishing call fails.
    if (deflateStopsShort.load() && flush == Z_FINISH) return Z_BUF_ERROR;
    return real(stream, flush);
}

namespace {

// Python's zlib with the same parameters: default level, deflate, gzip wrapper (31), memory level 8,
// default strategy; the stream is printed as hex.
const char* const pythonGzip = R"(
import sys, zlib
data = open(sys.argv[1], 'rb').read()
c = zlib.compressobj(-1, zlib.DEFLATED, 31, 8, zlib.Z_DEFAULT_STRATEGY)
sys.stdout.write((c.compress(data) + c.flush()).hex())
)";

// The loop variable is unsigned because a negative char shifted right would index before the digit
// table. A byte 0x1f gives 1 and 15, hence "1f", the same lower case as Python's hex().
std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The fixed seed gives the same bytes on each run, so a failure can be reproduced. A kind without
// a branch, such as "empty", yields an empty string.
std::string sampleContent(const std::string& kind) {
    std::mt19937 random(42);
    std::string data;
    if (kind == "text") {
        for (int i = 0; i < 20000; ++i)
            data += "time,power,cadence\n" + std::to_string(i) + "," + std::to_string(random() % 400) + ",90\n";
    } else if (kind == "random") {
        // The cast keeps the low 8 bits of each number, giving data that deflate cannot shrink;
        // the size limit test depends on that.
        for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>(random()));
    } else if (kind == "zeros") {
        data.assign(1 << 20, '\0');
    } else if (kind == "small") {
        data = "hello";
    }
    return data;
}

struct Inflated {
    bool failed;
    std::string data;
};

// Starts with a non-null marker in the output pointer, so the null check after a failure proves
// that the call itself cleared it.
Inflated inflate(const std::string& gzip, std::size_t cap = FileCompression::MAX_UNCOMPRESSED_SIZE_IN_BYTES) {
    unsigned char* out = reinterpret_cast<unsigned char*>(1);
    unsigned outLength = 0;
    const bool failed = FileCompression::uncompressFromGzip(reinterpret_cast<const unsigned char*>(gzip.data()),
                                                            static_cast<unsigned>(gzip.size()), &out, &outLength, cap);
    // The caller owns the returned buffer, and the array form releases it with delete[]. The data
    // is copied into the result before this owner goes out of scope.
    std::unique_ptr<unsigned char[]> owned(out);
    if (failed) {
        EXPECT_EQ(out, nullptr);
        return {true, {}};
    }
    return {false, std::string(reinterpret_cast<char*>(out), outLength)};
}

// GoogleTest builds a new fixture for each test, so files and captured log lines do not carry over
// between tests.
class FileCompressionTest : public ::testing::Test {
protected:
    std::string writeSample(const std::string& name, const std::string& content) {
        const auto path = dir / name;
        qavra::test::writeFile(path, content);
        return path.string();
    }
    qavra::test::TempDir dir;
    LogCapture log;
};

TEST_F(FileCompressionTest, SameBytesAsPythonZlib) {
    for (const std::string kind : {"empty", "small", "text", "random", "zeros"}) {
        const std::string content = sampleContent(kind);
        const auto path = writeSample(kind, content);
        // A non-empty start shows that compression appends to the string instead of replacing it;
        // the six prefix bytes are cut off before comparing.
        std::string out = "prefix";
        ASSERT_FALSE(FileCompression::compressFileToGzip(path, out, 0)) << kind;
        ASSERT_EQ(out.substr(0, 6), "prefix");
        const std::string gzip = out.substr(6);

        // With -c, the path after the script arrives as sys.argv[1]. Matching bytes ask for more
        // than a valid stream: the level, memory level, strategy and gzip header must agree as
        // well.
        const auto python = qavra::test::runPython("-c", {pythonGzip, path});
        ASSERT_EQ(python.exitCode, 0);
        EXPECT_EQ(toHex(gzip), python.out) << kind;

        const auto back = inflate(gzip);
        ASSERT_FALSE(back.failed) << kind;
        EXPECT_EQ(back.data, content) << kind;
    }
    EXPECT_TRUE(log.take().empty());
}

TEST_F(FileCompressionTest, SizeLimitIsEnforced) {
    const auto path = writeSample("random", sampleContent("random"));
    std::string whole;
    ASSERT_FALSE(FileCompression::compressFileToGzip(path, whole, 0));

    struct Case {
        std::size_t limit;
        bool fails;
    };
    // The limit is inclusive and counts only the new compressed bytes: with a limit of
    // whole.size(), the string ends 4 bytes longer, because of "kept", and the call still
    // succeeds. One byte less fails and leaves "kept" alone.
    for (auto [limit, fails] : std::vector<Case>{{whole.size(), false},
                                                 {whole.size() - 1, true},
                                                 {1000, true},
                                                 {FileCompression::MAX_COMPRESSED_SIZE_IN_BYTES, false}}) {
        std::string out = "kept";
        EXPECT_EQ(FileCompression::compressFileToGzip(path, out, limit), fails) << limit;
        EXPECT_EQ(out, fails ? "kept" : "kept" + whole) << limit;
    }
    EXPECT_TRUE(log.contains("[ERROR] File " + path + " compresses to more than 1000 bytes"));
}

TEST_F(FileCompressionTest, MissingFileFailsWithItsErrorNumber) {
    const auto path = (dir / "missing.fit").string();
    std::string out = "kept";
    EXPECT_TRUE(FileCompression::compressFileToGzip(path, out, 0));
    EXPECT_EQ(out, "kept");
    // Error number 2 is ENOENT. Comparing the whole list also proves that nothing else was logged.
    EXPECT_EQ(log.take(), (std::vector<std::string>{"[ERROR] File " + path + " could not be opened (2)"}));
}

TEST_F(FileCompressionTest, UnreadableFileFails) {
    // A directory opens for reading but every read fails.
    std::string out;
    EXPECT_TRUE(FileCompression::compressFileToGzip(dir.path().string(), out, 0));
    EXPECT_TRUE(out.empty());
    // Error number 21 is EISDIR, raised by the read and not by the open.
    EXPECT_TRUE(log.contains("could not be read (21)"));
}

// A stream that deflate never finished is no gzip stream, however much of it was written.
TEST_F(FileCompressionTest, AStreamDeflateDidNotFinishIsAFailure) {
    const std::string content = sampleContent("text");
    const auto path = writeSample("text", content);
    struct Case {
        const char* input;
        std::function<bool(std::string&)> compress;
    };
    for (const auto& [input, compress] : std::vector<Case>{
             {"file", [&](std::string& out) { return FileCompression::compressFileToGzip(path, out, 0); }},
             {"text", [&](std::string& out) { return FileCompression::compressToGzip(content, out); }}}) {
        Logger::resetSkipMessages();  // both cases log the same line
        deflateStopsShort = true;
        std::string out = "kept";
        const bool failed = compress(out);
        // Cleared before the checks, so a failed expectation cannot leave the flag set for later
        // tests.
        deflateStopsShort = false;
        EXPECT_TRUE(failed) << input;
        // Compared inside EXPECT_TRUE so that a failure prints the size, not a long run of
        // compressed bytes.
        EXPECT_TRUE(out == "kept") << input << ": " << out.size() << " bytes";
        EXPECT_EQ(log.take(), (std::vector<std::string>{"[ERROR] ZLIB deflate error: (-5) "})) << input;
    }
}

TEST_F(FileCompressionTest, InflateGrowsAndRespectsItsCap) {
    const auto path = writeSample("zeros", std::string(10 << 20, '\0'));
    std::string gzip;
    ASSERT_FALSE(FileCompression::compressFileToGzip(path, gzip, 0));
    ASSERT_LT(gzip.size(), 20000u);  // a ratio of about 1000, so the buffer must grow many times

    const auto whole = inflate(gzip);
    ASSERT_FALSE(whole.failed);
    EXPECT_EQ(whole.data.size(), 10u << 20);
    EXPECT_EQ(whole.data.find_first_not_of('\0'), std::string::npos);

    // The cap is inclusive as well: 10485760 bytes of output pass a cap of 10485760 and fail one
    // of 10485759.
    EXPECT_FALSE(inflate(gzip, 10u << 20).failed);
    EXPECT_TRUE(inflate(gzip, (10u << 20) - 1).failed);
    EXPECT_TRUE(log.contains("output larger than the limit"));
}

TEST_F(FileCompressionTest, InflateRejectsBadInput) {
    std::string gzip;
    ASSERT_FALSE(FileCompression::compressFileToGzip(writeSample("text", sampleContent("text")), gzip, 0));
    std::string corrupted = gzip;
    // XOR with a non-zero mask is certain to change the byte. Damage that still decodes as deflate
    // data is left for the gzip trailer's CRC-32 to catch.
    corrupted[gzip.size() / 2] ^= 0x55;
    std::string zlibWrapped = "\x78\x9c\x03\x00\x00\x00\x00\x01";

    struct Case {
        const char* name;
        std::string input;
    };
    // Ten bytes are just the fixed gzip header, with no deflate data after it. Empty input must
    // fail too, not count as an empty result.
    for (const auto& [name, input] : std::vector<Case>{{"empty", ""},
                                                       {"truncated", gzip.substr(0, gzip.size() / 2)},
                                                       {"header only", gzip.substr(0, 10)},
                                                       {"corrupted", corrupted},
                                                       {"not gzip", "plain text, not compressed"},
                                                       {"zlib wrapper", zlibWrapped}}) {
        EXPECT_TRUE(inflate(input).failed) << name;
    }
    const auto lines = log.take();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        if (line.rfind("Skipped ", 0) == 0) continue;  // two inputs may fail with the same text
        // rfind with position 0 matches only at the start of the line, so it works as a prefix
        // test.
        EXPECT_EQ(line.rfind("[ERROR] ZLIB inflate error: (", 0), 0u) << line;
    }
}

TEST_F(FileCompressionTest, InflatesPythonStreams) {
    const auto python =
        qavra::test::runPython("-c", {"import sys,zlib; c=zlib.compressobj(9, zlib.DEFLATED, 31); "
                                      "sys.stdout.write((c.compress(b'ride on ' * 1000) + c.flush()).hex())"});
    ASSERT_EQ(python.exitCode, 0);
    std::string gzip;
    // Two hex digits make one byte, so "1f" becomes 31; the bound i + 1 keeps an unpaired last
    // digit from being read as a byte.
    for (std::size_t i = 0; i + 1 < python.out.size(); i += 2) {
        gzip.push_back(static_cast<char>(std::stoi(python.out.substr(i, 2), nullptr, 16)));
    }
    std::string expected;
    for (int i = 0; i < 1000; ++i) expected += "ride on ";
    const auto back = inflate(gzip);
    ASSERT_FALSE(back.failed);
    EXPECT_EQ(back.data, expected);
}

}  // namespace
