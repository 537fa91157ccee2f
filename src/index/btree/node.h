// B+tree nodes and the node operations that the primary-key tree and the secondary
// trees share.
//
// Node page format (an IndexHead followed by entries; header fields little-endian):
//   0  u8   Type       5 (page::IndexDataIndex)
//   4  u32  PageID     the node's own page
//   8  u32  PrePage    leaf: previous leaf in key order, 0 for the first; inner: 0
//   12 u32  NextPage   leaf: next leaf in key order, 0 for the last; inner: 0
//   16 u32  UseSize    32 + EntryLen * Count
//   20 u8   IndexType  2 in the primary-key tree, 5 in every secondary tree
//   22 u16  EntryLen   length of every entry of the tree
//   24 u32  Count      number of entries
//   28 u8   IsLeaf     1 for a leaf, 0 for an inner node
//   32 ...  Count entries, ascending by key
// An inner entry is a separator key in its first EntryLen - 4 bytes and the child's
// page number (big-endian) in its last 4. A separator is the first key of the
// child's subtree when the entry was written (zero-padded to EntryLen - 4 bytes); a
// key below the first separator routes to the first child. Leaf entries are defined
// by each tree; both order entries by their first keyLen bytes as unsigned bytes.
// All leaves are at the same depth; leaves are linked to their neighbours. Removing
// a leaf entry neither merges nor rebalances: a leaf may be under-full, and the
// separators above it stay as they are (they still bound what the subtree can hold).
// A leaf left empty by a delete is freed (btFreeEmptyLeaf): unlinked from its
// neighbours and taken out of its parent; an inner node that loses its last entry is
// freed the same way, and a root that loses its last entry becomes an empty leaf.
// The root is never freed. Bytes of the entry area past Count entries are not
// meaningful (after a split the left node keeps its former content there).
//
// Nodes are pinned afresh for every operation (page.h) and changed in place: a node
// is made writable (its save) right before its first change, once every check that
// can refuse the change has passed. A node whose EntryLen, Count or UseSize does not
// fit its page, or a descent deeper than MaxDepth (which only a cycle of child links
// can cause), ends the operation with an error in the tree's "load failed" style;
// nothing is read or written outside a page.
//
// Thread-safety: none. The functions keep no state between calls; one modification
// at a time per tree is the caller's duty.
#ifndef VEXA_INDEX_BTREE_NODE_H_
#define VEXA_INDEX_BTREE_NODE_H_

#include <array>
#include <cstdint>
#include <cstring>

#include "src/storage/page.h"
#include "src/util/endian.h"
#include "src/util/error.h"
#include "src/util/function_ref.h"

namespace vexa::btree {

// No real tree comes near this depth: every node but the root keeps at least two
// children, so 2^32 pages make at most 33 levels.
inline constexpr int MaxDepth = 64;
// The longest entry a tree takes: four entries fit a node at the lowest fill factor
// (50%), so every split leaves at least two entries on each side.
inline constexpr uint32_t MaxEntryLen = (page::PageSize / 2 - page::IndexHeadSize) / 4;

// One node: its page, pinned. The setters and mentry change the page in place and
// need a writable pin (edit).
struct btNode {
  page::PageRef ref;

