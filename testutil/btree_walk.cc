/*
 * Walks a B+tree depth first and collects its entries and page numbers while checking them. One
 * Walker carries the state of the whole descent: separator bounds are passed down the recursion,
 * and each leaf is compared with what the leaves before it left in the result. The first failed
 * check unwinds the walk, so a result with a problem holds only what was visited before it. The
 * end of the leaf chain is checked last, once the final leaf is known.
 */
#include "testutil/btree_walk.h"

#include <cstring>
#include <optional>

#include "src/util/endian.h"

namespace vexa::testutil {

namespace {

struct Walker {
  const MemPages& mem;
  uint8_t indexType;
  uint16_t el;
  size_t keyLen;
  bool distinct;
  TreeWalk out;
  int leafDepth = -1;

  // Returns false so that a check can record its message and stop the walk in one statement.
  bool fail(const std::string& what, uint32_t pid) {
    if (out.problem.empty()) out.problem = "page " + std::to_string(pid) + ": " + what;
    return false;
  }
  int cmp(const uint8_t* a, const uint8_t* b) const { return std::memcmp(a, b, keyLen); }

  // Walks the subtree at `pid`; its keys must be >= lo (when given and not the
  // leftmost subtree) and below hi (<= hi unless distinct).
  bool walk(uint32_t pid, int depth, const uint8_t* lo, const uint8_t* hi) {
    // The root is depth 1. The limit also ends the recursion when child pointers form a cycle.
    if (depth > 64) return fail("too deep", pid);
    const page::Buffer* img = mem.Get(pid);
    if (img == nullptr) return fail("missing", pid);
    const uint8_t* p = img->data();
    auto h = page::IndexHead::Decode(p);
    if (h.Hdr.Type != page::IndexDataIndex) return fail("type", pid);
    if (h.Hdr.PageID != pid) return fail("page id", pid);
    if (h.IndexType != indexType) return fail("index type", pid);
    if (h.EntryLen != el) return fail("entry length", pid);
    if (h.Count == 0) return fail("no entries", pid);
    // With 12-byte entries and Count 3, UseSize must be 32 + 36 = 68.
    if (h.Hdr.UseSize != 32 + h.Count * el || h.Hdr.UseSize > page::PageSize)
      return fail("use size", pid);
    if (p[1] || p[2] || p[3] || p[21] || p[29] || p[30] || p[31]) return fail("reserved", pid);
    auto entry = [&](uint32_t i) { return p + 32 + size_t{i} * el; };
    for (uint32_t i = 1; i < h.Count; ++i) {
      int c = cmp(entry(i - 1), entry(i));
      // Equal neighbours in an inner node pass even with distinct; only leaves must ascend
      // strictly there.
      if (c > 0 || (c == 0 && distinct && h.IsLeaf == 1)) return fail("keys out of order", pid);
    }
    if (h.IsLeaf == 1) {
      if (leafDepth == -1) leafDepth = depth;
      if (depth != leafDepth) return fail("leaf depth", pid);
      for (uint32_t i = 0; i < h.Count; ++i) {
        if (lo && cmp(entry(i), lo) < 0) return fail("key below its separator", pid);
        if (hi) {
          int c = cmp(entry(i), hi);
          if (c > 0 || (c == 0 && distinct)) return fail("key above the next separator", pid);
        }
        // Compares across the page boundary too: for the first entry here, the back of the list is
        // the last entry of the previous leaf.
        if (!out.entries.empty()) {
          int c = cmp(out.entries.back().data(), entry(i));
          if (c > 0 || (c == 0 && distinct)) return fail("leaf keys out of order", pid);
        }
        out.entries.emplace_back(entry(i), entry(i) + el);
      }
      uint32_t prev = out.leaves.empty() ? 0 : out.leaves.back();
      if (h.Hdr.PrePage != prev) return fail("PrePage", pid);
      // A leaf's NextPage can be checked only now, when its successor is known.
      if (!out.leaves.empty()) {
        const uint8_t* pp = mem.Get(prev)->data();
        if (util::LoadLE32(pp + 12) != pid) return fail("previous leaf's NextPage", pid);
      }
      out.leaves.push_back(pid);
      return true;
    }
    if (h.Hdr.PrePage != 0 || h.Hdr.NextPage != 0) return fail("inner node links", pid);
    out.inner.push_back(pid);
    for (uint32_t i = 0; i < h.Count; ++i) {
      // With separators 10, 20, 30 and bounds none and 40, the children get (none, 20), (20, 30)
      // and (30, 40). The first child inherits lo instead of its own separator, so keys below 10
      // are accepted there.
      const uint8_t* childLo = i == 0 ? lo : entry(i);
      const uint8_t* childHi = i + 1 < h.Count ? entry(i + 1) : hi;
      if (lo && cmp(entry(i), lo) < 0) return fail("separator below its bound", pid);
      // The child's page number is the last four bytes of the entry, big-endian, unlike the
      // little-endian links in the page header.
      if (!walk(util::LoadBE32(entry(i) + el - 4), depth + 1, childLo, childHi)) return false;
    }
    return true;
  }
};

}  // namespace

TreeWalk WalkTree(const MemPages& mem, uint32_t root, uint8_t indexType, uint16_t entryLen,
                  size_t keyLen, bool distinct) {
  Walker w{mem, indexType, entryLen, keyLen, distinct, {}};
  // A successful walk has reached a leaf, since empty nodes are refused, so leafDepth is set here.
  // After a failure depth stays 0.
  if (w.walk(root, 1, nullptr, nullptr)) {
    w.out.depth = w.leafDepth;
    if (!w.out.leaves.empty() && util::LoadLE32(mem.Get(w.out.leaves.back())->data() + 12) != 0)
      w.fail("last leaf's NextPage", w.out.leaves.back());
  }
  return w.out;
}

}  // namespace vexa::testutil
