// Helpers for chains of record pages (table catalog, index catalog): fresh empty
// pages, the place for a new record at the end of a chain, and walks over chains
// whose headers may be damaged: a walk never reads past a page's end whatever its
// UseSize holds, and ends at a link that leads back to a page it already visited.
// Thread-safe: no shared state; page access goes through the caller's handle.
#ifndef VEXA_STORAGE_PAGE_CHAIN_H_
#define VEXA_STORAGE_PAGE_CHAIN_H_

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "src/storage/page.h"
#include "src/util/error.h"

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

// A zeroed page image `pageID` whose header has `type`, that PageID and UseSize 20.
page::Buffer EmptyPage(uint32_t pageID, uint8_t type);
// Writes page `pageID` (just allocated) as an empty page: zeros, and a header with
// `type`, that PageID and UseSize 20. Returns the writable pin.
page::PageRef FreshEmptyPage(const page::HandleDb& handle, uint32_t pageID, uint8_t type);

// Where a new record goes: the page that takes it, pinned (writable when it is a new
// page; the caller makes it writable to write the record), and the offset.
struct ChainSlot {
  page::PageRef page;
  uint32_t pageID = 0;
  uint32_t offset = 0;
};

// Finds room for a `size`-byte record at the end of the chain of `type` pages whose
// first and last pages are `firstPageID` and `lastPageID`: a new first page when
// there is no chain (firstPageID 0), else the last page from its UseSize on, or a
// new page linked from the last one (which is changed) when the record would pass
// the page end. Updates firstPageID and lastPageID. The record is not written. A
// last page whose UseSize lies outside [20, PageSize] is refused with
// ErrChainPageDamaged before anything is allocated or changed.
Result<ChainSlot> ChainAppendSlot(const page::HandleDb& handle, uint8_t type, uint32_t& firstPageID,
                                  uint32_t& lastPageID, uint32_t size);

}  // namespace vexa::core

#endif  // VEXA_STORAGE_PAGE_CHAIN_H_
