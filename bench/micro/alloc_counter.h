// Counts heap allocations of the whole micro-benchmark binary, so that a
// benchmark can report (and insist on) zero allocations per operation.
#pragma once

#include <cstdint>

namespace zelvar::bench {

// Allocations made through the global operator new since the start.
uint64_t AllocationCount();

}  // namespace zelvar::bench
