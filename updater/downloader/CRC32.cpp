// CRC-32 of byte ranges and files: a table for short pieces, carry-less multiplication for long ones.
#include "downloader/CRC32.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qavra::updater {

// Computes the CRC-32 of memory ranges and files from one running value. The constructor fills a
// 256-entry table; PartialCRC then advances the value, giving long stretches to the folding code
// where the processor has it and the remaining bytes to the table. The FullCRC and FileCRC forms
// add the inversion before and after, and the file form feeds PartialCRC chunk by chunk. Both
// routes yield the same value, so pieces may be cut anywhere. This shared instance gets its table
// during static initialization, so global constructors in other sources must not rely on it.
CCRC32 gCRC;

namespace {

#if defined(__x86_64__)
// Carry-less multiplication folding (the method of Intel's "Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ"): four 128-bit lanes folded 64 bytes at a time, then reduced
// with Barrett's method. Works on the inverted running value; length >= 64, multiple of 16.
__attribute__((target("pclmul,sse4.1"))) uint32_t foldPclmul(const unsigned char* buf, size_t len, uint32_t crc) {
    // _mm_load_si128 needs a 16-byte aligned address, hence alignas here; the input may start
    // anywhere and is read with _mm_loadu_si128.
    alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};

    __m128i x0, x1, x2, x3, x4, x5, x6, x7, x8, y5, y6, y7, y8;
    x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
    x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
    x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
    x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
    // The running value enters by XOR into the first four message bytes, just as the table loop
    // XORs it into the bytes it meets.
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    buf += 64;
    len -= 64;

    // Each lane's low and high halves are multiplied separately and XORed into the block 64 bytes
    // further on, so the lanes stay independent until the loop ends.
    while (len >= 64) {
        x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
        x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
        x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
        x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
        x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
        y5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
        y6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
        y7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
        y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), y5);
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), y6);
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), y7);
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), y8);
        buf += 64;
        len -= 64;
    }

    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    // Merges the four lanes into x1 in message order, each step moving it 16 bytes forward.
    for (__m128i next : {x2, x3, x4}) {
        x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, next), x5);
    }
    // At most three blocks are left here, and as len is a multiple of 16 none of it stays unread.
    while (len >= 16) {
        x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf));
        x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
        buf += 16;
        len -= 16;
    }

    // Shrinks the 128-bit remainder in two steps; this first one still uses the upper constant of
    // k3k4 in x0.
    x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
    x3 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_srli_si128(x1, 8);
    x1 = _mm_xor_si128(x1, x2);
    x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, x3);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);

    // Barrett's step: two multiplications find the multiple of the polynomial to cancel, and the
    // XOR leaves the CRC in the second 32-bit word.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    x2 = _mm_and_si128(x1, x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
    x2 = _mm_and_si128(x2, x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

// The folding function is compiled for instructions the rest of the build need not assume, so it
// may run only after this check, made once.
bool havePclmul() {
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has;
}
#endif

}  // namespace

CCRC32::CCRC32() {
    Initialize();
}

CCRC32::~CCRC32() = default;

void CCRC32::Initialize() {
    std::memset(m_table, 0, sizeof m_table);
    for (unsigned int i = 0; i < 256; ++i) {
        // The index is mirrored into the top byte, divided bit by bit, and the result mirrored
        // back, which suits the right-shifting loop in PartialCRC.
        unsigned int t = Reflect(i, 8) << 24;
        for (int bit = 0; bit < 8; ++bit) t = (t << 1) ^ ((t & 0x80000000u) ? 0x04C11DB7u : 0u);
        m_table[i] = Reflect(t, 32);
    }
}

// Mirrors the lowest `bits` bits, at most 32: Reflect(1, 8) gives 128.
unsigned int CCRC32::Reflect(unsigned int value, char bits) {
    unsigned int result = 0;
    for (int i = 1; i <= bits; ++i) {
        if (value & 1u) result |= 1u << (bits - i);
        value >>= 1;
    }
    return result;
}

void CCRC32::PartialCRC(unsigned int* crc, const unsigned char* data, unsigned long length) const {
    uint32_t c = *crc;
#if defined(__x86_64__)
    if (length >= 64 && havePclmul()) {
        // Rounds down to a multiple of 16. For 100 bytes, 96 are folded (64 loaded at first, then
        // two blocks of 16) and the table takes the last 4.
        size_t bulk = length & ~static_cast<unsigned long>(15);
        c = foldPclmul(data, bulk, c);
        data += bulk;
        length -= bulk;
    }
#endif
    while (length--) c = (c >> 8) ^ m_table[(c ^ *data++) & 0xFF];
    *crc = c;
}

// Empty input gives 0, as the two inversions cancel.
void CCRC32::FullCRC(const unsigned char* data, unsigned long length, unsigned int* out) const {
    *out = 0xFFFFFFFFu;
    PartialCRC(out, data, length);
    *out ^= 0xFFFFFFFFu;
}

unsigned int CCRC32::FullCRC(const unsigned char* data, unsigned long length) const {
    unsigned int crc = 0;
    FullCRC(data, length, &crc);
    return crc;
}

bool CCRC32::FileCRC(const char* path, unsigned int* out, unsigned long chunkSize) const {
    uint64_t size = 0;
    return FileCRC(path, out, chunkSize, &size);
}

bool CCRC32::FileCRC(const char* path, unsigned int* out, unsigned long chunkSize, uint64_t* size) const {
    *out = 0xFFFFFFFFu;
    *size = kSizeUnknown;
    // A plain descriptor: a stream would only add a status call and two allocations per file.
    int fd;
    // A signal can interrupt open before it succeeds, so only that error is retried.
    do fd = open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    if (chunkSize > MAX_CHUNK_SIZE) chunkSize = MAX_CHUNK_SIZE;
    // Without exceptions a failed allocation becomes a false return, and the descriptor must then
    // be closed by hand.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[chunkSize ? chunkSize : 1]);
    if (!buffer) {
        close(fd);
        return false;
    }
    uint64_t total = 0;
    // A chunk size of 0 skips reading, since a read of zero bytes would look like the end of the
    // file; the size stays kSizeUnknown.
    while (chunkSize > 0) {
        ssize_t got = read(fd, buffer.get(), chunkSize);
        if (got < 0 && errno == EINTR) continue;
        // Only a true end of file sets the size, so kSizeUnknown beside a true result tells the
        // caller that the file was not read through.
        if (got == 0) *size = total;
        // A read error ends the checksum like the end of the file.
        if (got <= 0) break;
        // Reads may return less than a chunk; the running value carries over, so the split does
        // not matter.
        PartialCRC(out, buffer.get(), static_cast<unsigned long>(got));
        total += static_cast<uint64_t>(got);
    }
    close(fd);
    *out ^= 0xFFFFFFFFu;
    return true;
}

bool CCRC32::FileCRC(const char* path, unsigned int* out) const {
    return FileCRC(path, out, DEFAULT_CHUNK_SIZE);
}

unsigned int CCRC32::FileCRC(const char* path) const {
    return FileCRC(path, DEFAULT_CHUNK_SIZE);
}

// Returns all ones on failure, a value a checksum can also have; the bool forms tell the two
// apart.
unsigned int CCRC32::FileCRC(const char* path, unsigned long chunkSize) const {
    unsigned int crc = 0;
    return FileCRC(path, &crc, chunkSize) ? crc : 0xFFFFFFFFu;
}

}  // namespace qavra::updater
