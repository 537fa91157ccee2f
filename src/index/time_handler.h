// The time index (IndexTypeTime): the key index of time-series tables. Its rows
// live in data pages chosen by time (timedatapage::TimeDataPage); the index itself
// is a chain of entry pages (format in entry_chain.h) whose entries map a start time
// to the data page holding the rows from that time on.
//
// Time index entry, EntryLen = key length + 4 bytes:
//   0           keyLen  the index key as the row encoder wrote it; for the "_ts"
//                       column of a time-series model the 8-byte big-endian time
//   keyLen      4       id of the data page holding the rows from this time on,
//                       big-endian
// With 8-byte keys an entry is 12 bytes and a page holds 1362 of them. A page is
// full when one more entry would pass its end (EntryLen + UseSize > PageSize).
// Entries are kept in ascending byte order of their keys within each page.
//
// The index gains an entry exactly when a row opens a new data page: the first row
// of an index, every row that finds the data page of its time full, and every row
// whose data page cannot take it for another reason (the page cannot be read or is
// damaged). The last kind, like the first, stores the row in a new data page whose
// entry starts a new index page behind the chain's last page; the first row of an
// index goes there without its record id (TimeDataPage::CreateDataPage), the last
// kind with it. No entry's key is ever changed.
//
// Which page of the chain takes a row (the chain rule). A row goes to the last index
// page in chain order whose first entry's time (first 8 bytes, signed, big-endian)
// is at most the row's time, or to the first page when there is none; that page's
// entries choose the data page (findDataPageByTime). A new entry goes into that page
// when it has room, otherwise into the chain's last page, and a new page is appended
// behind the last page when that one is full too. While the chain has one page this
// is exactly the single-page behaviour: rows before the first time go to the data
// page of the first entry, and a full page gets a second page linked behind it. The
// first entries of pages need not ascend along the chain (an early row whose data
// page is full adds its entry to the last page), so every insert reads the whole
// chain before it writes anything.
//
// Reads. A data page's rows are not ordered by time, and a page's time (its entry's
// key) bounds its rows only from below, and only partly: a row goes to the data page
// of the last entry at or before its time in the chosen index page, so a page keeps
// taking later rows while it has room, even after entries for later times were
// added; and a row earlier than the first entry of every index page goes to the data
// page of the first page's smallest entry, whatever that entry's time. So:
//   - every row of a data page named by an entry of an index page other than the
//     first has at least the entry's time (rows reach such a page only when its
//     first entry is at or before their time);
//   - a data page named by an entry of the first index page can hold rows of any
//     time;
//   - no entry bounds a data page's rows from above.
// A time-range read therefore reads the data pages of the first index page and
// those of later pages whose time is not after the range's end, and the caller
// keeps the rows in range. Nothing here assumes that the first entries of the index
// pages ascend along the chain.
//
// Keys are refused before anything is written when shorter than 8 bytes
// (timedatapage::ErrTimeKeyShort) or when their time is 2^63 or more
// (ErrTimeKeyRange): such times read as negative signed numbers, so byte order and
// time order would disagree and the index could not be searched.
//
// Thread-safety: stateless; callers hold the database lock for the pages.
#ifndef VEXA_INDEX_TIME_HANDLER_H_
#define VEXA_INDEX_TIME_HANDLER_H_

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "src/index/registry.h"

namespace vexa::index {

using vexa::ErrTimeKeyRange;

// Declared length of an IndexTimeEntry (8 + 8 + 4); the entries the time index
// writes are key length + 4 bytes instead.
inline constexpr int IndexTimeEntryLen = 20;

// The entry kind registered for IndexTypeTime; DataEntry returns a new
// timedatapage::TimeDataPage.
class IndexTimeEntry : public IEntry {
 public:
  std::unique_ptr<IDateEntry> DataEntry() override;

