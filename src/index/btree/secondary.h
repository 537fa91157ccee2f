// The secondary B+tree: indexes a column value. Each leaf entry pairs a key (the
// value's bytes) with the primary-key number of the row that holds it; any number of
// entries may share a key, and they keep the order in which they were inserted (a run
// of equal keys may continue across leaves).
//
// Nodes are laid out as described in node.h with IndexType 5 (for indexes of type 3
// too) and EntryLen = keyLen + 8 for the tree's key length:
//   leaf entry:  0 keyLen key | keyLen u64 primary-key number, big-endian
//   inner entry: 0 keyLen separator key | keyLen 4 zero bytes | keyLen+4 u32 child page,
//                big-endian
// Keys compare as unsigned byte strings over keyLen bytes; the primary-key number
// never takes part. An entry is removed from its leaf without merging (node.h).
//
// Errors: "sbt load failed" when a node on the way down cannot be read or is damaged
// (nothing has been written); "sbt parent load failed" when the parent of a split
// node cannot be read (the split halves are saved, the separator is lost);
// ErrEntryLenMismatch when the tree holds entries of another length than `entry`, and
// ErrEntryLenRange for an entry shorter than 8 or longer than MaxEntryLen bytes (both
// before anything is written).
//
// Thread-safety: none; no state between calls. One modification at a time per tree.
#ifndef VEXA_INDEX_BTREE_SECONDARY_H_
#define VEXA_INDEX_BTREE_SECONDARY_H_

#include <cstdint>
#include <span>

#include "src/storage/page.h"
#include "src/util/error.h"
#include "src/util/function_ref.h"

namespace vexa::btree {

using vexa::ErrEntryLenMismatch;
using vexa::ErrEntryLenRange;

// Inserts one leaf entry (key followed by the 8-byte primary-key number) into the
// tree at `rootPID` (0: empty tree, a root leaf is made), after every entry with an
// equal key. Returns the root after the insertion; it changes only when the old root
// splits.
Result<uint32_t> SBTInsert(uint32_t rootPID, std::span<const uint8_t> entry,
                           const page::HandleDb& handle);

// Removes the leaf entry equal to `entry` (key and primary-key number) from the tree
// at `rootPID`; false when the tree holds none. Reads the descent to the first leaf
// that can hold the key and the leaves of its run of equal keys; writes only the
// leaf that held the entry. ErrEntryLenMismatch for an entry of another length than
// the tree's.
Result<bool> SBTRemove(uint32_t rootPID, std::span<const uint8_t> entry,
                       const page::HandleDb& handle);

// What SBTInsert would refuse before writing anything, without writing: an entry
// length out of range (ErrEntryLenRange), a tree of another entry length
// (ErrEntryLenMismatch) or a root that cannot be read ("sbt load failed").
Result<void> SBTCheckEntryLen(const page::HandleDb& handle, uint32_t rootPID, size_t entryLen);

// Builds a tree of `entryLen`-byte leaf entries that `next` hands out in key order
// (equal keys in the order they are to keep), nullptr after the last: full leaves,
// built bottom-up (btBuild, node.h), for an index written afresh (compaction).
// `idle` runs whenever no node is pinned. Returns the root, 0 for no entries;
// ErrEntryLenRange for an entry length SBTInsert refuses, before anything is written.
Result<uint32_t> SBTBuild(const page::HandleDb& handle, size_t entryLen,
                          util::FunctionRef<const uint8_t*()> next, util::FunctionRef<void()> idle);

// Calls `visit` with every leaf entry whose key lies between `low` and `high`, in
// ascending key order (equal keys in insertion order), or all of it backwards with
// `reverse`, until `visit` returns false. A bound is empty (that side open) or
// exactly as long as the tree's keys; ErrEntryLenMismatch otherwise. Reads one
// descent and then each leaf once.
Result<void> SBTScan(const page::HandleDb& handle, uint32_t rootPID, std::span<const uint8_t> low,
                     std::span<const uint8_t> high, bool includeLow, bool includeHigh, bool reverse,
                     util::FunctionRef<bool(std::span<const uint8_t>)> visit);

}  // namespace vexa::btree

#endif  // VEXA_INDEX_BTREE_SECONDARY_H_
