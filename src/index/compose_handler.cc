/*
 * Keeps fixed-length entries of key and row number in a chain of pages, each sorted on its own.
 * Insert, RangeScan and Delete share one pattern: walkChain loads a page into a PageRef declared
 * by the method, and a callback works on it and says whether to go on. Length checks come before
 * any change to a page, and results leave the callback through captured variables. Insert appends
 * a page when the walk ends without a place, and Delete unlinks an emptied page once the walk is
 * over.
 */
#include "src/index/compose_handler.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "src/index/composepage/compose_entry_page.h"
#include "src/index/entry_chain.h"

namespace vexa::index {

using page::IndexHeadSize;
using page::PageSize;

std::unique_ptr<IDateEntry> ComposeEntry::DataEntry() {
  return std::make_unique<composepage::ComposeEntryPage>();
}

Result<std::unique_ptr<IDateEntry>> ComposeChainHandler::getDataEntry() {
  return dataEntryFor(page::IndexTypeCompose);
}

namespace {

// The entry length of a key of keyLen bytes; ErrIndexEntrySize when it cannot fit.
Result<uint32_t> composeEntryLen(int keyLen) {
  // Widening to 64 bits keeps the sum from wrapping for a large keyLen, and a negative one is
  // turned away before the conversion. The longest key accepted is IndexEntryArea - pkIDLen bytes.
  if (keyLen < 0 || uint64_t(keyLen) + composepage::pkIDLen > IndexEntryArea) {
    return Fail(ErrIndexEntrySize);
  }
  return uint32_t(keyLen) + composepage::pkIDLen;
}

// The entry of `pkID` under `indexKey`: its first keyLen bytes, zero-filled, then
// pkID big-endian (`len` = keyLen + 8 bytes).
page::Buffer composeEntry(ByteView indexKey, uint64_t pkID, int keyLen, uint32_t len) {
  // keyLen and len must come from a successful composeEntryLen call; a negative keyLen or a
  // smaller len would put the number outside the buffer.
  page::Buffer entry(len, 0);
  std::copy_n(indexKey.begin(), std::min<size_t>(indexKey.size(), size_t(keyLen)), entry.begin());
  util::StoreBE64(entry.data() + keyLen, pkID);
  return entry;
}

Error keyLenMismatch(uint32_t id, uint32_t pageLen, uint32_t len) {
  return Error::Wrap(
      util::Sprintf("index page %u holds %u-byte entries, key gives %u", id, pageLen, len),
      ErrComposeKeyLen);
}

}  // namespace

Result<void> ComposeChainHandler::CheckInsert(const page::HandleDb& handle, uint32_t entryPage,
                                              ByteView, ByteView, int keyLen) {
  auto len = composeEntryLen(keyLen);
  if (!len) return Fail(len.error());
  // An index without pages has no entry length yet, so every length that fits is accepted.
  if (entryPage == 0) return {};
  page::PageRef page;
  auto h = readIndexPage(handle, entryPage, page);
  if (!h) return Fail(h.error());
  if (h->EntryLen != *len) return Fail(keyLenMismatch(entryPage, h->EntryLen, *len));
  return {};
}

Result<uint32_t> ComposeChainHandler::Insert(const page::HandleDb& handle, uint32_t& entryPage,
                                             ByteView indexKey, uint64_t pkID, ByteView rowData,
                                             int keyLen) {
  auto entryLen = composeEntryLen(keyLen);
  if (!entryLen) return Fail(entryLen.error());
  const uint32_t len = *entryLen;
  // Fetched before the walk, so a missing worker fails the call while the pages are still
  // untouched.
  auto worker = sharedDataEntryFor(page::IndexTypeCompose);
  if (!worker) return Fail(worker.error());

  page::PageRef page;
  uint32_t last = 0;
  bool stored = false;
  // The callback returns true to go on to the next page and false to end the walk; an error ends
  // it and comes out in r.
  auto r = walkChain(
      handle, entryPage, page, [&](uint32_t id, const page::IndexHead& h) -> Result<bool> {
        if (h.EntryLen != len) return Fail(keyLenMismatch(id, h.EntryLen, len));
        if (!indexPageFull(h)) {
          // The worker cannot refuse: the entry length is the page's (at least 8
          // bytes) and the area has room for one more entry.
          page.MakeWritable();
          // The area spans one slot more than the page holds, which gives the worker room to place
          // the entry in order. With 3 entries of 16 bytes it is 64 bytes long.
          std::span<uint8_t> area(page.mut() + IndexHeadSize, size_t(h.Count + 1) * len);
          if ((*worker)->Insert(handle, area, int(len), int(h.Count), indexKey, pkID, rowData)) {
            // The head is written only after the worker has placed the entry. Count and UseSize
            // must move together: one 16-byte entry adds 1 and 16.
            page::IndexHead grown = h;
            grown.Count += 1;
            grown.Hdr.UseSize += len;
            grown.Encode(page.mut());
            stored = true;
            return false;
          }
        }
        // After a full walk this is the chain's last page; it stays 0 when the index has no page.
        last = id;
        return true;
      });
  if (!r) return Fail(r.error());
  if (stored) return entryPage;

  // No page took the entry: it starts a new page behind the last one.
  const page::Buffer entry = composeEntry(indexKey, pkID, keyLen, len);
  if (auto r = writeToNewIndexPage(handle, entryPage, entry, last); !r) return Fail(r.error());
  return entryPage;
}

Result<std::vector<uint32_t>> ComposeChainHandler::GetDataPageIDs(const page::HandleDb&, uint32_t) {
  return std::vector<uint32_t>{};
}

Result<void> ComposeChainHandler::RangeScan(const page::HandleDb& handle, uint32_t entryPage,
                                            ByteView low, ByteView high, bool includeLow,
                                            bool includeHigh, bool reverse, ScanFn fn) {
  if (reverse) return Fail(ErrNotSupported);
  page::PageRef page;
  auto scanPage = [&](uint32_t id, const page::IndexHead& hdr) -> Result<bool> {
    const size_t len = hdr.EntryLen;
    // A shorter length would wrap the unsigned subtraction below and give a huge key length.
    if (len < composepage::pkIDLen) {
      return Fail(Error::Wrap(util::Sprintf("index page %u: %zu-byte entries", id, len),
                              ErrIndexPageDamaged));
    }
    const size_t k = len - composepage::pkIDLen;
    // The comparisons below read k bytes from each bound, so a shorter one would be read past its
    // end. An empty bound leaves that side open.
    if ((!low.empty() && low.size() != k) || (!high.empty() && high.size() != k)) {
      return Fail(
          Error::Wrap(util::Sprintf("index page %u holds %zu-byte keys", id, k), ErrComposeKeyLen));
    }
    const uint8_t* entries = page.data() + IndexHeadSize;
    auto at = [&](uint32_t i) { return entries + size_t(i) * len; };
    // The first entry whose key is not below `low` in the page's order.
    uint32_t lo = 0, hi = hdr.Count;
    if (!low.empty()) {
      // Entries before lo are below the bound and entries from hi on are not; the loop ends when
      // the two meet. With an empty low the scan starts at entry 0.
      while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (composepage::compareComposeKey(at(mid), low.data(), k) < 0)
          lo = mid + 1;
        else
          hi = mid;
      }
    }
    for (uint32_t i = lo; i < hdr.Count; ++i) {
      const uint8_t* e = at(i);
      // Nothing after this entry can sort lower in the page's order, so the rest of the page is
      // skipped. An entry that ties with high in that order does not end the loop, because its
      // tail may still lie in range.
      if (!high.empty() && composepage::compareComposeKey(e, high.data(), k) > 0) break;
      // The page's order leaves tails unordered: the bounds are checked on every byte.
      if (!low.empty()) {
        // With 10-byte keys the page's order ignores the last 2 bytes, so an entry past the
        // halving may still be below the bound. It is skipped, not taken as the end, since a later
        // one with the same first 8 bytes may fit.
        const int c = std::memcmp(e, low.data(), k);
        if (c < 0 || (c == 0 && !includeLow)) continue;
      }
      if (!high.empty()) {
        const int c = std::memcmp(e, high.data(), k);
        if (c > 0 || (c == 0 && !includeHigh)) continue;
      }
      // A false from fn ends the whole walk without an error. The view points into the current
      // page, so fn must copy what it wants to keep.
      if (!fn(ByteView(e, len))) return false;
    }
    // Reached after the break as well: the next page has its own order and may hold keys in range.
    return true;
  };
  return walkChain(handle, entryPage, page, scanPage);
}

