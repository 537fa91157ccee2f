// Counts the heap allocations of the program it is linked into, and the bytes they
// hold: it replaces the global operator new and operator delete (operator new[] and
// delete[], and the sized deletes, call them; the aligned forms are left alone and
// not counted). Bytes are the usable sizes malloc gives the blocks. Only what goes
// through operator new is seen: C code's malloc (SQLite's, say) is not. Kept in a
// file of its own so that no caller sees the replacement inlined.
//
// Thread-safety: the counts are atomic.
#ifndef VEXA_BENCH_COUNT_ALLOCATIONS_H_
#define VEXA_BENCH_COUNT_ALLOCATIONS_H_

#include <cstdint>

namespace bench {

// Calls of operator new since the program started.
uint64_t AllocationCount();

// Bytes held by blocks of operator new not yet deleted.
uint64_t HeapInUse();

// The highest HeapInUse since the program started or the last ResetHeapPeak.
uint64_t HeapPeak();

// Starts a new high-water mark at what is in use now.
void ResetHeapPeak();

}  // namespace bench

#endif  // VEXA_BENCH_COUNT_ALLOCATIONS_H_
