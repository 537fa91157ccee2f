// PrimaryHandler: the index handler of IndexTypePrimary. It stores every row of a
// table: the row, prefixed with its 8-byte big-endian primary key, is appended to a
// data page, and the primary-key tree records which data page holds that key. The
// index's entry page is the tree's root, 0 while the table has no rows.
//
// A row goes to the data page named by the last entry of the leaf that its key
// routes to (with ascending keys, the last data page) when it fits there, otherwise
// to a new data page. A row whose stored form (8 + row bytes) cannot fit even an
// empty data page is refused with datapage::ErrRowTooLarge, and a primary key the
// tree already holds with ErrPrimaryKeyExists, both before anything is allocated or
// written: a key names one row, and a row the tree could not name would be stored
// where no read finds it.
//
// Delete marks the row's slot deleted (data_page.h) and keeps its tree entry, which
// still names that page: the entry then stands for a deleted key. When the page is
// left without a live row it is freed, and the entries naming it leave the tree
// (freeIfDead): a key the tree no longer holds was deleted. Update overwrites
// the row in place when the new row has the old one's length; otherwise it marks the
// old slot, stores the new row as an insert of its key would (the last data page of
// the key's leaf when it fits, else a new one) and re-points the key's entry there.
//
// Reads. The records of this kind are stored rows: the 8-byte big-endian primary key
// followed by the encoded row. The tree is the authority on which row a key names:
// a read looks the key's row up in the data page its leaf entry names (the first
// live row with that key there), so a second row stored under a key (which a file
// written before duplicates were refused may hold) is never returned. A key whose
// page holds only a marked slot of it is a deleted row: reads pass it over.
// A leaf entry whose data page holds no row of its key, or a page that is not a
// data page, ends a read with datapage::ErrDamagedPage.
//
// Thread-safety: the handler holds no state. The index catalog inserts one row at a
// time per table.
#ifndef VEXA_INDEX_PRIMARY_HANDLER_H_
#define VEXA_INDEX_PRIMARY_HANDLER_H_

#include <cstdint>

#include <optional>

#include "src/index/btree/primary.h"
#include "src/index/datapage/data_page.h"
#include "src/index/registry.h"

namespace vexa::index {

// The primary key of an insert is one the tree already holds.
using vexa::ErrPrimaryKeyExists;

class PrimaryHandler : public IndexHandler {
 public:
  // Stores `rowData` under `pkID`; `indexKey` and `keyLen` play no part. On success
  // `entryPage` is the tree's root after the insertion and the result is that root.
  // On failure `entryPage` keeps its value.
  Result<uint32_t> Insert(const page::HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
                          uint64_t pkID, ByteView rowData, int keyLen) override;
  // Refuses a row too long for a data page; reads nothing.
  Result<void> CheckInsert(const page::HandleDb& handle, uint32_t entryPage, ByteView indexKey,
                           ByteView rowData, int keyLen) override;

