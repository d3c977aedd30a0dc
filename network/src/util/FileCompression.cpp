#include "util/FileCompression.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "util/Logger.h"

namespace qavra_network {

namespace {

constexpr std::size_t CHUNK = 131072;
constexpr int GZIP_WINDOW_BITS = 31;

const char* zlibMessage(const z_stream& stream) {
    return stream.msg ? stream.msg : "";
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

bool FileCompression::compressFileToGzip(const std::string& path, std::string& out, std::size_t maxSize) {
    const std::size_t originalSize = out.size();
    z_stream stream{};
    int result = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, GZIP_WINDOW_BITS, 8, Z_DEFAULT_STRATEGY);
    if (result != Z_OK) {
        Logger::error("ZLIB deflateInit2() error: (%d) %s", result, zlibMessage(stream));
        return true;
    }
    auto fail = [&] {
        deflateEnd(&stream);
        out.resize(originalSize);
        return true;
    };

    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        Logger::error("File %s could not be opened (%d)", path.c_str(), errno);
        return fail();
    }

    std::vector<unsigned char> input(CHUNK);
    std::vector<unsigned char> output(CHUNK);
    int flush = Z_NO_FLUSH;
    do {
        const std::size_t read = std::fread(input.data(), 1, CHUNK, file.get());
        if (std::ferror(file.get())) {
            Logger::error("File %s could not be read (%d)", path.c_str(), errno);
            return fail();
        }
        flush = std::feof(file.get()) ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(read);
        do {
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(CHUNK);
            result = deflate(&stream, flush);
            if (result == Z_STREAM_ERROR) {
                Logger::error("ZLIB deflate error: (%d) %s", result, zlibMessage(stream));
                return fail();
            }
            const std::size_t produced = CHUNK - stream.avail_out;
            if (maxSize != 0 && out.size() - originalSize + produced > maxSize) {
                Logger::error("File %s compresses to more than %zu bytes", path.c_str(), maxSize);
                return fail();
            }
            out.append(reinterpret_cast<const char*>(output.data()), produced);
        } while (stream.avail_out == 0);
    } while (flush != Z_FINISH);

    deflateEnd(&stream);
    return false;
}

bool FileCompression::uncompressFromGzip(const unsigned char* in, unsigned inLength, unsigned char** out,
                                         unsigned* outLength, std::size_t maxOutLength) {
    *out = nullptr;
    if (in == nullptr || inLength == 0) {
        Logger::error("ZLIB inflate error: (%d) %s", Z_DATA_ERROR, "empty input");
        return true;
    }
    // The length is reported as unsigned, so larger outputs cannot be represented anyway.
    maxOutLength = std::min<std::size_t>(maxOutLength, UINT32_MAX);

    z_stream stream{};
    int result = inflateInit2(&stream, GZIP_WINDOW_BITS);
    if (result != Z_OK) {
        Logger::error("ZLIB inflateInit2 error: (%d) %s", result, zlibMessage(stream));
        return true;
    }

    std::size_t capacity = std::min<std::size_t>(std::size_t{2} * inLength, maxOutLength);
    auto buffer = std::make_unique<unsigned char[]>(std::max<std::size_t>(capacity, 1));
    stream.next_in = const_cast<unsigned char*>(in);
    stream.avail_in = inLength;
    stream.next_out = buffer.get();
    stream.avail_out = static_cast<uInt>(capacity);

    for (;;) {
        result = inflate(&stream, Z_FINISH);
        if (result == Z_STREAM_END) break;
        const bool needsSpace = (result == Z_OK || result == Z_BUF_ERROR) && stream.avail_out == 0;
        if (!needsSpace) {
            Logger::error("ZLIB inflate error: (%d) %s", result,
                          stream.msg ? stream.msg : (result == Z_BUF_ERROR ? "truncated input" : ""));
            inflateEnd(&stream);
            return true;
        }
        if (capacity >= maxOutLength) {
            Logger::error("ZLIB inflate error: (%d) %s", Z_BUF_ERROR, "output larger than the limit");
            inflateEnd(&stream);
            return true;
        }
        // Doubling keeps the copying linear in the output size.
        const std::size_t used = capacity;
        capacity = std::min(capacity * 2, maxOutLength);
        auto larger = std::make_unique<unsigned char[]>(capacity);
        std::memcpy(larger.get(), buffer.get(), used);
        buffer = std::move(larger);
        stream.next_out = buffer.get() + used;
        stream.avail_out = static_cast<uInt>(capacity - used);
    }

    const std::size_t total = stream.total_out;
    result = inflateEnd(&stream);
    if (result != Z_OK) {
        Logger::error("ZLIB inflateEnd error: (%d) %s", result, "");
        return true;
    }
    *out = buffer.release();
    *outLength = static_cast<unsigned>(total);
    return false;
}

}  // namespace qavra_network
