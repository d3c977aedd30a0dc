// CCRC32 beside zlib's crc32() on the same 256 MiB buffer, in one run.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "downloader/CRC32.h"

using qavra::updater::gCRC;

namespace {

// Built on the first call and then shared, so both benchmarks read identical bytes; each fetches
// it before its timed loop, which keeps the fill out of the figures.
const std::vector<unsigned char>& buffer() {
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> v(256u << 20);
        std::mt19937_64 gen(42);
        // Each draw fills eight bytes, lowest first; 256 MiB is a multiple of 8, so no tail stays
        // zero.
        for (size_t i = 0; i + 8 <= v.size(); i += 8) {
            uint64_t r = gen();
            for (int b = 0; b < 8; ++b) v[i + b] = static_cast<unsigned char>(r >> (8 * b));
        }
        return v;
    }();
    return data;
}

void BM_CCRC32(benchmark::State& state) {
    const auto& data = buffer();
    // DoNotOptimize keeps the otherwise unused checksum from being optimized away.
    for (auto _ : state) benchmark::DoNotOptimize(gCRC.FullCRC(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_zlib_crc32(benchmark::State& state) {
    const auto& data = buffer();
    // Zero is zlib's starting CRC; crc32_z takes the length as size_t.
    for (auto _ : state) benchmark::DoNotOptimize(crc32_z(0, data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

BENCHMARK(BM_CCRC32)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_zlib_crc32)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
