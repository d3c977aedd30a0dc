#pragma once
#include <cstdint>

namespace qavra::updater {

// CRC-32 of zlib and IEEE 802.3 (reflected polynomial 0x04C11DB7, initial value and final XOR
// all ones). Stateless after construction, so one instance is shared by every thread.
class CCRC32 {
public:
    CCRC32();
    ~CCRC32();

    void Initialize();
    unsigned int Reflect(unsigned int value, char bits);

    // Folds bytes into *crc without the initial or final inversion, so a checksum can be
    // built over several pieces.
    void PartialCRC(unsigned int* crc, const unsigned char* data, unsigned long length) const;

    void FullCRC(const unsigned char* data, unsigned long length, unsigned int* out) const;
    unsigned int FullCRC(const unsigned char* data, unsigned long length) const;

    // File forms never hold more than one chunk in memory: the chunk size the caller passes is
    // capped, so a multi-gigabyte file is read through a bounded buffer.
    bool FileCRC(const char* path, unsigned int* out, unsigned long chunkSize) const;
    // As above; *size is what was read when the file was read to its end, else kSizeUnknown.
    bool FileCRC(const char* path, unsigned int* out, unsigned long chunkSize, uint64_t* size) const;
    bool FileCRC(const char* path, unsigned int* out) const;
    unsigned int FileCRC(const char* path) const;
    unsigned int FileCRC(const char* path, unsigned long chunkSize) const;

    static constexpr unsigned long DEFAULT_CHUNK_SIZE = 1048576;
    static constexpr unsigned long MAX_CHUNK_SIZE = 4 * 1048576;
    static constexpr uint64_t kSizeUnknown = ~uint64_t{0};

private:
    uint32_t m_table[256];
};

// The process-wide instance used by the downloader and the patcher.
extern CCRC32 gCRC;

}  // namespace qavra::updater
