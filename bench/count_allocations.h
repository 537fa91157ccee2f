// Counts the heap allocations of the program it is linked into: it replaces the
// global operator new (operator new[] calls it; the standard operator delete frees
// what it returns). Kept in a file of its own so that no caller sees the
// replacement inlined.
//
// Thread-safety: the count is atomic.
#ifndef VEXA_BENCH_COUNT_ALLOCATIONS_H_
#define VEXA_BENCH_COUNT_ALLOCATIONS_H_

#include <cstdint>

namespace bench {

// Calls of operator new since the program started.
uint64_t AllocationCount();

}  // namespace bench

#endif  // VEXA_BENCH_COUNT_ALLOCATIONS_H_
