#include "src/storage/page.h"

#include <algorithm>

namespace vexa::page {

std::atomic<int> BTreeFillFactor{100};

uint32_t SplitThreshold() {
  int f = std::clamp(BTreeFillFactor.load(std::memory_order_relaxed), 50, 100);
  return static_cast<uint32_t>(f) * PageSize / 100;
}

}  // namespace vexa::page
