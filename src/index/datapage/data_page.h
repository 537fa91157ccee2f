// DataPage: one page of whole stored rows, appended back to back.
//
// The primary index keeps every row of a table in data pages, and the time index
// keeps its rows in them too. The page also tracks the smallest and largest 8-byte
// row key it holds.
//
// Page format (header integers little-endian, key bounds big-endian):
//   0  u8   Type      2 (page::DataIndex)
//   1  3    reserved  zero
//   4  u32  PageID    the page's own id
//   8  u32  PrePage   zero (data pages are not chained)
//   12 u32  NextPage  zero
//   16 u32  UseSize   data end: offset of the first free byte, 40 in an empty page
//   20 u32  row count
//   24 u64  min key   smallest row key stored (unsigned, big-endian)
//   32 u64  max key   largest row key stored (unsigned, big-endian)
//   40 ...  row slots back to back up to the data end
// A row slot is a u32 little-endian length word followed by the row: bits 0-30 are
// the row's length L, bit 31 (DeletedFlag) marks a deleted row, whose L bytes stay
// where they are (dead bytes) and are never read as a row again. The row count
// counts slots, marked ones included, and the key bounds cover them too: marking
// changes only the length word. The row key is the first 8 bytes of a row as an
// unsigned big-endian number; rows shorter than 8 bytes have none. Bytes past the
// data end are zero in a page made by New and only appended to.
//
// Rows are appended, marked deleted, or overwritten in place by a row of the same
// length (an update that keeps the row's length); a page never reorders or compacts
// its slots.
//
// A DataPage is the in-memory handle of one page, used for one operation and then
// dropped: the page's pinned frame (page.h), read and changed in place, and working
// copies `count` and `dataEnd` of offsets 20 and 16, which reach the frame only in
// Save. A loaded page is pinned for reading; the first AppendRow or Save makes the
// pin writable, which is the page's save. A new page is written (zeroed, then its
// header) in New.
//
// Thread-safety: none; callers hold the database lock. Two handles on one page share
// its frame.
#ifndef VEXA_INDEX_DATAPAGE_DATA_PAGE_H_
#define VEXA_INDEX_DATAPAGE_DATA_PAGE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/storage/page.h"
#include "src/util/error.h"
#include "src/util/function_ref.h"

namespace vexa::datapage {

inline constexpr uint32_t PageSize = page::PageSize;
inline constexpr uint32_t HdrSize = 40;
// Deletion mark for a slot's length word (row lengths never reach 2^31).
inline constexpr uint32_t DeletedFlag = 0x80000000;
// The longest row an empty page can take: its slot ends exactly at the page end.
inline constexpr uint32_t MaxRowLen = PageSize - HdrSize - 4;

// The indexes that hold rows store each behind an 8-byte prefix (its key).
inline constexpr uint32_t StoredRowPrefixLen = 8;
// Whether an encoded row of `rowLen` bytes, behind its prefix, fits an empty page.
inline bool StoredRowFits(size_t rowLen) { return rowLen <= MaxRowLen - StoredRowPrefixLen; }

// A row whose slot does not fit between the data end and the end of the page.
using vexa::ErrRowTooLarge;
// A data end outside the page, or a slot that runs past the data end.
using vexa::ErrDamagedPage;

class DataPage {
 public:
  // Allocates a page through NewPage and returns a handle on its fresh frame: an
  // empty page (Type 2, PageID, UseSize 40), zeros after the header.
  static DataPage New(const page::HandleDb& handle);
  // Pins page `pageID` for reading. Fails exactly when a read of the page fails,
  // with its error. The page type is not verified.
  static Result<DataPage> Load(const page::HandleDb& handle, uint32_t pageID);

  DataPage(DataPage&&) = default;
  DataPage& operator=(DataPage&&) = default;

  // Saves the page: writes the data end and the row count into the frame, which is
  // marked dirty even when nothing else changed.
  void Save();

  // True when a slot for a row of `rowSize` bytes does not fit: dataEnd + 4 + rowSize
  // >= PageSize in unsigned 32-bit arithmetic. A slot that would end exactly at the
  // page end counts as not fitting.
  bool IsFull(uint32_t rowSize) const { return dataEnd_ + 4 + rowSize >= PageSize; }

  // Appends one slot holding `storeRow` and updates the key bounds. Refuses, leaving
  // the page as it was (and not saved), a row whose slot would pass the end of the
  // page (ErrRowTooLarge) and a page whose data end lies outside it (ErrDamagedPage).
  Result<void> AppendRow(std::span<const uint8_t> storeRow) { return AppendRow(storeRow, {}); }
  // Appends one slot holding `head` followed by `tail`, as if they were one row.
  Result<void> AppendRow(std::span<const uint8_t> head, std::span<const uint8_t> tail);

  // The live stored rows (slots not marked deleted) in slot order, as views into the
  // page's frame. Fails with ErrDamagedPage when a slot runs past the data end or the
  // data end past the page.
  Result<std::vector<std::span<const uint8_t>>> Rows() const;
  // One slot: its row (a view into the frame) and whether it is marked deleted.
  struct Slot {
    std::span<const uint8_t> row;
    bool deleted = false;
  };
  // Every slot in slot order, marked ones included. Fails as Rows.
  Result<std::vector<Slot>> Slots() const;
  // Calls `fn` with every slot in slot order until it returns false. Fails as Rows,
  // after the slots before the damage were visited.
  Result<void> VisitSlots(util::FunctionRef<bool(const Slot&)> fn) const;