  const uint8_t* data() const { return ref.data(); }
  // Makes the pin writable: the node's save.
  void edit() { ref.MakeWritable(); }
  // The same for a change of the header and of the entries from byte `off` on.
  void editFrom(uint32_t off) { ref.MakeWritable(page::Change::Tail(off)); }
  // The same for a change of the header alone.
  void editHead() { ref.MakeWritable(page::Change::Head()); }
  // The same for a change of the header and of the `len` bytes at `off`.
  void editRange(uint32_t off, uint32_t len) { ref.MakeWritable(page::Change::Range(off, len)); }
  uint32_t pageID() const { return util::LoadLE32(data() + 4); }
  uint32_t prePage() const { return util::LoadLE32(data() + 8); }
  void setPrePage(uint32_t v) { util::StoreLE32(ref.mut() + 8, v); }
  uint32_t nextPage() const { return page::NextPageOf(data()); }
  void setNextPage(uint32_t v) { page::SetNextPage(ref.mut(), v); }
  uint32_t useSize() const { return page::UseSizeOf(data()); }
  uint16_t entryLen() const { return util::LoadLE16(data() + 22); }
  uint32_t count() const { return util::LoadLE32(data() + 24); }
  bool isLeaf() const { return data()[28] == 1; }
  // Sets Count and the matching UseSize for entries of `el` bytes.
  void setCount(uint32_t n, uint32_t el) {
    util::StoreLE32(ref.mut() + 24, n);
    page::SetUseSize(ref.mut(), page::IndexHeadSize + n * el);
  }
  // Entry i of a node whose entries are `el` bytes long; mentry to change it.
  const uint8_t* entry(uint32_t i, uint32_t el) const {
    return data() + page::IndexHeadSize + size_t{i} * el;
  }
  uint8_t* mentry(uint32_t i, uint32_t el) {
    return ref.mut() + page::IndexHeadSize + size_t{i} * el;
  }
};

// The child page of an inner entry of `el` bytes (its last 4 bytes, big-endian).
inline uint32_t btPID(const uint8_t* e, uint32_t el) { return util::LoadBE32(e + el - 4); }
inline void btSetPID(uint8_t* e, uint32_t el, uint32_t pid) { util::StoreBE32(e + el - 4, pid); }

// One inner node passed on the way down and the index of the entry followed.
struct btPathEntry {
  uint32_t nodePID;
  int childIdx;
};

// The inner nodes from the root to the parent of a leaf.
struct btPath {
  std::array<btPathEntry, MaxDepth> e;
  int n = 0;
};

// What sets one tree kind apart from the other.
struct btTree {
  const page::HandleDb& handle;
  uint8_t indexType;             // IndexType written into new nodes
  uint16_t entryLen;             // length of every entry of the tree
  uint16_t keyLen;               // leading bytes of an entry that order it
  bool keepEqualRunsLeft;        // a leaf split moves past a run of equal keys
  const char* loadFailed;        // text when a node on the way down cannot be used
  const char* parentLoadFailed;  // text when the parent of a split node cannot be used
  // Returned when the root's EntryLen differs from entryLen; nullptr: a damaged node.
  const ErrorDef* rootLenMismatch;

