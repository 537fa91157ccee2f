// Helpers for walking chains of pages whose headers may be damaged: a walk never
// reads past a page's end whatever its UseSize holds, and ends at a link that leads
// back to a page it already visited. Thread-safe: no shared state.
#ifndef VEXA_DB_CORE_CHAIN_H_
#define VEXA_DB_CORE_CHAIN_H_

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "DB/core/page/base_page.h"

namespace vexa::core {

// Remembers the pages of one walk.
class ChainWalk {
 public:
  // True the first time `pageID` is visited, false when the walk comes back to it.
  bool Visit(uint32_t pageID) { return seen_.insert(pageID).second; }

 private:
  std::unordered_set<uint32_t> seen_;
};

// The page's UseSize, lowered to the page size.
inline uint32_t ClampedUseSize(const uint8_t* pageImage) {
  return std::min(page::UseSizeOf(pageImage), page::PageSize);
}

}  // namespace vexa::core

#endif  // VEXA_DB_CORE_CHAIN_H_
