#pragma once
#include <cstdint>

namespace QTX::bench {

// Heap allocations made by this process through operator new since it started. Benchmarks read
// it before and after their loop to show the per-frame path allocates nothing.
std::uint64_t allocation_count() noexcept;

} // namespace QTX::bench
