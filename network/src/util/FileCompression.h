#pragma once
#include <cstddef>
#include <string>

namespace qavra_network {

// Stateless; any thread.
class FileCompression {
public:
    static constexpr std::size_t MAX_COMPRESSED_SIZE_IN_BYTES = 10'485'760;
    // Guards against a small input that inflates to an enormous output.
    static constexpr std::size_t MAX_UNCOMPRESSED_SIZE_IN_BYTES = 256u * 1024u * 1024u;

    // Appends the gzip stream of the file to out. True on failure (file unreadable, zlib error, or the compressed
    // stream larger than maxSize when maxSize is not 0); out is then left as it was.
    static bool compressFileToGzip(const std::string& path, std::string& out, std::size_t maxSize);
    // Appends the gzip stream of the text to out. True on failure (zlib error), out then left as it was; zlib's
    // errors are logged after logName, for callers whose log lines carry their own name.
    static bool compressToGzip(const std::string& text, std::string& out, const char* logName = "");

    // True on failure (empty or invalid input, output above maxOutLength), with *out null. On success *out is an
    // array the caller releases with delete[], *outLength its length.
    static bool uncompressFromGzip(const unsigned char* in, unsigned inLength, unsigned char** out, unsigned* outLength,
                                   std::size_t maxOutLength = MAX_UNCOMPRESSED_SIZE_IN_BYTES);
};

}  // namespace qavra_network
