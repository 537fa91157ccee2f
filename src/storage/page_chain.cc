#include "src/storage/page_chain.h"

#include "src/catalog/errors.h"

namespace vexa::core {

Result<page::Buffer> SaveEmptyPage(const page::HandleDb& handle, uint32_t pageID, uint8_t type) {
  page::Buffer img = page::NewBuffer();
  page::PageHdr h;
  h.Type = type;
  h.PageID = pageID;
  h.UseSize = page::PageHdrSize;
  h.Encode(img.data());
  if (auto r = handle.SavePage(pageID, img); !r) return Fail(r.error());
  return img;
}

Result<ChainSlot> ChainAppendSlot(const page::HandleDb& handle, uint8_t type, uint32_t& firstPageID,
                                  uint32_t& lastPageID, uint32_t size) {
  ChainSlot slot;
  if (firstPageID == 0) {
    uint32_t id = handle.NewPage();
    auto fresh = SaveEmptyPage(handle, id, type);
    if (!fresh) return Fail(fresh.error());
    slot.image = std::move(*fresh);
    firstPageID = lastPageID = id;
  } else {
    slot.image = page::NewBuffer();
    if (auto r = handle.ReadPage(lastPageID, slot.image); !r) return Fail(r.error());
  }
  slot.offset = page::UseSizeOf(slot.image.data());
  // A damaged UseSize would place the record over the page header or past the page.
  if (slot.offset < page::PageHdrSize || slot.offset > page::PageSize) {
    return Fail(Error::Wrap(util::Sprintf("page %u: UseSize %u", lastPageID, slot.offset),
                            ErrChainPageDamaged));
  }
  if (uint64_t{slot.offset} + size > page::PageSize) {
    uint32_t id = handle.NewPage();
    auto fresh = SaveEmptyPage(handle, id, type);
    if (!fresh) return Fail(fresh.error());
    page::SetNextPage(slot.image.data(), id);
    if (auto r = handle.SavePage(lastPageID, slot.image); !r) return Fail(r.error());
    slot.image = std::move(*fresh);
    lastPageID = id;
    slot.offset = page::PageHdrSize;
  }
  slot.pageID = lastPageID;
  return slot;
}

}  // namespace vexa::core
