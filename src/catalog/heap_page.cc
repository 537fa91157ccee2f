/*
 * Wraps pinned page references as HeapPage values: one path allocates and writes an empty page,
 * the other reads one and passes errors on.
 */
#include "src/catalog/heap_page.h"

#include "src/storage/page_chain.h"

namespace vexa::core {

HeapPage NewHeapPage(const page::HandleDb& handle, uint8_t pageType) {
  return HeapPage{FreshEmptyPage(handle, handle.NewPage(), pageType)};
}

Result<HeapPage> LoadHeapPage(const page::HandleDb& handle, uint32_t pageID) {
  auto ref = handle.Read(pageID);
  if (!ref) return Fail(ref.error());
  return HeapPage{std::move(*ref)};
}

}  // namespace vexa::core