  int64_t BeginTime = 0;
  int64_t LastTime = 0;
  uint32_t PageID = 0;
};

class TimeIndexHandler : public IndexHandler {
 public:
  // Stores the row in the data page its time selects (see the chain rule above) and
  // adds an index entry when the row opened a new data page. `entryPage` is the
  // chain's first page, 0 for an empty index, which then gets its first page.
  // Returns the chain's first page. Fails with nothing written on a refused key, a
  // key too long for an index page (ErrIndexEntrySize), an index page that cannot be
  // read (its read error), a damaged index page or one whose entries are shorter than
  // 12 bytes (ErrIndexPageDamaged), or a loop in the chain (ErrIndexChainCycle). A
  // data page that cannot take the row is not an error (see above).
  Result<uint32_t> Insert(const page::HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
                          uint64_t pkID, ByteView rowData, int keyLen) override;
  // Insert, telling the data page that took the row (never 0 on success).
  Result<uint32_t> InsertTellingPage(const page::HandleDb& handle, uint32_t& entryPage,
                                     ByteView indexKey, uint64_t pkID, ByteView rowData, int keyLen,
                                     uint32_t& dataPage) override;
  // Refuses what Insert refuses for the key (short, 2^63 or more, an entry too long
  // for a page) and a row too long for a data page; reads nothing.
  Result<void> CheckInsert(const page::HandleDb& handle, uint32_t entryPage, ByteView indexKey,
                           ByteView rowData, int keyLen) override;

  // The worker: DataEntry of the entry kind registered for IndexTypeTime.
  static Result<std::unique_ptr<IDateEntry>> getDataEntry();

  // The data pages the entries name, each once, in chain order and, within a page,
  // in entry order.
  Result<std::vector<uint32_t>> GetDataPageIDs(const page::HandleDb& handle,
                                               uint32_t entryPage) override;
  // Hands over the stored rows (8-byte prefix, then the encoded row) of every data
  // page that can hold a row whose key lies in the range, page by page in chain and
  // entry order, rows in slot order; the caller keeps the rows whose key is in range
  // (the key lies inside the encoded row, where only the table can cut it out). See
  // "Reads" above for the pages that are passed over. `low` and `includeLow` do not
  // narrow the pages; `includeHigh` neither. `reverse` is not offered
  // (ErrNotSupported). A non-empty `high` shorter than 8 bytes is refused
  // (timedatapage::ErrTimeKeyShort).
  Result<void> RangeScan(const page::HandleDb& handle, uint32_t entryPage, ByteView low,
                         ByteView high, bool includeLow, bool includeHigh, bool reverse,
                         ScanFn fn) override;
  // Receives the id of one data page; true to go on, false to stop.
  using PageFn = util::FunctionRef<Result<bool>(uint32_t)>;
  // Calls `fn` with the id of every data page that RangeScan reads for a range
  // ending at `high` (empty: every data page), in the same order, until it returns
  // false or an error (which is returned). `high` as for RangeScan.
  Result<void> VisitPages(const page::HandleDb& handle, uint32_t entryPage, ByteView high,
                          PageFn fn);
  // The stored rows of one data page in slot order.
  Result<std::vector<Bytes>> ReadDataPageRows(const page::HandleDb& handle,
                                              uint32_t pageID) override;
};

// Takes the distinct data pages `pages` out of the time index whose chain starts at
// `entryPage`: their entries leave the chain (index pages left empty are unlinked and
// freed, removeChainEntries), then the data pages are freed. The caller has seen that
// none of their rows is live. Fails as removeChainEntries, with nothing written.
// `entryPage` becomes the chain's first page.
Result<void> DropTimeDataPages(const page::HandleDb& handle, uint32_t& entryPage,
                               std::span<const uint32_t> pages);

// Registers TimeIndexHandler and an IndexTimeEntry for IndexTypeTime.
void RegisterTimeHandler(ComposeType& c);

}  // namespace vexa::index

#endif  // VEXA_INDEX_TIME_HANDLER_H_
