// HeapPage: one whole page image together with the page callbacks it came through.
// Used for schema overflow pages. The image is a PageHdr (20 bytes) followed by
// 16364 bytes of data. Not thread-safe; callers hold the database lock.
#ifndef VEXA_CATALOG_HEAP_PAGE_H_
#define VEXA_CATALOG_HEAP_PAGE_H_

#include <cstdint>
#include <span>

#include "src/storage/page.h"
#include "src/util/error.h"

namespace vexa::core {

struct HeapPage {
  page::Buffer Info;  // the PageSize bytes of the page
  page::HandleDb handle;

  // The image as PageSize bytes.
  std::span<uint8_t> Get() { return Info; }
  std::span<const uint8_t> Get() const { return Info; }
  uint32_t PageID() const { return page::PageHdr::Decode(Info.data()).PageID; }
};

// A zeroed image whose header has `pageType`, a PageID taken from handle.NewPage and
// UseSize 20. Not saved.
HeapPage NewHeapPage(const page::HandleDb& handle, uint8_t pageType);

// Reads page `pageID` through handle.ReadPage; a read error is returned.
Result<HeapPage> LoadHeapPage(const page::HandleDb& handle, uint32_t pageID);

}  // namespace vexa::core

#endif  // VEXA_CATALOG_HEAP_PAGE_H_
