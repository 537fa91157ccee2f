/*
 * Builds empty record pages and finds where the next record goes at the end of a chain.
 * ChainAppendSlot leaves UseSize as it is, so the caller has to raise it after writing the record;
 * otherwise the next call returns the same offset.
 */
#include "src/storage/page_chain.h"

#include "src/catalog/errors.h"

namespace vexa::core {

namespace {

// Both links stay 0, so the page ends its chain until another is linked after it.
void encodeEmptyHeader(uint8_t* p, uint32_t pageID, uint8_t type) {
  page::PageHdr h;
  h.Type = type;
  h.PageID = pageID;
  h.UseSize = page::PageHdrSize;
  h.Encode(p);
}

}  // namespace

page::Buffer EmptyPage(uint32_t pageID, uint8_t type) {
  page::Buffer img = page::NewBuffer();
  encodeEmptyHeader(img.data(), pageID, type);
  return img;
}

page::PageRef FreshEmptyPage(const page::HandleDb& handle, uint32_t pageID, uint8_t type) {
  page::PageRef ref = handle.Fresh(pageID);
  encodeEmptyHeader(ref.mut(), pageID, type);
  return ref;
}

Result<ChainSlot> ChainAppendSlot(const page::HandleDb& handle, uint8_t type, uint32_t& firstPageID,
                                  uint32_t& lastPageID, uint32_t size) {
  ChainSlot slot;
  if (firstPageID == 0) {
    uint32_t id = handle.NewPage();
    slot.page = FreshEmptyPage(handle, id, type);
    firstPageID = lastPageID = id;
  } else {
    auto last = handle.Read(lastPageID);
    if (!last) return Fail(last.error());
    slot.page = std::move(*last);
  }
  slot.offset = page::UseSizeOf(slot.page.data());
  // A damaged UseSize would place the record over the page header or past the page.
  if (slot.offset < page::PageHdrSize || slot.offset > page::PageSize) {
    return Fail(Error::Wrap(util::Sprintf("page %u: UseSize %u", lastPageID, slot.offset),
                            ErrChainPageDamaged));
  }
  // The sum is taken in 64 bits so that a huge size cannot wrap around. With UseSize 16000, a
  // record of 384 bytes ends exactly at 16384 and stays; one of 385 goes to a new page at offset
  // 20.
  if (uint64_t{slot.offset} + size > page::PageSize) {
    uint32_t id = handle.NewPage();
    page::PageRef fresh = FreshEmptyPage(handle, id, type);
    // The old last page must be linked while slot still pins it, as the move below releases that
    // pin.
    slot.page.MakeWritable();
    page::SetNextPage(slot.page.mut(), id);
    slot.page = std::move(fresh);
    lastPageID = id;
    slot.offset = page::PageHdrSize;
  }
  slot.pageID = lastPageID;
  return slot;
}

}  // namespace vexa::core