  // What FindRow found: the first live row (in slot order) whose 8-byte key equals
  // the one asked for, a view into the frame; and, when there is none, whether a slot
  // marked deleted holds a row of that key (a deleted row, as opposed to a key the
  // page never held).
  struct KeyedRow {
    std::optional<std::span<const uint8_t>> row;
    bool deleted = false;
  };
  // Looks the row of the 8-byte key at `key` up: walks the slots from the first and
  // stops at the first live row of the key, so a lookup reads only the slots before
  // its row. ErrDamagedPage when a slot walked runs past the data end or the data end
  // past the page.
  Result<KeyedRow> FindRow(const uint8_t* key) const;

  // Whether some slot is live (not marked deleted); stops at the first. Fails as
  // Rows.
  Result<bool> HasLiveRow() const;
  // Marks deleted the first live slot whose row begins with the 8 bytes at `key`.
  // False when no live slot does (nothing changes). ErrDamagedPage as Rows.
  Result<bool> MarkRow(const uint8_t* key);
  // Marks deleted every live slot whose row `pred` accepts; returns how many.
  // ErrDamagedPage as Rows, before anything is marked.
  Result<uint32_t> MarkRows(util::FunctionRef<bool(std::span<const uint8_t>)> pred);
  // Overwrites the row of the first live slot that begins with the 8 bytes at `key`
  // with `head` followed by `tail`, when they are exactly as long as that row. False
  // when no live slot holds the key or the lengths differ (nothing changes).
  Result<bool> ReplaceRow(const uint8_t* key, std::span<const uint8_t> head,
                          std::span<const uint8_t> tail);

  // Changes of one slot found once. A slot is named by the offset of its length word,
  // as LiveSlot returns it; each change promises the cache only the bytes it writes
  // (page::Change), so an undo journal keeps those bytes, not the page.
  //
  // The offset of the first live slot whose row begins with the 8 bytes at `key`;
  // none when no live slot does. ErrDamagedPage as Rows.
  Result<std::optional<uint32_t>> LiveSlot(const uint8_t* key) const { return findLive(key); }
  // The row of the slot at `slot`, a view into the frame.
  std::span<const uint8_t> SlotRow(uint32_t slot) const;
  // Marks the slot at `slot` deleted: its length word is all that changes.
  void MarkSlot(uint32_t slot);
  // Overwrites the row of the slot at `slot` with `head` followed by `tail` when they
  // are exactly as long as it; false otherwise (nothing changes). Only the bytes from
  // the first to the last that differ are written; a row given unchanged leaves the
  // page as it is, not saved.
  bool ReplaceSlot(uint32_t slot, std::span<const uint8_t> head, std::span<const uint8_t> tail);

  uint32_t PageID() const { return pageID_; }
  uint32_t Count() const { return count_; }
  uint32_t DataEnd() const { return dataEnd_; }
  uint64_t MinKey() const { return getMin(); }
  uint64_t MaxKey() const { return getMax(); }
  // The page's bytes (Save refreshes offsets 16 and 20 from the working copies).
  std::span<const uint8_t> Image() const { return page_.bytes(); }

 private:
  DataPage(uint32_t pageID, page::PageRef page);
  // Calls `fn(offset, length word)` for every slot in slot order until it returns
  // false; ErrDamagedPage when a slot runs past the data end.
  Result<void> walkSlots(util::FunctionRef<bool(uint32_t, uint32_t)> fn) const;
  // The offset of the first live slot whose row begins with the 8 bytes at `key`.
  Result<std::optional<uint32_t>> findLive(const uint8_t* key) const;
  void updateMinMax(uint8_t* img, const uint8_t* row, uint32_t len);
  uint64_t getMin() const;
  uint64_t getMax() const;

  uint32_t pageID_;
  page::PageRef page_;
  uint32_t count_ = 0;
  uint32_t dataEnd_ = HdrSize;
};

// The live rows of one data page, read once for lookups by row key. Load checks that
// the page is a data page (Type 2) whose slots lie within its data end. When the
// live rows' keys strictly ascend in slot order (as the primary index writes them)
// Find first tries the row after the one it found last (a key-ordered read asks for
// them in turn), then searches by halving; otherwise it walks the slots. A PageRows
// is used by one read at a time.
class PageRows {
 public:
  // Reads page `pageID`. Fails with the read error, or with ErrDamagedPage (naming
  // the page) when it is not a data page or its slots are damaged.
  static Result<PageRows> Load(const page::HandleDb& handle, uint32_t pageID);
  // The same over a page already loaded.
  static Result<PageRows> Of(DataPage dp);

  PageRows(PageRows&&) = default;
  PageRows& operator=(PageRows&&) = default;

  // The first live row (in slot order) whose 8-byte key equals the 8 bytes at `key`.
  std::optional<std::span<const uint8_t>> Find(const uint8_t* key) const;
  // True when a slot marked deleted holds a row of that key: a key whose row was
  // deleted, as opposed to one the page never held.
  bool HoldsDeleted(const uint8_t* key) const;
  // The rows in slot order, as views into the page's frame.
  const std::vector<std::span<const uint8_t>>& Rows() const { return rows_; }
  uint32_t PageID() const { return page_.PageID(); }

 private:
  explicit PageRows(DataPage page) : page_(std::move(page)) {}

  DataPage page_;
  std::vector<std::span<const uint8_t>> rows_;
  std::vector<uint64_t> deletedKeys_;  // keys of the marked slots
  bool ascending_ = true;              // every row has a key and keys strictly ascend
  mutable size_t next_ = 0;            // the row after the one Find found last
};

// The rows of data page `pageID` in slot order, as copies. Fails as PageRows::Load.
Result<std::vector<std::vector<uint8_t>>> ReadRows(const page::HandleDb& handle, uint32_t pageID);

}  // namespace vexa::datapage

#endif  // VEXA_INDEX_DATAPAGE_DATA_PAGE_H_
