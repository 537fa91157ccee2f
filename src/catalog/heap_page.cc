#include "src/catalog/heap_page.h"

namespace vexa::core {

HeapPage NewHeapPage(const page::HandleDb& handle, uint8_t pageType) {
  HeapPage p{page::NewBuffer(), handle};
  page::PageHdr hdr;
  hdr.Type = pageType;
  hdr.PageID = handle.NewPage();
  hdr.UseSize = page::PageHdrSize;
  hdr.Encode(p.Info.data());
  return p;
}

Result<HeapPage> LoadHeapPage(const page::HandleDb& handle, uint32_t pageID) {
  HeapPage p{page::NewBuffer(), handle};
  if (auto r = handle.ReadPage(pageID, p.Info); !r) return Fail(r.error());
  return p;
}

}  // namespace vexa::core
