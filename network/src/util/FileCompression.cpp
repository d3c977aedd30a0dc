/*
 * Compresses a file or a string to gzip and expands gzip in memory with zlib. The two compressing
 * functions only supply a callback that hands out input piece by piece; deflateToGzip drives the
 * loop, enforces the size limit and takes back partial output. Expanding works in a buffer that
 * grows up to a limit and passes to the caller on success alone. The public functions return true
 * on failure, after logging the cause, and false on success.
 */
#include "util/FileCompression.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "util/Logger.h"

namespace qavra_network {

namespace {

// The size of an input piece and of the output buffer; it must fit the uInt counters of zlib.
constexpr std::size_t CHUNK = 131072;
// In zlib 15 selects the largest window, 32 KiB, and adding 16 selects the gzip wrapper, so
// inflate with this value refuses a plain zlib stream.
constexpr int GZIP_WINDOW_BITS = 31;

// zlib leaves msg null when it has no text, and a null pointer must not reach %s.
const char* zlibMessage(const z_stream& stream) {
    return stream.msg ? stream.msg : "";
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// FAILED has already been logged where it arose; TOO_LARGE has not, because the caller knows which
// file to name.
enum class Deflated { OK, FAILED, TOO_LARGE };

// Hands out the next piece of input and whether it is the last; false when it cannot (it has logged why).
using NextInput = std::function<bool(const unsigned char*& data, std::size_t& size, bool& last)>;

// Appends one gzip stream of all the input to out; out is left as it was unless the answer is OK. The stream is
// whole only once deflate reports its end: a finishing call that stops short leaves a stream no reader accepts.
Deflated deflateToGzip(const NextInput& next, std::string& out, std::size_t maxSize, const char* logName) {
    // out may already hold data, so the limit and the rollback both count from here.
    const std::size_t originalSize = out.size();
    z_stream stream{};
    int result = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, GZIP_WINDOW_BITS, 8, Z_DEFAULT_STRATEGY);
    if (result != Z_OK) {
        Logger::error("%sZLIB deflateInit2() error: (%d) %s", logName, result, zlibMessage(stream));
        return Deflated::FAILED;
    }
    // Every exit after a successful deflateInit2 must free the zlib state; this one also cuts off
    // what was appended.
    const auto fail = [&](Deflated why) {
        deflateEnd(&stream);
        out.resize(originalSize);
        return why;
    };

    std::vector<unsigned char> output(CHUNK);
    bool last = false;
    do {
        const unsigned char* data = nullptr;
        std::size_t size = 0;
        if (!next(data, size, last)) return fail(Deflated::FAILED);
        // Z_FINISH goes with the last piece and makes deflate write the gzip trailer. Empty input
        // still takes one round and gives a valid, empty gzip stream.
        const int flush = last ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = const_cast<unsigned char*>(data);
        stream.avail_in = static_cast<uInt>(size);
        // A full output buffer means deflate may hold more, so it is called again before new input
        // is fetched. Once room is left over, the piece has been consumed.
        do {
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(CHUNK);
            result = deflate(&stream, flush);
            // Z_BUF_ERROR is not a failure here: it can occur when the previous call filled the
            // buffer exactly and nothing remains to be done.
            if (result == Z_STREAM_ERROR) {
                Logger::error("%sZLIB deflate error: (%d) %s", logName, result, zlibMessage(stream));
                return fail(Deflated::FAILED);
            }
            const std::size_t produced = CHUNK - stream.avail_out;
            // Checked before appending, with 0 meaning no limit. For a limit of 200,000, a first
            // full buffer of 131,072 bytes passes and a second, making 262,144, is refused.
            if (maxSize != 0 && out.size() - originalSize + produced > maxSize) return fail(Deflated::TOO_LARGE);
            out.append(reinterpret_cast<const char*>(output.data()), produced);
        } while (stream.avail_out == 0);
    } while (!last);

    if (result != Z_STREAM_END) {
        Logger::error("%sZLIB deflate error: (%d) %s", logName, result, zlibMessage(stream));
        return fail(Deflated::FAILED);
    }
    deflateEnd(&stream);
    return Deflated::OK;
}

}  // namespace

bool FileCompression::compressFileToGzip(const std::string& path, std::string& out, std::size_t maxSize) {
    std::unique_ptr<FILE, FileCloser> file;
    std::vector<unsigned char> input(CHUNK);
    // Opened on the first read, so a stream zlib cannot set up is reported before the file.
    const auto readChunk = [&](const unsigned char*& data, std::size_t& size, bool& last) {
        if (!file) {
            file.reset(std::fopen(path.c_str(), "rb"));
            if (!file) {
                Logger::error("File %s could not be opened (%d)", path.c_str(), errno);
                return false;
            }
        }
        size = std::fread(input.data(), 1, CHUNK, file.get());
        if (std::ferror(file.get())) {
            Logger::error("File %s could not be read (%d)", path.c_str(), errno);
            return false;
        }
        data = input.data();
        // The end shows only when a read comes up short, so a file of exactly 131,072 bytes needs
        // a second, empty read that is then marked as the last.
        last = std::feof(file.get()) != 0;
        return true;
    };
    const Deflated result = deflateToGzip(readChunk, out, maxSize, "");
    if (result == Deflated::TOO_LARGE) {
        Logger::error("File %s compresses to more than %zu bytes", path.c_str(), maxSize);
    }
    return result != Deflated::OK;
}

bool FileCompression::compressToGzip(const std::string& text, std::string& out, const char* logName) {
    // Lives outside the callback because it carries the position from one call to the next. The
    // slices point into text itself and are not copied.
    std::size_t offset = 0;
    const auto nextSlice = [&](const unsigned char*& data, std::size_t& size, bool& last) {
        data = reinterpret_cast<const unsigned char*>(text.data()) + offset;
        size = std::min(CHUNK, text.size() - offset);
        offset += size;
        // Empty text is marked as the last piece on the first call, so the loop ends.
        last = offset == text.size();
        return true;
    };
    return deflateToGzip(nextSlice, out, 0, logName) != Deflated::OK;
}

// On success the caller owns *out and must free it with delete[]. On failure *out is null and
// *outLength is not written.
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

    // The first guess is twice the input, doubled as needed up to the limit: 1,000 bytes with a
    // limit of 5,000 try 2,000, 4,000 and then 5,000. The allocation has at least one byte even
    // for a limit of 0.
    std::size_t capacity = std::min<std::size_t>(std::size_t{2} * inLength, maxOutLength);
    auto buffer = std::make_unique<unsigned char[]>(std::max<std::size_t>(capacity, 1));
    stream.next_in = const_cast<unsigned char*>(in);
    stream.avail_in = inLength;
    stream.next_out = buffer.get();
    stream.avail_out = static_cast<uInt>(capacity);

    for (;;) {
        result = inflate(&stream, Z_FINISH);
        if (result == Z_STREAM_END) break;
        // With Z_FINISH, running out of room is reported as Z_OK or Z_BUF_ERROR and can be
        // continued. If room is left and the stream has not ended, the input was cut short or is
        // damaged.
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
        // inflate resumes where it stopped, but the old buffer is gone, so the output pointer must
        // move to the same offset in the new one. Input position and zlib state stay as they are.
        stream.next_out = buffer.get() + used;
        stream.avail_out = static_cast<uInt>(capacity - used);
    }

    // The count of bytes really produced, which may be less than the capacity.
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
