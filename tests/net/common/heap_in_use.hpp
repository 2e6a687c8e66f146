#pragma once

// Bytes the process holds in live heap blocks: what the sanitizer's allocator counts when the
// build has it, else what the C library's allocator hands out. Good for telling whether many
// connections each hold a large block, not for exact sizes.

#include <cstddef>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime has it; not every compiler installs its header.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace QTX::test {

inline std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return ::mallinfo2().uordblks;
#endif
}

} // namespace QTX::test
