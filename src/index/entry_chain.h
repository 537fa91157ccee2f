// Entry chains: the page format shared by the composite index and the time index,
// and the routines that grow it.
//
// An index entry page (PageType IndexDataIndex) is
//   0   20  PageHdr: Type 5, PageID, PrePage 0, NextPage = next page of the chain
//           or 0, UseSize = 32 + Count * EntryLen
//   20  1   IndexType: 0 on pages written here
//   22  2   EntryLen
//   24  4   Count
//   28  1   IsLeaf: 1
//   32  ... Count entries of EntryLen bytes
// A chain starts at the index's entry page and follows NextPage; pages are chained
// in order of creation and entries are sorted within each page, not across pages.
// A page has room for one more entry while UseSize + EntryLen <= PageSize.
//
// Thread-safety: pure functions over the caller's buffers and handle; callers hold
// the database lock.
#ifndef VEXA_INDEX_ENTRY_CHAIN_H_
#define VEXA_INDEX_ENTRY_CHAIN_H_

#include <cstdint>
#include <memory>
#include <span>

#include "src/index/registry.h"
#include "src/storage/page.h"
#include "src/util/chain_guard.h"
#include "src/util/error.h"
#include "src/util/function_ref.h"

namespace vexa::index {

// A page's Count, EntryLen or UseSize does not describe entries that fit the page.
using vexa::ErrIndexPageDamaged;
// Following NextPage from the entry page comes back to a page already visited.
using vexa::ErrIndexChainCycle;
// An entry that is empty or longer than the entry area of a page.
using vexa::ErrIndexEntrySize;
// The registry holds no entry kind for the handler's index type.
using vexa::ErrNoEntryKind;

// A new data-entry worker from the entry kind registered for `indexType` in
// Compose(); ErrNoEntryKind when there is none.
Result<std::unique_ptr<IDateEntry>> dataEntryFor(uint8_t indexType);
// The shared worker (IEntry::SharedDataEntry) of that entry kind; ErrNoEntryKind
// when there is none.
Result<IDateEntry*> sharedDataEntryFor(uint8_t indexType);

// Bytes of entries one page can hold.
inline constexpr uint32_t IndexEntryArea = page::PageSize - page::IndexHeadSize;

// Decodes the IndexHead of chain page `id` and checks that its entries lie inside
// the page: EntryLen > 0, UseSize == 32 + Count * EntryLen <= PageSize. A page that
// fails the check yields ErrIndexPageDamaged, naming the page.
Result<page::IndexHead> checkIndexPage(uint32_t id, std::span<const uint8_t> buf);

// Pins chain page `id` for reading into `page` and checks it with checkIndexPage.
Result<page::IndexHead> readIndexPage(const page::HandleDb& handle, uint32_t id,
                                      page::PageRef& page);

// True when the page described by `hdr` has no room for one more entry.
inline bool indexPageFull(const page::IndexHead& hdr) {
  return uint64_t{hdr.Hdr.UseSize} + hdr.EntryLen > page::PageSize;
}

// Notices a loop in a chain of page links (shared with the B+tree leaf walks).
using util::ChainGuard;

// Pins the chain from `entryPage` page by page in `page` (each page released for the
// next) and calls `visit` with each page's id and checked header until it returns
// false or an error, which ends the walk with that error; `page` then still holds
// the page visited last. Errors of its own: a page's read error, ErrIndexPageDamaged
// and ErrIndexChainCycle. The entries lie in the page from byte 32.
Result<void> walkChain(const page::HandleDb& handle, uint32_t entryPage, page::PageRef& page,
                       util::FunctionRef<Result<bool>(uint32_t, const page::IndexHead&)> visit);

// Appends a new entry page holding only `entry` to a chain. The page gets a number
// from NewPage and is written with Count 1, EntryLen = entry length and IsLeaf 1.
// When `entryPage` is 0 the new page starts the chain and `entryPage` is set to it;
// otherwise page `lastIdxPageID` (the chain's last page; callers always pass it)
// gets NextPage = the new page. The last page is read before anything is
// allocated, so a failed read leaves the chain untouched and is reported rather
// than leaving the new page unlinked. An entry that is empty or longer than a
// page's entry area is refused with ErrIndexEntrySize.
Result<void> writeToNewIndexPage(const page::HandleDb& handle, uint32_t& entryPage, ByteView entry,
                                 uint32_t lastIdxPageID);

// Writes the `entryLen`-byte entries that `next` hands out (nullptr after the last),
// already in the order a page keeps them, into a new chain of pages filled as far as
// they take entries, each linked to the next; for an index written afresh
// (compaction). `idle` runs after each page, when none is pinned. Returns the first
// page, 0 for no entries; ErrIndexEntrySize for a length 0 or over a page's entry
// area, before anything is written.
Result<uint32_t> buildChain(const page::HandleDb& handle, size_t entryLen,
                            util::FunctionRef<const uint8_t*()> next,
                            util::FunctionRef<void()> idle);

// Inserts `entry` into the page image `buf`, whose decoded header is `hdr`, keeping
// the page's entries sorted: the compared key is the first EntryLen - 4 bytes of an
// entry (compareEntryKeys), and a new key equal to existing ones goes before them.
// Adds 1 to Count and EntryLen to UseSize in both the image and `hdr`. The caller
// checks that the page has room and saves it. Refuses (ErrIndexEntrySize) an entry
// shorter than EntryLen, an EntryLen below 4, or a page without room, writing
// nothing.
Result<void> insertEntrySorted(std::span<uint8_t> buf, page::IndexHead& hdr, ByteView entry);
// The refusals of insertEntrySorted for a whole page with header `hdr`: a caller
// checks them before it makes the page writable.
Result<void> checkEntryInsert(const page::IndexHead& hdr, ByteView entry);

// Removes every entry of the chain from `entryPage` that `drop` accepts (it gets
// the entry and EntryLen), keeping the others in their order. A page left without
// entries is unlinked (the page before it takes its NextPage) and freed
// (HandleDb::FreePage), except the chain's first page when no page keeps an entry:
// an index keeps its first page, empty. `entryPage` becomes the first page kept.
// Every page is read and checked before any is changed, so a damaged chain (a page's
// read error, ErrIndexPageDamaged, ErrIndexChainCycle) fails with nothing written.
// Returns how many entries were removed; a page without removed entries is not
// written unless its NextPage changes.
using EntryDropFn = util::FunctionRef<bool(const uint8_t*, uint32_t)>;
Result<uint64_t> removeChainEntries(const page::HandleDb& handle, uint32_t& entryPage,
                                    EntryDropFn drop);

// Byte-wise unsigned comparison of the first `n` bytes of two entries: <0, 0, >0.
int compareEntryKeys(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace vexa::index

#endif  // VEXA_INDEX_ENTRY_CHAIN_H_
