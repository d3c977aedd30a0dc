// asio before any standard header, as several of the library's units include it.
#include <asio.hpp>

bool asioAlignedAllocationWhenIncludedFirst() {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
    return true;
#else
    return false;
#endif
}
