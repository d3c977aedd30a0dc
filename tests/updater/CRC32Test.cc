/*
 * Checks the updater's CRC-32 against fixed values and against zlib as an independent reference.
 * Pseudo-random data goes through the one-shot, piecewise and file forms, and each result is
 * compared with zlib's or with the one-shot's. The file tests also cover how empty files, missing
 * files and a chunk size of 0 are reported. Their files live in the fixture's temporary folder,
 * which goes away with each test.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "downloader/CRC32.h"
#include "support/TestEnv.h"

using qavra::updater::CCRC32;
using qavra::updater::gCRC;

namespace {

std::string randomBytes(size_t n, unsigned seed) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

uint32_t zlibCrc(const std::string& s) {
    return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(CRC32, KnownValues) {
    // With no input the initial all-ones value and the final inversion cancel out, which leaves 0.
    EXPECT_EQ(gCRC.FullCRC(nullptr, 0), 0u);
    // This is the well-known check value of CRC-32 for the nine digits.
    EXPECT_EQ(gCRC.FullCRC(bytes("123456789"), 9), 0xCBF43926u);
    CCRC32 crc;
    // Reflect mirrors the lowest bits within the given width: bit 0 of 8 moves to bit 7, giving
    // 0x80.
    EXPECT_EQ(crc.Reflect(1, 8), 0x80u);
    EXPECT_EQ(crc.Reflect(0x80000000u, 32), 1u);
    EXPECT_EQ(crc.Reflect(0xFFu, 0), 0u);
    // The low four bits of 0xF1 are 0001, which mirror to 1000.
    EXPECT_EQ(crc.Reflect(0xF1u, 4), 0x8u);  // only the lowest bits, reversed
}

// The vector fast path handles lengths of 64 and more in 16-byte steps; cover the seams,
// unaligned starts and every tail length around them.
TEST(CRC32, AgreesWithZlibAcrossLengthsAndAlignments) {
    // The extra 64 bytes leave room for the largest offset: 13 + 4096 = 4109 is still within 4160,
    // so substr returns the full length asked for.
    const std::string data = randomBytes(4096 + 64, 7);
    std::vector<size_t> lengths = {0, 1, 2, 3, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 1000, 4095, 4096};
    for (size_t offset : {0, 1, 3, 8, 13}) {
        for (size_t len : lengths) {
            std::string piece = data.substr(offset, len);
            unsigned int out = 0;
            gCRC.FullCRC(bytes(piece), piece.size(), &out);
            EXPECT_EQ(out, zlibCrc(piece)) << "offset " << offset << " length " << len;
            EXPECT_EQ(gCRC.FullCRC(bytes(piece), piece.size()), out);
        }
    }
    EXPECT_EQ(gCRC.FullCRC(bytes("a"), 1), zlibCrc("a"));
}

TEST(CRC32, PartialOverPiecesEqualsFull) {
    const std::string data = randomBytes(10000, 11);
    for (size_t cut : {0, 1, 63, 64, 100, 5000, 9999, 10000}) {
        // PartialCRC works on the raw running value. The caller starts it at all ones, passes it
        // from piece to piece and inverts it once at the end; inverting between pieces would break
        // the chain.
        unsigned int crc = 0xFFFFFFFFu;
        // Cuts of 0 and 10000 make one of the two pieces empty, which must leave the running value
        // as it was.
        gCRC.PartialCRC(&crc, bytes(data), cut);
        gCRC.PartialCRC(&crc, bytes(data) + cut, data.size() - cut);
        EXPECT_EQ(crc ^ 0xFFFFFFFFu, gCRC.FullCRC(bytes(data), data.size())) << "cut " << cut;
    }
}

class CRC32File : public ::testing::Test {
protected:
    qavra::test::TempDir dir;
};

TEST_F(CRC32File, FileFormsMatchZlibForEveryChunkSize) {
    // The three odd bytes leave a short last read for chunks of 65536 and 1048576, so a loop that
    // counted only full chunks would fail.
    const std::string data = randomBytes(5 * 1024 * 1024 + 3, 23);
    auto path = dir / "big.bin";
    qavra::test::writeFile(path, data);
    const uint32_t expected = zlibCrc(data);

    // Including a chunk "as large as the file" and larger: the read buffer stays bounded.
    for (unsigned long chunk : {1UL, 4095UL, 65536UL, 1048576UL, static_cast<unsigned long>(data.size()),
                                static_cast<unsigned long>(data.size()) * 4}) {
        unsigned int out = 0;
        EXPECT_TRUE(gCRC.FileCRC(path.c_str(), &out, chunk)) << chunk;
        EXPECT_EQ(out, expected) << chunk;
        EXPECT_EQ(gCRC.FileCRC(path.c_str(), chunk), expected) << chunk;
    }
    unsigned int out = 0;
    EXPECT_TRUE(gCRC.FileCRC(path.c_str(), &out));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(gCRC.FileCRC(path.c_str()), expected);
}

TEST_F(CRC32File, EmptyAndMissingFiles) {
    auto empty = dir / "empty";
    qavra::test::writeFile(empty, "");
    for (unsigned long chunk : {0UL, 1UL, 1048576UL}) EXPECT_EQ(gCRC.FileCRC(empty.c_str(), chunk), 0u) << chunk;

    auto nonEmpty = dir / "data";
    qavra::test::writeFile(nonEmpty, "123456789");
    EXPECT_EQ(gCRC.FileCRC(nonEmpty.c_str(), 0UL), 0u);  // a chunk size of 0 reads nothing

    auto missing = dir / "missing";
    unsigned int out = 0;
    EXPECT_FALSE(gCRC.FileCRC(missing.c_str(), &out));
    // A failed open stores all ones in the output. The form that returns only the checksum has
    // nothing but this value to signal the failure.
    EXPECT_EQ(out, 0xFFFFFFFFu);
    EXPECT_EQ(gCRC.FileCRC(missing.c_str()), 0xFFFFFFFFu);
}

// The size form tells how much was read only when the file was read to its end.
TEST_F(CRC32File, SizeFormTellsWhatWasReadToTheEnd) {
    auto data = dir / "data";
    qavra::test::writeFile(data, "123456789");
    auto empty = dir / "empty";
    qavra::test::writeFile(empty, "");
    struct Case {
        std::filesystem::path path;
        unsigned long chunk;
        bool read;
        uint64_t size;
    };
    // A chunk of 9 matches the file exactly, while a chunk of 4 needs reads of 4, 4 and 1 bytes;
    // both must add up to 9.
    for (const auto& c : std::vector<Case>{{data, 9, true, 9},
                                           {data, 4, true, 9},
                                           {data, 1048576, true, 9},
                                           {empty, 16, true, 0},
                                           {data, 0, true, CCRC32::kSizeUnknown},  // a chunk of 0 reads nothing
                                           {dir / "missing", 16, false, CCRC32::kSizeUnknown}}) {
        unsigned int out = 0;
        // The arbitrary start value shows that the call sets the size in every case, failures
        // included.
        uint64_t size = 12345;
        EXPECT_EQ(gCRC.FileCRC(c.path.c_str(), &out, c.chunk, &size), c.read) << c.path << " " << c.chunk;
        EXPECT_EQ(size, c.size) << c.path << " " << c.chunk;
    }
}

}  // namespace
