/*
 * Packs text and blob values into 16-byte slots and reads them back, spilling the longest to
 * linked pages. ParseLongSlot decides where a value lies and ReadLongValue acts on that, copying
 * from the slot, from the row, or page by page through WalkChain. When a chain is stored,
 * WriteChain comes first, as the page id it returns goes into PutChainSlot. The slot's length
 * steers the later chain read, so it must equal the length given to WriteChain.
 */
#include "src/catalog/long_value.h"

#include <algorithm>
#include <vector>

#include "src/catalog/errors.h"
#include "src/util/endian.h"
#include "src/wal/wal.h"

namespace vexa::core {

// Ties the 16333 in the header to the page and log layouts: changing either stops the build
// instead of letting a full page outgrow one log page.
static_assert(page::PageHdrSize + OverflowPageBytes ==
              page::PageSize - core::walFirstHdr - core::walEntryMeta);

namespace {

Error damagedAt(uint32_t pageID, const char* what) {
  return Error::Wrap(util::Sprintf("overflow page %u %s", pageID, what), ErrLongValueDamaged);
}

}  // namespace

LongRef ParseLongSlot(std::span<const uint8_t> slot) {
  LongRef r;
  if (slot.size() < LongSlotSize) return r;
  r.length = util::LoadBE32(slot.data());
  // Must come before the next load: up to length 12, the bytes from 4 on are the value itself, and
  // reading them as a page id would misplace it.
  if (r.length <= LongInlineLimit) return r;
  r.where = util::LoadBE32(slot.data() + 4);
  if (r.where != 0) {
    r.place = LongPlace::Chain;
  } else {
    r.place = LongPlace::Tail;
    r.where = util::LoadBE32(slot.data() + 8);
  }
  return r;
}

void PutInlineSlot(uint8_t* slot, std::span<const uint8_t> value) {
  std::fill_n(slot, LongSlotSize, 0);
  util::StoreBE32(slot, static_cast<uint32_t>(value.size()));
  std::copy(value.begin(), value.end(), slot + 4);
}

void PutTailSlot(uint8_t* slot, uint32_t length, uint32_t offset) {
  // The zeros left in bytes 4 to 7 are what marks the tail place for ParseLongSlot.
  std::fill_n(slot, LongSlotSize, 0);
  util::StoreBE32(slot, length);
  util::StoreBE32(slot + 8, offset);
}

void PutChainSlot(uint8_t* slot, uint32_t length, uint32_t firstPage) {
  // Needs a length above 12 and a nonzero page, or ParseLongSlot takes the slot for inline or
  // tail.
  std::fill_n(slot, LongSlotSize, 0);
  util::StoreBE32(slot, length);
  util::StoreBE32(slot + 4, firstPage);
}

Result<uint32_t> WriteChain(const page::HandleDb& handle, std::span<const uint8_t> value) {
  // Every page is allocated before any is written, so each is written once, with
  // both its links.
  std::vector<uint32_t> ids(ChainPages(static_cast<uint32_t>(value.size())));
  for (uint32_t& id : ids) {
    id = handle.NewPage();
    if (id == 0) return Fail(ErrNoPageLeft);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    // The last page takes the rest: 20000 bytes split into 16313 and 3687.
    const std::span<const uint8_t> part =
        value.subspan(i * OverflowPageBytes,
                      std::min<size_t>(OverflowPageBytes, value.size() - i * OverflowPageBytes));
    page::PageRef ref = handle.Fresh(ids[i]);
    uint8_t* img = ref.mut();
    page::PageHdr{page::ValueOverflowPage, ids[i], i == 0 ? 0 : ids[i - 1],
                  i + 1 < ids.size() ? ids[i + 1] : 0,
                  static_cast<uint32_t>(page::PageHdrSize + part.size())}
        .Encode(img);
    std::copy(part.begin(), part.end(), img + page::PageHdrSize);
  }
  return ids.empty() ? 0 : ids.front();
}

Result<void> WalkChain(const page::HandleDb& handle, uint32_t first, uint32_t length,
                       ChainPageFn onPage) {
  const uint32_t pages = ChainPages(length);
  uint32_t id = first, prev = 0, left = length;
  // The page count bounds the loop, so links that form a ring cannot keep it running.
  for (uint32_t i = 0; i < pages; ++i) {
    if (id == 0) return Fail(damagedAt(prev, "ends the chain early"));
    auto ref = handle.Read(id);
    if (!ref) return Fail(damagedAt(id, "cannot be read"));
    const page::PageHdr h = page::PageHdr::Decode(ref->data());
    const uint32_t want = std::min(left, OverflowPageBytes);
    if (h.Type != page::ValueOverflowPage || h.PageID != id) {
      return Fail(damagedAt(id, "is not an overflow page of this value"));
    }
    if (h.PrePage != prev) return Fail(damagedAt(id, "names another previous page"));
    if (h.UseSize != page::PageHdrSize + want) {
      return Fail(damagedAt(id, "holds another number of bytes than its value"));
    }
    // Earlier pages have been handed over by the time a later one fails, so what a callback
    // gathers counts only after success.
    onPage(id, std::span<const uint8_t>(ref->data() + page::PageHdrSize, want));
    left -= want;
    prev = id;
    id = h.NextPage;
  }
  if (id != 0) return Fail(damagedAt(prev, "goes on past the value's end"));
  return {};
}

Result<void> ReadLongValue(const page::HandleDb& handle, std::span<const uint8_t> encodedRow,
                           std::span<const uint8_t> slot, types::Bytes& out) {
  const LongRef r = ParseLongSlot(slot);
  switch (r.place) {
    case LongPlace::Inline:
      out.assign(slot.begin() + 4, slot.begin() + 4 + std::min(r.length, LongInlineLimit));
      return {};
    case LongPlace::Tail:
      // Subtracting after the offset check cannot wrap, whereas a 32-bit where + length could. In
      // a 30-byte row, offset 17 allows 13 bytes at most.
      if (r.where == 0 || r.where > encodedRow.size() || r.length > encodedRow.size() - r.where) {
        return Fail(
            Error::Wrap(util::Sprintf("a value of %u bytes at %u lies outside its row of %zu bytes",
                                      r.length, r.where, encodedRow.size()),
                        ErrLongValueDamaged));
      }
      out.assign(encodedRow.begin() + r.where, encodedRow.begin() + r.where + r.length);
      return {};
    case LongPlace::Chain:
      break;
  }
  // Checked before the reserve, so that a damaged length cannot ask for up to 4 GiB.
  if (r.length > MaxLongValueSize) {
    return Fail(Error::Wrap(util::Sprintf("a value of %u bytes", r.length), ErrLongValueDamaged));
  }
  out.clear();
  out.reserve(r.length);
  return WalkChain(handle, r.where, r.length, [&out](uint32_t, std::span<const uint8_t> part) {
    out.insert(out.end(), part.begin(), part.end());
  });
}

}  // namespace vexa::core
