// The composite chain index (IndexTypeCompose): for every row one fixed-length
// entry, the index key followed by the row's primary key, in a chain of entry pages
// (format in entry_chain.h, entry layout and key order in
// composepage/compose_entry_page.h). It stores no rows and creates no data pages.
//
// An insert walks the chain from the entry page and puts the entry into the first
// page with room, keeping that page sorted; when no page has room it appends a new
// page holding only the entry behind the last page. Delete removes an entry from its
// page (the page stays sorted); a page it empties leaves the chain and is freed,
// unless it is the chain's first page, which stays (empty). So pages other than the
// last may have room.
//
// A key whose entry length (keyLen + 8) differs from the EntryLen of a chain page
// met on the way is refused with ErrComposeKeyLen before anything is written, so an
// index never holds entries of two lengths (this happens after the first key column
// was revived with another type).
//
// Reads visit every page of the chain (entries are sorted within pages, not across
// them), each once; within a page they search by halving.
//
// Thread-safety: stateless; callers hold the database lock for the pages.
#ifndef VEXA_INDEX_COMPOSE_HANDLER_H_
#define VEXA_INDEX_COMPOSE_HANDLER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "src/index/registry.h"

namespace vexa::index {

using vexa::ErrComposeKeyLen;

// The entry kind registered for index types 4 and 3. Its fields describe one entry;
// only DataEntry has behaviour: it returns the ComposeEntryPage worker.
class ComposeEntry : public IEntry {
 public:
  std::unique_ptr<IDateEntry> DataEntry() override;

  std::vector<uint64_t> Keys;
  uint64_t PKID = 0;
};

class ComposeChainHandler : public IndexHandler {
 public:
  // Adds the entry [first keyLen bytes of indexKey, zero-filled | pkID big-endian]
  // to the chain starting at `entryPage` (0 for an empty index, which then gets its
  // first page). Returns the entry page. Fails, with nothing written, on a chain
  // page that cannot be read (the read error), a damaged page
  // (ErrIndexPageDamaged), a loop among full pages (ErrIndexChainCycle), an entry
  // length that differs from the chain's (ErrComposeKeyLen) or a keyLen that does
  // not fit a page (ErrIndexEntrySize).
  Result<uint32_t> Insert(const page::HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
                          uint64_t pkID, ByteView rowData, int keyLen) override;
  // Refuses a keyLen that does not fit a page (ErrIndexEntrySize) and an entry
  // length other than the chain's, read from the entry page (ErrComposeKeyLen; a
  // page that cannot be read or is damaged gives that error).
  Result<void> CheckInsert(const page::HandleDb& handle, uint32_t entryPage, ByteView indexKey,
                           ByteView rowData, int keyLen) override;

  // The worker: DataEntry of the entry kind registered for IndexTypeCompose.
  static Result<std::unique_ptr<IDateEntry>> getDataEntry();

  // A composite index has no data pages: always an empty list.
  Result<std::vector<uint32_t>> GetDataPageIDs(const page::HandleDb& handle,
                                               uint32_t entryPage) override;
  // The entries (key, then the 8-byte big-endian primary key) whose keys lie
  // between `low` and `high`, compared as unsigned byte strings over the whole key.
  // Entries are sorted within each page only, so they come page by page in chain
  // order, each page's in its order (by compareComposeKey, which leaves a key's tail
  // of keyLen mod 8 bytes unordered). A bound must be empty or as long as the keys
  // (ErrComposeKeyLen otherwise). `reverse` is not offered (ErrNotSupported).
  Result<void> RangeScan(const page::HandleDb& handle, uint32_t entryPage, ByteView low,
                         ByteView high, bool includeLow, bool includeHigh, bool reverse,
                         ScanFn fn) override;
  // The first entry, in chain and page order, whose key equals the first `keyLen`
  // bytes of `key`, zero-filled as Insert does; none when there is none. A keyLen
  // other than the chain's key length is refused with ErrComposeKeyLen.
  Result<std::optional<Bytes>> Search(const page::HandleDb& handle, uint32_t entryPage,
                                      ByteView key, int keyLen) override;
  // Removes the entry Insert made for `pkID` under `indexKey`: walks the chain to the
  // first page holding exactly that entry. Errors of the walk as for Insert.
  Result<bool> Delete(const page::HandleDb& handle, uint32_t entryPage, ByteView indexKey,
                      uint64_t pkID, int keyLen) override;
};

// Registers ComposeChainHandler for type 4 and a ComposeEntry each for types 4
// and 3 (two distinct objects).
void RegisterComposeHandler(ComposeType& c);

}  // namespace vexa::index

#endif  // VEXA_INDEX_COMPOSE_HANDLER_H_