  uint32_t sepLen() const { return entryLen - 4u; }
  // Unsigned byte order; an 8-byte key (the primary tree's) compares as one
  // big-endian number, which is the same order.
  int cmp(const uint8_t* a, const uint8_t* b) const {
    if (keyLen == 8) {
      const uint64_t x = util::LoadBE64(a), y = util::LoadBE64(b);
      return (x > y) - (x < y);
    }
    return std::memcmp(a, b, keyLen);
  }
};

// Pins page `pid` for reading into `n` (releasing the page `n` held). False for page
// 0 or a read error (`n` then keeps its page).
bool btLoad(const page::HandleDb& handle, uint32_t pid, btNode& n);
// A fresh empty node of tree `t` on a new page (allocated here, or `pid`), writable.
btNode btNew(const btTree& t, bool isLeaf);
btNode btNewAt(const btTree& t, uint32_t pid, bool isLeaf);
// True when `n` is usable as a node of `t`: its EntryLen is the tree's, UseSize and
// Count agree and fit the page, and an inner node has at least one entry and room
// for one more.
bool btValid(const btTree& t, const btNode& n);

// The last entry whose key is <= key, or 0 when every key is greater (binary search).
uint32_t btChildIdx(const btTree& t, const btNode& n, const uint8_t* key);
// The first entry whose key is >= key (Count when none).
uint32_t btLowerBound(const btTree& t, const btNode& n, const uint8_t* key);
// The first entry whose key is > key (Count when none).
uint32_t btUpperBound(const btTree& t, const btNode& n, const uint8_t* key);
// Moves entries pos.. of writable `n` one place up and writes `entry` at pos; Count
// and UseSize + 1.
void btInsEntry(const btTree& t, btNode& n, const uint8_t* entry, uint32_t pos);
// Removes entry pos of writable `n`, moving the later entries one place down; Count
// and UseSize - 1.
void btDelEntry(const btTree& t, btNode& n, uint32_t pos);
// Follows first children from `nodePID` to a leaf and writes the key of its first
// entry, zero-padded to sepLen() bytes, to `out`; an empty leaf (every entry removed)
// gives the zero key, which bounds every key of the subtree from below. False when
// a node cannot be read or is damaged.
bool btLeftmostKey(const btTree& t, uint32_t nodePID, uint8_t* out);

// Which child a descent follows at an inner node.
enum class btRoute {
  LastLE,  // the last entry whose key is <= key (0 when none): where key is inserted
  LastLT,  // the last entry whose key is < key (0 when none): the leftmost leaf that
           // can hold key when a run of equal keys spans leaves
  First,   // the first entry (key unused)
  Last,    // the last entry (key unused)
};

// Descends from `rootPID` (not 0) to the leaf that `key` routes to, pinning every
// level in turn in `leaf` and recording the inner nodes in `path`. With `rootInLeaf`
// the root is already pinned in `leaf` and is not read again.
Result<void> btDescend(const btTree& t, uint32_t rootPID, const uint8_t* key, btNode& leaf,
                       btPath& path, btRoute route = btRoute::LastLE, bool rootInLeaf = false);

// The bounds of a leaf scan. A null bound leaves that side open; otherwise it points
// to keyLen key bytes.
struct btBounds {
  const uint8_t* low = nullptr;
  const uint8_t* high = nullptr;
  bool includeLow = true;
  bool includeHigh = true;
  bool reverse = false;  // descending key order
};

// Calls `visit` with every leaf entry between the bounds, in key order (entries with
// equal keys in the order they stand in the leaves), or in the opposite order when
// `reverse`, until `visit` returns false. Reads the descent to the first leaf and
// then each leaf once, along the leaf links. A damaged node, a link to a node that
// is not a leaf of the tree or a loop of links ends the scan with an error in the
// tree's "load failed" style. With `rootInLeaf` the root is already pinned in
// `scratch` (which the scan uses for every node it reads).
Result<void> btScan(const btTree& t, uint32_t rootPID, const btBounds& b,
                    util::FunctionRef<bool(const uint8_t*)> visit, btNode& scratch,
                    bool rootInLeaf = false);
// Inserts `entry` at position ip of `leaf` (pinned, reached through `path`),
// splitting it and its ancestors as needed. Returns the root after the insertion.
Result<uint32_t> btInsertAt(const btTree& t, uint32_t rootPID, const btPath& path, btNode& leaf,
                            const uint8_t* entry, uint32_t ip);
// Frees `leaf`, left without entries and reached through `path` (see above). Does
// nothing when the leaf is the root, holds entries, or is not the child that the
// path's last entry names (a leaf reached along the leaf links stays, empty). A
// node on the way that cannot be read or is damaged fails in the tree's "load
// failed" style; the caller's change is then undone whole.
Result<void> btFreeEmptyLeaf(const btTree& t, const btPath& path, btNode& leaf);
// Makes a tree of one leaf holding `entry`; returns its page.
uint32_t btNewRoot(const btTree& t, const uint8_t* entry);

// Builds a tree of `t` bottom-up from the leaf entries `next` hands out in key order
// (a pointer to entryLen bytes, valid until the next call; nullptr after the last):
// every leaf but the last holds as many entries as a page takes, the leaves are
// linked in order, and each inner level holds one entry per node below it, its nodes
// evenly filled to at most one entry less than a page takes (btValid's room for one
// more). Separators are the first keys of their subtrees, as splits write them.
// `idle` runs whenever no node of the tree is pinned (after each finished node), so
// that the caller may write its cache out. Returns the root, 0 for no entries.
uint32_t btBuild(const btTree& t, util::FunctionRef<const uint8_t*()> next,
                 util::FunctionRef<void()> idle);

}  // namespace vexa::btree

#endif  // VEXA_INDEX_BTREE_NODE_H_
