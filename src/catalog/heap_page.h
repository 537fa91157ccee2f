// HeapPage: a schema overflow page, pinned (page.h). The page is a PageHdr (20 bytes)
// followed by 16364 bytes of data. Not thread-safe; callers hold the database lock.
#ifndef VEXA_CATALOG_HEAP_PAGE_H_
#define VEXA_CATALOG_HEAP_PAGE_H_

#include <cstdint>

#include "src/storage/page.h"
#include "src/util/error.h"

namespace vexa::core {

struct HeapPage {
  page::PageRef Page;

  uint32_t PageID() const { return page::PageHdr::Decode(Page.data()).PageID; }
};

// A page taken from handle.NewPage and written: zeros, and a header with `pageType`,
// that PageID and UseSize 20.
HeapPage NewHeapPage(const page::HandleDb& handle, uint8_t pageType);

// Pins page `pageID` for reading; a read error is returned.
Result<HeapPage> LoadHeapPage(const page::HandleDb& handle, uint32_t pageID);

}  // namespace vexa::core

#endif  // VEXA_CATALOG_HEAP_PAGE_H_
