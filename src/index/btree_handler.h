// BTreeHandler: the index handler of IndexTypeStr (3) and IndexTypeBTree (5), which
// behave identically. It keeps a secondary index: one entry in a secondary B+tree per
// inserted row, pairing the row's key with its primary-key number. It stores no row
// data. The index's entry page is the tree's root, 0 while the index is empty.
//
// Entry handed to the tree (keyLen + 8 bytes):
//   0       keyLen  the first keyLen bytes of indexKey, zero bytes where it is shorter
//   keyLen  8       pkID, big-endian
// A tree whose entries have another length (the index's first column was dropped and
// revived with another type) refuses the insert with btree::ErrEntryLenMismatch
// before anything is written; a keyLen below 0 or past the tree's longest entry is
// refused with btree::ErrEntryLenRange.
//
// Thread-safety: the handler holds no state. The index catalog inserts one row at a
// time per table.
#ifndef VEXA_INDEX_BTREE_HANDLER_H_
#define VEXA_INDEX_BTREE_HANDLER_H_

#include <cstdint>

#include "src/index/registry.h"

namespace vexa::index {

class BTreeHandler : public IndexHandler {
 public:
  // Indexes `pkID` under the first `keyLen` bytes of `indexKey`; `rowData` is not
  // read. On success `entryPage` is the tree's root after the insertion and the
  // result is that root. On failure `entryPage` keeps its value.
  Result<uint32_t> Insert(const page::HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
                          uint64_t pkID, ByteView rowData, int keyLen) override;
  // Refuses the keyLen that Insert refuses: out of range, or another entry length
  // than the tree's (read from its root).
  Result<void> CheckInsert(const page::HandleDb& handle, uint32_t entryPage, ByteView indexKey,
                           ByteView rowData, int keyLen) override;

  // A secondary index has no data pages: always an empty list.
  Result<std::vector<uint32_t>> GetDataPageIDs(const page::HandleDb& handle,
                                               uint32_t entryPage) override;
  // The entries (key, then the 8-byte big-endian primary key) whose keys lie between
  // `low` and `high`, in key order and, among equal keys, in insertion order
  // (backwards with `reverse`). A bound must be empty or exactly as long as the
  // tree's keys (btree::ErrEntryLenMismatch otherwise). Reads one descent and each
  // leaf in the range once.
  Result<void> RangeScan(const page::HandleDb& handle, uint32_t entryPage, ByteView low,
                         ByteView high, bool includeLow, bool includeHigh, bool reverse,
                         ScanFn fn) override;
  // The first entry (in insertion order) of the key made of the first `keyLen` bytes
  // of `key`, zero-filled as Insert does, or none.
  Result<std::optional<Bytes>> Search(const page::HandleDb& handle, uint32_t entryPage,
                                      ByteView key, int keyLen) override;
  // Removes the entry Insert made for `pkID` under `indexKey` (btree::SBTRemove).
  Result<bool> Delete(const page::HandleDb& handle, uint32_t entryPage, ByteView indexKey,
                      uint64_t pkID, int keyLen) override;
};

// Registers one shared BTreeHandler for IndexTypeStr and IndexTypeBTree.
void RegisterBTreeHandler(ComposeType& c);

}  // namespace vexa::index

#endif  // VEXA_INDEX_BTREE_HANDLER_H_
