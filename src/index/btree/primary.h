// The primary-key B+tree: maps every primary key of a table to the data page that
// holds the row with that key.
//
// Keys are 8 bytes (the primary handler passes the row's primary-key number
// big-endian, so byte order is numeric order); keys shorter than 8 bytes are
// zero-filled and longer ones cut. Nodes are laid out as described in node.h with
// IndexType 2 and 12-byte entries:
//   0  8   key: in a leaf the row's primary key, in an inner node the separator
//   8  u32 page number, big-endian: in a leaf the data page holding the row, in an
//          inner node the child node
// Keys within the leaves are distinct. The tree supports insertion, lookup and
// re-pointing a key to another data page (a row moved by an update), and removing
// the entries of a data page that is freed (BTreePKRemove). A deleted row keeps its
// entry, naming the page of its marked slot, until that page is freed; nodes are
// never merged, and a leaf left empty is freed (node.h).
//
// Errors: "load failed" when a node on the way down cannot be read or is damaged
// (nothing has been written); "parent load failed" when the parent of a split node
// cannot be read (the split halves are saved, the separator is lost).
//
// Thread-safety: none; no state between calls. One modification at a time per tree.
#ifndef VEXA_INDEX_BTREE_PRIMARY_H_
#define VEXA_INDEX_BTREE_PRIMARY_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "src/index/btree/node.h"
#include "src/storage/page.h"
#include "src/util/error.h"
#include "src/util/function_ref.h"

namespace vexa::btree {

inline constexpr uint16_t PKEntryLen = 12;

struct PKInsertResult {
  uint32_t root = 0;      // the root after the call
  uint32_t existing = 0;  // the data page stored with the key when it was present
  bool found = false;     // the key was present; the tree was not changed
};

// Records `key` with data page `dpID` in the tree at `rootPID` (0: empty tree, a
// root leaf is made). A key already present is left as it is and reported with its
// data page. The root changes only when the old root splits.
Result<PKInsertResult> BTreePKInsert(uint32_t rootPID, std::span<const uint8_t> key, uint32_t dpID,
                                     const page::HandleDb& handle);

// BTreePKInsert for a row that still has to be stored: after descending to the leaf
// that `key` routes to, calls `pickDataPage` with the data page named by that leaf's
// last entry (0 for an empty tree or leaf), which stores the row and returns the page
// it went to; then records that page under `key`. The tree is descended once; when a
// node cannot be read, or the key is present (reported as by BTreePKInsert), the row
// is not stored; when `pickDataPage` fails, its error is returned.
Result<PKInsertResult> BTreePKInsertRow(uint32_t rootPID, std::span<const uint8_t> key,
                                        const page::HandleDb& handle,
                                        util::FunctionRef<Result<uint32_t>(uint32_t)> pickDataPage);

// Moves the row of `key` (present in the tree) to a data page chosen as for
// BTreePKInsertRow: descends once, calls `pickDataPage` with the data page named by
// the leaf's last entry, which stores the row and returns its page, and records that
// page under `key`. False (nothing stored) when the tree does not hold `key`.
Result<bool> BTreePKMoveRow(uint32_t rootPID, std::span<const uint8_t> key,
                            const page::HandleDb& handle,
                            util::FunctionRef<Result<uint32_t>(uint32_t)> pickDataPage);

// The data page named by the last entry of the leaf that `key` routes to, when a row
// of `rowSize` still fits in it (DataPage::IsFull is false). None when the tree is
// empty, the leaf has no entries, the page is full, or a page cannot be read.
std::optional<uint32_t> FindLastLeafDP(const page::HandleDb& handle, uint32_t rootPID,
                                       uint32_t rowSize, std::span<const uint8_t> key);

// Calls `visit` with every leaf entry (8-byte key, 4-byte big-endian data page)
// whose key lies between `low` and `high` (each 8 bytes, zero-filled or cut like
// keys; empty: that side open), in ascending key order or descending with
// `reverse`, until `visit` returns false. Reads one descent and then each leaf once.
Result<void> BTreePKScan(const page::HandleDb& handle, uint32_t rootPID,
                         std::span<const uint8_t> low, std::span<const uint8_t> high,
                         bool includeLow, bool includeHigh, bool reverse,
                         util::FunctionRef<bool(const uint8_t*)> visit);

// Removes the entry of `key` when it names data page `dpID` (a page being freed),
// freeing the leaf when that empties it (btFreeEmptyLeaf). False when the tree holds
// no such entry. The root stays the root.
Result<bool> BTreePKRemove(const page::HandleDb& handle, uint32_t rootPID,
                           std::span<const uint8_t> key, uint32_t dpID);

// Builds a tree from leaf entries (8-byte key, 4-byte big-endian data page) that
// `next` hands out in ascending key order, nullptr after the last: full leaves,
// built bottom-up (btBuild, node.h), for a table written afresh (compaction). `idle`
// runs whenever no node is pinned. Returns the root, 0 for no entries.
uint32_t BTreePKBuild(const page::HandleDb& handle, util::FunctionRef<const uint8_t*()> next,
                      util::FunctionRef<void()> idle);

// The data page recorded for `key`, or none when the key is not in the tree.
Result<std::optional<uint32_t>> BTreePKFind(const page::HandleDb& handle, uint32_t rootPID,
                                            std::span<const uint8_t> key);

// Finds keys' data pages as BTreePKFind does, keeping the nodes of its last descent
// pinned with the range of keys that route to each: a lookup starts from the
// deepest of them whose range holds its key, so keys asked for in ascending order
// (or near each other) mostly skip the upper levels, and keys of one leaf read no
// node at all. Used for one read under the database lock; errors as BTreePKFind's.
class PKFinder {
 public:
  PKFinder(const page::HandleDb& handle, uint32_t rootPID) : handle_(handle), root_(rootPID) {}

  // The data page recorded for the 8-byte key `key`, or none.
  Result<std::optional<uint32_t>> Find(std::span<const uint8_t, 8> key);

 private:
  // A node of the last descent and the keys that route to it: [low, high), or from
  // `low` on when `last` (the rightmost node of its level under the levels above).
  struct Level {
    btNode node;
    uint64_t low = 0;
    uint64_t high = 0;
    bool last = true;
    bool holds(uint64_t k) const { return k >= low && (last || k < high); }
  };
  // Levels kept; a deeper tree (none in practice) is descended from the root.
  static constexpr int kLevels = 8;

  // Descends from the deepest held level whose range holds `k` to its leaf; false
  // when a node cannot be read or used, or the tree is deeper than kLevels.
  bool descend(uint64_t k);

  const page::HandleDb& handle_;
  uint32_t root_;
  std::array<Level, kLevels> levels_;
  int depth_ = 0;  // levels held, the root first and a leaf last
};

}  // namespace vexa::btree

#endif  // VEXA_INDEX_BTREE_PRIMARY_H_