Result<std::optional<Bytes>> ComposeChainHandler::Search(const page::HandleDb& handle,
                                                         uint32_t entryPage, ByteView key,
                                                         int keyLen) {
  if (keyLen < 0 || uint64_t(keyLen) + composepage::pkIDLen > IndexEntryArea) {
    return Fail(ErrIndexEntrySize);
  }
  return firstEqual(handle, entryPage, key, keyLen);
}

Result<bool> ComposeChainHandler::Delete(const page::HandleDb& handle, uint32_t entryPage,
                                         ByteView indexKey, uint64_t pkID, int keyLen) {
  auto entryLen = composeEntryLen(keyLen);
  if (!entryLen) return Fail(entryLen.error());
  const uint32_t len = *entryLen;
  // Built just as Insert lays it out, so a short key is zero-filled the same way and the number
  // takes part in the match.
  const page::Buffer entry = composeEntry(indexKey, pkID, keyLen, len);
  page::PageRef page;
  bool removed = false;
  uint32_t prev = 0, emptied = 0, next = 0;  // an emptied page, its neighbours
  auto r = walkChain(handle, entryPage, page,
                     [&](uint32_t id, const page::IndexHead& h) -> Result<bool> {
                       if (h.EntryLen != len) return Fail(keyLenMismatch(id, h.EntryLen, len));
                       // prev moves on to this page while before keeps the one visited earlier, or
                       // 0 on the first page.
                       const uint32_t before = std::exchange(prev, id);
                       const uint8_t* entries = page.data() + IndexHeadSize;
                       for (uint32_t i = 0; i < h.Count; ++i) {
                         const uint8_t* e = entries + size_t(i) * len;
                         if (!std::equal(entry.begin(), entry.end(), e)) continue;
                         page.MakeWritable();
                         // The address is taken again from mut(), because e came from the page
                         // before it was made writable.
                         uint8_t* at = page.mut() + IndexHeadSize + size_t(i) * len;
                         // Closes the gap and keeps the order; the ranges overlap, hence memmove.
                         // Removing entry 1 of 5 moves 3 entries, and removing the last moves
                         // none.
                         std::memmove(at, at + len, size_t(h.Count - i - 1) * len);
                         page::IndexHead shrunk = h;
                         shrunk.Count -= 1;
                         shrunk.Hdr.UseSize -= len;
                         shrunk.Encode(page.mut());
                         removed = true;
                         // A before of 0 marks the first page, which stays even when empty because
                         // entryPage names it and the caller's copy is not updated.
                         if (shrunk.Count == 0 && before != 0) {
                           emptied = id;
                           prev = before;
                           next = h.Hdr.NextPage;
                         }
                         return false;
                       }
                       return true;
                     });
  if (!r) return Fail(r.error());
  if (emptied != 0) {
    // A page other than the first left without entries leaves the chain.
    page = {};
    // The neighbour is relinked before the page is freed, so the chain does not lead to a freed
    // page. In a chain 5, 9, 12 with 9 emptied, prev is 5 and next is 12.
    auto before = handle.Read(prev);
    if (!before) return Fail(before.error());
    before->MakeWritable();
    page::SetNextPage(before->mut(), next);
    handle.FreePage(emptied);
  }
  return removed;
}

void RegisterComposeHandler(ComposeType& c) {
  c.RegisterHandler(page::IndexTypeCompose, std::make_shared<ComposeChainHandler>());
  c.Register(page::IndexTypeCompose, std::make_shared<ComposeEntry>());
  // IndexTypeStr gets just an entry kind here; its handler is set by RegisterBTreeHandler.
  c.Register(page::IndexTypeStr, std::make_shared<ComposeEntry>());
}

}  // namespace vexa::index
