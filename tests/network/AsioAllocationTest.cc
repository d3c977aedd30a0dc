#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include <asio.hpp>

bool asioAlignedAllocationWhenIncludedFirst();

namespace {

bool asioAlignedAllocationWhenIncludedLater() {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
    return true;
#else
    return false;
#endif
}

// asio's inline allocation functions exist once in the program; if units disagree on the pair, memory
// taken with one is given back with the other (AddressSanitizer: alloc-dealloc mismatch in asio's timers).
TEST(AsioConfiguration, EveryUnitPicksTheSameAllocationPair) {
    EXPECT_EQ(asioAlignedAllocationWhenIncludedFirst(), asioAlignedAllocationWhenIncludedLater());
}

// An over-aligned handler is honoured, which only the aligned pair does.
TEST(AsioConfiguration, OverAlignedHandlerMemoryIsAligned) {
    constexpr std::size_t alignment = 64;
    void* p = asio::aligned_new(alignment, 100);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u);
    asio::aligned_delete(p);
}

}  // namespace
