/*
 * Tallies each block at its malloc_usable_size in operator new and takes the same measure off in
 * operator delete, so no size is stored beside the block.
 */
#include "bench/count_allocations.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> inUse{0};
std::atomic<uint64_t> peak{0};

void raisePeak(uint64_t now) {
  uint64_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once another thread has stored a peak at
  // least as high.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhaustion and throw.
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    const uint64_t size = malloc_usable_size(p);
    // fetch_add returns the old total, so 100 in use plus a block of 24 offers 124.
    raisePeak(inUse.fetch_add(size, std::memory_order_relaxed) + size);
    return p;
  }
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // The size must be read before free releases the block.
  inUse.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace bench {

uint64_t AllocationCount() { return allocations.load(std::memory_order_relaxed); }

uint64_t HeapInUse() { return inUse.load(std::memory_order_relaxed); }

uint64_t HeapPeak() { return peak.load(std::memory_order_relaxed); }

void ResetHeapPeak() {
  peak.store(inUse.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace bench
