// Inflating gzip bodies from the backend, bounded so a small input cannot claim unbounded memory.
#include <cstring>

#include "FuzzCheck.h"
#include "QuietLogger.h"
#include "http/HttpHelper.h"
#include "util/FileCompression.h"

using qavra_network::FileCompression;

namespace {

constexpr size_t kLimit = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogger();
    unsigned char* out = reinterpret_cast<unsigned char*>(1);
    unsigned outLength = 0;
    const bool failed = FileCompression::uncompressFromGzip(data, static_cast<unsigned>(size), &out, &outLength, kLimit);
    if (failed) {
        FUZZ_CHECK(out == nullptr);
    } else {
        FUZZ_CHECK(out != nullptr && outLength <= kLimit);
        delete[] out;
    }

    // What we compress inflates back to the same bytes.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string packed = qavra_network::HttpHelper::stringToGzip(text);
    out = nullptr;
    outLength = 0;
    const bool refused = FileCompression::uncompressFromGzip(reinterpret_cast<const unsigned char*>(packed.data()),
                                                             static_cast<unsigned>(packed.size()), &out, &outLength);
    if (size == 0) {
        // An empty text inflates to nothing, which the caller sees as a failure.
        if (!refused) delete[] out;
        return 0;
    }
    FUZZ_CHECK(!refused && outLength == size && std::memcmp(out, data, size) == 0);
    delete[] out;
    return 0;
}