  // The data pages named by the tree's leaves, each once, in key order.
  Result<std::vector<uint32_t>> GetDataPageIDs(const page::HandleDb& handle,
                                               uint32_t entryPage) override;
  // The stored rows whose primary keys lie between `low` and `high` (8-byte
  // big-endian keys). Reads one descent, each leaf in the range once and each data
  // page once while its rows' keys are contiguous, as ascending keys make them.
  Result<void> RangeScan(const page::HandleDb& handle, uint32_t entryPage, ByteView low,
                         ByteView high, bool includeLow, bool includeHigh, bool reverse,
                         ScanFn fn) override;
  // RangeScan that asks `pause` before it reads another data page; true stops the
  // scan there (a read taken up again after the last key it got then reads each data
  // page once).
  static Result<void> ScanRows(const page::HandleDb& handle, uint32_t entryPage, ByteView low,
                               ByteView high, bool includeLow, bool includeHigh, bool reverse,
                               util::FunctionRef<bool()> pause, ScanFn fn);
  // The stored rows of one data page in slot order.
  Result<std::vector<Bytes>> ReadDataPageRows(const page::HandleDb& handle,
                                              uint32_t pageID) override;
  // The stored row of primary key `key` (8 bytes, big-endian; `keyLen` plays no
  // part): one descent and one data page. None for a deleted row.
  Result<std::optional<Bytes>> Search(const page::HandleDb& handle, uint32_t entryPage,
                                      ByteView key, int keyLen) override;
  // Marks the live row of `pkID` deleted; `indexKey` and `keyLen` play no part.
  Result<bool> Delete(const page::HandleDb& handle, uint32_t entryPage, ByteView indexKey,
                      uint64_t pkID, int keyLen) override;
  // Replaces the live row of `pkID` (see above). A row too long for a data page is
  // refused (datapage::ErrRowTooLarge) before anything is written.
  Result<bool> Update(const page::HandleDb& handle, uint32_t& entryPage, uint64_t pkID,
                      ByteView rowData) override;
};

// Stores one prepared row `storeRowData` (which begins with its key) under the 8-byte
// key `indexKey`. `entryPage` is in/out as for Insert.
Result<uint32_t> insertPrebuilt(const page::HandleDb& handle, uint32_t& entryPage,
                                ByteView indexKey, ByteView storeRowData);

// The live row of one primary key, found for a change: its data page, pinned, and
// its slot there (datapage::DataPage::LiveSlot). Changing it through ReplaceKeyRow
// or DeleteKeyRow reads the tree and the page no second time, and notes for undo
// only the bytes that change.
struct KeyRow {
  datapage::DataPage page;
  uint32_t slot = 0;
  // The stored row: the 8-byte key, then the row; a view into the pinned frame,
  // valid until the row is changed or the KeyRow dropped.
  ByteView Stored() const { return page.SlotRow(slot); }
};
// The live row of `pkID` in the tree at `entryPage`: one descent and a walk of the
// data page's slots up to the row. None when the tree has no entry of the key or
// its row was deleted; datapage::ErrDamagedPage when the entry names a page that is
// not a data page or holds no row of the key.
Result<std::optional<KeyRow>> FindKeyRow(const page::HandleDb& handle, uint32_t entryPage,
                                         uint64_t pkID);
// Replaces the row of `at` with `rowData`, its key kept: in place when it keeps its
// length (the bytes that differ are written), otherwise as PrimaryHandler::Update
// moves a row. False when the tree lost the key meanwhile; datapage::ErrRowTooLarge
// before anything is written.
Result<bool> ReplaceKeyRow(const page::HandleDb& handle, uint32_t entryPage, KeyRow at,
                           ByteView rowData);
// Marks the row of `at` deleted (its slot's length word). Every delete by key ends
// here (Table::DeleteRow and PrimaryHandler::Delete): what a delete does to the page
// beyond the mark belongs here too.
Result<void> DeleteKeyRow(const page::HandleDb& handle, uint32_t entryPage, KeyRow at);

// Reads stored rows by primary key, as Search does but without copying them. The
// tree is searched through a btree::PKFinder (keys in ascending order mostly skip
// the descent); the data page of the last row found stays pinned, and a key whose
// row it holds is looked up there: the first lookup in a page walks its slots only
// up to the row, a second one lists the page's rows once (datapage::PageRows), so
// keys whose rows share a page (ascending keys mostly do) read it once. A view Find
// returns stays valid until the next Find or the reader's end. Used under the
// database lock for one read.
class PrimaryRowReader {
 public:
  PrimaryRowReader(const page::HandleDb& handle, uint32_t entryPage)
      : handle_(handle), finder_(handle, entryPage) {}

  // The stored row of `pk` (8-byte prefix first), or none when the tree has no entry
  // of it or its row was deleted. datapage::ErrDamagedPage when the page the entry
  // names is not a data page, its slots are damaged, or it holds no row of the key.
  Result<std::optional<ByteView>> Find(uint64_t pk);

 private:
  const page::HandleDb& handle_;
  btree::PKFinder finder_;
  std::optional<datapage::DataPage> page_;  // the page of the last row found
  std::optional<datapage::PageRows> rows_;  // or its rows, once listed
};

// Frees data page `dp` of the primary tree at `entryPage` when none of its slots is
// live any more: the tree's entries that name it leave (leaves left empty are freed,
// node.h) and the page goes to the free list at the next commit. Nothing happens
// while a live row remains. Fails with the page's ErrDamagedPage or a tree node's
// error; the caller's change is then undone whole.
Result<void> freeIfDead(const page::HandleDb& handle, uint32_t entryPage, datapage::DataPage& dp);

// Registers PrimaryHandler for IndexTypePrimary.
void RegisterPrimaryHandler(ComposeType& c);

}  // namespace vexa::index

#endif  // VEXA_INDEX_PRIMARY_HANDLER_H_
